/*
 * Opens directories of the tree one path component at a time, each relative to the descriptor of
 * the one before, then lists them and reads files through that descriptor. Every TreeDir owns one
 * descriptor, moves it on and closes it in its destructor, so the early returns and throws here
 * leave none open. A missing path comes back as nullopt, while a link or a non-directory on the
 * way throws.
 */
#include "server/internal/configgen/tree_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.h"

namespace dovretan::configgen {

std::optional<TreeDir> TreeDir::Open(const std::string& base, const std::string& rel) {
  // The base itself may be a link, as O_NOFOLLOW is used only for the components below it.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ErrnoError("open " + base, errno);
  }
  TreeDir dir(fd);
  // OpenSub would refuse an empty path as an empty component, so the base is returned here.
  if (rel.empty()) return dir;
  try {
    return dir.OpenSub(rel);
  } catch (const Error& e) {
    throw e.Wrap(base);
  }
}

std::optional<TreeDir> TreeDir::OpenSub(const std::string& rel) const {
  // Borrowed from this object and not closed here; from the second round on it is the descriptor
  // held by owned.
  int cur = fd_;
  std::optional<TreeDir> owned;  // the last directory opened, closed when replaced
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(pos, slash - pos);
    // Refusing ".." keeps the walk below its start. Empty parts also rule out "b//c" and a leading
    // or trailing slash.
    if (part.empty() || part == "." || part == "..") {
      throw Error::InvalidArgument("bad path component in " + rel);
    }
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (err == ENOENT) return std::nullopt;
      if (err == ELOOP || err == ENOTDIR) {
        throw Error::InvalidArgument(rel + ": " + part + " is not a directory");
      }
      throw ErrnoError("open " + rel, err);
    }
    // Closes the parent, which is possible only now that openat has used it.
    owned = TreeDir(next);
    cur = next;
    if (slash == rel.size()) break;
    pos = slash + 1;
  }
  return owned;
}

TreeDir& TreeDir::operator=(TreeDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TreeDir::~TreeDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<TreeDir::Entry> TreeDir::List() const {
  // Reads the entries straight from this directory's descriptor, from its start.
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw ErrnoError("list directory", errno);
  std::vector<Entry> out;
  alignas(8) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd_, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("list directory", errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report a type, so the entry is asked for it, without following a
      // link. An entry that has vanished since counts as no directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), is_dir});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> TreeDir::ReadFile(const std::string& name, size_t max_bytes) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // below then drops it.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > max_bytes) return std::nullopt;
  // Tree files are replaced by rename, never rewritten in place: the size stat gives is the
  // size of the content this descriptor reads.
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Only the text from the last dot counts, so "a.yaml.bak" is left out. Links stay in the list, and
// ReadFile gives nullopt for them.
std::vector<std::string> YAMLFileNames(const std::vector<TreeDir::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto dot = e.name.rfind('.');
    if (!e.is_dir && dot != std::string::npos &&
        e.name.compare(dot, std::string::npos, ".yaml") == 0) {
      out.push_back(e.name);
    }
  }
  return out;
}

}  // namespace dovretan::configgen
