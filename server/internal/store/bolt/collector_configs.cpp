// CollectorConfigStore of the embedded store: bucket "collector_configs", key
// collectorId + "_" + the time of the write. The record is stored as given (no id or time set).
// Two writes for one collector within the same nanosecond get distinct keys (the later one one
// nanosecond on). UpdateStatus changes the most recently written row with that hash, found and
// written in one write transaction.
#include "server/internal/store/bolt/fleet_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kCollectorConfigs;

std::string Prefix(std::string_view collectorId) { return std::string(collectorId) + "_"; }

class CollectorConfigStoreImpl final : public CollectorConfigStore {
 public:
  explicit CollectorConfigStoreImpl(const StoreDeps& deps) : db_(deps.db), clock_(deps.clock) {}

  void Create(const Context&, models::CollectorConfig& config) override {
    db_.Update([&](WriteTxn& t) {
      if (config.collectorId.empty()) throw Error::InvalidArgument("key required");
      Time at = clock_.Now();
      std::string key = Prefix(config.collectorId) + KeyTime(at);
      while (t.Get(kBucket, key)) {
        at = at + Duration(1);
        key = Prefix(config.collectorId) + KeyTime(at);
      }
      PutRecord(t, kBucket, key, config);
    });
  }

  std::vector<models::CollectorConfig> FindByCollector(const Context&, std::string_view collectorId,
                                                       int64_t limit) override {
    auto rows = Rows(collectorId);
    std::vector<models::CollectorConfig> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.config));
    SortNewestFirstAndLimit(out, &models::CollectorConfig::createdAt, limit);
    return out;
  }

  models::CollectorConfig FindByHash(const Context& ctx, std::string_view collectorId,
                                     std::string_view hash) override {
    for (auto& c : FindByCollector(ctx, collectorId, 0)) {
      if (c.configHash == hash) return std::move(c);
    }
    throw ErrNotFound();
  }

  models::CollectorConfig FindLatest(const Context& ctx, std::string_view collectorId) override {
    auto rows = FindByCollector(ctx, collectorId, 1);
    if (rows.empty()) throw ErrNotFound();
    return std::move(rows.front());
  }

  void UpdateStatus(const Context&, std::string_view collectorId, std::string_view hash,
                    std::string_view status, std::string_view message, Time appliedAt) override {
    db_.Update([&](WriteTxn& t) {
      std::optional<Row> found;
      ScanRows(t, collectorId, [&](Row&& row) {
        if (row.config.configHash != hash) return;
        if (!found || row.written >= found->written) found = std::move(row);
      });
      if (!found) throw ErrNotFound();
      auto& c = found->config;
      c.status = status;
      c.statusMessage = message;
      if (!appliedAt.IsZero()) c.appliedAt = appliedAt;
      c.updatedAt = clock_.Now();
      PutRecord(t, kBucket, found->key, c);
    });
  }

 private:
  struct Row {
    std::string key;
    Time written;  // the time in the key
    models::CollectorConfig config;
  };

  // The collector's rows (keys beginning with collectorId + "_" whose record names it).
  template <class Fn>
  static void ScanRows(const Txn& t, std::string_view collectorId, Fn&& fn) {
    std::string prefix = Prefix(collectorId);
    t.ScanPrefix(kBucket, prefix, [&](std::string_view k, std::string_view v) {
      auto c = TryDecode<models::CollectorConfig>(v);
      if (!c || c->collectorId != collectorId) return true;
      auto written = Time::TryParseRFC3339(k.substr(prefix.size()));
      fn(Row{std::string(k), written.value_or(Time()), std::move(*c)});
      return true;
    });
  }

  std::vector<Row> Rows(std::string_view collectorId) {
    std::vector<Row> rows;
    db_.View([&](const Txn& t) {
      ScanRows(t, collectorId, [&](Row&& r) { rows.push_back(std::move(r)); });
    });
    return rows;
  }

  BoltDB& db_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<CollectorConfigStore> NewCollectorConfigStore(const StoreDeps& deps) {
  return std::make_unique<CollectorConfigStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
