// gzip for Connect message bodies (zlib underneath).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace dovretan::connect {

// The gzip form of data (one member, default compression level). Throws Internal when zlib
// fails.
std::string GzipCompress(std::string_view data);

// The bytes of a gzip stream (members one after another, as gzip readers accept them), inflated
// to at most `limit` bytes: memory never grows past the limit, whatever the stream claims.
// Throws InvalidArgument for a stream that is not gzip, is cut short or is followed by other
// bytes, and GzipTooLarge when the inflated bytes would exceed limit.
std::string GzipDecompress(std::string_view data, size_t limit);

// Thrown by GzipDecompress when the inflated data would exceed its limit.
struct GzipTooLarge : std::exception {
  const char* what() const noexcept override { return "inflated message exceeds the limit"; }
};

}  // namespace dovretan::connect
