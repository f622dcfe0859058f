#include "server/internal/gitops/yaml_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/file.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/yaml_emit.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string Join(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  if (!base.empty() && base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> parts;
  if (rel.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.size() - start : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      throw Error::InvalidArgument("invalid path inside the tree: \"" + std::string(rel) + "\"");
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

Error SysError(const std::string& path, int err) {
  if (err == ELOOP) return Error::InvalidArgument(path + ": is a symbolic link");
  return ErrnoError(path, err);
}

Fd OpenBase(const std::string& base) {
  int fd;
  do fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SysError(base, errno);
  return Fd(fd);
}

// Opens the directory name below dir_fd without following a link (path names it in
// messages). Result: the descriptor, or -1 when it is missing and create is false. With create,
// a missing directory is made (0755). Failure: InvalidArgument for a link or a non-directory.
int OpenDirAt(int dir_fd, const char* name, const std::string& path, bool create) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir_fd, name, 0755) != 0 && errno != EEXIST) throw SysError(path, errno);
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) return fd;
  int err = errno;
  if (err == ENOENT) return -1;
  struct stat st;
  if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    err = ELOOP;
  }
  if (err == ENOTDIR) throw Error::InvalidArgument(path + ": not a directory");
  throw SysError(path, err);
}

// Opens the directory base/parts[0..n) without following links below base; with create,
// missing directories are made (0755). Failure: NotFound when a component is missing.
Fd OpenDirChain(const std::string& base, const std::vector<std::string>& parts, size_t n,
                bool create) {
  Fd dir = OpenBase(base);
  std::string path = base;
  for (size_t i = 0; i < n; ++i) {
    path = Join(path, parts[i]);
    int fd = OpenDirAt(dir.get(), parts[i].c_str(), path, create);
    if (fd < 0) throw ErrnoError(path, ENOENT);
    dir = Fd(fd);
  }
  return dir;
}

EntryType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The entries of the directory dir_fd, read from its start, sorted by name.
std::vector<DirEntry> ListFd(int dir_fd, const std::string& path, bool rewind = false) {
  if (rewind && ::lseek(dir_fd, 0, SEEK_SET) < 0) throw SysError(path, errno);
  std::vector<DirEntry> out;
  alignas(8) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(path, errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryType type = EntryType::kOther;
      switch (e->d_type) {
        case DT_REG:
          type = EntryType::kFile;
          break;
        case DT_DIR:
          type = EntryType::kDirectory;
          break;
        case DT_LNK:
          type = EntryType::kSymlink;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            type = TypeOf(st.st_mode);
          break;
        }
        default:
          break;
      }
      out.push_back(DirEntry{std::string(name), type});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Reads the whole regular file name of the directory dir_fd; path() names it in messages (built
// only on failure). A short read of a regular file is its end, so a file is read by one read
// call unless it grew since fstat.
//
// listed_regular: the directory's listing has just shown name as a regular file, so a file that
// fits a buffer on the stack (tree files are a few hundred bytes) is read with one call and no
// fstat, and takes one allocation of its size. Should it have been replaced since the listing,
// a link is still refused (O_NOFOLLOW), a directory fails to read and a pipe reads as what it
// holds (it is opened non-blocking).
template <typename PathFn>
std::string ReadFileAt(int dir_fd, const char* name, const PathFn& path, size_t max_bytes,
                       bool listed_regular = false) {
  // Reading leaves the access time alone (a generation pass would otherwise write an inode
  // per file read); O_NOATIME is refused for files of other owners, which are opened plainly.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOATIME;
  int fd;
  while ((fd = ::openat(dir_fd, name, flags)) < 0) {
    if (errno == EPERM && (flags & O_NOATIME) != 0) {
      flags &= ~O_NOATIME;
    } else if (errno != EINTR) {
      throw SysError(path(), errno);
    }
  }
  Fd file(fd);
  auto too_large = [&] {
    return Error::InvalidArgument(path() + ": file larger than " + std::to_string(max_bytes) +
                                  " bytes");
  };
  // A listed regular file is read into the buffer first: a file that fits is read whole.
  char buf[16 * 1024];
  size_t head = 0;
  if (listed_regular) {
    ssize_t n;
    while ((n = ::read(file.get(), buf, sizeof(buf))) < 0) {
      if (errno != EINTR) throw SysError(path(), errno);
    }
    head = static_cast<size_t>(n);
    if (head > max_bytes) throw too_large();
    if (head < sizeof(buf)) return std::string(buf, head);
  }
  // A larger file, or one not listed: its type and size first.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw SysError(path(), errno);
  if (!S_ISREG(st.st_mode)) throw Error::InvalidArgument(path() + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw too_large();
  std::string out;
  // One byte more than the size shows whether the file grew since.
  out.resize(std::min(max_bytes + 1, std::max(static_cast<size_t>(st.st_size), head) + 1));
  std::memcpy(out.data(), buf, head);
  size_t got = head;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= max_bytes + 1) break;
      out.resize(std::min(max_bytes + 1, out.size() + std::max<size_t>(4096, out.size())));
    }
    size_t want = out.size() - got;
    ssize_t n = ::read(file.get(), out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(path(), errno);
    }
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  if (got > max_bytes) throw too_large();
  out.resize(got);
  return out;
}

void RemoveContents(int dir_fd, const std::string& path, int depth) {
  if (depth > 256) throw Error::IO(path + ": directory tree too deep to remove");
  for (const DirEntry& e : ListFd(dir_fd, path)) {
    std::string child = Join(path, e.name);
    if (e.type == EntryType::kDirectory) {
      int fd = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw SysError(child, errno);
      Fd sub(fd);
      RemoveContents(sub.get(), child, depth + 1);
      if (::unlinkat(dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw SysError(child, errno);
      }
    } else if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw SysError(child, errno);
    }
  }
}

bool IsMissing(const Error& e) { return e.IsNotFound(); }

// The parent directory of base/parts (parts not empty); an empty Fd when a component of it is
// missing.
Fd OpenParentIfPresent(const std::string& base, const std::vector<std::string>& parts) {
  try {
    return OpenDirChain(base, parts, parts.size() - 1, false);
  } catch (const Error& e) {
    if (IsMissing(e)) return Fd();
    throw;
  }
}

}  // namespace

std::optional<EntryType> StatNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  struct stat st;
  if (parts.empty()) {
    if (::lstat(base.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw SysError(base, errno);
    }
    return TypeOf(st.st_mode);
  }
  Fd dir;
  try {
    dir = OpenDirChain(base, parts, parts.size() - 1, false);
  } catch (const Error& e) {
    // A parent that is missing, a link or not a directory: nothing exists at rel.
    if (IsMissing(e) || e.IsInvalidArgument()) return std::nullopt;
    throw;
  }
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw SysError(Join(base, rel), errno);
  }
  return TypeOf(st.st_mode);
}

void WarnSkippedTreeDir(std::string_view dir, std::string_view reason) {
  logging::Warn("Tree directory skipped: a link or not a directory",
                {{"dir", std::string(dir)}, {"error", std::string(reason)}});
}

std::vector<DirEntry> ListDirNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  Fd dir = OpenDirChain(base, parts, parts.size(), false);
  return ListFd(dir.get(), Join(base, rel));
}

std::string ReadFileNoFollow(const std::string& base, std::string_view rel, size_t max_bytes) {
  std::vector<std::string> parts = Split(rel);
  if (parts.empty()) throw Error::InvalidArgument("no file named");
  Fd dir = OpenDirChain(base, parts, parts.size() - 1, false);
  return ReadFileAt(
      dir.get(), parts.back().c_str(), [&] { return Join(base, rel); }, max_bytes);
}

void MakeDirsNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  OpenDirChain(base, parts, parts.size(), true);
}

void WriteFileAtomic(const std::string& base, std::string_view rel, std::string_view content,
                     unsigned mode) {
  std::vector<std::string> parts = Split(rel);
  std::string path = Join(base, rel);
  if (parts.empty()) throw Error::InvalidArgument("no file named");
  Fd dir = OpenDirChain(base, parts, parts.size() - 1, true);
  const std::string& name = parts.back();
  // The temporary name never ends in ".yaml", so listings skip a leftover one.
  std::string tmp = AtomicTempName(name);
  int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) throw SysError(path, errno);
  Fd file(fd);
  auto fail = [&](int err) {
    file.Reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return SysError(path, err);
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(file.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) throw fail(errno);
  if (::fsync(file.get()) != 0) throw fail(errno);
  if (::close(file.release()) != 0) throw fail(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) throw fail(errno);
  ::fsync(dir.get());  // best effort: the rename is durable once the directory is synced
}

bool RemoveFileNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  if (parts.empty()) throw Error::InvalidArgument("no file named");
  Fd dir = OpenParentIfPresent(base, parts);
  if (dir.get() < 0) return false;
  if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw SysError(Join(base, rel), errno);
  }
  return true;
}

bool RemoveTreeNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  if (parts.empty()) throw Error::InvalidArgument("refusing to remove the tree's base");
  std::string path = Join(base, rel);
  Fd dir = OpenParentIfPresent(base, parts);
  if (dir.get() < 0) return false;
  const char* name = parts.back().c_str();
  struct stat st;
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw SysError(path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) throw SysError(path, errno);
    return true;
  }
  int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw SysError(path, errno);
  {
    Fd sub(fd);
    RemoveContents(sub.get(), path, 0);
  }
  if (::unlinkat(dir.get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    throw SysError(path, errno);
  return true;
}

std::optional<Value> ReadYAMLFile(const std::string& base, std::string_view rel,
                                  const ParseOptions& options) {
  std::string text = ReadFileNoFollow(base, rel);
  try {
    return ParseYAML(text, options);
  } catch (const Error& e) {
    throw e.Wrap(Join(base, rel));
  }
}

std::optional<Value::Map> ReadYAMLMapFile(const std::string& base, std::string_view rel,
                                          const ParseOptions& options) {
  std::optional<Value> v = ReadYAMLFile(base, rel, options);
  if (!v) return std::nullopt;
  Value::Map* m = v->AsMap();
  if (m == nullptr) {
    throw Error::InvalidArgument(Join(base, rel) + ": yaml: cannot decode !!" +
                                 std::string(Value::KindName(v->kind())) + " into a mapping");
  }
  return std::move(*m);
}

bool HasYAMLExt(std::string_view name) {
  constexpr std::string_view kExt = ".yaml";
  return name.size() > kExt.size() && name.substr(name.size() - kExt.size()) == kExt;
}

namespace {
// An entry of a listing that ListYAMLFiles and ReadYAMLFiles give: not a directory, ".yaml".
bool IsYAMLFileEntry(const DirEntry& e) {
  return e.type != EntryType::kDirectory && HasYAMLExt(e.name);
}
}  // namespace

std::optional<TreeDir> TreeDir::OpenBase(const std::string& base) {
  int fd;
  do fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SysError(base, errno);
  }
  return TreeDir(fd, base);
}

std::optional<TreeDir> TreeDir::OpenSub(std::string_view rel) const {
  std::vector<std::string> parts = Split(rel);
  int cur = fd_;
  Fd owned;  // the last directory opened, closed when replaced
  std::string path = path_;
  for (const std::string& part : parts) {
    path = Join(path, part);
    int fd = OpenDirAt(cur, part.c_str(), path, false);
    if (fd < 0) return std::nullopt;
    owned = Fd(fd);
    cur = fd;
  }
  if (parts.empty()) {
    // This directory again, with a descriptor (and so a read position) of its own.
    cur = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) throw SysError(path, errno);
    owned = Fd(cur);
  }
  return TreeDir(owned.release(), std::move(path));
}

std::vector<DirEntry> TreeDir::List() const {
  std::vector<DirEntry> out = ListFd(fd_, path_, listed_);
  listed_ = true;
  return out;
}

std::vector<std::string> TreeDir::ListYAMLFiles() const {
  std::vector<std::string> out;
  for (DirEntry& e : List()) {
    if (IsYAMLFileEntry(e)) out.push_back(std::move(e.name));
  }
  return out;
}

std::vector<TreeDir::YAMLFile> TreeDir::ReadYAMLFiles(size_t max_bytes) const {
  std::vector<YAMLFile> out;
  for (DirEntry& e : List()) {
    if (!IsYAMLFileEntry(e)) continue;
    YAMLFile f;
    try {
      f.text = ReadFileAt(
          fd_, e.name.c_str(), [&] { return Join(path_, e.name); }, max_bytes,
          /*listed_regular=*/e.type == EntryType::kFile);
    } catch (const Error& err) {
      f.error = err.what();
    }
    f.name = std::move(e.name);
    out.push_back(std::move(f));
  }
  return out;
}

std::string TreeDir::ReadFile(const std::string& name, size_t max_bytes) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    throw Error::InvalidArgument("not a file name: \"" + name + "\"");
  }
  return ReadFileAt(
      fd_, name.c_str(), [&] { return Join(path_, name); }, max_bytes);
}

TreeDir::TreeDir(TreeDir&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), listed_(other.listed_) {
  other.fd_ = -1;
}

TreeDir& TreeDir::operator=(TreeDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    listed_ = other.listed_;
    other.fd_ = -1;
  }
  return *this;
}

TreeDir::~TreeDir() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteYAMLFile(const std::string& base, std::string_view rel, const Value& v) {
  WriteFileAtomic(base, rel, EncodeYAML(v), 0644);
}

}  // namespace dovretan::gitops
