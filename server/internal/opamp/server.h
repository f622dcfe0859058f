// The OpAMP server: OpenTelemetry Collectors under an OpAMP supervisor connect on GET and POST
// "/v1/opamp" of the main HTTP listener, over WebSocket (transport.h) or plain HTTP polls.
//
// Server authenticates each connection (a client certificate of the server's CA, else an
// enrollment token as bearer credential), keeps the session registry (which open connection
// belongs to which collector, in memory only), turns agent messages into collector records,
// configuration rows and events, and offers the server-initiated operations: PushConfig,
// SendCommand, Disconnect, OfferCertificate, OfferOwnMetrics, RotateOwnMetricsToken and
// IsConnected.
//
// Connections: a WebSocket is one Connection for its life. Plain-HTTP agents are half-duplex: the
// server keeps one Connection per instance UID across polls (a mailbox); server-initiated messages
// wait in it and go out with the reply to the next poll, so a poll is never a disconnect. An
// HTTP instance that has not polled for `http_idle` counts as gone.
//
// Of several connections of one collector the newest is addressed. Every server-initiated
// operation fails with the error IsAgentOffline tells (code Unavailable, "opamp: agent offline")
// when the collector has no connection that has described itself.
//
// Thread-safety: every public method may be called from any thread. OnMessage of one connection
// is called by its transport one message at a time; messages of different connections run in
// parallel. No lock is held across a store call, a send or a callback.
//
// Under load: enrollment tokens are found through an in-memory index of their digests
// (token_index.h), lastSeenAt is written by a background writer (last_seen.h), and the registry
// is kept by connection and by collector id, so a poll that only reports in reads two records
// and writes nothing itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/executor.h"
#include "server/internal/api/http.h"
#include "server/internal/opamp/codec.h"
#include "server/internal/opamp/last_seen.h"
#include "server/internal/opamp/token_index.h"
#include "server/internal/store/store.h"

namespace dovretan::opamp {

// The capabilities the server announces.
inline constexpr uint64_t kServerCapabilities =
    pb::ServerCapabilities_AcceptsStatus | pb::ServerCapabilities_OffersRemoteConfig |
    pb::ServerCapabilities_AcceptsEffectiveConfig | pb::ServerCapabilities_OffersConnectionSettings;
// createdBy of the configuration row that PushConfig writes (its hash is the OpAMP hash of the
// file set sent; acknowledgements and drift refer to it).
inline constexpr char kPushCreatedBy[] = "opamp-push";
// lastSeenAt is written at most this often per connection, by a background writer (the
// collector status monitor counts a collector offline only after a minute without contact).
inline constexpr auto kLastSeenInterval = std::chrono::seconds(10);
// Validity of offered client certificates.
inline constexpr int kCertValidityDays = 365;

// The error of every server-initiated operation to a collector without a usable connection.
Error ErrAgentOffline();
// True for that error (tested by code: no other failure of this package is Unavailable).
bool IsAgentOffline(const Error& e);

// Signs client certificates for collectors; the CA service implements it.
class CertIssuer {
 public:
  virtual ~CertIssuer() = default;
  // The CA certificate as PEM; throws on failure.
  virtual std::string GetCACertPEM(const Context& ctx) = 0;
  // A new key pair and a client certificate (CN = collector_id, client authentication) valid for
  // `days`; returns {certificate PEM, private-key PEM}; throws on failure.
  virtual std::pair<std::string, std::string> SignClientCert(const Context& ctx,
                                                             const std::string& collector_id,
                                                             int days) = 0;
};

// (collector id, collector name, old status, new status).
using StatusChangeFunc = std::function<void(const std::string&, const std::string&,
                                            const std::string&, const std::string&)>;
// (context, collector id): called once after the first description of a connection.
using AgentReadyFunc = std::function<void(const Context&, const std::string&)>;

// The only command: restart.
enum class CommandType : int { kRestart = 0 };
// "restart" -> kRestart; anything else -> none.
std::optional<CommandType> CommandFromString(std::string_view text);

// A bound on bytes held by many holders at once (the WebSocket connections' read buffers and the
// messages being handled). Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Moves a holder's share from `held` to `want` (held is updated). Growing fails, changing
  // nothing, when it would leave less than `headroom` of the limit free; shrinking always
  // succeeds. A holder that holds nothing may always take up to the whole limit when nobody
  // holds anything.
  bool Resize(size_t& held, size_t want, size_t headroom = 0);
  // Sets a holder's share whatever the limit (for what was already allocated).
  void Set(size_t& held, size_t now);
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Of the open connections of one collector at most this many are kept: a new one closes the
// oldest beyond it (the newest is the one addressed; one older stays for a reconnect's overlap).
inline constexpr size_t kMaxConnectionsPerCollector = 2;

// One link to an agent: a WebSocket, or the mailbox of a plain-HTTP instance.
class Connection {
 public:
  virtual ~Connection() = default;
  // Delivers msg (WebSocket: queued for writing; HTTP: kept for the next poll). Throws Error when
  // the link is closed or its queue is full.
  virtual void Send(const pb::ServerToAgent& msg) = 0;
  // Closes the link (HTTP: forgets the instance). Never throws.
  virtual void Close() = 0;
  // The peer address ("host:port"), "" when unknown.
  virtual std::string RemoteAddr() const = 0;
  // True when the link is protected by TLS (directly, or a trusted proxy's
  // "X-Forwarded-Proto: https").
  virtual bool Secure() const = 0;
  // True when the link no longer reaches its agent (a plain-HTTP instance that stopped polling).
  virtual bool Stale(Time) const { return false; }
  // True for the mailbox of a plain-HTTP instance (no socket of its own).
  virtual bool Polled() const { return false; }
};

// The state of one accepted connection.
struct Session {
  // Fixed after authentication.
  std::string TokenID;      // enrollment token record id (hex); "" for a certificate
  std::string Label;        // token label or "mtls"
  std::string CollectorID;  // the collector this connection acts as
  std::string AuthMethod;   // "mtls" or "token"

  // Guarded by mu.
  mutable std::mutex mu;
  std::string InstanceUid;                // raw bytes; "" until the first description
  uint64_t capabilities = 0;              // the agent's last advertised capabilities
  std::optional<uint64_t> last_seq;       // the last sequence number seen
  bool replied = false;                   // the first reply was built
  std::string last_remote_hash;           // hex of the agent's last remote-config hash
  bool last_remote_applied = false;       // ... and whether it reported that one APPLIED
  std::optional<Time> last_seen_written;  // when this connection last wrote lastSeenAt
};

struct ServerOptions {
  std::shared_ptr<const Clock> clock;  // the system clock when null
  // A plain-HTTP instance unheard of for this long counts as disconnected.
  Duration http_idle = std::chrono::minutes(5);
  // The first-description pushes' executor (at most one waiting per collector).
  size_t ready_threads = 4;
  size_t ready_queue = 4096;
  // WebSocket message handling (store work off the I/O threads).
  size_t message_threads = 16;
  size_t message_queue = 8192;
  // Bytes that all WebSocket connections together may hold in read buffers and messages being
  // handled; a connection whose next read would pass it is closed with 1013 (try again later).
  // A message that outgrows 1 MiB takes its share for the largest message at once, so the
  // messages that got theirs are read to the end while the others are refused.
  size_t buffered_bytes = 256u << 20;
  // Bytes that the plain-HTTP polls being handled may hold inflated from gzip bodies at once; a
  // poll whose inflation would pass it is answered 503 with "Retry-After".
  size_t inflated_bytes = 64u << 20;
};

class Server {
 public:
  // store may be null (every store step is then skipped); it must outlive the server.
  explicit Server(store::DataStore* store, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, called once by start-up before the first connection.
  void SetCertIssuer(CertIssuer* issuer);
  void SetOwnMetricsExternalURL(std::string url);
  void SetOnStatusChange(StatusChangeFunc fn);
  void SetOnAgentReady(AgentReadyFunc fn);
  // Reads the enrollment tokens ahead of the first connection (start-up; without it the first
  // request does). A failure is logged and left to the first request.
  void LoadTokens(const Context& ctx);

  // ---- Connection side (transports) ----

  // Authenticates a new connection from its request: a session, or null when refused (the reason
  // is logged as "opamp.reject"; the caller answers 401 with the bearer challenge). Blocks on the
  // store.
  std::shared_ptr<Session> Authenticate(const api::Request& req);
  // Registers an accepted connection with its session; closes the collector's oldest connections
  // beyond kMaxConnectionsPerCollector.
  void OnConnected(const std::shared_ptr<Connection>& conn, std::shared_ptr<Session> session);
  // Handles one agent message and returns the reply. Never throws for agent input; blocks on the
  // store. reply_capabilities forces `capabilities` into the reply (plain HTTP always sets it).
  // A first agent description starts the collector's first push (configuration, offers) at once,
  // or, when ready is given, sets *ready to the collector's id and leaves the start to the caller
  // (FireAgentReady), which makes it once the reply is queued so that the agent reads the reply
  // first.
  pb::ServerToAgent OnMessage(Connection& conn, Session& session, const pb::AgentToServer& msg,
                              bool reply_capabilities, std::string* ready = nullptr);
  // Starts the first push of a collector on the agent-ready workers (one waits per collector).
  void FireAgentReady(const std::string& collector_id);
  // Forgets a closed connection and writes its "disconnected" event (when it had a collector).
  void OnConnectionClose(Connection& conn);

  // The plain-HTTP poll: authenticates (unless the header-time check left the session in
  // req.admitted), decodes (gzip up to kMaxMessageBytes, else 413; 503 while the inflated
  // bodies of other polls hold ServerOptions::inflated_bytes), handles
  // the message on the instance's mailbox and answers 200 with the reply plus what waited in the
  // mailbox. Runs on an HTTP worker.
  void ServeHTTP(api::Request& req, api::Response& res);
  // The checks of a poll's request line and header fields: POST (else 400) with Content-Type
  // application/x-protobuf (else 415). False when refused (res filled in).
  static bool CheckPoll(const api::Request& req, api::Response& res);
  // The refusal of an unauthenticated connection: 401 with the bearer challenge of the realm
  // "dovretan-opamp" (the reason stays in the log).
  static void RefuseUnauthenticated(api::Response& res);
  // The executor on which WebSocket messages are handled (one task per connection at a time).
  BoundedExecutor& MessageExecutor() { return messages_; }
  // The bound on the bytes WebSocket connections hold (ServerOptions::buffered_bytes).
  ByteBudget& Buffered() { return buffered_; }

  // ---- Server-initiated operations ----

  // Sends a complete configuration (file name -> bytes) as remote configuration with its OpAMP
  // hash (nothing is sent when the agent reported exactly this hash APPLIED: it runs it); marks (or
  // writes) the collector's configuration row with that hash "pending" and writes "config_pushed".
  // Throws: FailedPrecondition "opamp: empty collectorID" / "opamp: empty config files" / "opamp:
  // agent does not accept remote configuration", ErrAgentOffline, and "opamp: send remote config:
  // ..." when the send fails.
  void PushConfig(const Context& ctx, const std::string& collector_id,
                  const std::map<std::string, std::string>& files);
  // Sends the restart command. Throws: "opamp: empty collectorID", ErrAgentOffline,
  // "opamp: unknown command type N" (InvalidArgument), "opamp: agent does not accept restart"
  // (FailedPrecondition), "opamp: send command restart: ...".
  void SendCommand(const Context& ctx, const std::string& collector_id, int kind);
  // Closes the collector's newest connection; nothing (no error) when it has none.
  void Disconnect(const std::string& collector_id);
  // True when the collector has a connection that has described itself (what server-initiated
  // operations need).
  bool IsConnected(const std::string& collector_id) const;
  // Offers a new 365-day client certificate over a secure connection (needs the agent's
  // AcceptsOpAMPConnectionSettings); records serial and expiry on the collector and writes
  // "cert_offered". Errors in the order tested: "opamp: no CA configured (SetCertIssuer never
  // called)", "opamp: empty collectorID", ErrAgentOffline, "opamp: certificate offers need a
  // secure connection", "opamp: agent does not accept connection settings", "opamp: mint client
  // cert: ...", "opamp: load CA cert: ...", "opamp: parse minted cert: ...", "opamp: send cert
  // offer: ...".
  void OfferCertificate(const Context& ctx, const std::string& collector_id);
  // Offers the own-metrics endpoint with a new bearer token, unless the external URL is empty or
  // the collector holds an active token (both: success, nothing sent). Needs a secure connection
  // and the agent's ReportsOwnMetrics, else nothing is minted and the error says so. A token
  // whose send fails is revoked again.
  void OfferOwnMetrics(const Context& ctx, const std::string& collector_id);
  // Revokes the collector's own-metrics tokens, then OfferOwnMetrics.
  void RotateOwnMetricsToken(const Context& ctx, const std::string& collector_id);

  // For tests: blocks until no first-description push is queued or running.
  void WaitIdleForTest();
  // Stops the executors (queued work still runs), writes the lastSeenAt times that wait and
  // forgets every connection, so none outlives the HTTP server's I/O contexts. Call after the HTTP
  // server stopped. Repeated calls are harmless.
  void Shutdown();

  // The own-metrics endpoint: the external URL without trailing "/" plus "/v1/metrics".
  static std::string OwnMetricsEndpointURL(std::string_view external_url);

 private:
  // One registered connection.
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Session> session;
    uint64_t order = 0;  // registration order: the newest of a collector wins
  };
  class HTTPLink;

  // Registry changes, with mu_ held: add (replacing the connection's entry) and remove (returns
  // the removed entry, null when the connection had none).
  void AddEntryLocked(std::shared_ptr<Entry> e);
  std::shared_ptr<Entry> RemoveEntryLocked(Connection* conn);
  // The newest entry of the collector (of those not stale when skip_stale), null when none; with
  // mu_ held.
  std::shared_ptr<Entry> NewestLocked(const std::string& collector_id, bool skip_stale) const;
  // The newest described connection of the collector with its session; ErrAgentOffline.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Session>> Lookup(
      const std::string& collector_id) const;
  std::shared_ptr<Session> TryCertificateAuth(const api::Request& req);
  std::shared_ptr<Session> ConsumeEnrollmentToken(const Context& ctx, const std::string& token,
                                                  std::string& reason, std::string& err);

  bool HandleAgentDescription(const Context& ctx, Session& s, const std::string& uid,
                              const pb::AgentDescription& desc);
  void HandleEffectiveConfig(const Context& ctx, Session& s, const pb::EffectiveConfig& ec);
  void HandleRemoteConfigStatus(const Context& ctx, Session& s, const pb::RemoteConfigStatus& st);
  void HandleHealth(const Context& ctx, Session& s, const pb::ComponentHealth& h);
  void MarkServerPushedConfig(const Context& ctx, const std::string& collector_id,
                              const std::string& status, const std::string& error_message,
                              const std::string& hash_hex);
  void SetCollectorStatus(const Context& ctx, const std::string& collector_id,
                          const std::string& status, const std::string& reason);
  // Pushed hash (newest row written by an OpAMP push) and the drift flag against reported.
  std::pair<bool, std::string> ComputeDrift(const Context& ctx, const std::string& collector_id,
                                            const std::string& reported);
  void EmitEvent(const Context& ctx, const std::string& collector_id, const std::string& type,
                 const std::string& message, models::Map metadata);
  // Notes the contact for the lastSeenAt writer unless this connection did less than
  // kLastSeenInterval ago.
  void TouchLastSeen(const Context& ctx, Session& s);
  void SweepHTTPLinks();
  void ForgetHTTPLink(HTTPLink& link);
  Time Now() const { return clock_->Now(); }

  // Fixed after construction (setters run before the first connection).
  store::DataStore* const store_;
  const std::shared_ptr<const Clock> clock_;
  const Duration http_idle_;
  CertIssuer* issuer_ = nullptr;
  std::string external_url_;
  StatusChangeFunc on_status_change_;
  AgentReadyFunc on_agent_ready_;
  std::unique_ptr<TokenIndex> tokens_;         // null without a store
  std::unique_ptr<LastSeenWriter> last_seen_;  // null without a store

  // The session registry.
  mutable std::mutex mu_;
  std::map<Connection*, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  // The same entries by collector id (Lookup runs for every server-initiated operation).
  std::unordered_map<std::string, std::vector<std::shared_ptr<Entry>>>
      by_collector_;                                             // guarded by mu_
  std::map<std::string, std::shared_ptr<HTTPLink>> http_links_;  // guarded by mu_; by uid
  uint64_t next_order_ = 0;                                      // guarded by mu_
  Time last_sweep_;                                              // guarded by mu_

  std::mutex ready_mu_;
  std::condition_variable ready_idle_;
  std::map<std::string, bool> ready_waiting_;  // guarded by ready_mu_; collector -> queued
  size_t ready_running_ = 0;                   // guarded by ready_mu_
  ByteBudget buffered_;
  ByteBudget inflated_;  // gzip poll bodies being inflated or handled
  BoundedExecutor messages_;
  BoundedExecutor ready_;  // last: stopped first
};

}  // namespace dovretan::opamp
