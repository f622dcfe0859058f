// CACertificateStore of the MongoDB store: collection "cacertificates", one document per root
// certificate; the CA service keeps at most one of them active.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

constexpr const char* kCollection = "cacertificates";

class CACertificateStoreImpl final : public CACertificateStore {
 public:
  explicit CACertificateStoreImpl(MongoStore& store) : store_(store) {}

  // A zero id gets a fresh one; a zero createdAt becomes now and a zero updatedAt createdAt.
  void Create(const Context& ctx, models::CACertificate& cert) override {
    Op op(store_, ctx, kCollection);
    FillID(cert.id);
    if (cert.createdAt.IsZero()) cert.createdAt = op.clock().Now();
    if (cert.updatedAt.IsZero()) cert.updatedAt = cert.createdAt;
    Bson doc;
    bsoncodec::Encode(cert, doc.get());
    InsertOne(op, doc.get(), "creating CA certificate");
  }

  void DeactivateAll(const Context& ctx) override {
    Op op(store_, ctx, kCollection);
    Bson filter, update, reply;
    BSON_APPEND_BOOL(filter.get(), "isActive", true);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_BOOL(&set, "isActive", false);
    bsoncodec::AppendTime(&set, "updatedAt", op.clock().Now());
    bson_append_document_end(update.get(), &set);
    bson_error_t err;
    if (!mongoc_collection_update_many(op.coll(), filter.get(), update.get(), op.opts(),
                                       reply.get(), &err)) {
      op.Fail("deactivating CA certificates", err, reply.get());
    }
  }

  models::CACertificate FindActive(const Context& ctx) override {
    Op op(store_, ctx, kCollection);
    Bson filter;
    BSON_APPEND_BOOL(filter.get(), "isActive", true);
    return GetOne<models::CACertificate>(op, filter.get(), "reading the active CA certificate");
  }

  models::CACertificate FindLatest(const Context& ctx) override {
    Op op(store_, ctx, kCollection);
    Bson filter, sort;
    BSON_APPEND_INT32(sort.get(), "createdAt", -1);
    BSON_APPEND_INT32(sort.get(), "_id", -1);
    return GetOne<models::CACertificate>(op, filter.get(), "reading the latest CA certificate",
                                         sort.get());
  }

 private:
  MongoStore& store_;
};

}  // namespace

std::unique_ptr<CACertificateStore> NewCACertificateStore(MongoStore& store) {
  return std::make_unique<CACertificateStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
