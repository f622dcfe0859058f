/*
 * Serves the roles and the fixed catalog of permissions that a role editor can offer. A create or
 * update merges the body onto a role, checks the slug and then that the caller holds each
 * permission the merged role would have, and only then writes to the store. After a successful
 * write the handlers call Changed() and then write an audit record; a refusal or failure leaves by
 * exception before either. Get, update and delete share one lookup that accepts an identifier or a
 * slug.
 */
#include "server/internal/api/handlers/roles.h"

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/identity_rules.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

// Compared with a role's slug, not its name, so changing the display name does not affect the
// protection in update.
constexpr std::string_view kAdmin = "admin";

struct RoleIDInput {
  std::string id;
};
// Takes nothing from the path or query, so it has no InputParams specialization below.
struct RoleCreateInput {
  models::Map body;
};
struct RoleUpdateInput {
  std::string id;
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// Gives the codec the JSON member names for RolePermission. It has to be declared before the first
// Encode of that type, which is in RegisterOperations.
template <>
struct Schema<api::handlers::RolePermission> {
  using R = api::handlers::RolePermission;
  static constexpr std::string_view kName = "RolePermission";
  static constexpr auto kFields =
      std::make_tuple(F("key", &R::key), F("group", &R::group), F("label", &R::label));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::RoleIDInput;
using handlers::RoleUpdateInput;
// Specializations belong in the namespace of the primary template, so the handlers namespace is
// closed around them.
template <>
struct InputParams<RoleIDInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &RoleIDInput::id));
};
template <>
struct InputParams<RoleUpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &RoleUpdateInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

// Built on the first call, which the language makes thread-safe for a local static, and not
// changed afterwards. The returned reference therefore stays valid and can be read without a lock.
const std::vector<RolePermission>& PermissionCatalog() {
  static const std::vector<RolePermission> catalog = [] {
    struct Group {
      const char* resource;
      const char* group;
      std::vector<std::pair<const char*, const char*>> verbs;
    };
    // The order of the groups and of the verbs within them is the order in which the permissions
    // are listed to clients.
    const std::vector<Group> groups = {
        {"collectors",
         "Collectors",
         {{"read", "View collectors"},
          {"create", "Create collectors"},
          {"update", "Update collectors"},
          {"delete", "Delete collectors"},
          {"command", "Send commands (restart, upgrade)"}}},
        {"sources",
         "Sources",
         {{"read", "View sources"},
          {"create", "Create sources"},
          {"update", "Update sources"},
          {"delete", "Delete sources"}}},
        {"destinations",
         "Destinations",
         {{"read", "View destinations"},
          {"create", "Create destinations"},
          {"update", "Update destinations"},
          {"delete", "Delete destinations"}}},
        {"routing",
         "Routing",
         {{"read", "View routing and pipelines"},
          {"create", "Create routes and outputs"},
          {"update", "Update routes and outputs"},
          {"delete", "Delete routes and outputs"}}},
        {"pipelines",
         "Pipelines",
         {{"read", "View pipeline templates"},
          {"create", "Create pipeline templates"},
          {"update", "Update pipeline templates"},
          {"delete", "Delete pipeline templates"},
          {"deploy", "Deploy pipeline config"}}},
        {"certificates",
         "Certificates",
         {{"read", "View certificates and tokens"},
          {"create", "Create enrollment tokens"},
          {"update", "Renew certificates"},
          {"delete", "Revoke certificates"}}},
        {"alerts",
         "Alerts",
         {{"read", "View alerts"},
          {"create", "Create alerts"},
          {"update", "Update alerts"},
          {"delete", "Delete alerts"}}},
        {"health", "Health", {{"read", "View system health and metrics"}}},
        {"settings", "Settings", {{"read", "View settings"}, {"update", "Update settings"}}},
        {"users",
         "Users",
         {{"read", "View users"},
          {"create", "Create users"},
          {"update", "Update users"},
          {"delete", "Delete users"}}},
        {"roles",
         "Roles",
         {{"read", "View roles"},
          {"create", "Create roles"},
          {"update", "Update roles"},
          {"delete", "Delete roles"}}},
        {"service_accounts",
         "Service Accounts",
         {{"read", "View service accounts and tokens"},
          {"create", "Create service accounts, mint tokens"},
          {"update", "Update service accounts"},
          {"delete", "Delete service accounts, revoke tokens"}}},
        {"audit", "Audit", {{"read", "View audit log"}}},
    };
    std::vector<RolePermission> out;
    for (const auto& g : groups) {
      for (const auto& [verb, label] : g.verbs) {
        // Flattens the table to one entry per verb: "collectors" with {"read", "View collectors"}
        // becomes key "collectors:read", group "Collectors", label "View collectors".
        out.push_back({std::string(g.resource) + ":" + verb, g.group, label});
      }
    }
    return out;
  }();
  return catalog;
}

namespace {

// Merges the members of body onto role. A member of the wrong type answers 400.
void MergeIntoRole(models::Map body, models::Role& role) {
  // Callers pass a local role, so a body that fails halfway leaves the stored role untouched.
  try {
    DecodeBodyOnto(std::move(body), role);
  } catch (const std::exception& e) {
    throw Error400(std::string("invalid role body: ") + e.what());
  }
}

}  // namespace

void RolesHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Roles"};
  using middleware::GetUser;

  // Shared by get, update and delete. The handlers capture it by value because this local is gone
  // once RegisterOperations returns; the captured `this` means the RolesHandler must outlive the
  // routes.
  auto find = [this](const Context& ctx, const std::string& id) -> models::Role {
    // A failure here is swallowed on purpose of the fallback: text that is no identifier, such as
    // "admin", gets its second chance as a slug below.
    try {
      return ds_.Roles().Get(ctx, id);
    } catch (const std::exception&) {
    }
    try {
      return ds_.Roles().GetBySlug(ctx, id);
    } catch (const std::exception&) {
      throw Error404("Role not found");
    }
  };
  // 403 unless the writer holds every permission the role would hold.
  auto require_held = [this](const Request& req, const models::Role& role) {
    // Kept in a variable so that the user object stays alive while FirstUnheld works on the raw
    // pointer.
    auto caller = GetUser(req);
    // A role without a permission list counts as one with an empty list. The result carries a
    // single permission, so a caller lacking several learns of one per attempt.
    if (auto missing = FirstUnheld(rbac_, caller.get(),
                                   role.permissions.value_or(std::vector<std::string>{}))) {
      throw NewError(403, "cannot grant permission you do not hold", {*missing});
    }
  };

  // Answers from the static catalog and does not touch the store.
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/permissions",
       .operation_id = "list-role-permissions",
       .summary = "List all permission strings grouped by resource (for the role editor UI)",
       .tags = tags},
      [](Request&, NoInput&) -> OrderedJson {
        OrderedJson list = OrderedJson::array();
        for (const auto& p : PermissionCatalog()) {
          list.push_back(models::codec::Encode<OrderedJson>(p));
        }
        OrderedJson data;
        data["permissions"] = std::move(list);
        return Ok(std::move(data));
      });

  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/",
                                  .operation_id = "list-roles",
                                  .summary = "List roles",
                                  .tags = tags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   std::vector<models::Role> roles;
                                   try {
                                     roles = ds_.Roles().List(req.ctx);
                                   } catch (const std::exception& e) {
                                     throw Error500("list roles", {e.what()});
                                   }
                                   return EncodedList(roles);
                                 });

  Register<RoleCreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-role",
       .summary = "Create a role",
       .tags = tags,
       .status = 201},
      [this, require_held](Request& req, RoleCreateInput& in) -> OrderedJson {
        models::Role role;
        // The role starts empty, so members the body leaves out keep their defaults.
        MergeIntoRole(std::move(in.body), role);
        // The slug is one of the two keys by which a role is looked up, so a role without one is
        // refused before the permission check and the write.
        if (role.slug.empty()) throw Error400("invalid role body: slug is required");
        // Without this, a caller allowed to create roles could put permissions into a role that
        // they do not hold themselves.
        require_held(req, role);
        // Identifier and times are set after the merge, so values for them in the body have no
        // effect.
        role.id = ObjectID::New();
        role.createdAt = role.updatedAt = Time::Now();
        try {
          ds_.Roles().Create(req.ctx, role);
        } catch (const Error& e) {
          // A taken slug is the caller's conflict, not a server failure.
          if (e.IsDuplicate()) throw Error409("create role", {e.what()});
          // A role the store finds invalid is likewise the caller's mistake; the remaining kinds
          // of Error become 500.
          if (e.IsInvalidArgument()) throw Error400("create role", {e.what()});
          throw Error500("create role", {e.what()});
        } catch (const std::exception& e) {
          throw Error500("create role", {e.what()});
        }
        // Reached only when the store accepted the role, so a refused request causes neither this
        // call nor an audit record.
        Changed();
        AuditCtx(ds_, req.ctx, "role_created", "Role",
                 models::Map{{"slug", role.slug}, {"name", role.name}}, role.id.Hex());
        return Ok(models::codec::Encode<OrderedJson>(role));
      });

  Register<RoleIDInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}",
       .operation_id = "get-role",
       .summary = "Get a role by id or slug",
       .tags = tags},
      [find](Request& req, RoleIDInput& in) -> OrderedJson {
        // The lookup throws the 404 itself, so there is no empty result to handle here.
        return Ok(models::codec::Encode<OrderedJson>(find(req.ctx, in.id)));
      });

  Register<RoleUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{id}",
       .operation_id = "update-role",
       .summary = "Update a role (the built-in admin role cannot be modified)",
       .tags = tags},
      [this, find, require_held](Request& req, RoleUpdateInput& in) -> OrderedJson {
        // Works on a copy of the stored role: members missing from the body keep their stored
        // values, and nothing is saved until Update.
        models::Role role = find(req.ctx, in.id);
        // Has to run before the merge: otherwise a patch of {"slug":"x"} on the admin role would
        // hide its slug from the check below and go through.
        if (role.slug == kAdmin) throw NewError(403, "The admin role cannot be modified");
        MergeIntoRole(std::move(in.body), role);
        // The same test on the merged role stops the opposite case, a patch of {"slug":"admin"} on
        // another role.
        if (role.slug == kAdmin) throw NewError(403, "A role cannot be renamed to admin");
        // A patch may leave the slug out, but {"slug":""} would erase it and is refused.
        if (role.slug.empty()) throw Error400("invalid role body: slug is required");
        // Looks at the merged role, not just at what the body changes. A caller who lacks a
        // permission the role already has cannot even rename it, unless the same patch removes
        // that permission.
        require_held(req, role);
        role.updatedAt = Time::Now();
        try {
          ds_.Roles().Update(req.ctx, role);
        } catch (const Error& e) {
          // Happens when the patch changes the slug to one another role has; it answers 409 as on
          // create.
          if (e.IsDuplicate()) throw Error409("update role", {e.what()});
          throw Error500("update role", {e.what()});
        } catch (const std::exception& e) {
          throw Error500("update role", {e.what()});
        }
        Changed();
        // The slug recorded is the one after the merge, so a rename is logged under the new slug.
        AuditCtx(ds_, req.ctx, "role_updated", "Role", models::Map{{"slug", role.slug}}, in.id);
        return Ok(models::codec::Encode<OrderedJson>(role));
      });

  Register<RoleIDInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-role",
       .summary = "Delete a role (built-in roles cannot be deleted)",
       .tags = tags},
      [this, find](Request& req, RoleIDInput& in) -> OrderedJson {
        // Loaded before the delete for two reasons: isDefault decides whether it is allowed, and
        // the audit record needs the slug once the role is gone.
        models::Role role = find(req.ctx, in.id);
        // Goes by the stored flag rather than the slug, so it covers other built-in roles besides
        // admin.
        if (role.isDefault) throw NewError(403, "Cannot delete built-in role");
        try {
          ds_.Roles().Delete(req.ctx, in.id);
        } catch (const std::exception& e) {
          throw Error500("delete role", {e.what()});
        }
        Changed();
        AuditCtx(ds_, req.ctx, "role_deleted", "Role", models::Map{{"slug", role.slug}}, in.id);
        return Deleted();
      });
}

}  // namespace dovretan::api::handlers
