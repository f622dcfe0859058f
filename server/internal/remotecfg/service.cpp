/*
 * Answers the three remote configuration calls of an Alloy collector, working from the store's
 * records and a configuration tree on disk. Each call first takes the caller's id from the request
 * context, then reads that collector's record and turns a deregistered one away before writing
 * anything. A configuration poll goes on to note the contact, render the tree to one text and
 * compare its hash with the one the caller sent. The free functions at the end hold the steps that
 * need no service object: identity, joining files, hashing and the audit event.
 */
#include "server/internal/remotecfg/service.h"

#include <filesystem>

#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/logging/logging.h"

namespace dovretan::remotecfg {

namespace fs = std::filesystem;
using collector::v1::GetConfigRequest;
using collector::v1::GetConfigResponse;
using collector::v1::RegisterCollectorRequest;
using collector::v1::RegisterCollectorResponse;
using collector::v1::UnregisterCollectorRequest;
using collector::v1::UnregisterCollectorResponse;

namespace {

constexpr const char* kRegistered = "remotecfg_registered";
constexpr const char* kUnregistered = "remotecfg_unregistered";

Error NotEnrolled(const std::string& id) {
  return Error::Unauthenticated("collector " + id + " is no longer enrolled");
}

// False only when the lookup says the path does not exist or is no directory.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The request's attributes: local_attributes, or the older attributes field when empty.
models::Map Attributes(const RegisterCollectorRequest& req) {
  // The two fields are not merged: one entry in local_attributes is enough for the older field to
  // be ignored.
  const auto& attrs = req.local_attributes().empty() ? req.attributes() : req.local_attributes();
  models::Map out = models::Map::object();
  for (const auto& [k, v] : attrs) out[k] = v;
  return out;
}

}  // namespace

// The settings are read on each call of the returned function, so a changed clone path takes
// effect at the next poll without a restart. When no settings are stored, the default-constructed
// document goes on together with the configured path. The function holds ds by reference, so ds
// must outlive it.
BasePathFunc PublishedTree(store::DataStore& ds, std::string configured) {
  return [&ds, configured = std::move(configured)](const Context& ctx) {
    models::GitSettingsDoc settings;
    try {
      settings = ds.GitSettings().Get(ctx);
    } catch (const Error& e) {
      if (!e.IsNotFound()) throw e.Wrap("read git settings");
    }
    return configgen::PublishedTree(settings, configured);
  };
}

// The clock is chosen from the member options_, since the parameter has been moved from by then.
// This relies on options_ being declared before clock_ in the class.
Service::Service(store::DataStore& ds, BasePathFunc base_path, ServiceOptions options)
    : ds_(ds),
      base_path_(std::move(base_path)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock::Default()) {}

// The returned handler shares ownership of the Connect handler, but the method lambdas inside it
// hold a bare this, so the service must outlive the handler.
std::pair<std::string, api::Handler> Service::Handler(connect::HandlerOptions options) const {
  auto h = std::make_shared<connect::ServiceHandler>(
      GetConfigRequest::descriptor()->file()->FindServiceByName("CollectorService"), options);
  h->Unary<GetConfigRequest, GetConfigResponse>(
      "GetConfig",
      [this](const Context& ctx, const GetConfigRequest& r) { return GetConfig(ctx, r); });
  h->Unary<RegisterCollectorRequest, RegisterCollectorResponse>(
      "RegisterCollector", [this](const Context& ctx, const RegisterCollectorRequest& r) {
        return RegisterCollector(ctx, r);
      });
  h->Unary<UnregisterCollectorRequest, UnregisterCollectorResponse>(
      "UnregisterCollector", [this](const Context& ctx, const UnregisterCollectorRequest& r) {
        return UnregisterCollector(ctx, r);
      });
  return {h->Path(), [h](api::Request& req, api::Response& res) { h->Serve(req, res); }};
}

std::optional<models::Collector> Service::Record(const Context& ctx, const std::string& id) const {
  try {
    return ds_.Collectors().Get(ctx, id);
  } catch (const std::exception& e) {
    // A request that has ended stops here with its own error. As nullopt it would look like a
    // missing record, and GetConfig would tell the collector that it is no longer enrolled.
    if (ctx.Done()) ctx.ThrowIfDone();
    logging::Warn("remotecfg: collector record read failed",
                  {{"collectorId", id}, {"err", e.what()}});
    return std::nullopt;
  }
}

// Saves a store write on most quick polls. With the default interval of 10 s and a stored contact
// at 12:00:00, a poll at 12:00:04 writes nothing and one at 12:00:10 writes, because the
// difference is no longer below the interval. An offline collector is written at once, whatever
// its last contact.
void Service::Contact(const Context& ctx, const models::Collector& record) const {
  const Time now = clock_->Now();
  const bool offline = record.status == "offline";
  // A stored time later than now does not count as fresh, so after the clock was set back the next
  // poll overwrites it instead of waiting for the clock to catch up.
  const bool fresh = record.lastSeenAt && *record.lastSeenAt <= now &&
                     now - *record.lastSeenAt < options_.contact_interval;
  if (fresh && !offline) return;
  store::FieldMap fields{{"lastSeenAt", now}};
  if (offline) fields["status"] = std::string("healthy");
  try {
    ds_.Collectors().UpdateFields(ctx, record.collectorId, fields);
  } catch (const std::exception& e) {
    // The poll is still answered. The stored time stays old, so a later poll tries the write
    // again.
    logging::Warn("remotecfg.GetConfig: last contact update failed",
                  {{"collectorId", record.collectorId}, {"err", e.what()}});
  }
}

GetConfigResponse Service::GetConfig(const Context& ctx, const GetConfigRequest& req) const {
  const std::string id = AuthedCollectorID(ctx, req.id(), "GetConfig");
  std::optional<models::Collector> record = Record(ctx, id);
  if (!record || record->deregistered) {
    logging::Warn("remotecfg.GetConfig: collector record missing for authed id",
                  {{"collectorId", id},
                   {"err", record ? "collector is deregistered" : "collector record not found"}});
    throw NotEnrolled(id);
  }
  // Comes before generation, so a collector whose configuration fails to render still counts as
  // seen.
  Contact(ctx, *record);
  // The id names a directory of the tree: anything but one path element is refused first.
  gitops::ValidatePathID(id, "collector id");

  configgen::GenerateResult gen;
  try {
    const std::string tree = base_path_(ctx);
    // Both NotFound errors are caught below and reach the caller as Internal with the "render
    // config: " prefix. The id check above stands outside the try block and keeps its own error
    // type.
    if (!IsDir(tree)) throw Error::NotFound("published configuration tree is missing");
    if (!IsDir(fs::path(tree) / "collectors" / id)) {
      throw Error::NotFound("collector " + id + " has no published configuration");
    }
    gen = configgen::GenerateBroadcastConfig(ctx, &ds_, id, tree, {});
  } catch (const std::exception& e) {
    logging::Error("remotecfg.GetConfig: generator failed",
                   {{"collectorId", id}, {"err", e.what()}});
    throw Error::Internal(std::string("render config: ") + e.what());
  }
  const std::string text = ConcatAlloyFiles(gen);
  const std::string hash = HashConfig(text);

  GetConfigResponse out;
  out.set_hash(hash);
  // A caller that sends no hash gets the full text. The hash is set in either case, so the caller
  // can send it with its next poll.
  if (!req.hash().empty() && req.hash() == hash) {
    out.set_not_modified(true);
    logging::Debug("remotecfg.GetConfig: cache hit", {{"collectorId", id}, {"hash", hash}});
    return out;
  }
  logging::Info(
      "remotecfg.GetConfig: shipped",
      {{"collectorId", id}, {"hash", hash}, {"bytes", text.size()}, {"files", gen.Files.size()}});
  out.set_content(text);
  return out;
}

RegisterCollectorResponse Service::RegisterCollector(const Context& ctx,
                                                     const RegisterCollectorRequest& req) const {
  const std::string id = AuthedCollectorID(ctx, req.id(), "RegisterCollector");
  const std::string name = req.name().empty() ? id : req.name();
  std::optional<models::Collector> record = Record(ctx, id);
  const Time now = clock_->Now();
  if (record) {
    if (record->deregistered) throw NotEnrolled(id);
    store::FieldMap fields{{"lastSeenAt", now}, {"updatedAt", now}};
    // Compares the request's own name, not the fallback to the id, so a registration without a
    // name leaves the stored name alone.
    if (!req.name().empty() && req.name() != record->name) fields["name"] = req.name();
    try {
      ds_.Collectors().UpdateFields(ctx, id, fields);
    } catch (const Error& e) {
      throw Error::Internal(std::string("touch collector: ") + e.what());
    }
    logging::Debug("remotecfg.RegisterCollector: re-registration",
                   {{"collectorId", id}, {"name", name}});
    return {};
  }
  models::Collector c;
  c.id = ObjectID::New();
  c.collectorId = id;
  c.name = name;
  c.managementMode = "alloy-remotecfg";
  c.environment = "production";
  // Polls do not change this status: Contact only replaces "offline".
  c.status = "bootstrapping";
  c.collectorType = "alloy";
  c.connectionProtocol = "remotecfg";
  c.lastSeenAt = now;
  c.connectedSince = now;
  c.tags = std::vector<std::string>{};
  c.processors = std::vector<models::ProcessorRef>{};
  c.createdAt = now;
  c.updatedAt = now;
  try {
    ds_.Collectors().Create(ctx, c);
  } catch (const Error& e) {
    throw Error::Internal(std::string("create collector: ") + e.what());
  }
  // Runs after the record was created, and a failure to write the event is swallowed, so the
  // registration stands without it. The attributes are kept in this event only, not in the record.
  AuditRemotecfgEvent(
      ctx, ds_, id, kRegistered,
      {{"managementMode", "alloy-remotecfg"}, {"name", name}, {"attributes", Attributes(req)}},
      "Alloy collector registered via remotecfg");
  logging::Info("remotecfg.RegisterCollector: new collector",
                {{"collectorId", id}, {"name", name}});
  return {};
}

UnregisterCollectorResponse Service::UnregisterCollector(
    const Context& ctx, const UnregisterCollectorRequest& req) const {
  const std::string id = AuthedCollectorID(ctx, req.id(), "UnregisterCollector");
  std::optional<models::Collector> record = Record(ctx, id);
  if (record && record->deregistered) throw NotEnrolled(id);
  models::CollectorEvent ev;
  ev.id = ObjectID::New();
  ev.collectorId = id;
  ev.type = kUnregistered;
  ev.message = "Alloy collector unregistered via remotecfg";
  ev.metadata = models::Map::object();
  ev.createdAt = clock_->Now();
  // Written directly instead of through AuditRemotecfgEvent, which would swallow a failure: the
  // event is this call's only effect, so the caller must learn when it was not stored.
  try {
    ds_.CollectorEvents().Create(ctx, ev);
  } catch (const Error& e) {
    throw Error::Internal(std::string("unregister: audit event: ") + e.what());
  }
  logging::Info("remotecfg.UnregisterCollector: complete", {{"collectorId", id}});
  return {};
}

std::string AuthedCollectorID(const Context& ctx, std::string_view request_id,
                              std::string_view method) {
  std::string id = api::middleware::OTLPCollectorIDFromContext(ctx);
  if (id.empty()) {
    logging::Warn("remotecfg: missing bearer-resolved CollectorID in ctx",
                  {{"rpc", method}, {"reqId", request_id}});
    throw Error::Unauthenticated("missing bearer-resolved collector id");
  }
  // The differing id is logged but has no influence on the result, so a collector cannot reach
  // another's configuration by naming it.
  if (!request_id.empty() && request_id != id) {
    logging::Warn("remotecfg: req.id differs from bearer-resolved id",
                  {{"rpc", method}, {"reqId", request_id}, {"authedId", id}});
  }
  return id;
}

// Files "a" with text "x" and "b" with text "y" give "// --- a ---\nx\n\n// --- b ---\ny". The
// ascending order keeps the text, and so its hash, the same for the same files. Since names are
// part of the text, renaming a file changes the hash too, and collectors fetch the configuration
// again.
std::string ConcatAlloyFiles(const configgen::GenerateResult& result) {
  if (result.Files.empty()) return result.Config;
  std::string out;
  for (const auto& [name, text] : result.Files) {  // std::map: ascending names
    if (!out.empty()) out += "\n\n";
    out += "// --- " + name + " ---\n";
    out += text;
  }
  return out;
}

std::string HashConfig(std::string_view text) { return Sha256Hex(text); }

void AuditRemotecfgEvent(const Context& ctx, store::DataStore& ds, const std::string& collector_id,
                         const std::string& type, models::Map metadata,
                         const std::string& message) {
  models::CollectorEvent ev;
  ev.id = ObjectID::New();
  ev.collectorId = collector_id;
  ev.type = type;
  ev.message = message;
  ev.metadata = std::move(metadata);
  ev.createdAt = Time::Now();
  try {
    ds.CollectorEvents().Create(ctx, ev);
  } catch (const std::exception& e) {
    logging::Warn("remotecfg: audit event persist failed",
                  {{"type", type}, {"collectorId", collector_id}, {"err", e.what()}});
  }
}

}  // namespace dovretan::remotecfg
