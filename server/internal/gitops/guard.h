// GitOps readiness guard: tells cheaply whether configuration changes may be accepted, i.e.
// whether the git settings say "ready" and the working clone is still on disk.
//
// The settings document is read through the store's GitSettings sub-store and cached for 5
// seconds (absence and read failures are never cached). When the settings say "ready" but
// <workingClonePath>/.git has vanished, the guard stores the status "disconnected" and answers
// not active.
//
// Thread-safety: safe for concurrent use. One lock serialises cache reads and refills (so that
// concurrent requests after expiry wait for one store read); the disk check and the save of
// "disconnected" run outside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/time.h"
#include "server/internal/models/models.h"

namespace dovretan::store {
class DataStore;
class GitSettingsStore;
}  // namespace dovretan::store

namespace dovretan::gitops {

// Settings statuses and the modes reported with a readiness refusal.
inline constexpr std::string_view kStatusCloning = "cloning";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeExternal = "external";
inline constexpr std::string_view kModeUnconfigured = "unconfigured";

inline constexpr std::string_view kDisconnectedMessage =
    "Working copy lost (pod restart). Re-run Clone & Initialize.";

// What Guard::Status reports.
struct GuardStatus {
  bool active = false;
  std::string mode;  // "local", "external" or "unconfigured"
  std::string workingClonePath;
};

class Guard {
 public:
  static constexpr Duration kCacheTTL = std::chrono::seconds(5);

  // settings must outlive the guard. clock drives the cache expiry.
  Guard(store::GitSettingsStore& settings, std::shared_ptr<const Clock> clock);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // True when the settings say "ready" and <workingClonePath>/.git exists (or cannot be
  // examined for a reason other than its absence). When it is gone: logs a warning, stores the
  // settings with status "disconnected" and the message kDisconnectedMessage (best effort, and
  // only when the stored document still says "ready" for the same path), drops the cache and
  // answers false. Store failures answer false. Never throws.
  bool IsActive(const Context& ctx);

  // Activity, mode and working clone path. No settings: {false, "unconfigured", ""}. Mode:
  // "local" when autoConfigured and no repoUrl; "external" when status and repoUrl are both
  // set; otherwise "unconfigured". Never throws.
  GuardStatus Status(const Context& ctx);

  // The settings document (cached up to 5 seconds), or nullptr when there is none or it cannot
  // be read. The object is shared by all callers until the cache is renewed and never changed.
  std::shared_ptr<const models::GitSettingsDoc> GetSettings(const Context& ctx);

  // Drops the cached document; the next read asks the store.
  void InvalidateCache();

 private:
  store::GitSettingsStore& settings_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mu_;
  std::shared_ptr<const models::GitSettingsDoc> cache_;  // guarded by mu_
  Time cache_expiry_;                                    // guarded by mu_
};

// Builds the shared guard over the store's GitSettings sub-store (ds must outlive it).
std::shared_ptr<Guard> NewGuard(store::DataStore& ds,
                                std::shared_ptr<const Clock> clock = SystemClock::Default());

}  // namespace dovretan::gitops
