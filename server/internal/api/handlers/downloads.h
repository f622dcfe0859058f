// The public download routes: the agent program per platform, the mirrored OpenTelemetry
// archives, the listings of what is present, the OpAMP supervisor configuration and the two
// rendered installers. No route needs a principal.
//
// Files come from `binaryDir` (agent.binaryDir), which the operator fills; the server only reads
// it. Programs and archives are file answers (file_answer.h: streamed, byte ranges,
// conditional requests, HEAD). Beside every served file its SHA-256 sum is served under the
// file's address with ".sha256" appended to the last path segment, as "<hex>  <file name>\n"
// (the form sha256sum writes); sums are kept in memory per file identity (device, inode, size,
// modification time) and computed again when the file changes.
//
// Installers and the supervisor configuration name the server by its URL: `externalUrl` when
// set, else the request's scheme (X-Forwarded-Proto "http" or "https", else the connection's)
// and host (X-Forwarded-Host, else Host), which must be exactly host[:port] (400 otherwise).
// Both are answered with "Cache-Control: no-store".
//
// Thread-safe: the sum cache has its own mutex; everything else is fixed at construction.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/internal/api/http.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"

namespace dovretan::api::handlers {

class DownloadsHandler {
 public:
  struct Options {
    std::string binary_dir;    // agent.binaryDir
    std::string external_url;  // externalUrl (may be empty)
    std::string grpc_url;      // grpc.externalUrl (may be empty)
    std::string version;       // the server's build version (releases listing)
  };
  explicit DownloadsHandler(Options options);

  // The routes below "/api/v1/downloads" on r (its sub-router): the four listed operations on
  // the REST API made from r, and the plain routes (files for GET and HEAD).
  void Routes(Router& r, const RestConfig& rest);

  // GET "/install.sh" and "/install-opamp.sh" (also mounted at the root).
  void InstallScript(Request& req, Response& res) const;
  void InstallOpAMPScript(Request& req, Response& res) const;

  // The server URL for a request (see above); nullopt with the 400 text in *problem.
  std::optional<std::string> ServerURL(const Request& req, std::string* problem) const;

 private:
  void AgentBinary(Request& req, Response& res);
  void OpAMPBinary(Request& req, Response& res);
  void BootstrapConfig(Request& req, Response& res) const;
  // Answers the file at path, or its sum when `sum` is set, as `name`; false when the file is
  // missing or not a regular file (nothing written).
  bool SendFile(Request& req, Response& res, const std::string& path, const std::string& name,
                const std::string& content_type, bool sum);
  // The SHA-256 of the regular file at path, from the cache when it did not change; nullopt when
  // it is missing, unreadable or not a regular file.
  std::optional<std::string> FileSum(const std::string& path);

  const Options options_;

  struct SumEntry {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0;
    std::string hex;
  };
  std::mutex sums_mu_;
  std::map<std::string, SumEntry> sums_;  // guarded by sums_mu_; by path, at most 64
};

}  // namespace dovretan::api::handlers
