// The server's own endpoints: liveness, the web UI's runtime configuration script, the root
// object, public information and configuration, the version and the health summary.
//
// Handlers are stateless (the start time is fixed when they are made) and thread-safe; the ones
// that read the store block and run on the HTTP worker pool.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "server/internal/api/http.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

struct BuildInfo;

// GET "/health": 200 with data {checks: {database, storage: {backend}}, message, success,
// version}; "database" is "connected" or "disconnected" (Ping of the store).
Handler HealthHandler(store::DataStore* store, std::string version);

// GET "/": 200 with data {message: "Dovretan Server", version}.
Handler RootHandler(std::string version);

// GET "/api/v1/info": data {authMode, docs: {help, listUsers, resetPassword}, grpcUrl}.
Handler InfoHandler(const config::Config& cfg);

// GET "/api/v1/public-config": data {authMode, version}. The answer is built once.
Handler PublicConfigHandler(const config::Config& cfg, std::string version);

// GET "/api/v1/system/version": data {arch, buildDate, environment, gitCommit, goVersion, os,
// storageBackend, uptime, version}.
Handler SystemVersionHandler(const config::Config& cfg, store::DataStore* store,
                             const BuildInfo& build, std::shared_ptr<const Clock> clock);

// GET "/api/v1/system/health": data {server, fleet, totalThroughput, expiringCerts,
// recentEvents}, recomputed on every request. A failed store read of the fleet, throughput,
// collector list or events answers 500 "failed to read system health: <cause>" (never counts of
// zero that hide the failure); a failed Ping only shows "database": "disconnected".
Handler SystemHealthHandler(store::DataStore* store, const BuildInfo& build,
                            std::shared_ptr<const Clock> clock,
                            std::function<size_t()> agent_count);

// The script text of "/config.js" (see DynamicConfigJS).
std::string ConfigScript(const config::Config& cfg,
                         const std::function<std::pair<std::string, std::string>()>& discovered);

// GET "/config.js": the web UI's runtime configuration, "application/javascript".
Handler DynamicConfigJS(const config::Config& cfg,
                        std::function<std::pair<std::string, std::string>()> discovered);

}  // namespace dovretan::api
