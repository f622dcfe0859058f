// Compact binary blocks of throughput samples (see throughput_blocks.h).
#include "server/internal/store/bolt/throughput_blocks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace dovretan::store::bolt {
namespace {

// Samples become a stream of differences in EncodeBlock and are rebuilt by DecodeSamples, so the
// two must handle fields, flags and running bases in exactly the same order. PutBlockSample looks
// up the parts of one component in one window, decodes the one that fits, inserts the sample and
// writes it back, split if it grew too large. The scans hand raw keys and values to a callback,
// and ExpireBlocks trims old samples from the front of parts. A value holds only offsets, so it
// can be decoded only with the window number from its key. Samples should pass through
// NormaliseForBlock before PutBlockSample, since their texts become key bytes.
constexpr Bucket kBlocks = Bucket::kComponentThroughputBlocks;
constexpr char kFormat = 1;
constexpr int64_t kNanos = 1'000'000'000;
// Exclusive upper bound of a sample's offset: valid offsets run from 0 to 299,999,999,999.
constexpr int64_t kWindowNanos = kBlockWindowSeconds * kNanos;

// Sample flags.
constexpr uint8_t kIdDelta = 1 << 0;
constexpr uint8_t kOwnAttrs = 1 << 1;
// A bit number, unlike the masks around it: the rates use 1 << 2 to 1 << 5, just below kQueueSize.
// All eight bits of the flag byte are taken.
constexpr uint8_t kRates = 2;  // first bit of the four rates, then the two queue figures
constexpr uint8_t kQueueSize = 1 << 6;
constexpr uint8_t kQueueCapacity = 1 << 7;
// Attribute presence.
constexpr uint8_t kHasActivation = 1 << 0;
constexpr uint8_t kHasEntity = 1 << 1;

// Most significant byte first, so that comparing keys byte by byte orders them as the numbers do.
void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
uint64_t GetU64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Small magnitudes of either sign become small numbers, and so short varints: 0, -1, 1, -2 give 0,
// 1, 2, 3. The left shift is done unsigned so that large values do not overflow.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// ~(v & 1) + 1 is 0 for an even v and all ones for an odd one: 3 gives 1 with every bit flipped,
// which is -2.
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
void PutText(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out += s;
}

// Reads the bytes of one value; every read checks its bounds and sets ok_ false past the end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == b_.size(); }
  uint8_t Byte() {
    // A failed read yields 0 and leaves the position alone. ok_ never returns to true, so callers
    // can make several reads and check once.
    if (pos_ >= b_.size()) return Fail(), 0;
    return static_cast<uint8_t>(b_[pos_++]);
  }
  uint64_t Varint() {
    if (pos_ < b_.size() && !(static_cast<uint8_t>(b_[pos_]) & 0x80)) {
      return static_cast<uint8_t>(b_[pos_++]);
    }
    uint64_t v = 0;
    // At most ten bytes are taken; a tenth byte that still has its continuation bit set fails the
    // read.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t c = Byte();
      if (!ok_) return 0;
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    return Fail(), 0;
  }
  std::string_view Bytes(size_t n) {
    // Compared by subtraction because n can be any 64-bit varint, and pos_ + n could wrap round.
    // pos_ never exceeds the size, so the difference cannot.
    if (n > b_.size() - pos_) return Fail(), std::string_view();
    std::string_view out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view Text() { return Bytes(Varint()); }
  // The next n <= 8 bytes as the top bytes of a big-endian word (the rest zero).
  uint64_t Top(size_t n) {
    if (n > b_.size() - pos_) return Fail(), 0;
    uint64_t w = 0;
    // With eight bytes left, one load replaces the byte loop and the bytes beyond n are masked
    // off: n = 3 keeps the top 24 bits. n = 8 skips the mask, as a shift by 64 is undefined.
    if (b_.size() - pos_ >= 8) {
      std::memcpy(&w, b_.data() + pos_, 8);
      w = __builtin_bswap64(w);
      if (n < 8) w &= ~(~uint64_t{0} >> (8 * n));
    } else {
      for (size_t i = 0; i < n; ++i)
        w |= static_cast<uint64_t>(static_cast<uint8_t>(b_[pos_ + i])) << (56 - 8 * i);
    }
    pos_ += n;
    return w;
  }
  size_t pos() const { return pos_; }
  void Fail() { ok_ = false; }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void PutAttrs(std::string& out, const BlockAttrs& a) {
  PutText(out, a.componentType);
  PutText(out, a.source);
  // The presence byte keeps a missing id apart from an id whose bytes are all zero.
  out += static_cast<char>((a.activationId ? kHasActivation : 0) | (a.entityId ? kHasEntity : 0));
  if (a.activationId) out.append(reinterpret_cast<const char*>(a.activationId->bytes().data()), 12);
  if (a.entityId) out.append(reinterpret_cast<const char*>(a.entityId->bytes().data()), 12);
}

ObjectID IdOf(std::string_view b) {
  std::array<uint8_t, 12> bytes{};
  std::memcpy(bytes.data(), b.data(), 12);
  return ObjectID(bytes);
}

bool GetAttrs(Reader& r, BlockAttrs& a) {
  a.componentType = r.Text();
  a.source = r.Text();
  uint8_t has = r.Byte();
  // Presence bits that PutAttrs does not write mean the value has another shape.
  if (!r.ok() || (has & ~(kHasActivation | kHasEntity))) return false;
  // The target may still hold ids from an earlier decode into the same object.
  a.activationId.reset();
  a.entityId.reset();
  if (has & kHasActivation) {
    auto b = r.Bytes(12);
    if (!r.ok()) return false;
    a.activationId = IdOf(b);
  }
  if (has & kHasEntity) {
    auto b = r.Bytes(12);
    if (!r.ok()) return false;
    a.entityId = IdOf(b);
  }
  return true;
}

// C++ division rounds toward zero, which would put -1 s into window 0 together with 0 to 299 s;
// rounding down gives window -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// ns from the start of the sample's window.
int64_t OffsetOf(Time t, int64_t window) {
  // With the window from BlockWindowOf(t) the seconds part is 0 to 299, also for times before
  // 1970.
  return (t.Unix() - window * kBlockWindowSeconds) * kNanos + t.Nanosecond();
}
Time TimeAt(int64_t window, int64_t offset) {
  return Time::FromUnix(window * kBlockWindowSeconds + offset / kNanos, offset % kNanos);
}

uint32_t IdSeconds(const ObjectID& id) {
  const auto& b = id.bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint32_t IdCounter(const ObjectID& id) {
  const auto& b = id.bytes();
  return (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
}
// Compares bytes 4 to 8, which lie between the seconds and the counter. When they match, an id can
// be stored as two small differences instead of 12 bytes.
bool SameProcess(const ObjectID& a, const ObjectID& b) {
  return std::memcmp(a.bytes().data() + 4, b.bytes().data() + 4, 5) == 0;
}

// Working on bits keeps every value exact; -0.0 has its sign bit set, so it does not count as an
// omitted zero.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

void PutXor(std::string& out, uint64_t x) {
  if (x == 0) {
    // Eight leading zero bytes and no trailing ones, so no data bytes follow. The general path
    // would count 8 and 8, a sum GetXor rejects.
    out += static_cast<char>(0x80);
    return;
  }
  // The header holds the leading and the trailing zero byte counts, four bits each. For
  // 0x0000120000000000 they are 2 and 5, so 0x25 and the single byte 0x12 are written.
  int lead = std::countl_zero(x) / 8, trail = std::countr_zero(x) / 8;
  out += static_cast<char>((lead << 4) | trail);
  for (int i = lead; i < 8 - trail; ++i) out += static_cast<char>((x >> (56 - 8 * i)) & 0xFF);
}
uint64_t GetXor(Reader& r) {
  uint8_t h = r.Byte();
  int lead = h >> 4, trail = h & 0x0F;
  // A sum above 8 would make the length below wrap to a huge number.
  if (!r.ok() || lead + trail > 8) return r.Fail(), 0;
  const auto n = static_cast<size_t>(8 - lead - trail);
  // Must return before the shift: for a header of 0x80 it would be a shift by 64.
  if (n == 0) return 0;
  // Top leaves the bytes at the high end; for header 0x25 the byte 0x12 moves down by 16 bits to
  // its own place.
  return r.Top(n) >> (8 * lead);
}

std::string KeyOf(int64_t window, std::string_view collectorId, std::string_view componentKey,
                  int64_t offset) {
  std::string key = BlockComponentPrefix(window, collectorId, componentKey);
  // The offset is not negative, so it sorts correctly without the sign flip that windows need.
  PutU64(key, static_cast<uint64_t>(offset));
  return key;
}

std::string Replaced(const std::string& s) {
  // Pure ASCII is returned as it is, which spares most plain names the JSON round trip.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // As the JSON row wrote it and read it back: invalid sequences become U+FFFD.
      return nlohmann::json::parse(
                 nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          .get<std::string>();
    }
  }
  return s;
}

}  // namespace

int64_t BlockWindowOf(Time t) { return FloorDiv(t.Unix(), kBlockWindowSeconds); }

std::string BlockWindowPrefix(int64_t window) {
  std::string out;
  // Flipping the sign bit sorts negative windows first: -1 becomes 0x7FFF... and 0 becomes
  // 0x8000....
  PutU64(out, static_cast<uint64_t>(window) ^ (uint64_t{1} << 63));
  return out;
}

std::string BlockCollectorPrefix(int64_t window, std::string_view collectorId) {
  std::string out = BlockWindowPrefix(window);
  // The length in front keeps ids apart when one begins with another: "c1" starts with 2 and "c10"
  // with 3, so neither prefix matches the other's keys.
  PutText(out, collectorId);
  return out;
}

std::string BlockComponentPrefix(int64_t window, std::string_view collectorId,
                                 std::string_view componentKey) {
  std::string out = BlockCollectorPrefix(window, collectorId);
  PutText(out, componentKey);
  return out;
}

// The texts in out are views into key, so key must outlive them.
bool ReadBlockKey(std::string_view key, BlockKey& out) {
  if (key.size() < 8) return false;
  out.window = static_cast<int64_t>(GetU64(key) ^ (uint64_t{1} << 63));
  Reader r(key.substr(8));
  out.collectorId = r.Text();
  out.componentKey = r.Text();
  auto offset = r.Bytes(8);
  if (!r.ok() || !r.done()) return false;
  out.firstOffset = static_cast<int64_t>(GetU64(offset));
  return out.firstOffset >= 0 && out.firstOffset < kWindowNanos;
}

// Reads just the format byte and the count; the samples themselves are not checked.
size_t BlockSampleCount(std::string_view value) {
  Reader r(value);
  if (r.Byte() != kFormat) return 0;
  uint64_t n = r.Varint();
  return r.ok() ? n : 0;
}

namespace {

// The samples of a part; with kFull their ids and attributes too (else those are only read
// past), each one handed to emit(sample).
template <bool kFull, class Emit>
bool DecodeSamples(std::string_view value, int64_t window, DecodedBlock& out, Emit&& emit) {
  Reader r(value);
  if (r.Byte() != kFormat) return false;
  const uint64_t count = r.Varint();
  out.others.clear();
  // A sample takes at least four bytes (flags, time step and two id differences), so a count above
  // the value's size cannot be true.
  if (!r.ok() || count > value.size() || !GetAttrs(r, out.attrs)) return false;
  int64_t offset = 0;
  ObjectID id;
  uint64_t rates[4] = {0, 0, 0, 0};
  int64_t queue[2] = {0, 0};
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t flags = r.Byte();
    const uint64_t step = r.Varint();
    // Only the first sample may have a step of 0, which keeps times strictly rising. Comparing
    // with what is left of the window keeps offset below kWindowNanos.
    if (!r.ok() || (i > 0 && step == 0) || step >= static_cast<uint64_t>(kWindowNanos - offset)) {
      return false;
    }
    offset += static_cast<int64_t>(step);
    // The id has no stored length, so even when it is not wanted its fields must be read to reach
    // the next one.
    if (!kFull) {
      if (flags & kIdDelta) {
        if (i == 0) return false;
        r.Varint();
        r.Varint();
      } else {
        r.Bytes(12);
      }
    } else if (flags & kIdDelta) {
      if (i == 0) return false;
      const int64_t secs = static_cast<int64_t>(IdSeconds(id)) + UnZigZag(r.Varint());
      // The counter wraps at 24 bits: a difference of 1 takes 0xFFFFFF to 0.
      const uint32_t counter = (IdCounter(id) + static_cast<uint32_t>(r.Varint())) & 0xFFFFFF;
      if (!r.ok() || secs < 0 || secs > std::numeric_limits<uint32_t>::max()) return false;
      // Bytes 4 to 8 carry over from the previous id, as EncodeBlock uses the difference form only
      // when they are equal.
      std::array<uint8_t, 12> b = id.bytes();
      b[0] = static_cast<uint8_t>(secs >> 24);
      b[1] = static_cast<uint8_t>(secs >> 16);
      b[2] = static_cast<uint8_t>(secs >> 8);
      b[3] = static_cast<uint8_t>(secs);
      b[9] = static_cast<uint8_t>(counter >> 16);
      b[10] = static_cast<uint8_t>(counter >> 8);
      b[11] = static_cast<uint8_t>(counter);
      id = ObjectID(b);
    } else {
      auto b = r.Bytes(12);
      if (!r.ok()) return false;
      id = IdOf(b);
    }
    const BlockAttrs* attrs = &out.attrs;
    if (flags & kOwnAttrs) {
      // Allocated on its own so that its address holds while the list of others grows.
      auto own = std::make_unique<BlockAttrs>();
      if (!GetAttrs(r, *own)) return false;
      attrs = own.get();
      if (kFull) out.others.push_back(std::move(own));
    }
    for (int f = 0; f < 4; ++f) {
      // A clear flag means zero and also resets the base, as in EncodeBlock: after the rates 5, 0,
      // 7 the 7 is XORed with 0, not with 5.
      rates[f] = (flags & (1 << (kRates + f))) ? rates[f] ^ GetXor(r) : 0;
    }
    // Added unsigned, so a difference that wrapped in EncodeBlock wraps back, as between the
    // smallest and the largest int64_t.
    queue[0] = (flags & kQueueSize)
                   ? static_cast<int64_t>(static_cast<uint64_t>(queue[0]) +
                                          static_cast<uint64_t>(UnZigZag(r.Varint())))
                   : 0;
    queue[1] = (flags & kQueueCapacity)
                   ? static_cast<int64_t>(static_cast<uint64_t>(queue[1]) +
                                          static_cast<uint64_t>(UnZigZag(r.Varint())))
                   : 0;
    if (!r.ok()) return false;
    BlockSample s;
    s.id = id;
    s.timestamp = TimeAt(window, offset);
    s.recordsPerSec = std::bit_cast<double>(rates[0]);
    s.bytesPerSec = std::bit_cast<double>(rates[1]);
    s.errorsPerSec = std::bit_cast<double>(rates[2]);
    s.incomingPerSec = std::bit_cast<double>(rates[3]);
    s.queueSize = queue[0];
    s.queueCapacity = queue[1];
    // Without kFull a sample's own attributes are already freed here, so no pointer may be passed
    // on.
    s.attrs = kFull ? attrs : nullptr;
    emit(s);
  }
  // Bytes left after the last sample also make the value invalid.
  return r.done();
}

}  // namespace

// Samples point into out.attrs and out.others, so out must stay in place while they are used, and
// decoding into it again invalidates them.
bool DecodeBlock(std::string_view value, int64_t window, DecodedBlock& out) {
  out.samples.clear();
  return DecodeSamples<true>(value, window, out,
                             [&](const BlockSample& s) { out.samples.push_back(s); });
}

bool DecodeBlockFigures(std::string_view value, int64_t window, DecodedBlock& out) {
  out.samples.clear();
  return DecodeSamples<false>(value, window, out,
                              [&](const BlockSample& s) { out.samples.push_back(s); });
}

// Every sample needs a non-null attrs, so the output of DecodeBlockFigures cannot be encoded.
std::string EncodeBlock(const std::vector<BlockSample>& samples, int64_t window) {
  std::string out;
  out.reserve(48 + samples.size() * 40);
  out += kFormat;
  PutVarint(out, samples.size());
  static const BlockAttrs kNone;
  const BlockAttrs& head = samples.empty() ? kNone : *samples.front().attrs;
  PutAttrs(out, head);
  int64_t offset = 0;
  const ObjectID* prev_id = nullptr;
  uint64_t rates[4] = {0, 0, 0, 0};
  int64_t queue[2] = {0, 0};
  for (const BlockSample& s : samples) {
    const uint64_t bits[4] = {Bits(s.recordsPerSec), Bits(s.bytesPerSec), Bits(s.errorsPerSec),
                              Bits(s.incomingPerSec)};
    const bool delta = prev_id != nullptr && SameProcess(*prev_id, s.id);
    // Compared by content, and with the first sample rather than the previous one, so a return to
    // the part's attributes costs nothing.
    const bool own = !(*s.attrs == head);
    uint8_t flags = (delta ? kIdDelta : 0) | (own ? kOwnAttrs : 0) |
                    (s.queueSize != 0 ? kQueueSize : 0) |
                    (s.queueCapacity != 0 ? kQueueCapacity : 0);
    for (int f = 0; f < 4; ++f) {
      if (bits[f] != 0) flags |= 1 << (kRates + f);
    }
    out += static_cast<char>(flags);
    const int64_t at = OffsetOf(s.timestamp, window);
    // Times must rise: a step back would turn into a huge unsigned number, and DecodeSamples
    // rejects both that and a repeated time.
    PutVarint(out, static_cast<uint64_t>(at - offset));
    offset = at;
    if (delta) {
      PutVarint(out, ZigZag(static_cast<int64_t>(IdSeconds(s.id)) -
                            static_cast<int64_t>(IdSeconds(*prev_id))));
      PutVarint(out, (IdCounter(s.id) - IdCounter(*prev_id)) & 0xFFFFFF);
    } else {
      out.append(reinterpret_cast<const char*>(s.id.bytes().data()), 12);
    }
    prev_id = &s.id;
    if (own) PutAttrs(out, *s.attrs);
    for (int f = 0; f < 4; ++f) {
      if (bits[f] != 0) PutXor(out, bits[f] ^ rates[f]);
      // The base moves on even when the rate is zero and nothing was written, to stay in step with
      // DecodeSamples.
      rates[f] = bits[f];
    }
    const int64_t q[2] = {s.queueSize, s.queueCapacity};
    for (int f = 0; f < 2; ++f) {
      if (q[f] != 0) {
        PutVarint(out, ZigZag(static_cast<int64_t>(static_cast<uint64_t>(q[f]) -
                                                   static_cast<uint64_t>(queue[f]))));
      }
      queue[f] = q[f];
    }
  }
  return out;
}

models::ComponentThroughput BlockRecord(const BlockSample& s, std::string_view collectorId,
                                        std::string_view componentKey) {
  models::ComponentThroughput r;
  r.id = s.id;
  r.collectorId = collectorId;
  r.componentKey = componentKey;
  r.componentType = s.attrs->componentType;
  r.activationId = s.attrs->activationId;
  r.entityId = s.attrs->entityId;
  r.recordsPerSec = s.recordsPerSec;
  r.bytesPerSec = s.bytesPerSec;
  r.errorsPerSec = s.errorsPerSec;
  r.incomingPerSec = s.incomingPerSec;
  r.queueSize = s.queueSize;
  r.queueCapacity = s.queueCapacity;
  r.timestamp = s.timestamp;
  r.source = s.attrs->source;
  return r;
}

void NormaliseForBlock(models::ComponentThroughput& s) {
  // Infinities and NaN become 0; -0.0 is finite and stays.
  for (double* d : {&s.recordsPerSec, &s.bytesPerSec, &s.errorsPerSec, &s.incomingPerSec}) {
    if (!std::isfinite(*d)) *d = 0;
  }
  for (std::string* text : {&s.collectorId, &s.componentKey, &s.componentType, &s.source}) {
    *text = Replaced(*text);
  }
}

void PutBlockSample(WriteTxn& t, const models::ComponentThroughput& s) {
  const int64_t window = BlockWindowOf(s.timestamp);
  const int64_t offset = OffsetOf(s.timestamp, window);
  const std::string prefix = BlockComponentPrefix(window, s.collectorId, s.componentKey);
  // The parts of this component in this window, in time order: the sample goes to the last one
  // that begins at or before it (or to the first).
  struct Part {
    std::string key;
    int64_t first;
    std::string_view value;  // read before this call writes anything
  };
  std::vector<Part> parts;
  // The prefix ends with the whole component key, so just this component's parts in this window
  // are visited.
  t.ScanPrefix(kBlocks, prefix, [&](std::string_view k, std::string_view v) {
    BlockKey bk;
    if (ReadBlockKey(k, bk)) parts.push_back({std::string(k), bk.firstOffset, v});
    return true;
  });
  BlockAttrs attrs{s.componentType, s.source, s.activationId, s.entityId};
  BlockSample sample;
  sample.id = s.id;
  sample.timestamp = s.timestamp;
  sample.recordsPerSec = s.recordsPerSec;
  sample.bytesPerSec = s.bytesPerSec;
  sample.errorsPerSec = s.errorsPerSec;
  sample.incomingPerSec = s.incomingPerSec;
  sample.queueSize = s.queueSize;
  sample.queueCapacity = s.queueCapacity;
  sample.attrs = &attrs;
  if (parts.empty()) {
    t.Put(kBlocks, KeyOf(window, s.collectorId, s.componentKey, offset),
          EncodeBlock({sample}, window));
    return;
  }
  // With parts starting at 0, 100 and 200 s, a sample at 150 s goes to the second. One earlier
  // than all of them stays with index 0 and becomes that part's new start.
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].first <= offset) at = i;
  }
  const std::string& old_key = parts[at].key;
  DecodedBlock block;
  if (!DecodeBlock(parts[at].value, window, block)) {
    block.samples.clear();  // a part that does not read is replaced
  }
  auto& samples = block.samples;
  auto pos = std::lower_bound(samples.begin(), samples.end(), s.timestamp,
                              [](const BlockSample& a, Time b) { return a.timestamp < b; });
  // Taken before the insert, which invalidates pos. A replaced sample does not count as added at
  // the end.
  const bool last = pos == samples.end();
  if (pos != samples.end() && pos->timestamp == s.timestamp) {
    *pos = sample;
  } else {
    samples.insert(pos, sample);
  }
  std::string value = EncodeBlock(samples, window);
  auto key_of = [&](const std::vector<BlockSample>& part) {
    return KeyOf(window, s.collectorId, s.componentKey, OffsetOf(part.front().timestamp, window));
  };
  // A single sample cannot be split, so it is stored even when its texts alone exceed the target.
  if (value.size() <= kBlockTargetBytes || samples.size() == 1) {
    std::string key = key_of(samples);
    // The key carries the first sample's offset; a new first sample changes it, and the old entry
    // would otherwise remain as a duplicate.
    if (key != old_key) t.Delete(kBlocks, old_key);
    t.Put(kBlocks, key, value);
    return;
  }
  // Past the target size: a sample added at the end starts the next part; one added inside
  // splits the part in two halves.
  const size_t split = last ? samples.size() - 1 : samples.size() / 2;
  std::vector<BlockSample> head(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(split));
  std::vector<BlockSample> tail(samples.begin() + static_cast<ptrdiff_t>(split), samples.end());
  std::string head_key = key_of(head);
  // The delete must precede the writes: when a sample is put before the only one of a part, the
  // tail starts at the old first sample and its key is old_key again.
  if (head_key != old_key) t.Delete(kBlocks, old_key);
  t.Put(kBlocks, head_key, EncodeBlock(head, window));
  t.Put(kBlocks, key_of(tail), EncodeBlock(tail, window));
}

void ScanCollectorBlocks(const Txn& t, std::string_view collectorId, std::string_view componentKey,
                         Time since,
                         const std::function<bool(const BlockKey&, std::string_view)>& fn) {
  // The zero time starts at the lowest window number there is, so windows before 1970 are
  // included.
  int64_t window = since.IsZero() ? std::numeric_limits<int64_t>::min() : BlockWindowOf(since);
  for (;;) {
    const std::string prefix = componentKey.empty()
                                   ? BlockCollectorPrefix(window, collectorId)
                                   : BlockComponentPrefix(window, collectorId, componentKey);
    // Stays empty when the scan reaches the end of the bucket, which ends the outer loop.
    std::optional<int64_t> next;
    bool stop = false;
    t.Scan(
        kBlocks,
        [&](std::string_view k, std::string_view v) {
          if (k.size() < 8) return true;
          const int64_t w = static_cast<int64_t>(GetU64(k) ^ (uint64_t{1} << 63));
          if (w != window) {
            // Jumps straight to the next window that exists. If 10 is followed by 14, a seek to 11
            // lands on a key of 14 and the next seek starts there at this collector's prefix.
            next = w;
            return false;
          }
          if (k.substr(0, prefix.size()) != prefix) {
            // Past this collector's parts in this window.
            if (window == std::numeric_limits<int64_t>::max()) return false;
            // The scan began at the prefix, so a key of this window without it sorts after all of
            // the wanted ones.
            next = window + 1;
            return false;
          }
          BlockKey bk;
          if (!ReadBlockKey(k, bk) || bk.collectorId != collectorId ||
              (!componentKey.empty() && bk.componentKey != componentKey)) {
            return true;
          }
          if (!fn(bk, v)) {
            stop = true;
            return false;
          }
          return true;
        },
        prefix);
    if (stop || !next) return;
    window = *next;
  }
}

// The first window can begin before since, so fn still has to filter single samples by time.
void ScanAllBlocks(const Txn& t, Time since,
                   const std::function<bool(const BlockKey&, std::string_view)>& fn) {
  std::string from;
  if (!since.IsZero()) from = BlockWindowPrefix(BlockWindowOf(since));
  t.Scan(
      kBlocks,
      [&](std::string_view k, std::string_view v) {
        BlockKey bk;
        if (!ReadBlockKey(k, bk)) return true;
        return fn(bk, v);
      },
      from);
}

int64_t ExpireBlocks(BoltDB& db, Time cutoff, size_t chunk) {
  // The cutoff's own window can hold both kinds: a cutoff at 1000 s lies in window 3, from 900 to
  // 1199 s, where 950 goes and 1000 stays.
  const int64_t last_window = BlockWindowOf(cutoff);
  int64_t removed = 0;
  std::string from;
  for (;;) {
    // The parts of windows up to the cutoff's, found in a read transaction; the write
    // transaction reads each one again (it may have changed in between).
    bool more = false;
    std::vector<std::string> keys = db.View([&](const Txn& t) {
      std::vector<std::string> found;
      t.Scan(
          kBlocks,
          [&](std::string_view k, std::string_view) {
            BlockKey bk;
            if (!ReadBlockKey(k, bk)) return true;
            // Windows ascend, so no later key can qualify.
            if (bk.window > last_window) return false;
            found.emplace_back(k);
            if (found.size() >= chunk) {
              more = true;
              return false;
            }
            return true;
          },
          from);
      return found;
    });
    if (keys.empty()) return removed;
    removed += db.Update([&](WriteTxn& t) {
      int64_t n = 0;
      for (const auto& key : keys) {
        auto v = t.Get(kBlocks, key);
        BlockKey bk;
        DecodedBlock block;
        if (!v || !ReadBlockKey(key, bk) || !DecodeBlock(*v, bk.window, block)) continue;
        auto& samples = block.samples;
        // Samples are in time order, so the first one not before the cutoff divides those to
        // remove from those to keep.
        auto keep = std::find_if(samples.begin(), samples.end(),
                                 [&](const BlockSample& s) { return !(s.timestamp < cutoff); });
        const auto gone = keep - samples.begin();
        if (gone == 0) continue;
        n += gone;
        // These copies still point to attributes inside block, which must live until EncodeBlock
        // has run.
        std::vector<BlockSample> rest(keep, samples.end());
        const std::string collector(bk.collectorId), component(bk.componentKey);
        // Without its first samples the part starts later and belongs under another key; a part
        // with nothing left is just deleted.
        t.Delete(kBlocks, key);
        if (!rest.empty()) {
          t.Put(kBlocks,
                KeyOf(bk.window, collector, component, OffsetOf(rest.front().timestamp, bk.window)),
                EncodeBlock(rest, bk.window));
        }
      }
      return n;
    });
    if (!more) return removed;
    // A zero byte appended gives the smallest key after the last one found. Starting at that key
    // itself could find parts that were kept again and again, and the loop might not end.
    from = keys.back();
    from += '\0';
  }
}

}  // namespace dovretan::store::bolt
