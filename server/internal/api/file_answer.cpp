/*
 * Answers a request with a file from disk, including date conditions and single byte ranges.
 * ServeFile opens the file, checks its type, evaluates the conditions, then the range, and finally
 * sets status and length. It does not read the content: the open descriptor travels in the request
 * context as a FileBody, from which TakeFileBody hands it to the code that sends it. The
 * descriptor has one owner at a time, first the guard in ServeFile, then the FileBody.
 */
#include "server/internal/api/file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace dovretan::api {

namespace {

constexpr char kFileBodyKey[] = "dovretan.fileBody";

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compares case-sensitively and gives -1 for an unknown name, which FromParts rejects as a
// negative month.
int MonthIndex(const char* name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::time_t> FromParts(int year, int month, int day, int hour, int min, int sec) {
  // sscanf's "%2d" also accepts a sign, hence the tests for negative values. Second 60 is allowed
  // for leap seconds.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || hour < 0 ||
      min < 0 || sec < 0) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local time zone is, and it normalizes: 31 February
  // 2025 becomes 3 March.
  return ::timegm(&tm);
}

bool ParseUint(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits: "12x" stops before the end, and a number beyond 64 bits sets
  // ec. Both give false, as does a sign.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void WriteStatus(Response& res, http::status status, std::string_view text) {
  // A Content-Disposition set for the file must not go out with an error text, which the client
  // would then save under the file's name.
  res.erase(http::field::content_disposition);
  WritePlain(res, status, text);
}

}  // namespace

FileBody::~FileBody() {
  // Closes the descriptor when the last shared_ptr to the body is gone; a negative fd means there
  // is nothing to close.
  if (fd >= 0) ::close(fd);
}

void SetFileBody(Request& req, std::shared_ptr<FileBody> body) {
  req.ctx = req.ctx.WithValue(kFileBodyKey, std::move(body));
}

std::shared_ptr<FileBody> TakeFileBody(const Request& req) {
  const auto* body = req.ctx.Value<std::shared_ptr<FileBody>>(kFileBodyKey);
  // Returns a second reference and leaves the first in the context, so the file stays open until
  // both are released. Null when ServeFile stored no body.
  return body ? *body : nullptr;
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the tables above and not from strftime, whose output depends on the
  // locale; HTTP dates are in English.
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries three date layouts in turn. The weekday is read but not compared with the date.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  char wday[16] = {0};
  char mon[4] = {0};
  char zone[4] = {0};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &day,
                  mon, &year, &hour, &min, &sec, zone, &used) == 8 &&
      used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
    return FromParts(year, MonthIndex(mon), day, hour, min, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  used = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday, &day,
                  mon, &year, &hour, &min, &sec, zone, &used) == 8 &&
      used == static_cast<int>(s.size()) && std::strcmp(zone, "GMT") == 0) {
    // Two-digit years are split at 70: 94 becomes 1994 and 25 becomes 2025.
    return FromParts(year < 70 ? 2000 + year : 1900 + year, MonthIndex(mon), day, hour, min, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  used = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour,
                  &min, &sec, &year, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    return FromParts(year, MonthIndex(mon), day, hour, min, sec);
  }
  return std::nullopt;
}

// Fills out only when it returns kRange. With a size of 1000, "bytes=500-" gives offset 500 and
// length 500, and "bytes=900-2000" is cut to offset 900 and length 100.
RangeParse ParseByteRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = Trim(header);
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeParse::kNone;
  std::string_view spec = Trim(header.substr(kPrefix.size()));
  if (spec.find(',') != std::string_view::npos) return RangeParse::kMultiple;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeParse::kUnsatisfiable;
  const std::string_view first = Trim(spec.substr(0, dash));
  const std::string_view last = Trim(spec.substr(dash + 1));
  uint64_t a = 0, b = 0;
  if (first.empty()) {
    // The last n bytes.
    if (!ParseUint(last, b) || b == 0 || size == 0) return RangeParse::kUnsatisfiable;
    // Asking for more than the file holds yields all of it: "bytes=-5000" of 1000 bytes becomes
    // offset 0, length 1000. Without this, size - b would wrap around.
    if (b > size) b = size;
    out = {size - b, b};
    return RangeParse::kRange;
  }
  // a >= size also rejects every start in an empty file, so size - 1 below cannot wrap.
  if (!ParseUint(first, a) || a >= size) return RangeParse::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseUint(last, b) || b < a) {
    return RangeParse::kUnsatisfiable;
  }
  if (b >= size) b = size - 1;
  // Both ends are inclusive, hence the + 1: "bytes=0-0" is one byte.
  out = {a, b - a + 1};
  return RangeParse::kRange;
}

// Returns kNotFound or kNotRegular with the response untouched, leaving the answer to the caller.
// kServed means the response is set, which includes the error answers.
FileServe ServeFile(Request& req, Response& res, const std::filesystem::path& path) {
  // Non-blocking, so a FIFO placed at the path does not hold the worker; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return FileServe::kNotFound;
    if (err == EACCES || err == EPERM) {
      WriteStatus(res, http::status::forbidden, "403 Forbidden\n");
    } else {
      WriteStatus(res, http::status::internal_server_error, "500 Internal Server Error\n");
    }
    return FileServe::kServed;
  }
  // Closes the file on every way out but the streamed answer.
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so type, size and time belong to the file that will
  // be sent even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    WriteStatus(res, http::status::internal_server_error, "500 Internal Server Error\n");
    return FileServe::kServed;
  }
  // A directory can be opened read-only too, so it is sorted out here and not by open.
  if (!S_ISREG(st.st_mode)) return FileServe::kNotRegular;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Whole seconds only, because HTTP dates carry no fraction; with one, a file could look newer
  // than its own Last-Modified.
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::string last_modified = FormatHTTPDate(mtime);
  res.set(http::field::last_modified, last_modified);

  const bool get_or_head = req.Method() == http::verb::get || req.Method() == http::verb::head;
  // A missing or unreadable date parses to nullopt, and the condition is then ignored.
  if (auto since = ParseHTTPDate(req.Header("If-Unmodified-Since")); since && mtime > *since) {
    res.erase(http::field::content_type);
    WriteStatus(res, http::status::precondition_failed, "412 Precondition Failed\n");
    return FileServe::kServed;
  }
  // A request with If-None-Match skips the date test, as HTTP gives that header precedence.
  if (get_or_head && req.Header("If-None-Match").empty()) {
    if (auto since = ParseHTTPDate(req.Header("If-Modified-Since")); since && mtime <= *since) {
      res.result(http::status::not_modified);
      res.erase(http::field::content_type);
      res.erase(http::field::content_length);
      res.body().clear();
      return FileServe::kServed;
    }
  }

  res.set(http::field::accept_ranges, "bytes");
  ByteRange range{0, size};
  bool partial = false;
  const std::string_view range_header = req.Header("Range");
  if (get_or_head && !range_header.empty()) {
    bool applies = true;
    if (const std::string_view if_range = req.Header("If-Range"); !if_range.empty()) {
      auto date = ParseHTTPDate(if_range);
      // The range counts only if the file still has the date the client names. An entity tag does
      // not parse as a date, so the whole file is sent.
      applies = date && *date == mtime;
    }
    ByteRange asked;
    switch (applies ? ParseByteRange(range_header, size, asked) : RangeParse::kNone) {
      case RangeParse::kRange:
        range = asked;
        partial = true;
        break;
      case RangeParse::kUnsatisfiable:
        res.erase(http::field::content_type);
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        WriteStatus(res, http::status::range_not_satisfiable, "invalid range\n");
        return FileServe::kServed;
      case RangeParse::kNone:
      // Several ranges are not answered in parts; the full file with status 200 is a permitted
      // reply.
      case RangeParse::kMultiple:
        break;
    }
  }
  if (partial) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range, "bytes " + std::to_string(range.offset) + "-" +
                                            std::to_string(range.offset + range.length - 1) + "/" +
                                            std::to_string(size));
  } else {
    res.result(http::status::ok);
  }
  res.body().clear();
  // The length is set by hand because the response body stays empty while the bytes come from the
  // FileBody.
  res.content_length(range.length);
  if (range.length > 0) {
    SetFileBody(req, std::make_shared<FileBody>(fd, range.offset, range.length));
    // The FileBody now owns the descriptor; if the guard kept it, the file would be closed on
    // return, before anything was sent. For an empty file no body is stored and the guard closes
    // it.
    guard.fd = -1;
  }
  return FileServe::kServed;
}

}  // namespace dovretan::api
