// ComponentThroughputStore of the embedded store. Samples are written as compact binary blocks
// (throughput_blocks.h: one entry per collector, component and 5-minute window). Stores written
// by earlier builds also hold JSON rows in bucket "component_throughput" (key "%s|%020d|%s" of
// collectorId, timestamp in Unix nanoseconds and componentKey) with their series index
// (throughput_index.h); those are read with the blocks until the expiry sweep removes them, 24
// hours after their timestamp, and a new sample of the same collector, component and time
// replaces its JSON row. Every read answers what a store holding only JSON rows answered: the
// same samples, and sums made in the same order.
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/substores.h"
#include "server/internal/store/bolt/throughput_blocks.h"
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
  // Rebuilds the series index of the JSON rows when it does not match them (a store written
  // without it); a failure is logged and reads use the rows until a later open rebuilds it.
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
    // The samples met, summed in the order of their JSON row keys, as a store of JSON rows
    // sums them.
    struct Met {
      std::string row_key, entity;
      double rps, eps;
    };
    std::vector<Met> met;
    db_.View([&](const Txn& t) {
      if (t.Count(kBucket) > 0) {
        t.Scan(kBucket, [&](std::string_view k, std::string_view v) {
          auto s = TryDecode<models::ComponentThroughput>(v);
          if (!s || Before(*s, since) || !s->entityId || s->entityId->IsZero()) return true;
          std::string entity = s->entityId->Hex();
          if (wanted.count(entity)) {
            met.push_back({std::string(k), std::move(entity), s->recordsPerSec, s->errorsPerSec});
          }
          return true;
        });
      }
      DecodedBlock block;
      ScanAllBlocks(t, since, [&](const BlockKey& bk, std::string_view v) {
        if (!DecodeBlock(v, bk.window, block)) return true;
        for (const BlockSample& s : block.samples) {
          const auto& entity_id = s.attrs->entityId;
          if ((!since.IsZero() && s.timestamp < since) || !entity_id || entity_id->IsZero()) {
            continue;
          }
          std::string entity = entity_id->Hex();
          if (!wanted.count(entity)) continue;
          models::ComponentThroughput key_of;
          key_of.collectorId = bk.collectorId;
          key_of.componentKey = bk.componentKey;
          key_of.timestamp = s.timestamp;
          met.push_back(
              {ThroughputRowKey(key_of), std::move(entity), s.recordsPerSec, s.errorsPerSec});
        }
        return true;
      });
    });
    std::stable_sort(met.begin(), met.end(),
                     [](const Met& a, const Met& b) { return a.row_key < b.row_key; });
    struct Acc {
      double rps = 0, eps = 0;
      int64_t count = 0;
    };
    std::map<std::string, Acc> accs;
    for (const Met& m : met) {
      Acc& a = accs[m.entity];
      a.rps += m.rps;
      a.eps += m.eps;
      ++a.count;
    }
    for (const auto& [entity, a] : accs) {
      out.push_back({entity, a.rps / a.count, a.eps / a.count});
    }
    return out;
  }

  std::vector<models::ComponentThroughput> FindByCollector(const Context&,
                                                           const ThroughputQuery& q) override {
    std::vector<models::ComponentThroughput> out;
    db_.View([&](const Txn& t) {
      if (t.Count(kBucket) > 0) ReadRows(t, q, out);
      DecodedBlock block;
      ScanCollectorBlocks(
          t, q.collectorId, "", q.since, [&](const BlockKey& bk, std::string_view v) {
            if (!DecodeBlock(v, bk.window, block)) return true;
            if (!q.componentType.empty() && block.others.empty() &&
                block.attrs.componentType != q.componentType) {
              return true;
            }
            for (const BlockSample& s : block.samples) {
              if (!q.since.IsZero() && s.timestamp < q.since) continue;
              if (!q.componentType.empty() && s.attrs->componentType != q.componentType) continue;
              out.push_back(BlockRecord(s, bk.collectorId, bk.componentKey));
            }
            return true;
          });
    });
    // Oldest first; samples of one time in the order of their component keys, as the JSON rows'
    // keys order them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
      return a.componentKey < b.componentKey;
    });
    return out;
  }

  FleetThroughput FleetTotal(const Context&, Time since) override {
    std::map<std::string, std::pair<Time, double>> kept;  // collector|component -> latest
    auto keep = [&](std::string group, Time at, double rps) {
      auto it = kept.find(group);
      if (it == kept.end()) {
        kept.emplace(std::move(group), std::make_pair(at, rps));
      } else if (at > it->second.first) {
        it->second = {at, rps};
      }
    };
    db_.View([&](const Txn& t) {
      if (t.Count(kBucket) > 0) {
        t.Scan(kBucket, [&](std::string_view, std::string_view v) {
          auto s = TryDecode<models::ComponentThroughput>(v);
          if (!s || Before(*s, since) || s->componentType != "receiver") return true;
          keep(s->collectorId + "|" + s->componentKey, s->timestamp, s->recordsPerSec);
          return true;
        });
      }
      DecodedBlock block;
      ScanAllBlocks(t, since, [&](const BlockKey& bk, std::string_view v) {
        if (!DecodeBlock(v, bk.window, block)) return true;
        for (const BlockSample& s : block.samples) {
          if ((!since.IsZero() && s.timestamp < since) || s.attrs->componentType != "receiver") {
            continue;
          }
          std::string group(bk.collectorId);
          group += '|';
          group += bk.componentKey;
          keep(std::move(group), s.timestamp, s.recordsPerSec);
        }
        return true;
      });
    });
    FleetThroughput out;
    for (const auto& [group, latest] : kept) out.totalRecordsPerSec += latest.second;
    return out;
  }

  void InsertBatch(const Context&, std::vector<models::ComponentThroughput>& samples) override {
    if (samples.empty()) return;
    // Samples are checked and normalised before the write transaction. One transaction for the
    // whole batch; a refused sample (a key the store refuses) ends the batch and the samples
    // before it are still committed.
    struct Row {
      models::ComponentThroughput sample;
      std::string row_key;  // the key of its JSON row, which it replaces
    };
    std::vector<Row> rows;
    rows.reserve(samples.size());
    std::optional<Error> refused;
    for (auto& s : samples) {
      if (s.id.IsZero()) s.id = ObjectID::New();
      Row row{s, ThroughputRowKey(s)};
      if (row.row_key.size() > kMaxKeySize) {
        refused = Error::InvalidArgument("key too large: " + std::to_string(row.row_key.size()) +
                                         " bytes, limit " + std::to_string(kMaxKeySize));
        break;
      }
      NormaliseForBlock(row.sample);
      rows.push_back(std::move(row));
    }
    std::exception_ptr failed;
    db_.Update([&](WriteTxn& t) {
      failed = nullptr;  // the callback runs again after the map grew
      const bool json_rows = t.Count(kBucket) > 0;
      for (const auto& row : rows) {
        try {
          if (json_rows) {
            if (auto old = t.Get(kBucket, row.row_key)) {
              DeleteThroughputIndexEntry(t, row.row_key, *old);
              t.Delete(kBucket, row.row_key);
            }
          }
          PutBlockSample(t, row.sample);
        } catch (const Error&) {
          failed = std::current_exception();
          return;
        }
      }
    });
    if (failed) std::rethrow_exception(failed);
    if (refused) throw *refused;
  }

  std::vector<ThroughputSummary> LatestByCollector(const Context&,
                                                   std::string_view collectorId) override {
    std::map<std::string, models::ComponentThroughput> kept;
    db_.View([&](const Txn& t) {
      if (t.Count(kBucket) > 0) LatestRows(t, collectorId, kept);
      // The last part of each component holds its newest sample.
      std::map<std::string_view, std::pair<int64_t, std::string_view>> last;
      ScanCollectorBlocks(t, collectorId, "", Time(), [&](const BlockKey& bk, std::string_view v) {
        last[bk.componentKey] = {bk.window, v};
        return true;
      });
      DecodedBlock block;
      for (const auto& [component, part] : last) {
        if (!DecodeBlock(part.second, part.first, block) || block.samples.empty()) continue;
        KeepLatest(kept, std::string(component),
                   BlockRecord(block.samples.back(), collectorId, component));
      }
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
      std::vector<Point> points;
      std::deque<std::string> names;
      if (t.Count(kBucket) > 0) {
        if (!componentKey.empty() && ThroughputIndexUsable(t)) {
          IndexedPoints(t, collectorId, componentKey, since, points);
        } else {
          RowPoints(t, collectorId, since, names,
                    [&](std::string_view comp) -> std::vector<Point>* {
                      return componentKey.empty() || comp == componentKey ? &points : nullptr;
                    });
        }
      }
      const bool json_rows = !points.empty();
      BlockPoints(t, collectorId, componentKey, since, points);
      if (json_rows || componentKey.empty()) SortPoints(points);
      return Buckets(points, bucketSeconds);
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
      std::map<std::string, std::vector<Point>, std::less<>> points;
      for (const auto& [key, buckets] : out) points.try_emplace(key);
      std::deque<std::string> names;
      if (t.Count(kBucket) > 0) {
        if (ThroughputIndexUsable(t)) {
          for (auto& [key, p] : points) IndexedPoints(t, collectorId, key, since, p);
        } else {
          // One read of the collector's rows for every key.
          RowPoints(t, collectorId, since, names,
                    [&](std::string_view comp) -> std::vector<Point>* {
                      auto it = points.find(comp);
                      return it == points.end() ? nullptr : &it->second;
                    });
        }
      }
      // One walk of the collector's parts of each window for every key: parts of components
      // no one asked for are not decoded. A key's parts come in time order.
      std::map<std::string_view, size_t> json_rows;
      for (const auto& [key, p] : points) json_rows[key] = p.size();
      DecodedBlock block;
      ScanCollectorBlocks(t, collectorId, "", since, [&](const BlockKey& bk, std::string_view v) {
        auto it = points.find(bk.componentKey);
        if (it == points.end() || !DecodeBlockFigures(v, bk.window, block)) return true;
        AddBlockPoints(block, it->first, since, it->second);
        return true;
      });
      for (auto& [key, p] : points) {
        if (json_rows[key] > 0) SortPoints(p);
        out[key] = Buckets(p, bucketSeconds);
      }
    });
    return out;
  }

 private:
  // One sample's bucket members; comp points into the transaction's memory or into names.
  struct Point {
    Time timestamp;
    std::string_view comp;
    double rps = 0, bps = 0, ips = 0, eps = 0;
  };
  struct Acc {
    double rps = 0, bps = 0, ips = 0, eps = 0;
    int64_t count = 0;
  };

  static int64_t Width(int64_t bucketSeconds) { return bucketSeconds > 0 ? bucketSeconds : 15; }

  // Oldest first, samples of one time by component key: the order of the JSON rows' keys.
  static void SortPoints(std::vector<Point>& points) {
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
      if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
      return a.comp < b.comp;
    });
  }

  // Averages of points in that order: each one adds to the last bucket or starts the next, so
  // the sums are made in the points' order.
  static std::vector<ThroughputBucket> Buckets(const std::vector<Point>& points,
                                               int64_t bucketSeconds) {
    const int64_t width = Width(bucketSeconds);
    std::vector<std::pair<int64_t, Acc>> accs;
    for (const Point& p : points) {
      int64_t start = (p.timestamp.Unix() / width) * width;
      if (accs.empty() || accs.back().first != start) accs.emplace_back(start, Acc{});
      Acc& a = accs.back().second;
      a.rps += p.rps;
      a.bps += p.bps;
      a.ips += p.ips;
      a.eps += p.eps;
      ++a.count;
    }
    std::vector<ThroughputBucket> out;
    out.reserve(accs.size());
    for (const auto& [start, a] : accs) {
      ThroughputBucket b;
      b.timestamp = Time::FromUnix(start);
      b.recordsPerSec = a.rps / a.count;
      b.bytesPerSec = a.bps / a.count;
      b.incomingPerSec = a.ips / a.count;
      b.errorsPerSec = a.eps / a.count;
      out.push_back(b);
    }
    return out;
  }

  // The block samples of the collector (of componentKey when not empty) at or after since.
  static void BlockPoints(const Txn& t, std::string_view collectorId, std::string_view componentKey,
                          Time since, std::vector<Point>& out) {
    DecodedBlock block;
    ScanCollectorBlocks(t, collectorId, componentKey, since,
                        [&](const BlockKey& bk, std::string_view v) {
                          if (DecodeBlockFigures(v, bk.window, block)) {
                            AddBlockPoints(block, bk.componentKey, since, out);
                          }
                          return true;
                        });
  }
  static void AddBlockPoints(const DecodedBlock& block, std::string_view comp, Time since,
                             std::vector<Point>& out) {
    for (const BlockSample& s : block.samples) {
      if (!since.IsZero() && s.timestamp < since) continue;
      out.push_back(
          {s.timestamp, comp, s.recordsPerSec, s.bytesPerSec, s.incomingPerSec, s.errorsPerSec});
    }
  }

  // The series index entries of one component's JSON rows at or after since, oldest first.
  static void IndexedPoints(const Txn& t, std::string_view collectorId,
                            std::string_view componentKey, Time since, std::vector<Point>& out) {
    const std::string prefix = ThroughputIndexPrefix(collectorId, componentKey);
    std::string from = prefix;
    if (!since.IsZero()) from += ThroughputIndexTime(since);
    ThroughputPoint p;
    t.Scan(
        kIndex,
        [&](std::string_view k, std::string_view v) {
          if (k.substr(0, prefix.size()) != prefix) return false;
          if (!ReadIndexEntry(k, v, prefix.size(), p)) return true;
          out.push_back({p.timestamp, componentKey, p.recordsPerSec, p.bytesPerSec,
                         p.incomingPerSec, p.errorsPerSec});
          return true;
        },
        from);
  }

  // One read of the collector's JSON rows at or after since (zero time = all): each sample goes
  // to the list target(componentKey) returns (nullptr skips it), in key order. The component is
  // read from the key first, so samples of components no one asked for are not decoded.
  template <class Target>
  static void RowPoints(const Txn& t, std::string_view collectorId, Time since,
                        std::deque<std::string>& names, Target&& target) {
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
          std::vector<Point>* list = target(p->componentKey);
          if (list == nullptr) return true;
          names.push_back(std::move(p->componentKey));
          list->push_back({p->timestamp, names.back(), p->recordsPerSec, p->bytesPerSec,
                           p->incomingPerSec, p->errorsPerSec});
          return true;
        },
        from);
  }

  // The collector's JSON rows matching q, in key order.
  static void ReadRows(const Txn& t, const ThroughputQuery& q,
                       std::vector<models::ComponentThroughput>& out) {
    std::string prefix = q.collectorId + "|";
    std::string from = prefix;
    if (!q.since.IsZero() && q.since.UnixNano() >= 0) from += ThroughputKeyNanos(q.since);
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
  }

  // The newest JSON row of each component of the collector. Keys of one collector sort by
  // time, so the last key of each component is its newest sample: only those values are
  // decoded.
  static void LatestRows(const Txn& t, std::string_view collectorId,
                         std::map<std::string, models::ComponentThroughput>& kept) {
    std::string prefix = std::string(collectorId) + "|";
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
  }

  BoltDB& db_;
};

}  // namespace

std::unique_ptr<ComponentThroughputStore> NewComponentThroughputStore(const StoreDeps& deps) {
  return std::make_unique<ComponentThroughputStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
