/*
 * Hands out one process-wide system clock, created on first use.
 */
#include "common/clock.h"

namespace dovretan {

std::shared_ptr<const Clock> SystemClock::Default() {
  static const auto kClock = std::make_shared<const SystemClock>();
  return kClock;
}

}  // namespace dovretan
