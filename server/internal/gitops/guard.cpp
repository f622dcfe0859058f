#include "server/internal/gitops/guard.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/error.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/store.h"

namespace dovretan::gitops {

namespace {

// True when <working>/.git is absent. Failures other than absence count as present, so a
// transient file-system error never disconnects a working setup. An empty path has no clone.
bool WorkingCloneMissing(const std::string& working) {
  if (working.empty()) return true;
  struct stat st {};
  if (::lstat((working + "/.git").c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

Guard::Guard(store::GitSettingsStore& settings, std::shared_ptr<const Clock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

std::shared_ptr<Guard> NewGuard(store::DataStore& ds, std::shared_ptr<const Clock> clock) {
  return std::make_shared<Guard>(ds.GitSettings(), std::move(clock));
}

std::shared_ptr<const models::GitSettingsDoc> Guard::GetSettings(const Context& ctx) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  if (cache_ && now < cache_expiry_) return cache_;
  try {
    auto doc = std::make_shared<const models::GitSettingsDoc>(settings_.Get(ctx));
    cache_ = doc;
    cache_expiry_ = now + kCacheTTL;
    return doc;
  } catch (const std::exception&) {
    // Absence and failures are not cached: the store is asked again on the next call.
    return nullptr;
  }
}

void Guard::InvalidateCache() {
  std::lock_guard lock(mu_);
  cache_.reset();
  cache_expiry_ = Time();
}

bool Guard::IsActive(const Context& ctx) {
  std::shared_ptr<const models::GitSettingsDoc> doc = GetSettings(ctx);
  if (!doc || doc->status != kStatusReady) return false;
  if (!WorkingCloneMissing(doc->workingClonePath)) return true;

  logging::Warn("Git working copy missing — resetting status to disconnected",
                {{"path", doc->workingClonePath}});
  // The cached copy may be up to 5 seconds old: save from a fresh read, and only while the
  // stored document still describes this ready clone, so a newer change is never overwritten.
  try {
    models::GitSettingsDoc fresh = settings_.Get(ctx);
    if (fresh.status == kStatusReady && fresh.workingClonePath == doc->workingClonePath) {
      fresh.status = std::string(kStatusDisconnected);
      fresh.statusMessage = std::string(kDisconnectedMessage);
      fresh.updatedAt = clock_->Now();
      settings_.Upsert(ctx, fresh);
    }
  } catch (const std::exception&) {
    // Best effort: the next read finds "ready" again and repeats the check.
  }
  InvalidateCache();
  return false;
}

GuardStatus Guard::Status(const Context& ctx) {
  std::shared_ptr<const models::GitSettingsDoc> doc = GetSettings(ctx);
  if (!doc) return {false, std::string(kModeUnconfigured), ""};
  GuardStatus out;
  out.active = IsActive(ctx);
  if (doc->autoConfigured && doc->repoUrl.empty()) {
    out.mode = kModeLocal;
  } else if (!doc->status.empty() && !doc->repoUrl.empty()) {
    out.mode = kModeExternal;
  } else {
    out.mode = kModeUnconfigured;
  }
  out.workingClonePath = doc->workingClonePath;
  return out;
}

}  // namespace dovretan::gitops
