// Service-account API tokens: minting (the raw token is shown once, only its SHA-256 is stored),
// verification for the authentication middleware, the in-memory last-use recorder and the
// sweeper that revokes expired tokens.
//
// Raw token: "dvsat_" followed by 64 lowercase hexadecimal characters (32 random bytes).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::auth {

inline constexpr std::string_view kAPITokenPrefix = "dvsat_";
inline constexpr size_t kAPITokenLength = 70;
inline constexpr size_t kAPITokenShownPrefix = 14;

// Why Verify refused a token. Callers tell the cases apart by reason(), never by text.
enum class APITokenFailure { kMalformed, kNotRecognised, kRevoked, kExpired, kAccountInactive };

// The refusals of Verify (code kUnauthenticated). Texts:
//   kMalformed       "api token: malformed (missing dvsat_ prefix or wrong length)"
//   kNotRecognised   "api token: not recognised"
//   kRevoked         "api token: revoked"
//   kExpired         "api token: expired"
//   kAccountInactive "api token: owning service account is inactive"
class APITokenError : public Error {
 public:
  explicit APITokenError(APITokenFailure reason);
  APITokenFailure reason() const { return reason_; }

 private:
  APITokenFailure reason_;
};

struct MintResult {
  std::string RawToken;  // 70 characters, shown once
  models::APIToken Token;
};

struct VerifyResult {
  models::APIToken Token;
  models::ServiceAccount ServiceAccount;
};

// What a token may do now: its own permissions within its account's current ones. A token "*"
// stands for the account's whole list; an account "*" leaves the token's list as it is. Narrowing
// the account therefore narrows every token it has, and widening it widens none.
std::vector<std::string> EffectivePermissions(const models::APIToken& token,
                                              const models::ServiceAccount& account);

// SHA-256 of the whole raw token as 64 lowercase hex characters.
std::string HashRawToken(std::string_view raw);

// Stateless; safe to share between threads. The store must outlive it.
class APITokenService {
 public:
  explicit APITokenService(store::DataStore& ds, std::shared_ptr<const Clock> clock = nullptr);

  // Mints a token for an active account. Throws InvalidArgument ("Mint: ServiceAccountID
  // required", "Mint: Label required", "Mint: Permissions required (empty-scope tokens rejected
  // by design)"), the store's error wrapped as "Mint: resolve service account: ...",
  // FailedPrecondition("Mint: service account \"x\" is inactive — re-activate before minting"),
  // "Mint: entropy: ..." and "Mint: persist: ...".
  MintResult Mint(const Context& ctx, std::string_view service_account_id, std::string_view label,
                  const std::vector<std::string>& permissions, std::optional<Time> expires_at);

  // Checks a presented token: format, stored digest, revocation, expiry, owning account. Throws
  // APITokenError for the five refusals, and other errors wrapped as "Verify: store lookup: ..."
  // or "Verify: resolve service account: ..." for store failures.
  VerifyResult Verify(const Context& ctx, std::string_view raw);

  // Writes the token's last-use time (the store's error unchanged).
  void UpdateLastUsed(const Context& ctx, std::string_view token_id, Time at);

 private:
  store::DataStore& ds_;
  std::shared_ptr<const Clock> clock_;
};

// Keeps each API token's last use in memory and writes it to the store through one background
// writer, at most once per token per `min_write_interval`. Touch never blocks on the store; a
// full write queue drops the write (the next use after the interval tries again).
// Thread-safe.
class LastUseRecorder {
 public:
  LastUseRecorder(store::DataStore& ds, Duration min_write_interval = std::chrono::minutes(1),
                  size_t max_queued = 1024, size_t max_tracked = 100000);
  ~LastUseRecorder();  // Stop()
  LastUseRecorder(const LastUseRecorder&) = delete;
  LastUseRecorder& operator=(const LastUseRecorder&) = delete;

  // Records a use at `at` and returns the previous use known in memory (nullopt for none).
  std::optional<Time> Touch(std::string_view token_id, Time at);
  // Writes what is queued, then ends the writer. Idempotent.
  void Stop();
  // Blocks until the queue is empty and no write is running. For tests.
  void FlushForTest();

 private:
  struct Entry {
    Time seen;
    std::optional<Time> written;
  };
  void Run();

  store::DataStore& ds_;
  const Duration min_write_interval_;
  const size_t max_queued_;
  const size_t max_tracked_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::deque<std::pair<std::string, Time>> queue_;     // guarded by mu_
  bool writing_ = false;                               // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread writer_;
};

// Revokes expired tokens in the background, one audit record "api_token_revoked" (actor
// "system") per token. Start/Stop are serialised; SweepOnce may run at any time.
class TokenSweeper {
 public:
  TokenSweeper(store::DataStore& ds, Duration interval,
               std::shared_ptr<const Clock> clock = nullptr);
  ~TokenSweeper();  // Stop()

  // Starts the sweep task (one sweep at once, then one per interval) unless it runs; the task
  // ends with ctx or Stop.
  void Start(const Context& ctx);
  // Ends the task and waits for it; a later Start starts a new one.
  void Stop();
  // One pass over every account's tokens; returns the number revoked. Throws the store's error
  // of listing the accounts; other failures are logged and skipped.
  int SweepOnce(const Context& ctx);

 private:
  store::DataStore& ds_;
  const Duration interval_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex stop_mu_;
  std::unique_ptr<CancelSource> stop_;  // guarded by stop_mu_; present while running
  std::thread task_;                    // guarded by stop_mu_
};

}  // namespace dovretan::auth
