// agentsim: a simulated agent on the agent protocol, for tests and the load benchmark.
//
// SimAgent holds one Connect stream on gRPC's client callback API (no thread per agent): it
// sends AgentMessage records one write at a time, collects ServerMessage records, and reports
// how the stream ended. Thread-safe: any thread may send, wait or cancel.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/internal/proto/agent.grpc.pb.h"

namespace dovretan::agentsim {

namespace agentpb = ::pelistrand::agent::v1;

// Client TLS material (PEM); empty cert/key connect without a client certificate.
struct TLSMaterial {
  std::string caPEM;
  std::string certPEM;
  std::string keyPEM;
};

// A channel to target ("127.0.0.1:port"): plain without tls, else TLS verifying the server
// against tls->caPEM (host name "localhost"). Each call makes its own connection.
std::shared_ptr<::grpc::Channel> MakeChannel(const std::string& target,
                                             const std::optional<TLSMaterial>& tls);

struct SimOptions {
  bool read = true;  // keep reading server messages; false leaves them unread (a stuck agent)
  // When set, every "discover" command is answered with NginxAccessLogReport of this host (the
  // command is still delivered to Next).
  std::string discover_hostname;
};

// The discovery report of a host running nginx: one source "nginx-access" (kind "file", service
// "nginx", path /var/log/nginx/access.log, format "nginx") with a suggested "filelog" receiver
// that includes that path.
agentpb::DiscoveryReport NginxAccessLogReport(const std::string& hostname);

class SimAgent final
    : public ::grpc::ClientBidiReactor<agentpb::AgentMessage, agentpb::ServerMessage> {
 public:
  explicit SimAgent(std::shared_ptr<::grpc::Channel> channel, SimOptions options = {});
  // Cancels the stream if still open and waits for it to end.
  ~SimAgent() override;
  SimAgent(const SimAgent&) = delete;
  SimAgent& operator=(const SimAgent&) = delete;

  // Queues a message; false once the stream is done.
  bool Send(agentpb::AgentMessage msg);
  bool Register(const std::string& agent_id, const std::string& hostname = "host-1",
                const std::string& version = "1.0.0", const std::string& type = "otelcol",
                const std::string& environment = "production");
  bool SendHeartbeat(const std::string& agent_id, const agentpb::Heartbeat& hb);
  bool SendConfigReport(int32_t version, const std::string& status, const std::string& message);

  // Waits until every queued message was written (true) or the stream ended (false).
  bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next server message, or nothing when none arrives in time or the stream ended.
  std::optional<agentpb::ServerMessage> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Half-closes the sending side and waits for the server's status.
  ::grpc::Status Close(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the stream to end (from the server's side); nothing when it is still open.
  std::optional<::grpc::Status> WaitDone(std::chrono::milliseconds timeout);
  void Cancel();
  bool Done() const;
  size_t MessagesWritten() const;

  // ClientBidiReactor (gRPC threads).
  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

 private:
  void StartNextWriteLocked(std::unique_lock<std::mutex>& lock);

  const SimOptions options_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<agentpb::AgentService::Stub> stub_;
  ::grpc::ClientContext ctx_;
  agentpb::ServerMessage in_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<agentpb::AgentMessage> out_;     // guarded by mu_; front is in flight when writing_
  bool writing_ = false;                      // guarded by mu_
  bool writes_done_requested_ = false;        // guarded by mu_
  bool writes_done_sent_ = false;             // guarded by mu_
  size_t written_ = 0;                        // guarded by mu_
  std::deque<agentpb::ServerMessage> inbox_;  // guarded by mu_
  std::optional<::grpc::Status> status_;      // guarded by mu_
};

}  // namespace dovretan::agentsim
