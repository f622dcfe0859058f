// The agent's end of the AgentService.Connect stream: the registration that opens every stream,
// the receive loop that hands configuration pushes and commands to their handlers, the reports
// and heartbeats the agent sends, and the loop that opens the stream again after it is lost.
//
// Thread-safe. One lock (mu_) serialises every send (one write in flight, each with a deadline)
// and guards the current stream, the connected flag and the echoed configuration version and
// hash; the registration is sent under it, so nothing precedes or interleaves with it.
// Receiving runs without the lock on one task per open stream, which also runs the handlers:
// the next server message is read only after the handler of the last one returned (a handler
// that throws is logged and the stream goes on).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/client/client.h"
#include "agent/internal/config/config.h"
#include "agent/internal/health/health.h"
#include "common/context.h"

namespace dovretan::agent::stream {

using Params = std::map<std::string, std::string>;
// A server command: its type and parameters. Runs on the stream's receive task.
using CommandHandler = std::function<void(const std::string& type, const Params& params)>;
// A configuration push: text, version, hash and file set. Runs on the stream's receive task.
using ConfigHandler = std::function<void(const std::string& config, int32_t version,
                                         const std::string& hash, const Params& files)>;

// Go's text of a call's final status: "EOF" for an orderly end, else
// "rpc error: code = <Name> desc = <message>".
std::string StatusText(int code, const std::string& message);

// The host's name, or "unknown" when it cannot be read.
std::string GetHostname();

class Stream {
 public:
  struct Options {
    std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
    // How often the reconnect loop looks at the connected flag.
    std::chrono::milliseconds watch_interval = std::chrono::seconds(1);
    std::chrono::milliseconds first_delay = std::chrono::seconds(1);
    std::chrono::milliseconds max_delay = std::chrono::seconds(30);  // doubling stops above it
    // A stream lost sooner than this after it was opened counts as a failed attempt: the next
    // one waits the growing delay, so a server that refuses the agent is not called every
    // second.
    std::chrono::milliseconds stable_after = std::chrono::seconds(30);
    std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(15);
    std::chrono::milliseconds cpu_window = std::chrono::seconds(1);
  };

  // cfg and conn must outlive the stream.
  Stream(const config::Config& cfg, client::Client& conn);
  Stream(const config::Config& cfg, client::Client& conn, Options options);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Cancels the open stream and waits for its receive task.
  ~Stream();

  // Installed by start-up before the stream is first opened.
  void SetCommandHandler(CommandHandler h) { on_command_ = std::move(h); }
  void SetConfigHandler(ConfigHandler h) { on_config_push_ = std::move(h); }
  // Called on the heartbeat task after each heartbeat written on a registered stream, with its
  // figures.
  void SetHeartbeatSentHandler(std::function<void(const health::Metrics&)> h) {
    on_heartbeat_sent_ = std::move(h);
  }

  // Opens a stream on the connection's current channel under root, sends the registration as
  // its first message and starts its receive task. Throws dovretan::Error (kUnavailable) when
  // the connection has no channel or the stream or its registration fails.
  void Run(const Context& root);
  // Keeps a stream open until root ends (run on a task of its own).
  void RunWithReconnect(const Context& root);
  // Gathers and sends a heartbeat every heartbeat_interval until root ends (a task of its own);
  // the first one goes out one interval after the start.
  void StartHeartbeatLoop(const Context& root, const health::Monitor& monitor);

  // The three sends: when no registered stream is open they send nothing and succeed (the
  // message is dropped); otherwise they throw dovretan::Error when the write fails or misses
  // its deadline (the stream is then cancelled). SendHeartbeat returns whether it was written.
  bool SendHeartbeat(const health::Metrics& m,
                     const std::vector<health::ComponentThroughput>& components);
  void SendConfigReport(int32_t version, const std::string& status, const std::string& message);
  void SendCommandReport(const std::string& command, const std::string& stage,
                         const std::string& message, bool success);

  // Ends the sending side of the current stream; the stream counts as disconnected.
  void Close();

  // Ends the open stream so that the reconnect loop opens the next one at once, on the
  // connection's current channel (after a certificate renewal: the new certificate's). Does
  // nothing while no stream is open.
  void Reopen();

  bool Connected() const;

  // The configuration version and hash the heartbeats echo (the last push received).
  std::pair<int32_t, std::string> EchoedConfig() const;

 private:
  class Call;
  void ReceiveLoop(Context root, std::shared_ptr<Call> call);
  template <typename Fill>
  bool Send(Fill&& fill);
  void ReapFinished();

  // Fixed after construction.
  const config::Config& cfg_;
  client::Client& conn_;
  const Options options_;
  CommandHandler on_command_;
  ConfigHandler on_config_push_;
  std::function<void(const health::Metrics&)> on_heartbeat_sent_;

  mutable std::mutex mu_;
  std::shared_ptr<Call> stream_;     // guarded by mu_
  bool connected_ = false;           // guarded by mu_
  int32_t config_version_ = 0;       // guarded by mu_
  std::string config_hash_;          // guarded by mu_
  std::string last_error_;           // guarded by mu_: how the last stream ended
  std::shared_ptr<Call> reopening_;  // guarded by mu_: the stream Reopen ended
  bool reopened_ = false;            // guarded by mu_: the last stream ended by Reopen

  std::mutex tasks_mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> finished;
  };
  std::vector<Task> receivers_;  // guarded by tasks_mu_
};

}  // namespace dovretan::agent::stream
