// Small text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

// The items of a range of texts separated by sep, as Go's strings.Join: n items give n-1
// separators, empty items included.
template <typename Range>
std::string Join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += item;
  }
  return out;
}

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r). Other bytes,
// including non-ASCII spaces, are kept.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace dovretan
