// ComponentThroughputStore of the embedded store: bucket "component_throughput", key
// "%s|%020d|%s" of collectorId, timestamp in Unix nanoseconds and componentKey, so one
// collector's samples are contiguous and ordered by time. Queries of one collector seek to
// "collectorId|" (or "collectorId|<since>") instead of reading the whole bucket. Samples expire
// 24 hours after their timestamp (expiry sweep of BoltStore). The time buckets of many
// components are made in one read of the collector's samples, taking only the members they need
// from each stored value.
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kComponentThroughput;
constexpr size_t kTimeDigits = 20;

// The time as 20 digits of Unix nanoseconds (a negative time: "-" and 19 digits).
std::string PaddedNanos(Time t) {
  int64_t ns = t.UnixNano();
  char buf[32];
  if (ns < 0) {
    std::snprintf(buf, sizeof buf, "%020" PRId64, ns);
    return buf;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, ns).ptr;
  std::string out(kTimeDigits - static_cast<size_t>(end - buf), '0');
  out.append(buf, end);
  return out;
}

std::string SampleKey(const models::ComponentThroughput& s) {
  std::string key;
  key.reserve(s.collectorId.size() + s.componentKey.size() + kTimeDigits + 2);
  key += s.collectorId;
  key += '|';
  key += PaddedNanos(s.timestamp);
  key += '|';
  key += s.componentKey;
  return key;
}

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

// The members of a stored sample that the time buckets use, read with nlohmann's event parser
// instead of building the whole record (decoding is most of a series read-out's time).
// Complete() is true only for a JSON object holding all seven members with the kinds the store
// writes; for anything else the caller decodes the whole record.
class BucketMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string collectorId, componentKey, timestamp;
  double recordsPerSec = 0, bytesPerSec = 0, incomingPerSec = 0, errorsPerSec = 0;

  bool Read(std::string_view value) {
    return nlohmann::json::sax_parse(value.begin(), value.end(), this,
                                     nlohmann::json::input_format_t::json, true) &&
           Complete();
  }
  bool Complete() const { return !odd_ && seen_ == (1 << kMembers) - 1; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t& v) override {
    if (depth_ == 1 && member_ >= 0 && member_ < 3) {
      std::string* texts[] = {&collectorId, &componentKey, &timestamp};
      *texts[member_] = std::move(v);
      seen_ |= 1 << member_;
      member_ = -1;
      return true;
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) odd_ = true;
    started_ = true;
    Value();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) odd_ = true;
    Value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    static constexpr std::string_view kNames[kMembers] = {
        "collectorId", "componentKey",   "timestamp",   "recordsPerSec",
        "bytesPerSec", "incomingPerSec", "errorsPerSec"};
    member_ = -1;
    for (int i = 0; i < kMembers; ++i) {
      if (k == kNames[i]) member_ = i;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr int kMembers = 7;

  // A value other than the expected kind: a member of ours holding it makes the read odd.
  bool Value() {
    if (depth_ == 0 && !started_) odd_ = true;
    if (depth_ == 1 && member_ >= 0) odd_ = true;
    if (depth_ == 1) member_ = -1;
    return true;
  }
  bool Number(double v) {
    if (depth_ == 1 && member_ >= 3) {
      double* numbers[] = {&recordsPerSec, &bytesPerSec, &incomingPerSec, &errorsPerSec};
      *numbers[member_ - 3] = v;
      seen_ |= 1 << member_;
      member_ = -1;
      return true;
    }
    return Value();
  }

  int depth_ = 0;
  int member_ = -1;  // index in kNames of the top-level member whose value comes next
  int seen_ = 0;     // bit per member read
  bool started_ = false;
  bool odd_ = false;
};

class ComponentThroughputStoreImpl final : public ComponentThroughputStore {
 public:
  explicit ComponentThroughputStoreImpl(const StoreDeps& deps) : db_(deps.db) {}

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
    if (!q.since.IsZero() && q.since.UnixNano() >= 0) from += PaddedNanos(q.since);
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
    // Keys and values are made before the write transaction, which only stores them. One
    // transaction for the whole batch; a refused sample (a value that cannot be encoded, a key
    // the store refuses) ends the batch and the samples before it are still committed.
    struct Row {
      std::string key, value;
    };
    std::vector<Row> rows;
    rows.reserve(samples.size());
    std::exception_ptr refused;
    for (auto& s : samples) {
      if (s.id.IsZero()) s.id = ObjectID::New();
      Row row{SampleKey(s), {}};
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
      rows.push_back(std::move(row));
    }
    db_.Update([&](WriteTxn& t) {
      for (const auto& row : rows) {
        try {
          t.Put(kBucket, row.key, row.value);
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
    BucketAccs accs;
    Accumulate(collectorId, since, bucketSeconds, [&](std::string_view comp) -> BucketAccs* {
      return componentKey.empty() || comp == componentKey ? &accs : nullptr;
    });
    return Averages(accs);
  }

  std::map<std::string, std::vector<ThroughputBucket>> TimeBucketsByKeys(
      const Context&, std::string_view collectorId, const std::vector<std::string>& componentKeys,
      Time since, int64_t bucketSeconds) override {
    std::map<std::string, BucketAccs, std::less<>> accs;
    for (const std::string& key : componentKeys) {
      if (!key.empty()) accs.try_emplace(key);
    }
    std::map<std::string, std::vector<ThroughputBucket>> out;
    if (accs.empty()) return out;
    Accumulate(collectorId, since, bucketSeconds, [&](std::string_view comp) -> BucketAccs* {
      auto it = accs.find(comp);
      return it == accs.end() ? nullptr : &it->second;
    });
    for (const auto& [key, a] : accs) out.emplace(key, Averages(a));
    return out;
  }

 private:
  struct Acc {
    double rps = 0, bps = 0, ips = 0, eps = 0;
    int64_t count = 0;
  };
  using BucketAccs = std::map<int64_t, Acc>;  // bucket start (Unix seconds) -> sums

  // One read of the collector's samples at or after since (zero time = all): each sample is
  // added to the bucket (of bucketSeconds, <= 0: 15, aligned to the Unix epoch) of the sums
  // target(componentKey) returns; nullptr skips the sample. The component is read from the key
  // first, so samples of components no one asked for are not decoded.
  template <class Target>
  void Accumulate(std::string_view collectorId, Time since, int64_t bucketSeconds,
                  Target&& target) {
    const int64_t width = bucketSeconds > 0 ? bucketSeconds : 15;
    const std::string prefix = std::string(collectorId) + "|";
    std::string from = prefix;
    if (!since.IsZero() && since.UnixNano() >= 0) from += PaddedNanos(since);
    db_.View([&](const Txn& t) {
      t.Scan(
          kBucket,
          [&](std::string_view k, std::string_view v) {
            if (k.substr(0, prefix.size()) != prefix) return false;
            auto comp = ComponentOfKey(k, prefix.size());
            if (comp && target(*comp) == nullptr) return true;
            models::ComponentThroughput s;
            BucketMembers m;
            std::optional<Time> at;
            if (m.Read(v) && (at = Time::TryParseRFC3339(m.timestamp))) {
              s.collectorId = std::move(m.collectorId);
              s.componentKey = std::move(m.componentKey);
              s.timestamp = *at;
              s.recordsPerSec = m.recordsPerSec;
              s.bytesPerSec = m.bytesPerSec;
              s.incomingPerSec = m.incomingPerSec;
              s.errorsPerSec = m.errorsPerSec;
            } else if (auto full = TryDecode<models::ComponentThroughput>(v)) {
              s = std::move(*full);
            } else {
              return true;
            }
            if (s.collectorId != collectorId || Before(s, since)) return true;
            BucketAccs* accs = target(s.componentKey);
            if (accs == nullptr) return true;
            int64_t start = (s.timestamp.Unix() / width) * width;
            Acc& a = (*accs)[start];
            a.rps += s.recordsPerSec;
            a.bps += s.bytesPerSec;
            a.ips += s.incomingPerSec;
            a.eps += s.errorsPerSec;
            ++a.count;
            return true;
          },
          from);
    });
  }

  // The averages of the sums, oldest bucket first.
  static std::vector<ThroughputBucket> Averages(const BucketAccs& accs) {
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
