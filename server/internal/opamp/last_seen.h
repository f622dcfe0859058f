// Writes collectors' lastSeenAt off the request path: polls and messages note the contact time
// and return at once; one background writer stores what was noted every `flush_every`, all of
// it in one commit when the store can batch (store::BatchRunner). A collector noted several
// times between two writes is written once, with its latest time. A poll thus never waits for
// the disk, and thousands of polling agents cost one commit a second instead of one each.
//
// Failures are logged ("opamp.touchLastSeen failed" with collectorId and err) and dropped: the
// next contact writes again. A collector without a record (a connection that has not described
// itself) is skipped with a debug line only. What waits when the writer stops is written then; a
// write the store refuses because it is already closed is dropped silently.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "server/internal/store/store.h"

namespace dovretan::opamp {

class LastSeenWriter {
 public:
  // store must outlive the writer. Starts the writer thread.
  explicit LastSeenWriter(store::DataStore& store, Duration flush_every = std::chrono::seconds(1));
  ~LastSeenWriter();  // Stop()
  LastSeenWriter(const LastSeenWriter&) = delete;
  LastSeenWriter& operator=(const LastSeenWriter&) = delete;

  // Notes a contact of the collector at `at`; it is written within flush_every.
  void Note(const std::string& collector_id, Time at);
  // Writes what was noted so far before returning (also after Stop).
  void Flush();
  // Writes what waits and ends the writer thread. Repeated calls do nothing.
  void Stop();

 private:
  void Run();
  // Writes `batch`; serialized by write_mu_.
  void Write(std::unordered_map<std::string, Time> batch);

  store::DataStore& store_;
  store::BatchRunner* const batch_;  // the store's batching, null when it has none
  const Duration flush_every_;

  std::mutex write_mu_;  // one write at a time, so a later time is never overwritten by an earlier

  std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Time> pending_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread thread_;                             // last: started when the rest is ready
};

}  // namespace dovretan::opamp
