// Support for the webhook end-to-end tests: the node webhook receiver
// (tests/peers/webhook/receiver.mjs) and the server's thread count.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace dovretan::e2e {

// One receiver process listening on address (a free port), killed on destruction. Started from
// the calling thread, so it lives in that thread's network namespace.
class WebhookReceiver {
 public:
  explicit WebhookReceiver(const std::string& address = "127.0.0.1");
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port><path>"; IPv6 addresses bracketed.
  std::string URL(const std::string& path) const;
  // Every recorded request: {"ms", "method", "url", "headers", "body"}.
  nlohmann::json Requests() const;
  // Requests held by "/hold/..." right now.
  int Held() const;
  // Answers the held requests and stops holding.
  void Release() const;
  // Waits (at most a minute, woken by the receiver) until at least `requests` requests were
  // recorded and `held` are held; true when they were.
  bool WaitFor(int requests, int held = 0) const;

 private:
  std::string host_;  // as it appears in URLs
  pid_t pid_ = -1;
  int port_ = 0;
};

// The number of threads of a process, or -1 when it cannot be read.
int ThreadCount(pid_t pid);

}  // namespace dovretan::e2e
