/*
 * Finds enrollment tokens by digest through an in-memory map from digest to row id. A miss
 * rebuilds the map from the store once and tries again; a hit is still read from the store, so
 * deleted rows are not returned.
 */
#include "server/internal/opamp/token_index.h"

#include "common/hash.h"

namespace dovretan::opamp {

std::optional<models::EnrollmentToken> TokenIndex::Lookup(const Context& ctx,
                                                          const std::string& digest) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = ids_.find(digest);
    if (it == ids_.end()) return std::nullopt;
    id = it->second;
  }
  models::EnrollmentToken tok;
  try {
    tok = store_.EnrollmentTokens().Get(ctx, id);
  } catch (const Error& e) {
    if (e.IsNotFound()) return std::nullopt;  // deleted since the listing
    throw;
  }
  if (tok.token.empty() || !ConstantTimeEqual(tok.token, digest)) return std::nullopt;
  return tok;
}

void TokenIndex::Refresh(const Context& ctx) {
  std::unique_lock lock(mu_);
  // A listing already running may have read the bucket before this request arrived.
  const uint64_t wanted = generation_ + (refreshing_ ? 2 : 1);
  while (generation_ < wanted) {
    if (refreshing_) {
      refreshed_.wait(lock);
      continue;
    }
    refreshing_ = true;
    lock.unlock();
    std::unordered_map<std::string, std::string> ids;
    try {
      for (const auto& tok : store_.EnrollmentTokens().List(ctx)) {
        if (!tok.token.empty()) ids.emplace(tok.token, tok.id.Hex());
      }
    } catch (...) {
      // Wakes the waiters without raising the generation, so one of them starts a new listing.
      lock.lock();
      refreshing_ = false;
      refreshed_.notify_all();
      throw;
    }
    lock.lock();
    ids_.swap(ids);
    ++generation_;
    refreshing_ = false;
    refreshed_.notify_all();
  }
}

models::EnrollmentToken TokenIndex::Find(const Context& ctx, std::string_view presented) {
  if (presented.empty()) throw store::ErrNotFound();
  const std::string digest = Sha256Hex(presented);
  if (auto tok = Lookup(ctx, digest)) return *tok;
  Refresh(ctx);
  if (auto tok = Lookup(ctx, digest)) return *tok;
  throw store::ErrNotFound();
}

}  // namespace dovretan::opamp
