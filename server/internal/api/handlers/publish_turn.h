// The one publish turn of the server: publishing, rolling back and the git webhook's pull of
// the production clone take it, so none of them overlaps another.
//
// Requests take it without waiting (TryAcquire; a publish meanwhile is refused), background
// pulls wait for it (Acquire). The holder releases it once its work, background part included,
// has ended.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/context.h"

namespace dovretan::api::handlers {

class PublishTurn {
 public:
  PublishTurn() = default;
  PublishTurn(const PublishTurn&) = delete;
  PublishTurn& operator=(const PublishTurn&) = delete;

  // Takes the turn when it is free; false (nothing taken) while someone holds it.
  bool TryAcquire();
  // Waits for the turn and takes it; false (nothing taken) when ctx ends first.
  bool Acquire(const Context& ctx);
  // Whether someone holds the turn at this instant.
  bool Held();
  // Gives the turn back; the caller must hold it.
  void Release();
  // Blocks until nobody holds the turn.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable_any free_;  // the turn was released
  bool held_ = false;                 // guarded by mu_
};

}  // namespace dovretan::api::handlers
