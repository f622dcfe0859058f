// The agent server: serves the agents' Connect streams on the TLS port with client
// certificates and, when enabled, on the next port without transport security, on loopback
// only. The plain port has no peer identity: it believes the agent_id a stream sends.
//
// Threading model:
//  - gRPC's callback API: one ServerBidiReactor per stream; no thread is held by an idle stream.
//    Reactions (read done, write done, cancel) run on gRPC's threads and only hand work on.
//  - Message handling runs on one bounded executor ("agent-msg"). A stream reads its next
//    message only after the last one was handled, so each stream has at most one task queued
//    and its messages are handled strictly in arrival order; a flooding agent gets no more than
//    its turn. A full executor queue ends the stream with UNAVAILABLE (the agent reconnects).
//  - Registration follow-ups (OnReconnect) run on a second bounded executor ("agent-followup")
//    with a short queue and at most one waiting per collector; a full queue skips the follow-up
//    (logged). Once the root context is cancelled (SIGTERM) the waiting follow-ups are dropped
//    and none starts, so shutdown never waits for a backlog of them; Close joins the running
//    ones.
//  - Sends go through a per-stream outbound queue: one write in flight, each send waits for its
//    own write up to the send deadline (30 s), after which the stream is cancelled.
//
// Identity: on the TLS port the client must present a certificate of the configured CA. Its
// common name must equal the registration's agent_id (else PERMISSION_DENIED) and its serial
// must not be revoked (else UNAUTHENTICATED, checked before the first message is read). An
// agent_id that cannot be a path element is refused with INVALID_ARGUMENT.
//
// Certificate renewal (RenewCertificate, unary): served on the TLS port only (the plain port
// answers PERMISSION_DENIED). The client certificate's common name must equal the request's
// collector_id and its serial the request's current_serial_number; the renewal service then
// checks that serial against the collector's record and certifies the request's key. The work
// runs on a bounded executor of its own ("agent-renew"); a full queue answers UNAVAILABLE.
//
// Input: messages are read as bytes and decoded in their turn. A message that does not decode
// (not protobuf, or a text field that is not UTF-8) or holds text longer than a collector record
// keeps (common/text_limits.h: host names 253 bytes, versions and types 128) ends the stream with
// INVALID_ARGUMENT, naming the field, before anything of it is used.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/executor.h"
#include "server/internal/grpc/registry.h"

namespace grpc {
class Server;
}

namespace dovretan::store {
class DataStore;
}

namespace dovretan::ca {
class RenewalService;
}

namespace dovretan::grpc {

// Callbacks of the stream handling. Each runs on the message executor in the stream's turn and
// reports failure by throwing dovretan::Error; the stream goes on (see Server::Connect rules).
using HeartbeatFunc =
    std::function<void(const Context&, const std::string& collector_id, const agentpb::Heartbeat&)>;
using ConfigReportFunc = std::function<void(const Context&, const std::string& collector_id,
                                            const agentpb::ConfigReport&)>;
// A PermissionDenied failure refuses the registration: the stream is unregistered and ended with
// PERMISSION_DENIED. Any other failure is logged and the stream stays registered.
using RegistrationFunc = std::function<void(
    const Context&, const std::string& collector_id, const std::string& hostname,
    const std::string& version, const std::string& collector_type, const std::string& environment)>;
using ReconnectFunc = std::function<void(const Context&, const std::string& collector_id)>;
using DiscoveryReportFunc = std::function<void(const Context&, const std::string& collector_id,
                                               const agentpb::DiscoveryReport&)>;
using ServiceDetectionReportFunc = std::function<void(
    const Context&, const std::string& collector_id, const agentpb::ServiceDetectionReport&)>;

struct ServerOptions {
  std::string certFile;  // server certificate (PEM)
  std::string keyFile;   // server key (PEM)
  std::string caFile;    // CA bundle (PEM) that client certificates must chain to; required
  // Revocation lookups of client certificate serials; null skips them (tests of the plain port).
  store::DataStore* store = nullptr;
  std::shared_ptr<const Clock> clock;  // the wall clock when null
  size_t handlerThreads = 64;          // message executor workers
  size_t handlerQueue = 100000;        // message executor queue length
  size_t followupThreads = 4;
  size_t followupQueue = 1024;
  // The process's root context: when it ends, waiting follow-ups are dropped. Background: only
  // Close stops them.
  Context root = Context::Background();
  std::chrono::milliseconds sendDeadline{30000};
  size_t maxQueuedSends = 64;  // sends waiting on one stream beyond which a send is refused
  std::chrono::milliseconds stopTimeout{5000};  // graceful-stop limit per server
  // Start also listens without TLS on 127.0.0.1 at port+1 (grpc.insecureProxy).
  bool plainListener = false;
  size_t maxComponentMetrics = 1000;  // per heartbeat; extra entries are dropped
  size_t renewThreads = 2;            // certificate renewal workers
  size_t renewQueue = 64;             // renewals waiting beyond which one is refused
};

class Server {
 public:
  // Loads the TLS settings and builds both gRPC servers (nothing listens yet). Throws
  // InvalidArgument "loading TLS config: <cause>" with the causes "loading server cert: ...",
  // "reading CA cert: ..." or "failed to parse CA cert".
  static std::unique_ptr<Server> New(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Callbacks; set before Start (OnReconnect may be set at any time).
  HeartbeatFunc OnHeartbeat;
  ConfigReportFunc OnConfigReport;
  RegistrationFunc OnRegistration;
  DiscoveryReportFunc OnDiscoveryReport;
  ServiceDetectionReportFunc OnServiceDetectionReport;
  void SetOnReconnect(ReconnectFunc fn);
  // The renewal behind RenewCertificate (outlives the server; may be set at any time). Until it
  // is set the call answers UNAVAILABLE.
  void SetRenewalService(ca::RenewalService* renewal);

  // Listens with TLS on all interfaces at port and, with plainListener, without TLS on 127.0.0.1
  // at port+1, logging a warning that the plain listener trusts the agent ids it is sent. Throws
  // Unavailable "listening on port <port>: ..." when the TLS port cannot be bound; a plain port
  // that cannot be bound is only a warning. port 0 picks free ports (tests).
  void Start(int port);

  // Stops the TLS server ("mtls") then the plain one ("insecure"), each gracefully for at most
  // stopTimeout before open streams are cut, then drains the executors. Never fails; repeated
  // calls are harmless. The context is not consulted.
  void Close(const Context& ctx);

  Registry& registry() { return *registry_; }
  DiscoveryStore& discovery() { return discovery_; }
  ServiceDetectionStore& serviceDetection() { return service_detection_; }

  int tlsPort() const { return tls_port_; }
  int plainPort() const { return plain_port_; }  // 0 when the plain listener is not running

  class Stream;  // one Connect stream (server.cpp)
  class Service;
  class Renewal;  // one RenewCertificate call (server.cpp)

 private:
  explicit Server(ServerOptions options);
  ReconnectFunc reconnect() const;

  // Fixed after New.
  const ServerOptions options_;
  const std::shared_ptr<const Clock> clock_;
  std::string cert_pem_, key_pem_, ca_pem_;
  std::unique_ptr<Registry> registry_;
  DiscoveryStore discovery_;
  ServiceDetectionStore service_detection_;
  std::unique_ptr<BoundedExecutor> handlers_;
  std::unique_ptr<BoundedExecutor> followups_;
  std::unique_ptr<BoundedExecutor> renewals_;
  std::unique_ptr<Service> tls_service_;
  std::unique_ptr<Service> plain_service_;
  CancelSource root_;  // parent of every stream's context; cancelled at Close

  // Set by Start, read after.
  std::unique_ptr<::grpc::Server> tls_server_;
  std::unique_ptr<::grpc::Server> plain_server_;
  int tls_port_ = 0;
  int plain_port_ = 0;

  mutable std::mutex reconnect_mu_;
  ReconnectFunc on_reconnect_;             // guarded by reconnect_mu_
  ca::RenewalService* renewal_ = nullptr;  // guarded by reconnect_mu_

  // Queues OnReconnect for the collector unless one is already waiting; false when skipped.
  bool SubmitFollowup(const Context& stream_ctx, const std::string& collector_id);
  std::mutex followup_mu_;
  std::set<std::string> followup_waiting_;  // guarded by followup_mu_
  // Drops the waiting follow-ups when options_.root ends; destroyed before the executors.
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_followups_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace dovretan::grpc
