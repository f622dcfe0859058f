// EnrollmentTokenStore ("enrollmenttokens": the SHA-256 digest of the issued token in "token",
// unique; removed by the database once expiresAt has passed), RevokedCertificateStore
// ("revokedcertificates", unique serialNumber) and OTLPTokenStore ("otlptokens", unique
// tokenHash) of the MongoDB store. Tokens are looked up by their digest and the match is then
// decided in constant time; only digests are ever stored.
#include "common/hash.h"
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

class EnrollmentTokenStoreImpl final : public EnrollmentTokenStore {
 public:
  explicit EnrollmentTokenStoreImpl(MongoStore& store)
      : records_(store, "enrollmenttokens", "enrollment token") {}

  // The caller's record keeps the issued text and receives the identifier.
  void Create(const Context& ctx, models::EnrollmentToken& token) override {
    if (token.token.empty()) throw Error::InvalidArgument("Create: EnrollmentToken Token required");
    FillID(token.id);
    models::EnrollmentToken stored = token;
    stored.token = Sha256Hex(token.token);
    records_.Insert(ctx, stored);
  }
  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }
  models::EnrollmentToken FindByToken(const Context& ctx, std::string_view presented) override {
    if (presented.empty()) throw ErrNotFound();
    const std::string digest = Sha256Hex(presented);
    auto found = records_.FindByText(ctx, "token", digest);
    if (!found || found->token.empty() || !ConstantTimeEqual(found->token, digest)) {
      throw ErrNotFound();
    }
    return std::move(*found);
  }
  models::EnrollmentToken Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  std::vector<models::EnrollmentToken> List(const Context& ctx) override {
    return records_.List(ctx);
  }
  // One conditional update: it matches only while the token is unused and unexpired (a zero
  // expiresAt never expires), so of concurrent uses exactly one writes.
  void MarkUsed(const Context& ctx, std::string_view id, std::string_view usedBy) override {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    Op op(records_.store(), ctx, records_.collection());
    const Time now = op.clock().Now();
    Bson filter, update;
    IDFilter(filter, *oid);
    bson_t ne, any, open, gte, never;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "used", &ne);
    BSON_APPEND_BOOL(&ne, "$ne", true);
    bson_append_document_end(filter.get(), &ne);
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &open);
    BSON_APPEND_DOCUMENT_BEGIN(&open, "expiresAt", &gte);
    // Stored times are whole milliseconds: "not before now" is "at or after now rounded up".
    Time cutoff = Time::FromUnixMilli(now.UnixMilli());
    if (cutoff < now) cutoff = cutoff + std::chrono::milliseconds(1);
    bsoncodec::AppendTime(&gte, "$gte", cutoff);
    bson_append_document_end(&open, &gte);
    bson_append_document_end(&any, &open);
    BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &never);
    bsoncodec::AppendTime(&never, "expiresAt", Time());
    bson_append_document_end(&any, &never);
    bson_append_array_end(filter.get(), &any);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_BOOL(&set, "used", true);
    bsoncodec::AppendTime(&set, "usedAt", now);
    bsoncodec::AppendText(&set, "usedBy", usedBy);
    bsoncodec::AppendTime(&set, "updatedAt", now);
    bson_append_document_end(update.get(), &set);
    if (UpdateOne(op, filter.get(), update.get(), "marking enrollment token used") > 0) return;
    Bson exists;
    IDFilter(exists, *oid);
    auto found = FindOne<models::EnrollmentToken>(op, exists.get(), "reading enrollment token");
    if (!found) throw ErrNotFound();
    if (found->used) throw Error::Conflict("enrollment token already used");
    throw Error::Conflict("enrollment token expired");
  }

 private:
  IDRecords<models::EnrollmentToken> records_;
};

class RevokedCertificateStoreImpl final : public RevokedCertificateStore {
 public:
  explicit RevokedCertificateStoreImpl(MongoStore& store)
      : records_(store, "revokedcertificates", "certificate revocation") {}

  // A zero revokedAt becomes now (written back); a serial revoked before is ErrDuplicate.
  void Create(const Context& ctx, models::RevokedCertificate& revocation) override {
    if (revocation.serialNumber.empty()) {
      throw Error::InvalidArgument("Create: RevokedCertificate SerialNumber required");
    }
    if (revocation.revokedAt.IsZero()) revocation.revokedAt = records_.store().clock().Now();
    records_.Insert(ctx, revocation);
  }
  bool IsRevoked(const Context& ctx, std::string_view serialNumber) override {
    Bson filter;
    TextFilter(filter, "serialNumber", serialNumber);
    return records_.Count(ctx, filter.get()) > 0;
  }
  std::vector<models::RevokedCertificate> List(const Context& ctx) override {
    return records_.List(ctx);
  }

 private:
  IDRecords<models::RevokedCertificate> records_;
};

class OTLPTokenStoreImpl final : public OTLPTokenStore {
 public:
  explicit OTLPTokenStoreImpl(MongoStore& store) : records_(store, "otlptokens", "OTLP token") {}

  std::vector<models::OTLPToken> ListByCollector(const Context& ctx,
                                                 std::string_view collectorId) override {
    Bson filter, sort;
    TextFilter(filter, "collectorId", collectorId);
    BSON_APPEND_INT32(sort.get(), "issuedAt", 1);
    BSON_APPEND_INT32(sort.get(), "_id", 1);
    return records_.List(ctx, filter.get(), sort.get());
  }

  std::string Mint(const Context& ctx, std::string_view collectorId, Duration lifetime) override {
    if (collectorId.empty()) throw Error::InvalidArgument("Mint: collectorID required");
    return MintOne(ctx, collectorId, lifetime, "Mint").first;
  }

  void Revoke(const Context& ctx, std::string_view collectorId) override {
    if (collectorId.empty()) throw Error::InvalidArgument("Revoke: collectorID required");
    RevokeOthers(ctx, collectorId, nullptr);
  }

  // The new token is stored first and the collector's other tokens revoked after it, so a
  // failure never leaves the collector without a valid token.
  std::string RotateAndMint(const Context& ctx, std::string_view collectorId,
                            Duration lifetime) override {
    if (collectorId.empty()) {
      throw Error::InvalidArgument("RotateAndMint: revoke: Revoke: collectorID required");
    }
    auto [raw, id] = MintOne(ctx, collectorId, lifetime, "RotateAndMint");
    try {
      RevokeOthers(ctx, collectorId, &id);
    } catch (const Error& e) {
      throw e.Wrap("RotateAndMint: revoke");
    }
    return raw;
  }

  std::string Verify(const Context& ctx, std::string_view rawToken) override {
    if (rawToken.empty()) throw ErrNotFound();
    const std::string digest = Sha256Hex(rawToken);
    auto found = records_.FindByText(ctx, "tokenHash", digest);
    if (!found || found->revoked || found->IsExpired(records_.store().clock().Now()) ||
        found->tokenHash.empty() || !ConstantTimeEqual(found->tokenHash, digest)) {
      throw ErrNotFound();
    }
    return found->collectorId;
  }

 private:
  // The raw token and the identifier of the stored one.
  std::pair<std::string, ObjectID> MintOne(const Context& ctx, std::string_view collectorId,
                                           Duration lifetime, std::string_view what) {
    std::string raw;
    try {
      raw = RandomHex(32);
    } catch (const Error& e) {
      throw e.Wrap(std::string(what) + ": rand");
    }
    const Time now = records_.store().clock().Now();
    models::OTLPToken tok;
    tok.id = ObjectID::New();
    tok.collectorId = std::string(collectorId);
    tok.tokenHash = Sha256Hex(raw);
    tok.issuedAt = now;
    if (lifetime > Duration::zero()) tok.expiresAt = now + lifetime;
    try {
      records_.Insert(ctx, tok);
    } catch (const Error& e) {
      throw e.Wrap(std::string(what) + ": persist");
    }
    return {raw, tok.id};
  }

  // Revokes every unrevoked token of the collector but keep (when given), with one common
  // revokedAt.
  void RevokeOthers(const Context& ctx, std::string_view collectorId, const ObjectID* keep) {
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, update;
    TextFilter(filter, "collectorId", collectorId);
    bson_t ne;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "revoked", &ne);
    BSON_APPEND_BOOL(&ne, "$ne", true);
    bson_append_document_end(filter.get(), &ne);
    if (keep != nullptr) {
      bson_t other;
      BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &other);
      bsoncodec::AppendObjectID(&other, "$ne", *keep);
      bson_append_document_end(filter.get(), &other);
    }
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_BOOL(&set, "revoked", true);
    bsoncodec::AppendTime(&set, "revokedAt", op.clock().Now());
    bson_append_document_end(update.get(), &set);
    UpdateMany(op, filter.get(), update.get(), "revoking OTLP tokens");
  }

  IDRecords<models::OTLPToken> records_;
};

}  // namespace

std::unique_ptr<EnrollmentTokenStore> NewEnrollmentTokenStore(MongoStore& store) {
  return std::make_unique<EnrollmentTokenStoreImpl>(store);
}
std::unique_ptr<RevokedCertificateStore> NewRevokedCertificateStore(MongoStore& store) {
  return std::make_unique<RevokedCertificateStoreImpl>(store);
}
std::unique_ptr<OTLPTokenStore> NewOTLPTokenStore(MongoStore& store) {
  return std::make_unique<OTLPTokenStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
