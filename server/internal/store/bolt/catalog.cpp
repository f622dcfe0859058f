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
  explicit CatalogStore(const StoreDeps& deps) : records_(deps.db, kBucket) {}

  // An entry already stored under the identifier makes the creation ErrDuplicate and changes
  // nothing; checked and written in one write transaction.
  void Create(const Context&, Entry& entry) override {
    AssignIdIfZero(entry.id);
    records_.db().Update([&](WriteTxn& t) {
      if (t.Get(kBucket, entry.id.Hex())) throw ErrDuplicate();
      PutRecord(t, kBucket, entry.id.Hex(), entry);
    });
  }
  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }
  Entry Get(const Context&, std::string_view id) override { return records_.GetById(id); }
  std::vector<Entry> List(const Context&) override { return records_.List(); }

  // Writes the whole entry under its identifier, whether or not one is stored there.
  void Update(const Context&, const Entry& entry) override {
    records_.UpdateById(entry, "Update: ID required");
  }

  // The first entry in key order with the same name is replaced (the given entry takes its
  // identifier); otherwise the entry is added. The search and the write share one write
  // transaction; a failing read fails the upsert instead of adding a second entry.
  void UpsertByName(const Context&, Entry& entry) override {
    ObjectID fresh = entry.id.IsZero() ? ObjectID::New() : entry.id;
    entry.id = records_.db().Update([&](WriteTxn& t) {
      auto match =
          FindFirst<Entry>(t, kBucket, [&](const Entry& e) { return e.name == entry.name; });
      Entry stored = entry;
      stored.id = match ? match->id : fresh;
      PutRecord(t, kBucket, stored.id.Hex(), stored);
      return stored.id;
    });
  }

 private:
  RecordBucket<Entry> records_;
};

using BoltSourceStore = CatalogStore<models::Source, SourceStore, Bucket::kSources>;
using BoltDestinationStore =
    CatalogStore<models::Destination, DestinationStore, Bucket::kDestinations>;

// ---- Processor templates ------------------------------------------------------------------------

class BoltProcessorTemplateStore final : public ProcessorTemplateStore, public LegacyKeyMigrator {
 public:
  explicit BoltProcessorTemplateStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket) {}

  void Create(const Context&, models::ProcessorTemplate& tmpl) override { records_.Create(tmpl); }
  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }
  models::ProcessorTemplate Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  models::ProcessorTemplate GetBySlug(const Context&, std::string_view slug) override {
    return records_.MustFindFirst(
        [&](const models::ProcessorTemplate& p) { return p.slug == slug; });
  }

  std::vector<models::ProcessorTemplate> List(const Context&) override { return records_.List(); }

  void Update(const Context&, const models::ProcessorTemplate& tmpl) override {
    records_.UpdateById(tmpl, "Update: ID required");
  }

  // A zero identifier becomes the slug's stable identifier, so the same slug always lands
  // under the same key; the record there is replaced.
  void UpsertBySlug(const Context&, models::ProcessorTemplate& tmpl) override {
    if (tmpl.slug.empty()) {
      throw Error::InvalidArgument("UpsertBySlug requires a non-empty slug");
    }
    if (tmpl.id.IsZero()) tmpl.id = models::DeriveStableID(tmpl.slug);
    records_.Put(tmpl.id.Hex(), tmpl);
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
  RecordBucket<models::ProcessorTemplate> records_;
};

// ---- Enrollment tokens --------------------------------------------------------------------------

class BoltEnrollmentTokenStore final : public EnrollmentTokenStore {
 public:
  explicit BoltEnrollmentTokenStore(const StoreDeps& deps)
      : records_(deps.db, kBucket), clock_(deps.clock) {}

  // token.token holds the issued token; only its SHA-256 digest is stored. The caller's record
  // keeps the issued text (to show it once) and receives the identifier.
  void Create(const Context&, models::EnrollmentToken& token) override {
    if (token.token.empty()) throw Error::InvalidArgument("Create: EnrollmentToken Token required");
    AssignIdIfZero(token.id);
    models::EnrollmentToken stored = token;
    stored.token = Sha256Hex(token.token);
    records_.Put(stored.id.Hex(), stored);
  }

  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }

  models::EnrollmentToken FindByToken(const Context&, std::string_view presented) override {
    if (presented.empty()) throw ErrNotFound();
    std::string digest = Sha256Hex(presented);
    return records_.MustFindFirst(
        [&](const models::EnrollmentToken& e) { return DigestMatches(e.token, digest); });
  }

  models::EnrollmentToken Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }
  std::vector<models::EnrollmentToken> List(const Context&) override { return records_.List(); }

  // Check and write share one write transaction: of concurrent uses exactly one succeeds. A
  // zero expiresAt means the token does not expire.
  void MarkUsed(const Context&, std::string_view id, std::string_view usedBy) override {
    auto key = IdKey(id);
    Time now = clock_.Now();
    records_.Modify(key, [&](models::EnrollmentToken& tok) {
      if (tok.used) throw Error::Conflict("enrollment token already used");
      if (!tok.expiresAt.IsZero() && now > tok.expiresAt) {
        throw Error::Conflict("enrollment token expired");
      }
      tok.used = true;
      tok.usedAt = now;
      tok.usedBy = std::string(usedBy);
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kEnrollmentTokens;
  RecordBucket<models::EnrollmentToken> records_;
  const Clock& clock_;
};

// ---- CA certificates ----------------------------------------------------------------------------

class BoltCACertificateStore final : public CACertificateStore {
 public:
  explicit BoltCACertificateStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket), clock_(deps.clock) {}

  void Create(const Context&, models::CACertificate& cert) override { records_.Create(cert); }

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
    return records_.MustFindFirst([](const models::CACertificate& c) { return c.isActive; });
  }

  models::CACertificate FindLatest(const Context&) override {
    auto all = records_.List();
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
  RecordBucket<models::CACertificate> records_;
  const Clock& clock_;
};

// ---- Revoked certificates -----------------------------------------------------------------------

class BoltRevokedCertificateStore final : public RevokedCertificateStore {
 public:
  explicit BoltRevokedCertificateStore(const StoreDeps& deps) : records_(deps.db, kBucket) {}

  // Kept under the serial number as given; a second revocation of one serial replaces the first.
  void Create(const Context&, models::RevokedCertificate& revocation) override {
    if (revocation.serialNumber.empty()) {
      throw Error::InvalidArgument("Create: RevokedCertificate SerialNumber required");
    }
    records_.Put(revocation.serialNumber, revocation);
  }

  bool IsRevoked(const Context&, std::string_view serialNumber) override {
    return records_.db().View([&](const Txn& t) {
      return GetRecord<models::RevokedCertificate>(t, kBucket, serialNumber).has_value();
    });
  }

  std::vector<models::RevokedCertificate> List(const Context&) override { return records_.List(); }

 private:
  static constexpr Bucket kBucket = Bucket::kRevokedCertificates;
  RecordBucket<models::RevokedCertificate> records_;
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
