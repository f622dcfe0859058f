// CollectorMetricStore of the embedded store: bucket "collector_metrics", key
// collectorId + "_" + timestamp (a second sample with the same timestamp replaces the first).
// Samples expire 24 hours after their timestamp (expiry sweep of BoltStore).
#include <algorithm>

#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// Records metric samples per collector and reads them back oldest first. Create writes through
// records_, while FindByCollector scans the same bucket through db_ in one read transaction, then
// filters and sorts in memory. Its cost therefore follows the number of samples stored under the
// collector's prefix, not the size of the answer.
constexpr Bucket kBucket = Bucket::kCollectorMetrics;

class CollectorMetricStoreImpl final : public CollectorMetricStore {
 public:
  explicit CollectorMetricStoreImpl(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket) {}

  void Create(const Context&, models::CollectorMetricDoc& sample) override {
    if (sample.collectorId.empty()) throw Error::InvalidArgument("key required");
    std::string key = sample.collectorId + "_" + KeyTime(sample.timestamp);
    records_.Put(key, sample);
  }

  std::vector<models::CollectorMetricDoc> FindByCollector(const Context&,
                                                          std::string_view collectorId,
                                                          Time since) override {
    std::vector<models::CollectorMetricDoc> out;
    db_.View([&](const Txn& t) {
      t.ScanPrefix(
          kBucket, std::string(collectorId) + "_", [&](std::string_view, std::string_view v) {
            auto s = TryDecode<models::CollectorMetricDoc>(v);
            // The prefix alone does not settle ownership: a scan for "a_" also meets the keys of a
            // collector named "a_b", so the id inside the record decides. A zero since admits
            // samples of every age; otherwise the bound is inclusive.
            if (s && s->collectorId == collectorId && (since.IsZero() || s->timestamp >= since)) {
              out.push_back(std::move(*s));
            }
            return true;
          });
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    return out;
  }

 private:
  BoltDB& db_;
  RecordBucket<models::CollectorMetricDoc> records_;
};

}  // namespace

std::unique_ptr<CollectorMetricStore> NewCollectorMetricStore(const StoreDeps& deps) {
  return std::make_unique<CollectorMetricStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
