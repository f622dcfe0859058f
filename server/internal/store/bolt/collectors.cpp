// CollectorStore of the embedded store: bucket "collectors", one record per collectorId (the
// key). The record's id is kept as the caller gives it. Read-modify-write operations run in one
// write transaction.
#include <type_traits>

#include "server/internal/store/bolt/fleet_util.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// Keeps the collector records and answers filtered lists, counts and lookups over them.
// Single-record operations address the bucket by collectorId, whereas filters, counts and the
// lookup by object id walk the records and test each one. Partial updates hand a lambda to Modify
// or ModifyPrepared, which supplies the current record to change; UpdateFields passes each entry
// of its map through ApplyField and the value helpers. Create and Update store updatedAt as the
// caller set it, while the partial updates normally stamp it from clock_.
constexpr Bucket kBucket = Bucket::kCollectors;

// The filters combine with AND, and one left unset or empty accepts everything. An unset
// deregistered keeps both active and deregistered collectors, while false keeps only the active
// ones.
bool Matches(const models::Collector& c, const CollectorListOpts& o) {
  if (o.deregistered && c.deregistered != *o.deregistered) return false;
  if (!o.status.empty() && c.status != o.status) return false;
  if (!o.environment.empty() && c.environment != o.environment) return false;
  if (!o.managementMode.empty() && c.managementMode != o.managementMode) return false;
  // A hit in any one of the three names is enough for the search text.
  if (!o.search.empty() && !ContainsFold(c.name, o.search) && !ContainsFold(c.hostname, o.search) &&
      !ContainsFold(c.collectorId, o.search)) {
    return false;
  }
  return true;
}

// ---- UpdateFields value rules ----

std::string AsText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<FieldBytes>(&v)) return std::string(b->begin(), b->end());
  // Any other kind, null included, reads as empty text, so ApplyField blanks the field instead of
  // leaving it.
  return "";
}

// A kind other than the two lists gives nullopt, which makes ApplyField clear the tags, whereas an
// empty list stores tags that are present but empty. JSON elements that are not strings are
// dropped: "a", 1, "b" becomes "a", "b".
std::optional<std::vector<std::string>> AsTags(const FieldValue& v) {
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  if (auto* l = std::get_if<std::vector<nlohmann::json>>(&v)) {
    std::vector<std::string> out;
    for (const auto& e : *l) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

// Stores a bool; other kinds leave the field.
void SetBool(bool& field, const FieldValue& v) {
  if (auto* b = std::get_if<bool>(&v)) field = *b;
}

// A time (or an optional holding one). `clears` is set for null or an empty optional.
std::optional<Time> AsTime(const FieldValue& v, bool& clears) {
  clears = false;
  if (auto* t = std::get_if<Time>(&v)) return *t;
  if (auto* o = std::get_if<std::optional<Time>>(&v)) {
    if (*o) return **o;
    clears = true;
    return std::nullopt;
  }
  if (std::holds_alternative<std::monostate>(v)) clears = true;
  return std::nullopt;
}

// There are three outcomes: a time is stored, null or an empty optional erases the field, and a
// value of another kind, such as a string, leaves it as it was.
void SetOptionalTime(std::optional<Time>& field, const FieldValue& v) {
  bool clears = false;
  if (auto t = AsTime(v, clears)) {
    field = *t;
  } else if (clears) {
    field.reset();
  }
}

// Anything that is not one of these four number kinds gives 0, so a null metric overwrites the
// stored figure with 0.
double AsFloat(const FieldValue& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* f = std::get_if<float>(&v)) return *f;
  if (auto* i = std::get_if<int32_t>(&v)) return *i;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

// Each table pairs a key with a pointer to member; the first match stores the value and returns,
// so another field of the same kind needs only a table row. A key matched nowhere is ignored
// without an error. That includes "collectorId" and "id", so a field update cannot make a record
// disagree with the key it is stored under.
void ApplyField(models::Collector& c, const std::string& key, const FieldValue& v) {
  static const std::pair<const char*, std::string models::Collector::*> kTexts[] = {
      {"name", &models::Collector::name},
      {"status", &models::Collector::status},
      {"version", &models::Collector::version},
      {"hostname", &models::Collector::hostname},
      {"platform", &models::Collector::platform},
      {"environment", &models::Collector::environment},
      {"collectorType", &models::Collector::collectorType},
      {"managementMode", &models::Collector::managementMode},
      {"enrollmentLabel", &models::Collector::enrollmentLabel},
      {"certSerialNumber", &models::Collector::certSerialNumber},
      {"connectionProtocol", &models::Collector::connectionProtocol},
  };
  for (const auto& [name, member] : kTexts) {
    if (key == name) {
      c.*member = AsText(v);
      return;
    }
  }
  static const std::pair<const char*, std::optional<Time> models::Collector::*> kTimes[] = {
      {"lastSeenAt", &models::Collector::lastSeenAt},
      {"certExpiresAt", &models::Collector::certExpiresAt},
      {"connectedSince", &models::Collector::connectedSince},
      {"deregisteredAt", &models::Collector::deregisteredAt},
  };
  for (const auto& [name, member] : kTimes) {
    if (key == name) {
      SetOptionalTime(c.*member, v);
      return;
    }
  }
  // Dotted keys change one figure of the nested metrics and leave the others, unlike
  // UpdateHeartbeat, which replaces the whole struct.
  static const std::pair<const char*, double models::CollectorMetrics::*> kMetrics[] = {
      {"metrics.cpuPercent", &models::CollectorMetrics::cpuPercent},
      {"metrics.memoryMb", &models::CollectorMetrics::memoryMb},
      {"metrics.uptimeSeconds", &models::CollectorMetrics::uptimeSeconds},
      {"metrics.hostCpuPercent", &models::CollectorMetrics::hostCpuPercent},
      {"metrics.hostMemoryPercent", &models::CollectorMetrics::hostMemoryPercent},
  };
  for (const auto& [name, member] : kMetrics) {
    if (key == name) {
      c.metrics.*member = AsFloat(v);
      return;
    }
  }
  if (key == "tags") {
    c.tags = AsTags(v);
  } else if (key == "configDrift") {
    SetBool(c.configDrift, v);
  } else if (key == "deregistered") {
    SetBool(c.deregistered, v);
  } else if (key == "updatedAt") {
    bool clears = false;
    // Null does not clear this field: clears is not acted on, and only an actual time changes it.
    if (auto t = AsTime(v, clears)) c.updatedAt = *t;
  }
}

class CollectorStoreImpl final : public CollectorStore {
 public:
  explicit CollectorStoreImpl(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket), clock_(deps.clock) {}

  // Counting through List keeps both on the same filter, at the cost of decoding and holding every
  // match.
  int64_t Count(const Context& ctx, const CollectorListOpts& opts) override {
    return static_cast<int64_t>(List(ctx, opts).size());
  }

  // Only three fields can be grouped; another name gives an empty map without reading the store.
  // Deregistered collectors and empty values are left out, so the counts may add up to less than
  // the number of records: two "online", one deregistered and one with a blank status give just
  // "online" = 2.
  std::map<std::string, int64_t> CountByField(const Context&, std::string_view field) override {
    std::string models::Collector::*member = nullptr;
    if (field == "status") {
      member = &models::Collector::status;
    } else if (field == "environment") {
      member = &models::Collector::environment;
    } else if (field == "managementMode") {
      member = &models::Collector::managementMode;
    } else {
      return {};
    }
    std::map<std::string, int64_t> counts;
    for (const auto& c : records_.List()) {
      if (c.deregistered || (c.*member).empty()) continue;
      ++counts[c.*member];
    }
    return counts;
  }

  void Create(const Context&, models::Collector& collector) override {
    // Checked and written in one write transaction: of two creates of one id, one fails.
    db_.Update([&](WriteTxn& t) {
      if (t.Get(kBucket, collector.collectorId)) throw ErrDuplicate();
      PutRecord(t, kBucket, collector.collectorId, collector);
    });
  }

  void Delete(const Context&, std::string_view collectorId) override {
    records_.Delete(collectorId);
  }

  // The record is marked, not removed, so Get still returns it, and so does List unless the
  // deregistered filter excludes it. One clock reading serves both fields, which keeps the two
  // times equal.
  void Deregister(const Context&, std::string_view collectorId) override {
    records_.Modify(collectorId, [&](models::Collector& c) {
      Time now = clock_.Now();
      c.deregistered = true;
      c.deregisteredAt = now;
      c.updatedAt = now;
    });
  }

  models::Collector Get(const Context&, std::string_view collectorId) override {
    return records_.Get(collectorId);
  }

  models::Collector GetByObjectID(const Context&, std::string_view id) override {
    ObjectID oid = ParseIdOrNotFound(id);
    // Records keep whatever id the caller gave, so one stored with a zero id would otherwise match
    // a zero lookup.
    if (oid.IsZero()) throw ErrNotFound();
    for (auto& c : records_.List()) {
      if (c.id == oid) return std::move(c);
    }
    throw ErrNotFound();
  }

  std::vector<models::Collector> List(const Context&, const CollectorListOpts& opts) override {
    std::vector<models::Collector> out;
    db_.View([&](const Txn& t) {
      t.Scan(kBucket, [&](std::string_view, std::string_view v) {
        // A record that fails to decode is skipped, so it does not make the whole list fail.
        if (auto c = TryDecode<models::Collector>(v); c && Matches(*c, opts)) {
          out.push_back(std::move(*c));
        }
        return true;
      });
    });
    return out;
  }

  // This replaces the whole record without reading the stored one, so the caller must pass every
  // field it wants kept. UpdateFields suits a change of a few fields.
  void Update(const Context&, const models::Collector& collector) override {
    records_.Put(collector.collectorId, collector);
  }

  void UpdateFields(const Context&, std::string_view collectorId, const FieldMap& fields) override {
    records_.Modify(collectorId, [&](models::Collector& c) {
      for (const auto& [key, value] : fields) ApplyField(c, key, value);
      // The clock is used only when the map has no such key, so a time given by the caller is not
      // overwritten.
      if (!fields.count("updatedAt")) c.updatedAt = clock_.Now();
    });
  }

  void UpdateHeartbeat(const Context&, std::string_view collectorId,
                       const HeartbeatData& hb) override {
    // The most frequent write of the store: the record is prepared outside the serialized write.
    records_.ModifyPrepared(collectorId, [&](models::Collector& c) {
      c.status = hb.status;
      c.metrics = hb.metrics;
      c.lastSeenAt = hb.lastSeenAt;
      c.updatedAt = clock_.Now();
      // From here on a value is taken only when the heartbeat carries it, so one that omits the
      // version does not erase the known version. The fields above are replaced each time.
      if (!hb.version.empty()) c.version = hb.version;
      if (!hb.hostname.empty()) {
        c.hostname = hb.hostname;
        // The hostname fills in a missing name only, so a name already set survives later
        // heartbeats.
        if (c.name.empty()) c.name = hb.hostname;
      }
      if (!hb.platform.empty()) c.platform = hb.platform;
      if (!hb.collectorType.empty()) c.collectorType = hb.collectorType;
      if (!hb.connectionProtocol.empty()) c.connectionProtocol = hb.connectionProtocol;
      if (hb.connectedSince) c.connectedSince = hb.connectedSince;
    });
  }

  void UpdateStatus(const Context&, std::string_view collectorId,
                    std::string_view status) override {
    records_.Modify(collectorId, [&](models::Collector& c) {
      c.status = status;
      c.updatedAt = clock_.Now();
    });
  }

  // Compare-and-set on lastSeenAt: the status changes only if the collector has not been heard
  // from since the caller looked. If the caller read 12:00:00 and a heartbeat then stored
  // 12:00:30, the times differ, the status stays and the result is false.
  bool UpdateStatusIfLastSeen(const Context&, std::string_view collectorId, std::string_view status,
                              const std::optional<Time>& lastSeenAt) override {
    bool written = false;
    records_.Modify(collectorId, [&](models::Collector& c) {
      written = false;  // the function may run again
      // Two empty optionals compare equal, so passing nullopt matches a collector that has no
      // lastSeenAt.
      if (c.lastSeenAt != lastSeenAt) return false;
      c.status = status;
      c.updatedAt = clock_.Now();
      written = true;
      return true;
    });
    return written;
  }

 private:
  BoltDB& db_;
  RecordBucket<models::Collector> records_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<CollectorStore> NewCollectorStore(const StoreDeps& deps) {
  return std::make_unique<CollectorStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
