// The relying-party side of the external OpenID Connect identity provider: discovery, the
// provider's RSA signing keys, ID-token validation, the authorization-code exchange, claim
// mapping to a role and provisioning of the local user record.
//
// HTTP exchanges use libcurl with a 10-second limit per exchange and answers capped at 1 MiB.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::auth {

inline constexpr size_t kMaxProviderAnswerBytes = 1 << 20;

struct DiscoveryDocument {
  std::string Issuer;
  std::string JWKSURI;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
};

// Reads "<issuer without trailing slashes>/.well-known/openid-configuration". Throws
// InvalidArgument("OIDC issuer is empty"), Unavailable("OIDC discovery failed for <url>: ..."),
// InvalidArgument("parsing OIDC discovery document from <url>: ...") and
// InvalidArgument("OIDC discovery document from <url> is missing jwks_uri").
DiscoveryDocument DiscoverOIDC(std::string_view issuer);

// Keeps the provider's signing keys by key id and validates its ID tokens.
// Thread-safe: lookups share a read lock; at most one key load runs at a time.
class JWKSValidator {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock;  // the system clock when null
    Duration min_refresh_interval = std::chrono::seconds(30);
  };
  JWKSValidator(std::string issuer, std::string client_id);
  JWKSValidator(std::string issuer, std::string client_id, Options options);

  // Discovery, then the first key load. The discovered issuer must equal the configured one
  // (trailing "/" ignored): otherwise FailedPrecondition. Throws what DiscoverOIDC and the key
  // load throw.
  void Init();

  // The key filed under kid. A miss triggers one key load unless a miss triggered one within
  // the minimum refresh interval (then "unknown key ID: <kid>"), whatever its outcome;
  // concurrent misses share one load. After a
  // load: "unknown key ID after refresh: <kid>"; a failed load "refreshing JWKS: ...". All
  // thrown as Unauthenticated.
  std::shared_ptr<const jwt::RSAPublicKey> GetKey(std::string_view kid);

  // Validates an ID token: RS256/RS384/RS512 only, a non-empty "kid" naming a loaded key, a
  // good signature, "exp" required and in the future, "nbf" not in the future, "iss" equal to
  // the discovered issuer, "aud" (text or list) holding the client id. Returns the claims.
  // Throws Unauthenticated.
  jwt::Json ValidateToken(std::string_view token);

  const std::string& Issuer() const { return issuer_; }
  std::string AuthorizationEndpoint() const;
  std::string TokenEndpoint() const;
  // Number of key loads attempted so far (Init's included). For tests.
  int KeyLoadsForTest() const;

 private:
  void RefreshKeys();

  const std::string issuer_;
  const std::string client_id_;
  const std::shared_ptr<const Clock> clock_;
  const Duration min_refresh_interval_;

  mutable std::shared_mutex mu_;
  std::string discovered_issuer_;  // guarded by mu_
  std::string jwks_uri_;           // guarded by mu_
  std::string authz_endpoint_;     // guarded by mu_
  std::string token_endpoint_;     // guarded by mu_
  std::map<std::string, std::shared_ptr<const jwt::RSAPublicKey>, std::less<>> keys_;  // mu_
  std::optional<Time> last_attempt_;  // guarded by mu_: start of the latest miss-triggered load
  int loads_ = 0;                     // guarded by mu_

  std::mutex refresh_mu_;  // held while a key load runs (single flight)
};

struct TokenResponse {
  std::string IDToken;
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
};

// Trades an authorization code and its PKCE verifier for tokens (form POST, client secret in
// the body only when not empty). Throws FailedPrecondition("OAuth token endpoint is not
// configured"), Unavailable("token exchange request failed: ..."),
// Unauthenticated("token endpoint returned HTTP <n>: <body>"),
// InvalidArgument("parsing token response: ...") and
// InvalidArgument("token response missing id_token").
TokenResponse ExchangeCode(const Context& ctx, std::string_view token_endpoint,
                           std::string_view client_id, std::string_view client_secret,
                           std::string_view code, std::string_view code_verifier,
                           std::string_view redirect_uri);

// Turns ID-token claims into a role slug by the stored claim mappings. Stateless.
class ClaimMapper {
 public:
  ClaimMapper(store::DataStore& ds, std::string default_role)
      : ds_(ds), default_role_(std::move(default_role)) {}
  // The role of the highest-priority matching mapping (the first listed on a tie), else the
  // default role; a store failure gives the default role. May be "".
  std::string ResolveRole(const Context& ctx, const jwt::Json& claims) const;

 private:
  store::DataStore& ds_;
  const std::string default_role_;
};

// The value at a dotted path of the claims, or nullptr.
const jwt::Json* GetClaimValue(const jwt::Json& claims, std::string_view path);

// Finds or creates the local user of an external identity. Returns nullopt (no user) for an
// empty e-mail, an inactive existing user, a lookup failure other than not-found, a missing
// user while require_approval is set, or a failed create. An existing user gets the role and
// (non-empty) name; the last active administrator keeps the "admin" role.
std::optional<models::User> ProvisionExternalUser(const Context& ctx, store::DataStore& ds,
                                                  std::string_view email, std::string_view name,
                                                  bool require_approval, std::string_view role,
                                                  Time now = Time::Now());

}  // namespace dovretan::auth
