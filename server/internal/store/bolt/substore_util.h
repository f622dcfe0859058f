// Small helpers shared by the identity, catalog, alerting, audit and settings sub-stores of the
// embedded store. Stateless and thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/store/bolt/bolt_db.h"

namespace dovretan::store::bolt {

// Replaces a zero identifier by a fresh one.
inline void AssignIdIfZero(ObjectID& id) {
  if (id.IsZero()) id = ObjectID::New();
}

// The key of a record kept under its identifier: 24 lowercase hex characters. An argument that
// is no identifier is ErrNotFound (ParseIdOrNotFound).
inline std::string IdKey(std::string_view id) { return ParseIdOrNotFound(id).Hex(); }

// True when two SHA-256 digests match: same length and every byte equal, compared without an
// early exit. An empty stored digest never matches.
inline bool DigestMatches(std::string_view stored, std::string_view presented) {
  return !stored.empty() && ConstantTimeEqual(stored, presented);
}

// Deletes the listed keys of a bucket (collected during a scan, which must not change the
// bucket it walks). Returns how many existed.
inline size_t DeleteKeys(WriteTxn& t, Bucket b, const std::vector<std::string>& keys) {
  size_t n = 0;
  for (const auto& k : keys) n += t.Delete(b, k) ? 1 : 0;
  return n;
}

}  // namespace dovretan::store::bolt
