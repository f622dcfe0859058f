// The pipeline dry-run operations: run a processor chain sent in the body, or the stored chain of
// a pipeline, over one sample event, and answer the dry-run engine's step-by-step result.
//
// Limits, in the order they are checked after the body is decoded:
// - per caller (the principal's id, "anonymous" without one) at most kRunsPerMinute admitted
//   runs in any sliding 60 seconds; the next one is refused with 429 (a refused attempt is not
//   counted, an admitted one is, even when it then finds no slot);
// - at most kRunSlots runs at a time across all callers; a run that finds no free slot is
//   refused at once with 503 (it never waits, so dry runs hold at most kRunSlots of the HTTP
//   workers and never starve other requests);
// - each run has a deadline of kRunDeadline from its start.
// Engine failures map to 400 (malformed sample), 422 (chain over the length cap, other
// failures) and 504 (the run's deadline).
//
// Thread-safe. The state (the rate table and the slot count) lives in memory, is lost at restart,
// and is guarded as noted on the members.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/dryrun/dryrun.h"
#include "server/internal/gitops/pipeline_store.h"

namespace dovretan::api::handlers {

class PipelineDryRunHandler {
 public:
  static constexpr size_t kRunSlots = 5;
  static constexpr size_t kRunsPerMinute = 30;
  static constexpr std::chrono::seconds kRateWindow{60};
  static constexpr std::chrono::seconds kRunDeadline{5};

  struct Options {
    std::shared_ptr<const Clock> clock;  // the rate window's clock; null: the wall clock
    dryrun::RunOptions run;              // the engine's options (tests give their own registry)
  };

  // pipelines must outlive the handler.
  explicit PipelineDryRunHandler(gitops::PipelineStore& pipelines, Options options = {});
  PipelineDryRunHandler(const PipelineDryRunHandler&) = delete;
  PipelineDryRunHandler& operator=(const PipelineDryRunHandler&) = delete;

  // POST <prefix>/dryrun and POST <prefix>/{id}/dryrun.
  void RegisterOperations(RestAPI& api, std::string_view prefix);

  // Admits one run of caller when it had fewer than kRunsPerMinute admitted runs in the last
  // kRateWindow, recording it; false (recording nothing) otherwise.
  bool AllowUser(const std::string& caller);

 private:
  // Rate limit, slot, deadline, run and the mapping of its outcome. Throws AppError.
  RawJson RunChain(Request& req, const std::vector<dryrun::ProcessorSpec>& steps,
                   const std::string& signal, const std::string& format,
                   const nlohmann::json& data);

  // Fixed after construction.
  gitops::PipelineStore& pipelines_;
  const std::shared_ptr<const Clock> clock_;
  const dryrun::RunOptions run_options_;

  std::counting_semaphore<kRunSlots> slots_{kRunSlots};  // free run slots
  std::mutex rate_mu_;
  // caller -> start times of its admitted runs (at most kRunsPerMinute); guarded by rate_mu_
  std::unordered_map<std::string, std::deque<Time>> rate_;
};

}  // namespace dovretan::api::handlers
