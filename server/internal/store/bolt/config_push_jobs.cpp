// ConfigPushJobStore of the embedded store: bucket "config_push_jobs", key = the job's hex id
// (a zero id gets a fresh one on Create). Status changes run in one write transaction; the
// finders and the counter scan the bucket.
#include <algorithm>

#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr Bucket kBucket = Bucket::kConfigPushJobs;

// Returns the first target with this collector id, or null both when the job has no target list
// and when nothing matches. The pointer leads into the job's own list, so it must not outlive the
// job.
const models::PushTarget* TargetOf(const models::ConfigPushJob& job, std::string_view collectorId) {
  if (!job.targets) return nullptr;
  for (const auto& t : *job.targets) {
    if (t.collectorId == collectorId) return &t;
  }
  return nullptr;
}

class ConfigPushJobStoreImpl final : public ConfigPushJobStore {
 public:
  explicit ConfigPushJobStoreImpl(const StoreDeps& deps)
      : records_(deps.db, kBucket), clock_(deps.clock) {}

  // Counts jobs by the state of the collector's own target, not by the job's overall status: a job
  // applied here but still retrying elsewhere adds 1.
  int64_t CountCompletedForCollector(const Context&, std::string_view collectorId) override {
    int64_t n = 0;
    for (const auto& job : records_.List()) {
      const auto* t = TargetOf(job, collectorId);
      if (t && t->status == "applied") ++n;
    }
    return n;
  }

  void Create(const Context&, models::ConfigPushJob& job) override { records_.Create(job); }

  std::vector<models::ConfigPushJob> FindByCollectorAndStatus(
      const Context&, std::string_view collectorId,
      const std::vector<std::string>& statuses) override {
    std::vector<models::ConfigPushJob> out;
    // With no statuses nothing can match, so the bucket scan is skipped.
    if (statuses.empty()) return out;
    for (auto& job : records_.List()) {
      const auto* t = TargetOf(job, collectorId);
      if (t && std::find(statuses.begin(), statuses.end(), t->status) != statuses.end()) {
        // The target pointer refers into this job, so the move comes after its last use.
        out.push_back(std::move(job));
      }
    }
    return out;
  }

  std::vector<models::ConfigPushJob> FindPendingRetries(const Context&, Time now) override {
    std::vector<models::ConfigPushJob> out;
    for (auto& job : records_.List()) {
      if (!job.targets) continue;
      // One due target is enough, and the whole job is returned with its other targets too. A
      // target without a retry time is never due, even when pending; a time equal to now is.
      bool due = std::any_of(job.targets->begin(), job.targets->end(), [&](const auto& t) {
        return (t.status == "retrying" || t.status == "pending") && t.nextRetryAt &&
               *t.nextRetryAt <= now;
      });
      if (due) out.push_back(std::move(job));
    }
    return out;
  }

  models::ConfigPushJob Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  void UpdateStatus(const Context&, std::string_view id, std::string_view status) override {
    // Changes the job's own status only; its targets keep theirs.
    records_.Modify(IdKey(id), [&](models::ConfigPushJob& job) {
      job.status = status;
      job.updatedAt = clock_.Now();
    });
  }

  void UpdateTargetStatus(const Context&, std::string_view jobId, std::string_view collectorId,
                          const TargetStatusUpdate& u) override {
    records_.Modify(IdKey(jobId), [&](models::ConfigPushJob& job) {
      if (job.targets) {
        for (auto& t : *job.targets) {
          if (t.collectorId != collectorId) continue;
          // Empty strings mean "leave as is", so a stored message or reason cannot be cleared
          // here. The optional fields are tested for presence, so a retry count of 0 is written.
          if (!u.status.empty()) t.status = u.status;
          if (!u.message.empty()) t.message = u.message;
          if (!u.lastFailureReason.empty()) t.lastFailureReason = u.lastFailureReason;
          if (u.retryCount) t.retryCount = *u.retryCount;
          if (u.nextRetryAt) t.nextRetryAt = u.nextRetryAt;
          if (u.appliedAt) t.appliedAt = u.appliedAt;
          // Stops at the first match, the same target that TargetOf reads.
          break;
        }
      }
      // Stamped even when no target matched.
      job.updatedAt = clock_.Now();
    });
  }

 private:
  RecordBucket<models::ConfigPushJob> records_;
  // Held by reference, so the clock must outlive this store.
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<ConfigPushJobStore> NewConfigPushJobStore(const StoreDeps& deps) {
  return std::make_unique<ConfigPushJobStoreImpl>(deps);
}

}  // namespace dovretan::store::bolt
