// Alert rules, alert notifications and notification channels of the embedded store.
//
// Alert rules belong to a pipeline: each is kept under "<pipelineId>/<rule id hex>", so the
// rules of one pipeline are one key range that ReplaceForPipeline swaps in one write
// transaction. Notifications and channels are kept under their identifier (24 lowercase hex).
#include <algorithm>
#include <string>
#include <vector>

#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"
#include "server/internal/store/channel_secrets.h"

namespace dovretan::store::bolt {
namespace {

// ---- AlertRuleStore -----------------------------------------------------------------------------

constexpr char kRuleKeySeparator = '/';

class BoltAlertRuleStore final : public AlertRuleStore {
 public:
  explicit BoltAlertRuleStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket), clock_(deps.clock) {}

  std::vector<models::AlertRule> FindAllEnabled(const Context&) override {
    auto all = records_.List();
    std::erase_if(all, [](const models::AlertRule& r) { return !r.enabled; });
    return all;
  }

  std::vector<models::AlertRule> FindByPipeline(const Context&,
                                                std::string_view pipelineId) override {
    if (!ValidPipelineId(pipelineId)) return {};
    std::string prefix = Prefix(pipelineId);
    return db_.View([&](const Txn& t) {
      std::vector<models::AlertRule> out;
      t.ScanPrefix(kBucket, prefix, [&](std::string_view k, std::string_view v) {
        if (!IsRuleKeyOf(k, prefix)) return true;
        if (auto r = TryDecode<models::AlertRule>(v)) out.push_back(std::move(*r));
        return true;
      });
      return out;
    });
  }

  std::vector<models::AlertRule> FindEnabledByPipeline(const Context& ctx,
                                                       std::string_view pipelineId) override {
    auto rules = FindByPipeline(ctx, pipelineId);
    std::erase_if(rules, [](const models::AlertRule& r) { return !r.enabled; });
    return rules;
  }

  // The pipeline's stored rules are replaced by the given list, in one write transaction.
  // Rules without an identifier get a fresh one, and a zero createdAt/updatedAt becomes now;
  // both are written back into the caller's list. An empty list removes the pipeline's rules.
  void ReplaceForPipeline(const Context&, std::string_view pipelineId,
                          std::vector<models::AlertRule>& rules) override {
    if (!ValidPipelineId(pipelineId)) {
      throw Error::InvalidArgument("ReplaceForPipeline: invalid pipeline id");
    }
    Time now = clock_.Now();
    for (auto& r : rules) {
      AssignIdIfZero(r.id);
      if (r.createdAt.IsZero()) r.createdAt = now;
      if (r.updatedAt.IsZero()) r.updatedAt = r.createdAt;
    }
    std::string prefix = Prefix(pipelineId);
    db_.Update([&](WriteTxn& t) {
      std::vector<std::string> old;
      t.ScanPrefix(kBucket, prefix, [&](std::string_view k, std::string_view) {
        if (IsRuleKeyOf(k, prefix)) old.emplace_back(k);
        return true;
      });
      DeleteKeys(t, kBucket, old);
      for (const auto& r : rules) PutRecord(t, kBucket, prefix + r.id.Hex(), r);
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kAlertRules;

  // A pipeline id forms a key prefix: it must be non-empty, free of the separator and short
  // enough for the key limit.
  static bool ValidPipelineId(std::string_view id) {
    return !id.empty() && id.size() <= 128 && id.find(kRuleKeySeparator) == std::string::npos;
  }
  static std::string Prefix(std::string_view pipelineId) {
    std::string p(pipelineId);
    p += kRuleKeySeparator;
    return p;
  }
  // True when key is prefix + a rule identifier (and not the key of a longer pipeline id).
  static bool IsRuleKeyOf(std::string_view key, std::string_view prefix) {
    return key.size() == prefix.size() + 24 && ObjectID::IsValidHex(key.substr(prefix.size()));
  }

  BoltDB& db_;
  RecordBucket<models::AlertRule> records_;
  const Clock& clock_;
};

// ---- AlertNotificationStore ---------------------------------------------------------------------

class BoltAlertNotificationStore final : public AlertNotificationStore {
 public:
  explicit BoltAlertNotificationStore(const StoreDeps& deps) : records_(deps.db, kBucket) {}

  std::map<std::string, int64_t> CountByStatus(const Context&) override {
    std::map<std::string, int64_t> counts{{"firing", 0}, {"acknowledged", 0}, {"resolved", 0}};
    for (const auto& n : records_.List()) ++counts[n.status];
    return counts;
  }

  // firedAt, createdAt and updatedAt are stored as given.
  void Create(const Context&, models::AlertNotification& notification) override {
    records_.Create(notification);
  }

  models::AlertNotification FindFiringByRule(const Context&, std::string_view ruleId,
                                             std::string_view collectorId) override {
    return records_.MustFindFirst([&](const models::AlertNotification& n) {
      return n.status == "firing" && n.collectorId == collectorId && n.ruleId.Hex() == ruleId;
    });
  }

  models::AlertNotification Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  std::vector<models::AlertNotification> List(const Context&,
                                              const AlertNotificationListOpts& opts) override {
    auto all = records_.List();
    std::erase_if(all, [&](const models::AlertNotification& n) {
      return (!opts.status.empty() && n.status != opts.status) ||
             (!opts.severity.empty() && n.severity != opts.severity) ||
             (!opts.collectorId.empty() && n.collectorId != opts.collectorId);
    });
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.firedAt > b.firedAt; });
    if (opts.limit > 0 && static_cast<size_t>(opts.limit) < all.size()) {
      all.resize(static_cast<size_t>(opts.limit));
    }
    return all;
  }

  void Update(const Context&, const models::AlertNotification& notification) override {
    records_.UpdateById(notification, "Update: alert notification ID required");
  }

  // The status test and the write share one write transaction.
  bool UpdateIfStatus(const Context&, const models::AlertNotification& notification,
                      std::string_view status) override {
    if (notification.id.IsZero()) {
      throw Error::InvalidArgument("UpdateIfStatus: alert notification ID required");
    }
    bool written = false;
    records_.Modify(notification.id.Hex(), [&](models::AlertNotification& stored) {
      written = false;  // the function may run again
      if (stored.status != status) return false;
      stored = notification;
      written = true;
      return true;
    });
    return written;
  }

 private:
  static constexpr Bucket kBucket = Bucket::kAlertNotifications;
  RecordBucket<models::AlertNotification> records_;
};

// ---- NotificationChannelStore -------------------------------------------------------------------

// With a sealer, the secrets of a channel's config are sealed in the file and opened on read:
// the text values of "headers", the text "url" (webhook URLs carry credentials in their paths)
// and every text member with a secret name (IsSecretSettingName) at any depth outside
// "headers". Other members of config are stored as given. Reads throw
// Error(kFailedPrecondition) when a sealed value cannot be opened (altered, or sealed under
// another key).
class BoltNotificationChannelStore final : public NotificationChannelStore {
 public:
  explicit BoltNotificationChannelStore(const StoreDeps& deps)
      : records_(deps.db, Bucket::kNotificationChannels), sealer_(deps.sealer) {}

  void Create(const Context&, models::NotificationChannel& channel) override {
    AssignIdIfZero(channel.id);
    records_.Put(channel.id.Hex(), Sealed(channel));
  }

  void Delete(const Context&, std::string_view id) override { records_.DeleteById(id); }

  models::NotificationChannel Get(const Context&, std::string_view id) override {
    auto channel = records_.GetById(id);
    OpenHeaders(channel);
    return channel;
  }

  std::vector<models::NotificationChannel> List(const Context&) override {
    auto all = records_.List();
    for (auto& c : all) OpenHeaders(c);
    return all;
  }

  std::vector<models::NotificationChannel> ListEnabled(const Context& ctx) override {
    auto all = List(ctx);
    std::erase_if(all, [](const models::NotificationChannel& c) { return !c.enabled; });
    return all;
  }

  void Update(const Context&, const models::NotificationChannel& channel) override {
    records_.UpdateById(Sealed(channel), "Update: notification channel ID required");
  }

 private:
  models::NotificationChannel Sealed(const models::NotificationChannel& channel) const {
    return SealChannel(channel, sealer_);
  }
  void OpenHeaders(models::NotificationChannel& c) const { OpenChannel(c, sealer_); }

  RecordBucket<models::NotificationChannel> records_;
  const SecretSealer* sealer_;
};

}  // namespace

std::unique_ptr<AlertRuleStore> NewAlertRuleStore(const StoreDeps& deps) {
  return std::make_unique<BoltAlertRuleStore>(deps);
}
std::unique_ptr<AlertNotificationStore> NewAlertNotificationStore(const StoreDeps& deps) {
  return std::make_unique<BoltAlertNotificationStore>(deps);
}
std::unique_ptr<NotificationChannelStore> NewNotificationChannelStore(const StoreDeps& deps) {
  return std::make_unique<BoltNotificationChannelStore>(deps);
}

}  // namespace dovretan::store::bolt
