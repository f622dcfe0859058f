/*
 * Feeds a file through an OpenSSL digest in chunks of up to 256 KiB and returns the hash as hex.
 * The path overload opens and closes the file and leaves the reading to the descriptor overload.
 * That one never closes the descriptor, which stays with its caller.
 */
#include "common/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan {

std::string Sha256HexOfFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    throw Error::Internal("sha256: cannot start digest");
  }
  std::vector<char> buf(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands and
    // leaves that position unmoved.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::IO(std::string("sha256: read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Sha256HexOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string msg = "sha256: open " + path + ": " + std::strerror(errno);
    if (errno == ENOENT) throw Error::NotFound(msg);
    throw Error::IO(msg);
  }
  // The descriptor must be closed on both ways out, because hashing throws when a read fails.
  try {
    std::string sum = Sha256HexOfFile(fd);
    ::close(fd);
    return sum;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace dovretan
