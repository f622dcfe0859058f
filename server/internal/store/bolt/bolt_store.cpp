/*
 * Builds the embedded store out of one BoltDB and a set of substores that work on it, and deletes
 * old records in the background. NewBoltStore applies the options, opens the database, creates the
 * substores and only then starts the expiry thread, which needs all of them. That thread sleeps
 * for the configured interval and runs RunExpiryPass, which goes bucket by bucket through
 * ReapBucket and then ReapEnrollmentTokens. Shutdown takes the opposite order: the thread is
 * stopped and joined before the database closes.
 */
#include "server/internal/store/bolt/bolt_store.h"

#include <utility>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/substores.h"
#include "server/internal/store/bolt/throughput_blocks.h"
#include "server/internal/store/bolt/throughput_index.h"

namespace dovretan::store::bolt {
namespace {

// Turns an unset substore pointer into an Unimplemented error naming the accessor, instead of a
// null dereference. The store keeps ownership, so the returned reference must not outlive it.
template <class T>
T& Require(const std::unique_ptr<T>& p, const char* name) {
  if (!p) throw Error::Unimplemented(std::string("bolt: ") + name + " is not implemented");
  return *p;
}

// The age of a stored record: its "timestamp", or "createdAt" when timestamp is zero or
// missing. nullopt when the value does not decode or both are zero (such records never expire).
std::optional<Time> RecordTime(std::string_view value) {
  // The last argument turns parse exceptions off; bad input gives a discarded value, which the
  // next line filters out.
  nlohmann::json j = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Keeps two cases apart: a missing or null field reads as the zero time, while a field of the
  // wrong type or with unreadable text gives nullopt.
  auto read = [&](const char* key) -> std::optional<Time> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Time();
    if (!it->is_string()) return std::nullopt;
    return Time::TryParseRFC3339(it->get_ref<const std::string&>());
  };
  auto ts = read("timestamp");
  auto created = read("createdAt");
  // One unreadable field rules out the whole record even if the other is good: with "timestamp":5
  // and a valid createdAt the result is nullopt, and the record is kept.
  if (!ts || !created) return std::nullopt;
  if (!ts->IsZero()) return ts;
  if (!created->IsZero()) return created;
  return std::nullopt;
}

// Pairs a bucket with the age beyond which RunExpiryPass deletes its records.
struct ExpiryRule {
  Bucket bucket;
  Duration max_age;
};

}  // namespace

// A zero or negative duration leaves the setting as it was. Taken literally, zero would put the
// cutoff at the present moment and expire the whole audit log.
Option WithAuditLogRetention(Duration d) {
  return [d](BoltStoreOptions& o) {
    if (d > Duration::zero()) o.auditLogRetention = d;
  };
}
Option WithClock(std::shared_ptr<const Clock> clock) {
  // The option copies the pointer instead of moving it out, so it can be applied to more than one
  // store.
  return [clock = std::move(clock)](BoltStoreOptions& o) { o.clock = clock; };
}
// Zero or less means that no background thread is started; passes then run only when RunExpiryPass
// is called.
Option WithExpiryInterval(Duration d) {
  return [d](BoltStoreOptions& o) { o.expiryInterval = d; };
}
Option WithLockTimeout(Duration d) {
  return [d](BoltStoreOptions& o) { o.db.lockTimeout = d; };
}
Option WithInitialMapSize(size_t bytes) {
  return [bytes](BoltStoreOptions& o) { o.db.initialMapSize = bytes; };
}
// The observer runs on the expiry thread after each background pass, but not after a direct call
// of RunExpiryPass.
Option WithExpiryPassObserver(std::function<void(const std::map<std::string, int64_t>&)> fn) {
  return [fn = std::move(fn)](BoltStoreOptions& o) { o.onExpiryPass = fn; };
}
Option WithSecretKey(std::string secret) {
  // The sealer is built once, when the option is created, and is then shared by each store the
  // option is applied to.
  auto sealer = std::make_shared<const SecretSealer>(std::move(secret));
  return [sealer = std::move(sealer)](BoltStoreOptions& o) { o.sealer = sealer; };
}

std::unique_ptr<BoltStore> NewBoltStore(const std::string& path,
                                        const std::vector<Option>& options) {
  std::unique_ptr<BoltStore> s(new BoltStore());
  // Options run in the given order, so a later one overrides an earlier one. This has to happen
  // before the open below, which reads opts_.db.
  for (const auto& opt : options) opt(s->opts_);
  if (!s->opts_.clock) s->opts_.clock = SystemClock::Default();
  s->db_ = BoltDB::Open(path, s->opts_.db);

  // The sealer goes in as a raw pointer without shared ownership, so opts_.sealer must not be
  // replaced while substores use it.
  StoreDeps deps{*s->db_, *s->opts_.clock, s->opts_.sealer.get()};
  s->api_tokens_ = NewAPITokenStore(deps);
  s->alert_notifications_ = NewAlertNotificationStore(deps);
  s->alert_rules_ = NewAlertRuleStore(deps);
  s->audit_logs_ = NewAuditLogStore(deps);
  s->ca_certificates_ = NewCACertificateStore(deps);
  s->claim_mappings_ = NewClaimMappingStore(deps);
  s->collector_configs_ = NewCollectorConfigStore(deps);
  s->collector_events_ = NewCollectorEventStore(deps);
  s->collector_groups_ = NewCollectorGroupStore(deps);
  s->collector_metrics_ = NewCollectorMetricStore(deps);
  s->collectors_ = NewCollectorStore(deps);
  s->component_throughput_ = NewComponentThroughputStore(deps);
  s->config_push_jobs_ = NewConfigPushJobStore(deps);
  s->destinations_ = NewDestinationStore(deps);
  s->enrollment_tokens_ = NewEnrollmentTokenStore(deps);
  s->git_settings_ = NewGitSettingsStore(deps);
  s->notification_channels_ = NewNotificationChannelStore(deps);
  s->otlp_tokens_ = NewOTLPTokenStore(deps);
  s->pipeline_versions_ = NewPipelineVersionStore(deps);
  s->processor_templates_ = NewProcessorTemplateStore(deps);
  s->revoked_certificates_ = NewRevokedCertificateStore(deps);
  s->roles_ = NewRoleStore(deps);
  s->routing_canvases_ = NewRoutingCanvasStore(deps);
  s->service_accounts_ = NewServiceAccountStore(deps);
  s->sources_ = NewSourceStore(deps);
  s->user_invites_ = NewUserInviteStore(deps);
  s->users_ = NewUserStore(deps);

  // Started last, so that an exception during setup finds no thread running.
  s->StartExpiryTask();
  logging::Info(
      "Bolt database opened",
      {{"path", path}, {"auditLogRetention", FormatDuration(s->opts_.auditLogRetention)}});
  return s;
}

// The thread uses db_ and therefore has to end first. db_ is null if opening the database threw in
// NewBoltStore.
BoltStore::~BoltStore() {
  StopExpiryTask();
  if (db_) db_->Close();
}

// A repeated call finds no thread to join and returns at the closed() check, so the message is
// logged once.
void BoltStore::Close(const Context&) {
  StopExpiryTask();
  if (db_->closed()) return;
  logging::Info("Closing bolt database");
  db_->Close();
}

void BoltStore::Ping(const Context&) { db_->Ping(); }

// Passes ctx straight to fn and opens no transaction itself; RunBatch is the call that gathers
// work into one Update.
void BoltStore::RunInTransaction(const Context& ctx,
                                 const std::function<void(const Context&)>& fn) {
  fn(ctx);
}

// Store calls made inside fn join this Update, so they are committed together or not at all.
// BoltDB may run the callback again, for example after the map has grown, so fn must give the same
// result when repeated.
void BoltStore::RunBatch(const std::function<void()>& fn) {
  db_->Update([&](WriteTxn&) { fn(); });
}

// ---- accessors ----
APITokenStore& BoltStore::APITokens() { return Require(api_tokens_, "APITokens"); }
AlertNotificationStore& BoltStore::AlertNotifications() {
  return Require(alert_notifications_, "AlertNotifications");
}
AlertRuleStore& BoltStore::AlertRules() { return Require(alert_rules_, "AlertRules"); }
AuditLogStore& BoltStore::AuditLogs() { return Require(audit_logs_, "AuditLogs"); }
CACertificateStore& BoltStore::CACertificates() {
  return Require(ca_certificates_, "CACertificates");
}
ClaimMappingStore& BoltStore::ClaimMappings() { return Require(claim_mappings_, "ClaimMappings"); }
CollectorConfigStore& BoltStore::CollectorConfigs() {
  return Require(collector_configs_, "CollectorConfigs");
}
CollectorEventStore& BoltStore::CollectorEvents() {
  return Require(collector_events_, "CollectorEvents");
}
CollectorGroupStore& BoltStore::CollectorGroups() {
  return Require(collector_groups_, "CollectorGroups");
}
CollectorMetricStore& BoltStore::CollectorMetrics() {
  return Require(collector_metrics_, "CollectorMetrics");
}
CollectorStore& BoltStore::Collectors() { return Require(collectors_, "Collectors"); }
ComponentThroughputStore& BoltStore::ComponentThroughput() {
  return Require(component_throughput_, "ComponentThroughput");
}
ConfigPushJobStore& BoltStore::ConfigPushJobs() {
  return Require(config_push_jobs_, "ConfigPushJobs");
}
DestinationStore& BoltStore::Destinations() { return Require(destinations_, "Destinations"); }
EnrollmentTokenStore& BoltStore::EnrollmentTokens() {
  return Require(enrollment_tokens_, "EnrollmentTokens");
}
GitSettingsStore& BoltStore::GitSettings() { return Require(git_settings_, "GitSettings"); }
NotificationChannelStore& BoltStore::NotificationChannels() {
  return Require(notification_channels_, "NotificationChannels");
}
OTLPTokenStore& BoltStore::OTLPTokens() { return Require(otlp_tokens_, "OTLPTokens"); }
PipelineVersionStore& BoltStore::PipelineVersions() {
  return Require(pipeline_versions_, "PipelineVersions");
}
ProcessorTemplateStore& BoltStore::ProcessorTemplates() {
  return Require(processor_templates_, "ProcessorTemplates");
}
RevokedCertificateStore& BoltStore::RevokedCertificates() {
  return Require(revoked_certificates_, "RevokedCertificates");
}
RoleStore& BoltStore::Roles() { return Require(roles_, "Roles"); }
RoutingCanvasStore& BoltStore::RoutingCanvases() {
  return Require(routing_canvases_, "RoutingCanvases");
}
ServiceAccountStore& BoltStore::ServiceAccounts() {
  return Require(service_accounts_, "ServiceAccounts");
}
SourceStore& BoltStore::Sources() { return Require(sources_, "Sources"); }
UserInviteStore& BoltStore::UserInvites() { return Require(user_invites_, "UserInvites"); }
UserStore& BoltStore::Users() { return Require(users_, "Users"); }

// ---- expiry ----

void BoltStore::StartExpiryTask() {
  if (opts_.expiryInterval <= Duration::zero()) return;
  expiry_thread_ = std::thread([this] {
    // The mutex guards stop_. It is held except while waiting and during a pass.
    std::unique_lock lock(expiry_mu_);
    for (;;) {
      // The first pass runs one interval after opening, none at opening.
      if (expiry_cv_.wait_for(lock, opts_.expiryInterval, [&] { return stop_; })) return;
      // The lock is released for the pass, so StopExpiryTask can set stop_ meanwhile. The wait
      // checks stop_ before sleeping, so a notification sent during a pass is not lost.
      lock.unlock();
      std::map<std::string, int64_t> removed = RunExpiryPass();
      // The observer must not throw: an exception leaving the thread function ends the process.
      if (opts_.onExpiryPass) opts_.onExpiryPass(removed);
      lock.lock();
    }
  });
}

void BoltStore::StopExpiryTask() {
  {
    std::lock_guard lock(expiry_mu_);
    // Set under the mutex, so it cannot slip in between the thread's check of stop_ and its sleep,
    // where the notification would be missed.
    stop_ = true;
  }
  expiry_cv_.notify_all();
  // Waits for a pass under way to finish. It must not be called from the observer, since a thread
  // cannot join itself. If no thread was started or it is already joined, nothing happens.
  if (expiry_thread_.joinable()) expiry_thread_.join();
}

// Handles each bucket on its own, so an error in one is logged and the others still get their
// turn. A bucket that failed has no entry in the result, even if some of its batches were already
// deleted.
std::map<std::string, int64_t> BoltStore::RunExpiryPass() {
  const ExpiryRule rules[] = {
      {Bucket::kComponentThroughput, std::chrono::hours(24)},
      {Bucket::kCollectorMetrics, std::chrono::hours(24)},
      {Bucket::kCollectorEvents, std::chrono::hours(24 * 30)},
      {Bucket::kAlertNotifications, std::chrono::hours(24 * 90)},
      {Bucket::kAuditLogs, opts_.auditLogRetention},
  };
  std::map<std::string, int64_t> removed;
  for (const auto& rule : rules) {
    std::string name(BucketName(rule.bucket));
    try {
      Time cutoff = opts_.clock->Now() - rule.max_age;
      int64_t n = ReapBucket(rule.bucket, cutoff);
      // Throughput samples are also kept as binary blocks.
      if (rule.bucket == Bucket::kComponentThroughput) {
        n += ExpireBlocks(*db_, cutoff, kMaxExpiryDeletions);
      }
      removed[name] = n;
      if (n > 0) logging::Info("TTL reaped", {{"bucket", name}, {"deleted", n}});
    } catch (const std::exception& e) {
      logging::Warn("TTL reap error", {{"bucket", name}, {"error", e.what()}});
    }
  }
  try {
    removed["enrollment_tokens"] = ReapEnrollmentTokens(opts_.clock->Now());
  } catch (const std::exception&) {
    // Retried at the next pass; nothing depends on it.
  }
  return removed;
}

int64_t BoltStore::ReapBucket(Bucket b, Time cutoff) {
  // Find candidates in a read transaction so the walk never holds the writer slot, then delete
  // them in one write transaction, re-checking each value (it may have changed in between). The
  // next walk goes on after the last key looked at, until the bucket's end: a pass removes every
  // expired record, however many the fleet wrote since the last one.
  int64_t total = 0;
  std::string from;
  for (;;) {
    bool more = false;
    std::vector<std::string> keys = db_->View([&](const Txn& t) {
      std::vector<std::string> found;
      t.Scan(
          b,
          [&](std::string_view key, std::string_view value) {
            auto at = RecordTime(value);
            if (at && *at < cutoff) found.emplace_back(key);
            // The limit counts expired keys, not keys looked at. With a limit of 1,000 and 2,500
            // expired records the walks find 1,000, 1,000 and 500.
            if (found.size() >= kMaxExpiryDeletions) {
              more = true;
              return false;
            }
            return true;
          },
          from);
      return found;
    });
    // Also reached when the previous batch was exactly full and nothing expired came after it.
    if (keys.empty()) return total;
    total += db_->Update([&](WriteTxn& t) {
      // Counted inside the callback, so a repeated run starts again from zero.
      int64_t n = 0;
      for (const auto& key : keys) {
        auto value = t.Get(b, key);
        if (!value) continue;
        auto at = RecordTime(*value);
        if (!at || !(*at < cutoff)) continue;
        // A throughput row leaves the series index with it.
        if (b == Bucket::kComponentThroughput) DeleteThroughputIndexEntry(t, key, *value);
        // Counts only keys that were really deleted. The index entry is removed first, because
        // that step still needs the record's value.
        if (t.Delete(b, key)) ++n;
      }
      return n;
    });
    if (!more) return total;
    from = keys.back();
    // The key followed by a zero byte is the smallest key above it, so the next walk skips the
    // last key and nothing else.
    from += '\0';
  }
}

// Finds and deletes within one write transaction, so no token can change in between and, unlike in
// ReapBucket, no second check is needed. Tokens without a readable expiresAt are kept.
int64_t BoltStore::ReapEnrollmentTokens(Time now) {
  return db_->Update([&](WriteTxn& t) {
    // Keys are collected first and deleted after the scan, so that the scan does not walk over a
    // bucket that is changing.
    std::vector<std::string> expired;
    t.Scan(Bucket::kEnrollmentTokens, [&](std::string_view key, std::string_view value) {
      nlohmann::json j = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
      if (j.is_discarded() || !j.is_object()) return true;
      auto it = j.find("expiresAt");
      if (it == j.end() || !it->is_string()) return true;
      auto at = Time::TryParseRFC3339(it->get_ref<const std::string&>());
      // The comparison is strict: a token expiring exactly now stays until a later pass. The zero
      // time means that it has no expiry.
      if (at && !at->IsZero() && *at < now) expired.emplace_back(key);
      return true;
    });
    for (const auto& key : expired) t.Delete(Bucket::kEnrollmentTokens, key);
    return static_cast<int64_t>(expired.size());
  });
}

}  // namespace dovretan::store::bolt
