/*
 * Answers login and session requests. Login decodes the body, asks the throttler, calls the local
 * account service, and tells the throttler and the audit log the outcome before it answers. Me,
 * ChangePassword and Refresh work on the user attached to the request and answer 401 when there is
 * none. Password change and refresh also require local mode and a local service. Failures of the
 * store or the service are caught here and turned into an answer.
 */
#include "server/internal/api/handlers/auth.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using Status = respond::Status;

// A bare JSON object with one text member, followed by a line break.
void Bare(Response& res, Status status, const char* key, const std::string& value) {
  res.result(status);
  res.set(http::field::content_type, "application/json");
  // The body must be complete, line break included, before prepare_payload, which derives the
  // content length from it.
  res.body() = respond::EncodeJSON(respond::Json{{key, value}}) + "\n";
  res.prepare_payload();
}

// Reads the first JSON value of the body. nullopt when there is none or it is not valid JSON.
std::optional<nlohmann::json> FirstValue(const std::string& body) {
  // Extraction from a stream stops after one value, so text after the object is ignored, where
  // json::parse on the whole string would reject it. An empty body throws and ends as nullopt.
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return value;
}

// The text members of a request object; false when the value is neither an object nor null or
// when a named member is not a text (the request cannot be decoded).
bool TextMembers(const nlohmann::json& v,
                 std::initializer_list<std::pair<const char*, std::string*>> out) {
  // A null body counts as an object without members; Login then answers that the fields are
  // required, not that the body is invalid.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto [name, dst] : out) {
    auto it = v.find(name);
    // A missing or null member leaves its target untouched, so callers start with empty strings
    // and test for those.
    if (it == v.end() || it->is_null()) continue;
    // Targets handled earlier in the loop may already be filled, so the outputs must not be used
    // after false.
    if (!it->is_string()) return false;
    *dst = it->get<std::string>();
  }
  return true;
}

}  // namespace

std::string RetryAfterSeconds(Duration wait) {
  // The cast truncates: 299900 ms gives 299, and 200 ms gives 0, which the next line raises to 1.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::to_string(s <= 0 ? 1 : s);
}

// These lambdas and those in Routes capture this, so the handler must outlive the router.
void AuthHandler::PublicRoutes(Router& router) {
  router.Post("/login", [this](Request& req, Response& res) { Login(req, res); });
  router.Post("/local/login", [this](Request& req, Response& res) { Login(req, res); });
}

void AuthHandler::Routes(Router& router, std::vector<Guard> guards) {
  RouteOptions opts{.guards = std::move(guards)};
  router.Get(
      "/me", [this](Request& req, Response& res) { Me(req, res); }, opts);
  router.Get(
      "/permissions", [this](Request& req, Response& res) { Permissions(req, res); }, opts);
  router.Post(
      "/change-password", [this](Request& req, Response& res) { ChangePassword(req, res); }, opts);
  router.Get(
      "/refresh", [this](Request& req, Response& res) { Refresh(req, res); }, opts);
}

void AuthHandler::Login(Request& req, Response& res) {
  if (local_ == nullptr)
    return respond::Error(res, Status::not_found, "Local login is not enabled");
  auto value = FirstValue(req.msg.body());
  std::string email, username, password;
  if (!value ||
      !TextMembers(*value, {{"email", &email}, {"username", &username}, {"password", &password}})) {
    return respond::Error(res, Status::bad_request, "Invalid request body");
  }
  // A filled email wins over username. The reference points to one of the local strings, which
  // live until the method returns.
  const std::string& identifier = email.empty() ? username : email;
  if (identifier.empty() || password.empty()) {
    return respond::Error(res, Status::bad_request, "Email and password are required");
  }
  const std::string address = middleware::ClientIP(req);
  // The throttle is asked before the password is tried, so during a block even the right password
  // is refused.
  auth::ThrottleDecision decision = throttler_.Check(address, identifier);
  if (!decision.allowed) {
    // The refusal is audited as a failed login but not reported to the throttler, so retrying
    // during a block does not lengthen it.
    res.set(http::field::retry_after, RetryAfterSeconds(decision.wait));
    Bare(res, Status::too_many_requests, "error",
         "Too many login attempts. Please try again later.");
    AuditLogin(ds_, req, false, identifier);
    return;
  }
  std::string token;
  try {
    token = local_->Login(req.ctx, identifier, password);
  } catch (const std::exception&) {
    // Whatever the service throws leads to the same 401 text, so the client cannot tell an unknown
    // account from a wrong password or an inactive account.
    throttler_.RecordFailure(address, identifier);
    AuditLogin(ds_, req, false, identifier);
    return Bare(res, Status::unauthorized, "error", "Invalid credentials");
  }
  // Clears the earlier failures for this address and identifier; otherwise old typing errors would
  // count towards a later block.
  throttler_.RecordSuccess(address, identifier);
  AuditLogin(ds_, req, true, identifier);
  Bare(res, Status::ok, "token", token);
}

// Reads the role from the store at each call. A role without a permission list and a failed lookup
// both give an empty list, so an error removes permissions and never adds them.
std::vector<std::string> AuthHandler::PermissionsOfRole(const Context& ctx,
                                                        const std::string& role) {
  try {
    return ds_.Roles().GetBySlug(ctx, role).permissions.value_or(std::vector<std::string>{});
  } catch (const std::exception& e) {
    logging::Warn("role lookup failed; failing closed", {{"role", role}, {"err", e.what()}});
    return {};
  }
}

void AuthHandler::Me(Request& req, Response& res) {
  auto user = middleware::GetUser(req);
  if (!user) return respond::Error(res, Status::unauthorized, "Not authenticated");
  // A service account brings its permissions in its claims. For other users the claims' list is
  // ignored and the stored role decides.
  std::vector<std::string> perms =
      user->IsServiceAccount() ? user->Permissions : PermissionsOfRole(req.ctx, user->Role);
  respond::Json data;
  data["id"] = user->ID;
  data["email"] = user->Email;
  data["name"] = user->Name;
  data["role"] = user->Role;
  // Set up front so that a user without permissions gets [] and not null.
  data["permissions"] = respond::Json::array();
  for (auto& p : perms) data["permissions"].push_back(p);
  respond::Success(res, data);
}

void AuthHandler::Permissions(Request& req, Response& res) {
  respond::Json roles = respond::Json::array();
  try {
    for (const auto& r : ds_.Roles().List(req.ctx)) {
      roles.push_back({{"key", r.slug},
                       {"name", r.name},
                       {"description", r.description},
                       {"permissionCount", r.permissions ? r.permissions->size() : 0}});
    }
  } catch (const std::exception& e) {
    logging::Warn("listing roles failed", {{"err", e.what()}});
    // A failed listing still answers success, with an empty list; the reset drops entries added
    // before the exception.
    roles = respond::Json::array();
  }
  respond::Success(res, respond::Json{{"roles", roles}});
}

void AuthHandler::ChangePassword(Request& req, Response& res) {
  // Both conditions are needed: a local service may exist while another mode is configured, and
  // local mode may come without a service.
  if (auth_mode_ != "local" || local_ == nullptr) {
    return respond::Error(res, Status::not_found,
                          "Password change is only available in local auth mode");
  }
  auto user = middleware::GetUser(req);
  if (!user) return respond::Error(res, Status::unauthorized, "Not authenticated");
  auto value = FirstValue(req.msg.body());
  std::string old_password, new_password;
  if (!value ||
      !TextMembers(*value, {{"oldPassword", &old_password}, {"newPassword", &new_password}})) {
    return respond::Error(res, Status::bad_request, "Invalid request body");
  }
  if (old_password.empty() || new_password.empty()) {
    return respond::Error(res, Status::bad_request, "Old and new password are required");
  }
  try {
    // The account id comes from the request's user, not from the body. The service refuses by
    // throwing, and its message becomes the text of the 400 answer.
    local_->ChangePassword(req.ctx, user->ID, old_password, new_password);
  } catch (const std::exception& e) {
    return respond::Error(res, Status::bad_request, e.what());
  }
  respond::Success(res, respond::Json{{"message", "Password changed"}});
}

void AuthHandler::Refresh(Request& req, Response& res) {
  if (auth_mode_ != "local" || local_ == nullptr) {
    return respond::Error(res, Status::not_found,
                          "Token refresh is only available in local auth mode");
  }
  auto user = middleware::GetUser(req);
  if (!user) return respond::Error(res, Status::unauthorized, "Not authenticated");
  std::string token;
  try {
    // The new token is issued by user id; the service throws when it refuses, for instance for an
    // account that has since become inactive.
    token = local_->RefreshToken(req.ctx, user->ID);
  } catch (const std::exception&) {
    return respond::Error(res, Status::internal_server_error, "Failed to refresh token");
  }
  respond::Success(res, respond::Json{{"token", token}});
}

}  // namespace dovretan::api::handlers
