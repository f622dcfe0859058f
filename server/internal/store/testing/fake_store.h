// Test-only in-memory DataStore, shared by the packages whose tests need a store that fails on
// demand (a real file cannot be made to fail a chosen read or write). Header-only.
//
// It implements the sub-stores the tests use: sources, destinations, processor templates,
// roles, users, audit logs, collectors, the certificate-authority stores (roots, revocations,
// enrollment tokens), service accounts, API tokens, OTLP tokens and claim mappings. Every other
// accessor, and every operation a fake leaves out, throws Error(kUnimplemented). Records live in
// FakeState, which tests read and set directly; its fail_* switches make the named operations throw
// (writes: Error(kIO) "disk full"; reads: Error(kIO) "read failed" or the text noted).
//
// Thread-safety: every operation locks FakeState::mu; tests set records and switches before
// sharing the store (the switches are atomic and may also change while it is in use).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "common/time.h"
#include "server/internal/models/models.h"
#include "server/internal/store/store.h"

namespace dovretan::store::testing {

// All the fake sub-stores hold a reference to one FakeState, so a write through one is visible to
// a test reading the fields directly. The vectors keep insertion order and lookups scan them from
// the front, so when several records match, the first one wins. mu is a plain std::mutex: code
// that holds it must not call an operation that locks it again.
struct FakeState {
  std::mutex mu;
  std::vector<models::Source> sources;
  std::vector<models::Destination> destinations;
  std::vector<models::ProcessorTemplate> templates;  // in listing order
  std::vector<models::Role> roles;
  std::vector<models::User> users;
  // Filled by FakeAuditLogs::Create and FakeUsers::UpdateWithAudit. Tests check it here, since
  // AuditLogs().List() throws Error(kUnimplemented).
  std::vector<models::AuditLog> audit;
  std::map<std::string, models::Collector> collectors;  // by collectorId
  // The order carries meaning: FindLatest takes the last element and FindActive the first one with
  // isActive set. A test that seeds roots by hand must add them oldest first.
  std::vector<models::CACertificate> roots;
  std::vector<models::RevokedCertificate> revoked;
  // A test that seeds a token directly must store Sha256Hex(raw); a raw value here would not match
  // in FindByToken, which hashes what it is given before comparing.
  std::vector<models::EnrollmentToken> tokens;  // token holds the SHA-256 hex, as stored
  std::vector<models::ServiceAccount> service_accounts;
  std::vector<models::APIToken> api_tokens;
  std::vector<models::OTLPToken> otlp_tokens;  // tokenHash holds the SHA-256 hex, as stored
  std::vector<models::ClaimMapping> claim_mappings;

  // Names, slugs and e-mails whose upsert or create fails.
  std::set<std::string> fail_writes;
  // Read by FakeRoles::GetBySlug only; List, Update and UpsertBySlug on roles still work while it
  // is set.
  std::atomic<bool> fail_role_lookup{false};
  std::atomic<bool> fail_user_list{false};  // "users bucket unreadable"
  // Also makes UpdateWithAudit fail, because that goes through Update; no audit entry is added in
  // that case.
  std::atomic<bool> fail_user_update{false};
  // Covers both Get and GetByEmail; listing users has its own switch.
  std::atomic<bool> fail_user_get{false};  // "users bucket unreadable"
  // Covers two paths: creating an audit entry on its own, and updating a user together with one.
  std::atomic<bool> fail_audit{false};
  std::atomic<bool> fail_template_list{false};  // Error(kUnavailable) "listing failed"
  // Leaves FindLatest working, so a test can break the lookup of the active root alone.
  std::atomic<bool> fail_find_active_root{false};
  std::atomic<bool> fail_create_root{false};
  std::atomic<bool> fail_is_revoked{false};
  std::atomic<bool> fail_find_token{false};
  std::atomic<bool> fail_ca_lists{false};  // revocation and enrollment-token lists
};

namespace fake_internal {

// [[noreturn]] matters: the overrides that call this have non-void return types and no return
// statement, and the attribute tells the compiler that control does not come back.
[[noreturn]] inline void Unimplemented() { throw Error::Unimplemented("fake store"); }

// The record whose id has that hex text; ErrNotFound otherwise. The caller holds the lock.
template <class R>
R& GetById(std::vector<R>& v, std::string_view id) {
  // Linear scan comparing hex text. The result is a reference into the vector, so it holds only
  // while the lock is held and nothing is appended or erased; callers copy from it or assign
  // through it before unlocking.
  for (auto& r : v) {
    if (r.id.Hex() == id) return r;
  }
  throw ErrNotFound();
}

// Returns a pointer to the first record that satisfies pred, or nullptr when there is none,
// leaving the caller to decide whether absence is an error. The caller holds the lock, and must be
// done with the pointer before the vector grows or shrinks.
template <class R, class Pred>
R* FindBy(std::vector<R>& v, Pred pred) {
  for (auto& r : v) {
    if (pred(r)) return &r;
  }
  return nullptr;
}

// Appends e with a new id when its id is zero. key(record) names it: ErrDuplicate when a record
// with the same key exists, Error(kIO) "disk full" when the key is in fail_writes.
template <class R, class Key>
void CreateUnique(FakeState& s, std::vector<R>& records, R& e, Key key) {
  // Held from the first check to the append, so of two threads creating the same key one succeeds
  // and the other finds its record and gets ErrDuplicate.
  std::lock_guard l(s.mu);
  // Tested before the duplicate check: a key that is both listed in fail_writes and already stored
  // gives the I/O error, not ErrDuplicate.
  if (s.fail_writes.count(key(e))) throw Error::IO("disk full");
  if (FindBy(records, [&](auto& r) { return key(r) == key(e); })) throw ErrDuplicate();
  // Assigned only once both checks have passed, so a failed create leaves the caller's record
  // untouched. e is a reference, so the caller sees the new id after the call.
  if (e.id.IsZero()) e.id = ObjectID::New();
  records.push_back(e);
}

// Replaces the record with the same name (keeping its id) or appends a new one.
template <class R>
void UpsertByName(FakeState& s, std::vector<R>& records, R& e) {
  std::lock_guard l(s.mu);
  if (s.fail_writes.count(e.name)) throw Error::IO("disk full");
  // Only the name decides a match. With {id A, "x"} stored, upserting {id B, "x"} leaves one
  // record, with id A and the other fields of the new value, and the caller's e.id becomes A.
  if (auto* old = FindBy(records, [&](auto& r) { return r.name == e.name; })) {
    // Must come before the whole-record copy below, which would otherwise overwrite the stored id
    // with the caller's.
    e.id = old->id;
    *old = e;
    return;
  }
  // Reached only when no record has this name. An id set by the caller is kept; a zero one is
  // replaced and reported back through e.
  if (e.id.IsZero()) e.id = ObjectID::New();
  records.push_back(e);
}

// Replaces the record with the same slug or appends it; a new record's id derives from the
// slug, as in the real stores.
template <class R>
void UpsertBySlug(FakeState& s, std::vector<R>& records, R& e) {
  std::lock_guard l(s.mu);
  if (s.fail_writes.count(e.slug)) throw Error::IO("disk full");
  // Settled before the lookup, so the replace and the append path both store the id that e carries
  // from here on. It is derived from the slug alone, so tests can compute the expected id
  // themselves with DeriveStableID.
  if (e.id.IsZero()) e.id = models::DeriveStableID(e.slug);
  if (auto* old = FindBy(records, [&](auto& r) { return r.slug == e.slug; })) {
    *old = e;
    return;
  }
  records.push_back(e);
}

}  // namespace fake_internal

// Supports List and UpsertByName; the remaining operations throw Error(kUnimplemented), so a test
// that strays onto one fails loudly instead of getting an empty answer.
class FakeSources final : public SourceStore {
 public:
  explicit FakeSources(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Source&) override { fake_internal::Unimplemented(); }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::Source Get(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  std::vector<models::Source> List(const Context&) override {
    std::lock_guard l(s_.mu);
    // The copy is made before the lock guard is destroyed, so the caller gets a snapshot that
    // later writes do not alter. The other List methods here rely on the same order.
    return s_.sources;
  }
  void Update(const Context&, const models::Source&) override { fake_internal::Unimplemented(); }
  void UpsertByName(const Context&, models::Source& e) override {
    fake_internal::UpsertByName(s_, s_.sources, e);
  }

 private:
  FakeState& s_;
};

// Same shape as FakeSources, over the destinations vector: List and UpsertByName work and the rest
// throws.
class FakeDestinations final : public DestinationStore {
 public:
  explicit FakeDestinations(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Destination&) override { fake_internal::Unimplemented(); }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::Destination Get(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::vector<models::Destination> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.destinations;
  }
  void Update(const Context&, const models::Destination&) override {
    fake_internal::Unimplemented();
  }
  void UpsertByName(const Context&, models::Destination& e) override {
    fake_internal::UpsertByName(s_, s_.destinations, e);
  }

 private:
  FakeState& s_;
};

// Create, List and UpsertBySlug work. Create bypasses the slug lookup, the fail_writes check and
// the id derivation, which lets a test set up records exactly as it wants them; UpsertBySlug
// applies all three.
class FakeProcessorTemplates final : public ProcessorTemplateStore {
 public:
  explicit FakeProcessorTemplates(FakeState& s) : s_(s) {}
  // Appends as given.
  void Create(const Context&, models::ProcessorTemplate& e) override {
    std::lock_guard l(s_.mu);
    s_.templates.push_back(e);
  }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::ProcessorTemplate Get(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  models::ProcessorTemplate GetBySlug(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::vector<models::ProcessorTemplate> List(const Context&) override {
    // The switch is atomic, so it can be read before taking the lock. The error kind differs from
    // the kIO used by the other read switches, so a test can exercise a caller's handling of an
    // unavailable store.
    if (s_.fail_template_list) throw Error::Unavailable("listing failed");
    std::lock_guard l(s_.mu);
    return s_.templates;
  }
  void Update(const Context&, const models::ProcessorTemplate&) override {
    fake_internal::Unimplemented();
  }
  void UpsertBySlug(const Context&, models::ProcessorTemplate& e) override {
    fake_internal::UpsertBySlug(s_, s_.templates, e);
  }

 private:
  FakeState& s_;
};

// Lookups go by slug, updates by id. Seed roles through UpsertBySlug or by writing
// FakeState::roles, as Create is not supported.
class FakeRoles final : public RoleStore {
 public:
  explicit FakeRoles(FakeState& s) : s_(s) {}
  void Create(const Context&, models::Role&) override { fake_internal::Unimplemented(); }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::Role Get(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::Role GetBySlug(const Context&, std::string_view slug) override {
    if (s_.fail_role_lookup) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    // The pointer is dereferenced and copied while the lock is still held, so a concurrent upsert
    // cannot move the record away in between.
    if (auto* r = fake_internal::FindBy(s_.roles, [&](auto& r) { return r.slug == slug; })) {
      return *r;
    }
    throw ErrNotFound();
  }
  std::vector<models::Role> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.roles;
  }
  // Replaces the role with the same id; ErrNotFound when absent.
  void Update(const Context&, const models::Role& e) override {
    std::lock_guard l(s_.mu);
    // Checks the slug in the new value, not the stored one: when a role is renamed from "a" to
    // "b", listing "b" makes the update fail and listing "a" does not.
    if (s_.fail_writes.count(e.slug)) throw Error::IO("disk full");
    // GetById throws before the assignment when the id is absent, so nothing is appended. The
    // temporary string from Hex() lives until the end of the full expression, which is long enough
    // for the string_view parameter.
    fake_internal::GetById(s_.roles, e.id.Hex()) = e;
  }
  void UpsertBySlug(const Context&, models::Role& e) override {
    fake_internal::UpsertBySlug(s_, s_.roles, e);
  }

 private:
  FakeState& s_;
};

// Reads and updates have their own switches, while Create fails through fail_writes, keyed by
// e-mail. Count and Delete have no failure switch.
class FakeUsers final : public UserStore {
 public:
  explicit FakeUsers(FakeState& s) : s_(s) {}
  int64_t Count(const Context&) override {
    std::lock_guard l(s_.mu);
    return static_cast<int64_t>(s_.users.size());
  }
  // ErrDuplicate for an e-mail already present.
  void Create(const Context&, models::User& e) override {
    // The e-mail is compared exactly as given, with no case folding here: "A@x" and "a@x" count as
    // two users.
    fake_internal::CreateUnique(s_, s_.users, e, [](const auto& r) { return r.email; });
  }
  void Delete(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    // Deleting an unknown id removes nothing and is not an error, unlike Get and Update, which
    // throw ErrNotFound.
    std::erase_if(s_.users, [&](const auto& u) { return u.id.Hex() == id; });
  }
  models::User Get(const Context&, std::string_view id) override {
    if (s_.fail_user_get) throw Error::IO("users bucket unreadable");
    std::lock_guard l(s_.mu);
    return fake_internal::GetById(s_.users, id);
  }
  models::User GetByEmail(const Context&, std::string_view email) override {
    if (s_.fail_user_get) throw Error::IO("users bucket unreadable");
    std::lock_guard l(s_.mu);
    if (auto* u = fake_internal::FindBy(s_.users, [&](auto& r) { return r.email == email; })) {
      return *u;
    }
    throw ErrNotFound();
  }
  std::vector<models::User> List(const Context&) override {
    if (s_.fail_user_list) throw Error::IO("users bucket unreadable");
    std::lock_guard l(s_.mu);
    return s_.users;
  }
  // Matches on id and replaces the whole record. fail_writes is not consulted here;
  // fail_user_update is the switch for this path.
  void Update(const Context&, models::User& u) override {
    if (s_.fail_user_update) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    if (auto* old = fake_internal::FindBy(s_.users, [&](auto& r) { return r.id == u.id; })) {
      *old = u;
      return;
    }
    throw ErrNotFound();
  }
  // fail_audit fails the whole write, as the one transaction of a real store does.
  void UpdateWithAudit(const Context& ctx, models::User& u, models::AuditLog& e) override {
    // Tested before the user is touched, so a simulated audit failure leaves both the user and the
    // audit list as they were.
    if (s_.fail_audit) throw Error::IO("disk full");
    // Must run before the lock below is taken: Update locks the same non-recursive mutex and would
    // deadlock otherwise. If it throws, for a missing user or through fail_user_update, no audit
    // entry is appended.
    Update(ctx, u);
    std::lock_guard l(s_.mu);
    s_.audit.push_back(e);
  }

 private:
  FakeState& s_;
};

// Only Create works; tests read the entries from FakeState::audit.
class FakeAuditLogs final : public AuditLogStore {
 public:
  explicit FakeAuditLogs(FakeState& s) : s_(s) {}
  // As the real stores: a zero id and createdAt are filled in.
  void Create(const Context&, models::AuditLog& e) override {
    if (s_.fail_audit) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    if (e.id.IsZero()) e.id = ObjectID::New();
    // A default-constructed Time means "not set". A test that needs a fixed timestamp passes its
    // own and it is kept; the filled-in value is also written back to the caller's entry.
    if (e.createdAt == Time()) e.createdAt = Time::Now();
    s_.audit.push_back(e);
  }
  std::vector<std::string> DistinctActions(const Context&) override {
    fake_internal::Unimplemented();
  }
  AuditLogPage List(const Context&, const AuditLogListOpts&) override {
    fake_internal::Unimplemented();
  }

 private:
  FakeState& s_;
};

// Collectors by collectorId; Get and Create only.
class FakeCollectors final : public CollectorStore {
 public:
  explicit FakeCollectors(FakeState& s) : s_(s) {}
  models::Collector Get(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    // The map uses the default comparator, which has no string_view lookup, so the key has to be
    // built as a std::string.
    auto it = s_.collectors.find(std::string(id));
    if (it == s_.collectors.end()) throw ErrNotFound();
    return it->second;
  }
  void Create(const Context&, models::Collector& c) override {
    std::lock_guard l(s_.mu);
    // emplace does not overwrite: when the collectorId is already a key, .second is false, the
    // stored collector stays as it was and the caller gets ErrDuplicate.
    if (!s_.collectors.emplace(c.collectorId, c).second) throw ErrDuplicate();
  }
  int64_t Count(const Context&, const CollectorListOpts&) override {
    fake_internal::Unimplemented();
  }
  std::map<std::string, int64_t> CountByField(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  void Deregister(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::Collector GetByObjectID(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::vector<models::Collector> List(const Context&, const CollectorListOpts&) override {
    fake_internal::Unimplemented();
  }
  void Update(const Context&, const models::Collector&) override { fake_internal::Unimplemented(); }
  void UpdateFields(const Context&, std::string_view, const FieldMap&) override {
    fake_internal::Unimplemented();
  }
  void UpdateHeartbeat(const Context&, std::string_view, const HeartbeatData&) override {
    fake_internal::Unimplemented();
  }
  void UpdateStatus(const Context&, std::string_view, std::string_view) override {
    fake_internal::Unimplemented();
  }
  bool UpdateStatusIfLastSeen(const Context&, std::string_view, std::string_view,
                              const std::optional<Time>&) override {
    fake_internal::Unimplemented();
  }

 private:
  FakeState& s_;
};

// Models root rotation: DeactivateAll clears the flag on the stored roots, Create appends the new
// one, and FindActive then finds it. Roots stay in the vector after deactivation, so FindLatest
// can still return one when none is active.
class FakeCACertificates final : public CACertificateStore {
 public:
  explicit FakeCACertificates(FakeState& s) : s_(s) {}
  void Create(const Context&, models::CACertificate& cert) override {
    if (s_.fail_create_root) throw Error::IO("disk full");
    std::lock_guard l(s_.mu);
    if (cert.id.IsZero()) cert.id = ObjectID::New();
    // isActive is stored as given and older roots are not changed. A caller replacing the active
    // root has to call DeactivateAll first, or FindActive keeps returning the earlier one.
    s_.roots.push_back(cert);
  }
  void DeactivateAll(const Context&) override {
    std::lock_guard l(s_.mu);
    for (auto& r : s_.roots) r.isActive = false;
  }
  models::CACertificate FindActive(const Context&) override {
    if (s_.fail_find_active_root) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    // Scans from the oldest: with roots A (inactive), B (active) and C (active), the result is B.
    for (auto& r : s_.roots) {
      if (r.isActive) return r;
    }
    throw ErrNotFound();
  }
  models::CACertificate FindLatest(const Context&) override {
    std::lock_guard l(s_.mu);
    if (s_.roots.empty()) throw ErrNotFound();
    // "Latest" means last appended; neither the certificate's dates nor isActive are looked at.
    return s_.roots.back();
  }

 private:
  FakeState& s_;
};

// Create appends without a duplicate check, so revoking a serial twice leaves two entries in the
// list; IsRevoked answers the same either way.
class FakeRevokedCertificates final : public RevokedCertificateStore {
 public:
  explicit FakeRevokedCertificates(FakeState& s) : s_(s) {}
  void Create(const Context&, models::RevokedCertificate& rev) override {
    std::lock_guard l(s_.mu);
    s_.revoked.push_back(rev);
  }
  bool IsRevoked(const Context&, std::string_view serial) override {
    if (s_.fail_is_revoked) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    for (auto& r : s_.revoked) {
      // Plain text comparison, so the serial must be written in the same form on both sides: "0A"
      // does not match "0a".
      if (r.serialNumber == serial) return true;
    }
    return false;
  }
  std::vector<models::RevokedCertificate> List(const Context&) override {
    // The same switch also fails the enrollment-token list, so setting it affects both.
    if (s_.fail_ca_lists) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    return s_.revoked;
  }

 private:
  FakeState& s_;
};

// A token's life here is Create, then FindByToken with the raw value, then MarkUsed with the id of
// the record found. FindByToken does not look at used or expiresAt; MarkUsed is the step that
// enforces them.
class FakeEnrollmentTokens final : public EnrollmentTokenStore {
 public:
  explicit FakeEnrollmentTokens(FakeState& s) : s_(s) {}
  // As the real stores: only the token's SHA-256 digest is kept.
  void Create(const Context&, models::EnrollmentToken& token) override {
    std::lock_guard l(s_.mu);
    if (token.id.IsZero()) token.id = ObjectID::New();
    // Works on a copy so the caller's token keeps its raw value, which can't be recovered from the
    // store afterwards. The id is set before the copy, so both carry the same one.
    models::EnrollmentToken stored = token;
    stored.token = Sha256Hex(token.token);
    s_.tokens.push_back(stored);
  }
  void Delete(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    std::erase_if(s_.tokens, [&](const auto& t) { return t.id.Hex() == id; });
  }
  models::EnrollmentToken FindByToken(const Context&, std::string_view presented) override {
    if (s_.fail_find_token) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      // The presented value is hashed and compared with the stored digest. The record returned
      // therefore has the digest in its token field, not the raw value.
      if (t.token == Sha256Hex(presented)) return t;
    }
    throw ErrNotFound();
  }
  models::EnrollmentToken Get(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      if (t.id.Hex() == id) return t;
    }
    throw ErrNotFound();
  }
  std::vector<models::EnrollmentToken> List(const Context&) override {
    if (s_.fail_ca_lists) throw Error::IO("read failed");
    std::lock_guard l(s_.mu);
    return s_.tokens;
  }
  // ErrConflict when already used or expired (wall clock).
  void MarkUsed(const Context&, std::string_view id, std::string_view used_by) override {
    std::lock_guard l(s_.mu);
    for (auto& t : s_.tokens) {
      if (t.id.Hex() != id) continue;
      // The check and the update below happen under one lock, so of two callers racing to use a
      // token only one succeeds and the other gets ErrConflict. The expiry test is strict: a token
      // is still accepted at the exact instant of expiresAt.
      if (t.used || Time::Now() > t.expiresAt) throw ErrConflict();
      t.used = true;
      t.usedAt = Time::Now();
      t.usedBy = std::string(used_by);
      return;
    }
    throw ErrNotFound();
  }

 private:
  FakeState& s_;
};

// Accounts are unique by name on Create, while Get, Update and Delete go by the id's hex text.
class FakeServiceAccounts final : public ServiceAccountStore {
 public:
  explicit FakeServiceAccounts(FakeState& s) : s_(s) {}
  int64_t Count(const Context&) override {
    std::lock_guard l(s_.mu);
    return static_cast<int64_t>(s_.service_accounts.size());
  }
  // ErrDuplicate for a name already present.
  void Create(const Context&, models::ServiceAccount& e) override {
    // The name doubles as the fail_writes key, so listing an account's name there makes its
    // creation fail with "disk full".
    fake_internal::CreateUnique(s_, s_.service_accounts, e, [](const auto& r) { return r.name; });
  }
  void Delete(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    std::erase_if(s_.service_accounts, [&](const auto& a) { return a.id.Hex() == id; });
  }
  models::ServiceAccount Get(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    return fake_internal::GetById(s_.service_accounts, id);
  }
  models::ServiceAccount GetByName(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::vector<models::ServiceAccount> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.service_accounts;
  }
  void Update(const Context&, const models::ServiceAccount& a) override {
    std::lock_guard l(s_.mu);
    // Replaces the whole record, name included; throws ErrNotFound when the id is absent.
    // fail_writes is not consulted.
    fake_internal::GetById(s_.service_accounts, a.id.Hex()) = a;
  }

 private:
  FakeState& s_;
};

// API tokens; revocation stamps the wall clock.
class FakeAPITokens final : public APITokenStore {
 public:
  explicit FakeAPITokens(FakeState& s) : s_(s) {}
  // ErrDuplicate for a tokenHash already present.
  void Create(const Context&, models::APIToken& e) override {
    // The caller supplies tokenHash already computed; unlike FakeEnrollmentTokens, nothing is
    // hashed here. To make a create fail, put the hash itself in fail_writes.
    fake_internal::CreateUnique(s_, s_.api_tokens, e, [](const auto& r) { return r.tokenHash; });
  }
  models::APIToken FindByHash(const Context&, std::string_view digest) override {
    std::lock_guard l(s_.mu);
    auto* t = fake_internal::FindBy(s_.api_tokens, [&](auto& r) { return r.tokenHash == digest; });
    // An empty digest is refused even if a seeded record has an empty tokenHash, so a missing
    // credential can't match by accident. Revoked tokens are still returned; checking that flag is
    // up to the caller.
    if (digest.empty() || !t) throw ErrNotFound();
    return *t;
  }
  models::APIToken Get(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    return fake_internal::GetById(s_.api_tokens, id);
  }
  std::vector<models::APIToken> ListByServiceAccount(const Context&,
                                                     std::string_view account) override {
    std::lock_guard l(s_.mu);
    std::vector<models::APIToken> out;
    for (auto& t : s_.api_tokens) {
      // Revoked tokens are included, in creation order. An account without tokens, or an unknown
      // one, gives an empty list rather than an error.
      if (t.serviceAccountId.Hex() == account) out.push_back(t);
    }
    return out;
  }
  // An already revoked token keeps its first revokedAt.
  void Revoke(const Context&, std::string_view id) override {
    std::lock_guard l(s_.mu);
    auto& t = fake_internal::GetById(s_.api_tokens, id);
    // Makes a repeated revoke succeed without changes; an unknown id has already thrown
    // ErrNotFound above.
    if (t.revoked) return;
    t.revoked = true;
    t.revokedAt = Time::Now();
  }
  void RevokeAllByServiceAccount(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  void UpdateLastUsed(const Context&, std::string_view id, Time at) override {
    std::lock_guard l(s_.mu);
    // Stores the time the caller passes, not the wall clock, so tests can check for an exact
    // value.
    fake_internal::GetById(s_.api_tokens, id).lastUsedAt = at;
  }

 private:
  FakeState& s_;
};

// OTLP ingest tokens: Mint and Verify only.
class FakeOTLPTokens final : public OTLPTokenStore {
 public:
  explicit FakeOTLPTokens(FakeState& s) : s_(s) {}
  std::vector<models::OTLPToken> ListByCollector(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::string Mint(const Context&, std::string_view collector, Duration lifetime) override {
    std::lock_guard l(s_.mu);
    models::OTLPToken t;
    t.id = ObjectID::New();
    t.collectorId = std::string(collector);
    // Only the digest goes into the state; the raw token leaves through the return value and can't
    // be read back later, so a test has to keep it for Verify.
    std::string raw = RandomHex(32);
    t.tokenHash = Sha256Hex(raw);
    t.issuedAt = Time::Now();
    // A zero or negative lifetime leaves expiresAt at its default. With a lifetime of one hour, a
    // token issued at 12:00 gets 13:00.
    if (lifetime > Duration(0)) t.expiresAt = t.issuedAt + lifetime;
    s_.otlp_tokens.push_back(t);
    return raw;
  }
  void Revoke(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  std::string RotateAndMint(const Context&, std::string_view, Duration) override {
    fake_internal::Unimplemented();
  }
  std::string Verify(const Context&, std::string_view raw) override {
    std::lock_guard l(s_.mu);
    for (auto& t : s_.otlp_tokens) {
      // An empty, unknown or no longer active token ends in the same ErrNotFound, so the caller
      // can't tell which it was. On success the result is the collectorId given to Mint.
      if (!raw.empty() && t.tokenHash == Sha256Hex(raw) && t.IsActive(Time::Now())) {
        return t.collectorId;
      }
    }
    throw ErrNotFound();
  }

 private:
  FakeState& s_;
};

// Create and List only. Mappings are appended without a duplicate check and listed in that order.
class FakeClaimMappings final : public ClaimMappingStore {
 public:
  explicit FakeClaimMappings(FakeState& s) : s_(s) {}
  void Create(const Context&, models::ClaimMapping& m) override {
    std::lock_guard l(s_.mu);
    if (m.id.IsZero()) m.id = ObjectID::New();
    s_.claim_mappings.push_back(m);
  }
  void Delete(const Context&, std::string_view) override { fake_internal::Unimplemented(); }
  models::ClaimMapping Get(const Context&, std::string_view) override {
    fake_internal::Unimplemented();
  }
  std::vector<models::ClaimMapping> List(const Context&) override {
    std::lock_guard l(s_.mu);
    return s_.claim_mappings;
  }
  void Update(const Context&, const models::ClaimMapping&) override {
    fake_internal::Unimplemented();
  }

 private:
  FakeState& s_;
};

// Ties the sub-stores to one FakeState. Production code under test uses it as a DataStore, while
// the test keeps the concrete type to reach state(). The sub-stores refer to state_ inside this
// object, so it is neither copied nor moved; share it by reference or pointer.
class FakeStore final : public DataStore {
 public:
  // The records and failure switches behind every sub-store.
  FakeState& state() { return state_; }

  // The accessors return references to members, valid only as long as the FakeStore lives.
  APITokenStore& APITokens() override { return api_tokens_; }
  AuditLogStore& AuditLogs() override { return audit_; }
  CACertificateStore& CACertificates() override { return roots_; }
  ClaimMappingStore& ClaimMappings() override { return claim_mappings_; }
  CollectorStore& Collectors() override { return collectors_; }
  DestinationStore& Destinations() override { return destinations_; }
  EnrollmentTokenStore& EnrollmentTokens() override { return tokens_; }
  OTLPTokenStore& OTLPTokens() override { return otlp_tokens_; }
  ProcessorTemplateStore& ProcessorTemplates() override { return templates_; }
  RevokedCertificateStore& RevokedCertificates() override { return revoked_; }
  RoleStore& Roles() override { return roles_; }
  ServiceAccountStore& ServiceAccounts() override { return service_accounts_; }
  SourceStore& Sources() override { return sources_; }
  UserStore& Users() override { return users_; }

  std::string BackendName() const override { return "fake"; }
  // Does nothing, so records stay readable through state() after the code under test has closed
  // the store.
  void Close(const Context&) override {}
  void Ping(const Context&) override {}
  void RunInTransaction(const Context& ctx,
                        const std::function<void(const Context&)>& fn) override {
    // Runs fn directly with the same context and does not hold mu, since the operations fn calls
    // lock it themselves. There is no rollback: if fn throws, the exception passes through and
    // writes already made stay.
    fn(ctx);
  }

  // These throw from the accessor itself, so code that merely fetches the sub-store fails, before
  // calling any operation on it.
  AlertNotificationStore& AlertNotifications() override { fake_internal::Unimplemented(); }
  AlertRuleStore& AlertRules() override { fake_internal::Unimplemented(); }
  CollectorConfigStore& CollectorConfigs() override { fake_internal::Unimplemented(); }
  CollectorEventStore& CollectorEvents() override { fake_internal::Unimplemented(); }
  CollectorGroupStore& CollectorGroups() override { fake_internal::Unimplemented(); }
  CollectorMetricStore& CollectorMetrics() override { fake_internal::Unimplemented(); }
  ComponentThroughputStore& ComponentThroughput() override { fake_internal::Unimplemented(); }
  ConfigPushJobStore& ConfigPushJobs() override { fake_internal::Unimplemented(); }
  GitSettingsStore& GitSettings() override { fake_internal::Unimplemented(); }
  NotificationChannelStore& NotificationChannels() override { fake_internal::Unimplemented(); }
  PipelineVersionStore& PipelineVersions() override { fake_internal::Unimplemented(); }
  RoutingCanvasStore& RoutingCanvases() override { fake_internal::Unimplemented(); }
  UserInviteStore& UserInvites() override { fake_internal::Unimplemented(); }

 private:
  // Declared first because members are initialised in declaration order and destroyed in reverse:
  // the state exists before the sub-stores below bind to it and outlives them. A new sub-store
  // member belongs after it.
  FakeState state_;
  FakeSources sources_{state_};
  FakeDestinations destinations_{state_};
  FakeProcessorTemplates templates_{state_};
  FakeRoles roles_{state_};
  FakeUsers users_{state_};
  FakeAuditLogs audit_{state_};
  FakeCollectors collectors_{state_};
  FakeCACertificates roots_{state_};
  FakeRevokedCertificates revoked_{state_};
  FakeEnrollmentTokens tokens_{state_};
  FakeServiceAccounts service_accounts_{state_};
  FakeAPITokens api_tokens_{state_};
  FakeOTLPTokens otlp_tokens_{state_};
  FakeClaimMappings claim_mappings_{state_};
};

}  // namespace dovretan::store::testing
