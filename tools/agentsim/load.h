// A load of simulated agents on the plain port: ramp-up at a fixed registration rate, an
// optional reconnect storm (every stream drops and returns within one second), then a phase of
// heartbeats at a fixed interval, spread evenly over the interval.
//
// Each heartbeat carries `components` component metrics; the first one holds the agent's
// heartbeat sequence number in queue_size and the send time (Unix milliseconds) in
// queue_capacity, so the stored throughput rows show which heartbeats arrived and how long
// each took to be handled (AnalyzeStore).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/time.h"

namespace dovretan::agentsim {

struct LoadOptions {
  std::string target;  // "127.0.0.1:port"
  int agents = 300;
  double registrationsPerSecond = 500;
  bool storm = true;
  std::chrono::milliseconds heartbeatInterval{15000};
  std::chrono::milliseconds heartbeatPhase{60000};
  int components = 8;
  std::string prefix = "sim-";
  std::function<void(const std::string& phase)> onPhase;  // progress notes; may be empty
};

struct LoadResult {
  int agents = 0;
  double rampSeconds = 0;
  Time stormStart;                              // zero without a storm
  double stormReconnectSeconds = 0;             // until every stream was opened again
  int64_t heartbeatsSent = 0;                   // written to the server
  int64_t heartbeatsQueued = 0;                 // handed to the streams
  int streamsEndedEarly = 0;                    // streams that ended before the load did
  std::map<std::string, int64_t> sentPerAgent;  // heartbeats written, per agent id
};

// Runs the load to the end and closes every stream. Throws when target cannot be reached.
LoadResult RunLoad(const LoadOptions& options);

// What the store says about a finished load (read while the server is stopped).
struct LoadAnalysis {
  int64_t rows = 0;                 // throughput rows of the load's agents
  int64_t heartbeatsStored = 0;     // distinct (agent, sequence) pairs stored
  int64_t heartbeatsLost = 0;       // written but not stored
  int agentsRegistered = 0;         // collector records of the load's agents
  int agentsBackAfterStorm = 0;     // agents with a heartbeat handled after the storm start
  double stormRecoverySeconds = 0;  // storm start to the last agent's first handled heartbeat
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // send to handling, per heartbeat
  uint64_t storeFileBytes = 0;
};
LoadAnalysis AnalyzeStore(const std::string& store_path, const LoadOptions& options,
                          const LoadResult& result);

// Samples a process's thread count and resident memory every 100 ms until destroyed.
class ProcessSampler {
 public:
  explicit ProcessSampler(pid_t pid);
  ~ProcessSampler();
  int maxThreads() const { return max_threads_; }
  uint64_t maxRssBytes() const { return max_rss_; }

 private:
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> max_threads_{0};
  std::atomic<uint64_t> max_rss_{0};
  std::thread thread_;
};

}  // namespace dovretan::agentsim
