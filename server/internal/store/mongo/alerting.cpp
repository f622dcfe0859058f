// AlertRuleStore ("alertrules"), AlertNotificationStore ("alertnotifications", expired 90 days
// after createdAt) and NotificationChannelStore ("notificationchannels", unique name) of the
// MongoDB store. A rule document carries the text "pipelineId" of the pipeline it belongs to
// beside the rule's own fields. A channel's header values, url and secret-named config texts
// are stored sealed when the store has a sealer, as the embedded store keeps them.
#include "server/internal/store/channel_secrets.h"
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

class AlertRuleStoreImpl final : public AlertRuleStore {
 public:
  explicit AlertRuleStoreImpl(MongoStore& store) : records_(store, "alertrules", "alert rules") {}

  std::vector<models::AlertRule> FindAllEnabled(const Context& ctx) override {
    Bson filter;
    BSON_APPEND_BOOL(filter.get(), "enabled", true);
    return records_.List(ctx, filter.get(), Order()->get());
  }

  std::vector<models::AlertRule> FindByPipeline(const Context& ctx,
                                                std::string_view pipelineId) override {
    Bson filter;
    TextFilter(filter, "pipelineId", pipelineId);
    return records_.List(ctx, filter.get(), Order()->get());
  }

  std::vector<models::AlertRule> FindEnabledByPipeline(const Context& ctx,
                                                       std::string_view pipelineId) override {
    Bson filter;
    TextFilter(filter, "pipelineId", pipelineId);
    BSON_APPEND_BOOL(filter.get(), "enabled", true);
    return records_.List(ctx, filter.get(), Order()->get());
  }

  // The pipeline's stored rules are removed, then the given ones inserted. Rules without an
  // identifier get a fresh one, and a zero createdAt/updatedAt becomes now; both are written
  // back into the caller's list. An empty list removes the pipeline's rules.
  void ReplaceForPipeline(const Context& ctx, std::string_view pipelineId,
                          std::vector<models::AlertRule>& rules) override {
    if (pipelineId.empty()) {
      throw Error::InvalidArgument("ReplaceForPipeline: invalid pipeline id");
    }
    const Time now = records_.store().clock().Now();
    for (auto& r : rules) {
      FillID(r.id);
      if (r.createdAt.IsZero()) r.createdAt = now;
      if (r.updatedAt.IsZero()) r.updatedAt = r.createdAt;
    }
    Op op(records_.store(), ctx, records_.collection());
    Bson filter;
    TextFilter(filter, "pipelineId", pipelineId);
    DeleteMatching(op, filter.get(), "replacing alert rules", /*many=*/true);
    for (const auto& r : rules) {
      Bson doc;
      bsoncodec::Encode(r, doc.get());
      bsoncodec::AppendText(doc.get(), "pipelineId", pipelineId);
      InsertOne(op, doc.get(), "replacing alert rules");
    }
  }

 private:
  // Oldest rule first (the order they were given in within one replacement).
  static std::unique_ptr<Bson> Order() {
    auto sort = std::make_unique<Bson>();
    BSON_APPEND_INT32(sort->get(), "_id", 1);
    return sort;
  }

  IDRecords<models::AlertRule> records_;
};

class AlertNotificationStoreImpl final : public AlertNotificationStore {
 public:
  explicit AlertNotificationStoreImpl(MongoStore& store)
      : records_(store, "alertnotifications", "alert notification") {}

  // "firing", "acknowledged" and "resolved" are always listed (0 when none), as in the
  // embedded store.
  std::map<std::string, int64_t> CountByStatus(const Context& ctx) override {
    std::map<std::string, int64_t> counts{{"firing", 0}, {"acknowledged", 0}, {"resolved", 0}};
    Op op(records_.store(), ctx, records_.collection());
    Bson pipeline, stage;
    bson_t group, sum;
    BSON_APPEND_DOCUMENT_BEGIN(stage.get(), "$group", &group);
    BSON_APPEND_UTF8(&group, "_id", "$status");
    BSON_APPEND_DOCUMENT_BEGIN(&group, "count", &sum);
    BSON_APPEND_INT32(&sum, "$sum", 1);
    bson_append_document_end(&group, &sum);
    bson_append_document_end(stage.get(), &group);
    BSON_APPEND_DOCUMENT(pipeline.get(), "0", stage.get());
    Aggregate(op, pipeline.get(), "counting alert notifications", [&](const bson_t* doc) {
      bson_iter_t id, count;
      if (!bson_iter_init_find(&id, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&id)) return;
      if (!bson_iter_init_find(&count, doc, "count") || !BSON_ITER_HOLDS_NUMBER(&count)) return;
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&id, &len);
      counts[std::string(text, len)] = bson_iter_as_int64(&count);
    });
    return counts;
  }

  // firedAt, createdAt and updatedAt are stored as given.
  void Create(const Context& ctx, models::AlertNotification& notification) override {
    records_.Insert(ctx, notification);
  }

  models::AlertNotification FindFiringByRule(const Context& ctx, std::string_view ruleId,
                                             std::string_view collectorId) override {
    auto rule = ParseID(ruleId);
    if (!rule) throw ErrNotFound();
    Bson filter, sort;
    bsoncodec::AppendObjectID(filter.get(), "ruleId", *rule);
    TextFilter(filter, "collectorId", collectorId);
    BSON_APPEND_UTF8(filter.get(), "status", "firing");
    NewestFirst(sort, "firedAt");
    auto found = records_.FindOne(ctx, filter.get(), sort.get());
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::AlertNotification Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }

  std::vector<models::AlertNotification> List(const Context& ctx,
                                              const AlertNotificationListOpts& opts) override {
    Bson filter, sort;
    if (!opts.status.empty()) TextFilter(filter, "status", opts.status);
    if (!opts.severity.empty()) TextFilter(filter, "severity", opts.severity);
    if (!opts.collectorId.empty()) TextFilter(filter, "collectorId", opts.collectorId);
    NewestFirst(sort, "firedAt");
    return records_.List(ctx, filter.get(), sort.get(), std::max<int64_t>(opts.limit, 0));
  }

  void Update(const Context& ctx, const models::AlertNotification& notification) override {
    records_.Replace(ctx, notification);
  }

  // One replace filtered on the id and the status, so of two servers that read the same status
  // only one writes. Nothing matched: ErrNotFound when the notification is gone, else false.
  bool UpdateIfStatus(const Context& ctx, const models::AlertNotification& notification,
                      std::string_view status) override {
    if (notification.id.IsZero()) {
      throw Error::InvalidArgument("UpdateIfStatus: alert notification ID required");
    }
    Bson filter, doc;
    IDFilter(filter, notification.id);
    TextFilter(filter, "status", status);
    bsoncodec::Encode(notification, doc.get());
    {
      Op op(records_.store(), ctx, records_.collection());
      if (UpdateOne(op, filter.get(), doc.get(), "replacing alert notification",
                    /*replace=*/true) > 0) {
        return true;
      }
    }
    records_.Get(ctx, notification.id.Hex());  // ErrNotFound when absent
    return false;
  }

 private:
  IDRecords<models::AlertNotification> records_;
};

class NotificationChannelStoreImpl final : public NotificationChannelStore {
 public:
  explicit NotificationChannelStoreImpl(MongoStore& store)
      : records_(store, "notificationchannels", "notification channel") {}

  // A taken name is ErrDuplicate.
  void Create(const Context& ctx, models::NotificationChannel& channel) override {
    FillID(channel.id);
    models::NotificationChannel sealed = SealChannel(channel, records_.store().sealer());
    records_.Insert(ctx, sealed);
  }

  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }

  models::NotificationChannel Get(const Context& ctx, std::string_view id) override {
    auto channel = records_.Get(ctx, id);
    OpenChannel(channel, records_.store().sealer());
    return channel;
  }

  std::vector<models::NotificationChannel> List(const Context& ctx) override {
    return Opened(records_.List(ctx));
  }

  std::vector<models::NotificationChannel> ListEnabled(const Context& ctx) override {
    Bson filter;
    BSON_APPEND_BOOL(filter.get(), "enabled", true);
    return Opened(records_.List(ctx, filter.get()));
  }

  // Zero id: InvalidArgument; ErrNotFound when absent; a taken name is ErrDuplicate.
  void Update(const Context& ctx, const models::NotificationChannel& channel) override {
    if (channel.id.IsZero()) {
      throw Error::InvalidArgument("Update: notification channel ID required");
    }
    records_.Replace(ctx, SealChannel(channel, records_.store().sealer()));
  }

 private:
  std::vector<models::NotificationChannel> Opened(std::vector<models::NotificationChannel> all) {
    for (auto& c : all) OpenChannel(c, records_.store().sealer());
    return all;
  }

  IDRecords<models::NotificationChannel> records_;
};

}  // namespace

std::unique_ptr<AlertRuleStore> NewAlertRuleStore(MongoStore& store) {
  return std::make_unique<AlertRuleStoreImpl>(store);
}
std::unique_ptr<AlertNotificationStore> NewAlertNotificationStore(MongoStore& store) {
  return std::make_unique<AlertNotificationStoreImpl>(store);
}
std::unique_ptr<NotificationChannelStore> NewNotificationChannelStore(MongoStore& store) {
  return std::make_unique<NotificationChannelStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
