// Finds enrollment tokens by their presented text without reading the whole token bucket for
// every OpAMP request.
//
// The store keeps only each token's SHA-256 digest, so finding a record by token text means
// decoding every record; with thousands of agents polling that is most of a poll's cost. The
// index maps digests to record identifiers, filled from one listing of the bucket. A hit is read
// back by identifier and used only when the stored digest still matches, so a deleted or
// replaced token is never admitted from the index. A miss lists the bucket again, started after
// the request arrived (concurrent misses share one listing), so a token created a moment ago is
// found and an unknown token costs one listing, as a plain lookup does.
//
// Thread-safety: Find may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "server/internal/store/store.h"

namespace dovretan::opamp {

class TokenIndex {
 public:
  // store must outlive the index.
  explicit TokenIndex(store::DataStore& store) : store_(store) {}

  // The token record for the presented text. Throws the store's not-found error when no token
  // has that text, and what the store throws when it cannot be read.
  models::EnrollmentToken Find(const Context& ctx, std::string_view presented);
  // Fills the index ahead of the first request (start-up), so that the first agents after a
  // start do not wait for the listing. Throws what the store throws.
  void Load(const Context& ctx) { Refresh(ctx); }

 private:
  // The record at the indexed id when its digest still matches.
  std::optional<models::EnrollmentToken> Lookup(const Context& ctx, const std::string& digest);
  // Waits for (or runs) a listing of the bucket that starts after this call.
  void Refresh(const Context& ctx);

  store::DataStore& store_;
  std::mutex mu_;
  std::condition_variable refreshed_;
  std::unordered_map<std::string, std::string> ids_;  // guarded by mu_; digest -> record id
  uint64_t generation_ = 0;                           // guarded by mu_; listings finished
  bool refreshing_ = false;                           // guarded by mu_
};

}  // namespace dovretan::opamp
