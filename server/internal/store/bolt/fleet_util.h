// Small helpers shared by the fleet sub-stores of the embedded store. Stateless.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace dovretan::store::bolt {

// True when both texts are non-empty and part occurs in text, compared by their Unicode
// lower-case forms (ToLowerUTF8).
bool ContainsFold(std::string_view text, std::string_view part);

// Sorts by the time member descending (stable) and keeps at most limit when limit > 0.
template <class R>
void SortNewestFirstAndLimit(std::vector<R>& records, Time R::*field, int64_t limit) {
  std::stable_sort(records.begin(), records.end(),
                   [field](const R& a, const R& b) { return a.*field > b.*field; });
  if (limit > 0 && static_cast<size_t>(limit) < records.size()) records.resize(limit);
}

}  // namespace dovretan::store::bolt
