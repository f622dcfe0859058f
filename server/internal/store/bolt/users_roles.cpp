// Users, roles and identity-provider claim mappings of the embedded store.
//
// Users and claim mappings are kept under their identifier (24 lowercase hex), roles under
// their slug. Uniqueness checks (a user's e-mail, a role's slug) and the write they guard share
// one write transaction, so of concurrent creations with the same e-mail or slug exactly one
// succeeds.
#include <string>
#include <vector>

#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// ---- UserStore ----------------------------------------------------------------------------------

class BoltUserStore final : public UserStore {
 public:
  explicit BoltUserStore(const StoreDeps& deps)
      : db_(deps.db), clock_(deps.clock), records_(deps.db, kBucket) {}

  int64_t Count(const Context&) override { return static_cast<int64_t>(records_.List().size()); }

  // ErrDuplicate when a stored user has exactly the same e-mail (case counts).
  void Create(const Context&, models::User& user) override {
    AssignIdIfZero(user.id);
    db_.Update([&](WriteTxn& t) {
      if (FindByEmail(t, user.email)) throw ErrDuplicate();
      PutRecord(t, kBucket, user.id.Hex(), user);
    });
  }

  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }
  models::User Get(const Context&, std::string_view id) override { return records_.GetById(id); }

  models::User GetByEmail(const Context&, std::string_view email) override {
    auto found = db_.View([&](const Txn& t) { return FindByEmail(t, email); });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  std::vector<models::User> List(const Context&) override { return records_.List(); }

  // Writes the whole user under its identifier (the version is not checked here). A changed
  // e-mail that another user already has is ErrDuplicate.
  void Update(const Context&, models::User& user) override {
    if (user.id.IsZero()) throw Error::InvalidArgument("Update: user ID required");
    db_.Update([&](WriteTxn& t) { PutUser(t, user); });
  }

  // The user and its audit record in one write transaction.
  void UpdateWithAudit(const Context&, models::User& user, models::AuditLog& entry) override {
    if (user.id.IsZero()) throw Error::InvalidArgument("Update: user ID required");
    const std::string audit_key = PrepareAuditLogEntry(entry, clock_);
    db_.Update([&](WriteTxn& t) {
      PutUser(t, user);
      PutRecord(t, Bucket::kAuditLogs, audit_key, entry);
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kUsers;

  static void PutUser(WriteTxn& t, const models::User& user) {
    auto other = FindByEmail(t, user.email);
    if (other && other->id != user.id) throw ErrDuplicate();
    PutRecord(t, kBucket, user.id.Hex(), user);
  }

  // The first user in key order with exactly that e-mail.
  static std::optional<models::User> FindByEmail(const Txn& t, std::string_view email) {
    return FindFirst<models::User>(t, kBucket,
                                   [&](const models::User& u) { return u.email == email; });
  }

  BoltDB& db_;
  const Clock& clock_;
  RecordBucket<models::User> records_;
};

// ---- RoleStore ----------------------------------------------------------------------------------

class BoltRoleStore final : public RoleStore {
 public:
  explicit BoltRoleStore(const StoreDeps& deps) : db_(deps.db), records_(deps.db, kBucket) {}

  // Never replaces: a role stored under the slug makes the creation ErrDuplicate.
  void Create(const Context&, models::Role& role) override {
    RequireSlug(role);
    AssignIdIfZero(role.id);
    db_.Update([&](WriteTxn& t) {
      if (t.Get(kBucket, role.slug)) throw ErrDuplicate();
      PutRecord(t, kBucket, role.slug, role);
    });
  }

  void Delete(const Context&, std::string_view idOrSlug) override {
    db_.Update([&](WriteTxn& t) {
      auto found = Find(t, idOrSlug);
      if (found) t.Delete(kBucket, found->first);
    });
  }

  models::Role Get(const Context&, std::string_view idOrSlug) override {
    auto found = db_.View([&](const Txn& t) { return Find(t, idOrSlug); });
    if (!found) throw ErrNotFound();
    return std::move(found->second);
  }

  models::Role GetBySlug(const Context&, std::string_view slug) override {
    return records_.Get(slug);
  }
  std::vector<models::Role> List(const Context&) override { return records_.List(); }

  // Writes the role under its slug. When the role's identifier is stored under another slug
  // (the slug was changed), that entry is removed in the same transaction, so the role is
  // stored once; a new slug that another role already holds is ErrDuplicate.
  void Update(const Context&, const models::Role& role) override {
    RequireSlug(role);
    db_.Update([&](WriteTxn& t) {
      std::optional<std::string> old_key;
      if (!role.id.IsZero()) {
        t.Scan(kBucket, [&](std::string_view k, std::string_view v) {
          auto r = TryDecode<models::Role>(v);
          if (r && r->id == role.id && k != role.slug) {
            old_key = std::string(k);
            return false;
          }
          return true;
        });
      }
      if (old_key) {
        auto occupant = GetRecord<models::Role>(t, kBucket, role.slug);
        if (occupant && occupant->id != role.id) throw ErrDuplicate();
        t.Delete(kBucket, *old_key);
      }
      PutRecord(t, kBucket, role.slug, role);
    });
  }

  // A zero identifier becomes the slug's stable identifier; the role under the slug is
  // replaced.
  void UpsertBySlug(const Context&, models::Role& role) override {
    RequireSlug(role);
    if (role.id.IsZero()) role.id = models::DeriveStableID(role.slug);
    records_.Put(role.slug, role);
  }

 private:
  static constexpr Bucket kBucket = Bucket::kRoles;

  static void RequireSlug(const models::Role& role) {
    if (role.slug.empty()) throw Error::InvalidArgument("role slug required");
  }

  // The role stored under the argument as a slug or, failing that, the first role in key order
  // whose identifier equals the argument; with its key.
  static std::optional<std::pair<std::string, models::Role>> Find(const Txn& t,
                                                                  std::string_view idOrSlug) {
    std::optional<std::pair<std::string, models::Role>> found;
    try {
      if (auto r = GetRecord<models::Role>(t, kBucket, idOrSlug)) {
        found.emplace(std::string(idOrSlug), std::move(*r));
        return found;
      }
    } catch (const Error&) {
      // A damaged value under the slug: fall back to the search by identifier.
    }
    if (!ObjectID::IsValidHex(idOrSlug)) return found;
    std::string hex = ObjectID::FromHex(idOrSlug).Hex();
    t.Scan(kBucket, [&](std::string_view k, std::string_view v) {
      auto r = TryDecode<models::Role>(v);
      if (r && r->id.Hex() == hex) {
        found.emplace(std::string(k), std::move(*r));
        return false;
      }
      return true;
    });
    return found;
  }

  BoltDB& db_;
  RecordBucket<models::Role> records_;
};

// ---- ClaimMappingStore --------------------------------------------------------------------------

class BoltClaimMappingStore final : public ClaimMappingStore {
 public:
  explicit BoltClaimMappingStore(const StoreDeps& deps)
      : records_(deps.db, Bucket::kClaimMappings) {}

  void Create(const Context&, models::ClaimMapping& mapping) override { records_.Create(mapping); }
  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }
  models::ClaimMapping Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }
  std::vector<models::ClaimMapping> List(const Context&) override { return records_.List(); }
  void Update(const Context&, const models::ClaimMapping& mapping) override {
    records_.UpdateById(mapping, "Update: claim mapping ID required");
  }

 private:
  RecordBucket<models::ClaimMapping> records_;
};

}  // namespace

std::unique_ptr<UserStore> NewUserStore(const StoreDeps& deps) {
  return std::make_unique<BoltUserStore>(deps);
}
std::unique_ptr<RoleStore> NewRoleStore(const StoreDeps& deps) {
  return std::make_unique<BoltRoleStore>(deps);
}
std::unique_ptr<ClaimMappingStore> NewClaimMappingStore(const StoreDeps& deps) {
  return std::make_unique<BoltClaimMappingStore>(deps);
}

}  // namespace dovretan::store::bolt
