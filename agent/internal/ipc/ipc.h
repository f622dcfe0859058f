// The agent's local query channel: a running agent answers "status" and "config" on a local
// socket that only its own user and the administrator can reach; the `status` and `config show`
// commands ask it with Query.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/platform/platform.h"

namespace dovretan::agent::ipc {

inline constexpr char kSocketPath[] = "/var/run/pelistrand-agent.sock";

// One local query: connects to socket_path (kSocketPath when empty) within 1 second, writes
// command, ends its writing direction and reads the answer until the agent closes, all within
// 1 second. Throws dovretan::Error: kUnavailable "agent not running (socket: <path>)" when
// nothing answers there, "sending command: <cause>", "reading response: <cause>".
std::string Query(const std::string& socket_path, const std::string& command);

// Answers one request text; runs on the server's task.
using Handler = std::function<std::string(const std::string& request)>;

// Serves the local query channel on a task of its own: one connection at a time, the request
// read until the peer ends its writing direction (at most 64 bytes), the handler's answer
// written, the connection closed, all within 1 second of the connection; a peer that is late
// or sends more is closed without an answer.
class Server {
 public:
  // Listens at path (kSocketPath in the agent) and starts the task; throws dovretan::Error when
  // the socket cannot be made (platform::ListenLocal).
  Server(const std::string& path, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops accepting, waits for the task and removes the socket file.
  ~Server();

 private:
  void Serve();

  std::unique_ptr<platform::LocalListener> listener_;
  Handler handler_;
  std::thread task_;
};

}  // namespace dovretan::agent::ipc
