/*
 * Signs users in against their stored password hash and issues and checks session tokens. Login
 * and RefreshToken load a user, refuse an inactive one and hand the record to IssueToken, which
 * signs with jwt_secret_. ValidateSessionToken must be given that same secret. It reads the token
 * and not the store, so its claims show the user as of issue; RefreshToken picks up later changes.
 */
#include "server/internal/auth/local_service.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/auth/password.h"

namespace dovretan::auth {
namespace {

// A hash of a random password made once per process: compared against when the e-mail is
// unknown, so that a miss costs the same bcrypt work as a wrong password.
const std::string& DecoyHash() {
  // The language runs this initialiser once even when several threads arrive together.
  static const std::string hash = HashPassword(RandomHex(16));
  return hash;
}

// Folds a missing claim and a non-text one into "", so a numeric role reads as no role.
std::string TextClaim(const jwt::Json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SessionClaims ValidateSessionToken(std::string_view token, std::string_view secret, Time now) {
  jwt::Decoded decoded = jwt::Decode(token);
  // VerifyHMAC would refuse such a token as well; testing here first gives the refusal its own
  // message.
  if (!jwt::kHMACAlgorithms.contains(decoded.alg)) {
    throw Error::Unauthenticated("unexpected signing method: " + decoded.alg);
  }
  if (!jwt::VerifyHMAC(decoded, secret)) throw Error::Unauthenticated("signature is invalid");
  // Runs after the signature check, so expiry is reported only for tokens signed with the secret.
  jwt::CheckTimes(decoded.claims, now, /*require_exp=*/true);
  SessionClaims out{TextClaim(decoded.claims, "id"), TextClaim(decoded.claims, "email"),
                    TextClaim(decoded.claims, "name"), TextClaim(decoded.claims, "role")};
  // TextClaim returns "" for a missing or non-text id, so this one test covers those and an empty
  // id.
  if (out.id.empty()) throw Error::Unauthenticated("token has no id claim");
  return out;
}

LocalService::LocalService(store::DataStore& ds, std::string jwt_secret, Duration token_expiry,
                           std::shared_ptr<const Clock> clock)
    : ds_(ds),
      jwt_secret_(std::move(jwt_secret)),
      token_expiry_(token_expiry),
      clock_(clock ? std::move(clock) : SystemClock::Default()) {}

std::string LocalService::Login(const Context& ctx, std::string_view email,
                                std::string_view password) {
  models::User user;
  bool found = false;
  // Any exception from the lookup leaves found false, so a store failure looks the same as an
  // unknown e-mail.
  try {
    user = ds_.Users().GetByEmail(ctx, email);
    found = true;
  } catch (const std::exception&) {
  }
  if (!found) {
    (void)CheckPassword(password, DecoyHash());
    throw Error::Unauthenticated("invalid credentials");
  }
  // The password is checked first so that "disabled" is told only to whoever knows it.
  bool match = !user.passwordHash.empty() ? CheckPassword(password, user.passwordHash)
                                          : (CheckPassword(password, DecoyHash()), false);
  // An account without a stored hash also ends here: the comma expression above runs the decoy
  // comparison, drops its result and yields false.
  if (!match) throw Error::Unauthenticated("invalid credentials");
  if (!user.isActive) throw Error::PermissionDenied("account is disabled");
  return IssueToken(user);
}

std::string LocalService::IssueToken(const models::User& user) const {
  int64_t iat = clock_->Now().Unix();
  // Drops fractions of a second, because iat and exp are whole seconds. With 24 hours and iat
  // 1000, exp is 1000 + 86400 = 87400.
  int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(token_expiry_).count();
  // ValidateSessionToken looks up id, email, name and role by these exact keys, so a rename must
  // be made in both places.
  nlohmann::ordered_json claims = {{"id", user.id.Hex()}, {"email", user.email},
                                   {"name", user.name},   {"role", user.role},
                                   {"iat", iat},          {"exp", iat + lifetime}};
  return jwt::SignHMAC("HS256", claims, jwt_secret_);
}

std::string LocalService::RefreshToken(const Context& ctx, std::string_view user_id) {
  models::User user;
  try {
    user = ds_.Users().Get(ctx, user_id);
  } catch (const std::exception&) {
    throw Error::NotFound("user not found");
  }
  if (!user.isActive) throw Error::PermissionDenied("account is disabled");
  return IssueToken(user);
}

void LocalService::ChangePassword(const Context& ctx, std::string_view user_id,
                                  std::string_view current, std::string_view replacement) {
  models::User user;
  try {
    user = ds_.Users().Get(ctx, user_id);
  } catch (const std::exception&) {
    throw Error::NotFound("user not found");
  }
  if (!CheckPassword(current, user.passwordHash)) {
    throw Error::InvalidArgument("current password is incorrect");
  }
  // Keeps the error code and only prefixes the message. Hashing comes before Update, so a refused
  // password leaves the stored record untouched.
  try {
    user.passwordHash = HashPassword(replacement);
  } catch (const Error& e) {
    throw Error(e.code(), "hashing password: " + e.message());
  }
  user.updatedAt = clock_->Now();
  ds_.Users().Update(ctx, user);
}

Duration TokenExpiryFromSetting(std::string_view text) {
  auto d = TryParseDuration(text);
  // Without the sign test, a zero or negative setting would produce tokens that are expired as
  // soon as they are issued.
  if (!d || d->count() <= 0) return std::chrono::hours(24);
  return *d;
}

}  // namespace dovretan::auth
