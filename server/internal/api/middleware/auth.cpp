/*
 * Establishes who sent an HTTP request from its Authorization header and hands the result on
 * through the request context. Auth stores a principal there; ClaimMapperMiddleware reads it, so
 * it has to run after Auth, and it changes a principal that has no role and is not a service
 * account. OTLPBearerAuth stands apart and stores a collector id instead. Each step either answers
 * the request itself or calls the next handler. Refused API and OTLP tokens go to an AuditLimiter,
 * where one thread does the store writes.
 */
#include "server/internal/api/middleware/auth.h"

#include "common/error.h"
#include "common/objectid.h"
#include "common/strings.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::middleware {
namespace {

// Context keys; the package prefix keeps them apart from every other component's keys.
constexpr char kUserKey[] = "dovretan.middleware.user";
constexpr char kTokenInfoKey[] = "dovretan.middleware.tokenInfo";
constexpr char kOTLPCollectorKey[] = "dovretan.middleware.otlp.collector.id";

constexpr std::string_view kBearer = "Bearer ";
constexpr Duration kTokenUseAuditGap = std::chrono::hours(1);
constexpr size_t kMaxCachedUsers = 10000;

using Status = respond::Status;

// A claim that is missing or not a string gives "", so a numeric "sub" does not throw and callers
// can test for empty to try another claim.
std::string TextClaim(const auth::jwt::Json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The message goes to the client, the reason into the audit record and its limiting key. Both
// point to string literals, so copies stay valid after the request.
struct APITokenRefusal {
  const char* message;
  const char* reason;
};

APITokenRefusal RefusalOf(auth::APITokenFailure f) {
  switch (f) {
    case auth::APITokenFailure::kRevoked:
      return {"API token revoked", "revoked"};
    case auth::APITokenFailure::kExpired:
      return {"API token expired", "expired"};
    case auth::APITokenFailure::kAccountInactive:
      return {"Service account is disabled", "sa_disabled"};
    case auth::APITokenFailure::kNotRecognised:
    case auth::APITokenFailure::kMalformed:
      break;
  }
  return {"API token not recognised", "not_found"};
}

// The state Auth keeps between requests: recently checked users.
class UserRecheck {
 public:
  UserRecheck(store::DataStore* ds, std::shared_ptr<const Clock> clock, Duration ttl)
      : ds_(ds), clock_(std::move(clock)), ttl_(ttl) {}

  // The user's current role when the user exists and is active; nullopt otherwise.
  std::optional<std::string> ActiveRole(const Context& ctx, const std::string& id) {
    // Without a store this gives the same nullopt as a refused user, so Auth asks enabled() first.
    if (ds_ == nullptr) return std::nullopt;
    // Taken before the store read, so an entry's age also covers the time the read took.
    Time now = clock_->Now();
    if (ttl_.count() > 0) {
      std::lock_guard lock(mu_);
      auto it = cache_.find(id);
      // A stored nullopt is a hit too: a missing or inactive user stays refused until the entry
      // ages out. With a ttl of 30 s, an entry checked at 12:00:00 still answers at 12:00:29, and
      // at 12:00:30 the store is asked again.
      if (it != cache_.end() && now - it->second.checked < ttl_) return it->second.role;
    }
    std::optional<std::string> role;
    try {
      // Read without holding mu_, so a slow store does not hold up lookups of other users. Two
      // requests missing on the same id may both read; the later write to the cache stands.
      models::User u = ds_->Users().Get(ctx, id);
      if (u.isActive) role = u.role;
    } catch (const Error& e) {
      // Not found is an answer and is cached below as nullopt. Another store error refuses this
      // request as well, since Auth treats nullopt as no access.
      if (!e.IsNotFound()) {
        logging::Warn("auth: user re-check failed", {{"err", e.what()}});
        return std::nullopt;  // not cached: the next request asks again
      }
    }
    if (ttl_.count() > 0) {
      std::lock_guard lock(mu_);
      // Bounds the map by emptying it completely; the cost is one new store read per user on their
      // next request.
      if (cache_.size() >= kMaxCachedUsers) cache_.clear();
      cache_[id] = Entry{role, now};
    }
    return role;
  }

  bool enabled() const { return ds_ != nullptr; }

 private:
  struct Entry {
    std::optional<std::string> role;
    Time checked;
  };
  store::DataStore* ds_;
  std::shared_ptr<const Clock> clock_;
  Duration ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;  // guarded by mu_
};

}  // namespace

nlohmann::ordered_json UserClaims::ToJSON() const {
  nlohmann::ordered_json j = {{"id", ID}, {"email", Email}, {"name", Name}, {"role", Role}};
  if (!Permissions.empty()) j["permissions"] = Permissions;
  return j;
}

// Returns the same object the context holds, not a copy. Code that wants to change it should copy
// it first, as ClaimMapperMiddleware does.
std::shared_ptr<UserClaims> GetUserFromContext(const Context& ctx) {
  const auto* v = ctx.Value<std::shared_ptr<UserClaims>>(kUserKey);
  return v ? *v : nullptr;
}

std::shared_ptr<UserClaims> GetUser(const Request& req) { return GetUserFromContext(req.ctx); }

void SetUser(Request& req, std::shared_ptr<UserClaims> user) {
  req.ctx = req.ctx.WithValue(kUserKey, std::move(user));
}

std::string GetRawToken(const Request& req) {
  std::string_view h = req.Header("Authorization");
  if (h.starts_with(kBearer)) h.remove_prefix(kBearer.size());
  return std::string(h);
}

std::optional<TokenInfo> GetTokenInfoFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TokenInfo>(kTokenInfoKey);
  return v ? std::optional<TokenInfo>(*v) : std::nullopt;
}

std::string OTLPCollectorIDFromContext(const Context& ctx) {
  const auto* v = ctx.Value<std::string>(kOTLPCollectorKey);
  return v ? *v : std::string();
}

Context WithOTLPCollectorID(const Context& ctx, std::string collectorId) {
  return ctx.WithValue(kOTLPCollectorKey, std::move(collectorId));
}

Context WithUser(const Context& ctx, std::shared_ptr<UserClaims> user,
                 std::optional<TokenInfo> token) {
  Context out = ctx.WithValue(kUserKey, std::move(user));
  // Without a token, token info already present in ctx stays visible in the result.
  if (token) out = out.WithValue(kTokenInfoKey, *token);
  return out;
}

// ---- AuditLimiter ----

AuditLimiter::AuditLimiter(store::DataStore& ds, std::shared_ptr<const Clock> clock,
                           Duration window, size_t max_queued)
    : ds_(ds),
      clock_(clock ? std::move(clock) : SystemClock::Default()),
      window_(window),
      max_queued_(max_queued),
      writer_([this] { Run(); }) {}

AuditLimiter::~AuditLimiter() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the writer cannot check its wait condition, miss the change and then
    // sleep through the notification. The join below then waits until Run has emptied the queue.
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// With a window of one minute, a refusal at 12:00:00 is queued, those at 12:00:20 and 12:00:40 are
// counted, and one at 12:01:05 is queued with "suppressed" = 2 and starts a new window.
void AuditLimiter::Offer(models::AuditLog entry, std::string_view reason,
                         std::string_view address) {
  // The separator keeps the parts apart; without it "ab" + "c" and "a" + "bc" would share one
  // slot.
  std::string key = entry.action + '\x1f' + std::string(reason) + '\x1f' + std::string(address);
  std::lock_guard lock(mu_);
  if (stopping_) return;
  Time now = clock_->Now();
  // Slots still limiting are kept. This has to come before try_emplace, because erasing afterwards
  // could remove the slot that `it` points to.
  if (slots_.size() >= 10000) {
    std::erase_if(slots_, [&](const auto& kv) { return now - kv.second.window_start >= window_; });
  }
  auto [it, fresh] = slots_.try_emplace(key, Slot{now, 0});
  Slot& slot = it->second;
  // A fresh slot starts at now, so its age of 0 lies inside the window; without the `fresh` test
  // the first record of a key would be counted as a repeat.
  if (!fresh && now - slot.window_start < window_) {
    slot.suppressed++;
    return;
  }
  if (slot.suppressed > 0) {
    // Indexing by key throws on JSON that is neither an object nor null, so other details are
    // replaced.
    if (!entry.details.is_object()) entry.details = nlohmann::json::object();
    entry.details["suppressed"] = slot.suppressed;
  }
  slot = Slot{now, 0};
  // Dropping the record rather than waiting for room keeps a slow store from blocking the request.
  if (queue_.size() >= max_queued_) return;
  queue_.push_back(std::move(entry));
  cv_.notify_one();
}

// Body of the writer thread. It holds mu_ except during the store write. writer_ is the last
// member declared, so the members used here are constructed before the thread starts.
void AuditLimiter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping_ is set, so records queued before the
    // stop are still handled first.
    if (queue_.empty()) return;
    models::AuditLog entry = std::move(queue_.front());
    queue_.pop_front();
    // Marks a record that has left the queue but is not yet written; otherwise FlushForTest could
    // return too early.
    writing_ = true;
    lock.unlock();
    try {
      // Uses a background context because the request that caused the record may be over by now.
      ds_.AuditLogs().Create(Context::Background().WithTimeout(std::chrono::seconds(5)), entry);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process, so a failed write is
      // logged and the loop goes on.
      logging::Warn("failed to write audit log", {{"action", entry.action}, {"error", e.what()}});
    }
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

void AuditLimiter::FlushForTest() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

// ---- Auth ----

Middleware Auth(AuthConfig config) {
  auto cfg = std::make_shared<AuthConfig>(std::move(config));
  // Must precede the UserRecheck below, which copies this pointer and calls it without a null
  // check.
  if (!cfg->clock) cfg->clock = SystemClock::Default();
  // Shared by the handlers this middleware wraps, so a user checked on one route is cached for the
  // others.
  auto recheck = std::make_shared<UserRecheck>(cfg->Store, cfg->clock, cfg->user_recheck_ttl);
  return [cfg, recheck](Handler next) -> Handler {
    return [cfg, recheck, next = std::move(next)](Request& req, Response& res) {
      std::string_view header = req.Header("Authorization");
      if (header.empty())
        return respond::Error(res, Status::unauthorized, "Missing Authorization header");
      if (!header.starts_with(kBearer)) {
        return respond::Error(res, Status::unauthorized, "Invalid Authorization format");
      }
      std::string token(header.substr(kBearer.size()));

      if (cfg->APITokens != nullptr && token.starts_with(auth::kAPITokenPrefix)) {
        // Three outcomes follow: `verified` passes the request on, `refusal` answers 401, and
        // neither being set, which is the malformed case, lets the token go on to the session and
        // identity-provider checks.
        std::optional<auth::VerifyResult> verified;
        std::optional<APITokenRefusal> refusal;
        try {
          verified = cfg->APITokens->Verify(req.ctx, token);
        } catch (const auth::APITokenError& e) {
          if (e.reason() != auth::APITokenFailure::kMalformed) refusal = RefusalOf(e.reason());
        } catch (const std::exception& e) {
          // The error text goes to the log, while the client gets a general message.
          logging::Warn("auth: api-token verify error", {{"err", e.what()}});
          refusal = APITokenRefusal{"Invalid API token", "invalid"};
        }
        if (verified) {
          const auto& tok = verified->Token;
          const auto& sa = verified->ServiceAccount;
          auto user = std::make_shared<UserClaims>();
          // Role stays empty for a service account; the "sa:" prefix is what makes
          // ClaimMapperMiddleware pass it through.
          user->ID = "sa:" + sa.id.Hex();
          user->Email = "sa:" + sa.name;
          user->Name = sa.name;
          user->Permissions = auth::EffectivePermissions(tok, sa);
          Time now = cfg->clock->Now();
          std::optional<Time> last = tok.lastUsedAt;
          if (cfg->LastUse != nullptr) {
            auto seen = cfg->LastUse->Touch(tok.id.Hex(), now);
            // The later of the stored time and the recorder's time counts as the last use.
            if (seen && (!last || *seen > *last)) last = seen;
          }
          // Audits a use with no known earlier one, or one at least an hour after the last. If
          // that was 09:10, a request at 10:09 leaves no record and one at 10:10 does.
          if (cfg->AuditToken && (!last || now - *last >= kTokenUseAuditGap)) {
            cfg->AuditToken(req.ctx, "api_token_used", "sa:" + sa.name,
                            {{"viaTokenId", tok.id.Hex()},
                             {"viaTokenLabel", tok.label},
                             {"creatorUserId", sa.createdBy}});
          }
          req.ctx =
              WithUser(req.ctx, std::move(user), TokenInfo{tok.id.Hex(), tok.label, sa.createdBy});
          return next(req, res);
        }
        if (refusal) {
          respond::Error(res, Status::unauthorized, refusal->message);
          if (cfg->DeniedAudit != nullptr) {
            // The record carries just this leading part, so the full token does not end up in the
            // audit log.
            std::string prefix = token.substr(0, auth::kAPITokenShownPrefix);
            models::AuditLog entry;
            entry.id = ObjectID::New();
            entry.action = "api_token_use_denied";
            entry.actorId = prefix;
            entry.actorEmail = prefix;
            entry.resource = "APIToken";
            entry.details = {{"reason", refusal->reason}, {"tokenPrefix", prefix}};
            entry.createdAt = cfg->clock->Now();
            // The prefix is not part of the limiting key: many different tokens refused for the
            // same reason from one address share one slot.
            cfg->DeniedAudit->Offer(std::move(entry), refusal->reason, ClientIP(req));
          }
          return;
        }
      }

      std::shared_ptr<UserClaims> user;
      try {
        auth::SessionClaims c =
            auth::ValidateSessionToken(token, cfg->JWTSecret, cfg->clock->Now());
        user = std::make_shared<UserClaims>(UserClaims{c.id, c.email, c.name, c.role, {}});
        if (recheck->enabled()) {
          auto role = recheck->ActiveRole(req.ctx, c.id);
          // Resetting the user throws nothing, so the identity-provider branch is skipped and a
          // valid session token of an inactive user ends in 401. Otherwise the stored role
          // replaces the token's, so a role change takes effect before the token expires.
          if (!role)
            user.reset();
          else
            user->Role = *role;
        }
      } catch (const Error&) {
        if (cfg->Mode == "external" && cfg->JWKS != nullptr) {
          try {
            auth::jwt::Json claims = cfg->JWKS->ValidateToken(token);
            // Role is left empty here, which is the sign for ClaimMapperMiddleware to resolve one.
            user = std::make_shared<UserClaims>();
            user->ID = TextClaim(claims, "sub");
            user->Email = TextClaim(claims, "email");
            user->Name = TextClaim(claims, "name");
            if (user->Name.empty()) user->Name = TextClaim(claims, "preferred_username");
          } catch (const Error&) {
            user.reset();
          }
        }
      }
      if (!user) return respond::Error(res, Status::unauthorized, "Invalid or expired token");
      SetUser(req, std::move(user));
      next(req, res);
    };
  };
}

// mapper and ds are captured by reference and must outlive the handlers built here.
Middleware ClaimMapperMiddleware(const auth::ClaimMapper& mapper, store::DataStore& ds,
                                 bool require_approval) {
  return [&mapper, &ds, require_approval](Handler next) -> Handler {
    return [&mapper, &ds, require_approval, next = std::move(next)](Request& req, Response& res) {
      auto current = GetUser(req);
      // A request without a principal is passed on too; this step does not authenticate.
      if (!current || !current->Role.empty() || current->IsServiceAccount()) return next(req, res);
      auth::jwt::Json claims;
      try {
        // Decode is given no key here, so this relies on Auth having accepted the same token
        // beforehand.
        claims = auth::jwt::Decode(GetRawToken(req)).claims;
      } catch (const Error&) {
        return respond::Error(res, Status::unauthorized, "Failed to parse token claims");
      }
      std::string role = mapper.ResolveRole(req.ctx, claims);
      if (role.empty()) {
        return respond::Error(res, Status::forbidden,
                              "No role mapping found for user — access denied");
      }
      // Works on a copy, since the current principal is shared with the context.
      auto user = std::make_shared<UserClaims>(*current);
      user->Role = role;
      if (user->Email.empty()) user->Email = TextClaim(claims, "email");
      if (user->Name.empty()) {
        user->Name = TextClaim(claims, "name");
        if (user->Name.empty()) user->Name = TextClaim(claims, "preferred_username");
      }
      // An address the provider marks as unverified must not take over a local account.
      auto verified = claims.find("email_verified");
      // Only an explicit boolean false counts as unverified; a token without the claim goes on to
      // provisioning.
      bool unverified =
          verified != claims.end() && verified->is_boolean() && !verified->get<bool>();
      std::optional<models::User> local;
      if (!unverified) {
        local = auth::ProvisionExternalUser(req.ctx, ds, user->Email, user->Name, require_approval,
                                            role);
      }
      // Reached both for an unverified address and when provisioning yields no user; the client
      // sees the same 403.
      if (!local) {
        return respond::Error(
            res, Status::forbidden,
            "External user not provisioned. Contact an administrator to be added to Dovretan.");
      }
      // Replaces the provider's "sub" with the local record's id, while the role stays the mapped
      // one.
      user->ID = local->id.Hex();
      SetUser(req, std::move(user));
      next(req, res);
    };
  };
}

Middleware OTLPBearerAuth(store::DataStore& ds, AuditLimiter* limiter, RefusalWriter refuse_as) {
  return [&ds, limiter, refuse_as](Handler next) -> Handler {
    return [&ds, limiter, refuse_as, next = std::move(next)](Request& req, Response& res) {
      // Audits, logs and answers one refusal. The reason is for the audit record and the log, the
      // message for the client. It captures by reference, so it must not outlive this request.
      auto refuse = [&](const char* reason, const char* message) {
        std::string ip = ClientIP(req);
        std::string ua(req.Header("User-Agent"));
        if (limiter != nullptr) {
          models::AuditLog entry;
          entry.id = ObjectID::New();
          entry.action = "otlp_auth_failed";
          entry.resource = "OTLPToken";
          entry.ip = ip;
          entry.createdAt = Time::Now();
          entry.details = {{"reason", reason},
                           {"path", req.path},
                           {"method", std::string(http::to_string(req.Method()))},
                           {"userAgent", ua},
                           {"remoteAddr", req.remote_addr}};
          limiter->Offer(std::move(entry), reason, ip);
        }
        // Outside the limiter, so repeats left out of the audit are still logged.
        logging::Warn("otlp.auth: rejected", {{"reason", reason}, {"ip", ip}, {"userAgent", ua}});
        if (refuse_as) return refuse_as(res, Status::unauthorized, message);
        respond::Error(res, Status::unauthorized, message);
      };
      std::string_view header = req.Header("Authorization");
      std::string token;
      if (header.starts_with(kBearer)) {
        token = std::string(TrimSpace(header.substr(kBearer.size())));
      }
      // A missing header, another scheme and "Bearer " followed by blanks all arrive here as an
      // empty token.
      if (token.empty()) {
        return refuse("missing_or_malformed_bearer", "OTLP ingest requires a Bearer token");
      }
      std::string collector_id;
      try {
        collector_id = ds.OTLPTokens().Verify(req.ctx, token);
      } catch (const Error& e) {
        // The two cases differ in the reason but not in the message, so the client cannot tell an
        // unknown token from another failure.
        return refuse(e.IsNotFound() ? "token_unknown_or_revoked_or_expired" : "token_invalid",
                      "OTLP ingest: invalid bearer token");
      }
      req.ctx = req.ctx.WithValue(kOTLPCollectorKey, collector_id);
      next(req, res);
    };
  };
}

}  // namespace dovretan::api::middleware
