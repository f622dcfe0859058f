// DataStore: the one storage interface of the server, with its 27 sub-store interfaces.
//
// Two back-ends implement it: the embedded single-file store (store/bolt, BackendName "bolt")
// and the MongoDB store ("mongodb"). Start-up opens one and hands the same instance to every
// subsystem; it is closed last at shutdown.
//
// Conventions of every sub-store operation:
//  - The caller's Context comes first. Failures are thrown as dovretan::Error: ErrNotFound /
//    ErrDuplicate / ErrConflict (types.h) where the comment names them, otherwise the
//    back-end's own error (I/O, decoding of a stored record, validation) with its code.
//  - `id` arguments are record identifiers as 24 lowercase hex characters; a text that is no
//    identifier is ErrNotFound for lookups. `collectorId` is a collector's own identifier.
//  - A record passed to Create with a zero `id` receives a fresh one, written back into the
//    caller's record (the embedded store keeps the id as given for collectors, events,
//    configurations, metric samples, revocations and pipeline snapshots).
//  - Lists come back empty, never "absent", when nothing matches. Single-record reads of a
//    missing record throw ErrNotFound. Deletes of a missing record succeed.
//  - Read-modify-write operations (UpdateStatus, UpdateHeartbeat, UpdateFields, Deregister,
//    MarkUsed, Revoke, ...) are atomic: concurrent writers lose nothing.
//
// Thread-safety: every operation may be called from any thread while the store is open. The
// accessors never fail and return a reference to a handle that stays valid until Close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "server/internal/models/models.h"
#include "server/internal/store/types.h"

namespace dovretan::store {

using models::Map;

// Service-account API tokens.
class APITokenStore {
 public:
  virtual ~APITokenStore() = default;
  // Stores a new token. tokenHash and serviceAccountId are required (InvalidArgument:
  // "Create: APIToken TokenHash required (service layer mints + hashes)", "Create: APIToken
  // ServiceAccountID required"); ErrDuplicate when another token has the same tokenHash.
  virtual void Create(const Context& ctx, models::APIToken& token) = 0;
  // The token whose tokenHash equals digest (constant-time comparison); revoked and expired
  // ones too. ErrNotFound otherwise, also for an empty digest.
  virtual models::APIToken FindByHash(const Context& ctx, std::string_view digest) = 0;
  virtual models::APIToken Get(const Context& ctx, std::string_view id) = 0;
  // Every token of the account, revoked ones included.
  virtual std::vector<models::APIToken> ListByServiceAccount(const Context& ctx,
                                                             std::string_view serviceAccountId) = 0;
  // Sets revoked and revokedAt (now); an already revoked token stays unchanged. ErrNotFound.
  virtual void Revoke(const Context& ctx, std::string_view id) = 0;
  // Revokes every unrevoked token of the account with one common revokedAt. An empty id is
  // InvalidArgument "RevokeAllByServiceAccount: serviceAccountID required".
  virtual void RevokeAllByServiceAccount(const Context& ctx, std::string_view serviceAccountId) = 0;
  // Sets lastUsedAt; ErrNotFound when absent.
  virtual void UpdateLastUsed(const Context& ctx, std::string_view id, Time at) = 0;
};

// Fired alert instances.
class AlertNotificationStore {
 public:
  virtual ~AlertNotificationStore() = default;
  // Number of notifications per status (the embedded store always lists "firing",
  // "acknowledged" and "resolved", 0 when none).
  virtual std::map<std::string, int64_t> CountByStatus(const Context& ctx) = 0;
  virtual void Create(const Context& ctx, models::AlertNotification& notification) = 0;
  // A notification of that rule and collector whose status is "firing"; ErrNotFound otherwise.
  virtual models::AlertNotification FindFiringByRule(const Context& ctx, std::string_view ruleId,
                                                     std::string_view collectorId) = 0;
  virtual models::AlertNotification Get(const Context& ctx, std::string_view id) = 0;
  // Matching notifications, newest firedAt first, at most opts.limit when > 0.
  virtual std::vector<models::AlertNotification> List(const Context& ctx,
                                                      const AlertNotificationListOpts& opts) = 0;
  // Replaces the stored notification with the same id.
  virtual void Update(const Context& ctx, const models::AlertNotification& notification) = 0;
  // Replaces the stored notification with the same id by notification only while its stored
  // status equals status, in one conditional write (two writers that read the same status cannot
  // both write): true when written, false when the stored status differs (nothing written).
  // ErrNotFound when absent; a zero id is InvalidArgument.
  virtual bool UpdateIfStatus(const Context& ctx, const models::AlertNotification& notification,
                              std::string_view status) = 0;
};

// Alert rules.
class AlertRuleStore {
 public:
  virtual ~AlertRuleStore() = default;
  // Every stored rule whose enabled is true.
  virtual std::vector<models::AlertRule> FindAllEnabled(const Context& ctx) = 0;
  virtual std::vector<models::AlertRule> FindByPipeline(const Context& ctx,
                                                        std::string_view pipelineId) = 0;
  virtual std::vector<models::AlertRule> FindEnabledByPipeline(const Context& ctx,
                                                               std::string_view pipelineId) = 0;
  // Stores the given rules as the rules of the pipeline.
  virtual void ReplaceForPipeline(const Context& ctx, std::string_view pipelineId,
                                  std::vector<models::AlertRule>& rules) = 0;
};

// The audit log.
class AuditLogStore {
 public:
  virtual ~AuditLogStore() = default;
  // Stores a new entry; a zero createdAt becomes now.
  virtual void Create(const Context& ctx, models::AuditLog& entry) = 0;
  // The distinct action values present.
  virtual std::vector<std::string> DistinctActions(const Context& ctx) = 0;
  // Filters as opts say; total = matches before skip/limit; entries newest createdAt first.
  virtual AuditLogPage List(const Context& ctx, const AuditLogListOpts& opts) = 0;
};

// Root certificates of the internal certificate authority.
class CACertificateStore {
 public:
  virtual ~CACertificateStore() = default;
  virtual void Create(const Context& ctx, models::CACertificate& cert) = 0;
  // Sets isActive false (and updatedAt now) on every active root.
  virtual void DeactivateAll(const Context& ctx) = 0;
  // A root whose isActive is true; ErrNotFound when none.
  virtual models::CACertificate FindActive(const Context& ctx) = 0;
  // The most recently created root; ErrNotFound when none.
  virtual models::CACertificate FindLatest(const Context& ctx) = 0;
};

// Identity-provider claim-to-role rules.
class ClaimMappingStore {
 public:
  virtual ~ClaimMappingStore() = default;
  virtual void Create(const Context& ctx, models::ClaimMapping& mapping) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::ClaimMapping Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<models::ClaimMapping> List(const Context& ctx) = 0;
  virtual void Update(const Context& ctx, const models::ClaimMapping& mapping) = 0;
};

// Configurations delivered to collectors.
class CollectorConfigStore {
 public:
  virtual ~CollectorConfigStore() = default;
  virtual void Create(const Context& ctx, models::CollectorConfig& config) = 0;
  // The collector's rows, newest createdAt first, at most limit when limit > 0.
  virtual std::vector<models::CollectorConfig> FindByCollector(const Context& ctx,
                                                               std::string_view collectorId,
                                                               int64_t limit) = 0;
  // The newest row of that collector with that configHash; ErrNotFound otherwise.
  virtual models::CollectorConfig FindByHash(const Context& ctx, std::string_view collectorId,
                                             std::string_view hash) = 0;
  // The collector's newest row; ErrNotFound when none.
  virtual models::CollectorConfig FindLatest(const Context& ctx, std::string_view collectorId) = 0;
  // On the newest row of that collector with that hash: sets status, statusMessage, updatedAt
  // (now) and, when appliedAt is not the zero time, appliedAt. ErrNotFound when none matches.
  virtual void UpdateStatus(const Context& ctx, std::string_view collectorId, std::string_view hash,
                            std::string_view status, std::string_view message, Time appliedAt) = 0;
};

// Each collector's timeline.
class CollectorEventStore {
 public:
  virtual ~CollectorEventStore() = default;
  virtual void Create(const Context& ctx, models::CollectorEvent& event) = 0;
  // The collector's events, newest createdAt first, at most limit when limit > 0.
  virtual std::vector<models::CollectorEvent> FindByCollector(const Context& ctx,
                                                              std::string_view collectorId,
                                                              int64_t limit) = 0;
  virtual std::vector<models::CollectorEvent> FindByCollectorAndType(const Context& ctx,
                                                                     std::string_view collectorId,
                                                                     std::string_view type,
                                                                     int64_t limit) = 0;
  // Events of all collectors, newest first, at most limit when limit > 0.
  virtual std::vector<models::CollectorEvent> FindRecent(const Context& ctx, int64_t limit) = 0;
};

// Collector-group documents as free-form maps (groups live in the GitOps tree; no caller).
class CollectorGroupStore {
 public:
  virtual ~CollectorGroupStore() = default;
  // A group document that lists the collector; ErrNotFound when none.
  virtual Map FindByCollectorID(const Context& ctx, std::string_view collectorId) = 0;
  virtual Map Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<Map> List(const Context& ctx) = 0;
};

// History of collector health samples.
class CollectorMetricStore {
 public:
  virtual ~CollectorMetricStore() = default;
  virtual void Create(const Context& ctx, models::CollectorMetricDoc& sample) = 0;
  // The collector's samples with timestamp at or after since (zero time = all), oldest first.
  virtual std::vector<models::CollectorMetricDoc> FindByCollector(const Context& ctx,
                                                                  std::string_view collectorId,
                                                                  Time since) = 0;
};

// Collectors, addressed by collectorId (except GetByObjectID).
class CollectorStore {
 public:
  virtual ~CollectorStore() = default;
  // Number of collectors List would return for the same options.
  virtual int64_t Count(const Context& ctx, const CollectorListOpts& opts) = 0;
  // For "status", "environment" or "managementMode": collectors that are not deregistered, per
  // non-empty value of that field. Any other field name gives the empty map.
  virtual std::map<std::string, int64_t> CountByField(const Context& ctx,
                                                      std::string_view field) = 0;
  // Stores the collector under its collectorId; ErrDuplicate when one is stored under it (the
  // stored record stays unchanged).
  virtual void Create(const Context& ctx, models::Collector& collector) = 0;
  virtual void Delete(const Context& ctx, std::string_view collectorId) = 0;
  // Sets deregistered, deregisteredAt and updatedAt (now); ErrNotFound when absent.
  virtual void Deregister(const Context& ctx, std::string_view collectorId) = 0;
  virtual models::Collector Get(const Context& ctx, std::string_view collectorId) = 0;
  // The collector with that record identifier; ErrNotFound when absent.
  virtual models::Collector GetByObjectID(const Context& ctx, std::string_view id) = 0;
  // The collectors that match every given filter (embedded: ascending collectorId).
  virtual std::vector<models::Collector> List(const Context& ctx,
                                              const CollectorListOpts& opts) = 0;
  // Replaces the stored collector with the same collectorId (embedded: creates a missing one).
  virtual void Update(const Context& ctx, const models::Collector& collector) = 0;
  // Sets the named fields and updatedAt (now, unless the map names "updatedAt"); ErrNotFound
  // when absent. Keys (exact):
  //  - "name", "status", "version", "hostname", "platform", "environment", "collectorType",
  //    "managementMode", "enrollmentLabel", "certSerialNumber", "connectionProtocol": a text
  //    (or byte string) is stored; any other value, null included, stores "".
  //  - "tags": a list of texts is stored; a list of JSON values keeps its texts in order; any
  //    other value stores an absent list.
  //  - "configDrift", "deregistered", "metrics.collectorHealthy": a bool is stored; other values
  //    leave the field.
  //  - "metrics.collectorHealthError": a text is stored; any other value stores "".
  //  - "updatedAt": a time (or optional holding one) is stored; other values leave it.
  //  - "lastSeenAt", "certExpiresAt", "connectedSince", "deregisteredAt": a time (or optional
  //    holding one) is stored; null or an empty optional clears it; other values leave it.
  //  - "metrics.cpuPercent", "metrics.memoryMb", "metrics.uptimeSeconds",
  //    "metrics.hostCpuPercent", "metrics.hostMemoryPercent": float, double, int32_t or int64_t
  //    is stored as double; any other value stores 0.
  //  Other keys are ignored; the record is rewritten even when nothing matched.
  virtual void UpdateFields(const Context& ctx, std::string_view collectorId,
                            const FieldMap& fields) = 0;
  // Applies the heartbeat as HeartbeatData says and sets updatedAt (now); ErrNotFound.
  virtual void UpdateHeartbeat(const Context& ctx, std::string_view collectorId,
                               const HeartbeatData& data) = 0;
  // Sets status and updatedAt (now); ErrNotFound when absent.
  virtual void UpdateStatus(const Context& ctx, std::string_view collectorId,
                            std::string_view status) = 0;
  // As UpdateStatus, in one atomic step and only while the stored lastSeenAt still equals
  // lastSeenAt (both absent counts as equal): true when written, false when the last contact
  // moved in the meantime (nothing is written then). ErrNotFound when absent.
  virtual bool UpdateStatusIfLastSeen(const Context& ctx, std::string_view collectorId,
                                      std::string_view status,
                                      const std::optional<Time>& lastSeenAt) = 0;
};

// Per-component throughput samples and their aggregations.
class ComponentThroughputStore {
 public:
  virtual ~ComponentThroughputStore() = default;
  // Per listed entity with samples at or after since: mean recordsPerSec and errorsPerSec.
  // Entities without samples are left out; order unspecified.
  virtual std::vector<EntityThroughputSummary> AggregateByEntityIDs(
      const Context& ctx, const std::vector<std::string>& entityIds, Time since) = 0;
  // The collector's samples matching the query, oldest timestamp first.
  virtual std::vector<models::ComponentThroughput> FindByCollector(const Context& ctx,
                                                                   const ThroughputQuery& q) = 0;
  // Sum of recordsPerSec over the latest sample (at or after since) of every receiver
  // component of every collector.
  virtual FleetThroughput FleetTotal(const Context& ctx, Time since) = 0;
  // Stores the samples in order (zero ids get fresh ones, written back); stops at the first
  // failure, the samples written before it stay.
  virtual void InsertBatch(const Context& ctx,
                           std::vector<models::ComponentThroughput>& samples) = 0;
  // For each componentKey of the collector its newest sample; order unspecified.
  virtual std::vector<ThroughputSummary> LatestByCollector(const Context& ctx,
                                                           std::string_view collectorId) = 0;
  // For each entity (24 hex) of the collector's samples its newest sample.
  virtual std::map<std::string, ThroughputSummary> LatestByEntity(const Context& ctx,
                                                                  std::string_view collectorId) = 0;
  // The collector's samples of componentKey (empty: all components) at or after since (zero
  // time = all), averaged per bucket of bucketSeconds (<= 0: 15) aligned to the Unix epoch;
  // oldest bucket first; empty buckets left out.
  virtual std::vector<ThroughputBucket> TimeBuckets(const Context& ctx,
                                                    std::string_view collectorId,
                                                    std::string_view componentKey, Time since,
                                                    int64_t bucketSeconds) = 0;
  // TimeBuckets of each non-empty componentKey (repeats asked once) in one call: componentKey ->
  // its buckets, exactly as TimeBuckets answers them (an empty list for a key without samples).
  // This implementation asks TimeBuckets once per key; a store overrides it to read the
  // collector's samples once for all keys. Throws as TimeBuckets does.
  virtual std::map<std::string, std::vector<ThroughputBucket>> TimeBucketsByKeys(
      const Context& ctx, std::string_view collectorId,
      const std::vector<std::string>& componentKeys, Time since, int64_t bucketSeconds) {
    std::map<std::string, std::vector<ThroughputBucket>> out;
    for (const std::string& key : componentKeys) {
      if (key.empty() || out.count(key)) continue;
      out.emplace(key, TimeBuckets(ctx, collectorId, key, since, bucketSeconds));
    }
    return out;
  }
};

// Configuration push jobs.
class ConfigPushJobStore {
 public:
  virtual ~ConfigPushJobStore() = default;
  // Number of jobs with a target for that collector in status "applied".
  virtual int64_t CountCompletedForCollector(const Context& ctx, std::string_view collectorId) = 0;
  virtual void Create(const Context& ctx, models::ConfigPushJob& job) = 0;
  // Jobs with a target for that collector whose status is in statuses (empty list: none).
  virtual std::vector<models::ConfigPushJob> FindByCollectorAndStatus(
      const Context& ctx, std::string_view collectorId,
      const std::vector<std::string>& statuses) = 0;
  // Jobs with a target in "retrying" or "pending" whose nextRetryAt is at or before now.
  virtual std::vector<models::ConfigPushJob> FindPendingRetries(const Context& ctx, Time now) = 0;
  virtual models::ConfigPushJob Get(const Context& ctx, std::string_view id) = 0;
  // Sets the job's status and updatedAt (now); ErrNotFound when absent.
  virtual void UpdateStatus(const Context& ctx, std::string_view id, std::string_view status) = 0;
  // Changes the job's first target for that collector as the update says and sets the job's
  // updatedAt (now); ErrNotFound when the job is absent (no matching target is no error).
  virtual void UpdateTargetStatus(const Context& ctx, std::string_view jobId,
                                  std::string_view collectorId,
                                  const TargetStatusUpdate& update) = 0;
};

// The destination (exporter) catalog.
class DestinationStore {
 public:
  virtual ~DestinationStore() = default;
  virtual void Create(const Context& ctx, models::Destination& entry) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::Destination Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<models::Destination> List(const Context& ctx) = 0;
  virtual void Update(const Context& ctx, const models::Destination& entry) = 0;
  // An entry with the same name exists: the given entry takes its id and replaces it;
  // otherwise it is stored as new (id assigned when zero).
  virtual void UpsertByName(const Context& ctx, models::Destination& entry) = 0;
};

// The source (receiver) catalog.
class SourceStore {
 public:
  virtual ~SourceStore() = default;
  virtual void Create(const Context& ctx, models::Source& entry) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::Source Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<models::Source> List(const Context& ctx) = 0;
  virtual void Update(const Context& ctx, const models::Source& entry) = 0;
  virtual void UpsertByName(const Context& ctx, models::Source& entry) = 0;
};

// Single-use enrollment tokens, stored as SHA-256 digests of the issued token.
class EnrollmentTokenStore {
 public:
  virtual ~EnrollmentTokenStore() = default;
  // token.token holds the issued token (required, InvalidArgument when empty); only its
  // SHA-256 digest is stored. The caller's record keeps the issued text, to show it once, and
  // receives the identifier. Get and List return the digest in `token`.
  virtual void Create(const Context& ctx, models::EnrollmentToken& token) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  // The token record for the presented token; ErrNotFound when none.
  virtual models::EnrollmentToken FindByToken(const Context& ctx, std::string_view presented) = 0;
  virtual models::EnrollmentToken Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<models::EnrollmentToken> List(const Context& ctx) = 0;
  // Sets used, usedAt (now) and usedBy, only if the token is still unused and unexpired
  // (checked and written in one transaction): ErrNotFound when absent, ErrConflict otherwise.
  virtual void MarkUsed(const Context& ctx, std::string_view id, std::string_view usedBy) = 0;
};

// The one GitOps settings document.
class GitSettingsStore {
 public:
  virtual ~GitSettingsStore() = default;
  // ErrNotFound while none were ever stored.
  virtual models::GitSettingsDoc Get(const Context& ctx) = 0;
  virtual void Upsert(const Context& ctx, models::GitSettingsDoc& settings) = 0;
};

// Alert delivery channels.
class NotificationChannelStore {
 public:
  virtual ~NotificationChannelStore() = default;
  virtual void Create(const Context& ctx, models::NotificationChannel& channel) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::NotificationChannel Get(const Context& ctx, std::string_view id) = 0;
  virtual std::vector<models::NotificationChannel> List(const Context& ctx) = 0;
  virtual std::vector<models::NotificationChannel> ListEnabled(const Context& ctx) = 0;
  virtual void Update(const Context& ctx, const models::NotificationChannel& channel) = 0;
};

// Per-collector bearer tokens for the OTLP intake and Alloy remote configuration.
class OTLPTokenStore {
 public:
  virtual ~OTLPTokenStore() = default;
  virtual std::vector<models::OTLPToken> ListByCollector(const Context& ctx,
                                                         std::string_view collectorId) = 0;
  // Makes a token of 32 random bytes (64 hex), stores only its SHA-256 with issuedAt now and,
  // when lifetime > 0, expiresAt = now + lifetime; returns the raw token. Empty collectorId:
  // InvalidArgument "Mint: collectorID required".
  virtual std::string Mint(const Context& ctx, std::string_view collectorId, Duration lifetime) = 0;
  // Revokes every unrevoked token of the collector (one common revokedAt). Empty collectorId:
  // InvalidArgument "Revoke: collectorID required".
  virtual void Revoke(const Context& ctx, std::string_view collectorId) = 0;
  // Revoke followed by Mint.
  virtual std::string RotateAndMint(const Context& ctx, std::string_view collectorId,
                                    Duration lifetime) = 0;
  // The collector of the unrevoked, unexpired token whose digest matches (constant time);
  // ErrNotFound otherwise, also for an empty token.
  virtual std::string Verify(const Context& ctx, std::string_view rawToken) = 0;
};

// Snapshots of pipelines.
class PipelineVersionStore {
 public:
  virtual ~PipelineVersionStore() = default;
  // Stores a new snapshot; a zero createdAt becomes now.
  virtual void Create(const Context& ctx, models::PipelineVersion& version) = 0;
  virtual void DeleteByPipeline(const Context& ctx, std::string_view pipelineId) = 0;
  // The pipeline's snapshots, highest version first.
  virtual std::vector<models::PipelineVersion> FindByPipeline(const Context& ctx,
                                                              std::string_view pipelineId) = 0;
  // ErrNotFound when the pipeline has no snapshot with that number.
  virtual models::PipelineVersion FindByPipelineAndVersion(const Context& ctx,
                                                           std::string_view pipelineId,
                                                           int64_t version) = 0;
};

// The processor template catalog.
class ProcessorTemplateStore {
 public:
  virtual ~ProcessorTemplateStore() = default;
  virtual void Create(const Context& ctx, models::ProcessorTemplate& tmpl) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::ProcessorTemplate Get(const Context& ctx, std::string_view id) = 0;
  virtual models::ProcessorTemplate GetBySlug(const Context& ctx, std::string_view slug) = 0;
  virtual std::vector<models::ProcessorTemplate> List(const Context& ctx) = 0;
  virtual void Update(const Context& ctx, const models::ProcessorTemplate& tmpl) = 0;
  // Requires a non-empty slug (InvalidArgument "UpsertBySlug requires a non-empty slug"); a
  // zero id becomes models::DeriveStableID(slug); stores it as the template of that slug.
  virtual void UpsertBySlug(const Context& ctx, models::ProcessorTemplate& tmpl) = 0;
};

// Optional interface of a ProcessorTemplateStore whose back-end may hold templates under keys
// that are no record identifiers (the embedded store's older files keyed them by slug). Seeding
// asks for it with dynamic_cast before it upserts the built-in templates.
class LegacyKeyMigrator {
 public:
  virtual ~LegacyKeyMigrator() = default;
  // Deletes every template stored under a key that is not 24 hex characters, in one
  // transaction (all or nothing), and returns how many it deleted.
  virtual int64_t MigrateLegacyKeys() = 0;
};

// Optional interface of a DataStore that can commit many operations together (the embedded
// store: one commit instead of one per operation). Start-up seeding asks for it with
// dynamic_cast and otherwise writes entry by entry.
class BatchRunner {
 public:
  virtual ~BatchRunner() = default;
  // Runs fn; the store operations fn makes (on the thread fn runs on) share one commit, made
  // when fn returns, and see each other's writes. Each operation keeps its own result: one that
  // fails changes nothing and the others still commit. fn may run on another thread and more
  // than once (it must be safe to repeat), and must not wait for other threads that use the
  // store. Throws what fn throws (nothing fn wrote is kept) or the commit's failure.
  virtual void RunBatch(const std::function<void()>& fn) = 0;
};

// Revoked client certificates.
class RevokedCertificateStore {
 public:
  virtual ~RevokedCertificateStore() = default;
  virtual void Create(const Context& ctx, models::RevokedCertificate& revocation) = 0;
  virtual bool IsRevoked(const Context& ctx, std::string_view serialNumber) = 0;
  virtual std::vector<models::RevokedCertificate> List(const Context& ctx) = 0;
};

// Roles, addressed by record identifier or slug.
class RoleStore {
 public:
  virtual ~RoleStore() = default;
  // Stores a new role; ErrDuplicate when a role with that slug exists (never replaces).
  virtual void Create(const Context& ctx, models::Role& role) = 0;
  // Removes the role Get finds for the argument; an absent role is no error.
  virtual void Delete(const Context& ctx, std::string_view idOrSlug) = 0;
  // The role whose id or slug equals the argument; ErrNotFound otherwise.
  virtual models::Role Get(const Context& ctx, std::string_view idOrSlug) = 0;
  virtual models::Role GetBySlug(const Context& ctx, std::string_view slug) = 0;
  virtual std::vector<models::Role> List(const Context& ctx) = 0;
  // Replaces the stored role (a changed slug moves it, in one transaction).
  virtual void Update(const Context& ctx, const models::Role& role) = 0;
  // A zero id becomes models::DeriveStableID(slug); stores it as the role of that slug.
  virtual void UpsertBySlug(const Context& ctx, models::Role& role) = 0;
};

// The routing canvas layout, one per tenant text (the empty tenant included).
class RoutingCanvasStore {
 public:
  virtual ~RoutingCanvasStore() = default;
  // ErrNotFound when none is stored for the tenant.
  virtual models::RoutingCanvasDoc Get(const Context& ctx, std::string_view tenantId) = 0;
  virtual void Upsert(const Context& ctx, models::RoutingCanvasDoc& layout) = 0;
};

// Service accounts.
class ServiceAccountStore {
 public:
  virtual ~ServiceAccountStore() = default;
  virtual int64_t Count(const Context& ctx) = 0;
  // Name required (InvalidArgument "Create: service account Name required"); ErrDuplicate
  // when another account has that name.
  virtual void Create(const Context& ctx, models::ServiceAccount& account) = 0;
  // Removes it; a text that is no identifier is ErrNotFound.
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::ServiceAccount Get(const Context& ctx, std::string_view id) = 0;
  virtual models::ServiceAccount GetByName(const Context& ctx, std::string_view name) = 0;
  virtual std::vector<models::ServiceAccount> List(const Context& ctx) = 0;
  // Zero id: InvalidArgument "Update: service account ID required"; ErrNotFound when absent;
  // ErrDuplicate when another account has the new name.
  virtual void Update(const Context& ctx, const models::ServiceAccount& account) = 0;
};

// Invitations.
class UserInviteStore {
 public:
  virtual ~UserInviteStore() = default;
  // tokenHash, email and expiresAt required (InvalidArgument each); ErrDuplicate on tokenHash.
  virtual void Create(const Context& ctx, models::UserInvite& invite) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  // The newest invitation (by createdAt) for exactly that e-mail; ErrNotFound when none.
  virtual models::UserInvite FindByEmail(const Context& ctx, std::string_view email) = 0;
  // Constant-time comparison of tokenHash; ErrNotFound otherwise.
  virtual models::UserInvite FindByHash(const Context& ctx, std::string_view digest) = 0;
  virtual models::UserInvite Get(const Context& ctx, std::string_view id) = 0;
  // Newest createdAt first.
  virtual std::vector<models::UserInvite> List(const Context& ctx) = 0;
  // Sets acceptedAt; ErrNotFound when absent.
  virtual void MarkAccepted(const Context& ctx, std::string_view id, Time at) = 0;
  // Sets revokedAt unless already set; ErrNotFound when absent.
  virtual void Revoke(const Context& ctx, std::string_view id, Time at) = 0;
};

// Local and provisioned users.
class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual int64_t Count(const Context& ctx) = 0;
  // ErrDuplicate when a stored user has exactly the same email.
  virtual void Create(const Context& ctx, models::User& user) = 0;
  virtual void Delete(const Context& ctx, std::string_view id) = 0;
  virtual models::User Get(const Context& ctx, std::string_view id) = 0;
  // Exact, case-sensitive e-mail match; ErrNotFound otherwise.
  virtual models::User GetByEmail(const Context& ctx, std::string_view email) = 0;
  virtual std::vector<models::User> List(const Context& ctx) = 0;
  // Replaces the stored user with the same id (MongoDB: checks and increments version,
  // ErrConflict when stale; the new version is written back).
  virtual void Update(const Context& ctx, models::User& user) = 0;
  // Update and the audit record of the change (as AuditLogStore::Create, which fills a zero id
  // and createdAt) in one transaction: after a failure or a crash both or neither are stored.
  virtual void UpdateWithAudit(const Context& ctx, models::User& user, models::AuditLog& entry) = 0;
};

// The storage interface: 27 sub-store accessors and four whole-store operations.
class DataStore {
 public:
  virtual ~DataStore() = default;

  virtual APITokenStore& APITokens() = 0;
  virtual AlertNotificationStore& AlertNotifications() = 0;
  virtual AlertRuleStore& AlertRules() = 0;
  virtual AuditLogStore& AuditLogs() = 0;
  // "bolt" or "mongodb".
  virtual std::string BackendName() const = 0;
  virtual CACertificateStore& CACertificates() = 0;
  virtual ClaimMappingStore& ClaimMappings() = 0;
  // Stops background work, then releases the file or connection. Waits for operations in
  // progress; operations after Close fail with Error(kFailedPrecondition). Called once.
  virtual void Close(const Context& ctx) = 0;
  virtual CollectorConfigStore& CollectorConfigs() = 0;
  virtual CollectorEventStore& CollectorEvents() = 0;
  virtual CollectorGroupStore& CollectorGroups() = 0;
  virtual CollectorMetricStore& CollectorMetrics() = 0;
  virtual CollectorStore& Collectors() = 0;
  virtual ComponentThroughputStore& ComponentThroughput() = 0;
  virtual ConfigPushJobStore& ConfigPushJobs() = 0;
  virtual DestinationStore& Destinations() = 0;
  virtual EnrollmentTokenStore& EnrollmentTokens() = 0;
  virtual GitSettingsStore& GitSettings() = 0;
  virtual NotificationChannelStore& NotificationChannels() = 0;
  virtual OTLPTokenStore& OTLPTokens() = 0;
  // Succeeds when the store can serve requests; throws otherwise.
  virtual void Ping(const Context& ctx) = 0;
  virtual PipelineVersionStore& PipelineVersions() = 0;
  virtual ProcessorTemplateStore& ProcessorTemplates() = 0;
  virtual RevokedCertificateStore& RevokedCertificates() = 0;
  virtual RoleStore& Roles() = 0;
  virtual RoutingCanvasStore& RoutingCanvases() = 0;
  // Runs fn once with a context derived from ctx and rethrows what fn throws. MongoDB on a
  // replica set commits fn's writes together (and may run fn again on a transient error);
  // elsewhere each write takes effect on its own. fn must be safe to repeat.
  virtual void RunInTransaction(const Context& ctx,
                                const std::function<void(const Context&)>& fn) = 0;
  virtual ServiceAccountStore& ServiceAccounts() = 0;
  virtual SourceStore& Sources() = 0;
  virtual UserInviteStore& UserInvites() = 0;
  virtual UserStore& Users() = 0;
};

}  // namespace dovretan::store
