/*
 * Decides whether a login attempt may proceed, from two in-memory tables of failures: a growing
 * block per address and a sliding one-hour list per identifier. Check counts nothing itself, so
 * the caller asks it before an attempt and reports the outcome with RecordFailure or
 * RecordSuccess. Both tables share one mutex, and an optional background thread drops stale
 * entries until the destructor stops it.
 */
#include "server/internal/auth/throttle.h"

#include <algorithm>

namespace dovretan::auth {
namespace {

constexpr Duration kRunGap = std::chrono::seconds(60);
constexpr Duration kIdentifierWindow = std::chrono::hours(1);
constexpr Duration kAddressIdle = std::chrono::hours(2);
constexpr Duration kMaxBlock = std::chrono::seconds(300);
constexpr size_t kIdentifierCap = 10;
constexpr int kFreeFailures = 4;

}  // namespace

LoginThrottler::LoginThrottler() : LoginThrottler(Options{}) {}

LoginThrottler::LoginThrottler(Options options)
    : clock_(options.clock ? std::move(options.clock) : SystemClock::Default()),
      cleanup_interval_(options.cleanup_interval),
      max_entries_(std::max<size_t>(options.max_entries, 1)) {
  if (options.start_cleanup) cleanup_ = std::thread([this] { RunCleanup(); });
}

LoginThrottler::~LoginThrottler() {
  {
    // Setting the flag under mu_ keeps the wake-up from falling between the cleanup thread's test
    // of the flag and its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
}

// Stops at the first entry that is not older than the cutoff, which relies on ascending order; a
// failure exactly one hour old still counts.
void LoginThrottler::PruneOld(std::deque<Time>& recent, Time cutoff) {
  while (!recent.empty() && recent.front() < cutoff) recent.pop_front();
}

ThrottleDecision LoginThrottler::Check(std::string_view address, std::string_view identifier) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  if (auto it = ips_.find(address); it != ips_.end()) {
    const IPEntry& e = it->second;
    if (!e.allowedAt.IsZero() && e.allowedAt > now) return {false, e.allowedAt - now};
  }
  if (auto it = emails_.find(identifier); it != emails_.end()) {
    auto& recent = it->second.recent;
    PruneOld(recent, now - kIdentifierWindow);
    if (recent.size() >= kIdentifierCap) {
      Duration wait = recent.front() + kIdentifierWindow - now;
      return {false, std::max(wait, Duration(0))};
    }
  }
  return {true, Duration(0)};
}

// Removes at most one entry, which is enough because RecordFailure adds at most one to each table
// before calling it.
template <typename Map, typename Age>
void LoginThrottler::Cap(Map& table, Age age) {
  if (table.size() <= max_entries_) return;
  // Drop the entry with the oldest activity; the tables are bounded so this stays cheap enough.
  auto oldest = std::min_element(table.begin(), table.end(), [&](const auto& a, const auto& b) {
    return age(a.second) < age(b.second);
  });
  table.erase(oldest);
}

void LoginThrottler::RecordFailure(std::string_view address, std::string_view identifier) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  auto ip_it = ips_.find(address);
  if (ip_it == ips_.end()) ip_it = ips_.emplace(std::string(address), IPEntry{}).first;
  IPEntry& ip = ip_it->second;
  // Only the count restarts; a block already set in allowedAt still runs to its end.
  if (!ip.lastAttempt.IsZero() && now - ip.lastAttempt > kRunGap) ip.failures = 0;
  ip.failures++;
  ip.lastAttempt = now;
  if (ip.failures > kFreeFailures) {
    // Failure 5 gives 2^0 = 1 s and failure 13 gives 256 s; failure 14 would give 512 s and is cut
    // to 300 s. The bound of 30 keeps the shift in range in long runs.
    int exponent = std::min(ip.failures - kFreeFailures - 1, 30);
    Duration block = std::min<Duration>(std::chrono::seconds(int64_t{1} << exponent), kMaxBlock);
    ip.allowedAt = now + block;
  }
  auto em_it = emails_.find(identifier);
  if (em_it == emails_.end()) em_it = emails_.emplace(std::string(identifier), EmailEntry{}).first;
  PruneOld(em_it->second.recent, now - kIdentifierWindow);
  em_it->second.recent.push_back(now);
  Cap(ips_, [](const IPEntry& e) { return e.lastAttempt; });
  Cap(emails_, [](const EmailEntry& e) { return e.recent.empty() ? Time() : e.recent.back(); });
}

void LoginThrottler::RecordSuccess(std::string_view address, std::string_view identifier) {
  std::lock_guard lock(mu_);
  if (auto it = ips_.find(address); it != ips_.end()) ips_.erase(it);
  if (auto it = emails_.find(identifier); it != emails_.end()) emails_.erase(it);
}

void LoginThrottler::Prune() {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  std::erase_if(ips_, [&](const auto& kv) { return kv.second.lastAttempt < now - kAddressIdle; });
  for (auto it = emails_.begin(); it != emails_.end();) {
    PruneOld(it->second.recent, now - kIdentifierWindow);
    it = it->second.recent.empty() ? emails_.erase(it) : std::next(it);
  }
}

void LoginThrottler::RunCleanup() {
  std::unique_lock lock(mu_);
  while (!stop_cv_.wait_for(lock, cleanup_interval_, [&] { return stopping_; })) {
    // Prune locks mu_ itself and the mutex is not recursive, so it is released first. A stop
    // requested meanwhile is noticed because the predicate is tested before the next wait.
    lock.unlock();
    Prune();
    lock.lock();
  }
}

size_t LoginThrottler::AddressEntriesForTest() {
  std::lock_guard lock(mu_);
  return ips_.size();
}

size_t LoginThrottler::IdentifierEntriesForTest() {
  std::lock_guard lock(mu_);
  return emails_.size();
}

}  // namespace dovretan::auth
