/*
 * Trades a posted authorization code for a local session token. The callback is a chain of gates,
 * each of which answers and returns on refusal: configuration, body, redirect URI, exchange slot,
 * code exchange, ID token, e-mail, role, verified flag, provisioning, token minting. The order
 * matters, since cheap local checks come before the outbound call and the account is touched only
 * after the claims were validated and mapped to a role. The count of running exchanges is shared
 * by concurrent requests through ExchangeSlot.
 */
#include "server/internal/api/handlers/oauth.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/plain_body.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using Status = respond::Status;

// One text for both an unverified e-mail and an account that provisioning turns down, so the
// answer does not tell the two apart.
constexpr std::string_view kNotProvisioned =
    "Your account is not provisioned. Contact an administrator to be added to Dovretan.";

// The text claim under key, or "".
std::string TextClaim(const auth::jwt::Json& claims, const char* key) {
  // A claim of another type counts as absent, so callers need to test only for the empty string.
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Holds one of the handler's exchange slots while it lives; `taken` is false when all were in
// use.
class ExchangeSlot {
 public:
  ExchangeSlot(std::atomic<size_t>& in_flight, size_t limit) : in_flight_(in_flight) {
    // fetch_add returns the count before this caller: with a limit of 16 the 16th sees 15 and is
    // admitted, the 17th sees 16 and is refused. Counting and testing in one atomic step keeps two
    // callers from both getting the last slot.
    taken = in_flight_.fetch_add(1) < limit;
  }
  // Runs for refused slots too, because the constructor raised the count in both cases.
  ~ExchangeSlot() { in_flight_.fetch_sub(1); }
  // A copy would lower the count twice for one increment, and the unsigned counter could wrap.
  ExchangeSlot(const ExchangeSlot&) = delete;
  ExchangeSlot& operator=(const ExchangeSlot&) = delete;
  bool taken = false;

 private:
  std::atomic<size_t>& in_flight_;
};

}  // namespace

void OAuthHandler::Routes(Router& router) {
  // The route keeps a bare pointer to this handler, which must live as long as the router can call
  // it.
  router.Post("/oauth/callback", [this](Request& req, Response& res) { Callback(req, res); });
}

void OAuthHandler::Callback(Request& req, Response& res) {
  // The null tests guard the uses of jwks and mapper further down; local is tested where the token
  // is minted.
  if (opt_.auth_mode != "external" || opt_.jwks == nullptr || opt_.mapper == nullptr) {
    return respond::Error(res, Status::not_found, "External OIDC login is not enabled");
  }
  std::string problem;
  auto body = ParseObjectBody(req.msg.body(), &problem);
  std::string code, verifier, redirect_uri;
  if (body) {
    const std::initializer_list<std::pair<const char*, std::string*>> members = {
        {"code", &code}, {"code_verifier", &verifier}, {"redirect_uri", &redirect_uri}};
    // An absent or null member leaves its string empty for the required check below. A member of
    // another type drops the whole body, so {"code": 5} answers "Invalid request body".
    for (auto [key, out] : members) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) continue;
      if (!it->is_string()) {
        body.reset();
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (!body) return respond::Error(res, Status::bad_request, "Invalid request body");
  if (code.empty() || verifier.empty() || redirect_uri.empty()) {
    return respond::Error(res, Status::bad_request,
                          "code, code_verifier and redirect_uri are required");
  }
  // Checked before anything is sent to the provider: a code bound to another redirect URI
  // never leaves the server.
  if (!opt_.redirect_url.empty() && redirect_uri != opt_.redirect_url) {
    return respond::Error(res, Status::bad_request,
                          "redirect_uri does not match the configured redirect URL");
  }

  auth::TokenResponse tokens;
  {
    // The enclosing block limits the slot to the exchange itself: it is freed before token
    // validation and store work, and on the early returns as well.
    ExchangeSlot slot(exchanges_, opt_.max_exchanges);
    if (!slot.taken) {
      logging::Warn("oidc code exchange refused: too many in flight",
                    {{"limit", opt_.max_exchanges}});
      res.set(http::field::retry_after, "1");
      return respond::Error(res, Status::service_unavailable,
                            "Too many logins in progress; try again shortly");
    }
    try {
      tokens = auth::ExchangeCode(req.ctx, opt_.token_url, opt_.client_id, opt_.client_secret, code,
                                  verifier, redirect_uri);
    } catch (const std::exception& e) {
      logging::Warn("oidc code exchange failed", {{"error", e.what()}});
      return respond::Error(res, Status::unauthorized, "Authorization code exchange failed");
    }
  }

  auth::jwt::Json claims;
  try {
    claims = opt_.jwks->ValidateToken(tokens.IDToken);
  } catch (const std::exception& e) {
    logging::Warn("oidc id_token validation failed", {{"error", e.what()}});
    return respond::Error(res, Status::unauthorized, "Invalid ID token from identity provider");
  }

  const std::string email = TextClaim(claims, "email");
  std::string name = TextClaim(claims, "name");
  if (name.empty()) name = TextClaim(claims, "preferred_username");
  if (email.empty()) {
    return respond::Error(res, Status::unauthorized,
                          "Identity provider did not return an email claim");
  }

  // Resolved before provisioning, so a login without a matching role creates no user.
  const std::string role = opt_.mapper->ResolveRole(req.ctx, claims);
  if (role.empty()) {
    return respond::Error(res, Status::forbidden,
                          "No role mapping matched your account — access denied");
  }

  // An address the provider marks as unverified must not reach (or create) a local account.
  auto verified = claims.find("email_verified");
  if (verified != claims.end() && verified->is_boolean() && !verified->get<bool>()) {
    logging::Warn("oidc login refused: the provider marks the e-mail unverified",
                  {{"email", email}});
    return respond::Error(res, Status::forbidden, kNotProvisioned);
  }
  std::optional<models::User> user =
      auth::ProvisionExternalUser(req.ctx, ds_, email, name, opt_.require_approval, role);
  if (!user) return respond::Error(res, Status::forbidden, kNotProvisioned);

  std::string token;
  try {
    // Thrown inside the try so that a missing service ends like a failed mint: logged, then 500.
    if (opt_.local == nullptr) throw Error::FailedPrecondition("no session token service");
    token = opt_.local->IssueToken(*user);
  } catch (const std::exception& e) {
    logging::Error("failed to mint session token after oidc login", {{"error", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to issue session token");
  }

  // Comes after minting, so a success is recorded only when there is a token to hand out.
  AuditLogin(ds_, req, true, email);
  // Keys in lexicographic order (nlohmann::json sorts them).
  nlohmann::json answer = {
      {"token", token},
      {"user",
       {{"id", user->id.Hex()},
        {"email", user->email},
        {"name", user->name},
        {"role", user->role}}},
  };
  res.result(Status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = respond::EncodeJSON(respond::Json(answer)) + "\n";
  // Last, because it derives the payload headers from the finished body.
  res.prepare_payload();
}

}  // namespace dovretan::api::handlers
