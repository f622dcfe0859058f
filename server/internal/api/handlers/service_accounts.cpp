/*
 * Manages service accounts and their API tokens over REST: listing, creating, changing and
 * deleting accounts, and minting, revoking and rotating tokens. Request bodies and path or query
 * parameters are decoded into small input structs through the Schema and InputParams tables, then
 * a lambda registered for the operation does the work. The lambdas share a few local helpers that
 * check the caller's rights and turn failed lookups into 404. Writes follow one pattern: check,
 * store, add an audit entry, answer, so an operation that fails leaves no audit entry.
 */
#include "server/internal/api/handlers/service_accounts.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using Strings = std::vector<std::string>;

// Values outside the useful range are not refused; the list handler brings them into range.
struct SAListInput {
  int64_t limit = 50;
  int64_t offset = 0;
};
// A missing permissions list is treated as an empty one, so an account can be created without
// rights and given them later.
struct SACreateBody {
  std::string name;
  std::string description;
  std::optional<Strings> permissions;
};
struct SACreateInput {
  SACreateBody body;
};
struct SAIDInput {
  std::string id;
};
// An absent field leaves the stored value alone. That is why these are optionals: an empty
// permissions list or an empty description is a real new value and replaces the old one.
struct SAUpdateBody {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Strings> permissions;
  std::optional<bool> isActive;
};
struct SAUpdateInput {
  std::string id;
  SAUpdateBody body;
};
// Permissions that are absent or empty mean "the same as the account", not "none".
struct TokenMintBody {
  std::string label;
  std::optional<Strings> permissions;
  std::optional<Time> expiresAt;
};
struct TokenMintInput {
  std::string id;
  TokenMintBody body;
};
struct TokenIDInput {
  std::string id;
  std::string tokenId;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// The specialisations sit outside the handlers namespace because a template must be specialised in
// a namespace that encloses it. They also have to come before the Register calls that use them,
// which is why the handlers namespace is closed here and opened again further down.
template <>
struct Schema<api::handlers::SACreateBody> {
  using R = api::handlers::SACreateBody;
  static constexpr std::string_view kName = "ServiceAccountCreateInputBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("description", &R::description, kOmitEmpty),
                      F("permissions", &R::permissions));
};
template <>
struct Schema<api::handlers::SAUpdateBody> {
  using R = api::handlers::SAUpdateBody;
  static constexpr std::string_view kName = "ServiceAccountUpdateInputBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("description", &R::description),
                      F("permissions", &R::permissions), F("isActive", &R::isActive));
};
template <>
struct Schema<api::handlers::TokenMintBody> {
  using R = api::handlers::TokenMintBody;
  static constexpr std::string_view kName = "TokenMintInputBody";
  static constexpr auto kFields = std::make_tuple(
      F("label", &R::label), F("permissions", &R::permissions), F("expiresAt", &R::expiresAt));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::SAIDInput;
using handlers::SAListInput;
using handlers::SAUpdateInput;
using handlers::TokenIDInput;
using handlers::TokenMintInput;
// The default texts repeat the initialisers in SAListInput, and the handler falls back to 50 as
// well; change them together.
template <>
struct InputParams<SAListInput> {
  static constexpr auto kParams = std::make_tuple(QueryParam("limit", &SAListInput::limit, "50"),
                                                  QueryParam("offset", &SAListInput::offset, "0"));
};
template <>
struct InputParams<SAIDInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &SAIDInput::id));
};
// Only the id comes from the path here; the body member is not a parameter and is left out of the
// table.
template <>
struct InputParams<SAUpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &SAUpdateInput::id));
};
template <>
struct InputParams<TokenMintInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &TokenMintInput::id));
};
template <>
struct InputParams<TokenIDInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &TokenIDInput::id),
                                                  PathParam("tokenId", &TokenIDInput::tokenId));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

// Needs groups of lower-case letters or digits joined by single hyphens: "ci-deployer" and "a1"
// pass, while "", "CI", "-ci" and "ci--deployer" do not. The pattern is compiled once, on the
// first call.
bool ValidServiceAccountName(std::string_view name) {
  static const RE2 pattern("^[a-z0-9]+(-[a-z0-9]+)*$");
  return RE2::FullMatch(name, pattern);
}

namespace {

constexpr std::string_view kNamePatternError =
    "name must be lowercase kebab-case (e.g. \"ci-deployer\")";
constexpr std::string_view kAccountNotFound = "service account not found";
constexpr std::string_view kTokenNotFound = "token not found for this service account";

// Only builds the error; the caller has to throw it. The cause's text is passed as a separate
// detail, so the main message stays the same whatever went wrong underneath.
AppError Failed(int status, std::string_view text, const std::exception& cause) {
  return NewError(status, text, {cause.what()});
}

// Works on a copy so that an account without a stored permissions list shows an empty list to
// clients, while the caller's object stays as it was.
OrderedJson AccountJson(const models::ServiceAccount& sa) {
  models::ServiceAccount out = sa;
  if (!out.permissions) out.permissions = Strings{};
  return models::codec::Encode<OrderedJson>(out);
}

// The only form in which a token leaves the server: never its digest.
OrderedJson TokenView(const models::APIToken& t) {
  // Built field by field instead of encoding the whole model, so a field added to APIToken later
  // does not reach clients until someone adds it here.
  OrderedJson v;
  v["_id"] = t.id.Hex();
  v["serviceAccountId"] = t.serviceAccountId.Hex();
  v["label"] = t.label;
  v["prefix"] = t.prefix;
  v["permissions"] = t.permissions.value_or(Strings{});
  v["createdAt"] = t.createdAt.RFC3339();
  // The optional times are left out when they are not set, rather than sent as null.
  if (t.expiresAt) v["expiresAt"] = t.expiresAt->RFC3339();
  if (t.lastUsedAt) v["lastUsedAt"] = t.lastUsedAt->RFC3339();
  v["revoked"] = t.revoked;
  if (t.revokedAt) v["revokedAt"] = t.revokedAt->RFC3339();
  return v;
}

OrderedJson Success() {
  OrderedJson out;
  out["success"] = true;
  return out;
}

// Compares literally and gives "*" no special meaning, so callers that want the wildcard to cover
// everything have to test for it first.
bool Holds(const Strings& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

// The registered lambdas keep this pointer, so the handler must live as long as the API serves
// requests. The local helpers are captured by copy because they go out of scope when this method
// returns.
void ServiceAccountsHandler::RegisterOperations(RestAPI& api) {
  const Strings tags{"Service Accounts"};
  using middleware::GetUser;

  // 403 at the first permission of the list the caller does not hold ("*" needs "*").
  auto require_grantable = [this](const middleware::UserClaims* caller, const Strings& list) {
    // The wildcard is tested before the loop, so a list such as {"a", "*"} from a caller without
    // "*" is refused for "*", even when "a" would be refused too.
    if (Holds(list, "*") && !rbac_.UserHas(caller, "*")) {
      throw AppError(403, "cannot grant permission you do not hold: *");
    }
    for (const std::string& p : list) {
      if (!rbac_.UserHas(caller, p)) {
        throw AppError(403, "cannot grant permission you do not hold: " + p);
      }
    }
  };
  // Used where the handler needs the caller's identity or rights; the pointer it returns is never
  // null.
  auto require_caller = [](const Request& req) {
    auto caller = GetUser(req);
    if (!caller) throw AppError(401, "authentication required");
    return caller;
  };
  // Any exception from the store is answered with 404, not only a missing record.
  auto account_of = [this](const Context& ctx, const std::string& id) {
    try {
      return ds_.ServiceAccounts().Get(ctx, id);
    } catch (const std::exception&) {
      throw Error404(kAccountNotFound);
    }
  };
  // The token of the path's account; a token of another account is not found either.
  auto owned_token = [this](const Context& ctx, const TokenIDInput& in) {
    models::APIToken t;
    try {
      t = ds_.APITokens().Get(ctx, in.tokenId);
    } catch (const std::exception&) {
      throw Error404(kTokenNotFound);
    }
    // Compares the path's account id as text with the form Hex() gives. The answer is the same as
    // for an unknown token, so it does not reveal that the token exists under another account.
    if (t.serviceAccountId.Hex() != in.id) throw Error404(kTokenNotFound);
    return t;
  };

  Register<SAListInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-service-accounts",
       .summary = "List service accounts",
       .tags = tags},
      [this](Request& req, SAListInput& in) -> OrderedJson {
        // Loads all accounts and cuts the page in memory, which is how the total is known without
        // a second query.
        std::vector<models::ServiceAccount> all;
        try {
          all = ds_.ServiceAccounts().List(req.ctx);
        } catch (const std::exception& e) {
          throw Failed(500, "list service accounts", e);
        }
        const int64_t total = static_cast<int64_t>(all.size());
        // A limit of 0 or less becomes 50 and a limit of 500 becomes 200; 20 stays 20.
        const int64_t limit = in.limit <= 0 ? 50 : std::min<int64_t>(in.limit, 200);
        // With 30 accounts, offset 40 becomes 30 and gives an empty page, while offset 25 with
        // limit 10 ends at 30 and gives five entries. A negative offset starts at 0.
        const int64_t offset = std::clamp<int64_t>(in.offset, 0, total);
        const int64_t end = std::min(total, offset + limit);  // limit <= 200: no overflow
        OrderedJson data = OrderedJson::array();
        for (int64_t i = offset; i < end; ++i) data.push_back(AccountJson(all[i]));
        OrderedJson out = Success();
        out["data"] = std::move(data);
        // Counts all accounts, not those on this page, so a client can work out whether more pages
        // follow.
        out["count"] = total;
        return out;
      });

  Register<SACreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-service-account",
       .summary = "Create a service account",
       .tags = tags,
       .status = 201},
      [this, require_caller, require_grantable](Request& req, SACreateInput& in) -> OrderedJson {
        auto caller = require_caller(req);
        if (!ValidServiceAccountName(in.body.name)) throw Error400(kNamePatternError);
        const Strings permissions = in.body.permissions.value_or(Strings{});
        // Must come before the account is stored; otherwise a caller could create an account with
        // more rights than they hold and act through it.
        require_grantable(caller.get(), permissions);
        models::ServiceAccount sa;
        sa.name = in.body.name;
        sa.description = in.body.description;
        sa.permissions = permissions;
        sa.isActive = true;
        sa.createdBy = caller->ID;
        sa.createdAt = sa.updatedAt = Time::Now();
        try {
          // The id is not set here, yet the audit entry and the answer read it afterwards, so they
          // rely on Create filling it in.
          ds_.ServiceAccounts().Create(req.ctx, sa);
        } catch (const Error& e) {
          // A name that is already taken is the client's conflict and gives 409. Other store
          // errors, and exceptions of other types in the handler below, give 500.
          if (e.IsDuplicate()) {
            throw Error409("a service account named " + sa.name + " already exists");
          }
          throw Failed(500, "create service account", e);
        } catch (const std::exception& e) {
          throw Failed(500, "create service account", e);
        }
        AuditCtx(ds_, req.ctx, "service_account_created", "ServiceAccount",
                 models::Map{{"name", sa.name}, {"permissions", permissions}}, sa.id.Hex());
        OrderedJson out = Success();
        out["data"] = AccountJson(sa);
        return out;
      });

  Register<SAIDInput, OrderedJson>(api,
                                   {.method = http::verb::get,
                                    .path = "/{id}",
                                    .operation_id = "get-service-account",
                                    .summary = "Get a service account",
                                    .tags = tags},
                                   [account_of](Request& req, SAIDInput& in) -> OrderedJson {
                                     OrderedJson out = Success();
                                     // The lookup throws 404 itself, so no partial answer is built
                                     // for an unknown account.
                                     out["data"] = AccountJson(account_of(req.ctx, in.id));
                                     return out;
                                   });

  Register<SAUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{id}",
       .operation_id = "update-service-account",
       .summary = "Update a service account",
       .tags = tags},
      [this, require_caller, require_grantable, account_of](Request& req,
                                                            SAUpdateInput& in) -> OrderedJson {
        auto caller = require_caller(req);
        models::ServiceAccount sa = account_of(req.ctx, in.id);
        const SAUpdateBody& b = in.body;
        // Sending the current name again skips the format and uniqueness checks, so a form that
        // returns all fields can be saved without a rename.
        if (b.name && *b.name != sa.name) {
          if (!ValidServiceAccountName(*b.name)) throw Error400(kNamePatternError);
          try {
            const auto other = ds_.ServiceAccounts().GetByName(req.ctx, *b.name);
            if (other.id != sa.id) {
              throw Error409("a service account named " + *b.name + " already exists");
            }
          } catch (const Error&) {
            // Not found, or the lookup failed: the store's own uniqueness check decides.
          }
          sa.name = *b.name;
        }
        if (b.description) sa.description = *b.description;
        if (b.permissions) {
          // Checks the whole new list, not just what was added. A caller who lacks a permission
          // the account already has can therefore not send it back, but can send a list without
          // it.
          require_grantable(caller.get(), *b.permissions);
          sa.permissions = *b.permissions;
        }
        if (b.isActive) sa.isActive = *b.isActive;
        sa.updatedAt = Time::Now();
        try {
          // All changes so far were made to a local copy, so a check that fails earlier leaves the
          // stored account untouched.
          ds_.ServiceAccounts().Update(req.ctx, sa);
        } catch (const std::exception& e) {
          throw Failed(500, "update service account", e);
        }
        AuditCtx(ds_, req.ctx, "service_account_updated", "ServiceAccount",
                 models::Map{{"name", sa.name}, {"isActive", sa.isActive}}, sa.id.Hex());
        OrderedJson out = Success();
        out["data"] = AccountJson(sa);
        return out;
      });

  Register<SAIDInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-service-account",
       .summary = "Delete a service account (revokes its tokens)",
       .tags = tags},
      [this, account_of](Request& req, SAIDInput& in) -> OrderedJson {
        // Answers 404 for an unknown account before anything is revoked.
        const models::ServiceAccount sa = account_of(req.ctx, in.id);
        try {
          // The tokens go first. If this step fails the account is still there and the request can
          // be repeated; deleting the account first could leave its tokens active, and a second
          // attempt would stop at the 404.
          ds_.APITokens().RevokeAllByServiceAccount(req.ctx, sa.id.Hex());
        } catch (const std::exception& e) {
          throw Failed(500, "revoke owned tokens", e);
        }
        try {
          // A failure here leaves the account in place with its tokens already revoked; repeating
          // the request completes the deletion.
          ds_.ServiceAccounts().Delete(req.ctx, sa.id.Hex());
        } catch (const std::exception& e) {
          throw Failed(500, "delete service account", e);
        }
        AuditCtx(ds_, req.ctx, "service_account_deleted", "ServiceAccount",
                 models::Map{{"name", sa.name}}, in.id);
        return Deleted();
      });

  Register<SAIDInput, OrderedJson>(api,
                                   {.method = http::verb::get,
                                    .path = "/{id}/tokens",
                                    .operation_id = "list-service-account-tokens",
                                    .summary = "List a service account's tokens",
                                    .tags = tags},
                                   [this, account_of](Request& req, SAIDInput& in) -> OrderedJson {
                                     // Looked up first so that an unknown account gives 404
                                     // instead of an empty list.
                                     const models::ServiceAccount sa = account_of(req.ctx, in.id);
                                     std::vector<models::APIToken> tokens;
                                     try {
                                       tokens = ds_.APITokens().ListByServiceAccount(req.ctx,
                                                                                     sa.id.Hex());
                                     } catch (const std::exception& e) {
                                       throw Failed(500, "list tokens", e);
                                     }
                                     OrderedJson data = OrderedJson::array();
                                     for (const auto& t : tokens) data.push_back(TokenView(t));
                                     OrderedJson out = Success();
                                     out["data"] = std::move(data);
                                     // There is no paging here, so this is also the length of
                                     // data.
                                     out["count"] = tokens.size();
                                     return out;
                                   });

  Register<TokenMintInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/tokens",
       .operation_id = "mint-service-account-token",
       .summary = "Mint a new token (raw value returned once)",
       .tags = tags,
       .status = 201},
      [this, require_caller, require_grantable, account_of](Request& req,
                                                            TokenMintInput& in) -> OrderedJson {
        auto caller = require_caller(req);
        const models::ServiceAccount sa = account_of(req.ctx, in.id);
        if (in.body.label.empty()) throw Error400("label is required");
        const Strings account_permissions = sa.permissions.value_or(Strings{});
        // The account's permissions are copied into the scope at this moment when the request
        // names none. The request can narrow them, but the check below keeps it from widening
        // them.
        const Strings scope = in.body.permissions && !in.body.permissions->empty()
                                  ? *in.body.permissions
                                  : account_permissions;
        // Reached only when neither the request nor the account names a permission; a token
        // without any is not minted.
        if (scope.empty()) {
          throw Error400(
              "service account has no permissions to mint a token from; set permissions first");
        }
        // An account with "*" may mint any scope. Otherwise each entry must be listed literally:
        // for an account with {"a", "b"}, the scope {"a", "c"} is refused for "c", and {"*"} is
        // refused as well.
        if (!Holds(account_permissions, "*")) {
          for (const std::string& p : scope) {
            if (!Holds(account_permissions, p)) {
              throw AppError(400, "token scope exceeds the service account's permissions: " + p);
            }
          }
        }
        // A second, separate limit: the scope fits the account, but the caller receives the raw
        // token and so must hold each of its permissions too. This also applies to a scope taken
        // over from the account.
        require_grantable(caller.get(), scope);
        auth::MintResult minted;
        try {
          minted = tokens_.Mint(req.ctx, sa.id.Hex(), in.body.label, scope, in.body.expiresAt);
        } catch (const std::exception& e) {
          throw Failed(500, "mint token", e);
        }
        // Records the label and prefix so the token can be recognised later; the raw value is kept
        // out of the audit entry.
        AuditCtx(ds_, req.ctx, "api_token_created", "APIToken",
                 models::Map{{"serviceAccount", sa.name},
                             {"label", minted.Token.label},
                             {"prefix", minted.Token.prefix}},
                 minted.Token.id.Hex());
        OrderedJson out = Success();
        // The raw value is added next to tokenInfo because TokenView does not carry it. The list
        // operation cannot show it again, so the client has to keep it now.
        out["token"] = minted.RawToken;
        out["tokenInfo"] = TokenView(minted.Token);
        return out;
      });

  Register<TokenIDInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}/tokens/{tokenId}",
       .operation_id = "revoke-service-account-token",
       .summary = "Revoke a token",
       .tags = tags},
      [this, owned_token](Request& req, TokenIDInput& in) -> OrderedJson {
        // Resolves the token through the account in the path, so a token id paired with the wrong
        // account is refused before anything changes.
        const models::APIToken t = owned_token(req.ctx, in);
        try {
          ds_.APITokens().Revoke(req.ctx, t.id.Hex());
        } catch (const std::exception& e) {
          throw Failed(500, "revoke token", e);
        }
        AuditCtx(ds_, req.ctx, "api_token_revoked", "APIToken", models::Map{{"prefix", t.prefix}},
                 in.tokenId);
        OrderedJson out = Success();
        out["revoked"] = true;
        return out;
      });

  Register<TokenIDInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/tokens/{tokenId}/rotate",
       .operation_id = "rotate-service-account-token",
       .summary = "Rotate a token (mint replacement, revoke old)",
       .tags = tags,
       .status = 201},
      [this, require_grantable, owned_token](Request& req, TokenIDInput& in) -> OrderedJson {
        const models::APIToken old = owned_token(req.ctx, in);
        const Strings permissions = old.permissions.value_or(Strings{});
        require_grantable(GetUser(req).get(), permissions);
        auth::MintResult minted;
        try {
          // The replacement is minted before the old token is revoked, so a failure here leaves
          // the client with a token that still works. Label, permissions and expiry are carried
          // over: rotating does not extend the token's life.
          minted = tokens_.Mint(req.ctx, old.serviceAccountId.Hex(), old.label, permissions,
                                old.expiresAt);
        } catch (const std::exception& e) {
          throw Failed(500, "rotate: mint replacement", e);
        }
        try {
          ds_.APITokens().Revoke(req.ctx, old.id.Hex());
        } catch (const std::exception& e) {
          // The old token could not be revoked, so the replacement is withdrawn; otherwise two
          // tokens would stay active, one of them with a raw value nobody received. If that fails
          // too it is only logged, and the client still gets the original error.
          try {
            ds_.APITokens().Revoke(req.ctx, minted.Token.id.Hex());
          } catch (const std::exception& undo) {
            logging::Warn("rotate: revoking the replacement failed",
                          {{"tokenId", minted.Token.id.Hex()}, {"err", undo.what()}});
          }
          throw Failed(500, "rotate: revoke old token", e);
        }
        // Filed under the new token's id, with the old id and prefix in the details, so the chain
        // of replacements can be followed back.
        AuditCtx(ds_, req.ctx, "api_token_rotated", "APIToken",
                 models::Map{{"prefix", minted.Token.prefix},
                             {"replacedTokenId", old.id.Hex()},
                             {"replacedPrefix", old.prefix}},
                 minted.Token.id.Hex());
        OrderedJson out = Success();
        out["token"] = minted.RawToken;
        out["tokenInfo"] = TokenView(minted.Token);
        out["revokedTokenId"] = in.tokenId;
        return out;
      });
}

}  // namespace dovretan::api::handlers
