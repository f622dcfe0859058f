// CollectorEventStore of the embedded store: bucket "collector_events", key
// createdAt + "_" + collectorId + "_" + the event's hex id, so events of one collector at the same
// instant never overwrite each other. Create gives a zero id a fresh one and a zero createdAt
// the current time (both written back into the caller's record).
#include "server/internal/store/bolt/fleet_util.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kCollectorEvents;

class CollectorEventStoreImpl final : public CollectorEventStore {
 public:
  explicit CollectorEventStoreImpl(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket), clock_(deps.clock) {}

  void Create(const Context&, models::CollectorEvent& event) override {
    if (event.id.IsZero()) event.id = ObjectID::New();
    if (event.createdAt.IsZero()) event.createdAt = clock_.Now();
    std::string key = KeyTime(event.createdAt) + "_" + event.collectorId + "_" + event.id.Hex();
    records_.Put(key, event);
  }

  std::vector<models::CollectorEvent> FindByCollector(const Context&, std::string_view collectorId,
                                                      int64_t limit) override {
    return Find([&](const models::CollectorEvent& e) { return e.collectorId == collectorId; },
                limit);
  }

  std::vector<models::CollectorEvent> FindByCollectorAndType(const Context&,
                                                             std::string_view collectorId,
                                                             std::string_view type,
                                                             int64_t limit) override {
    return Find(
        [&](const models::CollectorEvent& e) {
          return e.collectorId == collectorId && e.type == type;
        },
        limit);
  }

  std::vector<models::CollectorEvent> FindRecent(const Context&, int64_t limit) override {
    return Find([](const models::CollectorEvent&) { return true; }, limit);
  }

 private:
  template <class Pred>
  std::vector<models::CollectorEvent> Find(Pred&& pred, int64_t limit) {
    std::vector<models::CollectorEvent> out;
    db_.View([&](const Txn& t) {
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        if (auto e = TryDecode<models::CollectorEvent>(v); e && pred(*e))
          out.push_back(std::move(*e));
        return true;
      });
    });
    SortNewestFirstAndLimit(out, &models::CollectorEvent::createdAt, limit);
    return out;
  }

  BoltDB& db_;
  RecordBucket<models::CollectorEvent> records_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<CollectorEventStore> NewCollectorEventStore(const StoreDeps& deps) {
  return std::make_unique<CollectorEventStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
