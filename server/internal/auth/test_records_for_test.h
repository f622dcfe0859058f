// Test-only record builders the identity tests share; they write through the store interface,
// so they work on the shared in-memory store double.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/objectid.h"
#include "common/time.h"
#include "server/internal/auth/password.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::auth::testing {

// Stores a user with a cheap bcrypt hash of password ("" stores no hash).
inline models::User AddUser(store::DataStore& ds, const std::string& email,
                            const std::string& password, const std::string& role,
                            bool active = true) {
  models::User u;
  u.email = email;
  u.name = "User " + email;
  u.role = role;
  u.isActive = active;
  if (!password.empty()) u.passwordHash = HashPassword(password, 4);
  u.createdAt = u.updatedAt = Time::Now();
  ds.Users().Create(Context::Background(), u);
  return u;
}

inline models::Role AddRole(store::DataStore& ds, const std::string& slug,
                            std::vector<std::string> permissions) {
  models::Role r;
  r.slug = slug;
  r.name = slug;
  r.permissions = std::move(permissions);
  r.createdAt = r.updatedAt = Time::Now();
  ds.Roles().UpsertBySlug(Context::Background(), r);
  return r;
}

// An account that allows every permission, so its tokens hold what they were minted with.
inline models::ServiceAccount AddServiceAccount(store::DataStore& ds, const std::string& name,
                                                bool active = true) {
  models::ServiceAccount sa;
  sa.name = name;
  sa.isActive = active;
  sa.permissions = std::vector<std::string>{"*"};
  sa.createdBy = ObjectID::New().Hex();
  sa.createdAt = sa.updatedAt = Time::Now();
  ds.ServiceAccounts().Create(Context::Background(), sa);
  return sa;
}

// The audit records written so far, with that action ("" = all), oldest first.
inline std::vector<models::AuditLog> Audits(store::testing::FakeStore& ds,
                                            const std::string& action = "") {
  std::lock_guard l(ds.state().mu);
  std::vector<models::AuditLog> out;
  for (auto& a : ds.state().audit) {
    if (action.empty() || a.action == action) out.push_back(a);
  }
  return out;
}

}  // namespace dovretan::auth::testing
