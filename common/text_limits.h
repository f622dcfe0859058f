// Length limits of the text a collector reports about itself on every channel (agent stream,
// OpAMP): what its record keeps is carried by every list, event and feed message, so a report
// with a longer value is refused whole, with the field named.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dovretan {

// A host name: what DNS allows for a full name.
inline constexpr size_t kMaxHostnameBytes = 253;
// Versions, collector types, platforms, environments, hashes, component keys and the like.
inline constexpr size_t kMaxShortTextBytes = 128;
// Reported messages (errors, statuses of applying a configuration or a command).
inline constexpr size_t kMaxReportTextBytes = 64u << 10;

// The refusal for a value longer than max ("<field> is longer than <max> bytes"), else "".
inline std::string TextTooLong(std::string_view field, std::string_view value, size_t max) {
  if (value.size() <= max) return "";
  return std::string(field) + " is longer than " + std::to_string(max) + " bytes";
}

// One field of a report: its name, its value and the most bytes it may hold.
struct TextField {
  std::string_view name;
  std::string_view value;
  size_t max;
};

// The refusal for the first field longer than its limit, else "".
inline std::string FirstTooLong(std::initializer_list<TextField> fields) {
  for (const TextField& f : fields) {
    if (std::string why = TextTooLong(f.name, f.value, f.max); !why.empty()) return why;
  }
  return "";
}

}  // namespace dovretan
