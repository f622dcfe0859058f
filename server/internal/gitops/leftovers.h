// What a server killed in the middle of a git or tree write leaves behind, and its removal at
// start-up.
//
// A process that dies while it holds a git lock (libgit2 and git both lock by creating
// "<file>.lock" and renaming it into place) leaves the lock file, and every later write of that
// repository fails ("the index is locked") until it is removed. An atomic tree write that dies
// between creating its temporary file and the rename leaves that file (AtomicTempName), which
// the status would list as a change. Both are safe to remove only while no other process can
// be writing the clones: call these functions only at start-up, while this process holds the
// store's exclusive lock, before anything writes the clones.
//
// Thread-compatible; symbolic links are never followed.
#pragma once

#include <string>
#include <vector>

namespace dovretan::store {
class DataStore;
}

namespace dovretan::gitops {

// Removes every regular file named "*.lock" below <clone>/.git, outside its "objects"
// directory (lock files there are never left by git; walking every loose object would be
// slow). Returns the removed files' paths. Nothing happens when <clone>/.git is not a real
// directory. A file that cannot be removed is skipped (and not returned).
std::vector<std::string> RemoveStaleGitLocks(const std::string& clone);

// Removes every regular file below tree whose name has the shape of an atomic write's
// temporary file (IsAtomicTempName), outside ".git" directories. Returns the removed files'
// paths. A missing tree removes nothing.
std::vector<std::string> RemoveOrphanedTempFiles(const std::string& tree);

// Both of the above for each clone: the stored git settings' clone paths (when they are
// absolute) and the configured ones, each path once. Logs "Removed stale git lock files" and
// "Removed orphaned temporary files" (warning, with the clone and the removed files) when it
// removed any. Never throws: a settings read failure falls back to the configured paths.
void RemoveCrashLeftovers(store::DataStore& store, const std::string& working_path,
                          const std::string& production_path);

}  // namespace dovretan::gitops
