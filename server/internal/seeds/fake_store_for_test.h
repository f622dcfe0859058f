// Test-only in-memory DataStore with the sub-stores that seeding, the tier-change audit and the
// internal API use (sources, destinations, processor templates, roles, users, audit logs), and
// switches that make chosen operations fail, so tests can show the reaction to store failures
// that a real file cannot be made to produce on demand. The other accessors throw
// Unimplemented. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/internal/models/models.h"
#include "server/internal/store/store.h"

namespace dovretan::seeds::testing {

// The data and failure switches that the fake sub-stores share by reference. Hold mu to touch a
// vector or fail_writes; the switches are atomic and are read without it. It is public in
// FakeStore, so a test can fill and inspect it directly.
struct FakeState {
  std::mutex mu;
  std::vector<models::Source> sources;
  std::vector<models::Destination> destinations;
  std::vector<models::ProcessorTemplate> templates;
  std::vector<models::Role> roles;
  std::vector<models::User> users;
  std::vector<models::AuditLog> audit;
  // Names/slugs/e-mails whose write fails with an I/O error.
  std::set<std::string> fail_writes;
  // Makes Roles().GetBySlug throw an I/O error rather than not-found. SeedRoles treats the two
  // differently, skipping the role for the first and creating it for the second.
  std::atomic<bool> fail_role_lookup{false};
  std::atomic<bool> fail_user_list{false};
  // Checked in Update, so UpdateWithAudit fails by it too, before any audit entry is added.
  std::atomic<bool> fail_user_update{false};
  // Makes GetByEmail fail even for a stored user. SeedAdminUserAt then still tries Create, which
  // ErrDuplicate stops when the user is there.
  std::atomic<bool> fail_user_get{false};
  std::atomic<bool> fail_audit{false};
};

// [[noreturn]] lets overrides with a return type consist of this call alone, without a return
// statement the compiler would ask for.
[[noreturn]] inline void Unimplemented() { throw Error::Unimplemented("fake store"); }

// Returns the first match, or null if there is none. The pointer goes into the vector, so use it
// only while mu is held and before anything is added, since push_back can move the elements.
template <class R, class Key>
R* FindBy(std::vector<R>& v, Key key) {
  for (auto& r : v) {
    if (key(r)) return &r;
  }
  return nullptr;
}

class FakeSources final : public store::SourceStore {
 public:
  explicit FakeSources(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Source&) override { Unimplemented(); }
  void Delete(const Context&, std::string_view) override { Unimplemented(); }
  models::Source Get(const Context&, std::string_view) override { Unimplemented(); }
  std::vector<models::Source> List(const Context&) override {
    std::lock_guard l(s_.mu);
    // The copy is made before the guard releases mu, so the caller can read the list without a
    // lock.
    return s_.sources;
  }
  void Update(const Context&, const models::Source&) override { Unimplemented(); }
  void UpsertByName(const Context&, models::Source& e) override {
    std::lock_guard l(s_.mu);
    // Checked before anything changes, so a failing write leaves the stored list as it was.
    if (s_.fail_writes.count(e.name)) throw Error::IO("disk full");
    if (auto* old = FindBy(s_.sources, [&](auto& r) { return r.name == e.name; })) {
      // The stored id wins and is also handed back through e; the other fields are replaced whole.
      // Upserting a name twice with zero ids thus keeps the id from the first call.
      e.id = old->id;
      *old = e;
      return;
    }
    // Only a new name with no id gets one; an id set by the caller is stored as given.
    if (e.id.IsZero()) e.id = ObjectID::New();
    s_.sources.push_back(e);
  }

 private:
  FakeState& s_;
};

class FakeDestinations final : public store::DestinationStore {
 public:
  explicit FakeDestinations(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Destination&) override { Unimplemented(); }
  void Delete(const Context&, std::string_view) override { Unimplemented(); }
  models::Destination Get(const Context&, std::string_view) override { Unimplemented(); }
  std::vector<models::Destination> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.destinations;
  }
  void Update(const Context&, const models::Destination&) override { Unimplemented(); }
  void UpsertByName(const Context&, models::Destination& e) override {
    std::lock_guard l(s_.mu);
    if (s_.fail_writes.count(e.name)) throw Error::IO("disk full");
    if (auto* old = FindBy(s_.destinations, [&](auto& r) { return r.name == e.name; })) {
      // Done before the copy, since the assignment would otherwise overwrite the stored id.
      e.id = old->id;
      *old = e;
      return;
    }
    if (e.id.IsZero()) e.id = ObjectID::New();
    s_.destinations.push_back(e);
  }

 private:
  FakeState& s_;
};

class FakeTemplates final : public store::ProcessorTemplateStore {
 public:
  explicit FakeTemplates(FakeState& s) : s_(s) {}
  void Create(const Context&, models::ProcessorTemplate&) override { Unimplemented(); }
  void Delete(const Context&, std::string_view) override { Unimplemented(); }
  models::ProcessorTemplate Get(const Context&, std::string_view) override { Unimplemented(); }
  models::ProcessorTemplate GetBySlug(const Context&, std::string_view) override {
    Unimplemented();
  }
  std::vector<models::ProcessorTemplate> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.templates;
  }
  void Update(const Context&, const models::ProcessorTemplate&) override { Unimplemented(); }
  void UpsertBySlug(const Context&, models::ProcessorTemplate& e) override {
    std::lock_guard l(s_.mu);
    if (s_.fail_writes.count(e.slug)) throw Error::IO("disk full");
    // Runs before the lookup, so a replaced entry takes the id in e, whether given or derived from
    // the slug; the stored id is not kept as it is in UpsertByName.
    if (e.id.IsZero()) e.id = models::DeriveStableID(e.slug);
    if (auto* old = FindBy(s_.templates, [&](auto& r) { return r.slug == e.slug; })) {
      *old = e;
      return;
    }
    s_.templates.push_back(e);
  }

 private:
  FakeState& s_;
};

// Adds the lookup by slug with which SeedRoles decides between creating, repairing and leaving a
// role.
class FakeRoles final : public store::RoleStore {
 public:
  explicit FakeRoles(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Role&) override { Unimplemented(); }
  void Delete(const Context&, std::string_view) override { Unimplemented(); }
  models::Role Get(const Context&, std::string_view) override { Unimplemented(); }
  models::Role GetBySlug(const Context&, std::string_view slug) override {
    if (s_.fail_role_lookup) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    if (auto* r = FindBy(s_.roles, [&](auto& r) { return r.slug == slug; })) return *r;
    // SeedRoles reads this as a role to create, so it must stay distinct from the I/O error above.
    throw store::ErrNotFound();
  }
  std::vector<models::Role> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.roles;
  }
  void Update(const Context&, const models::Role&) override { Unimplemented(); }
  void UpsertBySlug(const Context&, models::Role& e) override {
    std::lock_guard l(s_.mu);
    if (s_.fail_writes.count(e.slug)) throw Error::IO("disk full");
    // As for templates, the id in e replaces the stored one. SeedRoles relies on that when it
    // backfills a role stored with a zero id: it passes a new id, which must win.
    if (e.id.IsZero()) e.id = models::DeriveStableID(e.slug);
    if (auto* old = FindBy(s_.roles, [&](auto& r) { return r.slug == e.slug; })) {
      *old = e;
      return;
    }
    s_.roles.push_back(e);
  }

 private:
  FakeState& s_;
};

// Users are unique by e-mail in Create but are found by id in Update.
class FakeUsers final : public store::UserStore {
 public:
  explicit FakeUsers(FakeState& s) : s_(s) {}
  int64_t Count(const Context&) override {
    std::lock_guard l(s_.mu);
    return static_cast<int64_t>(s_.users.size());
  }
  void Create(const Context&, models::User& u) override {
    std::lock_guard l(s_.mu);
    // Tested ahead of the duplicate check, so an address in fail_writes gives the I/O error even
    // when the user exists.
    if (s_.fail_writes.count(u.email)) throw Error::IO("disk full");
    if (FindBy(s_.users, [&](auto& r) { return r.email == u.email; })) throw store::ErrDuplicate();
    if (u.id.IsZero()) u.id = ObjectID::New();
    s_.users.push_back(u);
  }
  void Delete(const Context&, std::string_view) override { Unimplemented(); }
  models::User Get(const Context&, std::string_view) override { Unimplemented(); }
  models::User GetByEmail(const Context&, std::string_view email) override {
    if (s_.fail_user_get) throw Error::IO("users bucket unreadable");
    std::lock_guard l(s_.mu);
    if (auto* u = FindBy(s_.users, [&](auto& r) { return r.email == email; })) return *u;
    throw store::ErrNotFound();
  }
  std::vector<models::User> List(const Context&) override {
    if (s_.fail_user_list) throw Error::IO("users bucket unreadable");
    std::lock_guard l(s_.mu);
    return s_.users;
  }
  void Update(const Context&, models::User& u) override {
    if (s_.fail_user_update) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    // Matched by id, so the e-mail itself can be changed; an unknown id gives not-found and
    // nothing is added.
    if (auto* old = FindBy(s_.users, [&](auto& r) { return r.id == u.id; })) {
      *old = u;
      return;
    }
    throw store::ErrNotFound();
  }
  // fail_audit fails the whole write, as the one transaction of a real store does.
  void UpdateWithAudit(const Context& ctx, models::User& u, models::AuditLog& e) override {
    // Must come before Update: a failure after it would leave the user changed with no audit
    // entry.
    if (s_.fail_audit) throw Error::IO("disk full");
    // Update takes mu itself and std::mutex is not recursive, so the lock here comes after it
    // returns. If Update throws, no audit entry is written.
    Update(ctx, u);
    std::lock_guard l(s_.mu);
    s_.audit.push_back(e);
  }

 private:
  FakeState& s_;
};

class FakeAuditLogs final : public store::AuditLogStore {
 public:
  explicit FakeAuditLogs(FakeState& s) : s_(s) {}
  void Create(const Context&, models::AuditLog& e) override {
    if (s_.fail_audit) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    s_.audit.push_back(e);
  }
  std::vector<std::string> DistinctActions(const Context&) override { Unimplemented(); }
  store::AuditLogPage List(const Context&, const store::AuditLogListOpts&) override {
    Unimplemented();
  }

 private:
  FakeState& s_;
};

// Hands out sub-stores that all work on the one state object, so a write through one accessor is
// visible in state at once. An accessor without a fake throws on the access itself, before any
// method of the sub-store is called.
class FakeStore final : public store::DataStore {
 public:
  // Declared ahead of the sub-stores, which are built with a reference to it.
  FakeState state;

  store::APITokenStore& APITokens() override { Unimplemented(); }
  store::AlertNotificationStore& AlertNotifications() override { Unimplemented(); }
  store::AlertRuleStore& AlertRules() override { Unimplemented(); }
  store::AuditLogStore& AuditLogs() override { return audit_; }
  std::string BackendName() const override { return "fake"; }
  store::CACertificateStore& CACertificates() override { Unimplemented(); }
  store::ClaimMappingStore& ClaimMappings() override { Unimplemented(); }
  void Close(const Context&) override {}
  store::CollectorConfigStore& CollectorConfigs() override { Unimplemented(); }
  store::CollectorEventStore& CollectorEvents() override { Unimplemented(); }
  store::CollectorGroupStore& CollectorGroups() override { Unimplemented(); }
  store::CollectorMetricStore& CollectorMetrics() override { Unimplemented(); }
  store::CollectorStore& Collectors() override { Unimplemented(); }
  store::ComponentThroughputStore& ComponentThroughput() override { Unimplemented(); }
  store::ConfigPushJobStore& ConfigPushJobs() override { Unimplemented(); }
  store::DestinationStore& Destinations() override { return destinations_; }
  store::EnrollmentTokenStore& EnrollmentTokens() override { Unimplemented(); }
  store::GitSettingsStore& GitSettings() override { Unimplemented(); }
  store::NotificationChannelStore& NotificationChannels() override { Unimplemented(); }
  store::OTLPTokenStore& OTLPTokens() override { Unimplemented(); }
  void Ping(const Context&) override {}
  store::PipelineVersionStore& PipelineVersions() override { Unimplemented(); }
  store::ProcessorTemplateStore& ProcessorTemplates() override { return templates_; }
  store::RevokedCertificateStore& RevokedCertificates() override { Unimplemented(); }
  store::RoleStore& Roles() override { return roles_; }
  store::RoutingCanvasStore& RoutingCanvases() override { Unimplemented(); }
  void RunInTransaction(const Context& ctx,
                        const std::function<void(const Context&)>& fn) override {
    // Runs fn directly with no rollback, so writes made before a throw stay. mu is not held here,
    // because the sub-store calls inside fn lock it themselves.
    fn(ctx);
  }
  store::ServiceAccountStore& ServiceAccounts() override { Unimplemented(); }
  store::SourceStore& Sources() override { return sources_; }
  store::UserInviteStore& UserInvites() override { Unimplemented(); }
  store::UserStore& Users() override { return users_; }

 private:
  FakeSources sources_{state};
  FakeDestinations destinations_{state};
  FakeTemplates templates_{state};
  FakeRoles roles_{state};
  FakeUsers users_{state};
  FakeAuditLogs audit_{state};
};

}  // namespace dovretan::seeds::testing
