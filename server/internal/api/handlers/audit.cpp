/*
 * Builds audit records and stores them in the data store. The public functions differ in where the
 * actor comes from and whether a client address is known; they share Base for the common fields
 * and Write for storing, and the two that act for the current principal also call Attribute. A
 * record that cannot be stored never fails the caller's operation.
 */
#include "server/internal/api/handlers/audit.h"

#include "common/objectid.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/middleware/proxy.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

// The failure ends here as a warning, because the action being recorded may already have taken
// place.
void Write(store::DataStore& ds, const Context& ctx, models::AuditLog& entry) {
  try {
    ds.AuditLogs().Create(ctx, entry);
  } catch (const std::exception& e) {
    logging::Warn("failed to write audit log", {{"action", entry.action}, {"error", e.what()}});
  }
}

models::AuditLog Base(std::string_view action, std::string_view resource,
                      std::string_view resource_id, models::Map details) {
  models::AuditLog entry;
  entry.id = ObjectID::New();
  entry.action = std::string(action);
  entry.resource = std::string(resource);
  entry.resourceId = std::string(resource_id);
  entry.details = std::move(details);
  // Taken from the system time, not from an injected clock.
  entry.createdAt = Time::Now();
  return entry;
}

// Actor from the principal, then service-account and API-token attribution.
void Attribute(models::AuditLog& entry, const Context& ctx) {
  auto user = middleware::GetUserFromContext(ctx);
  if (user) {
    entry.actorId = user->ID;
    entry.actorEmail = user->Email;
    // Replaces the ID set above: a service account is identified by its Email value in both actor
    // fields.
    if (user->IsServiceAccount()) entry.actorId = user->Email;
  }
  if (auto token = middleware::GetTokenInfoFromContext(ctx)) {
    // Details of another JSON type, null included, give way to an empty object so that the token
    // keys can be set. Without a token they stay as they were passed.
    if (!entry.details.is_object()) entry.details = models::Map::object();
    // A caller's own value wins.
    if (!entry.details.contains("viaTokenId")) entry.details["viaTokenId"] = token->TokenID;
    if (!entry.details.contains("viaTokenLabel"))
      entry.details["viaTokenLabel"] = token->TokenLabel;
    if (!entry.details.contains("creatorUserId")) {
      entry.details["creatorUserId"] = token->CreatorUserID;
    }
  }
}

}  // namespace

// For handlers that hold the whole request; the client address is what this adds over AuditCtx.
void Audit(store::DataStore& ds, const Request& req, std::string_view action,
           std::string_view resource, std::string_view resource_id, models::Map details) {
  models::AuditLog entry = Base(action, resource, resource_id, std::move(details));
  Attribute(entry, req.ctx);
  entry.ip = middleware::ClientIP(req);
  Write(ds, req.ctx, entry);
}

// Takes details before resource_id, the reverse of Audit, so arguments cannot be copied from one
// call to the other unchanged.
void AuditCtx(store::DataStore& ds, const Context& ctx, std::string_view action,
              std::string_view resource, models::Map details, std::string_view resource_id) {
  models::AuditLog entry = Base(action, resource, resource_id, std::move(details));
  Attribute(entry, ctx);
  Write(ds, ctx, entry);
}

// The caller names the actor, which fills both actor fields. Attribute is not called, so neither
// the context's user nor its token shows up in the record.
void AuditActor(store::DataStore& ds, const Context& ctx, std::string_view action,
                std::string_view actor, models::Map details, std::string_view resource,
                std::string_view resource_id) {
  models::AuditLog entry = Base(action, resource, resource_id, std::move(details));
  entry.actorId = std::string(actor);
  entry.actorEmail = std::string(actor);
  Write(ds, ctx, entry);
}

// Works from the e-mail passed in, for failed logins as well, and does not look for a principal in
// the context. The actorId and the resource id stay empty or at their default.
void AuditLogin(store::DataStore& ds, const Request& req, bool success, std::string_view email) {
  models::AuditLog entry =
      Base(success ? "login_success" : "login_failed", "User", "", {{"email", std::string(email)}});
  entry.actorEmail = std::string(email);
  entry.ip = middleware::ClientIP(req);
  Write(ds, req.ctx, entry);
}

}  // namespace dovretan::api::handlers
