/*
 * Translates invitation requests into calls of the invites service, and the service's results and
 * refusals into envelope answers. Create checks the role and the caller's own permissions before
 * it calls the service; Check and Accept leave the judgement of the token to the service and share
 * WriteInviteError for its refusals. Create, Revoke and Accept write their audit entry after the
 * service call has succeeded, so a refused request leaves none. Accept then returns a session
 * token when a login is possible.
 */
#include "server/internal/api/handlers/invites.h"

#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/identity_rules.h"
#include "server/internal/api/handlers/plain_body.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/api/rest.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using Status = respond::Status;
using invites::InviteError;
using K = InviteError::Kind;

// The text members of a request object; false when the body is no JSON object or a named member
// is present, not null and not a text.
bool ReadTexts(const std::string& text,
               std::initializer_list<std::pair<const char*, std::string*>> out) {
  // The parser's own account of the problem stays here; callers answer one fixed text for every
  // bad body.
  std::string problem;
  auto body = ParseObjectBody(text, &problem);
  if (!body) return false;
  // Members are copied one after another, so a false return may leave earlier ones already filled.
  // Both callers return at once in that case and never use them.
  for (auto [name, dst] : out) {
    auto it = body->find(name);
    // An absent or null member leaves the target as it was, here an empty text, so callers test
    // for empty and not for presence.
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *dst = it->get<std::string>();
  }
  return true;
}

// The answers of check and accept to the service's refusals.
void WriteInviteError(Response& res, const std::exception& err) {
  // The kind is found by a cast because callers pass on whatever they caught as a plain
  // std::exception; anything that is no InviteError goes straight to the logged 500 below.
  if (const auto* e = dynamic_cast<const InviteError*>(&err)) {
    switch (e->kind()) {
      // Both kinds get the same answer, so the response does not tell whether a token was badly
      // formed or just not on record.
      case K::kMalformedToken:
      case K::kUnknownToken:
        return respond::Error(res, Status::bad_request, "Invite link is invalid");
      case K::kExpired:
        return respond::Error(res, Status::gone,
                              "Invite link has expired — ask your administrator for a fresh one");
      case K::kAccepted:
        return respond::Error(res, Status::conflict, "Invite has already been accepted");
      case K::kRevoked:
        return respond::Error(res, Status::gone, "Invite was cancelled by your administrator");
      case K::kActiveUser:
        return respond::Error(res, Status::conflict, "An account with this email already exists");
      case K::kPasswordInvalid:
        return respond::Error(res, Status::bad_request, "A password of 1 to 72 bytes is required");
      default:
        break;
    }
  }
  // Reached by foreign exceptions and by kinds without a case above. The detail goes to the log,
  // while the client gets a general text.
  logging::Warn("invites: unexpected error", {{"err", err.what()}});
  respond::Error(res, Status::internal_server_error, "Failed to process invite");
}

}  // namespace

// Paths are relative to the mount point. The routes capture this, so the handler must live as long
// as the router can call them.
void InvitesHandler::AdminRoutes(Router& router) {
  router.Post("/", [this](Request& req, Response& res) { Create(req, res); });
  router.Get("/", [this](Request& req, Response& res) { List(req, res); });
  router.Delete("/{id}", [this](Request& req, Response& res) { Revoke(req, res); });
}

void InvitesHandler::PublicRoutes(Router& router) {
  router.Get("/check", [this](Request& req, Response& res) { Check(req, res); });
  router.Post("/accept", [this](Request& req, Response& res) { Accept(req, res); });
}

void InvitesHandler::Create(Request& req, Response& res) {
  std::string email, role;
  if (!ReadTexts(req.msg.body(), {{"email", &email}, {"role", &role}})) {
    return respond::Error(res, Status::bad_request, "Invalid request body");
  }
  if (email.empty()) return respond::Error(res, Status::bad_request, "Email is required");
  // The default is set before the role checks, so an omitted role passes through the same checks
  // as a named one.
  if (role.empty()) role = "viewer";
  auto caller = middleware::GetUser(req);
  try {
    if (!RoleExists(ds_, req.ctx, role)) {
      return respond::Error(res, Status::bad_request, "Role does not exist: " + role);
    }
    // Done before the service is called, so a refused caller leaves no invitation behind.
    // FirstUnheld yields one permission of the role that the caller lacks, and the 403 names it.
    if (auto missing = FirstUnheld(rbac_, caller.get(), RolePermissions(ds_, req.ctx, role))) {
      return respond::Forbidden(res, "cannot grant permission you do not hold: " + *missing);
    }
  } catch (const std::exception& e) {
    logging::Warn("invites.create: role lookup failed", {{"err", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to send invite");
  }
  invites::InviteResult r;
  try {
    // Without a known principal the inviter is recorded as an empty id.
    r = svc_.Invite(req.ctx, email, role, caller ? caller->ID : "");
  } catch (const InviteError& e) {
    // These texts are worded for the inviting administrator, so WriteInviteError, which speaks to
    // the invited person, is not used here. The InviteError handler must stand before the
    // std::exception one, which would otherwise catch it first.
    switch (e.kind()) {
      case K::kEmailRequired:
        return respond::Error(res, Status::bad_request, "Email is required");
      case K::kActiveUser:
        return respond::Error(res, Status::conflict,
                              "An active user already exists for this email");
      case K::kPendingInvite:
        return respond::Error(res, Status::conflict,
                              "A pending invite already exists for this email");
      case K::kNoBaseURL:
        return respond::Error(res, Status::internal_server_error,
                              "Invite flow not configured (server PublicBaseURL missing)");
      default:
        break;
    }
    logging::Warn("invites.create: unexpected error", {{"err", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to send invite");
  } catch (const std::exception& e) {
    logging::Warn("invites.create: unexpected error", {{"err", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to send invite");
  }
  // Records the email and role but not the link, which carries the raw token.
  Audit(ds_, req, "invite_created", "UserInvite", r.invite.id.Hex(),
        models::Map{{"email", r.invite.email}, {"role", r.invite.role}});
  respond::Json data;
  data["id"] = r.invite.id.Hex();
  data["email"] = r.invite.email;
  data["role"] = r.invite.role;
  data["expiresAt"] = r.invite.expiresAt.RFC3339();
  data["inviteUrl"] = r.url;
  respond::Success(res, std::move(data));
}

void InvitesHandler::List(Request& req, Response& res) {
  std::vector<models::UserInvite> list;
  try {
    list = ds_.UserInvites().List(req.ctx);
  } catch (const std::exception& e) {
    return respond::Error(res, Status::internal_server_error, e.what());
  }
  respond::Json data = respond::Json::array();
  for (auto& inv : list) {
    // Changes only the local copy that is about to be encoded; it must happen before Encode, or
    // the digest would be in the answer.
    inv.tokenHash.clear();  // the member stays, as an empty text
    data.push_back(models::codec::Encode<respond::Json>(inv));
  }
  respond::Success(res, std::move(data));
}

void InvitesHandler::Revoke(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  try {
    svc_.Revoke(req.ctx, id);
  } catch (const InviteError& e) {
    // On this route the kind means that no invitation has the id in the path, hence 404 rather
    // than the 400 given for a bad link.
    if (e.kind() == K::kUnknownToken) {
      return respond::Error(res, Status::not_found, "Invite not found");
    }
    logging::Warn("invites.revoke: unexpected error", {{"err", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to revoke invite");
  } catch (const std::exception& e) {
    logging::Warn("invites.revoke: unexpected error", {{"err", e.what()}});
    return respond::Error(res, Status::internal_server_error, "Failed to revoke invite");
  }
  Audit(ds_, req, "invite_revoked", "UserInvite", id);
  // A 204 answer has no body. The payload is prepared last because its length fields are worked
  // out from the status and the body.
  res.result(Status::no_content);
  res.body().clear();
  res.prepare_payload();
}

void InvitesHandler::Check(Request& req, Response& res) {
  // A missing parameter is passed on as an empty token, so it is the service that refuses it and
  // WriteInviteError that answers.
  const std::string token = rest_detail::QueryValue(req.raw_query, "token").value_or("");
  try {
    invites::CheckResult c = svc_.Check(req.ctx, token);
    respond::Json data;
    data["email"] = c.email;
    data["expiresAt"] = c.expiresAt.RFC3339();
    respond::Success(res, std::move(data));
  } catch (const std::exception& e) {
    WriteInviteError(res, e);
  }
}

void InvitesHandler::Accept(Request& req, Response& res) {
  std::string token, password, name;
  if (!ReadTexts(req.msg.body(), {{"token", &token}, {"password", &password}, {"name", &name}})) {
    return respond::Error(res, Status::bad_request, "Invalid request body");
  }
  models::User user;
  try {
    user = svc_.Accept(req.ctx, token, password, name).user;
  } catch (const std::exception& e) {
    return WriteInviteError(res, e);
  }
  std::string session;
  // The user exists by now, so a login failure is logged and not returned: an error would make a
  // completed acceptance look failed. The session then stays empty, as it does without a local
  // service. Login takes the email from the new user record, since the request carries none.
  if (local_ != nullptr) {
    try {
      session = local_->Login(req.ctx, user.email, password);
    } catch (const std::exception& e) {
      logging::Warn("invite-accept: user created but auto-login JWT failed",
                    {{"userId", user.id.Hex()}, {"err", e.what()}});
    }
  }
  Audit(ds_, req, "invite_accepted", "User", user.id.Hex(),
        models::Map{{"email", user.email}, {"role", user.role}});
  // Members are picked one by one, so nothing else in the user record reaches the answer.
  respond::Json u;
  u["id"] = user.id.Hex();
  u["email"] = user.email;
  u["name"] = user.name;
  u["role"] = user.role;
  respond::Json data;
  data["token"] = session;
  data["user"] = std::move(u);
  respond::Success(res, std::move(data));
}

}  // namespace dovretan::api::handlers
