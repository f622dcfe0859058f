/*
 * One flag under a mutex: the takers set it, and Release clears it and wakes the waiters.
 */
#include "server/internal/api/handlers/publish_turn.h"

namespace dovretan::api::handlers {

bool PublishTurn::TryAcquire() {
  std::lock_guard lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool PublishTurn::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!free_.wait(lock, ctx.StopToken(), [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

bool PublishTurn::Held() {
  std::lock_guard lock(mu_);
  return held_;
}

void PublishTurn::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Acquire and WaitIdle share this condition; waking one thread could pick a WaitIdle caller,
  // which takes nothing, and leave an Acquire asleep.
  free_.notify_all();
}

void PublishTurn::WaitIdle() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return !held_; });
}

}  // namespace dovretan::api::handlers
