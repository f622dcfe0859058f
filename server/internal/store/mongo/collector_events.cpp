// CollectorEventStore of the MongoDB store: collection "collectorevents", one document per
// event (a TTL index removes it 30 days after createdAt). Reads are newest first, ties broken
// by _id descending.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

constexpr const char* kCollection = "collectorevents";

class CollectorEventStoreImpl final : public CollectorEventStore {
 public:
  explicit CollectorEventStoreImpl(MongoStore& store) : store_(store) {}

  // A zero id gets a fresh one and a zero createdAt becomes now (both written back).
  void Create(const Context& ctx, models::CollectorEvent& event) override {
    Op op(store_, ctx, kCollection);
    FillID(event.id);
    if (event.createdAt.IsZero()) event.createdAt = op.clock().Now();
    Bson doc;
    bsoncodec::Encode(event, doc.get());
    InsertOne(op, doc.get(), "creating collector event");
  }

  std::vector<models::CollectorEvent> FindByCollector(const Context& ctx,
                                                      std::string_view collectorId,
                                                      int64_t limit) override {
    Bson filter;
    TextFilter(filter, "collectorId", collectorId);
    return Newest(ctx, filter, limit);
  }

  std::vector<models::CollectorEvent> FindByCollectorAndType(const Context& ctx,
                                                             std::string_view collectorId,
                                                             std::string_view type,
                                                             int64_t limit) override {
    Bson filter;
    TextFilter(filter, "collectorId", collectorId);
    TextFilter(filter, "type", type);
    return Newest(ctx, filter, limit);
  }

  std::vector<models::CollectorEvent> FindRecent(const Context& ctx, int64_t limit) override {
    Bson filter;
    return Newest(ctx, filter, limit);
  }

 private:
  // The matching events, newest createdAt first, at most limit when limit > 0.
  std::vector<models::CollectorEvent> Newest(const Context& ctx, Bson& filter, int64_t limit) {
    Op op(store_, ctx, kCollection);
    Bson sort;
    BSON_APPEND_INT32(sort.get(), "createdAt", -1);
    BSON_APPEND_INT32(sort.get(), "_id", -1);
    return FindAll<models::CollectorEvent>(op, filter.get(), "listing collector events", sort.get(),
                                           limit);
  }

  MongoStore& store_;
};

}  // namespace

std::unique_ptr<CollectorEventStore> NewCollectorEventStore(MongoStore& store) {
  return std::make_unique<CollectorEventStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
