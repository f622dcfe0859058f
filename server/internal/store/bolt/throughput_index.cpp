// The series index of component throughput samples (see throughput_index.h).
#include "server/internal/store/bolt/throughput_index.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/hash.h"
#include "server/internal/logging/logging.h"

namespace dovretan::store::bolt {
namespace {

// Derives one binary index entry from each throughput row and keeps the index bucket in step with
// the row bucket. IndexEntryOfRow is the centre: it decodes the row value, checks that the row key
// belongs to the decoded sample, and builds either a prefix-and-time key with four rates or a
// placeholder. Writing, deleting and rebuilding go through that derivation, so an old entry is
// found again by recomputing it from the old row value, which must therefore still be at hand.
// Nothing links a row to its entry except this calculation.
constexpr Bucket kRows = Bucket::kComponentThroughput;
constexpr Bucket kIndex = Bucket::kComponentThroughputIndex;
// The largest int64_t has 19 digits, so a non-negative time is padded with at least one zero and
// text order equals time order.
constexpr size_t kTimeDigits = 20;
constexpr size_t kTimeBytes = 12;   // u64 seconds, u32 nanoseconds
constexpr size_t kValueBytes = 32;  // four doubles
// A real key starts with the high byte of a 32-bit length, which is 0x00 for any id shorter than
// 2^24 bytes, so the two kinds of key stay apart.
constexpr char kPlaceholder = '\xFF';

void AppendU32(std::string& out, uint32_t v) {
  // The most significant byte goes first, so comparing bytes gives the order of the numbers: 258
  // becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void AppendU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
uint64_t ReadBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to all
  // ones and overwrite the bytes already read.
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// The members of a stored sample that the time buckets use, read with nlohmann's event parser
// instead of building the whole record (decoding is most of a series read-out's time).
// Complete() is true only for a JSON object holding all seven members with the kinds the store
// writes; for anything else the caller decodes the whole record.
class BucketMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string collectorId, componentKey, timestamp;
  double recordsPerSec = 0, bytesPerSec = 0, incomingPerSec = 0, errorsPerSec = 0;

  // Nothing is reset here, so each value needs a fresh object. The strict flag (true) makes text
  // after the JSON value an error. The members are meaningful only after a true result.
  bool Read(std::string_view value) {
    return nlohmann::json::sax_parse(value.begin(), value.end(), this,
                                     nlohmann::json::input_format_t::json, true) &&
           Complete();
  }
  // With seven members the full mask is (1 << 7) - 1 = 127. A repeated member sets the same bit
  // again and keeps its last value.
  bool Complete() const { return !odd_ && seen_ == (1 << kMembers) - 1; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  // A rate written without a fraction arrives as an integer event, so all three number events lead
  // to Number.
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
    // Set before Value() runs, because Value() treats anything at depth 0 as odd until an object
    // has started.
    started_ = true;
    // Called before the depth grows, so that an object standing where one of our members expects
    // text or a number is judged at its parent's depth and makes the read odd.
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
    // Keys inside nested values are ignored, so a nested "timestamp" cannot replace the top-level
    // one.
    if (depth_ != 1) return true;
    static constexpr std::string_view kNames[kMembers] = {
        "collectorId", "componentKey",   "timestamp",   "recordsPerSec",
        "bytesPerSec", "incomingPerSec", "errorsPerSec"};
    // An unknown key leaves -1, and its value is then skipped without making the read odd.
    member_ = -1;
    for (int i = 0; i < kMembers; ++i) {
      if (k == kNames[i]) member_ = i;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false ends the parse without an exception; Read then fails and the caller falls
    // back to the full decode.
    return false;
  }

 private:
  static constexpr int kMembers = 7;

  // A value other than the expected kind: a member of ours holding it makes the read odd.
  bool Value() {
    if (depth_ == 0 && !started_) odd_ = true;
    // For example, a null recordsPerSec ends here and sends the row to the full decode.
    if (depth_ == 1 && member_ >= 0) odd_ = true;
    if (depth_ == 1) member_ = -1;
    return true;
  }
  bool Number(double v) {
    if (depth_ == 1 && member_ >= 3) {
      // Members 3 to 6 are the rates, in the order of kNames: member 5 is incomingPerSec, at
      // position 2 here.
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

// The hash gives each such row its own 33-byte key, whatever the row key's length, so the row
// still counts as one entry. The value stays empty.
ThroughputIndexEntry PlaceholderEntry(std::string_view row_key) {
  auto digest = Sha256(row_key);
  ThroughputIndexEntry e;
  e.key.reserve(1 + digest.size());
  e.key += kPlaceholder;
  e.key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return e;
}

}  // namespace

std::string ThroughputKeyNanos(Time t) {
  int64_t ns = t.UnixNano();
  char buf[32];
  if (ns < 0) {
    // The width includes the sign: -5 becomes a minus sign, 18 zeros and a 5.
    std::snprintf(buf, sizeof buf, "%020" PRId64, ns);
    return buf;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, ns).ptr;
  // For 1500 this makes 16 zeros, and the four digits follow.
  std::string out(kTimeDigits - static_cast<size_t>(end - buf), '0');
  out.append(buf, end);
  return out;
}

// IndexEntryOfRow compares stored keys with this result, so a change of format would turn the
// entries of existing rows into placeholders.
std::string ThroughputRowKey(const models::ComponentThroughput& s) {
  std::string key;
  key.reserve(s.collectorId.size() + s.componentKey.size() + kTimeDigits + 2);
  key += s.collectorId;
  key += '|';
  key += ThroughputKeyNanos(s.timestamp);
  key += '|';
  key += s.componentKey;
  return key;
}

std::optional<ThroughputPoint> DecodeThroughputPoint(std::string_view value) {
  ThroughputPoint p;
  BucketMembers m;
  std::optional<Time> at;
  // p is filled only when both the quick read and the timestamp parse succeed; otherwise the full
  // decode starts from an untouched p.
  if (m.Read(value) && (at = Time::TryParseRFC3339(m.timestamp))) {
    p.collectorId = std::move(m.collectorId);
    p.componentKey = std::move(m.componentKey);
    p.timestamp = *at;
    p.recordsPerSec = m.recordsPerSec;
    p.bytesPerSec = m.bytesPerSec;
    p.incomingPerSec = m.incomingPerSec;
    p.errorsPerSec = m.errorsPerSec;
    return p;
  }
  auto full = TryDecode<models::ComponentThroughput>(value);
  if (!full) return std::nullopt;
  p.collectorId = std::move(full->collectorId);
  p.componentKey = std::move(full->componentKey);
  p.timestamp = full->timestamp;
  p.recordsPerSec = full->recordsPerSec;
  p.bytesPerSec = full->bytesPerSec;
  p.incomingPerSec = full->incomingPerSec;
  p.errorsPerSec = full->errorsPerSec;
  return p;
}

// Collector "ab" with component "c" gives 00 00 00 02 'a' 'b' 00 00 00 01 'c'. The lengths keep
// ("ab", "c") and ("a", "bc") apart.
std::string ThroughputIndexPrefix(std::string_view collectorId, std::string_view componentKey) {
  std::string out;
  out.reserve(8 + collectorId.size() + componentKey.size() + kTimeBytes);
  AppendU32(out, static_cast<uint32_t>(collectorId.size()));
  out += collectorId;
  AppendU32(out, static_cast<uint32_t>(componentKey.size()));
  out += componentKey;
  return out;
}

std::string ThroughputIndexTime(Time t) {
  std::string out;
  out.reserve(kTimeBytes);
  // Flipping the sign bit puts times before 1970 first: -1 becomes 7F FF .. FF and 0 becomes 80 00
  // .. 00. A plain cast would sort negative seconds after all others.
  AppendU64(out, static_cast<uint64_t>(t.Unix()) ^ (uint64_t{1} << 63));
  AppendU32(out, static_cast<uint32_t>(t.Nanosecond()));
  return out;
}

bool ReadIndexEntry(std::string_view key, std::string_view value, size_t prefix_len,
                    ThroughputPoint& out) {
  // Both sizes are checked before out is touched. On success only the time and the rates are set;
  // the ids are left to the caller, who knows them from the prefix.
  if (key.size() != prefix_len + kTimeBytes || value.size() != kValueBytes) return false;
  std::string_view time = key.substr(prefix_len);
  auto sec = static_cast<int64_t>(ReadBigEndian(time.substr(0, 8)) ^ (uint64_t{1} << 63));
  auto nsec = static_cast<int64_t>(ReadBigEndian(time.substr(8)));
  out.timestamp = Time::FromUnix(sec, nsec);
  double rates[4];
  // Copied rather than cast, since the stored bytes need not be aligned for a double.
  std::memcpy(rates, value.data(), kValueBytes);
  out.recordsPerSec = rates[0];
  out.bytesPerSec = rates[1];
  out.incomingPerSec = rates[2];
  out.errorsPerSec = rates[3];
  return true;
}

ThroughputIndexEntry IndexEntryOfRow(std::string_view row_key, std::string_view row_value) {
  auto p = DecodeThroughputPoint(row_value);
  if (!p) return PlaceholderEntry(row_key);
  models::ComponentThroughput s;
  s.collectorId = p->collectorId;
  s.componentKey = p->componentKey;
  s.timestamp = p->timestamp;
  // Without this check, two rows holding the same sample under different keys would share one
  // entry and the counts would never match.
  if (ThroughputRowKey(s) != row_key) return PlaceholderEntry(row_key);
  ThroughputIndexEntry e;
  e.key =
      ThroughputIndexPrefix(p->collectorId, p->componentKey) + ThroughputIndexTime(p->timestamp);
  // The rates as they read back from the stored text (a stored null reads as 0).
  const double rates[4] = {p->recordsPerSec, p->bytesPerSec, p->incomingPerSec, p->errorsPerSec};
  e.value.assign(reinterpret_cast<const char*>(rates), kValueBytes);
  return e;
}

void PutIndexedThroughputRow(WriteTxn& t, std::string_view row_key, std::string_view row_value,
                             const ThroughputIndexEntry& entry) {
  std::optional<std::string> replaced_entry;
  if (auto old = t.Get(kRows, row_key)) {
    // Must run before the Put below, as the old entry can only be derived from the old value. It
    // differs, for instance, when the old value did not decode and had a placeholder.
    std::string old_key = IndexEntryOfRow(row_key, *old).key;
    if (old_key != entry.key) replaced_entry = std::move(old_key);
  }
  t.Put(kRows, row_key, row_value);
  if (replaced_entry) t.Delete(kIndex, *replaced_entry);
  t.Put(kIndex, entry.key, entry.value);
}

void DeleteThroughputIndexEntry(WriteTxn& t, std::string_view row_key, std::string_view row_value) {
  std::string key = IndexEntryOfRow(row_key, row_value).key;
  t.Delete(kIndex, key);
}

bool ThroughputIndexUsable(const Txn& t) { return t.Count(kIndex) == t.Count(kRows); }

size_t RebuildThroughputIndexIfNeeded(BoltDB& db, size_t chunk) {
  if (db.View([](const Txn& t) { return ThroughputIndexUsable(t); })) return 0;
  // In transactions of chunk entries, so that neither memory nor one transaction grows
  // with the store. Reads use the rows until the counts match again; an interrupted rebuild is
  // started over at the next open.
  for (;;) {
    size_t removed = db.Update([chunk](WriteTxn& t) {
      std::vector<std::string> keys;
      t.Scan(kIndex, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return keys.size() < chunk;
      });
      // Keys are collected first and deleted after the scan, so the bucket does not change while
      // it is walked.
      for (const auto& k : keys) t.Delete(kIndex, k);
      return keys.size();
    });
    // A short pass means the index is empty. With 20000 entries and chunks of 10000, a third pass
    // removes none and ends the loop.
    if (removed < chunk) break;
  }
  size_t rows = 0;
  std::string after;  // the last row indexed; empty before the first chunk
  for (;;) {
    auto [n, last] = db.Update([&](WriteTxn& t) {
      std::vector<ThroughputIndexEntry> entries;
      std::string last_key;
      t.Scan(
          kRows,
          [&](std::string_view k, std::string_view v) {
            // The scan starts at after itself, which the previous chunk has already indexed.
            if (k == after) return true;
            entries.push_back(IndexEntryOfRow(k, v));
            last_key = k;
            return entries.size() < chunk;
          },
          after);
      for (const auto& e : entries) t.Put(kIndex, e.key, e.value);
      return std::make_pair(entries.size(), std::move(last_key));
    });
    rows += n;
    // Leaves before after is assigned: a last pass without rows returns an empty key, which would
    // restart the walk at the first row.
    if (n < chunk) break;
    after = std::move(last);
  }
  logging::Info("Throughput series index rebuilt", {{"rows", static_cast<int64_t>(rows)}});
  return rows;
}

void InsertJsonThroughputRowsForTest(BoltDB& db,
                                     std::vector<models::ComponentThroughput>& samples) {
  db.Update([&](WriteTxn& t) {
    for (auto& s : samples) {
      if (s.id.IsZero()) s.id = ObjectID::New();
      const std::string key = ThroughputRowKey(s);
      const std::string value = EncodeRecord(s);
      // The entry is made from the encoded text, not from s, so it equals what a rebuild would
      // produce.
      PutIndexedThroughputRow(t, key, value, IndexEntryOfRow(key, value));
    }
  });
}

}  // namespace dovretan::store::bolt
