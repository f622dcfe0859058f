// Fleet sub-stores not built yet (see substores.h): each factory returns nullptr, so its
// accessor throws Error(kUnimplemented).
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {

std::unique_ptr<CollectorConfigStore> NewCollectorConfigStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<CollectorEventStore> NewCollectorEventStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<CollectorGroupStore> NewCollectorGroupStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<CollectorMetricStore> NewCollectorMetricStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<CollectorStore> NewCollectorStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(const StoreDeps&) { return nullptr; }
std::unique_ptr<ConfigPushJobStore> NewConfigPushJobStore(const StoreDeps&) { return nullptr; }

}  // namespace dovretan::store::bolt
