// Catalog (sources, destinations, processor templates), enrollment-token and certificate
// sub-stores of the embedded store.
//
// Catalog entries, enrollment tokens and CA roots are kept under their identifier (24 lowercase
// hex); revocations under their serial number. Upserts and the single use of an enrollment
// token read and write in one write transaction, so concurrent callers cannot both pass a
// check. Enrollment tokens are kept only as SHA-256 digests; lookups digest the presented text.
#include <string>
#include <vector>

#include "common/hash.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// True for a key that is a record identifier: exactly 24 characters, each a digit or a letter
// a-f in either case. Every other key of "processor_templates" is a legacy key (an old slug).
bool IsIdentifierKey(std::string_view key) {
  if (key.size() != 24) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ---- Sources and destinations -------------------------------------------------------------------

// The shared implementation of the source and destination catalogs (Entry: models::Source or
// models::Destination; Iface: the sub-store interface).
template <class Entry, class Iface, Bucket kBucket>
class CatalogStore final : public Iface {
 public:
  explicit CatalogStore(const StoreDeps& deps) : db_(deps.db) {}

  void Create(const Context&, Entry& entry) override {
    AssignIdIfZero(entry.id);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, entry.id.Hex(), entry); });
  }

  void Delete(const Context&, std::string_view id) override {
    auto parsed = ObjectID::TryFromHex(id);
    if (!parsed) return;  // nothing can be stored under such a key
    db_.Update([&](WriteTxn& t) { t.Delete(kBucket, parsed->Hex()); });
  }

  Entry Get(const Context&, std::string_view id) override {
    auto key = IdKey(id);
    return db_.View([&](const Txn& t) { return MustGetRecord<Entry>(t, kBucket, key); });
  }

  std::vector<Entry> List(const Context&) override {
    return db_.View([&](const Txn& t) { return GetAll<Entry>(t, kBucket); });
  }

  // Writes the whole entry under its identifier, whether or not one is stored there.
  void Update(const Context&, const Entry& entry) override {
    if (entry.id.IsZero()) throw Error::InvalidArgument("Update: ID required");
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, entry.id.Hex(), entry); });
  }

  // The first entry in key order with the same name is replaced (the given entry takes its
  // identifier); otherwise the entry is added. The search and the write share one write
  // transaction; a failing read fails the upsert instead of adding a second entry.
  void UpsertByName(const Context&, Entry& entry) override {
    ObjectID fresh = entry.id.IsZero() ? ObjectID::New() : entry.id;
    ObjectID chosen = db_.Update([&](WriteTxn& t) {
      std::optional<ObjectID> match;
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        auto e = TryDecode<Entry>(v);
        if (e && e->name == entry.name) {
          match = e->id;
          return false;
        }
        return true;
      });
      Entry stored = entry;
      stored.id = match ? *match : fresh;
      PutRecord(t, kBucket, stored.id.Hex(), stored);
      return stored.id;
    });
    entry.id = chosen;
  }

 private:
  BoltDB& db_;
};

using BoltSourceStore = CatalogStore<models::Source, SourceStore, Bucket::kSources>;
using BoltDestinationStore =
    CatalogStore<models::Destination, DestinationStore, Bucket::kDestinations>;

// ---- Processor templates ------------------------------------------------------------------------

class BoltProcessorTemplateStore final : public ProcessorTemplateStore, public LegacyKeyMigrator {
 public:
  explicit BoltProcessorTemplateStore(const StoreDeps& deps) : db_(deps.db) {}

  void Create(const Context&, models::ProcessorTemplate& tmpl) override {
    AssignIdIfZero(tmpl.id);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, tmpl.id.Hex(), tmpl); });
  }

  void Delete(const Context&, std::string_view id) override {
    auto parsed = ObjectID::TryFromHex(id);
    if (!parsed) return;
    db_.Update([&](WriteTxn& t) { t.Delete(kBucket, parsed->Hex()); });
  }

  models::ProcessorTemplate Get(const Context&, std::string_view id) override {
    auto key = IdKey(id);
    return db_.View(
        [&](const Txn& t) { return MustGetRecord<models::ProcessorTemplate>(t, kBucket, key); });
  }

  models::ProcessorTemplate GetBySlug(const Context&, std::string_view slug) override {
    auto found = db_.View([&](const Txn& t) {
      std::optional<models::ProcessorTemplate> out;
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        auto p = TryDecode<models::ProcessorTemplate>(v);
        if (p && p->slug == slug) {
          out = std::move(*p);
          return false;
        }
        return true;
      });
      return out;
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  std::vector<models::ProcessorTemplate> List(const Context&) override {
    return db_.View([&](const Txn& t) { return GetAll<models::ProcessorTemplate>(t, kBucket); });
  }

  void Update(const Context&, const models::ProcessorTemplate& tmpl) override {
    if (tmpl.id.IsZero()) throw Error::InvalidArgument("Update: ID required");
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, tmpl.id.Hex(), tmpl); });
  }

  // A zero identifier becomes the slug's stable identifier, so the same slug always lands
  // under the same key; the record there is replaced.
  void UpsertBySlug(const Context&, models::ProcessorTemplate& tmpl) override {
    if (tmpl.slug.empty()) {
      throw Error::InvalidArgument("UpsertBySlug requires a non-empty slug");
    }
    if (tmpl.id.IsZero()) tmpl.id = models::DeriveStableID(tmpl.slug);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, tmpl.id.Hex(), tmpl); });
  }

  int64_t MigrateLegacyKeys() override {
    return db_.Update([&](WriteTxn& t) {
      std::vector<std::string> legacy;
      t.Scan(kBucket, [&](std::string_view k, std::string_view) {
        if (!IsIdentifierKey(k)) legacy.emplace_back(k);
        return true;
      });
      return static_cast<int64_t>(DeleteKeys(t, kBucket, legacy));
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kProcessorTemplates;
  BoltDB& db_;
};

// ---- Enrollment tokens --------------------------------------------------------------------------

class BoltEnrollmentTokenStore final : public EnrollmentTokenStore {
 public:
  explicit BoltEnrollmentTokenStore(const StoreDeps& deps) : db_(deps.db), clock_(deps.clock) {}

  // token.token holds the issued token; only its SHA-256 digest is stored. The caller's record
  // keeps the issued text (to show it once) and receives the identifier.
  void Create(const Context&, models::EnrollmentToken& token) override {
    if (token.token.empty()) throw Error::InvalidArgument("Create: EnrollmentToken Token required");
    AssignIdIfZero(token.id);
    models::EnrollmentToken stored = token;
    stored.token = Sha256Hex(token.token);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, stored.id.Hex(), stored); });
  }

  void Delete(const Context&, std::string_view id) override {
    auto parsed = ObjectID::TryFromHex(id);
    if (!parsed) return;
    db_.Update([&](WriteTxn& t) { t.Delete(kBucket, parsed->Hex()); });
  }

  models::EnrollmentToken FindByToken(const Context&, std::string_view presented) override {
    if (presented.empty()) throw ErrNotFound();
    std::string digest = Sha256Hex(presented);
    auto found = db_.View([&](const Txn& t) {
      std::optional<models::EnrollmentToken> out;
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        auto e = TryDecode<models::EnrollmentToken>(v);
        if (e && DigestMatches(e->token, digest)) {
          out = std::move(*e);
          return false;
        }
        return true;
      });
      return out;
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::EnrollmentToken Get(const Context&, std::string_view id) override {
    auto key = IdKey(id);
    return db_.View(
        [&](const Txn& t) { return MustGetRecord<models::EnrollmentToken>(t, kBucket, key); });
  }

  std::vector<models::EnrollmentToken> List(const Context&) override {
    return db_.View([&](const Txn& t) { return GetAll<models::EnrollmentToken>(t, kBucket); });
  }

  // Check and write share one write transaction: of concurrent uses exactly one succeeds. A
  // zero expiresAt means the token does not expire.
  void MarkUsed(const Context&, std::string_view id, std::string_view usedBy) override {
    auto key = IdKey(id);
    Time now = clock_.Now();
    db_.Update([&](WriteTxn& t) {
      auto tok = MustGetRecord<models::EnrollmentToken>(t, kBucket, key);
      if (tok.used) throw Error::Conflict("enrollment token already used");
      if (!tok.expiresAt.IsZero() && now > tok.expiresAt) {
        throw Error::Conflict("enrollment token expired");
      }
      tok.used = true;
      tok.usedAt = now;
      tok.usedBy = std::string(usedBy);
      PutRecord(t, kBucket, key, tok);
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kEnrollmentTokens;
  BoltDB& db_;
  const Clock& clock_;
};

// ---- CA certificates ----------------------------------------------------------------------------

class BoltCACertificateStore final : public CACertificateStore {
 public:
  explicit BoltCACertificateStore(const StoreDeps& deps) : db_(deps.db), clock_(deps.clock) {}

  void Create(const Context&, models::CACertificate& cert) override {
    AssignIdIfZero(cert.id);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, cert.id.Hex(), cert); });
  }

  // Every active root becomes inactive in one write transaction.
  void DeactivateAll(const Context&) override {
    Time now = clock_.Now();
    db_.Update([&](WriteTxn& t) {
      std::vector<std::pair<std::string, models::CACertificate>> active;
      t.Scan(kBucket, [&](std::string_view k, std::string_view v) {
        auto c = TryDecode<models::CACertificate>(v);
        if (c && c->isActive) active.emplace_back(std::string(k), std::move(*c));
        return true;
      });
      for (auto& [k, c] : active) {
        c.isActive = false;
        c.updatedAt = now;
        PutRecord(t, kBucket, k, c);
      }
    });
  }

  models::CACertificate FindActive(const Context&) override {
    auto found = db_.View([&](const Txn& t) {
      std::optional<models::CACertificate> out;
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        auto c = TryDecode<models::CACertificate>(v);
        if (c && c->isActive) {
          out = std::move(*c);
          return false;
        }
        return true;
      });
      return out;
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::CACertificate FindLatest(const Context&) override {
    auto all = db_.View([&](const Txn& t) { return GetAll<models::CACertificate>(t, kBucket); });
    const models::CACertificate* latest = nullptr;
    for (const auto& c : all) {
      if (!latest || c.createdAt > latest->createdAt) latest = &c;  // ties: the smaller key
    }
    if (!latest) throw ErrNotFound();
    return *latest;
  }

 private:
  static constexpr Bucket kBucket = Bucket::kCACertificates;
  BoltDB& db_;
  const Clock& clock_;
};

// ---- Revoked certificates -----------------------------------------------------------------------

class BoltRevokedCertificateStore final : public RevokedCertificateStore {
 public:
  explicit BoltRevokedCertificateStore(const StoreDeps& deps) : db_(deps.db) {}

  // Kept under the serial number as given; a second revocation of one serial replaces the first.
  void Create(const Context&, models::RevokedCertificate& revocation) override {
    if (revocation.serialNumber.empty()) {
      throw Error::InvalidArgument("Create: RevokedCertificate SerialNumber required");
    }
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, revocation.serialNumber, revocation); });
  }

  bool IsRevoked(const Context&, std::string_view serialNumber) override {
    return db_.View([&](const Txn& t) {
      return GetRecord<models::RevokedCertificate>(t, kBucket, serialNumber).has_value();
    });
  }

  std::vector<models::RevokedCertificate> List(const Context&) override {
    return db_.View([&](const Txn& t) { return GetAll<models::RevokedCertificate>(t, kBucket); });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kRevokedCertificates;
  BoltDB& db_;
};

}  // namespace

std::unique_ptr<SourceStore> NewSourceStore(const StoreDeps& deps) {
  return std::make_unique<BoltSourceStore>(deps);
}
std::unique_ptr<DestinationStore> NewDestinationStore(const StoreDeps& deps) {
  return std::make_unique<BoltDestinationStore>(deps);
}
std::unique_ptr<ProcessorTemplateStore> NewProcessorTemplateStore(const StoreDeps& deps) {
  return std::make_unique<BoltProcessorTemplateStore>(deps);
}
std::unique_ptr<EnrollmentTokenStore> NewEnrollmentTokenStore(const StoreDeps& deps) {
  return std::make_unique<BoltEnrollmentTokenStore>(deps);
}
std::unique_ptr<CACertificateStore> NewCACertificateStore(const StoreDeps& deps) {
  return std::make_unique<BoltCACertificateStore>(deps);
}
std::unique_ptr<RevokedCertificateStore> NewRevokedCertificateStore(const StoreDeps& deps) {
  return std::make_unique<BoltRevokedCertificateStore>(deps);
}

}  // namespace dovretan::store::bolt
