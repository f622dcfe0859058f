// ComponentThroughputStore of the embedded store: bucket "component_throughput", key
// "%s|%020d|%s" of collectorId, timestamp in Unix nanoseconds and componentKey, so one
// collector's samples are contiguous and ordered by time. Queries of one collector seek to
// "collectorId|" (or "collectorId|<since>") instead of reading the whole bucket. Samples expire
// 24 hours after their timestamp (expiry sweep of BoltStore). Each row has an entry in the series
// index (throughput_index.h), written in the same transaction; the time buckets of a component
// are read from its index entries, or, while the index is not complete, from one read of the
// collector's rows taking only the members they need from each stored value.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/substores.h"
#include "server/internal/store/bolt/throughput_index.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kComponentThroughput;
constexpr Bucket kIndex = Bucket::kComponentThroughputIndex;
constexpr size_t kTimeDigits = 20;

// The componentKey of a key of this collector ("<prefix><20 digits>|<componentKey>"), or
// nullopt when the rest of the key does not have that shape (for example a key of another
// collector whose id begins with this one's id and "|").
std::optional<std::string_view> ComponentOfKey(std::string_view key, size_t prefix_len) {
  std::string_view rest = key.substr(prefix_len);
  if (rest.size() < kTimeDigits + 1 || rest[kTimeDigits] != '|') return std::nullopt;
  for (size_t i = 0; i < kTimeDigits; ++i) {
    char c = rest[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-')) return std::nullopt;
  }
  return rest.substr(kTimeDigits + 1);
}

ThroughputSummary Summary(const models::ComponentThroughput& s) {
  ThroughputSummary out;
  out.collectorId = s.collectorId;
  out.componentKey = s.componentKey;
  out.componentType = s.componentType;
  out.recordsPerSec = s.recordsPerSec;
  out.bytesPerSec = s.bytesPerSec;
  out.errorsPerSec = s.errorsPerSec;
  out.incomingPerSec = s.incomingPerSec;
  out.queueSize = s.queueSize;
  return out;
}

bool Before(const models::ComponentThroughput& s, Time since) {
  return !since.IsZero() && s.timestamp < since;
}

// Keeps the first sample met per group, replaced only by a strictly later one.
template <class Key>
void KeepLatest(std::map<Key, models::ComponentThroughput>& kept, Key group,
                models::ComponentThroughput&& s) {
  auto it = kept.find(group);
  if (it == kept.end()) {
    kept.emplace(std::move(group), std::move(s));
  } else if (s.timestamp > it->second.timestamp) {
    it->second = std::move(s);
  }
}

class ComponentThroughputStoreImpl final : public ComponentThroughputStore {
 public:
  // Rebuilds the series index when it does not match the rows (a store written without it); a
  // failure is logged and reads use the rows until a later open rebuilds it.
  explicit ComponentThroughputStoreImpl(const StoreDeps& deps) : db_(deps.db) {
    try {
      RebuildThroughputIndexIfNeeded(db_);
    } catch (const std::exception& e) {
      logging::Warn("Throughput series index rebuild failed", {{"error", e.what()}});
    }
  }

  std::vector<EntityThroughputSummary> AggregateByEntityIDs(const Context&,
                                                            const std::vector<std::string>& ids,
                                                            Time since) override {
    std::vector<EntityThroughputSummary> out;
    if (ids.empty()) return out;
    std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
    struct Acc {
      double rps = 0, eps = 0;
      int64_t count = 0;
    };
    std::map<std::string, Acc> accs;
    ForEachSample([&](models::ComponentThroughput&& s) {
      if (Before(s, since) || !s.entityId || s.entityId->IsZero()) return;
      std::string entity = s.entityId->Hex();
      if (!wanted.count(entity)) return;
      Acc& a = accs[entity];
      a.rps += s.recordsPerSec;
      a.eps += s.errorsPerSec;
      ++a.count;
    });
    for (const auto& [entity, a] : accs) {
      out.push_back({entity, a.rps / a.count, a.eps / a.count});
    }
    return out;
  }

  std::vector<models::ComponentThroughput> FindByCollector(const Context&,
                                                           const ThroughputQuery& q) override {
    std::vector<models::ComponentThroughput> out;
    std::string prefix = q.collectorId + "|";
    std::string from = prefix;
    if (!q.since.IsZero() && q.since.UnixNano() >= 0) from += ThroughputKeyNanos(q.since);
    db_.View([&](const Txn& t) {
      t.Scan(
          kBucket,
          [&](std::string_view k, std::string_view v) {
            if (k.substr(0, prefix.size()) != prefix) return false;
            auto s = TryDecode<models::ComponentThroughput>(v);
            if (!s || s->collectorId != q.collectorId || Before(*s, q.since)) return true;
            if (!q.componentType.empty() && s->componentType != q.componentType) return true;
            out.push_back(std::move(*s));
            return true;
          },
          from);
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    return out;
  }

  FleetThroughput FleetTotal(const Context&, Time since) override {
    std::map<std::string, models::ComponentThroughput> kept;
    ForEachSample([&](models::ComponentThroughput&& s) {
      if (Before(s, since) || s.componentType != "receiver") return;
      std::string group = s.collectorId + "|" + s.componentKey;
      KeepLatest(kept, std::move(group), std::move(s));
    });
    FleetThroughput out;
    for (const auto& [group, s] : kept) out.totalRecordsPerSec += s.recordsPerSec;
    return out;
  }

  void InsertBatch(const Context&, std::vector<models::ComponentThroughput>& samples) override {
    if (samples.empty()) return;
    // Keys, values and index entries are made before the write transaction, which only stores
    // them. One transaction for the whole batch; a refused sample (a value that cannot be
    // encoded, a key the store refuses) ends the batch and the samples before it are still
    // committed, each with its index entry.
    struct Row {
      std::string key, value;
      ThroughputIndexEntry entry;
    };
    std::vector<Row> rows;
    rows.reserve(samples.size());
    std::exception_ptr refused;
    for (auto& s : samples) {
      if (s.id.IsZero()) s.id = ObjectID::New();
      Row row{ThroughputRowKey(s), {}, {}};
      if (row.key.size() > kMaxKeySize) {  // ends the batch with the store's own refusal
        rows.push_back(std::move(row));
        break;
      }
      try {
        row.value = EncodeRecord(s);
      } catch (const Error&) {
        refused = std::current_exception();
        break;
      }
      // Made from the stored text, as the expiry sweep and the rebuild make it.
      row.entry = IndexEntryOfRow(row.key, row.value);
      rows.push_back(std::move(row));
    }
    db_.Update([&](WriteTxn& t) {
      for (const auto& row : rows) {
        try {
          PutIndexedThroughputRow(t, row.key, row.value, row.entry);
        } catch (const Error&) {
          refused = std::current_exception();
          return;
        }
      }
    });
    if (refused) std::rethrow_exception(refused);
  }

  std::vector<ThroughputSummary> LatestByCollector(const Context&,
                                                   std::string_view collectorId) override {
    // Keys of one collector sort by time, so the last key of each component is its newest
    // sample: only those values are decoded.
    std::string prefix = std::string(collectorId) + "|";
    std::map<std::string, models::ComponentThroughput> kept;
    db_.View([&](const Txn& t) {
      std::map<std::string, std::string, std::less<>> last_key;  // component -> key
      std::vector<std::string> odd_keys;
      t.ScanPrefix(kBucket, prefix, [&](std::string_view k, std::string_view) {
        if (auto comp = ComponentOfKey(k, prefix.size())) {
          last_key[std::string(*comp)] = std::string(k);
        } else {
          odd_keys.emplace_back(k);
        }
        return true;
      });
      auto consider = [&](const std::string& key) {
        auto v = t.Get(kBucket, key);
        if (!v) return;
        auto s = TryDecode<models::ComponentThroughput>(*v);
        if (!s || s->collectorId != collectorId) return;
        std::string group = s->componentKey;
        KeepLatest(kept, std::move(group), std::move(*s));
      };
      for (const auto& [comp, key] : last_key) consider(key);
      for (const auto& key : odd_keys) consider(key);
    });
    std::vector<ThroughputSummary> out;
    out.reserve(kept.size());
    for (const auto& [comp, s] : kept) out.push_back(Summary(s));
    return out;
  }

  std::map<std::string, ThroughputSummary> LatestByEntity(const Context& ctx,
                                                          std::string_view collectorId) override {
    std::map<std::string, models::ComponentThroughput> kept;
    ThroughputQuery q;
    q.collectorId = collectorId;
    for (auto& s : FindByCollector(ctx, q)) {
      if (!s.entityId || s.entityId->IsZero()) continue;
      std::string entity = s.entityId->Hex();
      KeepLatest(kept, std::move(entity), std::move(s));
    }
    std::map<std::string, ThroughputSummary> out;
    for (const auto& [entity, s] : kept) out.emplace(entity, Summary(s));
    return out;
  }

  std::vector<ThroughputBucket> TimeBuckets(const Context&, std::string_view collectorId,
                                            std::string_view componentKey, Time since,
                                            int64_t bucketSeconds) override {
    return db_.View([&](const Txn& t) {
      if (!componentKey.empty() && ThroughputIndexUsable(t)) {
        return IndexedBuckets(t, collectorId, componentKey, since, bucketSeconds);
      }
      BucketAccs accs;
      Accumulate(t, collectorId, since, bucketSeconds, [&](std::string_view comp) -> BucketAccs* {
        return componentKey.empty() || comp == componentKey ? &accs : nullptr;
      });
      return Averages(accs);
    });
  }

  std::map<std::string, std::vector<ThroughputBucket>> TimeBucketsByKeys(
      const Context&, std::string_view collectorId, const std::vector<std::string>& componentKeys,
      Time since, int64_t bucketSeconds) override {
    std::map<std::string, std::vector<ThroughputBucket>> out;
    for (const std::string& key : componentKeys) {
      if (!key.empty()) out.try_emplace(key);
    }
    if (out.empty()) return out;
    db_.View([&](const Txn& t) {
      if (ThroughputIndexUsable(t)) {
        for (auto& [key, buckets] : out) {
          buckets = IndexedBuckets(t, collectorId, key, since, bucketSeconds);
        }
        return;
      }
      std::map<std::string, BucketAccs, std::less<>> accs;
      for (const auto& [key, buckets] : out) accs.try_emplace(key);
      Accumulate(t, collectorId, since, bucketSeconds, [&](std::string_view comp) -> BucketAccs* {
        auto it = accs.find(comp);
        return it == accs.end() ? nullptr : &it->second;
      });
      for (const auto& [key, a] : accs) out[key] = Averages(a);
    });
    return out;
  }

 private:
  struct Acc {
    double rps = 0, bps = 0, ips = 0, eps = 0;
    int64_t count = 0;

    void Add(double r, double b, double i, double e) {
      rps += r;
      bps += b;
      ips += i;
      eps += e;
      ++count;
    }
  };
  using BucketAccs = std::map<int64_t, Acc>;  // bucket start (Unix seconds) -> sums

  static int64_t Width(int64_t bucketSeconds) { return bucketSeconds > 0 ? bucketSeconds : 15; }

  // The buckets of one component from its index entries at or after since (zero time = all).
  // Entries come in time order, so each one adds to the last bucket or starts the next; the sums
  // are made in the same order as a read of the rows makes them.
  static std::vector<ThroughputBucket> IndexedBuckets(const Txn& t, std::string_view collectorId,
                                                      std::string_view componentKey, Time since,
                                                      int64_t bucketSeconds) {
    const int64_t width = Width(bucketSeconds);
    const std::string prefix = ThroughputIndexPrefix(collectorId, componentKey);
    std::string from = prefix;
    if (!since.IsZero()) from += ThroughputIndexTime(since);
    std::vector<std::pair<int64_t, Acc>> accs;
    ThroughputPoint p;
    t.Scan(
        kIndex,
        [&](std::string_view k, std::string_view v) {
          if (k.substr(0, prefix.size()) != prefix) return false;
          if (!ReadIndexEntry(k, v, prefix.size(), p)) return true;
          int64_t start = (p.timestamp.Unix() / width) * width;
          if (accs.empty() || accs.back().first != start) accs.emplace_back(start, Acc{});
          accs.back().second.Add(p.recordsPerSec, p.bytesPerSec, p.incomingPerSec, p.errorsPerSec);
          return true;
        },
        from);
    std::vector<ThroughputBucket> out;
    out.reserve(accs.size());
    for (const auto& [start, a] : accs) out.push_back(Average(start, a));
    return out;
  }

  // One read of the collector's rows at or after since (zero time = all) in the transaction t:
  // each sample is added to the bucket (of bucketSeconds, <= 0: 15, aligned to the Unix epoch)
  // of the sums target(componentKey) returns; nullptr skips the sample. The component is read
  // from the key first, so samples of components no one asked for are not decoded.
  template <class Target>
  static void Accumulate(const Txn& t, std::string_view collectorId, Time since,
                         int64_t bucketSeconds, Target&& target) {
    const int64_t width = Width(bucketSeconds);
    const std::string prefix = std::string(collectorId) + "|";
    std::string from = prefix;
    if (!since.IsZero() && since.UnixNano() >= 0) from += ThroughputKeyNanos(since);
    t.Scan(
        kBucket,
        [&](std::string_view k, std::string_view v) {
          if (k.substr(0, prefix.size()) != prefix) return false;
          auto comp = ComponentOfKey(k, prefix.size());
          if (comp && target(*comp) == nullptr) return true;
          auto p = DecodeThroughputPoint(v);
          if (!p || p->collectorId != collectorId) return true;
          if (!since.IsZero() && p->timestamp < since) return true;
          BucketAccs* accs = target(p->componentKey);
          if (accs == nullptr) return true;
          int64_t start = (p->timestamp.Unix() / width) * width;
          (*accs)[start].Add(p->recordsPerSec, p->bytesPerSec, p->incomingPerSec, p->errorsPerSec);
          return true;
        },
        from);
  }

  static ThroughputBucket Average(int64_t start, const Acc& a) {
    ThroughputBucket b;
    b.timestamp = Time::FromUnix(start);
    b.recordsPerSec = a.rps / a.count;
    b.bytesPerSec = a.bps / a.count;
    b.incomingPerSec = a.ips / a.count;
    b.errorsPerSec = a.eps / a.count;
    return b;
  }

  // The averages of the sums, oldest bucket first.
  static std::vector<ThroughputBucket> Averages(const BucketAccs& accs) {
    std::vector<ThroughputBucket> out;
    out.reserve(accs.size());
    for (const auto& [start, a] : accs) out.push_back(Average(start, a));
    return out;
  }

  template <class Fn>
  void ForEachSample(Fn&& fn) {
    db_.View([&](const Txn& t) {
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        if (auto s = TryDecode<models::ComponentThroughput>(v)) fn(std::move(*s));
        return true;
      });
    });
  }

  BoltDB& db_;
};

}  // namespace

std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(const StoreDeps& deps) {
  return std::make_unique<ComponentThroughputStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
