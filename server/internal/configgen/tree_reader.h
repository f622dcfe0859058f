// Reading one collector's slice of a tree clone, fast enough to generate for a whole fleet.
//
// Every call reads every file it needs afresh, so a change of the tree is always seen. Files
// are opened relative to their directory with O_NOFOLLOW below the tree root, so a link planted
// in the tree is never followed. What is reused between calls is only the decoding of a file
// text seen before: DecodeMemo maps the exact text of a file to its decoded record, which is a
// pure function of the text, so the result is the same as decoding afresh.
//
// Thread-safe: the memo is shared by all calls and guarded by its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovretan::configgen {

// An open directory of the tree (RAII over a file descriptor).
class TreeDir {
 public:
  // Opens base/rel ("" for base itself) without following links below base. Returns nullopt
  // when a component is missing; throws InvalidArgument for a link or non-directory component
  // and IO for other failures.
  static std::optional<TreeDir> Open(const std::string& base, const std::string& rel);
  // Opens rel below this directory under the same rules as Open.
  std::optional<TreeDir> OpenSub(const std::string& rel) const;
  TreeDir(TreeDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TreeDir& operator=(TreeDir&& other) noexcept;
  TreeDir(const TreeDir&) = delete;
  ~TreeDir();

  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  // Entries sorted by name (bytes), without "." and "..". Throws IO when unreadable.
  std::vector<Entry> List() const;
  // The whole regular file name (not a link); nullopt when it cannot be read or is larger than
  // max_bytes.
  std::optional<std::string> ReadFile(const std::string& name, size_t max_bytes) const;

 private:
  explicit TreeDir(int fd) : fd_(fd) {}
  int fd_;
};

// The names of the ".yaml" entries (not directories) of a listing, in order.
std::vector<std::string> YAMLFileNames(const std::vector<TreeDir::Entry>& entries);

}  // namespace dovretan::configgen
