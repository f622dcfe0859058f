/*
 * Answers download requests: install scripts, a supervisor configuration, binaries with their
 * SHA-256 sums, and JSON listings of what is on disk. Routes wires everything up. Scripts and
 * configuration first ask ServerURL which address clients should use, then render text around it.
 * Binary requests are checked against fixed lists, turned into a file name under binary_dir and
 * passed to SendFile, which either streams the file or asks FileSum for its checksum. The checksum
 * cache sums_ is the state that requests change, and it is touched only under sums_mu_.
 */
#include "server/internal/api/handlers/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/file_digest.h"
#include "common/gofmt.h"
#include "common/hash.h"
#include "server/internal/api/file_answer.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/installers.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"
#include "server/internal/opamp/bundles.h"

namespace dovretan::api::handlers {

namespace fs = std::filesystem;

namespace {

// AgentBinary accepts only these values before building a path, so a request can name no more than
// these six files. The order here is also the order of the release listing.
constexpr std::array<std::string_view, 6> kAgentPlatforms = {
    "linux-amd64", "linux-arm64", "darwin-amd64", "darwin-arm64", "windows-amd64", "windows-arm64"};
constexpr std::array<std::string_view, 2> kOpAMPKinds = {"otelcol-contrib", "opampsupervisor"};
constexpr std::array<std::string_view, 2> kOpAMPPlatforms = {"linux-amd64", "linux-arm64"};
constexpr std::string_view kSumSuffix = ".sha256";
// Upper bound on the entries in sums_; FileSum empties the map rather than exceed it.
constexpr size_t kMaxCachedSums = 64;

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Joins the entries with single spaces inside brackets, as in "[linux-amd64 linux-arm64]", for use
// in error messages.
template <size_t N>
std::string GoList(const std::array<std::string_view, N>& list) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

template <size_t N>
OrderedJson JsonList(const std::array<std::string_view, N>& list) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view v : list) out.push_back(std::string(v));
  return out;
}

// Gives "pelistrand-agent-linux-arm64" for "linux-arm64" and "pelistrand-agent-windows-amd64.exe"
// for "windows-amd64". Both the release listing and the download use it, so they agree on the file
// name.
std::string AgentFileName(std::string_view platform) {
  std::string name = "pelistrand-agent-" + std::string(platform);
  if (platform.substr(0, 8) == "windows-") name += ".exe";
  return name;
}

// Formats the modification time in UTC, dropping the fraction of a second. gmtime_r fills the
// local tm, whereas gmtime would share one buffer between concurrent requests.
std::string UpdatedAt(const struct stat& st) {
  std::tm tm{};
  const std::time_t t = st.st_mtim.tv_sec;
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Entries of dir that are not directories and whose names do not begin with "." (symbolic
// links judged by their target), in name order; entries whose details cannot be read are left
// out. A missing or unreadable directory gives none.
std::vector<std::pair<std::string, struct stat>> ListFiles(const fs::path& dir) {
  std::vector<std::pair<std::string, struct stat>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error while advancing ends the walk, and the entries gathered so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.emplace_back(name, st);
  }
  // Directory order is unspecified; sorting makes repeated listings comparable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Splits a trailing ".sha256" off a path segment.
bool TakeSumSuffix(std::string& segment) {
  // "linux-amd64.sha256" has 18 characters; cutting the 7 of the suffix leaves "linux-amd64" and
  // returns true. The size test is strict, so a segment that is just ".sha256" stays whole and is
  // not reduced to an empty name.
  if (segment.size() > kSumSuffix.size() &&
      segment.compare(segment.size() - kSumSuffix.size(), kSumSuffix.size(), kSumSuffix) == 0) {
    segment.resize(segment.size() - kSumSuffix.size());
    return true;
  }
  return false;
}

void WriteScript(Response& res, std::string body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/x-shellscript");
  // The script carries the server address, which may come from this request's headers, so a stored
  // copy could send another client to the wrong host.
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
}

}  // namespace

DownloadsHandler::DownloadsHandler(Options options) : options_(std::move(options)) {}

std::optional<std::string> DownloadsHandler::ServerURL(const Request& req,
                                                       std::string* problem) const {
  // A configured URL wins and is returned as it stands, without looking at any header.
  if (!options_.external_url.empty()) return options_.external_url;
  std::string scheme = req.tls ? "https" : "http";
  // Behind a proxy that ends TLS, req.tls is false although clients use https; the forwarded value
  // then replaces the guess. The comparison is exact, so "HTTPS" or a list such as "https,http" is
  // refused.
  if (const std::string_view proto = req.Header("X-Forwarded-Proto"); !proto.empty()) {
    if (proto != "http" && proto != "https") {
      *problem = "invalid X-Forwarded-Proto: must be http or https";
      return std::nullopt;
    }
    scheme = std::string(proto);
  }
  std::string_view host = req.Header("X-Forwarded-Host");
  // Remembers which header supplied the host, so that the error message names the right one.
  const char* header = "X-Forwarded-Host";
  if (host.empty()) {
    host = req.Header("Host");
    header = "Host";
  }
  // The host is request input that ends up inside generated shell and YAML text, so it must pass
  // this check before it is joined into the URL.
  if (!ValidHostPort(host)) {
    *problem = std::string("invalid ") + header + " header: must be host[:port]";
    return std::nullopt;
  }
  return scheme + "://" + std::string(host);
}

void DownloadsHandler::InstallScript(Request& req, Response& res) const {
  std::string problem;
  auto server = ServerURL(req, &problem);
  if (!server) {
    respond::Error(res, http::status::bad_request, problem);
    return;
  }
  // The gRPC address is taken from the options alone; unlike the server URL, it is not derived
  // from the request.
  WriteScript(res, RenderAgentInstaller(*server, options_.grpc_url));
}

void DownloadsHandler::InstallOpAMPScript(Request& req, Response& res) const {
  std::string problem;
  auto server = ServerURL(req, &problem);
  if (!server) {
    respond::Error(res, http::status::bad_request, problem);
    return;
  }
  WriteScript(res, RenderOpAMPInstaller(*server));
}

void DownloadsHandler::BootstrapConfig(Request& req, Response& res) const {
  std::string problem;
  auto server = ServerURL(req, &problem);
  if (!server) {
    respond::Error(res, http::status::bad_request, problem);
    return;
  }
  const std::string transport = rest_detail::QueryValue(req.raw_query, "transport").value_or("");
  std::string token = rest_detail::QueryValue(req.raw_query, "token").value_or("");
  std::string environment = rest_detail::QueryValue(req.raw_query, "environment").value_or("");
  // An absent or empty token yields a placeholder to be filled in by hand. A supplied one has to
  // pass validation, because it is written into the YAML.
  if (token.empty()) {
    token = "<ENROLLMENT_TOKEN>";
  } else if (!ValidEnrollmentToken(token)) {
    respond::Error(res, http::status::bad_request,
                   "invalid token: must be 64 lowercase hexadecimal characters");
    return;
  }
  if (environment.empty()) {
    environment = "production";
  } else if (!ValidEnvironment(environment)) {
    respond::Error(res, http::status::bad_request,
                   "invalid environment: must be alphanumeric with -, _, . and at most 63 chars");
    return;
  }
  // Only the exact value "http" selects the HTTP endpoint; an absent or unknown transport falls
  // back to WebSocket without an error.
  const std::string endpoint =
      transport == "http" ? OpAMPHTTPEndpoint(*server) : OpAMPWebSocketEndpoint(*server);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/yaml; charset=utf-8");
  // The body can contain an enrollment token, which must not remain in caches.
  res.set(http::field::cache_control, "no-store");
  res.body() = RenderSupervisorConfig(endpoint, token, environment);
}

// Returns the hex SHA-256 of a regular file, or nullopt if it cannot be opened, examined or read.
// Results are cached per path and reused only while device, inode, size and modification time all
// match, so replacing a binary on disk leads to a new hash without a restart.
std::optional<std::string> DownloadsHandler::FileSum(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
  // then turns such a file away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every way out, including the early returns and exceptions.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examining the descriptor rather than the path ties the identity to the very file that is
  // hashed, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The identity is recorded before hashing, so a write during hashing that alters size or time
  // makes the next lookup miss. The time is held in nanoseconds: 5 s and 20 ns become 5000000020.
  SumEntry entry{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, ""};
  {
    // The lock covers the lookup only. Hashing runs without it, so a large file does not hold up
    // other checksum requests; the price is that two simultaneous misses on one path both hash the
    // file.
    std::lock_guard lock(sums_mu_);
    auto it = sums_.find(path);
    if (it != sums_.end() && it->second.device == entry.device && it->second.inode == entry.inode &&
        it->second.size == entry.size && it->second.mtime_ns == entry.mtime_ns) {
      return it->second.hex;
    }
  }
  try {
    entry.hex = Sha256HexOfFile(fd);
  } catch (const std::exception& e) {
    // Nothing is stored after a failed read, so the next request tries again.
    logging::Warn("Download checksum failed", {{"file", path}, {"error", e.what()}});
    return std::nullopt;
  }
  std::lock_guard lock(sums_mu_);
  // With 64 paths held, a new path drops the whole map and leaves one entry, while refreshing a
  // path already present drops nothing. Cleared sums are simply computed again on demand.
  if (sums_.size() >= kMaxCachedSums && sums_.find(path) == sums_.end()) sums_.clear();
  sums_[path] = entry;
  return entry.hex;
}

// Returns false when the file cannot be served, leaving the error answer to the caller, which
// knows the right wording. name is what the client sees in the attachment header; path is what is
// opened.
bool DownloadsHandler::SendFile(Request& req, Response& res, const std::string& path,
                                const std::string& name, const std::string& content_type,
                                bool sum) {
  if (sum) {
    auto hex = FileSum(path);
    if (!hex) return false;
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::content_disposition,
            "attachment; filename=\"" + name + std::string(kSumSuffix) + "\"");
    // Digest, two spaces, name and newline form the line that "sha256sum -c" reads, so name must
    // match the file the client saved.
    res.body() = *hex + "  " + name + "\n";
    return true;
  }
  res.set(http::field::content_type, content_type);
  res.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
  switch (ServeFile(req, res, path)) {
    case FileServe::kServed:
      return true;
    case FileServe::kNotFound:
    case FileServe::kNotRegular:
      break;
  }
  // The headers were set before the attempt; left in place, they would label the caller's error
  // answer as an attachment.
  res.erase(http::field::content_type);
  res.erase(http::field::content_disposition);
  return false;
}

void DownloadsHandler::AgentBinary(Request& req, Response& res) {
  std::string platform(req.Param("platform"));
  // The suffix has to come off before the list check, otherwise "linux-amd64.sha256" would count
  // as an unsupported platform.
  const bool sum = TakeSumSuffix(platform);
  if (!Contains(kAgentPlatforms, platform)) {
    respond::Error(res, http::status::not_found, "Unsupported platform: " + GoQuote(platform));
    return;
  }
  const std::string name = AgentFileName(platform);
  const std::string path = (fs::path(options_.binary_dir) / name).string();
  if (!SendFile(req, res, path, name, "application/octet-stream", sum)) {
    respond::Error(res, http::status::not_found,
                   "Agent binary not available for " + platform +
                       ". Ensure the CI pipeline embedded agent binaries in the server image.");
  }
}

void DownloadsHandler::OpAMPBinary(Request& req, Response& res) {
  const std::string kind(req.Param("kind"));
  std::string platform(req.Param("platform"));
  const bool sum = TakeSumSuffix(platform);
  if (!Contains(kOpAMPKinds, kind)) {
    respond::Error(
        res, http::status::not_found,
        "Unsupported kind: " + GoQuote(kind) + " (allowed: " + GoList(kOpAMPKinds) + ")");
    return;
  }
  if (!Contains(kOpAMPPlatforms, platform)) {
    respond::Error(res, http::status::not_found,
                   "Unsupported platform: " + GoQuote(platform) +
                       " (allowed: " + GoList(kOpAMPPlatforms) + ")");
    return;
  }
  // The version is optional; without it, the default bundle supplies the one belonging to the
  // requested kind.
  std::string version = rest_detail::QueryValue(req.raw_query, "v").value_or("");
  if (version.empty()) {
    const opamp::SupportedBundle& bundle = opamp::DefaultBundle();
    version =
        std::string(kind == "opampsupervisor" ? bundle.supervisorVersion : bundle.otelcolVersion);
  }
  // Both accepted platforms contain a dash, so find succeeds: "linux-amd64" splits at 5 into
  // "linux" and "amd64". With version 1.2.3 the names become
  // "otelcol-contrib_1.2.3_linux_amd64.tar.gz" and "opampsupervisor_1.2.3_linux_amd64".
  const size_t dash = platform.find('-');
  std::string name =
      kind + "_" + version + "_" + platform.substr(0, dash) + "_" + platform.substr(dash + 1);
  if (kind == "otelcol-contrib") name += ".tar.gz";
  // Shared by a malformed version and an absent file, so both get the same 404. At this point name
  // may still hold an unchecked version, but it is used only in the message.
  const auto not_mirrored = [&] {
    respond::Error(res, http::status::not_found,
                   "OpAMP binary not mirrored: " + name +
                       ". Operator must place the upstream archive at <binaryDir>/opamp/" + name +
                       ".");
  };
  // The version becomes part of a file name: one name inside binaryDir/opamp, nothing else.
  if (!ValidReleaseVersion(version)) {
    not_mirrored();
    return;
  }
  const std::string path = (fs::path(options_.binary_dir) / "opamp" / name).string();
  if (!SendFile(req, res, path, name, "application/gzip", sum)) not_mirrored();
}

// r must already be owned by a shared_ptr, because shared_from_this throws otherwise. The plain
// routes capture this, so the handler has to outlive the router; the JSON listings copy what they
// need.
void DownloadsHandler::Routes(Router& r, const RestConfig& rest) {
  auto api = RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
  const std::vector<std::string> tags{"Downloads"};
  // An empty security list is how OpenAPI marks an operation that needs no credentials.
  const std::vector<std::string> open;
  const fs::path dir(options_.binary_dir);
  Register<NoInput, OrderedJson>(
      *api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-binaries",
       .summary =
           "List every file present in the agent binary directory (operator inventory check)",
       .tags = tags,
       .security = open},
      [dir](Request&, NoInput&) -> OrderedJson {
        OrderedJson list = OrderedJson::array();
        // The directory is read at each request, so added or removed files show up without a
        // restart.
        for (const auto& [name, st] : ListFiles(dir)) {
          list.push_back({{"name", name}, {"size", static_cast<int64_t>(st.st_size)}});
        }
        return Ok({{"binaries", std::move(list)}});
      });
  Register<NoInput, OrderedJson>(
      *api,
      {.method = http::verb::get,
       .path = "/releases",
       .operation_id = "list-releases",
       .summary = "Available agent binaries with platform / size / updated-at metadata",
       .tags = tags,
       .security = open},
      [dir, version = options_.version](Request&, NoInput&) -> OrderedJson {
        OrderedJson available = OrderedJson::array();
        // Walks the fixed platform list instead of the directory: stray files are left out, and a
        // platform without a binary is skipped here but still named in supportedPlatforms.
        for (std::string_view platform : kAgentPlatforms) {
          const std::string name = AgentFileName(platform);
          struct stat st {};
          if (::stat((dir / name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
          available.push_back({{"filename", name},
                               {"platform", std::string(platform)},
                               {"size", static_cast<int64_t>(st.st_size)},
                               {"updatedAt", UpdatedAt(st)}});
        }
        OrderedJson data;
        data["available"] = std::move(available);
        data["supportedPlatforms"] = JsonList(kAgentPlatforms);
        data["version"] = version;
        return Ok(std::move(data));
      });
  Register<NoInput, OrderedJson>(
      *api,
      {.method = http::verb::get,
       .path = "/opamp-binaries",
       .operation_id = "list-opamp-binaries",
       .summary = "Available OpAMP mirror archives (otelcol-contrib + opampsupervisor)",
       .tags = tags,
       .security = open},
      [dir](Request&, NoInput&) -> OrderedJson {
        OrderedJson available = OrderedJson::array();
        // Lists whatever the mirror directory holds, without matching names against kinds or
        // platforms. A missing directory gives an empty array, not an error.
        for (const auto& [name, st] : ListFiles(dir / "opamp")) {
          available.push_back({{"filename", name},
                               {"size", static_cast<int64_t>(st.st_size)},
                               {"updatedAt", UpdatedAt(st)}});
        }
        OrderedJson data;
        data["available"] = std::move(available);
        data["supportedKinds"] = JsonList(kOpAMPKinds);
        data["supportedPlatforms"] = JsonList(kOpAMPPlatforms);
        return Ok(std::move(data));
      });
  Register<NoInput, OrderedJson>(
      *api,
      {.method = http::verb::get,
       .path = "/opamp-compatibility",
       .operation_id = "get-opamp-compatibility",
       .summary = "OpAMP bundle compatibility matrix (default + supported bundles)",
       .tags = tags,
       .security = open},
      [](Request&, NoInput&) -> OrderedJson {
        // notes and default appear only when they are set, so readers must treat an absent default
        // as false.
        auto row = [](const opamp::SupportedBundle& b) {
          OrderedJson out;
          out["otelcolVersion"] = std::string(b.otelcolVersion);
          out["supervisorVersion"] = std::string(b.supervisorVersion);
          out["opampSpecVersion"] = std::string(b.opampSpecVersion);
          if (!b.notes.empty()) out["notes"] = std::string(b.notes);
          if (b.isDefault) out["default"] = true;
          return out;
        };
        OrderedJson supported = OrderedJson::array();
        for (const auto& b : opamp::SupportedBundles()) supported.push_back(row(b));
        OrderedJson data;
        data["default"] = row(opamp::DefaultBundle());
        data["supported"] = std::move(supported);
        return Ok(std::move(data));
      });

  // Plain routes.
  r.Get("/install.sh", [this](Request& req, Response& res) { InstallScript(req, res); });
  r.Get("/install-opamp.sh", [this](Request& req, Response& res) { InstallOpAMPScript(req, res); });
  r.Get("/opamp-bootstrap-config.yaml",
        [this](Request& req, Response& res) { BootstrapConfig(req, res); });
  // HEAD is registered beside GET with the same handler. Checksums need no route of their own,
  // since ".sha256" arrives as part of {platform}.
  for (http::verb m : {http::verb::get, http::verb::head}) {
    r.Handle(m, "/agent/{platform}",
             [this](Request& req, Response& res) { AgentBinary(req, res); });
    r.Handle(m, "/opamp-binaries/{kind}/{platform}",
             [this](Request& req, Response& res) { OpAMPBinary(req, res); });
  }
}

}  // namespace dovretan::api::handlers
