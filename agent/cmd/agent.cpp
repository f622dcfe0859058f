#include "agent/cmd/agent.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/internal/client/client.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"
#include "agent/internal/logging/logging.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/stream/stream.h"
#include "agent/internal/version/version.h"
#include "common/error.h"

namespace dovretan::agent::cmd {
namespace {

constexpr const char* kName = "pelistrand-agent";

// What start-up built, kept until the stop function has run.
struct Core {
  config::Config cfg;
  bool log_file = false;
  std::unique_ptr<client::Client> conn;
  std::unique_ptr<health::Monitor> monitor;
  std::unique_ptr<stream::Stream> stream;
  std::thread heartbeat;
  std::thread reconnect;
};

void Stop(Core& core) {
  core.stream->Close();
  core.conn->Close();
  if (core.heartbeat.joinable()) core.heartbeat.join();
  if (core.reconnect.joinable()) core.reconnect.join();
  // The receive tasks end with the root context; the stream waits for them.
  core.stream.reset();
  logging::Log("Agent stopped");
  if (core.log_file) logging::CloseOutputFile();
}

void RunAgent(const std::string& config_path) {
  if (config_path.empty()) {
    logging::Fatal("Error: --config flag is required. Usage: pelistrand-agent --config agent.yaml");
  }
  // A system whose service manager speaks its own protocol (platform::UnderServiceManager)
  // hands over to the service mode here; a systemd service runs as a console program.
  CancelSource root;
  auto stop = StartAgentCore(config_path, root.context(), [&root] { root.Cancel(); });
  const std::string sig = platform::WaitForStopSignal();
  logging::Log("Received signal " + sig + ", shutting down");
  root.Cancel();
  stop();
}

}  // namespace

std::function<void()> StartAgentCore(const std::string& config_path, const Context& root,
                                     std::function<void()> cancel) {
  (void)cancel;  // handed to the command handler once server commands are handled
  auto core = std::make_shared<Core>();
  try {
    core->cfg = config::Load(config_path);
  } catch (const Error& e) {
    logging::Fatal(std::string("Error loading config: ") + e.what());
  }
  const config::Config& cfg = core->cfg;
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

  core->stream = std::make_unique<stream::Stream>(cfg, *core->conn);
  // Commands and configuration pushes are logged by the stream's receive task; until their
  // handlers are installed nothing else is done with them.
  core->heartbeat =
      std::thread([c = core.get(), root] { c->stream->StartHeartbeatLoop(root, *c->monitor); });
  core->reconnect = std::thread([c = core.get(), root] { c->stream->RunWithReconnect(root); });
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
  app.fallthrough();
  app.require_subcommand(0, 1);
  CLI::App* version_cmd = app.add_subcommand("version", "Print the agent version");
  version_cmd->callback([] { std::cout << version::Line() << "\n" << std::flush; });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (app.get_subcommands().empty()) RunAgent(config_path);
  return 0;
}

}  // namespace dovretan::agent::cmd
