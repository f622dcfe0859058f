// A loopback HTTPS git server for end-to-end tests: Debian's `git http-backend` run as a CGI
// program per request, behind HTTP basic authentication whose password must equal a token.
//
// The certificate is self-signed for the name and address "127.0.0.1" (a DNS and an IP name);
// point the client at cert_file() (for the server binary: SSL_CERT_FILE). Request bodies arrive
// whole (chunked or sized) and are handed to the backend with their length. Nothing the server
// does prints the token.
//
// One thread serves one connection at a time; the destructor stops and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dovretan::e2e {

class GitHttpsServer {
 public:
  // Serves the repositories below root (bare repositories named "<name>.git").
  GitHttpsServer(std::filesystem::path root, std::string token);
  ~GitHttpsServer();
  GitHttpsServer(const GitHttpsServer&) = delete;
  GitHttpsServer& operator=(const GitHttpsServer&) = delete;

  // "https://127.0.0.1:<port>/<name>"
  std::string URL(const std::string& name) const;
  // The PEM file of the self-signed certificate (also the trust anchor).
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  // Requests answered so far, and those refused for missing or wrong credentials.
  int Requests() const { return requests_; }
  int Refused() const { return refused_; }
  // Requests that carried an Authorization header (right or wrong).
  int WithCredentials() const { return with_credentials_; }

  // From Hold() on, each request read waits before it is answered until Release().
  void Hold();
  void Release();
  // Waits (up to a minute) until a request waits in a hold; false on timeout.
  bool WaitHeld();

 private:
  struct Impl;
  void Serve();

  std::filesystem::path root_;
  std::string token_;
  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> with_credentials_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;  // a hold began or ended
  bool holding_ = false;             // guarded by hold_mu_
  int waiting_ = 0;                  // guarded by hold_mu_: requests waiting in the hold
  std::thread thread_;
};

}  // namespace dovretan::e2e
