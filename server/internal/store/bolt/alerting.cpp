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

namespace dovretan::store::bolt {
namespace {

// ---- AlertRuleStore -----------------------------------------------------------------------------

constexpr char kRuleKeySeparator = '/';

class BoltAlertRuleStore final : public AlertRuleStore {
 public:
  explicit BoltAlertRuleStore(const StoreDeps& deps) : db_(deps.db), clock_(deps.clock) {}

  std::vector<models::AlertRule> FindAllEnabled(const Context&) override {
    auto all = db_.View([&](const Txn& t) { return GetAll<models::AlertRule>(t, kBucket); });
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
  const Clock& clock_;
};

// ---- AlertNotificationStore ---------------------------------------------------------------------

class BoltAlertNotificationStore final : public AlertNotificationStore {
 public:
  explicit BoltAlertNotificationStore(const StoreDeps& deps) : db_(deps.db) {}

  std::map<std::string, int64_t> CountByStatus(const Context&) override {
    std::map<std::string, int64_t> counts{{"firing", 0}, {"acknowledged", 0}, {"resolved", 0}};
    auto all = All();
    for (const auto& n : all) ++counts[n.status];
    return counts;
  }

  // firedAt, createdAt and updatedAt are stored as given.
  void Create(const Context&, models::AlertNotification& notification) override {
    AssignIdIfZero(notification.id);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, notification.id.Hex(), notification); });
  }

  models::AlertNotification FindFiringByRule(const Context&, std::string_view ruleId,
                                             std::string_view collectorId) override {
    auto found = db_.View([&](const Txn& t) {
      std::optional<models::AlertNotification> out;
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        auto n = TryDecode<models::AlertNotification>(v);
        if (n && n->status == "firing" && n->collectorId == collectorId &&
            n->ruleId.Hex() == ruleId) {
          out = std::move(*n);
          return false;
        }
        return true;
      });
      return out;
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::AlertNotification Get(const Context&, std::string_view id) override {
    auto key = IdKey(id);
    return db_.View(
        [&](const Txn& t) { return MustGetRecord<models::AlertNotification>(t, kBucket, key); });
  }

  std::vector<models::AlertNotification> List(const Context&,
                                              const AlertNotificationListOpts& opts) override {
    auto all = All();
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
    if (notification.id.IsZero()) {
      throw Error::InvalidArgument("Update: alert notification ID required");
    }
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, notification.id.Hex(), notification); });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kAlertNotifications;

  std::vector<models::AlertNotification> All() {
    return db_.View([&](const Txn& t) { return GetAll<models::AlertNotification>(t, kBucket); });
  }

  BoltDB& db_;
};

// ---- NotificationChannelStore -------------------------------------------------------------------

// With a sealer, the text values of config "headers" (often credentials) are sealed in the file
// and opened on read; other members of config are stored as given. Reads throw
// Error(kFailedPrecondition) when a sealed value cannot be opened (altered, or sealed under
// another key).
class BoltNotificationChannelStore final : public NotificationChannelStore {
 public:
  explicit BoltNotificationChannelStore(const StoreDeps& deps)
      : db_(deps.db), sealer_(deps.sealer) {}

  void Create(const Context&, models::NotificationChannel& channel) override {
    AssignIdIfZero(channel.id);
    auto stored = Sealed(channel);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, channel.id.Hex(), stored); });
  }

  void Delete(const Context&, std::string_view id) override {
    auto parsed = ObjectID::TryFromHex(id);
    if (!parsed) return;
    db_.Update([&](WriteTxn& t) { t.Delete(kBucket, parsed->Hex()); });
  }

  models::NotificationChannel Get(const Context&, std::string_view id) override {
    auto key = IdKey(id);
    auto channel = db_.View(
        [&](const Txn& t) { return MustGetRecord<models::NotificationChannel>(t, kBucket, key); });
    OpenHeaders(channel);
    return channel;
  }

  std::vector<models::NotificationChannel> List(const Context&) override {
    auto all =
        db_.View([&](const Txn& t) { return GetAll<models::NotificationChannel>(t, kBucket); });
    for (auto& c : all) OpenHeaders(c);
    return all;
  }

  std::vector<models::NotificationChannel> ListEnabled(const Context& ctx) override {
    auto all = List(ctx);
    std::erase_if(all, [](const models::NotificationChannel& c) { return !c.enabled; });
    return all;
  }

  void Update(const Context&, const models::NotificationChannel& channel) override {
    if (channel.id.IsZero()) {
      throw Error::InvalidArgument("Update: notification channel ID required");
    }
    auto stored = Sealed(channel);
    db_.Update([&](WriteTxn& t) { PutRecord(t, kBucket, channel.id.Hex(), stored); });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kNotificationChannels;

  // Applies fn to every text value of config "headers".
  template <class Fn>
  static void ForEachHeaderText(models::NotificationChannel& c, Fn fn) {
    if (!c.config.is_object()) return;
    auto headers = c.config.find("headers");
    if (headers == c.config.end() || !headers->is_object()) return;
    for (auto& [name, value] : headers->items()) {
      if (value.is_string()) value = fn(value.template get_ref<const std::string&>());
    }
  }

  // A copy of channel with its header values sealed (channel itself when there is no sealer).
  models::NotificationChannel Sealed(const models::NotificationChannel& channel) const {
    models::NotificationChannel out = channel;
    if (sealer_) {
      ForEachHeaderText(
          out, [&](const std::string& v) { return sealer_->Seal(kNotificationHeadersLabel, v); });
    }
    return out;
  }

  void OpenHeaders(models::NotificationChannel& c) const {
    if (!sealer_) return;
    try {
      ForEachHeaderText(
          c, [&](const std::string& v) { return sealer_->Open(kNotificationHeadersLabel, v); });
    } catch (const Error& e) {
      throw e.Wrap("reading notification channel " + c.id.Hex());
    }
  }

  BoltDB& db_;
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
