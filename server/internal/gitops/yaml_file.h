// File access inside the working tree that never follows symbolic links.
//
// Every function takes a base directory and a path relative to it made of "/"-separated
// components. The base directory is opened as given (an operator may point it through a
// link); every component below it is opened with O_NOFOLLOW, so a link planted inside the
// tree (by hand or by an external repository) is never followed out of it: reading or
// removing through a link fails or treats the link as a plain entry, never its target.
// Relative paths must not contain "", "." or ".." components (InvalidArgument).
//
// Errors: NotFound when a component is missing (where the function says so), InvalidArgument
// for a bad relative path or a component that is a link, IO (or PermissionDenied) for other
// system failures, always naming the path.
//
// Thread-safe as far as the file system is; callers serialise read-modify-write themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/gitops/yaml_value.h"

namespace dovretan::gitops {

// Largest file the tree readers accept (larger files fail to read).
inline constexpr size_t kMaxTreeFileBytes = 16 * 1024 * 1024;

enum class EntryType { kFile, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;  // of the entry itself (links are not followed)
};

// An open directory of the tree, for readers that visit many files below one place (the
// configuration generator reads a whole collector's slice): sub-directories are opened relative
// to it and files read relative to it, under the same no-link rules as the functions below,
// without walking the path from the base again. Owns its descriptor; movable, not copyable.
// Thread-safety: OpenSub and ReadFile may run concurrently; List reads the directory from its
// start through the one descriptor, so two Lists of one TreeDir must not run at the same time.
class TreeDir {
 public:
  // Opens the base directory itself (links to it are followed, as for every function here).
  // Result: nullopt when it does not exist. Failure: IO (or PermissionDenied) otherwise.
  static std::optional<TreeDir> OpenBase(const std::string& base);
  // Opens the directory rel below this one. Result: nullopt when a component is missing.
  // Failure: InvalidArgument for a bad relative path or a component that is a link or not a
  // directory; IO for other failures; each naming the path.
  std::optional<TreeDir> OpenSub(std::string_view rel) const;
  // The entries, sorted by name, without "." and "..".
  std::vector<DirEntry> List() const;
  // The names of the entries that are not directories and end exactly in ".yaml", in order.
  std::vector<std::string> ListYAMLFiles() const;
  // Reads the regular file name of this directory, as ReadFileNoFollow.
  std::string ReadFile(const std::string& name, size_t max_bytes = kMaxTreeFileBytes) const;
  // The files of ListYAMLFiles, in order, each with its text as ReadFile reads it or the
  // message of the failure that kept it from being read. Files the listing shows as regular are
  // read without asking their type again.
  struct YAMLFile {
    std::string name;
    std::optional<std::string> text;  // nullopt: not read, error says why
    std::string error;
  };
  std::vector<YAMLFile> ReadYAMLFiles(size_t max_bytes = kMaxTreeFileBytes) const;
  // The path the directory was opened by (for messages).
  const std::string& path() const { return path_; }

  TreeDir(TreeDir&& other) noexcept;
  TreeDir& operator=(TreeDir&& other) noexcept;
  TreeDir(const TreeDir&) = delete;
  TreeDir& operator=(const TreeDir&) = delete;
  ~TreeDir();

 private:
  TreeDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  mutable bool listed_ = false;  // read to its end by List: the next List starts over
};

// True for a file name ending exactly in ".yaml" (and longer than that).
bool HasYAMLExt(std::string_view name);

// The type of base/rel, or nullopt when it does not exist (a missing parent, or a parent that
// is a link or not a directory, included).
std::optional<EntryType> StatNoFollow(const std::string& base, std::string_view rel);

// The entries of the directory base/rel (rel may be empty for base itself), sorted by name,
// without "." and "..". Failure: NotFound when it does not exist; others as above.
std::vector<DirEntry> ListDirNoFollow(const std::string& base, std::string_view rel);

// Logs (warning) that the tree directory dir is skipped: it, or a directory above it, is a link
// or not a directory where a directory belongs (`reason`, the refusal naming the path). Links
// are never followed, so its files are neither read nor listed.
void WarnSkippedTreeDir(std::string_view dir, std::string_view reason);

// Reads the whole regular file base/rel. Failure: NotFound when missing; InvalidArgument when
// it is not a regular file or larger than max_bytes.
std::string ReadFileNoFollow(const std::string& base, std::string_view rel,
                             size_t max_bytes = kMaxTreeFileBytes);

// Creates the directory base/rel and its missing parents (mode 0755 before umask). Existing
// directories are fine; an existing non-directory (or a link) is an error.
void MakeDirsNoFollow(const std::string& base, std::string_view rel);

// Replaces base/rel atomically with content: writes a temporary file beside it, syncs it, sets
// mode, and renames it over the target (a link at the target is replaced, not followed).
// Parent directories are created (0755). Readers see the old or the new content, never a mix.
void WriteFileAtomic(const std::string& base, std::string_view rel, std::string_view content,
                     unsigned mode = 0644);

// Removes the file (or link) base/rel. Result: false when it did not exist.
// A directory at that path is an error.
bool RemoveFileNoFollow(const std::string& base, std::string_view rel);

// Removes base/rel with everything below it, never following links (a link is removed as an
// entry). Result: false when it did not exist.
bool RemoveTreeNoFollow(const std::string& base, std::string_view rel);

// Reads base/rel and parses it (ParseYAML). Result: nullopt for a file with no document;
// otherwise the document's value. Failure: as ReadFileNoFollow (NotFound when missing) and
// ParseYAML (InvalidArgument when undecodable), each naming the file.
std::optional<Value> ReadYAMLFile(const std::string& base, std::string_view rel,
                                  const ParseOptions& options = {});

// As ReadYAMLFile, and the document must be a mapping. Result: nullopt for a file with no
// document; failure InvalidArgument when the document is another kind.
std::optional<Value::Map> ReadYAMLMapFile(const std::string& base, std::string_view rel,
                                          const ParseOptions& options = {});

// Encodes v (EncodeYAML) and writes it with WriteFileAtomic, mode 0644.
void WriteYAMLFile(const std::string& base, std::string_view rel, const Value& v);

}  // namespace dovretan::gitops
