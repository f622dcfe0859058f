#include "server/internal/gitops/yaml_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "common/file.h"
#include "server/internal/gitops/git_internal.h"
#include "server/internal/gitops/yaml_emit.h"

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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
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

// Opens the directory base/parts[0..n) without following links below base; with create,
// missing directories are made (0755).
Fd OpenDirChain(const std::string& base, const std::vector<std::string>& parts, size_t n,
                bool create) {
  Fd dir = OpenBase(base);
  std::string path = base;
  for (size_t i = 0; i < n; ++i) {
    path = Join(path, parts[i]);
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        throw SysError(path, errno);
      }
      fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && ::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      if (err == ENOTDIR) throw Error::InvalidArgument(path + ": not a directory");
      throw SysError(path, err);
    }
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

std::vector<DirEntry> ListFd(int dir_fd, const std::string& path) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw SysError(path, errno);
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(dup_fd));
  if (!d) {
    int err = errno;
    ::close(dup_fd);
    throw SysError(path, err);
  }
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) throw SysError(path, errno);
      break;
    }
    std::string name = e->d_name;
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
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = TypeOf(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back(DirEntry{std::move(name), type});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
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

std::vector<DirEntry> ListDirNoFollow(const std::string& base, std::string_view rel) {
  std::vector<std::string> parts = Split(rel);
  Fd dir = OpenDirChain(base, parts, parts.size(), false);
  return ListFd(dir.get(), Join(base, rel));
}

std::string ReadFileNoFollow(const std::string& base, std::string_view rel, size_t max_bytes) {
  std::vector<std::string> parts = Split(rel);
  std::string path = Join(base, rel);
  if (parts.empty()) throw Error::InvalidArgument("no file named");
  Fd dir = OpenDirChain(base, parts, parts.size() - 1, false);
  int fd;
  do fd = ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SysError(path, errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw SysError(path, errno);
  if (!S_ISREG(st.st_mode)) throw Error::InvalidArgument(path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    throw Error::InvalidArgument(path + ": file larger than " + std::to_string(max_bytes) +
                                 " bytes");
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= max_bytes + 1) break;
      out.resize(std::min(max_bytes + 1, out.size() + 4096));
    }
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError(path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) {
    throw Error::InvalidArgument(path + ": file larger than " + std::to_string(max_bytes) +
                                 " bytes");
  }
  out.resize(got);
  return out;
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
  Fd dir;
  try {
    dir = OpenDirChain(base, parts, parts.size() - 1, false);
  } catch (const Error& e) {
    if (IsMissing(e)) return false;
    throw;
  }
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
  Fd dir;
  try {
    dir = OpenDirChain(base, parts, parts.size() - 1, false);
  } catch (const Error& e) {
    if (IsMissing(e)) return false;
    throw;
  }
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

void WriteYAMLFile(const std::string& base, std::string_view rel, const Value& v) {
  WriteFileAtomic(base, rel, EncodeYAML(v), 0644);
}

}  // namespace dovretan::gitops
