/*
 * Converts whole buffers to and from gzip with zlib. Each call makes its own Deflater or Inflater,
 * whose destructor ends the zlib stream on return and on throw alike, so calls share no state.
 * Compression is a single deflate call into a buffer sized beforehand, while decompression loops
 * over a fixed chunk and checks the limit before the result grows.
 */
#include "server/internal/connect/gzip.h"

#include <zlib.h>

#include "common/error.h"

namespace dovretan::connect {
namespace {

constexpr int kGzipWindow = 15 + 16;  // the largest window, gzip header and trailer

// One z_stream with its end call.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, kGzipWindow) != Z_OK) throw Error::Internal("gzip: inflate init failed");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw Error::Internal("gzip: deflate init failed");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

}  // namespace

std::string GzipCompress(std::string_view data) {
  Deflater d;
  z_stream* z = d.get();
  // deflateBound gives the worst-case size, so one Z_FINISH call can reach Z_STREAM_END; the
  // resize below cuts the unused tail.
  std::string out(deflateBound(z, static_cast<uLong>(data.size())), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  if (deflate(z, Z_FINISH) != Z_STREAM_END) throw Error::Internal("gzip: deflate failed");
  out.resize(z->total_out);
  return out;
}

std::string GzipDecompress(std::string_view data, size_t limit) {
  Inflater inf;
  z_stream* z = inf.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  bool member_done = false;
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(chunk);
    z->avail_out = sizeof chunk;
    int rc = inflate(z, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - z->avail_out;
    // out never exceeds limit, so the subtraction cannot wrap. With limit 20000, a first chunk of
    // 16384 fits, and a second full one exceeds the remaining 3616 and throws before it is
    // appended.
    if (produced > limit - out.size()) throw GzipTooLarge();
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      member_done = true;
      if (z->avail_in == 0) break;
      // Another member follows.
      if (inflateReset(z) != Z_OK) throw Error::Internal("gzip: inflate reset failed");
      // From here the input must hold another whole member, so trailing bytes end as an error.
      member_done = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z->avail_in == 0) break;  // input ends inside a member
    throw Error::InvalidArgument(std::string("gzip: ") + (z->msg ? z->msg : "invalid data"));
  }
  if (!member_done) throw Error::InvalidArgument("gzip: unexpected end of data");
  return out;
}

}  // namespace dovretan::connect
