// The series index of component throughput samples: bucket "component_throughput_index" holds one
// entry per row of "component_throughput", so that the time buckets of one component are read by
// a range scan of small fixed binary values instead of decoding every JSON row of the collector.
//
// Entry of a row whose key is the key its sample would be stored under (every row InsertBatch
// writes):
//   key   = u32 length of collectorId, collectorId, u32 length of componentKey, componentKey,
//           u64 Unix seconds with the sign bit flipped, u32 nanoseconds (all big-endian), so the
//           entries of one (collector, component) are contiguous, ordered by time, and no
//           collector's or component's entries are mixed with those of an id it is a prefix of;
//   value = recordsPerSec, bytesPerSec, incomingPerSec, errorsPerSec as they read back from the
//           row (a stored null is 0), four 8-byte doubles in the machine's byte order.
// Any other row (a value that does not decode, or a key that is not its sample's key) gets a
// placeholder entry: 0xFF and the SHA-256 of the row key; reads never see those (real keys begin
// with 0x00).
//
// The entry of a row depends only on the row's key and stored value, and every change of a row
// (InsertBatch, the expiry sweep) changes its entry in the same write transaction, so the index
// holds exactly one entry per row. A read trusts the index only when both buckets hold the same
// number of entries in its snapshot; otherwise (rows written without the index, for example by an
// older build) it reads the rows. Opening the store rebuilds the index once when the counts differ.
//
// Functions taking a Txn run inside the caller's transaction; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/internal/models/fleet.h"
#include "server/internal/store/bolt/bolt_db.h"

namespace dovretan::store::bolt {

// The members of a stored throughput row that the time buckets use.
struct ThroughputPoint {
  std::string collectorId, componentKey;
  Time timestamp;
  double recordsPerSec = 0, bytesPerSec = 0, incomingPerSec = 0, errorsPerSec = 0;
};

// The row key of a sample: "%s|%020d|%s" of collectorId, timestamp in Unix nanoseconds and
// componentKey.
std::string ThroughputRowKey(const models::ComponentThroughput& s);
// The time as 20 digits of Unix nanoseconds (a negative time: "-" and 19 digits).
std::string ThroughputKeyNanos(Time t);

// The bucket members of a stored row value, or nullopt when the value does not decode.
std::optional<ThroughputPoint> DecodeThroughputPoint(std::string_view value);

// The index entry of a row.
struct ThroughputIndexEntry {
  std::string key, value;
};
ThroughputIndexEntry IndexEntryOfRow(std::string_view row_key, std::string_view row_value);

// The first bytes of every entry of (collectorId, componentKey).
std::string ThroughputIndexPrefix(std::string_view collectorId, std::string_view componentKey);
// The key bytes that follow the prefix for time t (entries at or after t sort at or after them).
std::string ThroughputIndexTime(Time t);
// Reads the time and rates of an entry whose key begins with a prefix of prefix_len bytes;
// false when the entry does not have the shape of a real entry.
bool ReadIndexEntry(std::string_view key, std::string_view value, size_t prefix_len,
                    ThroughputPoint& out);

// Stores row_value under row_key and its entry (made by IndexEntryOfRow), removing the entry of
// the row it replaces when that differs. Throws what WriteTxn::Put throws (then the row is not
// stored).
void PutIndexedThroughputRow(WriteTxn& t, std::string_view row_key, std::string_view row_value,
                             const ThroughputIndexEntry& entry);
// Removes the entry of the row (row_key, row_value); call before deleting the row.
void DeleteThroughputIndexEntry(WriteTxn& t, std::string_view row_key, std::string_view row_value);

// True when the index holds as many entries as there are rows (reads may use it).
bool ThroughputIndexUsable(const Txn& t);
// Replaces the index with the entries of the current rows when the counts differ, in write
// transactions of at most chunk entries each; returns the number of rows indexed (0 when the
// index was already complete). Meant for opening, before the store has other users. Throws the
// store's errors (the index is then left incomplete, and reads use the rows).
inline constexpr size_t kThroughputRebuildChunk = 10000;
size_t RebuildThroughputIndexIfNeeded(BoltDB& db, size_t chunk = kThroughputRebuildChunk);

// Stores samples as JSON rows with their index entries, in one write transaction, as builds
// before the block encoding wrote them (zero ids get fresh ones, written back): for tests and
// benchmarks of stores those builds made. Throws what WriteTxn::Put throws.
void InsertJsonThroughputRowsForTest(BoltDB& db, std::vector<models::ComponentThroughput>& samples);

}  // namespace dovretan::store::bolt
