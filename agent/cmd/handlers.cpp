/*
 * Turns server messages into actions on the collector, the certificate renewer and the updater. A
 * command is looked up by its type in a table that the constructor fills and start-up extends; a
 * configuration push goes straight to the config manager. Actions catch the errors of the parts
 * they call, so an expected failure ends as a log line or a report and not as an exception in the
 * stream's receive task.
 */
#include "agent/cmd/handlers.h"

#include "agent/internal/logging/logging.h"
#include "common/error.h"

namespace dovretan::agent::cmd {
namespace {

using logging::Log;

// A parameter map as the log prints it: map[k1:v1 k2:v2], keys ascending.
std::string MapText(const Params& m) {
  // Two entries give "map[a:1 b:2]" and an empty map gives "map[]". The order comes from std::map
  // itself.
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// An absent key and an empty value look the same to the caller, so one empty() test covers both.
std::string Param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

}  // namespace

// Fills the table with the built-in rows. Some of them capture this, so the handler must stay
// where it was built; a copy would carry actions that still call the first object.
CommandHandler::CommandHandler(collector::LifecycleManager& lifecycle, CommandReporter report,
                               std::function<void()> cancelRoot)
    : lifecycle_(lifecycle), report_(std::move(report)), cancel_root_(std::move(cancelRoot)) {
  // A reference to the caller's object, not to a local one, so the actions that capture it stay
  // valid after the constructor returns.
  auto& lc = lifecycle_;
  Register("stop", [&lc](const Params&) {
    Log("Stop requested by server");
    lc.Stop();  // never fails
  });
  Register("start", [&lc](const Params&) {
    Log("Start requested by server");
    try {
      lc.Start();
    } catch (const Error& e) {
      Log(std::string("Start failed: ") + e.what());
    }
  });
  Register("restart", [&lc](const Params&) {
    Log("Restart requested by server");
    try {
      lc.Restart();
    } catch (const Error& e) {
      Log(std::string("Restart failed: ") + e.what());
    }
  });
  Register("upgrade", [this](const Params& p) { Upgrade(p); });
  Register("rollback", [&lc](const Params&) {
    Log("Rollback requested by server");
    try {
      lc.Rollback();
    } catch (const Error& e) {
      Log(std::string("Rollback failed: ") + e.what());
    }
  });
  Register("shutdown", [this](const Params&) {
    Log("Shutdown requested by server");
    // The collector is stopped before the root is cancelled, while the agent's loops still run.
    lifecycle_.Stop();
    // Ends the loops and the stream; the process stays until a stop signal.
    if (cancel_root_) cancel_root_();
  });
}

void CommandHandler::Register(const std::string& type, Action action) {
  // A type that is already there loses its old action, so the last registration counts.
  actions_[type] = std::move(action);
}

void CommandHandler::operator()(const std::string& type, const Params& params) {
  Log("Executing command: " + type + " (params: " + MapText(params) + ")");
  auto it = actions_.find(type);
  if (it == actions_.end()) {
    Log("Unknown command: " + type);
    return;
  }
  it->second(params);
}

// Reports each stage to the server under the name "upgrade". A missing path is reported and ends
// the command before the lifecycle manager is touched; a missing checksum is passed on as empty
// text.
void CommandHandler::Upgrade(const Params& params) {
  const std::string binary = Param(params, "binary_path");
  const std::string checksum = Param(params, "checksum");
  // The progress callback holds this copy because it can be called from the health task after this
  // method has returned.
  auto report = report_;
  if (binary.empty()) {
    Log("Upgrade failed: missing binary_path parameter");
    report("upgrade", "failed", "Missing binary_path parameter", false);
    return;
  }
  Log("Upgrade requested: binary=" + binary + " checksum=" + checksum);
  // The flag is false here although nothing has failed: the upgrade has only begun.
  report("upgrade", "downloading", "Starting upgrade", false);
  try {
    lifecycle_.Upgrade(binary, checksum,
                       [report](const std::string& stage, const std::string& msg, bool ok) {
                         Log("Upgrade progress: [" + stage + "] " + msg +
                             " (success=" + (ok ? "true" : "false") + ")");
                         report("upgrade", stage, msg, ok);
                       });
  } catch (const Error& e) {
    Log(std::string("Upgrade failed: ") + e.what());
  }
}

CommandHandler::Action SelfUpdateAction(updater::Updater* updater, Context root) {
  return [updater, root](const Params& params) {
    const std::string url = Param(params, "url");
    if (url.empty()) {
      Log("Self-update failed: missing url parameter");
      return;
    }
    Log("Self-update requested: url=" + url);
    if (updater == nullptr) return;
    try {
      // Gets the agent's root context, so the update runs under the same cancellation as the rest
      // of the agent.
      updater->SelfUpdate(url, Param(params, "checksum"), root);
    } catch (const Error& e) {
      Log(std::string("Self-update failed: ") + e.what());
    }
  };
}

CommandHandler::Action RenewCertCommand(renewal::Renewer& renewer, CommandReporter report) {
  return [&renewer, report = std::move(report)](const Params&) {
    Log("Certificate renewal requested by server");
    try {
      // Catches std::exception and not just Error, so that a failure from the standard library
      // also reaches the server as a "failed" report.
      renewer.RenewCertificate();
    } catch (const std::exception& e) {
      Log(std::string("Certificate renewal failed: ") + e.what());
      report("renew_cert", "failed", e.what(), false);
      return;
    }
    // Sent on the old stream: the reconnection that the renewal asked for waits two seconds.
    report("renew_cert", "completed", "Certificate renewed — reconnecting", true);
  };
}

ConfigPushHandler::ConfigPushHandler(collector::ConfigManager& manager,
                                     collector::LifecycleManager& lifecycle,
                                     const config::Config& cfg, ConfigReporter report)
    : manager_(manager), lifecycle_(lifecycle), cfg_(cfg), report_(std::move(report)) {}

// Sends one report for a push, whichever way it ends, carrying the version the server gave so that
// the answer can be matched to it.
void ConfigPushHandler::operator()(const std::string& config, int32_t version,
                                   const std::string& /*hash*/, const Params& files) {
  Log("Config push received: v" + std::to_string(version) + " (" + std::to_string(files.size()) +
      " files)");
  std::string result;
  try {
    // The returned text is used unchanged as the status. A thrown error becomes "error" with its
    // message, and the return after it prevents a second report.
    result = manager_.ApplyWithFiles(config, files);
  } catch (const Error& e) {
    Log(std::string("Config apply failed: ") + e.what());
    report_(version, "error", e.what());
    return;
  }
  Log("Config apply result: " + result);
  report_(version, result, "");
}

}  // namespace dovretan::agent::cmd
