// ComponentThroughputStore of the MongoDB store: collection "componentthroughputs", one
// document per sample (a TTL index removes it a day after its timestamp). Samples are written
// by InsertBatch only; every summary is one aggregation inside the database, so the server
// receives one document per component, entity or bucket. "Newest" sorts by timestamp
// descending with _id descending as the tie-break (the later of two samples at one instant).
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

// bson_t is an over-aligned type; its alignment does not matter for the pointers held in
// containers here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace dovretan::store::mongo {
namespace {

// Most reads follow one path: a $match document is filled, small builder functions add sort,
// bucket and group stages, Pipeline joins them in order, and Aggregate hands each result document
// to a lambda that decodes it. FindByCollector is a plain find instead, and InsertBatch is the
// write side. Stage order carries meaning: $first in a group picks the newest sample only when
// NewestFirstSort comes before it, and the bucket group needs the field that BucketField adds. The
// class keeps no state besides the store reference, and each call that reaches the database opens
// its own Op on this collection.
constexpr const char* kCollection = "componentthroughputs";

// A stage or filter document made by BCON_NEW, destroyed with its owner.
using Doc = std::unique_ptr<bson_t, void (*)(bson_t*)>;
// Takes ownership of doc, so the caller must not destroy it as well. Stages are lent to Pipeline
// through get(), so the Doc has to stay in scope until that call is done.
Doc Own(bson_t* doc) { return Doc(doc, &bson_destroy); }

// A pipeline array of the given stages, in order.
void Pipeline(Bson& out, std::initializer_list<const bson_t*> stages) {
  // BSON stores an array as a document whose keys are the positions in decimal, so three stages
  // get the keys "0", "1" and "2".
  uint32_t i = 0;
  for (const bson_t* stage : stages) {
    const std::string key = std::to_string(i++);
    // The append copies the stage into out, so the pipeline no longer depends on the stage
    // documents afterwards.
    BSON_APPEND_DOCUMENT(out.get(), key.c_str(), stage);
  }
}

// Adds an inclusive lower bound, {key: {$gte: since}}, to an open filter. A zero time adds
// nothing, so the query then reaches back over all stored samples.
void AppendSince(bson_t* match, const char* key, Time since) {
  if (since.IsZero()) return;
  // gte writes into the buffer of match. Nothing else may be appended to match until the end call
  // closes it, and gte needs no destroy of its own.
  bson_t gte;
  BSON_APPEND_DOCUMENT_BEGIN(match, key, &gte);
  bsoncodec::AppendTime(&gte, "$gte", since);
  bson_append_document_end(match, &gte);
}

// The $group stage of the newest sample per groupKey: the summary's fields as $first.
Doc LatestGroup(const char* groupKey) {
  // $first takes the values of the first document that reaches each group, so this stage must
  // follow NewestFirstSort. groupKey is a field path with its leading "$", such as
  // "$componentKey", and the _id of a result is that field's value, not the id of a sample.
  return Own(BCON_NEW("$group", "{",                                            //
                      "_id", BCON_UTF8(groupKey),                               //
                      "collectorId", "{", "$first", "$collectorId", "}",        //
                      "componentKey", "{", "$first", "$componentKey", "}",      //
                      "componentType", "{", "$first", "$componentType", "}",    //
                      "recordsPerSec", "{", "$first", "$recordsPerSec", "}",    //
                      "bytesPerSec", "{", "$first", "$bytesPerSec", "}",        //
                      "errorsPerSec", "{", "$first", "$errorsPerSec", "}",      //
                      "incomingPerSec", "{", "$first", "$incomingPerSec", "}",  //
                      "queueSize", "{", "$first", "$queueSize", "}", "}"));
}

// The order of the keys matters: timestamp decides first, and _id only between samples with equal
// timestamps.
Doc NewestFirstSort() {
  return Own(BCON_NEW("$sort", "{", "timestamp", BCON_INT32(-1), "_id", BCON_INT32(-1), "}"));
}

// The summary fields of a $group result (QueueCapacity, EntityID and ActivationID stay unset).
ThroughputSummary SummaryOf(const bson_t* doc) {
  // LatestGroup emits none of the three fields reset below, so they are set to empty values here
  // whatever the decoder leaves in them.
  ThroughputSummary s = bsoncodec::Decode<ThroughputSummary>(doc);
  s.queueCapacity = 0;
  s.entityId.clear();
  s.activationId.clear();
  return s;
}

// Reads a top-level int32, int64 or double as a double. A missing field or another type gives 0,
// which covers the null that $avg returns for a group without numeric values; callers cannot tell
// that case from a true average of 0.
double NumberOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_double(&it);
  }
  return 0;
}

// The bucket of a TimeBuckets result; nothing when its start does not decode.
std::optional<ThroughputBucket> BucketOf(const bson_t* doc, const bson_iter_t& start) {
  // start points inside the _id subdocument, while the averages are read from the top level of
  // doc, hence the two parameters.
  if (bson_iter_type(&start) != BSON_TYPE_DATE_TIME) return std::nullopt;
  ThroughputBucket b;
  b.timestamp = Time::FromUnixMilli(bson_iter_date_time(&start));
  b.recordsPerSec = NumberOf(doc, "recordsPerSecAv");
  b.bytesPerSec = NumberOf(doc, "bytesPerSecAv");
  b.incomingPerSec = NumberOf(doc, "incomingPerSecAv");
  b.errorsPerSec = NumberOf(doc, "errorsPerSecAv");
  return b;
}

// Zero or a negative width falls back to 15 seconds, giving 15000, and 60 gives 60000. This also
// keeps a zero divisor out of the $mod in BucketField.
int64_t BucketMillis(int64_t bucketSeconds) {
  return (bucketSeconds <= 0 ? 15 : bucketSeconds) * 1000;
}

// The stages of the bucket averages: $addFields of bucketEpoch (the time moved down to a
// multiple of w since the epoch), then a $group by id (an expression document) with the four
// averages.
Doc BucketField(int64_t w) {
  // Computes timestamp - (timestamp in ms mod w). With w = 15000, a sample at 100000 ms has
  // remainder 10000 and lands in the bucket starting at 90000. A date minus a number is still a
  // date in MongoDB, which is the type BucketOf insists on.
  return Own(BCON_NEW("$addFields", "{", "bucketEpoch", "{", "$subtract", "[", "$timestamp", "{",
                      "$mod", "[", "{", "$toLong", "$timestamp", "}", BCON_INT64(w), "]", "}", "]",
                      "}", "}"));
}
// The strings inside id are field paths, so the caller decides what shares a bucket: the start
// alone, or component key and start. A bucket without samples forms no group, so results can have
// gaps in time.
Doc BucketGroup(const bson_t* id) {
  return Own(BCON_NEW("$group", "{",                                            //
                      "_id", BCON_DOCUMENT(id),                                 //
                      "recordsPerSecAv", "{", "$avg", "$recordsPerSec", "}",    //
                      "bytesPerSecAv", "{", "$avg", "$bytesPerSec", "}",        //
                      "incomingPerSecAv", "{", "$avg", "$incomingPerSec", "}",  //
                      "errorsPerSecAv", "{", "$avg", "$errorsPerSec", "}", "}"));
}

// Stages are built before the Op is opened in the aggregating methods, and results are collected
// by the lambda into a local container that is returned afterwards.
class ThroughputStoreImpl final : public ComponentThroughputStore {
 public:
  explicit ThroughputStoreImpl(MongoStore& store) : store_(store) {}

  // Averages over all matching samples of each entity, not the newest ones. Entities without
  // samples are absent from the result, and its order is unspecified because the pipeline has no
  // $sort.
  std::vector<EntityThroughputSummary> AggregateByEntityIDs(
      const Context& ctx, const std::vector<std::string>& entityIds, Time since) override {
    if (entityIds.empty()) return {};
    Bson match, in, ids;
    uint32_t n = 0;
    for (const std::string& id : entityIds) {
      // Ids that do not parse are skipped, and n advances only for those that do, so the array
      // keys stay consecutive. If none parses, $in gets an empty array and matches nothing.
      if (auto oid = ParseID(id)) bsoncodec::AppendObjectID(ids.get(), std::to_string(n++), *oid);
    }
    // Each append copies, so the documents are finished from the inside out: ids first, then in,
    // then match.
    BSON_APPEND_ARRAY(in.get(), "$in", ids.get());
    BSON_APPEND_DOCUMENT(match.get(), "entityId", in.get());
    AppendSince(match.get(), "timestamp", since);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc group = Own(BCON_NEW("$group", "{", "_id", "$entityId",                      //
                             "recordsPerSecAv", "{", "$avg", "$recordsPerSec", "}",  //
                             "errorsPerSecAv", "{", "$avg", "$errorsPerSec", "}", "}"));
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), group.get()});
    std::vector<EntityThroughputSummary> out;
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "averaging throughput by entity", [&](const bson_t* doc) {
      bson_iter_t id;
      if (!bson_iter_init_find(&id, doc, "_id") || bson_iter_type(&id) != BSON_TYPE_OID) return;
      // The id returned is the text Hex() makes from the ObjectId, so a caller should match on
      // that form rather than on its own input string.
      out.push_back({bsoncodec::ToObjectID(bson_iter_oid(&id)).Hex(),
                     NumberOf(doc, "recordsPerSecAv"), NumberOf(doc, "errorsPerSecAv")});
    });
    return out;
  }

  // Returns whole samples, oldest first. An empty componentType means every type, and a zero since
  // means no lower bound.
  std::vector<models::ComponentThroughput> FindByCollector(const Context& ctx,
                                                           const ThroughputQuery& q) override {
    Op op(store_, ctx, kCollection);
    Bson filter, sort;
    TextFilter(filter, "collectorId", q.collectorId);
    if (!q.componentType.empty()) TextFilter(filter, "componentType", q.componentType);
    AppendSince(filter.get(), "timestamp", q.since);
    // Samples of one instant by component key, as the embedded store keys them.
    BSON_APPEND_INT32(sort.get(), "timestamp", 1);
    BSON_APPEND_INT32(sort.get(), "componentKey", 1);
    // The _id as last key makes the order complete, so samples equal in time and component still
    // come back in a stable order.
    BSON_APPEND_INT32(sort.get(), "_id", 1);
    return FindAll<models::ComponentThroughput>(op, filter.get(), "listing throughput samples",
                                                sort.get());
  }

  // Sums the newest record rate of each receiver. If one receiver's samples read 10 and then 20,
  // and another collector's receiver reads 5, the total is 20 + 5 = 25; the older 10 is not
  // counted.
  FleetThroughput FleetTotal(const Context& ctx, Time since) override {
    Bson match;
    BSON_APPEND_UTF8(match.get(), "componentType", "receiver");
    AppendSince(match.get(), "timestamp", since);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc sort = NewestFirstSort();
    // Both ids form the group key, so the same componentKey under two collectors counts as two
    // components.
    Doc latest =
        Own(BCON_NEW("$group", "{", "_id", "{", "collectorId", "$collectorId", "componentKey",
                     "$componentKey", "}", "latestRPS", "{", "$first", "$recordsPerSec", "}", "}"));
    // A null _id puts all rows into one group. With no matching samples there is no group at all,
    // the lambda does not run, and out keeps its initial value.
    Doc total = Own(
        BCON_NEW("$group", "{", "_id", BCON_NULL, "total", "{", "$sum", "$latestRPS", "}", "}"));
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), sort.get(), latest.get(), total.get()});
    FleetThroughput out;
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "summing fleet throughput", [&](const bson_t* doc) {
      bson_iter_t it;
      // Unlike NumberOf, which would turn it into 0, a total that is absent or not a number is
      // raised as an error.
      if (!bson_iter_init_find(&it, doc, "total") || !BSON_ITER_HOLDS_NUMBER(&it)) {
        throw Error::Internal("mongodb: fleet throughput total is not a number");
      }
      out.totalRecordsPerSec = bson_iter_as_double(&it);
    });
    return out;
  }

  // Changes the caller's samples in place: a missing timestamp is filled in on the sample itself,
  // not just in the stored document.
  void InsertBatch(const Context& ctx, std::vector<models::ComponentThroughput>& samples) override {
    if (samples.empty()) return;
    Op op(store_, ctx, kCollection);
    // Read once, so all samples of the batch that lack a timestamp get the same instant.
    const Time now = op.clock().Now();
    std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> docs;
    std::vector<const bson_t*> ptrs;
    docs.reserve(samples.size());
    ptrs.reserve(samples.size());
    for (auto& s : samples) {
      // Id and timestamp are settled before Encode, because the document is built from the sample
      // as it stands at that moment.
      FillID(s.id);
      if (s.timestamp.IsZero()) s.timestamp = now;
      // 512 is only the initial buffer size; the document grows when a sample needs more. docs
      // owns the documents and ptrs borrows them, so docs must live until the insert returns.
      docs.emplace_back(bson_sized_new(512), &bson_destroy);
      bsoncodec::Encode(s, docs.back().get());
      ptrs.push_back(docs.back().get());
    }
    // Unordered: a sample that cannot be stored does not stop the others.
    Bson opts, reply;
    // The options are copied so that "ordered" can be added without changing those held by op.
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "ordered", false);
    bson_error_t err;
    // One rejected sample makes the call return false although others may have been written. Those
    // stay stored, so a failure here does not mean that nothing was inserted.
    if (!mongoc_collection_insert_many(op.coll(), ptrs.data(), ptrs.size(), opts.get(), reply.get(),
                                       &err)) {
      op.Fail("inserting throughput samples", err, reply.get());
    }
  }
  // Gives one summary per component key, in no fixed order, since $group does not keep the order
  // of the sort before it.
  std::vector<ThroughputSummary> LatestByCollector(const Context& ctx,
                                                   std::string_view collectorId) override {
    Bson match;
    TextFilter(match, "collectorId", collectorId);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc sort = NewestFirstSort();
    Doc group = LatestGroup("$componentKey");
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), sort.get(), group.get()});
    std::vector<ThroughputSummary> out;
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "reading latest throughput",
              [&](const bson_t* doc) { out.push_back(SummaryOf(doc)); });
    return out;
  }

  std::map<std::string, ThroughputSummary> LatestByEntity(const Context& ctx,
                                                          std::string_view collectorId) override {
    Bson match;
    TextFilter(match, "collectorId", collectorId);
    // Leaves out samples whose entityId is missing or null, which would otherwise gather in a
    // group with a null _id. As in AppendSince, match must not be touched until cond is closed.
    bson_t cond;
    BSON_APPEND_DOCUMENT_BEGIN(match.get(), "entityId", &cond);
    BSON_APPEND_NULL(&cond, "$ne");
    BSON_APPEND_BOOL(&cond, "$exists", true);
    bson_append_document_end(match.get(), &cond);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc sort = NewestFirstSort();
    Doc group = LatestGroup("$entityId");
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), sort.get(), group.get()});
    std::map<std::string, ThroughputSummary> out;
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "reading latest throughput by entity", [&](const bson_t* doc) {
      bson_iter_t id;
      if (!bson_iter_init_find(&id, doc, "_id") || bson_iter_type(&id) != BSON_TYPE_OID) return;
      try {
        // The right side of an assignment is evaluated first, so when SummaryOf throws, operator[]
        // has not yet run and no empty entry is left in the map.
        out[bsoncodec::ToObjectID(bson_iter_oid(&id)).Hex()] = SummaryOf(doc);
      } catch (const Error&) {
        // A result that does not decode is left out.
      }
    });
    return out;
  }

  // With an empty componentKey, the samples of all the collector's components are averaged
  // together in each bucket.
  std::vector<ThroughputBucket> TimeBuckets(const Context& ctx, std::string_view collectorId,
                                            std::string_view componentKey, Time since,
                                            int64_t bucketSeconds) override {
    Bson match;
    TextFilter(match, "collectorId", collectorId);
    if (!componentKey.empty()) TextFilter(match, "componentKey", componentKey);
    // The bound applies to samples, not to buckets: if since falls inside a bucket, that first
    // bucket averages only its later part and its start lies before since.
    AppendSince(match.get(), "timestamp", since);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc field = BucketField(BucketMillis(bucketSeconds));
    Bson id;
    // The start is wrapped in a document, although it is the only key, so that the "_id.start"
    // sort works as it does in TimeBucketsByKeys.
    BSON_APPEND_UTF8(id.get(), "start", "$bucketEpoch");
    Doc group = BucketGroup(id.get());
    // $group returns its results in no particular order, so the sort has to come after it.
    Doc sort = Own(BCON_NEW("$sort", "{", "_id.start", BCON_INT32(1), "}"));
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), field.get(), group.get(), sort.get()});
    std::vector<ThroughputBucket> out;
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "averaging throughput buckets", [&](const bson_t* doc) {
      bson_iter_t start;
      if (!bson_iter_init_find(&start, doc, "_id") || !BSON_ITER_HOLDS_DOCUMENT(&start)) return;
      bson_iter_t child;
      if (!bson_iter_recurse(&start, &child) || !bson_iter_find(&child, "start")) return;
      if (auto b = BucketOf(doc, child)) out.push_back(*b);
    });
    return out;
  }

  // One aggregation for every key: grouped by component and bucket, oldest bucket first.
  std::map<std::string, std::vector<ThroughputBucket>> TimeBucketsByKeys(
      const Context& ctx, std::string_view collectorId,
      const std::vector<std::string>& componentKeys, Time since, int64_t bucketSeconds) override {
    // Doubles as the set of keys already seen and as the result, so each non-empty key requested
    // has an entry, with an empty vector if it has no samples.
    std::map<std::string, std::vector<ThroughputBucket>> out;
    Bson match, in, keys;
    uint32_t n = 0;
    for (const std::string& key : componentKeys) {
      // Empty and repeated keys are dropped before n advances: "a", "", "a", "b" gives the array
      // {"0": "a", "1": "b"}.
      if (key.empty() || out.count(key)) continue;
      out[key];
      bsoncodec::AppendText(keys.get(), std::to_string(n++), key);
    }
    if (out.empty()) return out;
    TextFilter(match, "collectorId", collectorId);
    BSON_APPEND_ARRAY(in.get(), "$in", keys.get());
    BSON_APPEND_DOCUMENT(match.get(), "componentKey", in.get());
    AppendSince(match.get(), "timestamp", since);
    Doc match_stage = Own(BCON_NEW("$match", BCON_DOCUMENT(match.get())));
    Doc field = BucketField(BucketMillis(bucketSeconds));
    Bson id;
    BSON_APPEND_UTF8(id.get(), "key", "$componentKey");
    BSON_APPEND_UTF8(id.get(), "start", "$bucketEpoch");
    Doc group = BucketGroup(id.get());
    // Sorting by start alone is enough. Rows of different keys may be mixed, but each is appended
    // to its own vector, which therefore stays in ascending order.
    Doc sort = Own(BCON_NEW("$sort", "{", "_id.start", BCON_INT32(1), "}"));
    Bson pipeline;
    Pipeline(pipeline, {match_stage.get(), field.get(), group.get(), sort.get()});
    Op op(store_, ctx, kCollection);
    Aggregate(op, pipeline.get(), "averaging throughput buckets", [&](const bson_t* doc) {
      // key and start each descend from it separately, so finding one does not depend on where the
      // other stands in the _id document.
      bson_iter_t it, key, start;
      if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return;
      if (!bson_iter_recurse(&it, &key) || !bson_iter_find(&key, "key") ||
          !BSON_ITER_HOLDS_UTF8(&key)) {
        return;
      }
      if (!bson_iter_recurse(&it, &start) || !bson_iter_find(&start, "start")) return;
      // Uses find rather than operator[], so a row can never add a key that was not requested.
      auto slot = out.find(bson_iter_utf8(&key, nullptr));
      if (slot == out.end()) return;
      if (auto b = BucketOf(doc, start)) slot->second.push_back(*b);
    });
    return out;
  }

 private:
  // Borrowed, not owned: the MongoStore must outlive this object.
  MongoStore& store_;
};

}  // namespace

// The class is local to this file, so this function is how other code obtains one. The result
// keeps a reference to store.
std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(MongoStore& store) {
  return std::make_unique<ThroughputStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
