// Audit-record helpers shared by every handler group, so that actor, client address and
// API-token attribution are filled the same way everywhere. None of them fails: a record that
// cannot be written is logged ("failed to write audit log" with "action" and "error") and the
// caller goes on. They write synchronously on the caller's thread and keep no state.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "server/internal/api/http.h"
#include "server/internal/models/codec.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// A record for a hand-written handler: actor from the request's principal, ip the request's
// client address, API-token attribution from the request context.
void Audit(store::DataStore& ds, const Request& req, std::string_view action,
           std::string_view resource, std::string_view resource_id, models::Map details = nullptr);

// The same for operations that have only a context: actor from the context, no ip.
void AuditCtx(store::DataStore& ds, const Context& ctx, std::string_view action,
              std::string_view resource, models::Map details = nullptr,
              std::string_view resource_id = "");

// A record with an explicit actor (both actor fields), no ip and no attribution.
void AuditActor(store::DataStore& ds, const Context& ctx, std::string_view action,
                std::string_view actor, models::Map details, std::string_view resource,
                std::string_view resource_id);

// "login_success" or "login_failed" for the typed e-mail: actorEmail and details "email" are
// the e-mail, actorId empty, resource "User", ip the request's client address.
void AuditLogin(store::DataStore& ds, const Request& req, bool success, std::string_view email);

}  // namespace dovretan::api::handlers
