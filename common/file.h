// File-system helpers: directory creation and atomic file replacement.
//
// Failures throw dovretan::Error built by ErrnoError ("<op> <path>: <reason>"; kNotFound,
// kPermissionDenied or kIO). Thread-safe; concurrent writers of one path each leave a whole
// file (the last rename wins).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace dovretan {

// Creates dir and its missing parents with mode 0755 (as `mkdir -p`). An existing directory is
// fine; an existing non-directory fails with "mkdir <dir>: Not a directory".
void MakeDirs(const std::string& dir);

// The directory part of path ("." when it has none).
std::string ParentDir(const std::string& path);

// The name of the temporary file an atomic write of the file `name` goes through:
// "." + name + ".tmp-" + 12 random hex characters, in the same directory. It never ends in
// the target's extension, so listings by extension skip a leftover one.
std::string AtomicTempName(std::string_view name);
// Whether a file name (no directory part) has the shape AtomicTempName gives.
bool IsAtomicTempName(std::string_view name);

// Writes data to a fresh temporary file (AtomicTempName) in path's directory, created with
// the given mode (never wider, whatever the umask allows), flushes it to disk, renames it over
// path and syncs the directory, so readers see the old or the new file whole. The directory
// must exist. On failure the temporary file is removed and path is unchanged.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace dovretan
