// CollectorStore of the MongoDB store: collection "collectors", one document per collectorId
// (unique index); `_id` is an ObjectId beside it. Every change is one update of one document.
#include <algorithm>

#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

constexpr const char* kCollection = "collectors";

// Each option that is set appends one more top-level key, and MongoDB requires all of them to
// match, so the options narrow each other. With nothing set the filter stays empty and matches
// every collector, deregistered ones included. Count and List both build their filter here, so the
// same options select the same documents in both.
void BuildFilter(Bson& filter, const CollectorListOpts& o) {
  if (!o.status.empty()) TextFilter(filter, "status", o.status);
  if (!o.environment.empty()) TextFilter(filter, "environment", o.environment);
  if (!o.managementMode.empty()) TextFilter(filter, "managementMode", o.managementMode);
  // Tested for presence, not truth, so false is a condition too. It matches a stored false; a
  // document without the key is left out, unlike in CountByField.
  if (o.deregistered) BSON_APPEND_BOOL(filter.get(), "deregistered", *o.deregistered);
  if (!o.search.empty()) {
    SubstringFilter(filter, o.search, {"name", "hostname", "collectorId"});
  }
}

// ---- UpdateFields: the value rules of the key table (store.h) as BSON ----

std::optional<std::string> AsText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<FieldBytes>(&v)) return std::string(b->begin(), b->end());
  return std::string();
}

// Appends the $set (or $unset) of one key; false when the key is not in the table or its value
// leaves the field.
void AppendField(bson_t* set, bson_t* unset, const std::string& key, const FieldValue& v) {
  // The tables decide which value rule a key gets; a key found in none of the branches is skipped
  // silently. "collectorId" and "_id" are not listed, so a field update cannot change a
  // collector's identity. A dotted key such as "metrics.cpuPercent" is a MongoDB path: $set
  // changes that one member and keeps its siblings.
  static constexpr std::string_view kTexts[] = {"name",
                                                "status",
                                                "version",
                                                "hostname",
                                                "platform",
                                                "environment",
                                                "collectorType",
                                                "managementMode",
                                                "enrollmentLabel",
                                                "certSerialNumber",
                                                "connectionProtocol",
                                                "metrics.collectorHealthError"};
  static constexpr std::string_view kTimes[] = {"lastSeenAt", "certExpiresAt", "connectedSince",
                                                "deregisteredAt"};
  static constexpr std::string_view kBools[] = {"configDrift", "deregistered",
                                                "metrics.collectorHealthy"};
  static constexpr std::string_view kFloats[] = {"metrics.cpuPercent", "metrics.memoryMb",
                                                 "metrics.uptimeSeconds", "metrics.hostCpuPercent",
                                                 "metrics.hostMemoryPercent"};
  // Generic because each table is an array of a different length and so of a different type.
  auto in = [&](const auto& table) {
    return std::find(std::begin(table), std::end(table), key) != std::end(table);
  };
  if (in(kTexts)) {
    bsoncodec::AppendText(set, key, *AsText(v));
  } else if (in(kTimes) || key == "updatedAt") {
    // Three outcomes: a time goes to $set, a null (monostate or an empty optional) goes to $unset,
    // and a value of another type does neither. A string given for "lastSeenAt" leaves t empty and
    // clears false, so the stored time stays. "updatedAt" can be set but not removed.
    std::optional<Time> t;
    bool clears = std::holds_alternative<std::monostate>(v);
    if (auto* p = std::get_if<Time>(&v)) t = *p;
    if (auto* p = std::get_if<std::optional<Time>>(&v)) {
      t = *p;
      clears = !p->has_value();
    }
    if (t) {
      bsoncodec::AppendTime(set, key, *t);
    } else if (clears && key != "updatedAt") {
      // MongoDB looks only at the key of an $unset entry, so the empty text is a filler.
      bsoncodec::AppendText(unset, key, "");
    }
  } else if (in(kBools)) {
    if (auto* b = std::get_if<bool>(&v))
      bson_append_bool(set, key.data(), bsoncodec::KeyLen(key), *b);
  } else if (in(kFloats)) {
    // Unlike times and bools, a number is always written: null or a value of another type stores
    // 0. An int64_t beyond 2^53 may be rounded by the conversion.
    double d = 0;
    if (auto* p = std::get_if<double>(&v)) d = *p;
    if (auto* p = std::get_if<float>(&v)) d = *p;
    if (auto* p = std::get_if<int32_t>(&v)) d = *p;
    if (auto* p = std::get_if<int64_t>(&v)) d = static_cast<double>(*p);
    bson_append_double(set, key.data(), bsoncodec::KeyLen(key), d);
  } else if (key == "tags") {
    std::optional<std::vector<std::string>> tags;
    if (auto* l = std::get_if<std::vector<std::string>>(&v)) tags = *l;
    if (auto* l = std::get_if<std::vector<nlohmann::json>>(&v)) {
      // Makes the list present before filtering, so a JSON list without strings becomes an empty
      // list and not an absent one. Elements that are not strings are dropped: ["a", 1, "b"] gives
      // ["a", "b"].
      tags.emplace();
      for (const auto& e : *l) {
        if (e.is_string()) tags->push_back(e.get<std::string>());
      }
    }
    bsoncodec::AppendValue(set, key, tags);
  }
}

// Keeps no state between calls: each method builds its own Op from the caller's context and passes
// op.opts() or the Op itself to the driver helpers. The changes that address an existing collector
// throw ErrNotFound when none matches, except Delete.
class CollectorStoreImpl final : public CollectorStore {
 public:
  explicit CollectorStoreImpl(MongoStore& store) : store_(store) {}

  int64_t Count(const Context& ctx, const CollectorListOpts& opts) override {
    Op op(store_, ctx, kCollection);
    Bson filter, reply;
    BuildFilter(filter, opts);
    bson_error_t err;
    const int64_t n = mongoc_collection_count_documents(op.coll(), filter.get(), op.opts(), nullptr,
                                                        reply.get(), &err);
    // The driver reports failure as a negative count, so 0 is an ordinary result.
    if (n < 0) op.Fail("counting collectors", err, reply.get());
    return n;
  }

  std::map<std::string, int64_t> CountByField(const Context& ctx, std::string_view field) override {
    // The name becomes part of an aggregation expression, so only these three are let through. Any
    // other gives an empty map without a call to the server.
    if (field != "status" && field != "environment" && field != "managementMode") return {};
    Op op(store_, ctx, kCollection);
    Bson pipeline;
    const std::string group_key = "$" + std::string(field);
    // For "status" the calls below build {"pipeline": [{"$match": {"deregistered": {"$ne":
    // true}}}, {"$group": {"_id": "$status", "count": {"$sum": 1}}}]}. libbson writes a nested
    // document into its parent's buffer, so each must be ended, innermost first, before its parent
    // is appended to again.
    bson_t stages, match, ne, group, key_doc, sum;
    BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &match);
    BSON_APPEND_DOCUMENT_BEGIN(&match, "$match", &key_doc);
    BSON_APPEND_DOCUMENT_BEGIN(&key_doc, "deregistered", &ne);
    // "$ne": true also keeps documents that have no such key; a comparison with false would lose
    // them.
    BSON_APPEND_BOOL(&ne, "$ne", true);
    bson_append_document_end(&key_doc, &ne);
    bson_append_document_end(&match, &key_doc);
    bson_append_document_end(&stages, &match);
    BSON_APPEND_DOCUMENT_BEGIN(&stages, "1", &group);
    bson_t spec;
    BSON_APPEND_DOCUMENT_BEGIN(&group, "$group", &spec);
    BSON_APPEND_UTF8(&spec, "_id", group_key.c_str());
    BSON_APPEND_DOCUMENT_BEGIN(&spec, "count", &sum);
    BSON_APPEND_INT32(&sum, "$sum", 1);
    bson_append_document_end(&spec, &sum);
    bson_append_document_end(&group, &spec);
    bson_append_document_end(&stages, &group);
    bson_append_array_end(pipeline.get(), &stages);

    std::map<std::string, int64_t> counts;
    mongoc_cursor_t* cursor = mongoc_collection_aggregate(op.coll(), MONGOC_QUERY_NONE,
                                                          pipeline.get(), op.opts(), nullptr);
    ReadAll(op, cursor, "counting collectors by field", [&](const bson_t* doc) {
      bson_iter_t id, count;
      // Collectors without the field form a group whose _id is null, and an empty text forms one
      // of its own; both are skipped. With 3 "online", 2 empty and 1 missing the result is
      // {"online": 3}, so the counts need not add up to the number of collectors.
      if (!bson_iter_init_find(&id, doc, "_id") || bson_iter_type(&id) != BSON_TYPE_UTF8) return;
      if (!bson_iter_init_find(&count, doc, "count") || !BSON_ITER_HOLDS_NUMBER(&count)) return;
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&id, &len);
      if (len == 0) return;
      // The server returns the sum as a 32-bit or a 64-bit number depending on its size; this
      // reads both.
      counts[std::string(text, len)] = bson_iter_as_int64(&count);
    });
    return counts;
  }

  void Create(const Context& ctx, models::Collector& collector) override {
    Op op(store_, ctx, kCollection);
    // Must come before Encode, so that the stored document and the caller's record carry the same
    // id. A collectorId already in use is refused by the unique index.
    FillID(collector.id);
    Bson doc;
    bsoncodec::Encode(collector, doc.get());
    InsertOne(op, doc.get(), "creating collector");
  }

  void Delete(const Context& ctx, std::string_view collectorId) override {
    Op op(store_, ctx, kCollection);
    Bson filter, reply;
    TextFilter(filter, "collectorId", collectorId);
    bson_error_t err;
    // The driver reports success when nothing matched as well, so deleting an unknown collector is
    // no error.
    if (!mongoc_collection_delete_one(op.coll(), filter.get(), op.opts(), reply.get(), &err)) {
      op.Fail("deleting collector", err, reply.get());
    }
  }

  void Deregister(const Context& ctx, std::string_view collectorId) override {
    Op op(store_, ctx, kCollection);
    // Read once, so that deregisteredAt and updatedAt are equal. The document stays in the
    // collection, and since the filter ignores the flag, a second call moves deregisteredAt
    // forward.
    const Time now = op.clock().Now();
    Bson filter, update;
    TextFilter(filter, "collectorId", collectorId);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_BOOL(&set, "deregistered", true);
    bsoncodec::AppendTime(&set, "deregisteredAt", now);
    bsoncodec::AppendTime(&set, "updatedAt", now);
    bson_append_document_end(update.get(), &set);
    if (UpdateOne(op, filter.get(), update.get(), "deregistering collector") == 0) {
      throw ErrNotFound();
    }
  }

  models::Collector Get(const Context& ctx, std::string_view collectorId) override {
    Op op(store_, ctx, kCollection);
    Bson filter;
    TextFilter(filter, "collectorId", collectorId);
    return GetOne<models::Collector>(op, filter.get(), "reading collector");
  }

  models::Collector GetByObjectID(const Context& ctx, std::string_view id) override {
    auto oid = ParseID(id);
    // A text that is no ObjectId cannot name a document, so it gets the same answer as an unknown
    // id, before any Op is made.
    if (!oid) throw ErrNotFound();
    Op op(store_, ctx, kCollection);
    Bson filter;
    bsoncodec::AppendObjectID(filter.get(), "_id", *oid);
    return GetOne<models::Collector>(op, filter.get(), "reading collector");
  }

  std::vector<models::Collector> List(const Context& ctx, const CollectorListOpts& opts) override {
    Op op(store_, ctx, kCollection);
    Bson filter;
    BuildFilter(filter, opts);
    return FindAll<models::Collector>(op, filter.get(), "listing collectors");
  }

  // Replaces the whole document: what the record does not carry is gone, and a change stored since
  // the caller read it is overwritten. No updatedAt is stamped here, unlike in the $set methods.
  // MongoDB refuses a replacement whose _id differs from the stored one.
  void Update(const Context& ctx, const models::Collector& collector) override {
    if (collector.collectorId.empty()) {
      throw Error::InvalidArgument("Update: collectorID required");
    }
    Op op(store_, ctx, kCollection);
    Bson filter, doc;
    TextFilter(filter, "collectorId", collector.collectorId);
    bsoncodec::Encode(collector, doc.get());
    if (UpdateOne(op, filter.get(), doc.get(), "replacing collector", /*replace=*/true) == 0) {
      throw ErrNotFound();
    }
  }

  void UpdateFields(const Context& ctx, std::string_view collectorId,
                    const FieldMap& fields) override {
    Op op(store_, ctx, kCollection);
    // Sets and unsets are gathered apart because the map mixes them. {"status": "online",
    // "connectedSince": null} becomes a $set of status and updatedAt and an $unset of
    // connectedSince.
    Bson set, unset, filter, update;
    for (const auto& [key, value] : fields) AppendField(set.get(), unset.get(), key, value);
    // A caller's own updatedAt takes precedence; naming the key twice in one update would be a
    // conflict.
    if (!fields.count("updatedAt")) bsoncodec::AppendTime(set.get(), "updatedAt", op.clock().Now());
    TextFilter(filter, "collectorId", collectorId);
    // Each operator is added only when it has content, since MongoDB servers may reject an empty
    // one.
    if (!bson_empty(set.get())) BSON_APPEND_DOCUMENT(update.get(), "$set", set.get());
    if (!bson_empty(unset.get())) BSON_APPEND_DOCUMENT(update.get(), "$unset", unset.get());
    // Without an "updatedAt" key the stamp above fills $set, so this happens only when the caller
    // passed that key with no usable time and nothing else to write, as in {"updatedAt": null}.
    if (bson_empty(update.get())) {
      // Nothing to write (only values that leave their fields): the collector must exist.
      Get(ctx, collectorId);
      return;
    }
    if (UpdateOne(op, filter.get(), update.get(), "updating collector fields") == 0) {
      throw ErrNotFound();
    }
  }

  void UpdateHeartbeat(const Context& ctx, std::string_view collectorId,
                       const HeartbeatData& hb) override {
    Op op(store_, ctx, kCollection);
    Bson filter, update;
    TextFilter(filter, "collectorId", collectorId);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendText(&set, "status", hb.status);
    // Replaces the embedded document whole, including members UpdateFields set through dotted
    // keys.
    bsoncodec::AppendValue(&set, "metrics", hb.metrics);
    bsoncodec::AppendTime(&set, "lastSeenAt", hb.lastSeenAt);
    bsoncodec::AppendTime(&set, "updatedAt", op.clock().Now());
    // These are written only when the heartbeat carries them, so an empty text keeps the stored
    // value. The pointers refer into hb and avoid copies.
    const std::pair<const char*, const std::string*> texts[] = {
        {"version", &hb.version},
        {"hostname", &hb.hostname},
        {"platform", &hb.platform},
        {"collectorType", &hb.collectorType},
        {"connectionProtocol", &hb.connectionProtocol}};
    for (const auto& [key, value] : texts) {
      if (!value->empty()) bsoncodec::AppendText(&set, key, *value);
    }
    if (hb.connectedSince) bsoncodec::AppendTime(&set, "connectedSince", *hb.connectedSince);
    bson_append_document_end(update.get(), &set);
    if (UpdateOne(op, filter.get(), update.get(), "updating collector heartbeat") == 0) {
      throw ErrNotFound();
    }
    if (hb.hostname.empty()) return;
    // An empty name takes the host name, in a write of its own that only an empty (or absent)
    // name matches: a name another writer stored in the meantime survives.
    Bson name_filter, name_update;
    TextFilter(name_filter, "collectorId", collectorId);
    bson_t in, values, name_set;
    BSON_APPEND_DOCUMENT_BEGIN(name_filter.get(), "name", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &values);
    // In MongoDB a null inside $in matches a missing key as well as a stored null. BSON arrays are
    // keyed by position, hence "0" and "1".
    BSON_APPEND_UTF8(&values, "0", "");
    BSON_APPEND_NULL(&values, "1");
    bson_append_array_end(&in, &values);
    bson_append_document_end(name_filter.get(), &in);
    BSON_APPEND_DOCUMENT_BEGIN(name_update.get(), "$set", &name_set);
    bsoncodec::AppendText(&name_set, "name", hb.hostname);
    bson_append_document_end(name_update.get(), &name_set);
    // The count is ignored: the first update has shown that the collector exists, so 0 just means
    // it already has a name.
    UpdateOne(op, name_filter.get(), name_update.get(), "filling collector name");
  }

  void UpdateStatus(const Context& ctx, std::string_view collectorId,
                    std::string_view status) override {
    Op op(store_, ctx, kCollection);
    Bson filter, update;
    TextFilter(filter, "collectorId", collectorId);
    AppendStatusSet(update, status, op.clock().Now());
    if (UpdateOne(op, filter.get(), update.get(), "updating collector status") == 0) {
      throw ErrNotFound();
    }
  }

  // Compare-and-set on lastSeenAt, in a single update so that no heartbeat can slip between test
  // and write. If the caller read 10:00:00 and a heartbeat has since stored 10:00:30, the filter
  // misses, the status stays and the result is false.
  bool UpdateStatusIfLastSeen(const Context& ctx, std::string_view collectorId,
                              std::string_view status,
                              const std::optional<Time>& lastSeenAt) override {
    Op op(store_, ctx, kCollection);
    Bson filter, update;
    TextFilter(filter, "collectorId", collectorId);
    if (lastSeenAt) {
      bsoncodec::AppendTime(filter.get(), "lastSeenAt", *lastSeenAt);
    } else {
      BSON_APPEND_NULL(filter.get(), "lastSeenAt");  // matches a missing key too
    }
    AppendStatusSet(update, status, op.clock().Now());
    if (UpdateOne(op, filter.get(), update.get(), "updating collector status") > 0) return true;
    // No match has two causes, told apart by a second read: the collector is gone (ErrNotFound) or
    // its lastSeenAt differs (false).
    Bson exists;
    TextFilter(exists, "collectorId", collectorId);
    if (!FindOne<models::Collector>(op, exists.get(), "reading collector")) throw ErrNotFound();
    return false;
  }

 private:
  // Leaves lastSeenAt alone, so a status change does not count as a sighting or upset a later
  // UpdateStatusIfLastSeen. Expects an update that has no $set yet.
  static void AppendStatusSet(Bson& update, std::string_view status, Time now) {
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendText(&set, "status", status);
    bsoncodec::AppendTime(&set, "updatedAt", now);
    bson_append_document_end(update.get(), &set);
  }

  MongoStore& store_;
};

}  // namespace

// The class is local to this file, so stores are made here. The result refers to `store`, which
// must outlive it.
std::unique_ptr<CollectorStore> NewCollectorStore(MongoStore& store) {
  return std::make_unique<CollectorStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
