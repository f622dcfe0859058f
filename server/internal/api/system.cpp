/*
 * Builds the handlers for the server's own endpoints as lambdas over what each factory was given.
 * The store pointer and the config reference are captured without ownership, so both must outlive
 * the handlers that hold them. Factories that take a clock read it once when called, and uptime
 * counts from that moment rather than from process start. Both health handlers use StoreState,
 * which turns a failed Ping into a word in the answer. The fuller health summary adds memory
 * figures and further store reads, where one failure replaces the whole answer with a 500.
 */
#include "server/internal/api/system.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/internal/api/respond/respond.h"
#include "server/internal/api/root_router.h"

namespace dovretan::api {

namespace {

// The text of a compiler-version macro, standing for the runtime version of the build.
std::string ToolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first.
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return "g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The store's state ("connected", "disconnected", or "not configured" without a store) and its
// back-end name ("unknown" without a store).
std::pair<std::string, std::string> StoreState(store::DataStore* store, const Context& ctx) {
  if (store == nullptr) return {"not configured", "unknown"};
  try {
    // Ping reports failure by throwing; its result is not looked at. The back-end name is given in
    // both outcomes, so a disconnected store can still be identified.
    store->Ping(ctx);
    return {"connected", store->BackendName()};
  } catch (const std::exception&) {
    return {"disconnected", store->BackendName()};
  }
}

}  // namespace

Handler HealthHandler(store::DataStore* store, std::string version) {
  return [store, version](Request& req, Response& res) {
    const auto [database, backend] = StoreState(store, req.ctx);
    // A failed Ping changes only checks.database; the answer still goes out through
    // respond::Success with "success" true, so a monitor has to read the body to notice it.
    respond::Json data = {{"checks", {{"database", database}, {"storage", {{"backend", backend}}}}},
                          {"message", "Dovretan Server is running"},
                          {"success", true},
                          {"version", version}};
    respond::Success(res, std::move(data));
  };
}

Handler RootHandler(std::string version) {
  return [version](Request&, Response& res) {
    respond::Success(res, respond::Json{{"message", "Dovretan Server"}, {"version", version}});
  };
}

Handler InfoHandler(const config::Config& cfg) {
  // cfg is captured by reference and read on each request.
  return [&cfg](Request&, Response& res) {
    respond::Json data = {{"authMode", cfg.auth.mode},
                          {"docs",
                           {{"help", "dovretan-server help"},
                            {"listUsers", "dovretan-server list-users"},
                            {"resetPassword", "dovretan-server reset-password --email admin"}}},
                          {"grpcUrl", cfg.grpc.externalUrl}};
    respond::Success(res, std::move(data));
  };
}

Handler PublicConfigHandler(const config::Config& cfg, std::string version) {
  respond::Envelope envelope;
  envelope.success = true;
  envelope.data = respond::Json{{"authMode", cfg.auth.mode}, {"version", version}};
  // The mode is read from cfg here, once, so later changes to cfg do not show. Copies of the
  // handler share this one immutable string, which concurrent requests can read without a lock.
  auto body = std::make_shared<const std::string>(respond::Encode(envelope));
  return [body](Request&, Response& res) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = *body;
  };
}

Handler SystemVersionHandler(const config::Config& cfg, store::DataStore* store,
                             const BuildInfo& build, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = SystemClock::Default();
  // Taken when the handler is made, not on the first request, so the factory should be called at
  // startup.
  const Time started = clock->Now();
  return [&cfg, store, build, clock, started](Request&, Response& res) {
    // duration_cast drops the fraction: 61.5 seconds are reported as 61.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().Sub(started));
    // "goVersion" carries the C++ compiler's version text. A null store gives "unknown" as the
    // back end instead of failing.
    respond::Json data = {{"arch", BuildArch()},
                          {"buildDate", build.build_date},
                          {"environment", cfg.environment},
                          {"gitCommit", build.git_commit},
                          {"goVersion", ToolchainVersion()},
                          {"os", "linux"},
                          {"storageBackend", store ? store->BackendName() : "unknown"},
                          {"uptime", uptime.count()},
                          {"version", build.version}};
    respond::Success(res, std::move(data));
  };
}

namespace {

// Figures in units of 2^20 bytes, rounded down. The zero defaults remain for a figure that could
// not be read.
struct MemoryFigures {
  int64_t rss_mb = 0, heap_used_mb = 0, heap_total_mb = 0;
};

// jemalloc's statistics when the process allocates through it (the server's build links it):
// bytes allocated and bytes mapped for the heap. False when it does not.
bool JemallocHeap(uint64_t& allocated, uint64_t& mapped) {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  // Looked up at run time, so the code links with or without jemalloc. The static makes it a
  // single lookup per process, and a null result is remembered too.
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return false;
  // The statistics are a snapshot taken when the epoch is advanced.
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return false;
  size_t a = 0, m = 0;
  // mallctl takes the buffer size through len and writes the size back, so len is set again before
  // each call.
  len = sizeof(size_t);
  if (mallctl("stats.allocated", &a, &len, nullptr, 0) != 0) return false;
  len = sizeof(size_t);
  if (mallctl("stats.mapped", &m, &len, nullptr, 0) != 0) return false;
  // The outputs are set only after both reads succeeded; a false return leaves the caller's values
  // as they were.
  allocated = a;
  mapped = m;
  return true;
}

// Resident memory from /proc/self/statm; heap in use and reserved from the allocator.
MemoryFigures ReadMemory() {
  MemoryFigures m;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) == 2) {
      // statm counts pages, and its second number is the resident set. With 4096-byte pages, 25600
      // pages are 104857600 bytes, and the shift by 20 gives 100.
      m.rss_mb = (static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE)) >> 20;
    }
    std::fclose(f);
  }
  if (uint64_t allocated = 0, mapped = 0; JemallocHeap(allocated, mapped)) {
    m.heap_used_mb = static_cast<int64_t>(allocated >> 20);
    m.heap_total_mb = static_cast<int64_t>(mapped >> 20);
    return m;
  }
  const struct mallinfo2 info = ::mallinfo2();
  // glibc counts blocks obtained directly through mmap in hblkhd and not in uordblks or arena, so
  // it is added to both sums.
  m.heap_used_mb = static_cast<int64_t>(info.uordblks + info.hblkhd) >> 20;
  m.heap_total_mb = static_cast<int64_t>(info.arena + info.hblkhd) >> 20;
  return m;
}

}  // namespace

Handler SystemHealthHandler(store::DataStore* store, const BuildInfo& build,
                            std::shared_ptr<const Clock> clock,
                            std::function<size_t()> agent_count) {
  if (!clock) clock = SystemClock::Default();
  const Time started = clock->Now();
  return [store, build, clock, agent_count, started](Request& req, Response& res) {
    const auto [database, backend] = StoreState(store, req.ctx);
    // One reading of the clock serves both the certificate window and the uptime, so the two agree
    // within an answer.
    const Time now = clock->Now();
    const MemoryFigures mem = ReadMemory();
    respond::Json fleet, expiring = respond::Json::array(), events = respond::Json::array();
    double throughput = 0;
    try {
      // Without a store the request ends in the catch below as a 500 with the cause "no store",
      // unlike HealthHandler, which answers "not configured".
      if (store == nullptr) throw std::runtime_error("no store");
      const auto by_status = store->Collectors().CountByField(req.ctx, "status");
      // A status that no collector has may be absent from the map, and then counts as 0, so the
      // keys of "fleet" are the same on every success.
      auto count_of = [&by_status](const char* status) -> int64_t {
        auto it = by_status.find(status);
        return it == by_status.end() ? 0 : it->second;
      };
      store::CollectorListOpts active;
      active.deregistered = false;
      fleet = {{"total", store->Collectors().Count(req.ctx, active)},
               {"healthy", count_of("healthy")},
               {"warning", count_of("warning")},
               {"error", count_of("error")},
               {"offline", count_of("offline")},
               {"awaiting", count_of("awaiting_connection")}};
      // Makes one throughput query per listed collector, so the cost of a request grows with the
      // fleet. Only "receiver" components are added up: two receivers at 120 and 30 beside another
      // component type at 150 give 150, not 300.
      for (const auto& c : store->Collectors().List(req.ctx, {})) {
        for (const auto& s :
             store->ComponentThroughput().LatestByCollector(req.ctx, c.collectorId)) {
          if (s.componentType == "receiver") throughput += s.recordsPerSec;
        }
      }
      const auto collectors = store->Collectors().List(req.ctx, active);
      // Filled from the active collectors only and used below to name events; an event whose
      // collector is not among them is still listed.
      std::map<std::string, std::string> names;
      for (const auto& c : collectors) {
        names[c.collectorId] = c.name;
        // The optional is tested before it is dereferenced. Both bounds are strict: a certificate
        // with 29 days left is listed, one that has expired or has exactly 720 hours left is not.
        if (c.certExpiresAt && *c.certExpiresAt > now &&
            *c.certExpiresAt < now + std::chrono::hours(24 * 30)) {
          expiring.push_back({{"collectorId", c.collectorId},
                              {"name", c.name},
                              {"certExpiresAt", c.certExpiresAt->RFC3339()}});
        }
      }
      for (const auto& e : store->CollectorEvents().FindRecent(req.ctx, 10)) {
        auto it = names.find(e.collectorId);
        events.push_back({{"id", e.id.Hex()},
                          {"collectorId", e.collectorId},
                          {"collectorName", it == names.end() ? "" : it->second},
                          {"type", e.type},
                          {"message", e.message},
                          {"createdAt", e.createdAt.RFC3339()}});
      }
    } catch (const std::exception& e) {
      // Nothing has been written to res before this point, so the error is the whole answer and
      // partly gathered figures are dropped.
      respond::Error(res, http::status::internal_server_error,
                     std::string("failed to read system health: ") + e.what());
      return;
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started)).count();
    // agent_count may be an empty function, in which case activeStreams is 0.
    respond::Json data = {{"server",
                           {{"database", database},
                            {"storageBackend", backend},
                            {"activeStreams", agent_count ? agent_count() : 0},
                            {"rssMb", mem.rss_mb},
                            {"heapUsedMb", mem.heap_used_mb},
                            {"heapTotalMb", mem.heap_total_mb},
                            {"uptime", uptime},
                            {"goVersion", ToolchainVersion()},
                            {"version", build.version}}},
                          {"fleet", fleet},
                          {"totalThroughput", throughput},
                          {"expiringCerts", expiring},
                          {"recentEvents", events}};
    respond::Success(res, std::move(data));
  };
}

std::string ConfigScript(const config::Config& cfg,
                         const std::function<std::pair<std::string, std::string>()>& discovered) {
  nlohmann::json auth = {{"tokenKey", "auth_token"}, {"userKey", "auth_user"}, {"authApiUrl", ""}};
  const auto disabled = nlohmann::json{{"enabled", false}};
  // Every mode other than "local" takes the external branch.
  if (cfg.auth.mode == "local") {
    auth["defaultMethod"] = "password";
    auth["local"] = {{"enabled", true}};
    auth["oauth"] = disabled;
  } else {
    std::string issuer = cfg.auth.external.issuer;
    std::string auth_url = cfg.auth.external.authUrl;
    // Discovery is consulted only when a value is missing, and each configured value wins on its
    // own: with an issuer set but no authUrl, the issuer stays and only the authorization URL is
    // taken from discovery.
    if ((issuer.empty() || auth_url.empty()) && discovered) {
      auto [d_issuer, d_auth] = discovered();
      if (issuer.empty()) issuer = d_issuer;
      if (auth_url.empty()) auth_url = d_auth;
    }
    auth["defaultMethod"] = "oauth";
    auth["local"] = disabled;
    // The browser receives all of this, so the client secret must stay out of it.
    auth["oauth"] = {{"enabled", true},
                     {"provider", "oidc"},
                     {"issuer", issuer},
                     {"redirectUrl", cfg.auth.external.redirectUrl},
                     {"authUrl", auth_url},
                     {"clientId", cfg.auth.external.clientId},
                     {"scope", cfg.auth.external.scope},
                     {"responseType", "code"},
                     {"codeChallengeMethod", "S256"}};
  }
  for (const char* method : {"ldap", "token", "google", "azure"}) auth[method] = disabled;
  const nlohmann::json config = {{"apiUrl", "/api/v1"}, {"auth", auth}};
  // Sorted keys, two-space indentation; "<", ">" and "&" escaped so that no value can close the
  // script element or start markup.
  std::string json;
  // The replace handler puts U+FFFD in place of invalid UTF-8 in a configured value; the default
  // handler would throw and fail the request.
  for (char c : config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) {
    if (c == '<') {
      json += "\\u003c";
    } else if (c == '>') {
      json += "\\u003e";
    } else if (c == '&') {
      json += "\\u0026";
    } else {
      json += c;
    }
  }
  return "window.APP_CONFIG = " + json +
         ";\n// Resolve authApiUrl at runtime so login works from any host\n"
         "if (window.APP_CONFIG.auth && !window.APP_CONFIG.auth.authApiUrl) { "
         "window.APP_CONFIG.auth.authApiUrl = window.location.origin; }\n";
}

Handler DynamicConfigJS(const config::Config& cfg,
                        std::function<std::pair<std::string, std::string>()> discovered) {
  // The script is rebuilt for each request, so discovery results that arrive after startup are
  // picked up. In external mode discovered may therefore be called by several requests at once.
  return [&cfg, discovered = std::move(discovered)](Request&, Response& res) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/javascript");
    res.body() = ConfigScript(cfg, discovered);
  };
}

}  // namespace dovretan::api
