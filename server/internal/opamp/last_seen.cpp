/*
 * Collects last-seen times in memory and writes them to the store from a background thread, so a
 * Note costs a map update instead of a store write. Note keeps one time per collector in pending_;
 * after each flush_every_ wait, Run calls Flush, which takes the whole map and hands it to Write.
 * Stop ends the thread and flushes what is left. mu_ guards pending_ and stopping_, while
 * write_mu_ lets one Write run at a time.
 */
#include "server/internal/opamp/last_seen.h"

#include <algorithm>
#include <vector>

#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

namespace {

// Collectors written per commit.
constexpr size_t kPerCommit = 256;

}  // namespace

// batch_ is null when the store is no BatchRunner, and Write then updates without a batch. The
// thread may enter Run before the constructor returns, so the members it uses must be declared
// ahead of thread_.
LastSeenWriter::LastSeenWriter(store::DataStore& store, Duration flush_every)
    : store_(store),
      batch_(dynamic_cast<store::BatchRunner*>(&store)),
      flush_every_(flush_every),
      thread_([this] { Run(); }) {}

LastSeenWriter::~LastSeenWriter() { Stop(); }

void LastSeenWriter::Note(const std::string& collector_id, Time at) {
  std::lock_guard lock(mu_);
  auto [it, added] = pending_.try_emplace(collector_id, at);
  // Times may arrive out of order: a note for second 3 after one for second 5 leaves 5.
  if (!added && it->second < at) it->second = at;
}

void LastSeenWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // mu_ is released by now: Run needs it to wake and see stopping_, so joining while holding it
  // would hang.
  if (thread_.joinable()) thread_.join();
  Flush();
}

void LastSeenWriter::Flush() {
  std::unordered_map<std::string, Time> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  Write(std::move(batch));
}

void LastSeenWriter::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, flush_every_, [this] { return stopping_; });
    if (stopping_) break;
    // Flush locks mu_ itself, and Note has to get through while the store is being written.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

void LastSeenWriter::Write(std::unordered_map<std::string, Time> batch) {
  std::lock_guard lock(write_mu_);
  const Context ctx = Context::Background();
  std::vector<std::pair<std::string, Time>> all(batch.begin(), batch.end());
  // Several commits for a large batch, so other writers never wait long behind one.
  for (size_t from = 0; from < all.size(); from += kPerCommit) {
    const size_t to = std::min(all.size(), from + kPerCommit);
    // Errors are caught per collector, so one failed update does not abort the batch for the
    // others in its range.
    auto write_some = [&] {
      for (size_t i = from; i < to; ++i) {
        const auto& [id, at] = all[i];
        try {
          store_.Collectors().UpdateFields(ctx, id, {{"lastSeenAt", at}});
        } catch (const Error& e) {
          if (e.Is(Code::kFailedPrecondition)) continue;  // the store is closing
          if (e.IsNotFound()) {
            // A connection that has not described itself yet (or whose record was removed)
            // has no record to keep the time on: nothing is wrong, and it polls again soon.
            logging::Debug("opamp.touchLastSeen: no collector record", {{"collectorId", id}});
            continue;
          }
          logging::Warn("opamp.touchLastSeen failed", {{"collectorId", id}, {"err", e.what()}});
        } catch (const std::exception& e) {
          logging::Warn("opamp.touchLastSeen failed", {{"collectorId", id}, {"err", e.what()}});
        }
      }
    };
    if (batch_ == nullptr) {
      write_some();
      continue;
    }
    try {
      batch_->RunBatch(write_some);
    } catch (const Error& e) {
      // The code that marks a closing store above, so the remaining ranges are not tried.
      if (e.Is(Code::kFailedPrecondition)) return;
      logging::Warn("opamp.touchLastSeen failed", {{"collectors", to - from}, {"err", e.what()}});
    } catch (const std::exception& e) {
      logging::Warn("opamp.touchLastSeen failed", {{"collectors", to - from}, {"err", e.what()}});
    }
  }
}

}  // namespace dovretan::opamp
