// ComponentThroughputStore of the MongoDB store: collection "componentthroughputs", one
// document per sample (a TTL index removes it a day after its timestamp). Samples are written
// by InsertBatch only; the reads and aggregations are not built yet.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// bson_t is an over-aligned type; its alignment does not matter for the pointers held in
// containers here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace dovretan::store::mongo {
namespace {

constexpr const char* kCollection = "componentthroughputs";

class ThroughputStoreImpl final : public ComponentThroughputStore {
 public:
  explicit ThroughputStoreImpl(MongoStore& store) : store_(store) {}

  std::vector<EntityThroughputSummary> AggregateByEntityIDs(
      const Context& ctx, const std::vector<std::string>& entityIds, Time since) override {
    Unbuilt("ComponentThroughput.AggregateByEntityIDs");
  }
  std::vector<models::ComponentThroughput> FindByCollector(const Context& ctx,
                                                           const ThroughputQuery& q) override {
    Unbuilt("ComponentThroughput.FindByCollector");
  }
  FleetThroughput FleetTotal(const Context& ctx, Time since) override {
    Unbuilt("ComponentThroughput.FleetTotal");
  }
  void InsertBatch(const Context& ctx, std::vector<models::ComponentThroughput>& samples) override {
    if (samples.empty()) return;
    Op op(store_, ctx, kCollection);
    const Time now = op.clock().Now();
    std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> docs;
    std::vector<const bson_t*> ptrs;
    docs.reserve(samples.size());
    ptrs.reserve(samples.size());
    for (auto& s : samples) {
      FillID(s.id);
      if (s.timestamp.IsZero()) s.timestamp = now;
      docs.emplace_back(bson_sized_new(512), &bson_destroy);
      bsoncodec::Encode(s, docs.back().get());
      ptrs.push_back(docs.back().get());
    }
    // Unordered: a sample that cannot be stored does not stop the others.
    Bson opts, reply;
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "ordered", false);
    bson_error_t err;
    if (!mongoc_collection_insert_many(op.coll(), ptrs.data(), ptrs.size(), opts.get(), reply.get(),
                                       &err)) {
      op.Fail("inserting throughput samples", err, reply.get());
    }
  }
  std::vector<ThroughputSummary> LatestByCollector(const Context& ctx,
                                                   std::string_view collectorId) override {
    Unbuilt("ComponentThroughput.LatestByCollector");
  }
  std::map<std::string, ThroughputSummary> LatestByEntity(const Context& ctx,
                                                          std::string_view collectorId) override {
    Unbuilt("ComponentThroughput.LatestByEntity");
  }
  std::vector<ThroughputBucket> TimeBuckets(const Context& ctx, std::string_view collectorId,
                                            std::string_view componentKey, Time since,
                                            int64_t bucketSeconds) override {
    Unbuilt("ComponentThroughput.TimeBuckets");
  }

 private:
  MongoStore& store_;
};

}  // namespace

std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(MongoStore& store) {
  return std::make_unique<ThroughputStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
