// The sub-stores of the MongoDB store that are not built yet: every operation throws
// Error(kUnimplemented) "mongodb: <Store.Operation> is not implemented yet". Each one is
// replaced by its real sub-store as that lands.
#include "server/internal/store/mongo/substores.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace dovretan::store::mongo {

// Turns each operation of a group of store interfaces into the same kind of exception. A method
// hands its own label to Unbuilt, which builds the message and throws, so control does not come
// back and no argument is read or changed. That is why the value-returning methods have no return
// statement: if Unbuilt could return, they would run off their end, which is undefined behaviour.
// The classes hold no state and are local to this file; the factory functions at the end create
// them without a MongoStore, and no database is contacted.
void Unbuilt(std::string_view operation) {
  // The explicit std::string is needed to join a string_view with +. "APIToken.Get" becomes
  // "mongodb: APIToken.Get is not implemented yet".
  throw Error::Unimplemented("mongodb: " + std::string(operation) + " is not implemented yet");
}

namespace {

// Labels are the interface name without "Store", a dot and the method name. They are plain text
// that the compiler does not compare with the method, so a renamed or copied method needs its
// label changed by hand.
class UnbuiltAPITokenStore final : public APITokenStore {
 public:
  // token is a mutable reference, but it comes back exactly as passed: a caller that catches the
  // error must not expect an id or any other field to be filled in.
  void Create(const Context& ctx, models::APIToken& token) override { Unbuilt("APIToken.Create"); }
  // The outcome is the same for every digest. The error kind is unimplemented, so code that
  // handles only a not-found error will not catch it as one.
  models::APIToken FindByHash(const Context& ctx, std::string_view digest) override {
    Unbuilt("APIToken.FindByHash");
  }
  models::APIToken Get(const Context& ctx, std::string_view id) override {
    Unbuilt("APIToken.Get");
  }
  std::vector<models::APIToken> ListByServiceAccount(const Context& ctx,
                                                     std::string_view serviceAccountId) override {
    Unbuilt("APIToken.ListByServiceAccount");
  }
  // Returning quietly would tell the caller that the token had been revoked. The exception is the
  // only sign that nothing happened, so it should not be swallowed.
  void Revoke(const Context& ctx, std::string_view id) override { Unbuilt("APIToken.Revoke"); }
  void RevokeAllByServiceAccount(const Context& ctx, std::string_view serviceAccountId) override {
    Unbuilt("APIToken.RevokeAllByServiceAccount");
  }
  void UpdateLastUsed(const Context& ctx, std::string_view id, Time at) override {
    Unbuilt("APIToken.UpdateLastUsed");
  }
};

// override ties each signature to the interface: if a parameter changes there, this class stops
// compiling until it follows.
class UnbuiltAlertNotificationStore final : public AlertNotificationStore {
 public:
  // An empty map would read as "no notifications"; the throw keeps that answer apart from "cannot
  // be counted".
  std::map<std::string, int64_t> CountByStatus(const Context& ctx) override {
    Unbuilt("AlertNotification.CountByStatus");
  }
  void Create(const Context& ctx, models::AlertNotification& notification) override {
    Unbuilt("AlertNotification.Create");
  }
  models::AlertNotification FindFiringByRule(const Context& ctx, std::string_view ruleId,
                                             std::string_view collectorId) override {
    Unbuilt("AlertNotification.FindFiringByRule");
  }
  models::AlertNotification Get(const Context& ctx, std::string_view id) override {
    Unbuilt("AlertNotification.Get");
  }
  // opts is not looked at, so invalid options and valid ones end in the same error.
  std::vector<models::AlertNotification> List(const Context& ctx,
                                              const AlertNotificationListOpts& opts) override {
    Unbuilt("AlertNotification.List");
  }
  void Update(const Context& ctx, const models::AlertNotification& notification) override {
    Unbuilt("AlertNotification.Update");
  }
};

// The three lookups return lists, where an empty vector would be a believable answer meaning that
// no rule applies. Throwing forces the caller to deal with the difference.
class UnbuiltAlertRuleStore final : public AlertRuleStore {
 public:
  std::vector<models::AlertRule> FindAllEnabled(const Context& ctx) override {
    Unbuilt("AlertRule.FindAllEnabled");
  }
  std::vector<models::AlertRule> FindByPipeline(const Context& ctx,
                                                std::string_view pipelineId) override {
    Unbuilt("AlertRule.FindByPipeline");
  }
  std::vector<models::AlertRule> FindEnabledByPipeline(const Context& ctx,
                                                       std::string_view pipelineId) override {
    Unbuilt("AlertRule.FindEnabledByPipeline");
  }
  // Neither the stored rules nor the vector passed in is altered, so there is no half-done
  // replacement to undo after the error.
  void ReplaceForPipeline(const Context& ctx, std::string_view pipelineId,
                          std::vector<models::AlertRule>& rules) override {
    Unbuilt("AlertRule.ReplaceForPipeline");
  }
};

// Code that writes an audit entry as part of another action sees that action interrupted here,
// unless it catches the error around Create.
class UnbuiltAuditLogStore final : public AuditLogStore {
 public:
  void Create(const Context& ctx, models::AuditLog& entry) override { Unbuilt("AuditLog.Create"); }
  std::vector<std::string> DistinctActions(const Context& ctx) override {
    Unbuilt("AuditLog.DistinctActions");
  }
  AuditLogPage List(const Context& ctx, const AuditLogListOpts& opts) override {
    Unbuilt("AuditLog.List");
  }
};

// Reading and writing fail alike, so a caller cannot create a mapping and only later find that it
// cannot be read back.
class UnbuiltClaimMappingStore final : public ClaimMappingStore {
 public:
  void Create(const Context& ctx, models::ClaimMapping& mapping) override {
    Unbuilt("ClaimMapping.Create");
  }
  // Throws for any id, including an empty or malformed one; it does not act as a harmless no-op
  // for an entry that does not exist.
  void Delete(const Context& ctx, std::string_view id) override { Unbuilt("ClaimMapping.Delete"); }
  models::ClaimMapping Get(const Context& ctx, std::string_view id) override {
    Unbuilt("ClaimMapping.Get");
  }
  std::vector<models::ClaimMapping> List(const Context& ctx) override {
    Unbuilt("ClaimMapping.List");
  }
  void Update(const Context& ctx, const models::ClaimMapping& mapping) override {
    Unbuilt("ClaimMapping.Update");
  }
};

class UnbuiltCollectorConfigStore final : public CollectorConfigStore {
 public:
  void Create(const Context& ctx, models::CollectorConfig& config) override {
    Unbuilt("CollectorConfig.Create");
  }
  // limit is not examined, so zero and negative values lead to the same exception as a normal
  // limit.
  std::vector<models::CollectorConfig> FindByCollector(const Context& ctx,
                                                       std::string_view collectorId,
                                                       int64_t limit) override {
    Unbuilt("CollectorConfig.FindByCollector");
  }
  models::CollectorConfig FindByHash(const Context& ctx, std::string_view collectorId,
                                     std::string_view hash) override {
    Unbuilt("CollectorConfig.FindByHash");
  }
  models::CollectorConfig FindLatest(const Context& ctx, std::string_view collectorId) override {
    Unbuilt("CollectorConfig.FindLatest");
  }
  // Four neighbouring parameters share the type string_view, so swapped arguments would compile
  // without complaint. The order collectorId, hash, status, message is fixed by the interface.
  void UpdateStatus(const Context& ctx, std::string_view collectorId, std::string_view hash,
                    std::string_view status, std::string_view message, Time appliedAt) override {
    Unbuilt("CollectorConfig.UpdateStatus");
  }
};

// Results here are of type Map rather than a models type, and the class has lookups only, with no
// operation that writes.
class UnbuiltCollectorGroupStore final : public CollectorGroupStore {
 public:
  Map FindByCollectorID(const Context& ctx, std::string_view collectorId) override {
    Unbuilt("CollectorGroup.FindByCollectorID");
  }
  Map Get(const Context& ctx, std::string_view id) override { Unbuilt("CollectorGroup.Get"); }
  std::vector<Map> List(const Context& ctx) override { Unbuilt("CollectorGroup.List"); }
};

class UnbuiltCollectorMetricStore final : public CollectorMetricStore {
 public:
  void Create(const Context& ctx, models::CollectorMetricDoc& sample) override {
    Unbuilt("CollectorMetric.Create");
  }
  // A zero since gets no special treatment here, unlike in the throughput store, where it means no
  // lower bound.
  std::vector<models::CollectorMetricDoc> FindByCollector(const Context& ctx,
                                                          std::string_view collectorId,
                                                          Time since) override {
    Unbuilt("CollectorMetric.FindByCollector");
  }
};

class UnbuiltConfigPushJobStore final : public ConfigPushJobStore {
 public:
  // Gives no count at all rather than 0, which a caller could take to mean that the collector has
  // never completed a job.
  int64_t CountCompletedForCollector(const Context& ctx, std::string_view collectorId) override {
    Unbuilt("ConfigPushJob.CountCompletedForCollector");
  }
  void Create(const Context& ctx, models::ConfigPushJob& job) override {
    Unbuilt("ConfigPushJob.Create");
  }
  // An empty statuses list throws too. There is no early return for empty input like the one
  // AggregateByEntityIDs has in the throughput store.
  std::vector<models::ConfigPushJob> FindByCollectorAndStatus(
      const Context& ctx, std::string_view collectorId,
      const std::vector<std::string>& statuses) override {
    Unbuilt("ConfigPushJob.FindByCollectorAndStatus");
  }
  std::vector<models::ConfigPushJob> FindPendingRetries(const Context& ctx, Time now) override {
    Unbuilt("ConfigPushJob.FindPendingRetries");
  }
  models::ConfigPushJob Get(const Context& ctx, std::string_view id) override {
    Unbuilt("ConfigPushJob.Get");
  }
  void UpdateStatus(const Context& ctx, std::string_view id, std::string_view status) override {
    Unbuilt("ConfigPushJob.UpdateStatus");
  }
  // jobId comes before collectorId, and both are string_view, so the compiler cannot notice an
  // exchange of the two.
  void UpdateTargetStatus(const Context& ctx, std::string_view jobId, std::string_view collectorId,
                          const TargetStatusUpdate& update) override {
    Unbuilt("ConfigPushJob.UpdateTargetStatus");
  }
};

// Has the same six operations as the source class below, but the interfaces are separate types and
// the labels differ, so the message shows which of the two was called.
class UnbuiltDestinationStore final : public DestinationStore {
 public:
  void Create(const Context& ctx, models::Destination& entry) override {
    Unbuilt("Destination.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override { Unbuilt("Destination.Delete"); }
  models::Destination Get(const Context& ctx, std::string_view id) override {
    Unbuilt("Destination.Get");
  }
  std::vector<models::Destination> List(const Context& ctx) override {
    Unbuilt("Destination.List");
  }
  void Update(const Context& ctx, const models::Destination& entry) override {
    Unbuilt("Destination.Update");
  }
  // Neither the insert nor the update half takes place, and entry keeps the values it came with.
  void UpsertByName(const Context& ctx, models::Destination& entry) override {
    Unbuilt("Destination.UpsertByName");
  }
};

class UnbuiltSourceStore final : public SourceStore {
 public:
  void Create(const Context& ctx, models::Source& entry) override { Unbuilt("Source.Create"); }
  void Delete(const Context& ctx, std::string_view id) override { Unbuilt("Source.Delete"); }
  models::Source Get(const Context& ctx, std::string_view id) override { Unbuilt("Source.Get"); }
  std::vector<models::Source> List(const Context& ctx) override { Unbuilt("Source.List"); }
  void Update(const Context& ctx, const models::Source& entry) override {
    Unbuilt("Source.Update");
  }
  void UpsertByName(const Context& ctx, models::Source& entry) override {
    Unbuilt("Source.UpsertByName");
  }
};

// Creating a token and looking one up both throw, so no enrollment can be completed through this
// store.
class UnbuiltEnrollmentTokenStore final : public EnrollmentTokenStore {
 public:
  void Create(const Context& ctx, models::EnrollmentToken& token) override {
    Unbuilt("EnrollmentToken.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override {
    Unbuilt("EnrollmentToken.Delete");
  }
  models::EnrollmentToken FindByToken(const Context& ctx, std::string_view presented) override {
    Unbuilt("EnrollmentToken.FindByToken");
  }
  models::EnrollmentToken Get(const Context& ctx, std::string_view id) override {
    Unbuilt("EnrollmentToken.Get");
  }
  std::vector<models::EnrollmentToken> List(const Context& ctx) override {
    Unbuilt("EnrollmentToken.List");
  }
  // id names the token and usedBy the one using it; both are string_view, so their order matters
  // at the call.
  void MarkUsed(const Context& ctx, std::string_view id, std::string_view usedBy) override {
    Unbuilt("EnrollmentToken.MarkUsed");
  }
};

class UnbuiltNotificationChannelStore final : public NotificationChannelStore {
 public:
  void Create(const Context& ctx, models::NotificationChannel& channel) override {
    Unbuilt("NotificationChannel.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override {
    Unbuilt("NotificationChannel.Delete");
  }
  models::NotificationChannel Get(const Context& ctx, std::string_view id) override {
    Unbuilt("NotificationChannel.Get");
  }
  std::vector<models::NotificationChannel> List(const Context& ctx) override {
    Unbuilt("NotificationChannel.List");
  }
  // Has a label of its own instead of calling List, so the message names the operation the caller
  // really used.
  std::vector<models::NotificationChannel> ListEnabled(const Context& ctx) override {
    Unbuilt("NotificationChannel.ListEnabled");
  }
  void Update(const Context& ctx, const models::NotificationChannel& channel) override {
    Unbuilt("NotificationChannel.Update");
  }
};

// Tokens pass through this interface as plain strings. No method returns an empty string on
// failure, so a caller cannot mistake one for a minted token or a verified result.
class UnbuiltOTLPTokenStore final : public OTLPTokenStore {
 public:
  std::vector<models::OTLPToken> ListByCollector(const Context& ctx,
                                                 std::string_view collectorId) override {
    Unbuilt("OTLPToken.ListByCollector");
  }
  std::string Mint(const Context& ctx, std::string_view collectorId, Duration lifetime) override {
    Unbuilt("OTLPToken.Mint");
  }
  void Revoke(const Context& ctx, std::string_view collectorId) override {
    Unbuilt("OTLPToken.Revoke");
  }
  // Does not go through Revoke or Mint, so the message says RotateAndMint and a token already in
  // use is not affected by the failed call.
  std::string RotateAndMint(const Context& ctx, std::string_view collectorId,
                            Duration lifetime) override {
    Unbuilt("OTLPToken.RotateAndMint");
  }
  // Every token ends in the unimplemented error, whether well formed or not. A caller should not
  // report this as a token that was checked and rejected.
  std::string Verify(const Context& ctx, std::string_view rawToken) override {
    Unbuilt("OTLPToken.Verify");
  }
};

class UnbuiltPipelineVersionStore final : public PipelineVersionStore {
 public:
  void Create(const Context& ctx, models::PipelineVersion& version) override {
    Unbuilt("PipelineVersion.Create");
  }
  // The throw also reaches code that deletes versions as one step of a larger removal; steps done
  // before this call are not undone here.
  void DeleteByPipeline(const Context& ctx, std::string_view pipelineId) override {
    Unbuilt("PipelineVersion.DeleteByPipeline");
  }
  std::vector<models::PipelineVersion> FindByPipeline(const Context& ctx,
                                                      std::string_view pipelineId) override {
    Unbuilt("PipelineVersion.FindByPipeline");
  }
  // version is not checked for range, so zero or a negative number gives the same error as a
  // version that might exist.
  models::PipelineVersion FindByPipelineAndVersion(const Context& ctx, std::string_view pipelineId,
                                                   int64_t version) override {
    Unbuilt("PipelineVersion.FindByPipelineAndVersion");
  }
};

class UnbuiltProcessorTemplateStore final : public ProcessorTemplateStore {
 public:
  void Create(const Context& ctx, models::ProcessorTemplate& tmpl) override {
    Unbuilt("ProcessorTemplate.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override {
    Unbuilt("ProcessorTemplate.Delete");
  }
  models::ProcessorTemplate Get(const Context& ctx, std::string_view id) override {
    Unbuilt("ProcessorTemplate.Get");
  }
  // Lookup by slug has its own label, separate from Get by id, which tells the two apart in a log.
  models::ProcessorTemplate GetBySlug(const Context& ctx, std::string_view slug) override {
    Unbuilt("ProcessorTemplate.GetBySlug");
  }
  std::vector<models::ProcessorTemplate> List(const Context& ctx) override {
    Unbuilt("ProcessorTemplate.List");
  }
  void Update(const Context& ctx, const models::ProcessorTemplate& tmpl) override {
    Unbuilt("ProcessorTemplate.Update");
  }
  void UpsertBySlug(const Context& ctx, models::ProcessorTemplate& tmpl) override {
    Unbuilt("ProcessorTemplate.UpsertBySlug");
  }
};

class UnbuiltRevokedCertificateStore final : public RevokedCertificateStore {
 public:
  void Create(const Context& ctx, models::RevokedCertificate& revocation) override {
    Unbuilt("RevokedCertificate.Create");
  }
  // Throws instead of answering false. A caller that catches the error must not go on as if the
  // certificate had been found not revoked.
  bool IsRevoked(const Context& ctx, std::string_view serialNumber) override {
    Unbuilt("RevokedCertificate.IsRevoked");
  }
  std::vector<models::RevokedCertificate> List(const Context& ctx) override {
    Unbuilt("RevokedCertificate.List");
  }
};

class UnbuiltRoutingCanvasStore final : public RoutingCanvasStore {
 public:
  // A tenant without a layout cannot be recognised here, because the call throws for each tenantId
  // before any lookup.
  models::RoutingCanvasDoc Get(const Context& ctx, std::string_view tenantId) override {
    Unbuilt("RoutingCanvas.Get");
  }
  void Upsert(const Context& ctx, models::RoutingCanvasDoc& layout) override {
    Unbuilt("RoutingCanvas.Upsert");
  }
};

class UnbuiltServiceAccountStore final : public ServiceAccountStore {
 public:
  // Code that compares the count with zero, for example to decide on a first-time setup, never
  // gets a number to compare.
  int64_t Count(const Context& ctx) override { Unbuilt("ServiceAccount.Count"); }
  void Create(const Context& ctx, models::ServiceAccount& account) override {
    Unbuilt("ServiceAccount.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override {
    Unbuilt("ServiceAccount.Delete");
  }
  models::ServiceAccount Get(const Context& ctx, std::string_view id) override {
    Unbuilt("ServiceAccount.Get");
  }
  models::ServiceAccount GetByName(const Context& ctx, std::string_view name) override {
    Unbuilt("ServiceAccount.GetByName");
  }
  std::vector<models::ServiceAccount> List(const Context& ctx) override {
    Unbuilt("ServiceAccount.List");
  }
  void Update(const Context& ctx, const models::ServiceAccount& account) override {
    Unbuilt("ServiceAccount.Update");
  }
};

// Covers the whole life of an invite, from creation to acceptance or revocation, and every step
// throws, so an invite cannot get stuck between two states.
class UnbuiltUserInviteStore final : public UserInviteStore {
 public:
  void Create(const Context& ctx, models::UserInvite& invite) override {
    Unbuilt("UserInvite.Create");
  }
  void Delete(const Context& ctx, std::string_view id) override { Unbuilt("UserInvite.Delete"); }
  models::UserInvite FindByEmail(const Context& ctx, std::string_view email) override {
    Unbuilt("UserInvite.FindByEmail");
  }
  models::UserInvite FindByHash(const Context& ctx, std::string_view digest) override {
    Unbuilt("UserInvite.FindByHash");
  }
  models::UserInvite Get(const Context& ctx, std::string_view id) override {
    Unbuilt("UserInvite.Get");
  }
  std::vector<models::UserInvite> List(const Context& ctx) override { Unbuilt("UserInvite.List"); }
  // The time comes from the caller, as in Revoke below, and is dropped unread.
  void MarkAccepted(const Context& ctx, std::string_view id, Time at) override {
    Unbuilt("UserInvite.MarkAccepted");
  }
  void Revoke(const Context& ctx, std::string_view id, Time at) override {
    Unbuilt("UserInvite.Revoke");
  }
};

}  // namespace

// Takes no arguments, while NewComponentThroughputStore needs the MongoStore. Swapping in a
// sub-store that reads the database therefore means changing the call as well as the function
// name.
std::unique_ptr<APITokenStore> NewUnbuiltAPITokenStore() {
  return std::make_unique<UnbuiltAPITokenStore>();
}
// Creating the object succeeds; the error appears at the first operation. A program can thus start
// with these stores in place and fail only where one is used.
std::unique_ptr<AlertNotificationStore> NewUnbuiltAlertNotificationStore() {
  return std::make_unique<UnbuiltAlertNotificationStore>();
}
// The caller owns the result. Since the class has no fields, separate instances behave identically
// and share nothing.
std::unique_ptr<AlertRuleStore> NewUnbuiltAlertRuleStore() {
  return std::make_unique<UnbuiltAlertRuleStore>();
}
std::unique_ptr<AuditLogStore> NewUnbuiltAuditLogStore() {
  return std::make_unique<UnbuiltAuditLogStore>();
}
std::unique_ptr<ClaimMappingStore> NewUnbuiltClaimMappingStore() {
  return std::make_unique<UnbuiltClaimMappingStore>();
}
std::unique_ptr<CollectorConfigStore> NewUnbuiltCollectorConfigStore() {
  return std::make_unique<UnbuiltCollectorConfigStore>();
}
std::unique_ptr<CollectorGroupStore> NewUnbuiltCollectorGroupStore() {
  return std::make_unique<UnbuiltCollectorGroupStore>();
}
std::unique_ptr<CollectorMetricStore> NewUnbuiltCollectorMetricStore() {
  return std::make_unique<UnbuiltCollectorMetricStore>();
}
std::unique_ptr<ConfigPushJobStore> NewUnbuiltConfigPushJobStore() {
  return std::make_unique<UnbuiltConfigPushJobStore>();
}
std::unique_ptr<DestinationStore> NewUnbuiltDestinationStore() {
  return std::make_unique<UnbuiltDestinationStore>();
}
// Each factory returns the interface type its class derives from, so pairing it with the wrong
// class, such as the destination one here, would not compile.
std::unique_ptr<SourceStore> NewUnbuiltSourceStore() {
  return std::make_unique<UnbuiltSourceStore>();
}
std::unique_ptr<EnrollmentTokenStore> NewUnbuiltEnrollmentTokenStore() {
  return std::make_unique<UnbuiltEnrollmentTokenStore>();
}
std::unique_ptr<NotificationChannelStore> NewUnbuiltNotificationChannelStore() {
  return std::make_unique<UnbuiltNotificationChannelStore>();
}
std::unique_ptr<OTLPTokenStore> NewUnbuiltOTLPTokenStore() {
  return std::make_unique<UnbuiltOTLPTokenStore>();
}
std::unique_ptr<PipelineVersionStore> NewUnbuiltPipelineVersionStore() {
  return std::make_unique<UnbuiltPipelineVersionStore>();
}
std::unique_ptr<ProcessorTemplateStore> NewUnbuiltProcessorTemplateStore() {
  return std::make_unique<UnbuiltProcessorTemplateStore>();
}
std::unique_ptr<RevokedCertificateStore> NewUnbuiltRevokedCertificateStore() {
  return std::make_unique<UnbuiltRevokedCertificateStore>();
}
std::unique_ptr<RoutingCanvasStore> NewUnbuiltRoutingCanvasStore() {
  return std::make_unique<UnbuiltRoutingCanvasStore>();
}
std::unique_ptr<ServiceAccountStore> NewUnbuiltServiceAccountStore() {
  return std::make_unique<UnbuiltServiceAccountStore>();
}
// Only the interface leaves this file, so callers cannot name the class or depend on it, and it
// can be replaced without changing code that uses the pointer.
std::unique_ptr<UserInviteStore> NewUnbuiltUserInviteStore() {
  return std::make_unique<UnbuiltUserInviteStore>();
}

}  // namespace dovretan::store::mongo
