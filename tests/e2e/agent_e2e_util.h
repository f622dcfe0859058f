// Helpers of the agent-channel end-to-end tests: the plain and TLS ports of a running server,
// counting log lines, and the store read and seeded while the server is stopped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/context.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/server_process.h"
#include "tools/agentsim/pki.h"
#include "tools/agentsim/sim.h"

namespace dovretan::e2e {

// The grpc.port written by ServerConfig into dir/config.yaml.
inline int GRPCPort(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.yaml");
  std::string line;
  bool in_grpc = false;
  while (std::getline(in, line)) {
    if (line.rfind("grpc:", 0) == 0) in_grpc = true;
    if (in_grpc && line.find("port:") != std::string::npos) {
      return std::stoi(line.substr(line.find(':') + 1));
    }
  }
  return 0;
}

// The HTTP port written by ServerConfig into dir/config.yaml.
inline int HTTPPort(const std::filesystem::path& dir) {
  std::ifstream in(dir / "config.yaml");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("port:", 0) == 0) return std::stoi(line.substr(5));
  }
  return 0;
}

// Writes a server configuration and working TLS files into dir; returns grpc.port.
inline int PrepareAgentServer(const std::filesystem::path& dir, const ConfigOptions& o = {}) {
  WriteFile(dir / "config.yaml", ServerConfig(dir, o));
  WriteTestCerts(dir);
  return GRPCPort(dir);
}

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Waits until the server's output holds what at least n times.
inline bool WaitForCount(ServerProcess& server, const std::string& what, size_t n,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (CountOf(server.Output(), what) >= n) return true;
    if (!server.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Opens the stopped server's store, runs fn, closes it.
inline void WithStore(const std::filesystem::path& dir,
                      const std::function<void(store::DataStore&, const Context&)>& fn) {
  auto st = OpenE2EStore(dir);
  fn(*st, Context::Background());
  st->Close(Context::Background());
}

inline std::unique_ptr<agentsim::SimAgent> PlainAgent(int grpc_port) {
  return std::make_unique<agentsim::SimAgent>(
      agentsim::MakeChannel("127.0.0.1:" + std::to_string(grpc_port + 1), std::nullopt));
}

inline std::unique_ptr<agentsim::SimAgent> TLSAgent(int grpc_port,
                                                    const agentsim::TLSMaterial& tls) {
  return std::make_unique<agentsim::SimAgent>(
      agentsim::MakeChannel("127.0.0.1:" + std::to_string(grpc_port), tls));
}

// True when a socket of this machine listens on port at exactly the given IPv4 address
// (hex as /proc/net/tcp writes it, e.g. "0100007F" for 127.0.0.1), and on no other address.
inline std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      if (state != "0A") continue;
      auto colon = local.rfind(':');
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        out.push_back(local.substr(0, colon));
      }
    }
  }
  return out;
}

}  // namespace dovretan::e2e
