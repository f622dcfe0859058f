/*
 * Registers the operations of the claim-mapping group, each a lambda that goes through ds_ and
 * turns what the store throws into an HTTP error. Two helper lambdas, require_role and find, are
 * copied into the operations that need them. The writing operations follow one order: look up or
 * decode, check, store, then write the audit entry, so a change the store refused leaves no entry.
 * Bodies arrive as untyped maps and become a mapping in FromBody.
 */
#include "server/internal/api/handlers/claim_mappings.h"

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/identity_rules.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

struct ClaimMappingIDInput {
  std::string id;
};
struct ClaimMappingCreateInput {
  models::Map body;
};
struct ClaimMappingUpdateInput {
  std::string id;
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
using handlers::ClaimMappingIDInput;
using handlers::ClaimMappingUpdateInput;
// An explicit specialization has to stand in a namespace that encloses its primary template, so
// the handlers namespace is closed for these two and opened again afterwards.
template <>
struct InputParams<ClaimMappingIDInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &ClaimMappingIDInput::id));
};
template <>
struct InputParams<ClaimMappingUpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &ClaimMappingUpdateInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

// The body's members decoded onto an empty mapping. A member of the wrong type answers 400.
models::ClaimMapping FromBody(models::Map body) {
  // A key missing from the body leaves the default in m. Create refuses such defaults for its
  // required texts, while update reads them as "not given".
  models::ClaimMapping m;
  try {
    DecodeBodyOnto(std::move(body), m);
  } catch (const std::exception&) {
    throw Error400("Invalid request body");
  }
  return m;
}

}  // namespace

// The lambdas capture this, so the handler must stay alive for as long as api can call them.
void ClaimMappingsHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Claim Mappings"};

  // 400 unless a role with that slug exists; a failed look-up is the server's.
  auto require_role = [this](const Context& ctx, const std::string& role) {
    bool exists = false;
    try {
      exists = RoleExists(ds_, ctx, role);
    } catch (const std::exception& e) {
      // The cause goes to the log only. The client gets the fixed text below, without e.what().
      logging::Warn("claim mappings: role lookup failed", {{"role", role}, {"err", e.what()}});
      throw Error500("role lookup failed");
    }
    if (!exists) throw Error400("Role does not exist", {role});
  };
  auto find = [this](const Context& ctx, const std::string& id) {
    try {
      return ds_.ClaimMappings().Get(ctx, id);
    } catch (const Error& e) {
      // An id the store rejects as malformed gets the same answer as one it does not know.
      if (e.IsNotFound() || e.IsInvalidArgument()) throw Error404("Claim mapping not found");
      throw Error500("read claim mapping", {e.what()});
    }
  };

  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/",
                                  .operation_id = "list-claim-mappings",
                                  .summary = "List OAuth claim-to-role mapping rules",
                                  .tags = tags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   std::vector<models::ClaimMapping> mappings;
                                   try {
                                     mappings = ds_.ClaimMappings().List(req.ctx);
                                   } catch (const std::exception& e) {
                                     throw Error500("list claim mappings", {e.what()});
                                   }
                                   return EncodedList(mappings);
                                 });

  Register<ClaimMappingCreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-claim-mapping",
       .summary = "Create a claim mapping (claimPath, value, role are required)",
       .tags = tags,
       .status = 201},
      [this, require_role](Request& req, ClaimMappingCreateInput& in) -> OrderedJson {
        models::ClaimMapping m = FromBody(std::move(in.body));
        // This comes before the role check, so an empty role gets this message and not "Role does
        // not exist".
        if (m.claimPath.empty() || m.value.empty() || m.role.empty()) {
          throw Error400("claimPath, value, and role are required");
        }
        require_role(req.ctx, m.role);
        // Id and times are set after decoding, so whatever the body said about them is
        // overwritten.
        m.id = ObjectID::New();
        m.createdAt = m.updatedAt = Time::Now();
        try {
          ds_.ClaimMappings().Create(req.ctx, m);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        AuditCtx(ds_, req.ctx, "claim_mapping_created", "ClaimMapping",
                 models::Map{{"claimPath", m.claimPath}, {"value", m.value}, {"role", m.role}},
                 m.id.Hex());
        return Ok(models::codec::Encode<OrderedJson>(m));
      });

  Register<ClaimMappingUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = "/{id}",
       .operation_id = "update-claim-mapping",
       .summary = "Update a claim mapping (non-empty fields override existing values)",
       .tags = tags},
      [this, find, require_role](Request& req, ClaimMappingUpdateInput& in) -> OrderedJson {
        // The look-up comes before the decoding: an unknown id with a bad body answers 404, not
        // 400. The body goes into a separate object, and just the four members below are copied
        // from it, so a caller cannot change the id or createdAt this way.
        models::ClaimMapping m = find(req.ctx, in.id);
        const models::ClaimMapping change = FromBody(std::move(in.body));
        if (!change.claimPath.empty()) m.claimPath = change.claimPath;
        if (!change.value.empty()) m.value = change.value;
        if (!change.role.empty()) {
          // The role is checked only when the body names one, so the other members can still be
          // edited after the stored role has been removed.
          require_role(req.ctx, change.role);
          m.role = change.role;
        }
        // With a stored priority of 10, the body {"value":"ops","priority":0} changes the value
        // and leaves the priority at 10.
        if (change.priority != 0) m.priority = change.priority;
        m.updatedAt = Time::Now();
        try {
          ds_.ClaimMappings().Update(req.ctx, m);
        } catch (const Error& e) {
          // The record can vanish between find and this write, hence a second 404.
          if (e.IsNotFound()) throw Error404("Claim mapping not found");
          throw Error500(e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        AuditCtx(ds_, req.ctx, "claim_mapping_updated", "ClaimMapping",
                 models::Map{{"claimPath", m.claimPath}, {"value", m.value}, {"role", m.role}},
                 in.id);
        return Ok(models::codec::Encode<OrderedJson>(m));
      });

  Register<ClaimMappingIDInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-claim-mapping",
       .summary = "Delete a claim mapping",
       .tags = tags},
      [this, find](Request& req, ClaimMappingIDInput& in) -> OrderedJson {
        find(req.ctx, in.id);  // an unknown id is a 404, not a silent success
        try {
          ds_.ClaimMappings().Delete(req.ctx, in.id);
        } catch (const Error& e) {
          if (e.IsNotFound()) throw Error404("Claim mapping not found");
          throw Error500("delete claim mapping", {e.what()});
        } catch (const std::exception& e) {
          throw Error500("delete claim mapping", {e.what()});
        }
        AuditCtx(ds_, req.ctx, "claim_mapping_deleted", "ClaimMapping", nullptr, in.id);
        return Deleted();
      });
}

}  // namespace dovretan::api::handlers
