/*
 * Creates directory chains one component at a time and replaces files through a temporary sibling.
 * A replacement runs in a fixed order: exclusive create, mode, data, sync, close, rename,
 * directory sync. Until the rename the target is untouched, so an earlier failure leaves only the
 * temporary file to remove.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan {

void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  std::filesystem::path cur;
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    if (cur.empty()) continue;
    // For "/a/b", cur runs through "/", "/a" and "/a/b". EEXIST is accepted even when a plain file
    // holds the name, which is why the stat after the loop checks the final result.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      throw ErrnoError("mkdir " + cur.string(), errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw ErrnoError("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) throw ErrnoError("mkdir " + dir, ENOTDIR);
}

std::string ParentDir(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string AtomicTempName(std::string_view name) {
  return "." + std::string(name) + ".tmp-" + RandomHex(6);
}

bool IsAtomicTempName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name.find(".tmp-", 1) != std::string_view::npos;
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = ParentDir(path);
  const std::string tmp =
      (std::filesystem::path(dir) / AtomicTempName(std::filesystem::path(path).filename().string()))
          .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ErrnoError("open " + path, errno);
  // errno comes in as an argument because close and unlink may overwrite it before the error is
  // built.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoError(std::string(op) + " " + path, err);
  };
  // Sets the exact mode, which the umask could have narrowed had it been given to open.
  if (::fchmod(fd, mode) != 0) throw fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving path with data that never reached the
  // disk.
  if (::fsync(fd) != 0) throw fail("sync", errno);
  // From here on fail is not used, since it would close fd a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ErrnoError("close " + path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ErrnoError("rename " + path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace dovretan
