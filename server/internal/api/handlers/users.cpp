/*
 * Registers the user-administration routes: list, create, get, update, delete and password reset.
 * The writes share small checks kept as lambdas, and each refuses with its own status: 403 when
 * the caller lacks a permission, 409 when no active administrator would remain, 400 for a bad
 * request. Update, delete and the reset's write run check and write in one RunAtomically call, so
 * both work on the same record. Each write is audited once it has succeeded, and users pass
 * through UserJson before they are answered, which drops the password hash.
 */
#include "server/internal/api/handlers/users.h"

#include <optional>

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/identity_rules.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

constexpr std::string_view kAdmin = "admin";

struct UserCreateBody {
  std::string email;
  std::string name;
  std::string password;
  // May be left out; create-user then uses "viewer".
  std::string role;
};
struct UserCreateInput {
  UserCreateBody body;
};
struct UserIDInput {
  std::string id;
};
// An absent field stays nullopt and leaves the stored value alone, while a present one is applied,
// so isActive false differs from no isActive.
struct UserUpdateBody {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<bool> isActive;
};
struct UserUpdateInput {
  std::string id;
  UserUpdateBody body;
};
struct ResetPasswordBody {
  std::string password;
};
struct ResetPasswordInput {
  std::string id;
  ResetPasswordBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A template can be specialized only in a namespace that encloses it, hence the switch to models
// and api between the two halves of the handlers namespace. The specializations must also come
// before the Register calls that use them.
template <>
struct Schema<api::handlers::UserCreateBody> {
  using R = api::handlers::UserCreateBody;
  static constexpr std::string_view kName = "UserCreateInputBody";
  static constexpr auto kFields =
      std::make_tuple(F("email", &R::email), F("name", &R::name), F("password", &R::password),
                      F("role", &R::role, kOmitEmpty));
};
template <>
struct Schema<api::handlers::UserUpdateBody> {
  using R = api::handlers::UserUpdateBody;
  static constexpr std::string_view kName = "UserUpdateInputBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("role", &R::role), F("isActive", &R::isActive));
};
template <>
struct Schema<api::handlers::ResetPasswordBody> {
  using R = api::handlers::ResetPasswordBody;
  static constexpr std::string_view kName = "ResetPasswordInputBody";
  static constexpr auto kFields = std::make_tuple(F("password", &R::password));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::ResetPasswordInput;
using handlers::UserIDInput;
using handlers::UserUpdateInput;
template <>
struct InputParams<UserIDInput> {
  // The name must equal the placeholder in the route's path, "/{id}". The create input has no such
  // specialization because its route has no path parameter.
  static constexpr auto kParams = std::make_tuple(PathParam("id", &UserIDInput::id));
};
template <>
struct InputParams<UserUpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &UserUpdateInput::id));
};
template <>
struct InputParams<ResetPasswordInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &ResetPasswordInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

// Takes the user by value, so clearing the hash does not touch a caller's record.
OrderedJson UserJson(models::User u) {
  u.passwordHash.clear();  // never answered
  return models::codec::Encode<OrderedJson>(u);
}

OrderedJson Message(const char* text) {
  OrderedJson out;
  out["success"] = true;
  out["message"] = text;
  return out;
}

// The same user: both parse as object ids and are equal (letter case does not count).
bool SameID(std::string_view a, std::string_view b) {
  auto x = ObjectID::TryFromHex(a);
  auto y = ObjectID::TryFromHex(b);
  return x && y && *x == *y;
}

bool IsActiveAdmin(const models::User& u) { return u.isActive && u.role == kAdmin; }

// 400 for a password bcrypt cannot take.
void RequireUsablePassword(const std::string& password) {
  // size() counts bytes, not characters: 40 two-byte characters make 80 and are refused. bcrypt
  // reads no further than 72 bytes, so a longer password would match on its first 72 alone.
  if (password.size() > auth::kMaxPasswordBytes) {
    throw Error400("Password must be at most 72 bytes");
  }
  // A bcrypt library that reads the password as a C string would stop at the NUL.
  if (password.find('\0') != std::string::npos) throw Error400("Password must not contain NUL");
}

// Turns a hashing failure into a fixed 500 text, so no library message reaches the client.
std::string HashOr500(const std::string& password) {
  try {
    return auth::HashPassword(password);
  } catch (const std::exception&) {
    throw Error500("Failed to hash password");
  }
}

}  // namespace

// Builds the shared checks first, then one Register call per route. The handlers copy the lambdas
// they use, so these outlive this call, but all of them hold this, so the UsersHandler must live
// as long as the api can run them.
void UsersHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Users"};
  using middleware::GetUser;

  // Store failures of the permission checks are answered 500 with the step's fixed text.
  auto role_permissions = [this](const Context& ctx, std::string_view slug, const char* failure) {
    // failure is the calling route's own 500 text; the real cause goes to the log only.
    try {
      return RolePermissions(ds_, ctx, slug);
    } catch (const std::exception& e) {
      logging::Warn("users: role lookup failed", {{"role", std::string(slug)}, {"err", e.what()}});
      throw Error500(failure);
    }
  };
  // 403 unless the caller holds every permission of the target's role.
  auto require_acting = [this, role_permissions](const Context& ctx,
                                                 const middleware::UserClaims* caller,
                                                 const models::User& target, const char* failure) {
    // Judged by the target's stored role, so a caller cannot edit, delete or reset a user who
    // holds more than the caller does, even when the request leaves the role alone.
    if (auto missing = FirstUnheld(rbac_, caller, role_permissions(ctx, target.role, failure))) {
      throw NewError(403, "cannot manage a user whose role holds a permission you do not hold",
                     {*missing});
    }
  };
  // 400 unless the role exists; 403 unless the caller holds every permission of it.
  auto require_grant = [this, role_permissions](const Context& ctx,
                                                const middleware::UserClaims* caller,
                                                const std::string& role, const char* failure) {
    bool exists = false;
    try {
      exists = RoleExists(ds_, ctx, role);
    } catch (const std::exception& e) {
      logging::Warn("users: role lookup failed", {{"role", role}, {"err", e.what()}});
      throw Error500(failure);
    }
    // Existence comes first, so an unknown role is answered 400 before its permissions are asked
    // for.
    if (!exists) throw Error400("Role does not exist", {role});
    if (auto missing = FirstUnheld(rbac_, caller, role_permissions(ctx, role, failure))) {
      throw NewError(403, "cannot grant permission you do not hold", {*missing});
    }
  };
  // Refuses (409) when removing target from the active administrators leaves none. Runs inside
  // the write's transaction.
  auto require_other_admin = [this](const Context& ctx, const models::User& target) {
    std::vector<models::User> users;
    try {
      // Reads through the transaction's ctx, so the count and the write that follows see the same
      // state.
      users = ds_.Users().List(ctx);
    } catch (const std::exception& e) {
      logging::Warn("users: admin count failed", {{"err", e.what()}});
      // An unreadable list refuses the write, since the remaining administrators cannot be
      // counted.
      throw Error409("Failed to verify admin count");
    }
    for (const auto& u : users) {
      // The target is still stored as an active administrator here, so it must be skipped. With A
      // active and B inactive, removing A finds no one and is refused.
      if (u.id != target.id && IsActiveAdmin(u)) return;
    }
    throw Error409("Cannot leave system with zero admins. Promote another user to admin first.");
  };

  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/",
                                  .operation_id = "list-users",
                                  .summary = "List all users (password hashes scrubbed)",
                                  .tags = tags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   std::vector<models::User> users;
                                   try {
                                     users = ds_.Users().List(req.ctx);
                                   } catch (const std::exception& e) {
                                     logging::Warn("users: list failed", {{"err", e.what()}});
                                     throw Error500("Failed to list users");
                                   }
                                   OrderedJson data = OrderedJson::array();
                                   for (auto& u : users) data.push_back(UserJson(std::move(u)));
                                   return Ok(std::move(data));
                                 });

  Register<UserCreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-user",
       .summary = "Create a local user (admin-only; role defaults to viewer when omitted)",
       .tags = tags,
       .status = 201},
      [this, require_grant](Request& req, UserCreateInput& in) -> OrderedJson {
        const UserCreateBody& b = in.body;
        // Cheap checks of the body run before the role lookups and the hashing.
        if (b.email.empty() || b.name.empty() || b.password.empty()) {
          throw Error400("Email, name, and password are required");
        }
        RequireUsablePassword(b.password);
        // The default goes through require_grant like a named role, so the caller must hold the
        // permissions of "viewer" too.
        const std::string role = b.role.empty() ? std::string("viewer") : b.role;
        auto caller = GetUser(req);
        require_grant(req.ctx, caller.get(), role, "Failed to create user");
        try {
          ds_.Users().GetByEmail(req.ctx, b.email);
          throw Error409("A user with this email already exists");
        } catch (const Error&) {
          // Not found, or the lookup failed: the store's own duplicate check decides.
        }
        models::User user;
        user.id = ObjectID::New();
        user.email = b.email;
        user.name = b.name;
        user.passwordHash = HashOr500(b.password);
        user.role = role;
        user.isActive = true;
        user.createdAt = user.updatedAt = Time::Now();
        try {
          ds_.Users().Create(req.ctx, user);
        } catch (const Error& e) {
          // Two creates for one email can both get this far; the store's duplicate error gives the
          // later one its 409.
          if (e.IsDuplicate()) throw Error409("A user with this email already exists");
          logging::Warn("users: create failed", {{"err", e.what()}});
          throw Error500("Failed to create user");
        } catch (const std::exception& e) {
          logging::Warn("users: create failed", {{"err", e.what()}});
          throw Error500("Failed to create user");
        }
        // Comes before the return, which moves user away.
        AuditCtx(ds_, req.ctx, "user_created", "User",
                 models::Map{{"email", user.email}, {"role", user.role}}, user.id.Hex());
        return Ok(UserJson(std::move(user)));
      });

  Register<UserIDInput, OrderedJson>(api,
                                     {.method = http::verb::get,
                                      .path = "/{id}",
                                      .operation_id = "get-user",
                                      .summary = "Get a user by id",
                                      .tags = tags},
                                     [this](Request& req, UserIDInput& in) -> OrderedJson {
                                       try {
                                         return Ok(UserJson(ds_.Users().Get(req.ctx, in.id)));
                                       } catch (const std::exception&) {
                                         throw Error404("User not found");
                                       }
                                     });

  Register<UserUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = "/{id}",
       .operation_id = "update-user",
       .summary = "Update a user (partial — absent fields preserve existing values)",
       .tags = tags},
      [this, require_acting, require_grant, require_other_admin](
          Request& req, UserUpdateInput& in) -> OrderedJson {
        auto caller = GetUser(req);
        const UserUpdateBody& b = in.body;
        // Without a caller self is false and the two own-account rules do not apply;
        // require_acting still runs.
        const bool self = caller && SameID(caller->ID, in.id);
        // Declared outside because the audit entry and the answer need the updated record after
        // the transaction.
        models::User user;
        RunAtomically(ds_, req.ctx, [&](const Context& ctx) {
          try {
            user = ds_.Users().Get(ctx, in.id);
          } catch (const std::exception&) {
            throw Error404("User not found");
          }
          // Applies only to an actual demotion: an administrator may resend "admin" or change the
          // name alone.
          if (self && b.role && *b.role != kAdmin && user.role == kAdmin) {
            throw Error400("Cannot remove admin role from your own account");
          }
          if (self && b.isActive && !*b.isActive) {
            throw Error400("Cannot deactivate your own account");
          }
          require_acting(ctx, caller.get(), user, "Failed to update user");
          // Resending the current role grants nothing new, so the check is skipped.
          if (b.role && *b.role != user.role) {
            require_grant(ctx, caller.get(), *b.role, "Failed to update user");
          }
          // Both flags come from the request and are tested against the record before the fields
          // below overwrite it; afterwards IsActiveAdmin would see the new state and the check
          // would be missed. Setting role "viewer" on the only active administrator gives 409; an
          // inactive one passes this check.
          const bool demote = b.role && *b.role != kAdmin;
          const bool deactivate = b.isActive && !*b.isActive;
          if (IsActiveAdmin(user) && (demote || deactivate)) require_other_admin(ctx, user);
          if (b.name) user.name = *b.name;
          if (b.role) user.role = *b.role;
          if (b.isActive) user.isActive = *b.isActive;
          user.updatedAt = Time::Now();
          try {
            ds_.Users().Update(ctx, user);
          } catch (const std::exception& e) {
            logging::Warn("users: update failed", {{"err", e.what()}});
            throw Error500("Failed to update user");
          }
        });
        // Reached only when the transaction did not throw, so refused updates leave no entry.
        AuditCtx(ds_, req.ctx, "user_updated", "User",
                 models::Map{{"name", user.name}, {"role", user.role}, {"isActive", user.isActive}},
                 in.id);
        return Ok(UserJson(std::move(user)));
      });

  Register<UserIDInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-user",
       .summary = "Delete a user (refused if it would orphan the admin role)",
       .tags = tags},
      [this, require_acting, require_other_admin](Request& req, UserIDInput& in) -> OrderedJson {
        auto caller = GetUser(req);
        // Needs no record, so it is refused before the transaction starts.
        if (caller && SameID(caller->ID, in.id)) throw Error400("Cannot delete your own account");
        RunAtomically(ds_, req.ctx, [&](const Context& ctx) {
          models::User user;
          try {
            user = ds_.Users().Get(ctx, in.id);
          } catch (const std::exception&) {
            throw Error404("User not found");
          }
          // 404, then 403, then 409: the administrator count runs only for a caller allowed to act
          // on the user.
          require_acting(ctx, caller.get(), user, "Failed to delete user");
          if (IsActiveAdmin(user)) require_other_admin(ctx, user);
          try {
            // Uses the id of the record just read, not the spelling in the path.
            ds_.Users().Delete(ctx, user.id.Hex());
          } catch (const std::exception&) {
            throw Error404("User not found");
          }
        });
        AuditCtx(ds_, req.ctx, "user_deleted", "User", nullptr, in.id);
        return Message("User deleted");
      });

  Register<ResetPasswordInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/reset-password",
       .operation_id = "reset-user-password",
       .summary = "Reset a user's password (admin-only)",
       .tags = tags},
      [this, require_acting](Request& req, ResetPasswordInput& in) -> OrderedJson {
        auto caller = GetUser(req);
        models::User user;
        try {
          // A first read outside the transaction, so that a missing user, a bad password or a
          // lacking permission is refused before the slow hash is computed.
          user = ds_.Users().Get(req.ctx, in.id);
        } catch (const std::exception&) {
          throw Error404("User not found");
        }
        if (in.body.password.empty()) throw Error400("Password is required");
        RequireUsablePassword(in.body.password);
        require_acting(req.ctx, caller.get(), user, "Failed to update password");
        // bcrypt is slow by design; hashing inside would hold the transaction open for that time.
        const std::string hash = HashOr500(in.body.password);  // outside the transaction
        RunAtomically(ds_, req.ctx, [&](const Context& ctx) {
          try {
            // Reads the record again, since it may have changed during the hashing; writing the
            // first copy would bring its old values back.
            user = ds_.Users().Get(ctx, in.id);
          } catch (const std::exception&) {
            throw Error404("User not found");
          }
          // The role may have changed since the check above.
          require_acting(ctx, caller.get(), user, "Failed to update password");
          user.passwordHash = hash;
          user.updatedAt = Time::Now();
          try {
            ds_.Users().Update(ctx, user);
          } catch (const std::exception& e) {
            logging::Warn("users: password update failed", {{"err", e.what()}});
            throw Error500("Failed to update password");
          }
        });
        AuditCtx(ds_, req.ctx, "user_password_reset", "User", models::Map{{"email", user.email}},
                 in.id);
        return Message("Password reset");
      });
}

}  // namespace dovretan::api::handlers
