// 12-byte record identifiers, written as 24 lowercase hex characters. The all-zero id means
// "none assigned yet". Value type; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan {

class ObjectID {
 public:
  ObjectID() = default;  // the zero id
  explicit ObjectID(const std::array<uint8_t, 12>& bytes) : bytes_(bytes) {}

  // A fresh id: 4-byte big-endian seconds, 5 random bytes fixed per process, 3-byte counter.
  static ObjectID New();
  // Parses exactly 24 hex characters. Throws InvalidArgument ("invalid object id: ...").
  static ObjectID FromHex(std::string_view hex);
  static std::optional<ObjectID> TryFromHex(std::string_view hex);
  // True when text is exactly 24 hex characters.
  static bool IsValidHex(std::string_view hex);

  bool IsZero() const;
  std::string Hex() const;
  const std::array<uint8_t, 12>& bytes() const { return bytes_; }

  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;
  friend bool operator==(const ObjectID&, const ObjectID&) = default;

 private:
  std::array<uint8_t, 12> bytes_{};
};

}  // namespace dovretan
