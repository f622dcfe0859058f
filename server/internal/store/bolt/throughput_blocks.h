// Throughput samples in compact binary blocks: bucket "component_throughput_blocks".
//
// One entry holds the samples of one component of one collector within one 5-minute window of
// time (a "part"; a window's samples are split into several parts once a part's value passes
// kBlockTargetBytes):
//   key   = u64 window number (Unix seconds / 300, rounded down, sign bit flipped), varint length
//           and bytes of collectorId, varint length and bytes of componentKey, u64 offset of the
//           part's first sample in nanoseconds from the window's start (all integers
//           big-endian), so the entries of one window are contiguous, the windows are in time
//           order, and the parts of one component in one window follow each other in time
//           order;
//   value = format byte 1, varint sample count, the componentType, source, activationId and
//           entityId of the part's first sample, then the samples in time order, each one a flag
//           byte (id stored as a difference from the previous sample's id, other attributes than
//           the part's, which members are non-zero), the time as nanoseconds after the previous
//           sample (the first: after the window's start), the id, the attributes when they
//           differ, the non-zero rates as XOR with the previous sample's rate without its
//           leading and trailing zero bytes, and the non-zero queue figures as zig-zag varint
//           differences from the previous sample's.
// A sample costs about 20 to 45 bytes where its JSON row cost about 500; two samples of one
// collector and component with the same timestamp are one sample (the later write replaces it).
// Rates that are not finite numbers are stored as 0, and texts that are not UTF-8 have the bad
// bytes replaced by U+FFFD, as the JSON rows read them back.
//
// Functions taking a Txn run inside the caller's transaction; none keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/internal/models/fleet.h"
#include "server/internal/store/bolt/bolt_db.h"

namespace dovretan::store::bolt {

inline constexpr int64_t kBlockWindowSeconds = 300;
inline constexpr size_t kBlockTargetBytes = 1024;

// The attributes of a sample that are not figures.
struct BlockAttrs {
  std::string componentType, source;
  std::optional<ObjectID> activationId, entityId;
  friend bool operator==(const BlockAttrs&, const BlockAttrs&) = default;
};

// One decoded sample of a part: its figures and a pointer to its attributes (the part's or its
// own), valid while the decoded part lives.
struct BlockSample {
  ObjectID id;
  Time timestamp;
  double recordsPerSec = 0, bytesPerSec = 0, errorsPerSec = 0, incomingPerSec = 0;
  int64_t queueSize = 0, queueCapacity = 0;
  const BlockAttrs* attrs = nullptr;
};

// A part's identity as read from its key.
struct BlockKey {
  int64_t window = 0;  // window number
  std::string_view collectorId, componentKey;
  int64_t firstOffset = 0;  // ns from the window's start
};

// A decoded part: the attributes of its first sample, the samples' own attributes where they
// differ (stable addresses), and the samples in time order.
struct DecodedBlock {
  BlockAttrs attrs;
  std::vector<std::unique_ptr<BlockAttrs>> others;
  std::vector<BlockSample> samples;
};

int64_t BlockWindowOf(Time t);
// The first key bytes of window w, of (w, collectorId) and of (w, collectorId, componentKey).
std::string BlockWindowPrefix(int64_t window);
std::string BlockCollectorPrefix(int64_t window, std::string_view collectorId);
std::string BlockComponentPrefix(int64_t window, std::string_view collectorId,
                                 std::string_view componentKey);
// Reads a part's key; false when it does not have the shape this file writes.
bool ReadBlockKey(std::string_view key, BlockKey& out);

// Decodes a part's value (window: its key's window); false (and out partly filled) when the
// value does not have the shape this file writes.
bool DecodeBlock(std::string_view value, int64_t window, DecodedBlock& out);
// As DecodeBlock, but only the times and figures: the samples' ids are zero and their
// attribute pointers null (for the time buckets).
bool DecodeBlockFigures(std::string_view value, int64_t window, DecodedBlock& out);
// The sample count a part's value declares; 0 when it does not read.
size_t BlockSampleCount(std::string_view value);
// Encodes samples (in time order, unique times, all inside window) as a part's value.
std::string EncodeBlock(const std::vector<BlockSample>& samples, int64_t window);

// The sample as a record (attributes from its pointer, the rest from key).
models::ComponentThroughput BlockRecord(const BlockSample& s, std::string_view collectorId,
                                        std::string_view componentKey);

// Normalises a sample the way a JSON row reads back (non-finite rates 0, invalid UTF-8 texts
// replaced).
void NormaliseForBlock(models::ComponentThroughput& s);

// Stores one normalised sample in its part (a sample of the same collector, component and time
// is replaced), splitting the part when it grows past kBlockTargetBytes. Throws what
// WriteTxn::Put throws.
void PutBlockSample(WriteTxn& t, const models::ComponentThroughput& s);

// Calls fn(key, value) for each part of collectorId (and of componentKey when not empty) whose
// window can hold samples at or after since (zero time: every window), windows ascending; one
// seek per window present in the bucket. fn returns false to stop.
void ScanCollectorBlocks(const Txn& t, std::string_view collectorId, std::string_view componentKey,
                         Time since,
                         const std::function<bool(const BlockKey&, std::string_view)>& fn);
// Calls fn for each part of every collector whose window can hold samples at or after since.
void ScanAllBlocks(const Txn& t, Time since,
                   const std::function<bool(const BlockKey&, std::string_view)>& fn);

// Removes the samples older than cutoff, in write transactions of at most chunk parts each;
// returns the number of samples removed.
int64_t ExpireBlocks(BoltDB& db, Time cutoff, size_t chunk);

}  // namespace dovretan::store::bolt
