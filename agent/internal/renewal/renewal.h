// Renewal of the agent's client certificate over the mutual-TLS agent channel.
//
// A renewal makes a new RSA key and a certificate request for it, calls RenewCertificate with
// the current certificate (on a channel of its own, built from the files it just read, so the
// certificate it presents is the one whose serial it names), checks the answer (the
// certificate certifies the new key, names this agent and chains to the CA) and then replaces
// the key, the certificate and, when the answer's CA verifies the new certificate, the CA file.
// The files are replaced through temporary files and renames (key first, then certificate);
// RecoverInterruptedRenewal finishes or undoes a replacement a crash cut short, so the agent
// always starts with a matching pair.
//
// Automatic renewal checks the certificate every 6 hours and renews once two thirds of its
// lifetime have passed; the renew_cert command renews at once. Both go through one Renewer,
// whose lock serialises renewals (a second one waits for the first and then renews the
// certificate the first wrote) and the reading of the files for a new connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/config/config.h"
#include "common/context.h"
#include "common/time.h"

namespace grpc {
class ClientContext;
}

namespace dovretan::agent::renewal {

// The fraction of a certificate's lifetime after which it is renewed.
inline constexpr double kRenewalFraction = 2.0 / 3.0;
// How often automatic renewal looks at the certificate.
inline constexpr std::chrono::milliseconds kCheckInterval = std::chrono::hours(6);

// Whether a certificate valid from not_before to not_after is due for renewal at now: at least
// two thirds of its lifetime have passed (measured in seconds with fractions).
bool RenewalDue(Time not_before, Time not_after, Time now);

struct CertificateCheck {
  bool due = false;
  Duration remaining{};  // until not-after; negative once expired
};

// Reads the first PEM block of the file at path as an X.509 certificate and judges it at now.
// Throws dovretan::Error: the read error, "no PEM block", or the parse error.
CertificateCheck NeedsRenewal(const std::string& path, Time now = Time::Now());

// d rounded to whole hours (halves away from zero) in Go's duration text ("1439h0m0s").
std::string RoundedHours(Duration d);

// Finishes a replacement of the certificate files that stopped between its renames: a new
// certificate waiting beside the key it matches is moved into place (with its CA), anything
// else left over is removed. Logs what it did; failures are logged, never thrown.
void RecoverInterruptedRenewal(const config::Config& cfg);

class Renewer {
 public:
  struct Options {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);  // the whole exchange
    int keyBits = 2048;
  };

  // cfg must outlive the renewer.
  explicit Renewer(const config::Config& cfg);
  Renewer(const config::Config& cfg, Options options);
  Renewer(const Renewer&) = delete;
  Renewer& operator=(const Renewer&) = delete;
  ~Renewer();  // Stop()

  // One renewal exchange, holding the renewer's lock throughout. Logs "Certificate renewed
  // successfully, new expiry: <expiry>" and calls the renewal callback. Throws dovretan::Error:
  // "renewal request failed: <cause>" (the files cannot be used, the server cannot be reached,
  // the time limit passed), "renewal failed: <status>" (the server refused),
  // "renewal response unsuccessful" (no certificate), "renewal response: <problem>" (the
  // certificate does not fit the key, this agent or the CA), "writing client key: <cause>" or
  // "writing client cert: <cause>"; the files are unchanged after every failure. A CA file
  // that cannot be replaced is only logged.
  void RenewCertificate();

  // Runs fn under the renewer's lock: no renewal replaces the files while fn reads them.
  void WithFiles(const std::function<void()>& fn);

  // Called after every successful renewal, on the renewing task, once the files are written
  // and still under the renewer's lock (so it must only hand work on, never renew or wait for
  // WithFiles). Set before the first renewal.
  void SetOnRenewed(std::function<void()> fn) { on_renewed_ = std::move(fn); }

  // Logs the certificate's state at once, then checks it every interval on a task of its own
  // and renews when it is due; a failed renewal is tried again at the next check. The task
  // runs until Stop, whatever happens to the agent's root context.
  void StartAutoRenewal(std::chrono::milliseconds interval = kCheckInterval);
  // Ends the automatic renewal, cancels a renewal call in progress (from any task) and refuses
  // later ones; joins the task.
  void Stop();

 private:
  void CheckAndRenew();

  // Fixed after construction.
  const config::Config& cfg_;
  const Options options_;
  std::function<void()> on_renewed_;

  std::mutex mu_;  // held for a whole renewal

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool stopping_ = false;                  // guarded by task_mu_
  ::grpc::ClientContext* call_ = nullptr;  // guarded by task_mu_: the call in progress
  std::thread task_;
};

// Runs a reconnection on a task of its own, after a delay; a request while one waits moves its
// time to the later of the two, so back-to-back renewals reconnect once. Pending tells a
// reconnection under way that a later one is already due (it may then leave the work to it).
class Reconnector {
 public:
  explicit Reconnector(std::function<void()> reconnect);
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;
  ~Reconnector();  // Stop()

  void Request(std::chrono::milliseconds delay);
  bool Pending();
  // Drops a waiting reconnection and joins the task.
  void Stop();

 private:
  void Run();

  const std::function<void()> reconnect_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
  std::thread task_;
};

}  // namespace dovretan::agent::renewal
