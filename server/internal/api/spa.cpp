/*
 * Answers web UI requests from a directory on disk and falls back to the root index page for paths
 * that match no file. ServeHTTP turns the URL path into a relative path, tries it as a file, then
 * as a directory holding an index page, and picks the cache headers by URL prefix. ReadFile does
 * the disk access, and its false result is what moves ServeHTTP on to the next candidate.
 * ContentType is given the name of the file really served, so a client-side route is still
 * labelled as HTML.
 */
#include "server/internal/api/spa.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace dovretan::api {

SPAHandler::SPAHandler(std::filesystem::path root) : root_(std::move(root)) {}

std::string SPAHandler::ContentType(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The extension keeps its dot and its case, and only the last one counts: "app.js.map" looks up
  // ".map", while "LOGO.PNG" finds nothing and becomes application/octet-stream.
  const auto ext = std::filesystem::path(name).extension().string();
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool SPAHandler::ReadFile(const std::filesystem::path& rel, std::string& body) const {
  const std::string full = (root_ / rel).string();
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // A directory can be opened read-only too, so the regular-file test is what lets ServeHTTP go on
  // to its "index.html".
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < body.size()) {
      const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, the loop ends early and this drops the unfilled tail.
    body.resize(got);
  }
  ::close(fd);
  return ok;
}

void SPAHandler::ServeHTTP(Request& req, Response& res) const {
  const std::string& path = req.path;
  if (path.rfind("/api/", 0) == 0 || path.rfind("/health", 0) == 0) {
    WritePlain(res, http::status::not_found, "404 page not found\n");
    return;
  }
  const bool asset = path.rfind("/assets/", 0) == 0;
  auto no_cache = [&res] {
    res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
    res.set(http::field::pragma, "no-cache");
    res.set(http::field::expires, "0");
  };

  // The relative file path; ".." and NUL never reach the file system.
  std::filesystem::path rel;
  bool safe = path.find('\0') == std::string::npos;
  // relative_path() strips the leading slash; joining an absolute path to root_ would discard
  // root_. The empty part left by a trailing slash is skipped, so "/docs/" gives "docs".
  for (const auto& part : std::filesystem::path(path).relative_path()) {
    if (part == "..") safe = false;
    if (!part.empty() && part != ".") rel /= part;
  }

  std::string body;
  std::string served;
  if (safe) {
    if (!rel.empty() && ReadFile(rel, body)) {
      served = rel.filename().string();
    } else if (!asset && ReadFile(rel / "index.html", body)) {
      served = "index.html";
    }
  }
  if (served.empty()) {
    if (asset) {
      no_cache();
      WritePlain(res, http::status::not_found, "404 page not found\n");
      return;
    }
    if (!ReadFile("index.html", body)) {
      no_cache();
      WritePlain(res, http::status::not_found, "404 page not found\n");
      return;
    }
    served = "index.html";
  }
  if (asset) {
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  } else {
    no_cache();
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, ContentType(served));
  res.body() = std::move(body);
}

}  // namespace dovretan::api
