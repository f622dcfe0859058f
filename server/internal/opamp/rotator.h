// CertRotator: a background task that offers new client certificates to OpAMP collectors whose
// recorded certificate (certExpiresAt) expires within `rotate_before`, one pass at start and one
// every `tick_every`. Collectors without a recorded expiry, and deregistered ones, are skipped;
// an offline collector is retried at a later pass.
//
// Thread-safe: Start, Stop and RunOnce may be called from any thread; passes never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/opamp/server.h"

namespace dovretan::opamp {

class CertRotator {
 public:
  // server and store must outlive the rotator; clock defaults to the system clock.
  CertRotator(Server& server, store::DataStore& store, Duration rotate_before, Duration tick_every,
              std::shared_ptr<const Clock> clock = nullptr);
  ~CertRotator();  // Stop()
  CertRotator(const CertRotator&) = delete;
  CertRotator& operator=(const CertRotator&) = delete;

  // Starts the task (a pass at once, then one per tick) until ctx ends or Stop; does nothing
  // while one runs.
  void Start(const Context& ctx);
  // Ends the task and waits for a running pass; a later Start starts afresh. Repeatable.
  void Stop();
  // One pass: offers a certificate to each listed collector that needs one; returns how many
  // offers were sent. Failures are logged (offline ones at debug level).
  int RunOnce(const Context& ctx);

 private:
  Server& server_;
  store::DataStore& store_;
  const Duration rotate_before_;
  const Duration tick_every_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex pass_mu_;  // one pass at a time

  std::mutex stop_mu_;
  std::unique_ptr<CancelSource> stop_;  // guarded by stop_mu_; present while the task runs
  std::thread task_;                    // guarded by stop_mu_
};

}  // namespace dovretan::opamp
