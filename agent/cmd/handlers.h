// The two handlers start-up installs on the agent stream: server commands and configuration
// pushes, turned into actions on the local collector and answered with reports.
//
// Both run on the stream's receive task, one server message at a time; upgrade progress may
// also be reported from the lifecycle manager's health task. Reports go through the stream,
// which serialises its sends and drops them while it is down.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/internal/collector/collector.h"
#include "agent/internal/config/config.h"
#include "agent/internal/renewal/renewal.h"
#include "agent/internal/updater/updater.h"
#include "common/context.h"

namespace dovretan::agent::cmd {

using Params = std::map<std::string, std::string>;

// Sends a CommandReport (command, stage, message, success); send failures are not looked at.
using CommandReporter =
    std::function<void(const std::string&, const std::string&, const std::string&, bool)>;
// Sends a ConfigReport (version, status, message).
using ConfigReporter = std::function<void(int32_t, const std::string&, const std::string&)>;

// Runs the server's commands. Types are compared exactly; each one has its action in a table,
// so that further commands are one more row (Register). A type without a row (among them the
// server's own "discover" and "detect") only logs "Unknown command: <type>".
class CommandHandler {
 public:
  using Action = std::function<void(const Params&)>;

  // lifecycle must outlive the handler; cancelRoot cancels the agent's root context.
  CommandHandler(collector::LifecycleManager& lifecycle, CommandReporter report,
                 std::function<void()> cancelRoot);

  // Adds or replaces the action of a command type.
  void Register(const std::string& type, Action action);

  void operator()(const std::string& type, const Params& params);

 private:
  void Upgrade(const Params& params);

  collector::LifecycleManager& lifecycle_;
  CommandReporter report_;
  std::function<void()> cancel_root_;
  std::map<std::string, Action> actions_;
};

// The "self_update" row: "url" (required) and "checksum" through the self-updater, which on
// success starts the new build in place of this process. Without a url it logs "Self-update
// failed: missing url parameter"; without a self-updater (none could be made at start-up) only
// the request line; a failure "Self-update failed: <cause>". No report is sent.
CommandHandler::Action SelfUpdateAction(updater::Updater* updater, Context root);

// The "renew_cert" row: renews the client certificate at once (after an automatic renewal in
// progress, if any) and reports "completed" or "failed" with the reason. The "server_url"
// parameter is not used: the renewal goes over the agent channel. The renewer's own callback
// reconnects with the new certificate.
CommandHandler::Action RenewCertCommand(renewal::Renewer& renewer, CommandReporter report);

// Applies a configuration push and reports "applied", "no_change" or "error" with the reason.
// An applied push restarts a managed collector once, inside the apply, through the lifecycle
// manager (with its health check after the restart).
class ConfigPushHandler {
 public:
  // manager, lifecycle and cfg must outlive the handler.
  ConfigPushHandler(collector::ConfigManager& manager, collector::LifecycleManager& lifecycle,
                    const config::Config& cfg, ConfigReporter report);

  void operator()(const std::string& config, int32_t version, const std::string& hash,
                  const Params& files);

 private:
  collector::ConfigManager& manager_;
  collector::LifecycleManager& lifecycle_;
  const config::Config& cfg_;
  ConfigReporter report_;
};

}  // namespace dovretan::agent::cmd
