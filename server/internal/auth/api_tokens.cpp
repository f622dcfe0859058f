/*
 * Issues API tokens for service accounts, checks them when presented, records their last use and
 * retires expired ones. Mint and Verify meet in the digest: Mint stores the hash of the raw token,
 * and Verify hashes what it is given and looks that up. LastUseRecorder takes uses through Touch
 * into a bounded queue, which one writer thread empties into the store. TokenSweeper revokes
 * expired tokens from its own thread, but Verify tests expiry itself, so it refuses an expired
 * token even before a sweep reaches it.
 */
#include "server/internal/auth/api_tokens.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/logging/logging.h"

namespace dovretan::auth {
namespace {

std::string FailureText(APITokenFailure reason) {
  switch (reason) {
    case APITokenFailure::kMalformed:
      return "api token: malformed (missing dvsat_ prefix or wrong length)";
    case APITokenFailure::kNotRecognised:
      return "api token: not recognised";
    case APITokenFailure::kRevoked:
      return "api token: revoked";
    case APITokenFailure::kExpired:
      return "api token: expired";
    case APITokenFailure::kAccountInactive:
      return "api token: owning service account is inactive";
  }
  // Reached only for a value that is none of the enumerators.
  return "api token: refused";
}

// True for an empty string, so the caller must check the length; Verify does so first and passes
// exactly 64 characters.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

APITokenError::APITokenError(APITokenFailure reason)
    : Error(Code::kUnauthenticated, FailureText(reason)), reason_(reason) {}

std::string HashRawToken(std::string_view raw) { return Sha256Hex(raw); }

// Unset lists count as empty. The result follows the order of the token's list, with "*" expanded
// where it stands. Token {"*", "collectors:read"} with account {"collectors:read", "roles:read"}
// gives {"collectors:read", "roles:read"}: the star adds both, and the second "collectors:read" is
// skipped as a duplicate.
std::vector<std::string> EffectivePermissions(const models::APIToken& token,
                                              const models::ServiceAccount& account) {
  const std::vector<std::string> none;
  const auto& own = token.permissions ? *token.permissions : none;
  const auto& allowed = account.permissions ? *account.permissions : none;
  auto in = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // Tested before the loop, so a token "*" under an account "*" stays "*".
  if (in(allowed, "*")) return own;
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!in(out, p)) out.push_back(p);
  };
  for (const std::string& p : own) {
    if (p == "*") {
      for (const std::string& a : allowed) add(a);
    } else if (in(allowed, p)) {
      add(p);
    }
  }
  return out;
}

APITokenService::APITokenService(store::DataStore& ds, std::shared_ptr<const Clock> clock)
    : ds_(ds), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

MintResult APITokenService::Mint(const Context& ctx, std::string_view service_account_id,
                                 std::string_view label,
                                 const std::vector<std::string>& permissions,
                                 std::optional<Time> expires_at) {
  if (service_account_id.empty()) throw Error::InvalidArgument("Mint: ServiceAccountID required");
  if (label.empty()) throw Error::InvalidArgument("Mint: Label required");
  if (permissions.empty()) {
    throw Error::InvalidArgument(
        "Mint: Permissions required (empty-scope tokens rejected by design)");
  }
  // Declared outside the try block because the fields below need it after the lookup.
  models::ServiceAccount account;
  try {
    account = ds_.ServiceAccounts().Get(ctx, service_account_id);
  } catch (...) {
    throw WrapCurrent("Mint: resolve service account");
  }
  if (!account.isActive) {
    throw Error::FailedPrecondition("Mint: service account " + GoQuote(account.name) +
                                    " is inactive — re-activate before minting");
  }
  std::string body;
  try {
    // 32 bytes give 64 hex characters; with the 6 of the prefix that makes the 70 that Verify
    // demands.
    body = RandomHex(32);
  } catch (...) {
    throw WrapCurrent("Mint: entropy");
  }
  MintResult out;
  out.RawToken = std::string(kAPITokenPrefix) + body;
  // A reference into the result, so the caller receives the same record that is handed to the
  // store.
  models::APIToken& t = out.Token;
  t.serviceAccountId = account.id;
  t.label = std::string(label);
  t.tokenHash = HashRawToken(out.RawToken);
  // The first 14 characters are "dvsat_" and 8 of the random ones, enough to tell tokens apart in
  // a list or an audit record without keeping the raw token.
  t.prefix = out.RawToken.substr(0, kAPITokenShownPrefix);
  t.permissions = permissions;
  t.createdAt = clock_->Now();
  t.expiresAt = expires_at;
  try {
    ds_.APITokens().Create(ctx, t);
  } catch (...) {
    throw WrapCurrent("Mint: persist");
  }
  return out;
}

// The first failed check decides the reason, so the order matters to callers: a token both revoked
// and expired is reported as kRevoked.
VerifyResult APITokenService::Verify(const Context& ctx, std::string_view raw) {
  // Malformed input is refused before any hashing or store access.
  if (raw.size() != kAPITokenLength || !raw.starts_with(kAPITokenPrefix) ||
      !IsLowerHex(raw.substr(kAPITokenPrefix.size()))) {
    throw APITokenError(APITokenFailure::kMalformed);
  }
  std::string digest = HashRawToken(raw);
  VerifyResult out;
  try {
    out.Token = ds_.APITokens().FindByHash(ctx, digest);
  } catch (const Error& e) {
    if (e.IsNotFound()) throw APITokenError(APITokenFailure::kNotRecognised);
    throw e.Wrap("Verify: store lookup");
  }
  // Refuses a record whose stored digest differs from the computed one, whatever FindByHash
  // matched on.
  if (!ConstantTimeEqual(out.Token.tokenHash, digest)) {
    throw APITokenError(APITokenFailure::kNotRecognised);
  }
  if (out.Token.revoked) throw APITokenError(APITokenFailure::kRevoked);
  // The comparison is strict: a token is still accepted at the exact moment of its expiry.
  // SweepOnce uses the same rule.
  if (out.Token.expiresAt && *out.Token.expiresAt < clock_->Now()) {
    throw APITokenError(APITokenFailure::kExpired);
  }
  try {
    out.ServiceAccount = ds_.ServiceAccounts().Get(ctx, out.Token.serviceAccountId.Hex());
  } catch (const Error& e) {
    // A token whose account was deleted gets the same reason as an unknown token.
    if (e.IsNotFound()) throw APITokenError(APITokenFailure::kNotRecognised);
    throw e.Wrap("Verify: resolve service account");
  }
  if (!out.ServiceAccount.isActive) throw APITokenError(APITokenFailure::kAccountInactive);
  return out;
}

void APITokenService::UpdateLastUsed(const Context& ctx, std::string_view token_id, Time at) {
  ds_.APITokens().UpdateLastUsed(ctx, token_id, at);
}

// ---- LastUseRecorder ----

LastUseRecorder::LastUseRecorder(store::DataStore& ds, Duration min_write_interval,
                                 size_t max_queued, size_t max_tracked)
    : ds_(ds),
      min_write_interval_(min_write_interval),
      max_queued_(max_queued),
      max_tracked_(max_tracked),
      writer_([this] { Run(); }) {}

LastUseRecorder::~LastUseRecorder() { Stop(); }

// Works on memory alone under mu_ and leaves the store to Run. The first use of an id creates its
// entry and returns nullopt; later uses return the time seen before.
std::optional<Time> LastUseRecorder::Touch(std::string_view token_id, Time at) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token_id);
  if (it == entries_.end()) {
    if (entries_.size() >= max_tracked_) {
      // Forget the entries not seen within the write interval; when none qualify, start over.
      std::erase_if(entries_,
                    [&](const auto& kv) { return at - kv.second.seen >= min_write_interval_; });
      if (entries_.size() >= max_tracked_) entries_.clear();
    }
    it = entries_.emplace(std::string(token_id), Entry{at, std::nullopt}).first;
    if (queue_.size() < max_queued_ && !stopping_) {
      it->second.written = at;
      queue_.emplace_back(std::string(token_id), at);
      cv_.notify_one();
    }
    return std::nullopt;
  }
  Time previous = it->second.seen;
  // Uses may arrive out of order, so the time seen only moves forward.
  if (at > it->second.seen) it->second.seen = at;
  // With a one-minute interval and a write queued at t0, uses up to 59 seconds later queue
  // nothing, and one at 61 seconds does. When the queue is full, written keeps its old value, so
  // the next use qualifies again.
  if ((!it->second.written || at - *it->second.written >= min_write_interval_) &&
      queue_.size() < max_queued_ && !stopping_) {
    it->second.written = at;
    queue_.emplace_back(std::string(token_id), at);
    cv_.notify_one();
  }
  return previous;
}

// The writer's loop. It holds mu_ except during the store call, and after Stop it goes on until
// the queue is empty.
void LastUseRecorder::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto [id, at] = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, because the queue may already be empty while this write is
    // still running; FlushForTest needs both conditions.
    writing_ = true;
    lock.unlock();
    try {
      ds_.APITokens().UpdateLastUsed(Context::Background().WithTimeout(std::chrono::seconds(2)), id,
                                     at);
    } catch (const std::exception& e) {
      // A failed write is not queued again; the entry counts as written until the interval has
      // passed.
      logging::Debug("auth: api-token last-use write failed", {{"token", id}, {"err", e.what()}});
    }
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

void LastUseRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void LastUseRecorder::FlushForTest() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

// ---- TokenSweeper ----

TokenSweeper::TokenSweeper(store::DataStore& ds, Duration interval,
                           std::shared_ptr<const Clock> clock)
    : ds_(ds), interval_(interval), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

TokenSweeper::~TokenSweeper() { Stop(); }

// A second call does nothing while stop_ is set. That also holds after ctx has ended the task, so
// Stop must come before a new Start.
void TokenSweeper::Start(const Context& ctx) {
  std::lock_guard lock(stop_mu_);
  if (stop_) return;
  stop_ = std::make_unique<CancelSource>(ctx);
  logging::Info("auth.TokenSweeper: started", {{"interval", FormatDuration(interval_)}});
  Context task_ctx = stop_->context();
  task_ = std::thread([this, task_ctx] {
    // An exception leaving a thread function would terminate the process, so failures of a sweep
    // are logged and the loop goes on.
    try {
      SweepOnce(task_ctx);
    } catch (const std::exception& e) {
      logging::Warn("auth.TokenSweeper: initial sweep failed", {{"err", e.what()}});
    }
    while (task_ctx.SleepFor(interval_)) {
      try {
        SweepOnce(task_ctx);
      } catch (const std::exception& e) {
        logging::Warn("auth.TokenSweeper: sweep failed", {{"err", e.what()}});
      }
    }
  });
}

// Joins while holding stop_mu_, so a concurrent Start waits until the old task has ended. The task
// must therefore never take stop_mu_.
void TokenSweeper::Stop() {
  std::lock_guard lock(stop_mu_);
  if (!stop_) return;
  stop_->Cancel();
  if (task_.joinable()) task_.join();
  stop_.reset();
}

int TokenSweeper::SweepOnce(const Context& ctx) {
  std::vector<models::ServiceAccount> accounts = ds_.ServiceAccounts().List(ctx);
  // Read once, so the whole pass judges expiry by the same moment.
  Time now = clock_->Now();
  int count = 0;
  for (const auto& account : accounts) {
    std::vector<models::APIToken> tokens;
    try {
      tokens = ds_.APITokens().ListByServiceAccount(ctx, account.id.Hex());
    } catch (const std::exception& e) {
      logging::Warn("auth.TokenSweeper: list tokens failed",
                    {{"serviceAccount", account.name}, {"err", e.what()}});
      continue;
    }
    for (const auto& token : tokens) {
      // Skipping revoked tokens keeps a later pass from auditing the same token again.
      if (token.revoked || !token.expiresAt || !(*token.expiresAt < now)) continue;
      std::string id = token.id.Hex();
      try {
        // Revoking comes first, so an audit record is written only for a token whose revocation
        // succeeded.
        ds_.APITokens().Revoke(ctx, id);
      } catch (const std::exception& e) {
        logging::Warn("auth.TokenSweeper: revoke failed", {{"token", id}, {"err", e.what()}});
        continue;
      }
      models::AuditLog entry;
      entry.id = ObjectID::New();
      entry.action = "api_token_revoked";
      entry.actorId = "system";
      entry.actorEmail = "system";
      entry.resource = "APIToken";
      entry.resourceId = id;
      entry.createdAt = clock_->Now();
      entry.details = {{"reason", "expired"},
                       {"serviceAccount", account.name},
                       {"prefix", token.prefix},
                       {"label", token.label}};
      try {
        ds_.AuditLogs().Create(ctx, entry);
      } catch (const std::exception& e) {
        logging::Warn("auth.TokenSweeper: audit write failed", {{"token", id}, {"err", e.what()}});
      }
      // Counts revocations, including those whose audit record could not be written.
      ++count;
    }
  }
  if (count > 0) logging::Info("auth.TokenSweeper: revoked expired tokens", {{"count", count}});
  return count;
}

}  // namespace dovretan::auth
