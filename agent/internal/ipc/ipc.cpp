/*
 * Carries one text request and one text answer over a local socket, with the asking and the
 * answering side both here. No length is sent: the asker's CloseWrite ends the request and the
 * server's close ends the answer. Peers are served in turn, so the time limit keeps a silent one
 * from blocking the rest.
 */
#include "agent/internal/ipc/ipc.h"

#include <chrono>

#include "agent/internal/logging/logging.h"
#include "common/error.h"

namespace dovretan::agent::ipc {
namespace {

constexpr auto kLimit = std::chrono::seconds(1);
constexpr size_t kMaxRequest = 64;
constexpr size_t kMaxAnswer = 16 << 20;

}  // namespace

std::string Query(const std::string& socket_path, const std::string& command) {
  const std::string path = socket_path.empty() ? kSocketPath : socket_path;
  std::unique_ptr<platform::LocalStream> conn;
  try {
    conn = platform::ConnectLocal(path, kLimit);
  } catch (const Error&) {
    throw Error::Unavailable("agent not running (socket: " + path + ")");
  }
  // Starts after the connect, which has its own second, and is shared by the write and the read.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  try {
    conn->Write(command, deadline);
  } catch (const Error& e) {
    throw e.Wrap("sending command");
  }
  // Without this the server would read on until its deadline and close without an answer.
  conn->CloseWrite();
  try {
    return conn->ReadAll(deadline, kMaxAnswer);
  } catch (const Error& e) {
    throw e.Wrap("reading response");
  }
}

Server::Server(const std::string& path, Handler handler) : handler_(std::move(handler)) {
  listener_ = platform::ListenLocal(path, [path](const std::string& peer) {
    logging::Log("Local query refused: " + peer + " may not use " + path);
  });
  // Started last, because Serve uses listener_ and handler_ at once.
  task_ = std::thread([this] { Serve(); });
}

Server::~Server() {
  // Closing makes Accept return null, which ends Serve; joining first would wait forever.
  listener_->Close();
  if (task_.joinable()) task_.join();
}

void Server::Serve() {
  while (true) {
    std::unique_ptr<platform::LocalStream> conn;
    try {
      conn = listener_->Accept();
    } catch (const Error& e) {
      logging::Log(std::string("Local query channel failed: ") + e.what());
      return;
    }
    if (!conn) return;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    try {
      const std::string request = conn->ReadAll(deadline, kMaxRequest);
      // An empty one is a look whether the socket is in use (ListenLocal's), not a request.
      if (!request.empty()) conn->Write(handler_(request), deadline);
    } catch (const std::exception&) {
      // A late, oversized or vanished peer gets no answer; the next one is served.
    }
  }
}

}  // namespace dovretan::agent::ipc
