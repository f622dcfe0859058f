/*
 * Runs a thread that lists the OpAMP collectors, picks those whose recorded certificate ends
 * within rotate_before_ and has the server offer each a new one. A sent offer makes the server
 * record the new expiry, which keeps the next pass from picking the same collector again. stop_
 * both marks a started task and carries its cancellation, while pass_mu_ keeps a RunOnce from
 * outside apart from the loop's own.
 */
#include "server/internal/opamp/rotator.h"

#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

CertRotator::CertRotator(Server& server, store::DataStore& store, Duration rotate_before,
                         Duration tick_every, std::shared_ptr<const Clock> clock)
    : server_(server),
      store_(store),
      rotate_before_(rotate_before),
      tick_every_(tick_every),
      clock_(clock ? std::move(clock) : SystemClock::Default()) {}

CertRotator::~CertRotator() { Stop(); }

void CertRotator::Start(const Context& ctx) {
  std::lock_guard lock(stop_mu_);
  if (stop_) return;
  // Derived from ctx, so the loop ends when the caller's context does as well as on Stop.
  stop_ = std::make_unique<CancelSource>(ctx);
  task_ = std::thread([this, run = stop_->context()] {
    do {
      RunOnce(run);
    } while (run.SleepFor(tick_every_));
  });
}

void CertRotator::Stop() {
  std::thread task;
  {
    std::lock_guard lock(stop_mu_);
    if (!stop_) return;
    stop_->Cancel();
    // The handle is moved out so that the join, which may wait for a running pass, does not hold
    // stop_mu_.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  std::lock_guard lock(stop_mu_);
  stop_.reset();
}

int CertRotator::RunOnce(const Context& ctx) {
  std::lock_guard pass(pass_mu_);
  std::vector<models::Collector> collectors;
  try {
    collectors = store_.Collectors().List(ctx, {.managementMode = "opamp"});
  } catch (const std::exception& e) {
    logging::Warn("opamp.CertRotator: list collectors failed", {{"err", e.what()}});
    return 0;
  }
  const Time threshold = clock_->Now() + rotate_before_;
  int rotated = 0;
  for (const auto& c : collectors) {
    // Cancellation is seen between two collectors, so Stop waits for the offer under way but not
    // for the rest of the list.
    if (ctx.Done()) break;
    // The comparison is strict: with rotate_before_ at 30 days, a certificate with 29 days left is
    // replaced and one with exactly 30 is not yet.
    if (!c.certExpiresAt || c.deregistered || !(*c.certExpiresAt < threshold)) continue;
    try {
      server_.OfferCertificate(ctx, c.collectorId);
      logging::Info("opamp.CertRotator: rotated",
                    {{"collectorId", c.collectorId}, {"oldExpiresAt", c.certExpiresAt->RFC3339()}});
      ++rotated;
    } catch (const Error& e) {
      if (IsAgentOffline(e)) {
        logging::Debug("opamp.CertRotator: collector offline; will retry on reconnect",
                       {{"collectorId", c.collectorId}});
      } else {
        logging::Warn("opamp.CertRotator: offer failed",
                      {{"collectorId", c.collectorId}, {"err", e.what()}});
      }
    } catch (const std::exception& e) {
      logging::Warn("opamp.CertRotator: offer failed",
                    {{"collectorId", c.collectorId}, {"err", e.what()}});
    }
  }
  return rotated;
}

}  // namespace dovretan::opamp
