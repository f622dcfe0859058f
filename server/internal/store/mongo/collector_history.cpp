// CollectorConfigStore ("collectorconfigs"), CollectorMetricStore ("collectormetrics", expired
// a day after timestamp) and CollectorGroupStore ("collectorgroups", read only) of the MongoDB
// store. Newest-row reads sort by createdAt descending with _id descending as the tie-break.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

class CollectorConfigStoreImpl final : public CollectorConfigStore {
 public:
  explicit CollectorConfigStoreImpl(MongoStore& store)
      : records_(store, "collectorconfigs", "collector configuration") {}

  // A zero createdAt becomes now and a zero updatedAt createdAt (written back).
  void Create(const Context& ctx, models::CollectorConfig& config) override {
    if (config.createdAt.IsZero()) config.createdAt = records_.store().clock().Now();
    if (config.updatedAt.IsZero()) config.updatedAt = config.createdAt;
    records_.Insert(ctx, config);
  }

  std::vector<models::CollectorConfig> FindByCollector(const Context& ctx,
                                                       std::string_view collectorId,
                                                       int64_t limit) override {
    Bson filter, sort;
    TextFilter(filter, "collectorId", collectorId);
    NewestFirst(sort, "createdAt");
    return records_.List(ctx, filter.get(), sort.get(), std::max<int64_t>(limit, 0));
  }

  models::CollectorConfig FindByHash(const Context& ctx, std::string_view collectorId,
                                     std::string_view hash) override {
    auto found = NewestWithHash(ctx, collectorId, hash);
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::CollectorConfig FindLatest(const Context& ctx, std::string_view collectorId) override {
    Bson filter, sort;
    TextFilter(filter, "collectorId", collectorId);
    NewestFirst(sort, "createdAt");
    auto found = records_.FindOne(ctx, filter.get(), sort.get());
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  // The newest row with the hash is found first; the update then names it by _id and sets
  // only the status fields, so a concurrent change of other fields survives.
  void UpdateStatus(const Context& ctx, std::string_view collectorId, std::string_view hash,
                    std::string_view status, std::string_view message, Time appliedAt) override {
    auto found = NewestWithHash(ctx, collectorId, hash);
    if (!found) throw ErrNotFound();
    Bson update;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendText(&set, "status", status);
    bsoncodec::AppendText(&set, "statusMessage", message);
    bsoncodec::AppendTime(&set, "updatedAt", records_.store().clock().Now());
    if (!appliedAt.IsZero()) bsoncodec::AppendTime(&set, "appliedAt", appliedAt);
    bson_append_document_end(update.get(), &set);
    records_.Update(ctx, found->id.Hex(), update.get());
  }

 private:
  std::optional<models::CollectorConfig> NewestWithHash(const Context& ctx,
                                                        std::string_view collectorId,
                                                        std::string_view hash) {
    Bson filter, sort;
    TextFilter(filter, "collectorId", collectorId);
    TextFilter(filter, "configHash", hash);
    NewestFirst(sort, "createdAt");
    return records_.FindOne(ctx, filter.get(), sort.get());
  }

  IDRecords<models::CollectorConfig> records_;
};

class CollectorMetricStoreImpl final : public CollectorMetricStore {
 public:
  explicit CollectorMetricStoreImpl(MongoStore& store)
      : records_(store, "collectormetrics", "collector metric sample") {}

  // A zero timestamp becomes now (written back).
  void Create(const Context& ctx, models::CollectorMetricDoc& sample) override {
    if (sample.timestamp.IsZero()) sample.timestamp = records_.store().clock().Now();
    records_.Insert(ctx, sample);
  }

  std::vector<models::CollectorMetricDoc> FindByCollector(const Context& ctx,
                                                          std::string_view collectorId,
                                                          Time since) override {
    Bson filter, sort;
    TextFilter(filter, "collectorId", collectorId);
    if (!since.IsZero()) {
      bson_t gte;
      BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "timestamp", &gte);
      bsoncodec::AppendTime(&gte, "$gte", since);
      bson_append_document_end(filter.get(), &gte);
    }
    BSON_APPEND_INT32(sort.get(), "timestamp", 1);
    BSON_APPEND_INT32(sort.get(), "_id", 1);
    return records_.List(ctx, filter.get(), sort.get());
  }

 private:
  IDRecords<models::CollectorMetricDoc> records_;
};

// Group documents are free-form; nothing in the server writes them.
class CollectorGroupStoreImpl final : public CollectorGroupStore {
 public:
  explicit CollectorGroupStoreImpl(MongoStore& store) : store_(store) {}

  // The first group whose collectorIds holds the collector, else the first whose members does.
  Map FindByCollectorID(const Context& ctx, std::string_view collectorId) override {
    for (const char* key : {"collectorIds", "members"}) {
      Bson filter;
      TextFilter(filter, key, collectorId);
      auto found = Find(ctx, filter, 1);
      if (!found.empty()) return std::move(found.front());
    }
    throw ErrNotFound();
  }

  Map Get(const Context& ctx, std::string_view id) override {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    Bson filter;
    IDFilter(filter, *oid);
    auto found = Find(ctx, filter, 1);
    if (found.empty()) throw ErrNotFound();
    return std::move(found.front());
  }

  std::vector<Map> List(const Context& ctx) override {
    Bson filter;
    return Find(ctx, filter, 0);
  }

 private:
  std::vector<Map> Find(const Context& ctx, Bson& filter, int64_t limit) {
    Op op(store_, ctx, "collectorgroups");
    Bson opts;
    FindOpts(op, opts, nullptr, limit);
    std::vector<Map> out;
    ReadAll(op, mongoc_collection_find_with_opts(op.coll(), filter.get(), opts.get(), nullptr),
            "reading collector groups",
            [&](const bson_t* doc) { out.push_back(bsoncodec::DocumentToJson(doc)); });
    return out;
  }

  MongoStore& store_;
};

}  // namespace

std::unique_ptr<CollectorConfigStore> NewCollectorConfigStore(MongoStore& store) {
  return std::make_unique<CollectorConfigStoreImpl>(store);
}
std::unique_ptr<CollectorMetricStore> NewCollectorMetricStore(MongoStore& store) {
  return std::make_unique<CollectorMetricStoreImpl>(store);
}
std::unique_ptr<CollectorGroupStore> NewCollectorGroupStore(MongoStore& store) {
  return std::make_unique<CollectorGroupStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
