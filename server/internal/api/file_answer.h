// File answers: a file on disk sent the way a static file server sends it, streamed by the HTTP
// server instead of being read into the response body.
//
// A handler that answers with a file leaves its open file and byte range with the request
// (SetFileBody, done by ServeFile); after the handler returned, the server (server.h) takes it
// (TakeFileBody), writes the response's headers as they are (the handler set Content-Length) and
// then streams those bytes from the file on the connection's I/O strand, outside the worker
// pool and the request deadline; each piece written must move within the server's write
// timeout. HEAD answers, and answers other than 200 and 206, send no file.
//
// ServeFile sets Last-Modified (the file's modification time, to the second), Accept-Ranges
// "bytes" and Content-Length, and honours, in this order:
//  - If-Unmodified-Since: a file changed after the given time answers 412;
//  - If-Modified-Since (GET and HEAD): a file not changed after it answers 304 without body,
//    Content-Type or Content-Length;
//  - Range with one byte range ("bytes=a-b", "bytes=a-", "bytes=-n"): 206 with Content-Range
//    "bytes a-b/size"; a range outside the file or a malformed one answers 416 with
//    Content-Range "bytes */size"; a list of several ranges is ignored (the whole file, 200).
//    If-Range with a date other than the file's Last-Modified (or any entity tag: files have
//    none) makes the answer the whole file.
// HTTP dates are read in the three forms HTTP allows (IMF-fixdate, RFC 850, asctime); an
// unreadable date counts as absent. Headers the caller set before (Content-Type,
// Content-Disposition) stay, except on 304 and on errors. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/api/http.h"

namespace dovretan::api {

// The body of a file answer: an open file and the bytes of it to send. Owns the descriptor.
struct FileBody {
  FileBody(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
  const uint64_t offset;
  const uint64_t length;
};

// Leaves body with the request for the server to stream (kept in the request's context, so the
// request type stays as every handler knows it).
void SetFileBody(Request& req, std::shared_ptr<FileBody> body);
// The body a handler left, or null.
std::shared_ptr<FileBody> TakeFileBody(const Request& req);

enum class FileServe {
  kServed,      // the answer is written (200, 206, 304, 412, 416, or 403/500 when open failed)
  kNotFound,    // no such file: nothing is written, the caller answers
  kNotRegular,  // a directory or another non-regular file: nothing is written
};

// Answers req with the file at path (see above).
FileServe ServeFile(Request& req, Response& res, const std::filesystem::path& path);

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time.
std::string FormatHTTPDate(std::time_t t);
// The Unix time of an HTTP date in any of its three forms, or nullopt.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// One byte range of a file, resolved against its size.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
enum class RangeParse { kNone, kRange, kUnsatisfiable, kMultiple };
// Reads a Range header value for a file of size bytes (kNone when it is not a byte range).
RangeParse ParseByteRange(std::string_view header, uint64_t size, ByteRange& out);

}  // namespace dovretan::api
