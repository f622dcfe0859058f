// SourceStore ("sources"), DestinationStore ("destinations"), ProcessorTemplateStore
// ("processortemplates", unique slug) and PipelineVersionStore ("pipelineversions") of the
// MongoDB store. A seeded processor template keeps its identifier across restarts: a zero id
// becomes the slug's derived identifier before the replace-with-upsert by slug.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

// The shared implementation of the source and destination catalogs.
template <class Entry, class Iface>
class CatalogStore final : public Iface {
 public:
  CatalogStore(MongoStore& store, const char* collection, std::string_view noun,
               std::string missing_id)
      : records_(store, collection, noun), missing_id_(std::move(missing_id)) {}

  // An identifier already stored makes the creation ErrDuplicate and changes nothing.
  void Create(const Context& ctx, Entry& entry) override { records_.Insert(ctx, entry); }
  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }
  Entry Get(const Context& ctx, std::string_view id) override { return records_.Get(ctx, id); }
  std::vector<Entry> List(const Context& ctx) override { return records_.List(ctx); }
  void Update(const Context& ctx, const Entry& entry) override {
    if (entry.id.IsZero()) throw Error::InvalidArgument(missing_id_);
    records_.Replace(ctx, entry);
  }
  // The first entry with the same name is replaced whole (the given entry takes its
  // identifier); otherwise the entry is inserted.
  void UpsertByName(const Context& ctx, Entry& entry) override {
    FillID(entry.id);
    Bson filter;
    TextFilter(filter, "name", entry.name);
    auto found = records_.FindOne(ctx, filter.get());
    if (!found) {
      records_.Insert(ctx, entry);
      return;
    }
    entry.id = found->id;
    records_.Replace(ctx, entry);
  }

 private:
  IDRecords<Entry> records_;
  std::string missing_id_;
};

class ProcessorTemplateStoreImpl final : public ProcessorTemplateStore {
 public:
  explicit ProcessorTemplateStoreImpl(MongoStore& store)
      : records_(store, "processortemplates", "processor template") {}

  void Create(const Context& ctx, models::ProcessorTemplate& tmpl) override {
    records_.Insert(ctx, tmpl);
  }
  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }
  models::ProcessorTemplate Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  models::ProcessorTemplate GetBySlug(const Context& ctx, std::string_view slug) override {
    return records_.GetByText(ctx, "slug", slug);
  }
  std::vector<models::ProcessorTemplate> List(const Context& ctx) override {
    return records_.List(ctx);
  }
  void Update(const Context& ctx, const models::ProcessorTemplate& tmpl) override {
    if (tmpl.id.IsZero()) throw Error::InvalidArgument("Update: processor template ID required");
    records_.Replace(ctx, tmpl);
  }
  // One replace with upsert by slug. A template of that slug stored under another identifier
  // is left unchanged and the server's error is passed up.
  void UpsertBySlug(const Context& ctx, models::ProcessorTemplate& tmpl) override {
    if (tmpl.slug.empty()) throw Error::InvalidArgument("UpsertBySlug requires a non-empty slug");
    if (tmpl.id.IsZero()) tmpl.id = models::DeriveStableID(tmpl.slug);
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, doc, opts, reply;
    TextFilter(filter, "slug", tmpl.slug);
    bsoncodec::Encode(tmpl, doc.get());
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t err;
    if (!mongoc_collection_replace_one(op.coll(), filter.get(), doc.get(), opts.get(), reply.get(),
                                       &err)) {
      op.Fail("upserting processor template", err, reply.get());
    }
  }

 private:
  IDRecords<models::ProcessorTemplate> records_;
};

class PipelineVersionStoreImpl final : public PipelineVersionStore {
 public:
  explicit PipelineVersionStoreImpl(MongoStore& store)
      : records_(store, "pipelineversions", "pipeline version") {}

  // A zero createdAt becomes now and a zero id gets a fresh one (both written back).
  void Create(const Context& ctx, models::PipelineVersion& version) override {
    if (version.pipelineId.IsZero()) {
      throw Error::InvalidArgument("Create: PipelineVersion PipelineID required");
    }
    if (version.createdAt.IsZero()) version.createdAt = records_.store().clock().Now();
    records_.Insert(ctx, version);
  }

  void DeleteByPipeline(const Context& ctx, std::string_view pipelineId) override {
    auto id = ParseID(pipelineId);
    if (!id) return;
    Op op(records_.store(), ctx, records_.collection());
    Bson filter;
    bsoncodec::AppendObjectID(filter.get(), "pipelineId", *id);
    DeleteMatching(op, filter.get(), "deleting pipeline versions", /*many=*/true);
  }

  // Highest version first.
  std::vector<models::PipelineVersion> FindByPipeline(const Context& ctx,
                                                      std::string_view pipelineId) override {
    auto id = ParseID(pipelineId);
    if (!id) return {};
    Bson filter, sort;
    bsoncodec::AppendObjectID(filter.get(), "pipelineId", *id);
    NewestFirst(sort, "version");
    return records_.List(ctx, filter.get(), sort.get());
  }

  models::PipelineVersion FindByPipelineAndVersion(const Context& ctx, std::string_view pipelineId,
                                                   int64_t version) override {
    auto id = ParseID(pipelineId);
    if (!id) throw ErrNotFound();
    Bson filter, sort;
    bsoncodec::AppendObjectID(filter.get(), "pipelineId", *id);
    BSON_APPEND_INT64(filter.get(), "version", version);
    NewestFirst(sort, "createdAt");
    auto found = records_.FindOne(ctx, filter.get(), sort.get());
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

 private:
  IDRecords<models::PipelineVersion> records_;
};

}  // namespace

std::unique_ptr<SourceStore> NewSourceStore(MongoStore& store) {
  return std::make_unique<CatalogStore<models::Source, SourceStore>>(store, "sources", "source",
                                                                     "Update: source ID required");
}
std::unique_ptr<DestinationStore> NewDestinationStore(MongoStore& store) {
  return std::make_unique<CatalogStore<models::Destination, DestinationStore>>(
      store, "destinations", "destination", "Update: destination ID required");
}
std::unique_ptr<ProcessorTemplateStore> NewProcessorTemplateStore(MongoStore& store) {
  return std::make_unique<ProcessorTemplateStoreImpl>(store);
}
std::unique_ptr<PipelineVersionStore> NewPipelineVersionStore(MongoStore& store) {
  return std::make_unique<PipelineVersionStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
