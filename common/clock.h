// Injectable time source. Code that measures or schedules by the wall clock takes a Clock so
// tests can drive time by hand. Implementations are thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "common/time.h"

namespace dovretan {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system wall clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  // A process-wide instance.
  static std::shared_ptr<const Clock> Default();
};

// A clock that only moves when told to. For tests.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000)) : now_(start) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace dovretan
