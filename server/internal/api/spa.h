// The single-page web UI, served from a directory of built files.
//
// Every GET that no other route takes comes here:
//  1. paths below "/api/" or beginning with "/health" answer 404 "404 page not found";
//  2. paths below "/assets/" are files with a content hash in their name: an existing file is
//     served with "Cache-Control: public, max-age=31536000, immutable"; a missing one is 404
//     with the no-cache headers (never the index page, which must not be cached for a year);
//  3. every other path gets "Cache-Control: no-cache, no-store, must-revalidate", "Pragma:
//     no-cache" and "Expires: 0"; an existing file is served, a directory serves its
//     "index.html", anything else serves the root "index.html" (client-side routes).
// Nothing is ever redirected ("/index.html" is served as it is). Paths with ".." segments never
// leave the directory; "config.js" of the bundle is never served (the router's own route wins).
//
// Reads files on every request; thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "server/internal/api/http.h"

namespace dovretan::api {

class SPAHandler {
 public:
  explicit SPAHandler(std::filesystem::path root);
  void ServeHTTP(Request& req, Response& res) const;

  // The content type for a file name.
  static std::string ContentType(const std::string& name);

 private:
  // Reads root/rel into body; false when it is not a readable regular file.
  bool ReadFile(const std::filesystem::path& rel, std::string& body) const;
  std::filesystem::path root_;
};

}  // namespace dovretan::api
