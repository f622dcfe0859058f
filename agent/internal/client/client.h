// The agent's one gRPC client channel to the server, secured with the agent's client
// certificate: the dial target taken from server.url, the TLS material, the connection state
// with its log lines, and the monitor task that keeps the state in step with the channel.
//
// Thread-safe: the channel and the state are guarded by one read-write lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent/internal/config/config.h"
#include "common/context.h"

namespace dovretan::agent::client {

enum class ConnectionState {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3
};

// "disconnected", "connecting", "connected", "reconnecting"; "unknown" for any other value.
std::string StateText(ConnectionState s);

// The dial target of server.url: the text itself when it is no URL with a host (host:port);
// else host ":" port, the port defaulting to 443 for "grpcs" and "https" and to 50051 for any
// other scheme. An IPv6 host keeps its brackets ("[::1]:443").
std::string ResolveTarget(const std::string& server_url);

// The host of a URL with its port when the URL names one ("host" or "host:port"); the text
// itself when it is no URL or has no host.
std::string ResolveHTTPHost(const std::string& url);

// PEM material of the channel's credentials.
struct TLSMaterial {
  std::string rootsPEM;  // the system's trusted roots, then every certificate of the CA file
  std::string certPEM;   // the client certificate (with any chain the file holds)
  std::string keyPEM;
};

// Reads the CA file, the client certificate and its key, and checks that they belong together.
// Throws dovretan::Error: "reading CA certificate <path>: <cause>" (the file's errno code),
// "failed to parse CA certificate" (no PEM certificate in the file), "loading client
// certificate: <cause>" (unreadable files, no certificate or key in them, or a key that does
// not match the certificate; kInvalidArgument for content).
TLSMaterial LoadTLSConfig(const std::string& ca_path, const std::string& cert_path,
                          const std::string& key_path);

class Client {
 public:
  struct Options {
    std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
    std::chrono::milliseconds max_backoff = std::chrono::seconds(60);
    std::chrono::milliseconds close_wait = std::chrono::seconds(5);
  };

  // cfg must outlive the client.
  explicit Client(const config::Config& cfg);
  Client(const config::Config& cfg, Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // Close()

  // Loads the TLS material, creates the channel (which connects lazily) and starts the monitor
  // under a child of ctx. On a TLS failure logs "TLS configuration error: <error>" and the hint
  // line, leaves the state disconnected and throws the loading error. May be called again after
  // Close, or without it to replace the channel (a renewed certificate); each call loads the
  // material anew.
  void Connect(const Context& ctx);
  // Stops the monitor, drops the channel and waits for the monitor, at most close_wait (then
  // logs "Timed out waiting for connection monitor to stop"); state disconnected afterwards.
  // Repeated calls are harmless.
  void Close();

  // The current channel; nullptr before Connect and after Close.
  std::shared_ptr<::grpc::Channel> Conn() const;
  ConnectionState State() const;

 private:
  struct Done;
  void SetState(ConnectionState s);
  void Monitor(Context ctx, std::shared_ptr<Done> done);

  // Fixed after construction.
  const config::Config& cfg_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<::grpc::Channel> conn_;                   // guarded by mu_
  ConnectionState state_ = ConnectionState::kDisconnected;  // guarded by mu_

  // Used by Connect and Close only, under lifecycle_mu_ (a reconnection after a certificate
  // renewal runs on a task of its own).
  std::mutex lifecycle_mu_;
  std::unique_ptr<CancelSource> cancel_;
  std::shared_ptr<Done> done_;
  std::thread monitor_;
};

}  // namespace dovretan::agent::client
