// Grafana Alloy's remote configuration: the service collector.v1.CollectorService (GetConfig,
// RegisterCollector, UnregisterCollector) served over Connect under
// "/collector.v1.CollectorService/".
//
// Every call comes through the collector bearer authentication (OTLPBearerAuth), which puts the
// token's collector id into the request context; that id is the caller, whatever id the request
// message names (a differing one is only logged). A collector whose record is deregistered is
// refused on every method, and GetConfig also refuses one without a record.
//
// GetConfig generates the caller's configuration afresh from the published tree (the production
// clone, named by the BasePathFunc) and answers it with its hash, or only the hash with
// not_modified when the caller already has it. Each poll is the collector's contact: its
// lastSeenAt is refreshed (at most once per `contact_interval`) and an "offline" status becomes
// "healthy" again. RegisterCollector creates the record of a new Alloy collector (event
// "remotecfg_registered") or refreshes an existing one. UnregisterCollector, which Alloy sends at
// every shutdown, only records the event "remotecfg_unregistered": the collector stays enrolled
// and its token keeps working.
//
// Errors are dovretan::Error values that the Connect layer turns into Connect errors:
// Unauthenticated for identity problems, Internal for store and generation failures.
//
// The service keeps no state of its own; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/api/http.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/connect/connect.h"
#include "server/internal/proto/collector.pb.h"
#include "server/internal/store/store.h"

namespace dovretan::remotecfg {

// The service's mount path.
inline constexpr std::string_view kServicePath = "/collector.v1.CollectorService/";

// The path of the tree to generate from, asked per request. Throws when it cannot be told.
using BasePathFunc = std::function<std::string(const Context& ctx)>;

// The published tree: the production clone named by the stored git settings, else `configured`
// (git.productionClonePath). A failed settings read other than NotFound is thrown.
BasePathFunc PublishedTree(store::DataStore& ds, std::string configured);

struct ServiceOptions {
  std::shared_ptr<const Clock> clock;  // the system clock when null
  // A poll refreshes lastSeenAt only when the stored one is older than this.
  Duration contact_interval = std::chrono::seconds(10);
};

class Service {
 public:
  // ds must outlive the service.
  Service(store::DataStore& ds, BasePathFunc base_path, ServiceOptions options = {});

  // The service's mount path and its Connect handler (which keeps a reference to this service).
  std::pair<std::string, api::Handler> Handler(connect::HandlerOptions options = {}) const;

  // The caller's configuration. Unauthenticated "collector <id> is no longer enrolled" when its
  // record is missing, unreadable or deregistered; InvalidArgument for an id that cannot be a
  // directory name; Internal "render config: ..." when the published tree, or the collector's
  // folder in it, is missing or generation fails.
  collector::v1::GetConfigResponse GetConfig(const Context& ctx,
                                             const collector::v1::GetConfigRequest& req) const;
  // Creates or refreshes the caller's record. Unauthenticated for a deregistered collector;
  // Internal "touch collector: ..." / "create collector: ..." when the write fails.
  collector::v1::RegisterCollectorResponse RegisterCollector(
      const Context& ctx, const collector::v1::RegisterCollectorRequest& req) const;
  // Records the event only. Unauthenticated for a deregistered collector; Internal
  // "unregister: audit event: ..." when the event cannot be written.
  collector::v1::UnregisterCollectorResponse UnregisterCollector(
      const Context& ctx, const collector::v1::UnregisterCollectorRequest& req) const;

 private:
  // The record of id, or nullopt when it cannot be read.
  std::optional<models::Collector> Record(const Context& ctx, const std::string& id) const;
  // Refreshes lastSeenAt (and an "offline" status) of a polling collector; never throws.
  void Contact(const Context& ctx, const models::Collector& record) const;

  store::DataStore& ds_;
  const BasePathFunc base_path_;
  const ServiceOptions options_;
  const std::shared_ptr<const Clock> clock_;
};

// The collector id the bearer authentication put into ctx. Unauthenticated "missing
// bearer-resolved collector id" when there is none; a differing non-empty request id is logged.
std::string AuthedCollectorID(const Context& ctx, std::string_view request_id,
                              std::string_view method);

// The configuration text of a generation: a single configuration text without files as it is;
// otherwise every file in name order as "// --- <name> ---\n<text>", separated by two line
// breaks.
std::string ConcatAlloyFiles(const configgen::GenerateResult& result);

// The SHA-256 of text as 64 lowercase hex characters.
std::string HashConfig(std::string_view text);

// Writes one collector event; a failure is logged and swallowed.
void AuditRemotecfgEvent(const Context& ctx, store::DataStore& ds, const std::string& collector_id,
                         const std::string& type, models::Map metadata, const std::string& message);

}  // namespace dovretan::remotecfg
