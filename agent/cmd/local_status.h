// The answers of the agent's local query channel: "status" (the agent, its server connection
// and its collector) and "config" (the collector configuration in effect, secrets masked).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dovretan::agent::cmd {

// What the "status" answer shows, gathered by the agent when asked.
struct StatusInfo {
  std::string versionLine;
  std::string agentId;
  std::string environment;
  std::string serverUrl;
  std::string connection;   // the server connection's state ("connected", ...)
  bool registered = false;  // a registered stream is open
  int32_t configVersion = 0;
  std::string configHash;
  std::string collectorService;  // empty: collector management is off
  std::string collectorType;
  std::string collectorState;  // the lifecycle manager's state
  // The collector's health as the last heartbeat found it: empty before the first heartbeat.
  std::optional<std::pair<bool, std::string>> collectorHealth;
  std::chrono::seconds uptime{0};
};

// "Key: value" lines, one per line:
//   Agent, Agent ID, Environment, Server, Connection, Stream ("registered" or "not registered"),
//   Config version, Config hash ("none" while no push came), Collector ("<type> (service
//   <name>)" or "none (collector management disabled)"), Collector state, Collector health
//   ("healthy", "unhealthy: <reason>", "unknown (no heartbeat yet)"), Uptime (Go's duration).
std::string StatusText(const StatusInfo& s);

// The "config" answer: for the configuration file and every generated file beside it (a file
// set, in name order), a line "# <path>" and the file's text with secret settings masked; "no
// collector configuration path configured" without a path, and "# <path> (unreadable: <why>)"
// for a file that cannot be read.
std::string ConfigText(const std::string& configPath);

}  // namespace dovretan::agent::cmd
