// CollectorGroupStore of the embedded store. Groups live in the GitOps working tree; the bucket
// "collector_groups" exists but the server writes nothing to it. The operations read it
// honestly: documents are free-form JSON objects keyed by their hex id, and a document lists
// its collectors in "collectorIds".
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kCollectorGroups;

std::optional<Map> DecodeMap(std::string_view v) {
  Map m = Map::parse(v.begin(), v.end(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  return m;
}

class CollectorGroupStoreImpl final : public CollectorGroupStore {
 public:
  explicit CollectorGroupStoreImpl(const StoreDeps& deps) : db_(deps.db) {}

  Map FindByCollectorID(const Context& ctx, std::string_view collectorId) override {
    for (auto& g : List(ctx)) {
      auto it = g.find("collectorIds");
      if (it == g.end() || !it->is_array()) continue;
      for (const auto& id : *it) {
        if (id.is_string() && id.get_ref<const std::string&>() == collectorId) return std::move(g);
      }
    }
    throw ErrNotFound();
  }

  Map Get(const Context&, std::string_view id) override {
    std::string key = ParseIdOrNotFound(id).Hex();
    return db_.View([&](const Txn& t) {
      auto v = t.Get(kBucket, key);
      if (!v) throw ErrNotFound();
      auto m = DecodeMap(*v);
      if (!m) throw Error::Internal("decode collector_groups " + std::string(id));
      return std::move(*m);
    });
  }

  std::vector<Map> List(const Context&) override {
    std::vector<Map> out;
    db_.View([&](const Txn& t) {
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        if (auto m = DecodeMap(v)) out.push_back(std::move(*m));
        return true;
      });
    });
    return out;
  }

 private:
  BoltDB& db_;
};

}  // namespace

std::unique_ptr<CollectorGroupStore> NewCollectorGroupStore(const StoreDeps& deps) {
  return std::make_unique<CollectorGroupStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
