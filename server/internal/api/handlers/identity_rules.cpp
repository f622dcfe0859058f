/*
 * Store lookups and permission checks that turn an expected miss into a plain value and let other
 * failures through. A caller can pass the list from RolePermissions to FirstUnheld, and run both
 * inside RunAtomically so the answer still holds when the guarded write happens.
 */
#include "server/internal/api/handlers/identity_rules.h"

#include <algorithm>

#include "common/error.h"

namespace dovretan::api::handlers {

std::vector<std::string> RolePermissions(store::DataStore& ds, const Context& ctx,
                                         std::string_view slug) {
  // A role stored without a list also gives an empty one, for which FirstUnheld demands nothing;
  // RoleExists tells that case from a missing role.
  try {
    return ds.Roles().GetBySlug(ctx, slug).permissions.value_or(std::vector<std::string>{});
  } catch (const Error& e) {
    if (e.IsNotFound()) return {};
    throw;
  }
}

bool RoleExists(store::DataStore& ds, const Context& ctx, std::string_view slug) {
  if (slug.empty()) return false;
  try {
    ds.Roles().GetBySlug(ctx, slug);
    return true;
  } catch (const Error& e) {
    if (e.IsNotFound()) return false;
    throw;
  }
}

std::optional<std::string> FirstUnheld(const middleware::RBAC& rbac,
                                       const middleware::UserClaims* principal,
                                       const std::vector<std::string>& permissions) {
  // A list that holds "*" needs "*" itself, whatever else it names.
  const bool wildcard = std::find(permissions.begin(), permissions.end(), "*") != permissions.end();
  if (wildcard && !rbac.UserHas(principal, "*")) return std::string("*");
  for (const std::string& p : permissions) {
    if (!rbac.UserHas(principal, p)) return p;
  }
  return std::nullopt;
}

void RunAtomically(store::DataStore& ds, const Context& ctx,
                   const std::function<void(const Context&)>& fn) {
  // The choice depends on the store's runtime type; fn gets the caller's ctx either way.
  if (auto* batch = dynamic_cast<store::BatchRunner*>(&ds)) {
    batch->RunBatch([&] { fn(ctx); });
    return;
  }
  ds.RunInTransaction(ctx, fn);
}

}  // namespace dovretan::api::handlers
