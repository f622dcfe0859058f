/*
 * Parses the command line and either runs the agent or carries out one short command. Running
 * means that the start-up function fills one shared Core in dependency order, wires the stream's
 * handlers to the collector, renewal and update parts, and starts the worker threads last. Server
 * messages then come in through the stream, while local queries come in through the ipc server and
 * read the same Core. Shutdown needs the root context cancelled first and the returned stop
 * function called after it, which takes the parts down before Core is freed.
 */
#include "agent/cmd/agent.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/cmd/handlers.h"
#include "agent/cmd/local_status.h"
#include "agent/internal/client/client.h"
#include "agent/internal/collector/collector.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"
#include "agent/internal/ipc/ipc.h"
#include "agent/internal/logging/logging.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/renewal/renewal.h"
#include "agent/internal/stream/stream.h"
#include "agent/internal/updater/updater.h"
#include "agent/internal/version/version.h"
#include "common/error.h"

namespace dovretan::agent::cmd {
namespace {

constexpr const char* kName = "pelistrand-agent";

// The process's own arguments (without the program name), for the processes a self-update
// starts.
std::vector<std::string> g_args;

// What start-up built, kept until the stop function has run.
struct Core {
  // Members are destroyed in reverse order, so what a later member points to is declared above it:
  // the lifecycle manager after its service control, the stream after its connection, the
  // reconnector after its renewer.
  config::Config cfg;
  bool log_file = false;
  std::unique_ptr<updater::Updater> updater;
  std::unique_ptr<client::Client> conn;
  std::unique_ptr<health::Monitor> monitor;
  std::unique_ptr<platform::ServiceControl> service;
  std::unique_ptr<collector::LifecycleManager> lifecycle;
  std::unique_ptr<collector::ConfigManager> configs;
  std::unique_ptr<CommandHandler> commands;
  std::unique_ptr<ConfigPushHandler> pushes;
  std::unique_ptr<stream::Stream> stream;
  std::unique_ptr<renewal::Renewer> renewer;
  std::unique_ptr<renewal::Reconnector> reconnector;
  // Both threads work on the stream through a raw Core pointer. They must be joined before Core
  // goes, since destroying a joinable std::thread terminates the program.
  std::thread heartbeat;
  std::thread reconnect;
  std::unique_ptr<ipc::Server> local;

  // The collector's health as the last heartbeat found it.
  std::mutex health_mu;
  std::optional<std::pair<bool, std::string>> health;  // guarded by health_mu
};

// How often automatic renewal looks at the certificate: 6 hours, or for tests (with
// DOVRETAN_TEST_HOOKS=1) the milliseconds of DOVRETAN_TEST_RENEWAL_CHECK_MS.
std::chrono::milliseconds RenewalCheckInterval() {
  const char* hooks = std::getenv("DOVRETAN_TEST_HOOKS");
  const char* ms = std::getenv("DOVRETAN_TEST_RENEWAL_CHECK_MS");
  // Both variables are needed, and the switch must be exactly "1"; a lone interval changes
  // nothing.
  if (hooks != nullptr && std::string(hooks) == "1" && ms != nullptr) {
    try {
      // std::stoll reads the leading digits, so "1500" and "1500ms" both give 1500 ms. "abc"
      // throws, and "0" or "-5" fails the test below; these end at the normal interval.
      const long long v = std::stoll(ms);
      if (v > 0) return std::chrono::milliseconds(v);
    } catch (const std::exception&) {
    }
  }
  return renewal::kCheckInterval;
}

// The wait between a renewal and the reconnection with its certificate, which lets the
// renewal's report reach the server on the old stream.
constexpr std::chrono::seconds kReconnectDelay{2};

// Builds the answer to a local "status" request from the live parts, so it may run only while the
// connection, stream, lifecycle manager and monitor exist. Start-up makes the local server after
// them and Stop removes it before them.
std::string StatusAnswer(Core& core) {
  StatusInfo s;
  const config::Config& cfg = core.cfg;
  s.versionLine = version::Line();
  s.agentId = cfg.agent.id;
  s.environment = cfg.agent.environment;
  s.serverUrl = cfg.server.url;
  s.connection = client::StateText(core.conn->State());
  s.registered = core.stream->Connected();
  std::tie(s.configVersion, s.configHash) = core.stream->EchoedConfig();
  s.collectorService = cfg.collector.serviceName;
  s.collectorType = cfg.collector.collectorType;
  s.collectorState = core.lifecycle->State();
  {
    // The heartbeat-sent handler writes this field under the same mutex. The copy keeps the lock
    // short and leaves the text to be built without it.
    std::lock_guard lock(core.health_mu);
    s.collectorHealth = core.health;
  }
  s.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              core.monitor->StartTime());
  return StatusText(s);
}

// Takes the agent down in an order that keeps each part alive for as long as another may call it.
// The caller has cancelled the root context by then, which is what lets the loops end. It runs
// once: the stream is gone afterwards, and a second call would go through a null pointer.
void Stop(Core& core) {
  // Nothing renews or reconnects while the connection goes down.
  core.renewer->Stop();
  // Comes after the renewer, whose callback is what requests reconnections; the other way round a
  // late renewal could still ask for one.
  core.reconnector->Stop();
  // Status answers read the stream, the connection and the lifecycle manager, so the local server
  // goes before they are closed.
  core.local.reset();
  core.stream->Close();
  core.conn->Close();
  // The heartbeat and reconnect threads call into the stream, so both must have ended before the
  // stream is destroyed further down.
  if (core.heartbeat.joinable()) core.heartbeat.join();
  if (core.reconnect.joinable()) core.reconnect.join();
  // The health checks report through the stream: they end before it goes. The receive tasks
  // end with the root context; the stream waits for them.
  core.lifecycle->EndHealthChecks();
  core.stream.reset();
  // An agent that started or ran its collector stops it as it exits.
  if (core.lifecycle->State() != "stopped") {
    logging::Log("Stopping collector before agent exit...");
    core.lifecycle->Stop();
  }
  logging::Log("Agent stopped");
  // Closed last, so that the line above still reaches the file, and only if start-up opened one.
  if (core.log_file) logging::CloseOutputFile();
}

// Runs the agent in the foreground until it is told to stop. Both branches share one pattern:
// start the core under a root context, wait, cancel the root, then call the stop function.
void RunAgent(const std::string& config_path) {
  if (config_path.empty()) {
    logging::Fatal("Error: --config flag is required. Usage: pelistrand-agent --config agent.yaml");
  }
  // A system whose service manager speaks its own protocol hands over to the service mode; a
  // systemd service runs as a console program.
  if (platform::UnderServiceManager()) {
    // The start and stop callbacks share these two by reference, so they live outside both. The
    // stop function stays empty until start-up has returned, hence the test before it is called.
    CancelSource root;
    std::function<void()> stop;
    try {
      platform::RunAsService(
          platform::AgentServiceName(),
          [&] { stop = StartAgentCore(config_path, root.context(), [&root] { root.Cancel(); }); },
          [&] {
            root.Cancel();
            if (stop) stop();
          });
    } catch (const Error& e) {
      logging::Fatal(std::string("Windows service failed: ") + e.what());
    }
    return;
  }
  CancelSource root;
  auto stop = StartAgentCore(config_path, root.context(), [&root] { root.Cancel(); });
  // A shutdown command from the server cancels the root but does not end this wait. The process
  // stays until a signal comes, and the root may then be cancelled a second time.
  const std::string sig = platform::WaitForStopSignal();
  logging::Log("Received signal " + sig + ", shutting down");
  root.Cancel();
  stop();
}

// `status` and `config show`: the running agent's answer on standard output.
int LocalQuery(const std::string& command) {
  try {
    std::string answer = ipc::Query("", command);
    // One newline is added when printing, so one at the end of the answer is dropped: "a\n" prints
    // as one line without a blank one after it.
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    std::cout << answer << "\n" << std::flush;
    return 0;
  } catch (const Error& e) {
    std::cerr << "Error: " << e.what() << "\n" << std::flush;
    return 1;
  }
}

// Registers this executable with the service manager. Each failure goes to logging::Fatal, which
// ends the process, so the success text is reached only after a completed installation.
void Install(const std::string& config_path) {
  if (config_path.empty()) logging::Fatal("Error: --config flag is required for install");
  std::string exe;
  try {
    exe = platform::ExecutablePath();
  } catch (const Error& e) {
    logging::Fatal(std::string("Failed to resolve executable path: ") + e.what());
  }
  // The service starts elsewhere than this shell: it gets the configuration's absolute path.
  std::error_code ec;
  // With "../etc/agent.yaml" given in /opt/x, the service gets /opt/etc/agent.yaml. The path is
  // worked out as text, and the file need not exist yet.
  const std::string config = std::filesystem::absolute(config_path, ec).lexically_normal().string();
  if (ec) logging::Fatal("Error: resolving " + config_path + ": " + ec.message());
  const std::string name = platform::AgentServiceName();
  try {
    platform::InstallAgentService(exe, config);
  } catch (const Error& e) {
    // Two causes have a message that tells the user what to do; what is left falls through to the
    // general one.
    if (e.Is(Code::kPermissionDenied)) {
      logging::Fatal("Failed to connect to " + platform::ServiceManagerText() + ": " + e.what());
    }
    if (e.IsDuplicate()) {
      logging::Fatal("Service " + name +
                     " already exists. Run 'pelistrand-agent uninstall' first.");
    }
    logging::Fatal(std::string("Failed to create service: ") + e.what());
  }
  std::cout << "Service " << name << " installed successfully.\n"
            << platform::AgentServiceStartHint() << "\n"
            << std::flush;
}

// Needs no --config, because the service is found by its fixed platform name alone.
void Uninstall() {
  const std::string name = platform::AgentServiceName();
  try {
    platform::UninstallAgentService();
  } catch (const Error& e) {
    if (e.Is(Code::kPermissionDenied)) {
      logging::Fatal("Failed to connect to " + platform::ServiceManagerText() + ": " + e.what());
    }
    if (e.IsNotFound()) logging::Fatal("Service " + name + " not found: " + e.what());
    logging::Fatal(std::string("Failed to delete service: ") + e.what());
  }
  std::cout << "Service " << name << " removed successfully.\n" << std::flush;
}

}  // namespace

// Builds the parts in the order in which they depend on each other and starts the threads at the
// end. A failure in the configuration, the log file or the connection ends the process; a failure
// in the updater, the config manager, the collector's start or the local socket is only logged.
std::function<void()> StartAgentCore(const std::string& config_path, const Context& root,
                                     std::function<void()> cancel) {
  // Shared so that the returned stop function can keep it alive. The callbacks stored inside Core
  // take raw pointers instead, since a shared one would make Core own itself and never be freed.
  auto core = std::make_shared<Core>();
  try {
    core->cfg = config::Load(config_path, [] { return collector::Detect(); });
  } catch (const Error& e) {
    logging::Fatal(std::string("Error loading config: ") + e.what());
  }
  const config::Config& cfg = core->cfg;
  // The output is switched before the first log lines, so that version, server and identity are
  // written to the file too.
  if (!cfg.logging.file.empty()) {
    try {
      logging::SetOutputFile(cfg.logging.file);
      core->log_file = true;
    } catch (const Error& e) {
      logging::Fatal("Error opening log file " + cfg.logging.file + ": " + e.what());
    }
  }
  logging::Log(version::Line());
  logging::Log("Server URL: " + cfg.server.url);
  logging::Log("Agent ID: " + cfg.agent.id);
  logging::Log("Environment: " + cfg.agent.environment);

  try {
    // A failure leaves the pointer null and the agent runs on without self-update, so each user of
    // the updater has to test it for null.
    core->updater = updater::Updater::New(g_args);
  } catch (const Error& e) {
    logging::Log(std::string("Warning: self-updater init failed: ") + e.what());
  }
  if (core->updater) core->updater->CheckPendingUpdate();

  // Comes before the first connection, so that the channel is set up from the certificate files as
  // the recovery leaves them.
  renewal::RecoverInterruptedRenewal(cfg);
  core->conn = std::make_unique<client::Client>(cfg);
  try {
    core->conn->Connect(root);
  } catch (const Error& e) {
    logging::Log(std::string("Failed to establish gRPC connection: ") + e.what());
    logging::Fatal("Agent will exit — fix certificates and restart");
  }
  logging::Log("gRPC client initialized, connecting to " + cfg.server.url);

  core->monitor = std::make_unique<health::Monitor>();
  if (!cfg.collector.serviceName.empty()) {
    logging::Log("Collector: service=" + cfg.collector.serviceName +
                 " binary=" + cfg.collector.binaryPath + " config=" + cfg.collector.configPath);
  } else {
    logging::Log("No collector configured or detected — collector management disabled");
  }

  const std::string metrics_url = cfg.collector.metricsUrl;
  // Holds its own copy of the URL, so the probe does not depend on the configuration object. The
  // reason for a failure goes to the log, and the caller gets only the yes or no.
  auto health_check = [metrics_url] {
    const auto [ok, why] = health::ProbeCollectorHealth(metrics_url);
    if (!ok) logging::Log("Collector health check failed: " + why);
    return ok;
  };
  core->service = platform::NewServiceControl();
  core->lifecycle = std::make_unique<collector::LifecycleManager>(
      cfg.collector.binaryPath, cfg.collector.serviceName, health_check, *core->service);
  // The callback lets an applied configuration restart the collector through the same lifecycle
  // manager that the server's commands use.
  core->configs = std::make_unique<collector::ConfigManager>(
      cfg.collector.configPath, cfg.collector.configPath + ".bak", cfg.collector.serviceName,
      [lc = core->lifecycle.get()] { lc->Restart(); });
  try {
    core->configs->Init();
  } catch (const Error& e) {
    logging::Log(std::string("Warning: config manager init failed: ") + e.what());
  }
  // An empty service name means there is no collector to manage. A failed start is only a warning,
  // because the agent must still come up for the server to send a new configuration or another
  // start.
  if (!cfg.collector.serviceName.empty()) {
    try {
      core->lifecycle->Start();
    } catch (const Error& e) {
      logging::Log(std::string("Warning: failed to start collector on boot: ") + e.what());
    }
  }

  core->stream = std::make_unique<stream::Stream>(cfg, *core->conn);
  stream::Stream* st = core->stream.get();
  // After a renewal: a new channel with the new files (read under the renewer's lock), then a
  // new stream on it. A channel that cannot be set up keeps the old one.
  core->renewer = std::make_unique<renewal::Renewer>(cfg);
  core->reconnector = std::make_unique<renewal::Reconnector>([c = core.get(), root] {
    if (root.Done()) return;
    bool superseded = false;
    try {
      // Waiting for the files can take as long as a running renewal. If a second renewal finishes
      // meanwhile, its own request is pending, so this turn gives way and the agent reconnects
      // once, not twice.
      c->renewer->WithFiles([&] {
        // A renewal that finished while this one waited for the files has its own turn due.
        superseded = c->reconnector->Pending() || root.Done();
        if (superseded) return;
        logging::Log("Reconnecting with the renewed certificate");
        c->conn->Connect(root);
      });
    } catch (const Error& e) {
      logging::Log(std::string("Reconnect with the renewed certificate failed: ") + e.what());
      return;
    }
    // Done after the files are released, so a renewal need not wait for the stream. A failed
    // Connect has returned above, which leaves the current stream alone.
    if (!superseded) c->stream->Reopen();
  });
  // Set before automatic renewal starts below, so that no renewal can finish without its
  // reconnection being requested.
  core->renewer->SetOnRenewed([r = core->reconnector.get()] { r->Request(kReconnectDelay); });
  // Copied into the command handlers. Errors end here because a report that cannot be sent must
  // not break off the command it describes.
  const CommandReporter reporter = [st](const std::string& command, const std::string& stage,
                                        const std::string& message, bool success) {
    try {
      st->SendCommandReport(command, stage, message, success);
    } catch (const Error&) {
      // A lost stream drops its reports.
    }
  };
  core->commands = std::make_unique<CommandHandler>(*core->lifecycle, reporter, std::move(cancel));
  core->commands->Register("renew_cert", RenewCertCommand(*core->renewer, reporter));
  core->pushes = std::make_unique<ConfigPushHandler>(
      *core->configs, *core->lifecycle, cfg,
      [st](int32_t version, const std::string& status, const std::string& message) {
        try {
          st->SendConfigReport(version, status, message);
        } catch (const Error&) {
        }
      });
  // The handlers are installed, and the remaining rows registered, before the thread that runs the
  // stream starts, so the first server message already finds the complete table.
  st->SetCommandHandler(
      [c = core->commands.get()](const std::string& type, const stream::Params& params) {
        (*c)(type, params);
      });
  st->SetConfigHandler([p = core->pushes.get()](
                           const std::string& config, int32_t version, const std::string& hash,
                           const stream::Params& files) { (*p)(config, version, hash, files); });
  core->commands->Register("self_update", SelfUpdateAction(core->updater.get(), root));
  // Runs after each heartbeat sent. The inner block frees the mutex before the updater is called,
  // so a status query does not wait for it.
  st->SetHeartbeatSentHandler([c = core.get()](const health::Metrics& m) {
    {
      std::lock_guard lock(c->health_mu);
      c->health = std::make_pair(m.CollectorHealthy, m.CollectorHealthError);
    }
    // An updated build has proven itself.
    if (c->updater) c->updater->Confirm();
  });
  // Without the socket only the local `status` and `config show` commands are lost; the link to
  // the server does not need it.
  try {
    core->local = std::make_unique<ipc::Server>(
        ipc::kSocketPath, [c = core.get()](const std::string& request) -> std::string {
          if (request == "status") return StatusAnswer(*c);
          if (request == "config") return ConfigText(c->cfg.collector.configPath);
          return "unknown request (ask \"status\" or \"config\")\n";
        });
  } catch (const Error& e) {
    logging::Log(std::string("Warning: local status socket unavailable: ") + e.what());
  }
  // From here on other threads use Core, so everything they reach has been built above. They hold
  // copies of the root context, not the reference passed in.
  core->heartbeat =
      std::thread([c = core.get(), root] { c->stream->StartHeartbeatLoop(root, *c->monitor); });
  core->renewer->StartAutoRenewal(RenewalCheckInterval());
  core->reconnect = std::thread([c = core.get(), root] { c->stream->RunWithReconnect(root); });
  // This copy of the shared pointer keeps Core alive after the function returns. Dropping it
  // without calling it would destroy threads that are still joinable.
  return [core] { Stop(*core); };
}

int Execute(int argc, char** argv) {
  CLI::App app(
      "Pelistrand Agent manages an OpenTelemetry Collector instance via gRPC connection "
      "to the Pelistrand Server.",
      kName);
  app.footer("Pelistrand Agent — OTel collector management daemon");
  std::string config_path;
  app.add_option("--config", config_path, "config file path (required)");
  // Lets `install --config agent.yaml` work, with the option after the subcommand. Subcommands
  // take this setting over when they are added, so it comes before them.
  app.fallthrough();
  app.require_subcommand(0, 1);
  CLI::App* version_cmd = app.add_subcommand("version", "Print the agent version");
  // Runs inside the parse, which is why the chain below has no branch for it and simply ends with
  // status 0.
  version_cmd->callback([] { std::cout << version::Line() << "\n" << std::flush; });
  CLI::App* config_cmd = app.add_subcommand("config", "Configuration commands");
  config_cmd->require_subcommand(0, 1);
  CLI::App* show_cmd =
      config_cmd->add_subcommand("show", "Show the current effective collector configuration");
  CLI::App* status_cmd =
      app.add_subcommand("status", "Show agent status, connection state, and collector health");
  CLI::App* install_cmd =
      app.add_subcommand("install", "Install pelistrand-agent as a Windows service");
  install_cmd->footer(
      "Registers the agent as a Windows service (requires Administrator privileges).");
  CLI::App* uninstall_cmd =
      app.add_subcommand("uninstall", "Remove the pelistrand-agent Windows service");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error. CLI11 has several codes for its errors; they are folded into
    // 1, and a help request stays 0.
    const int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (app.get_subcommands().empty()) {
    // Filled before the agent runs, because start-up hands the list to the updater. For
    // `pelistrand-agent --config a.yaml` it holds "--config" and "a.yaml".
    for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
    RunAgent(config_path);
  } else if (config_cmd->parsed() && !show_cmd->parsed()) {
    // `config` also counts as parsed when `config show` was given, so the condition rules out
    // `show` before the help is printed.
    std::cout << config_cmd->help() << std::flush;
  } else if (show_cmd->parsed()) {
    return LocalQuery("config");
  } else if (status_cmd->parsed()) {
    return LocalQuery("status");
  } else if (install_cmd->parsed()) {
    Install(config_path);
  } else if (uninstall_cmd->parsed()) {
    Uninstall();
  }
  return 0;
}

}  // namespace dovretan::agent::cmd
