// Local login: e-mail and password against the stored users, and the server's own session token
// (a JWT signed with HMAC-SHA256 under jwt.secret) that the web UI and API clients present.
//
// LocalService holds no mutable state; every method may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/time.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::auth {

// The claims of a verified session token.
struct SessionClaims {
  std::string id;  // the user's record id (24 hex)
  std::string email;
  std::string name;
  std::string role;  // "" when the claim is missing or not a text
};

// Verifies a session token: HS256/HS384/HS512 under secret, "exp" required and in the future,
// "nbf" (when present) not in the future, a text "id" claim. Other claims are taken only when
// they are texts. Throws Unauthenticated for every refusal.
SessionClaims ValidateSessionToken(std::string_view token, std::string_view secret, Time now);

class LocalService {
 public:
  // ds must outlive the service. A null clock means the system clock.
  LocalService(store::DataStore& ds, std::string jwt_secret, Duration token_expiry,
               std::shared_ptr<const Clock> clock = nullptr);

  // Checks the e-mail (exactly as given) and password. Every refusal - unknown e-mail, wrong
  // password, store failure - throws Unauthenticated("invalid credentials"); a disabled account
  // with the right password throws PermissionDenied("account is disabled"). An unknown e-mail
  // costs one bcrypt comparison like a known one, so the answer time does not tell them apart.
  std::string Login(const Context& ctx, std::string_view email, std::string_view password);

  // A session token for the user: claims id, email, name, role, iat and exp (iat + expiry).
  std::string IssueToken(const models::User& user) const;

  // A fresh token from the user's current record. Throws NotFound("user not found") for any
  // lookup failure and PermissionDenied("account is disabled") for an inactive user.
  std::string RefreshToken(const Context& ctx, std::string_view user_id);

  // Replaces the password after checking the current one. Throws NotFound("user not found"),
  // InvalidArgument("current password is incorrect"), InvalidArgument("hashing password: ...")
  // for an unusable new password (empty, over 72 bytes), or the store's update error.
  void ChangePassword(const Context& ctx, std::string_view user_id, std::string_view current,
                      std::string_view replacement);

  Duration token_expiry() const { return token_expiry_; }

 private:
  store::DataStore& ds_;
  const std::string jwt_secret_;
  const Duration token_expiry_;
  const std::shared_ptr<const Clock> clock_;
};

// Start-up's reading of auth.tokenExpiry: 24 hours when empty, unparsable or not positive.
Duration TokenExpiryFromSetting(std::string_view text);

}  // namespace dovretan::auth
