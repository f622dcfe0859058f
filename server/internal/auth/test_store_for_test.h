// Test-only: a real embedded store in a fresh temporary directory, removed afterwards, plus a few
// record builders the identity tests share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/auth/password.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::auth::testing {

// Gives a test its own embedded store in a randomly named directory, so that tests do not share
// data. The constructor creates the directory and opens the database in it; the destructor closes
// the store and deletes the directory. The builders write filled-in records through the same store
// that the operators and get() expose, so a test can mix both. References and pointers taken from
// it must not outlive the object.
class TempStore {
 public:
  TempStore() : dir_(std::filesystem::temp_directory_path() / ("identity-test-" + RandomHex(6))) {
    std::filesystem::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string(), {});
  }
  ~TempStore() {
    // The store is closed first, so that its file is no longer in use when the directory is
    // removed.
    store_->Close(Context::Background());
    std::error_code ec;
    // With the error_code overload a failed removal does not throw out of the destructor; ec is
    // ignored, so leftovers do not fail a test.
    std::filesystem::remove_all(dir_, ec);
  }
  store::DataStore& operator*() { return *store_; }
  store::DataStore* operator->() { return store_.get(); }
  store::DataStore* get() { return store_.get(); }

  // Stores a user with a cheap bcrypt hash of password ("" stores no hash).
  models::User AddUser(const std::string& email, const std::string& password,
                       const std::string& role, bool active = true) {
    models::User u;
    u.email = email;
    u.name = "User " + email;
    u.role = role;
    u.isActive = active;
    if (!password.empty()) u.passwordHash = HashPassword(password, 4);
    u.createdAt = u.updatedAt = Time::Now();
    store_->Users().Create(Context::Background(), u);
    return u;
  }

  models::Role AddRole(const std::string& slug, std::vector<std::string> permissions) {
    models::Role r;
    r.slug = slug;
    r.name = slug;
    r.permissions = std::move(permissions);
    r.createdAt = r.updatedAt = Time::Now();
    store_->Roles().Create(Context::Background(), r);
    return r;
  }

  models::ServiceAccount AddServiceAccount(const std::string& name, bool active = true) {
    models::ServiceAccount sa;
    sa.name = name;
    sa.isActive = active;
    // A fresh id; no user is stored for it here.
    sa.createdBy = ObjectID::New().Hex();
    sa.createdAt = sa.updatedAt = Time::Now();
    store_->ServiceAccounts().Create(Context::Background(), sa);
    return sa;
  }

  std::vector<models::AuditLog> Audits(const std::string& action = "") {
    store::AuditLogListOpts opts;
    // The limit counts records before the action filter below is applied, so a match outside the
    // fetched page is not returned.
    opts.limit = 1000;
    auto page = store_->AuditLogs().List(Context::Background(), opts);
    std::vector<models::AuditLog> out;
    for (auto& a : page.entries) {
      if (action.empty() || a.action == action) out.push_back(a);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::bolt::BoltStore> store_;
};

}  // namespace dovretan::auth::testing
