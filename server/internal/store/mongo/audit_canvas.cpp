// AuditLogStore ("auditlogs", expired after the audit retention) and RoutingCanvasStore
// ("routingcanvases", unique tenantId) of the MongoDB store. An audit page is a count, then a
// sorted page of the same filter; a search is a literal, case-insensitive substring of
// actorEmail or resource. A canvas save replaces the stored layout only while it still
// carries the version the caller read.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

void BuildAuditFilter(Bson& filter, const AuditLogListOpts& o) {
  if (!o.action.empty()) TextFilter(filter, "action", o.action);
  if (!o.actorId.empty()) TextFilter(filter, "actorId", o.actorId);
  if (!o.resource.empty()) TextFilter(filter, "resource", o.resource);
  if (o.since || o.until) {
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "createdAt", &range);
    if (o.since) bsoncodec::AppendTime(&range, "$gte", *o.since);
    if (o.until) bsoncodec::AppendTime(&range, "$lte", *o.until);
    bson_append_document_end(filter.get(), &range);
  }
  if (!o.search.empty()) SubstringFilter(filter, o.search, {"actorEmail", "resource"});
}

class AuditLogStoreImpl final : public AuditLogStore {
 public:
  explicit AuditLogStoreImpl(MongoStore& store) : records_(store, "auditlogs", "audit log") {}

  // A zero id gets a fresh one and a zero createdAt becomes now (both written back).
  void Create(const Context& ctx, models::AuditLog& entry) override {
    if (entry.createdAt.IsZero()) entry.createdAt = records_.store().clock().Now();
    records_.Insert(ctx, entry);
  }

  // The distinct actions present, in ascending order.
  std::vector<std::string> DistinctActions(const Context& ctx) override {
    Op op(records_.store(), ctx, records_.collection());
    Bson pipeline, group, sort;
    bson_t spec, order;
    BSON_APPEND_DOCUMENT_BEGIN(group.get(), "$group", &spec);
    BSON_APPEND_UTF8(&spec, "_id", "$action");
    bson_append_document_end(group.get(), &spec);
    BSON_APPEND_DOCUMENT_BEGIN(sort.get(), "$sort", &order);
    BSON_APPEND_INT32(&order, "_id", 1);
    bson_append_document_end(sort.get(), &order);
    BSON_APPEND_DOCUMENT(pipeline.get(), "0", group.get());
    BSON_APPEND_DOCUMENT(pipeline.get(), "1", sort.get());
    std::vector<std::string> out;
    Aggregate(op, pipeline.get(), "listing audit actions", [&](const bson_t* doc) {
      bson_iter_t id;
      if (!bson_iter_init_find(&id, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&id)) return;
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&id, &len);
      out.emplace_back(text, len);
    });
    return out;
  }

  // Newest createdAt first (ties: newest _id); a negative skip or limit counts as none.
  AuditLogPage List(const Context& ctx, const AuditLogListOpts& opts) override {
    Bson filter, sort;
    BuildAuditFilter(filter, opts);
    AuditLogPage page;
    page.total = records_.Count(ctx, filter.get());
    const int64_t skip = std::max<int64_t>(opts.skip, 0);
    if (skip >= page.total) return page;
    NewestFirst(sort, "createdAt");
    Op op(records_.store(), ctx, records_.collection());
    Bson find_opts;
    FindOpts(op, find_opts, sort.get(), std::max<int64_t>(opts.limit, 0));
    if (skip > 0) BSON_APPEND_INT64(find_opts.get(), "skip", skip);
    ReadAll(op, mongoc_collection_find_with_opts(op.coll(), filter.get(), find_opts.get(), nullptr),
            "listing audit log", [&](const bson_t* doc) {
              page.entries.push_back(bsoncodec::Decode<models::AuditLog>(doc));
            });
    return page;
  }

 private:
  IDRecords<models::AuditLog> records_;
};

class RoutingCanvasStoreImpl final : public RoutingCanvasStore {
 public:
  explicit RoutingCanvasStoreImpl(MongoStore& store)
      : records_(store, "routingcanvases", "routing canvas") {}

  models::RoutingCanvasDoc Get(const Context& ctx, std::string_view tenantId) override {
    return records_.GetByText(ctx, "tenantId", tenantId);
  }

  // The tenant's first layout is stored with version 1 (an insert that loses a race with
  // another first save is ErrConflict); a later save replaces the stored layout only while its
  // version is the one the layout carries, and stores the next version (ErrConflict otherwise).
  // The stored identifier and the new version are written back whatever the outcome.
  void Upsert(const Context& ctx, models::RoutingCanvasDoc& layout) override {
    Bson filter;
    TextFilter(filter, "tenantId", layout.tenantId);
    auto stored = records_.FindOne(ctx, filter.get());
    if (!stored) {
      layout.version = 1;
      if (layout.id.IsZero()) layout.id = ObjectID::New();
      try {
        records_.Insert(ctx, layout);
      } catch (const Error& e) {
        if (e.IsDuplicate()) throw ErrConflict();
        throw;
      }
      return;
    }
    const int64_t expected = layout.version;
    layout.id = stored->id;
    layout.version = expected + 1;
    Op op(records_.store(), ctx, records_.collection());
    Bson versioned, doc;
    TextFilter(versioned, "tenantId", layout.tenantId);
    BSON_APPEND_INT64(versioned.get(), "version", expected);
    bsoncodec::Encode(layout, doc.get());
    if (UpdateOne(op, versioned.get(), doc.get(), "saving routing canvas", /*replace=*/true) == 0) {
      throw ErrConflict();
    }
  }

 private:
  IDRecords<models::RoutingCanvasDoc> records_;
};

}  // namespace

std::unique_ptr<AuditLogStore> NewAuditLogStore(MongoStore& store) {
  return std::make_unique<AuditLogStoreImpl>(store);
}
std::unique_ptr<RoutingCanvasStore> NewRoutingCanvasStore(MongoStore& store) {
  return std::make_unique<RoutingCanvasStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
