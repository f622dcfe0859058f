// LoginThrottler slows down password guessing on the local login: per client address an
// exponential back-off after the fourth failure in a run, per login identifier a cap of 10
// failures in the last hour. Memory only; a restart forgets everything.
//
// Thread-safe: one lock guards both tables and the cleanup task.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/time.h"

namespace dovretan::auth {

struct ThrottleDecision {
  bool allowed = true;
  Duration wait{0};  // 0 when allowed
};

class LoginThrottler {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock;  // the system clock when null
    Duration cleanup_interval = std::chrono::minutes(5);
    bool start_cleanup = true;    // tests call PruneForTest instead
    size_t max_entries = 100000;  // per table; the oldest are dropped beyond it
  };
  LoginThrottler();
  explicit LoginThrottler(Options options);
  ~LoginThrottler();  // ends the cleanup task
  LoginThrottler(const LoginThrottler&) = delete;
  LoginThrottler& operator=(const LoginThrottler&) = delete;

  // Refused while the address is blocked (wait = time left) or while 10 failures of the last
  // hour are recorded for the identifier (wait = until the oldest of them is an hour old).
  ThrottleDecision Check(std::string_view address, std::string_view identifier);
  // Counts a failed attempt: a run restarts after more than 60 s without a failure; from the
  // fifth failure of a run the address is blocked for min(2^(n-5) s, 300 s).
  void RecordFailure(std::string_view address, std::string_view identifier);
  // Forgets the address's and the identifier's history.
  void RecordSuccess(std::string_view address, std::string_view identifier);

  // Removes address entries idle for 2 hours and identifier failures older than an hour.
  void PruneForTest() { Prune(); }
  size_t AddressEntriesForTest();
  size_t IdentifierEntriesForTest();

 private:
  struct IPEntry {
    int failures = 0;
    Time lastAttempt;  // zero when none
    Time allowedAt;    // zero when none
  };
  struct EmailEntry {
    std::deque<Time> recent;  // ascending
  };
  void Prune();
  void RunCleanup();
  static void PruneOld(std::deque<Time>& recent, Time cutoff);
  template <typename Map, typename Age>
  void Cap(Map& table, Age age);

  const std::shared_ptr<const Clock> clock_;
  const Duration cleanup_interval_;
  const size_t max_entries_;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                                  // guarded by mu_
  std::map<std::string, IPEntry, std::less<>> ips_;        // guarded by mu_
  std::map<std::string, EmailEntry, std::less<>> emails_;  // guarded by mu_
  std::thread cleanup_;
};

}  // namespace dovretan::auth
