// Who is calling: the principal of an HTTP request and the middleware steps that establish it.
//
//  - Auth: bearer authentication of the REST API, trying in order a service-account API token
//    ("dvsat_..."), a session token of the local login, and in external mode an ID token of the
//    identity provider. Session principals are re-checked against the user record (active flag
//    and current role) at most `user_recheck_ttl` old.
//  - ClaimMapperMiddleware: in external mode, gives an identity-provider principal its role from
//    the claim mappings and provisions the local user.
//  - OTLPBearerAuth: collector bearer tokens on the OTLP intake and the remote configuration.
//
// Refusals are written with the `respond` envelope. Failed API-token and OTLP attempts are
// audited through an AuditLimiter: one record per (action, reason, client address) per minute,
// written off the request path.
//
// The middlewares are safe to run concurrently; their settings are fixed at construction.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/api/http.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/auth/oidc.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::api::middleware {

// The authenticated principal of a request.
struct UserClaims {
  std::string ID;     // user record id, identity-provider "sub", or "sa:<account id>"
  std::string Email;  // "sa:<account name>" for a service account
  std::string Name;
  std::string Role;                      // role slug; empty for service accounts
  std::vector<std::string> Permissions;  // service accounts: the token's, within the account's

  bool IsServiceAccount() const { return ID.size() >= 3 && ID.starts_with("sa:"); }
  // {"id","email","name","role"[,"permissions" when not empty]}
  nlohmann::ordered_json ToJSON() const;
};

// The API token that authenticated a request.
struct TokenInfo {
  std::string TokenID;
  std::string TokenLabel;
  std::string CreatorUserID;
};

// The principal of the request or context, or null.
std::shared_ptr<UserClaims> GetUser(const Request& req);
std::shared_ptr<UserClaims> GetUserFromContext(const Context& ctx);
// Stores the principal in the request's context.
void SetUser(Request& req, std::shared_ptr<UserClaims> user);
// The "Authorization" header without a leading "Bearer "; the header as is otherwise.
std::string GetRawToken(const Request& req);
std::optional<TokenInfo> GetTokenInfoFromContext(const Context& ctx);
// The collector id stored by OTLPBearerAuth, or "".
std::string OTLPCollectorIDFromContext(const Context& ctx);
// A context carrying the collector id as OTLPBearerAuth stores it (handler tests and benchmarks).
Context WithOTLPCollectorID(const Context& ctx, std::string collectorId);
// Test and handler support: a context carrying principal and token info.
Context WithUser(const Context& ctx, std::shared_ptr<UserClaims> user,
                 std::optional<TokenInfo> token = std::nullopt);

// Writes audit records of refused credentials off the request path: at most one per
// (action, reason, client address) per window, the next one carrying "suppressed" = the number
// left out since. One writer thread; a full queue drops records. Thread-safe.
class AuditLimiter {
 public:
  AuditLimiter(store::DataStore& ds, std::shared_ptr<const Clock> clock = nullptr,
               Duration window = std::chrono::minutes(1), size_t max_queued = 1024);
  ~AuditLimiter();  // writes what is queued, then stops
  AuditLimiter(const AuditLimiter&) = delete;
  AuditLimiter& operator=(const AuditLimiter&) = delete;

  // Offers a record; `reason` and `address` complete the limiting key with entry.action.
  void Offer(models::AuditLog entry, std::string_view reason, std::string_view address);
  // Waits until every accepted record is written. For tests.
  void FlushForTest();

 private:
  struct Slot {
    Time window_start;
    int64_t suppressed = 0;
  };
  void Run();

  store::DataStore& ds_;
  const std::shared_ptr<const Clock> clock_;
  const Duration window_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::map<std::string, Slot> slots_;   // guarded by mu_
  std::deque<models::AuditLog> queue_;  // guarded by mu_
  bool writing_ = false;                // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::thread writer_;
};

// Writes an audit record with an explicit actor (the router binds it to AuditActor).
using AuditTokenHook = std::function<void(const Context& ctx, const std::string& action,
                                          const std::string& actor, nlohmann::json details)>;

struct AuthConfig {
  std::string Mode;                            // "external" enables identity-provider tokens
  std::string JWTSecret;                       // HMAC key of session tokens
  auth::JWKSValidator* JWKS = nullptr;         // external mode only
  auth::APITokenService* APITokens = nullptr;  // when null, "dvsat_" tokens are not special
  auth::LastUseRecorder* LastUse = nullptr;    // records token use; none when null
  AuditTokenHook AuditToken;                   // "api_token_used"; none when empty
  AuditLimiter* DeniedAudit = nullptr;         // "api_token_use_denied"; none when null
  store::DataStore* Store = nullptr;           // re-check of session principals; none if null
  std::shared_ptr<const Clock> clock;          // the system clock when null
  Duration user_recheck_ttl = std::chrono::seconds(0);  // how old a user re-check may be
};

Middleware Auth(AuthConfig config);

// In external mode: maps the claims of a principal without a role to a role and provisions the
// local user (refusing "email_verified": false). See the header comment.
Middleware ClaimMapperMiddleware(const auth::ClaimMapper& mapper, store::DataStore& ds,
                                 bool require_approval);

// Writes a refused credential's answer (status 401 and the refusal's message) in the shape the
// protected protocol expects.
using RefusalWriter =
    std::function<void(Response& res, http::status status, std::string_view message)>;

// Collector bearer tokens; failures audited through limiter (may be null). Refusals are written
// by refuse, or with the `respond` envelope when it is empty.
Middleware OTLPBearerAuth(store::DataStore& ds, AuditLimiter* limiter,
                          RefusalWriter refuse = nullptr);

}  // namespace dovretan::api::middleware
