// ConfigPushJobStore of the MongoDB store: collection "configpushjobs", one document per job
// with its target entries in "targets". A target changes through one update with the array
// filter "t.collectorId", so the push tasks of one job's collectors never overwrite each
// other; the finders match collector and state within one entry ($elemMatch).
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

// Shapes the BSON filters and updates for push jobs and hands most of them to records_, which
// opens an Op per call, parses ids and turns a matched count of 0 into ErrNotFound. The collector
// and retry queries are built through TargetMatch, with AppendStatuses adding the $in list where
// several states qualify. UpdateTargetStatus runs its own Op because it needs arrayFilters in the
// options, so it repeats the id parsing and the matched-count check. Nested documents must be
// closed innermost first, since libbson allows no append to a parent while its child is open.
void AppendStatuses(bson_t* out, const char* key, const std::vector<std::string>& statuses) {
  bson_t in, list;
  BSON_APPEND_DOCUMENT_BEGIN(out, key, &in);
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
  // A BSON array is a document keyed by decimal positions, so {"retrying", "pending"} is stored
  // under "0" and "1".
  for (size_t i = 0; i < statuses.size(); ++i) {
    bsoncodec::AppendText(&list, std::to_string(i), statuses[i]);
  }
  bson_append_array_end(&in, &list);
  bson_append_document_end(out, &in);
}

// The filter {targets: {$elemMatch: <fill>}}.
template <class Fn>
void TargetMatch(Bson& filter, Fn&& fill) {
  bson_t targets, match;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "targets", &targets);
  BSON_APPEND_DOCUMENT_BEGIN(&targets, "$elemMatch", &match);
  // fill must close whatever it opens inside match, because the two ends below close the enclosing
  // levels.
  fill(&match);
  bson_append_document_end(&targets, &match);
  bson_append_document_end(filter.get(), &targets);
}

class ConfigPushJobStoreImpl final : public ConfigPushJobStore {
 public:
  explicit ConfigPushJobStoreImpl(MongoStore& store)
      : records_(store, "configpushjobs", "config push job") {}

  // Counts jobs, not entries. Without $elemMatch a job where this collector is pending and another
  // one is applied would count too.
  int64_t CountCompletedForCollector(const Context& ctx, std::string_view collectorId) override {
    Bson filter;
    TargetMatch(filter, [&](bson_t* m) {
      bsoncodec::AppendText(m, "collectorId", collectorId);
      BSON_APPEND_UTF8(m, "status", "applied");
    });
    return records_.Count(ctx, filter.get());
  }

  // A zero createdAt becomes now and a zero updatedAt createdAt (written back).
  void Create(const Context& ctx, models::ConfigPushJob& job) override {
    // createdAt has to be settled first, as updatedAt copies it.
    if (job.createdAt.IsZero()) job.createdAt = records_.store().clock().Now();
    if (job.updatedAt.IsZero()) job.updatedAt = job.createdAt;
    records_.Insert(ctx, job);
  }

  std::vector<models::ConfigPushJob> FindByCollectorAndStatus(
      const Context& ctx, std::string_view collectorId,
      const std::vector<std::string>& statuses) override {
    // An empty $in matches nothing, so the answer is known without asking the server.
    if (statuses.empty()) return {};
    Bson filter;
    TargetMatch(filter, [&](bson_t* m) {
      bsoncodec::AppendText(m, "collectorId", collectorId);
      AppendStatuses(m, "status", statuses);
    });
    return records_.List(ctx, filter.get());
  }

  // Returns whole jobs, so entries that are not due come along and the caller has to pick out the
  // due ones. An entry without a nextRetryAt date does not match, as $lte against a date compares
  // only with dates.
  std::vector<models::ConfigPushJob> FindPendingRetries(const Context& ctx, Time now) override {
    Bson filter;
    TargetMatch(filter, [&](bson_t* m) {
      AppendStatuses(m, "status", {"retrying", "pending"});
      bson_t lte;
      BSON_APPEND_DOCUMENT_BEGIN(m, "nextRetryAt", &lte);
      bsoncodec::AppendTime(&lte, "$lte", now);
      bson_append_document_end(m, &lte);
    });
    return records_.List(ctx, filter.get());
  }

  models::ConfigPushJob Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }

  // Sets only the job's own status and updatedAt; the target entries stay as they are. The status
  // text is not checked against a list of known states.
  void UpdateStatus(const Context& ctx, std::string_view id, std::string_view status) override {
    Bson update;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendText(&set, "status", status);
    bsoncodec::AppendTime(&set, "updatedAt", records_.store().clock().Now());
    bson_append_document_end(update.get(), &set);
    records_.Update(ctx, id, update.get());
  }

  // Every entry of the collector changes (a job lists each collector once); a job without an
  // entry for it still has its updatedAt stamped.
  void UpdateTargetStatus(const Context& ctx, std::string_view jobId, std::string_view collectorId,
                          const TargetStatusUpdate& u) override {
    // A malformed id is reported like an absent job, before an Op is opened.
    auto oid = ParseID(jobId);
    if (!oid) throw ErrNotFound();
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, update, opts, reply;
    IDFilter(filter, *oid);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendTime(&set, "updatedAt", op.clock().Now());
    // An empty text means "leave the stored value", so this call cannot clear a message. The
    // optional fields go by presence instead: a retryCount of 0 is written when given.
    if (!u.status.empty()) bsoncodec::AppendText(&set, "targets.$[t].status", u.status);
    if (!u.message.empty()) bsoncodec::AppendText(&set, "targets.$[t].message", u.message);
    if (u.retryCount) BSON_APPEND_INT64(&set, "targets.$[t].retryCount", *u.retryCount);
    if (u.nextRetryAt) bsoncodec::AppendTime(&set, "targets.$[t].nextRetryAt", *u.nextRetryAt);
    if (!u.lastFailureReason.empty()) {
      bsoncodec::AppendText(&set, "targets.$[t].lastFailureReason", u.lastFailureReason);
    }
    if (u.appliedAt) bsoncodec::AppendTime(&set, "targets.$[t].appliedAt", *u.appliedAt);
    bson_append_document_end(update.get(), &set);

    // Starts from a copy of the Op's options, so they still apply beside arrayFilters.
    bson_concat(opts.get(), op.opts());
    bson_t filters, entry;
    BSON_APPEND_ARRAY_BEGIN(opts.get(), "arrayFilters", &filters);
    BSON_APPEND_DOCUMENT_BEGIN(&filters, "0", &entry);
    // The prefix t must equal the identifier in the targets.$[t] paths above; the server rejects a
    // path whose identifier has no filter.
    bsoncodec::AppendText(&entry, "t.collectorId", collectorId);
    bson_append_document_end(&filters, &entry);
    bson_append_array_end(opts.get(), &filters);
    bson_error_t err;
    if (!mongoc_collection_update_one(op.coll(), filter.get(), update.get(), opts.get(),
                                      reply.get(), &err)) {
      op.Fail("updating push target", err, reply.get());
    }
    // The count is of job documents, so 0 means that no job has this id.
    if (MatchedCount(reply.get()) == 0) throw ErrNotFound();
  }

 private:
  IDRecords<models::ConfigPushJob> records_;
};

}  // namespace

// The result keeps a reference to store, which must outlive it.
std::unique_ptr<ConfigPushJobStore> NewConfigPushJobStore(MongoStore& store) {
  return std::make_unique<ConfigPushJobStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
