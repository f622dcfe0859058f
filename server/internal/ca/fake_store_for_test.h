// Test-only in-memory DataStore holding just the certificate-authority sub-stores, with
// switches that make operations fail, so tests can show how the CA reacts to store failures
// that a real file cannot be made to produce on demand. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "common/hash.h"
#include "server/internal/store/store.h"

namespace dovretan::ca::testing {

// Shared state of the fake's sub-stores.
struct FakeCAState {
  // Guards the three vectors. The switches below are atomics because the sub-stores read them
  // before taking this lock.
  std::mutex mu;
  // Kept in order of creation, which is what FindLatest relies on.
  std::vector<models::CACertificate> roots;
  std::vector<models::RevokedCertificate> revoked;
  // The token field of these records holds the digest, not the text handed to the collector.
  std::vector<models::EnrollmentToken> tokens;
  std::atomic<bool> failFindActive{false};
  std::atomic<bool> failCreateRoot{false};
  std::atomic<bool> failIsRevoked{false};
  std::atomic<bool> failFindToken{false};
};

class FakeCACertificates final : public store::CACertificateStore {
 public:
  explicit FakeCACertificates(FakeCAState& s) : s_(s) {}
  // A switched-on failure throws before anything changes. The id is set on the caller's object
  // first and then copied, so both carry the same one.
  void Create(const Context&, models::CACertificate& cert) override {
    if (s_.failCreateRoot) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    if (cert.id.IsZero()) cert.id = ObjectID::New();
    s_.roots.push_back(cert);
  }
  void DeactivateAll(const Context&) override {
    std::lock_guard l(s_.mu);
    for (auto& r : s_.roots) r.isActive = false;
  }
  // Returns a copy of the oldest active root. Create does not deactivate earlier roots, so a
  // caller wanting a single active one must call DeactivateAll first.
  models::CACertificate FindActive(const Context&) override {
    if (s_.failFindActive) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    for (auto& r : s_.roots) {
      if (r.isActive) return r;
    }
    throw store::ErrNotFound();
  }
  // Ignores isActive, so it still finds a root after DeactivateAll.
  models::CACertificate FindLatest(const Context&) override {
    std::lock_guard l(s_.mu);
    if (s_.roots.empty()) throw store::ErrNotFound();
    return s_.roots.back();
  }

 private:
  FakeCAState& s_;
};

class FakeRevocations final : public store::RevokedCertificateStore {
 public:
  explicit FakeRevocations(FakeCAState& s) : s_(s) {}
  void Create(const Context&, models::RevokedCertificate& rev) override {
    std::lock_guard l(s_.mu);
    s_.revoked.push_back(rev);
  }
  // Compares the text exactly: a serial recorded as "ff" is not found as "FF" or "0ff", so both
  // sides must use one spelling.
  bool IsRevoked(const Context&, std::string_view serial) override {
    if (s_.failIsRevoked) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    for (auto& r : s_.revoked) {
      if (r.serialNumber == serial) return true;
    }
    return false;
  }
  std::vector<models::RevokedCertificate> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.revoked;
  }

 private:
  FakeCAState& s_;
};

class FakeEnrollmentTokens final : public store::EnrollmentTokenStore {
 public:
  explicit FakeEnrollmentTokens(FakeCAState& s) : s_(s) {}
  // As the real stores: only the token's SHA-256 digest is kept.
  void Create(const Context&, models::EnrollmentToken& token) override {
    std::lock_guard l(s_.mu);
    if (token.id.IsZero()) token.id = ObjectID::New();
    // The digest goes into a copy, so the caller's object keeps the plain token and can still show
    // it.
    models::EnrollmentToken stored = token;
    stored.token = Sha256Hex(token.token);
    s_.tokens.push_back(stored);
  }
  // An id that matches nothing is not an error.
  void Delete(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    std::erase_if(s_.tokens, [&](const auto& t) { return t.id.Hex() == id; });
  }
  // Hashes the presented text and compares digests. Used and expired tokens are returned as well;
  // judging them is left to the caller and to MarkUsed.
  models::EnrollmentToken FindByToken(const Context&, std::string_view presented) override {
    if (s_.failFindToken) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      if (t.token == Sha256Hex(presented)) return t;
    }
    throw store::ErrNotFound();
  }
  models::EnrollmentToken Get(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      if (t.id.Hex() == id) return t;
    }
    throw store::ErrNotFound();
  }
  std::vector<models::EnrollmentToken> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.tokens;
  }
  // The check and the change happen under one lock, so of several callers racing for a token one
  // succeeds and the others get a conflict.
  void MarkUsed(const Context&, std::string_view id, std::string_view usedBy) override {
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      if (t.id.Hex() != id) continue;
      // Expiry is judged by the real clock, not by one a test may have injected, and a token is
      // still accepted at exactly expiresAt.
      if (t.used || Time::Now() > t.expiresAt) throw store::ErrConflict();
      t.used = true;
      t.usedAt = Time::Now();
      t.usedBy = std::string(usedBy);
      return;
    }
    throw store::ErrNotFound();
  }

 private:
  FakeCAState& s_;
};

class FakeCAStore final : public store::DataStore {
 public:
  // Public so that tests can flip the switches and inspect records. It must stay declared ahead of
  // the sub-stores, which are bound to it during construction.
  FakeCAState state;

  // DataStore: only the three sub-stores above exist.
  store::CACertificateStore& CACertificates() override { return roots_; }
  store::RevokedCertificateStore& RevokedCertificates() override { return revoked_; }
  store::EnrollmentTokenStore& EnrollmentTokens() override { return tokens_; }
  std::string BackendName() const override { return "fake"; }
  void Close(const Context&) override {}
  void Ping(const Context&) override {}
  // Runs fn directly with the same context. There is no rollback: changes made before fn throws
  // remain.
  void RunInTransaction(const Context& ctx,
                        const std::function<void(const Context&)>& fn) override {
    fn(ctx);
  }
// Defines an accessor that throws when called, which satisfies the abstract interface without a
// sub-store behind it. #Name turns the name into text, giving for example "Roles not in fake
// store".
#define DOVRETAN_FAKE_ABSENT(Type, Name) \
  store::Type& Name() override { throw Error::Unimplemented(#Name " not in fake store"); }
  DOVRETAN_FAKE_ABSENT(APITokenStore, APITokens)
  DOVRETAN_FAKE_ABSENT(AlertNotificationStore, AlertNotifications)
  DOVRETAN_FAKE_ABSENT(AlertRuleStore, AlertRules)
  DOVRETAN_FAKE_ABSENT(AuditLogStore, AuditLogs)
  DOVRETAN_FAKE_ABSENT(ClaimMappingStore, ClaimMappings)
  DOVRETAN_FAKE_ABSENT(CollectorConfigStore, CollectorConfigs)
  DOVRETAN_FAKE_ABSENT(CollectorEventStore, CollectorEvents)
  DOVRETAN_FAKE_ABSENT(CollectorGroupStore, CollectorGroups)
  DOVRETAN_FAKE_ABSENT(CollectorMetricStore, CollectorMetrics)
  DOVRETAN_FAKE_ABSENT(CollectorStore, Collectors)
  DOVRETAN_FAKE_ABSENT(ComponentThroughputStore, ComponentThroughput)
  DOVRETAN_FAKE_ABSENT(ConfigPushJobStore, ConfigPushJobs)
  DOVRETAN_FAKE_ABSENT(DestinationStore, Destinations)
  DOVRETAN_FAKE_ABSENT(GitSettingsStore, GitSettings)
  DOVRETAN_FAKE_ABSENT(NotificationChannelStore, NotificationChannels)
  DOVRETAN_FAKE_ABSENT(OTLPTokenStore, OTLPTokens)
  DOVRETAN_FAKE_ABSENT(PipelineVersionStore, PipelineVersions)
  DOVRETAN_FAKE_ABSENT(ProcessorTemplateStore, ProcessorTemplates)
  DOVRETAN_FAKE_ABSENT(RoleStore, Roles)
  DOVRETAN_FAKE_ABSENT(RoutingCanvasStore, RoutingCanvases)
  DOVRETAN_FAKE_ABSENT(ServiceAccountStore, ServiceAccounts)
  DOVRETAN_FAKE_ABSENT(SourceStore, Sources)
  DOVRETAN_FAKE_ABSENT(UserInviteStore, UserInvites)
  DOVRETAN_FAKE_ABSENT(UserStore, Users)
#undef DOVRETAN_FAKE_ABSENT

 private:
  // Each sub-store keeps a reference to state, so what one call writes is seen by later calls
  // through any accessor.
  FakeCACertificates roots_{state};
  FakeRevocations revoked_{state};
  FakeEnrollmentTokens tokens_{state};
};

}  // namespace dovretan::ca::testing
