/*
 * Answers permission questions and turns them into request guards. Role lists are copied from the
 * store into a map that is swapped in whole under a mutex, and each role check takes a reference
 * to the current map and searches it without the lock. The permission guards all go through Guard,
 * which asks for a principal first and for the permission second. Their handlers keep a pointer to
 * the RBAC object, so it has to outlive them. The readiness guard at the end stands apart and
 * depends only on its two callbacks.
 */
#include "server/internal/api/middleware/auth_guards.h"

#include <algorithm>

#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::middleware {
namespace {

// "*" counts only as a whole entry: a list holding "collectors:*" grants the literal name
// "collectors:*" but not "collectors:read". An empty list grants nothing.
bool ListGrants(const std::vector<std::string>& list, std::string_view permission) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& p) { return p == "*" || p == permission; });
}

}  // namespace

// Starts with an empty map instead of a null pointer, so UserHas can look up a role before the
// first load; such a lookup is simply refused.
RBAC::RBAC(store::DataStore& ds) : ds_(ds), snapshot_(std::make_shared<Snapshot>()) {}

RBAC::~RBAC() {
  // Cancel has to come before join, since the retry loop could otherwise go on for as long as
  // loads fail. The thread uses this object and must end before its members do.
  if (retry_stop_) retry_stop_->Cancel();
  if (retry_.joinable()) retry_.join();
}

void RBAC::LoadRoles(const Context& ctx) {
  std::vector<models::Role> roles = ds_.Roles().List(ctx);
  // The map is filled before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<Snapshot>();
  // A role stored without a permission list gets an empty one and is refused everything, like an
  // unknown role.
  for (auto& r : roles) (*next)[r.slug] = r.permissions.value_or(std::vector<std::string>{});
  std::lock_guard lock(mu_);
  snapshot_ = std::move(next);
}

void RBAC::InitialLoad(const Context& ctx, Duration retry_interval) {
  try {
    LoadRoles(ctx);
    return;
  } catch (const std::exception& e) {
    logging::Error("RBAC: initial role load failed", {{"err", e.what()}});
  }
  retry_stop_ = std::make_unique<CancelSource>(ctx);
  Context task = retry_stop_->context();
  retry_ = std::thread([this, task, retry_interval] {
    // Sleeps before the first retry because a load has just failed; a false return means the
    // context ended.
    while (task.SleepFor(retry_interval)) {
      try {
        LoadRoles(task);
        logging::Info("RBAC: roles loaded after retry");
        return;
      } catch (const std::exception& e) {
        logging::Warn("RBAC: role load retry failed", {{"err", e.what()}});
      }
    }
  });
}

void RBAC::ReloadAfterMutation() {
  try {
    LoadRoles(Context::Background());
  } catch (const std::exception& e) {
    logging::Error("RBAC: reload roles after mutation failed", {{"err", e.what()}});
  }
}

bool RBAC::UserHas(const UserClaims* user, std::string_view permission) const {
  if (user == nullptr) return false;
  // A service account with an empty list also stops here and is refused; its Role is not
  // consulted.
  if (user->IsServiceAccount() || !user->Permissions.empty()) {
    return ListGrants(user->Permissions, permission);
  }
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps this map alive even if LoadRoles replaces the snapshot during the
    // search.
    snap = snapshot_;
  }
  auto it = snap->find(user->Role);
  return it != snap->end() && ListGrants(it->second, permission);
}

Middleware RBAC::Guard(std::function<std::string(http::verb)> permission) const {
  return [this, permission = std::move(permission)](Handler next) -> Handler {
    return [this, permission, next = std::move(next)](Request& req, Response& res) {
      auto user = GetUser(req);
      if (!user)
        return respond::Error(res, respond::Status::unauthorized, "Authentication required");
      if (!UserHas(user.get(), permission(req.Method()))) {
        return respond::Error(res, respond::Status::forbidden, "Insufficient permissions");
      }
      next(req, res);
    };
  };
}

Middleware RBAC::RequirePermission(std::string permission) const {
  return Guard([permission = std::move(permission)](http::verb) { return permission; });
}

Middleware RBAC::RequireResourcePermission(std::string resource) const {
  return Guard(
      [resource = std::move(resource)](http::verb m) { return ResourcePermission(resource, m); });
}

std::string VerbOf(http::verb method) {
  switch (method) {
    case http::verb::post:
      return "create";
    case http::verb::put:
    case http::verb::patch:
      return "update";
    case http::verb::delete_:
      return "delete";
    default:
      return "read";
  }
}

std::string ResourcePermission(std::string_view resource, http::verb method) {
  return std::string(resource) + ":" + VerbOf(method);
}

Middleware RequireGitopsReady(GitopsReadiness readiness) {
  auto r = std::make_shared<GitopsReadiness>(std::move(readiness));
  return [r](Handler next) -> Handler {
    return [r, next = std::move(next)](Request& req, Response& res) {
      http::verb m = req.Method();
      // Read methods pass before IsActive is called, so they do not depend on the git state.
      if (m == http::verb::get || m == http::verb::head || m == http::verb::options ||
          r->IsActive(req.ctx)) {
        return next(req, res);
      }
      respond::Json body;
      body["code"] = "GITOPS_NOT_READY";
      body["error"] =
          "Git repository not configured. Set up the git connection in Settings → GitOps before "
          "making configuration changes.";
      body["hint"] = "/settings/gitops";
      body["mode"] = r->Mode(req.ctx);
      body["success"] = false;
      res.result(respond::Status::service_unavailable);
      res.set(http::field::content_type, "application/json");
      res.body() = respond::EncodeJSON(body) + "\n";
      res.prepare_payload();
    };
  };
}

}  // namespace dovretan::api::middleware
