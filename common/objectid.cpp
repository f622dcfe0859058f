/*
 * Generates, parses and prints ids held as one 12-byte array. New draws on two process-wide
 * statics, a random block and a counter, both set up on its first call; the parsing and printing
 * methods share no state. With the seconds first in big-endian order, comparing ids byte by byte
 * sorts them by the clock second they carry.
 */
#include "common/objectid.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "common/error.h"
#include "common/hash.h"

namespace dovretan {

ObjectID ObjectID::New() {
  static const std::string kProcessUnique = RandomBytes(5);
  static std::atomic<uint32_t> counter{[] {
    std::string r = RandomBytes(4);
    uint32_t v;
    std::memcpy(&v, r.data(), 4);
    return v;
  }()};
  std::array<uint8_t, 12> b{};
  auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  std::memcpy(&b[4], kProcessUnique.data(), 5);
  // Relaxed order is enough, since only the distinctness of the values matters. Just the low 24
  // bits are stored, so the sequence repeats after 16,777,216 ids.
  uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  b[9] = c >> 16;
  b[10] = c >> 8;
  b[11] = c;
  return ObjectID(b);
}

bool ObjectID::IsValidHex(std::string_view hex) {
  if (hex.size() != 24) return false;
  for (char c : hex) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::optional<ObjectID> ObjectID::TryFromHex(std::string_view hex) {
  if (!IsValidHex(hex)) return std::nullopt;
  // The check above guarantees 24 hex digits, so raw holds a value of exactly 12 bytes.
  auto raw = HexDecode(hex);
  std::array<uint8_t, 12> b{};
  std::memcpy(b.data(), raw->data(), 12);
  return ObjectID(b);
}

ObjectID ObjectID::FromHex(std::string_view hex) {
  auto id = TryFromHex(hex);
  if (!id) throw Error::InvalidArgument("invalid object id: \"" + std::string(hex) + "\"");
  return *id;
}

bool ObjectID::IsZero() const {
  for (uint8_t v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

std::string ObjectID::Hex() const {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

}  // namespace dovretan
