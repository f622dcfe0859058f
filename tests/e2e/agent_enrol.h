// Agents enrolled through the server's REST road for the end-to-end tests and benchmarks: a
// server with its own CA (cert init) logged in as the administrator, an enrollment token, the
// public bootstrap exchange, and the agent's files and configuration in a directory of its own.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "server/internal/ca/pki.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {

// Path of the agent binary under test.
inline std::string AgentBinary() {
  if (const char* p = std::getenv("DOVRETAN_AGENT_BINARY")) return p;
  return DOVRETAN_AGENT_BINARY;
}

inline nlohmann::json Data(const HttpAnswer& a) { return nlohmann::json::parse(a.body).at("data"); }

// A server with its own CA (cert init), logged in as the administrator; with insecure_proxy it
// also opens the plain agent listener (grpc.insecureProxy).
struct EnrolServer {
  TempDir dir;
  int port = FreePort();
  int grpc_port = 0;
  std::unique_ptr<ServerProcess> process;
  Api api;

  explicit EnrolServer(bool insecure_proxy = false) {
    WriteFile(
        dir.path() / "config.yaml",
        ServerConfig(dir.path(), {.port = port,
                                  .insecure_proxy = insecure_proxy,
                                  .extra = "ca:\n  serverSecret: agent-e2e\n  keySize: 2048\n"}));
    auto [status, out] = RunServerCommand(dir.path(), {"cert", "init"});
    if (status != 0) throw std::runtime_error("cert init: " + out);
    grpc_port = GRPCPort(dir.path());
    Start();
    api = Api{port, LoginAsAdmin(dir.path(), port)};
  }
  void Start() {
    process = std::make_unique<ServerProcess>(dir.path());
    if (!process->WaitForOutput("Dovretan Server started")) {
      throw std::runtime_error("server did not start: " + process->Output());
    }
  }
  void Stop() {
    process->Signal(SIGTERM);
    process->Wait();
  }
};

// One enrolled agent: its files in its own directory and its configuration.
struct EnrolledAgent {
  TempDir dir;
  std::string id;
  std::string serial;
  std::filesystem::path config;
};

// Enrols through the REST road: an enrollment token, then the public bootstrap exchange.
inline std::unique_ptr<EnrolledAgent> Enrol(EnrolServer& s, const std::string& metrics_url,
                                            const std::string& extra = "") {
  HttpAnswer token = s.api.Call("POST", "/api/v1/enrollment-tokens",
                                nlohmann::json{{"label", "agent e2e"}}.dump());
  if (token.status != 201) throw std::runtime_error("token: " + token.body);
  HttpAnswer boot = s.api.Call("POST", "/api/v1/bootstrap",
                               nlohmann::json{{"token", Data(token).at("token")}}.dump(), "");
  if (boot.status != 200) throw std::runtime_error("bootstrap: " + boot.body);
  const nlohmann::json d = Data(boot);
  auto a = std::make_unique<EnrolledAgent>();
  a->id = d.at("collectorId");
  a->serial =
      ca::SerialHex(ca::ParseCertificatePEM(d.at("clientCertificate").get<std::string>()).get());
  const auto& p = a->dir.path();
  WriteFile(p / "ca.crt", d.at("caCertificate"));
  WriteFile(p / "client.crt", d.at("clientCertificate"));
  WriteFile(p / "client.key", d.at("clientKey"));
  a->config = p / "agent.yaml";
  WriteFile(a->config,
            "server:\n  url: 127.0.0.1:" + std::to_string(s.grpc_port) +
                "\nagent:\n  id: " + a->id + "\n  environment: e2e\ncertificates:\n  caCertPath: " +
                (p / "ca.crt").string() + "\n  clientCertPath: " + (p / "client.crt").string() +
                "\n  clientKeyPath: " + (p / "client.key").string() +
                "\ncollector:\n  metricsUrl: " + metrics_url + "\n" + extra);
  return a;
}

// Runs the agent. As root it gets a mount namespace of its own whose /run is a directory below
// the agent's (its status socket goes there, not into the host's /run); otherwise it runs as it
// is, and cannot make the socket. env is added to the agent's environment.
inline std::unique_ptr<ServerProcess> RunAgent(const EnrolledAgent& a,
                                               std::map<std::string, std::string> env = {}) {
  if (::geteuid() != 0) {
    return std::make_unique<ServerProcess>(Binary{AgentBinary()}, a.dir.path(),
                                           std::vector<std::string>{"--config", a.config.string()},
                                           std::move(env));
  }
  const std::filesystem::path run = a.dir.path() / "run";
  std::filesystem::create_directories(run);
  return std::make_unique<ServerProcess>(
      Binary{"/usr/bin/unshare"}, a.dir.path(),
      std::vector<std::string>{"-m", "--propagation", "private", "--", "/bin/sh", "-c",
                               "mount --bind \"$0\" /run && exec \"$@\"", run.string(),
                               AgentBinary(), "--config", a.config.string()},
      std::move(env));
}

}  // namespace dovretan::e2e
