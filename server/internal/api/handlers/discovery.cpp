/*
 * Serves the latest agent reports as JSON and turns an approved report entry into stored sources
 * with activations on the collector. Both Approve methods run the same chain: id from the body,
 * report, entry in it, CheckCollector, EnsureDir, CreateAndActivate, then an audit record and a
 * 201. The bool and optional helpers on that chain write the error answer themselves, so on false
 * or nullopt the caller must return without answering again. A request holds its report through a
 * shared_ptr, which keeps pointers into it valid until the method ends. Scans bypass this chain
 * and go through SendScan.
 */
#include "server/internal/api/handlers/discovery.h"

#include <set>

#include "common/error.h"
#include "common/objectid.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/live_collector.h"
#include "server/internal/api/handlers/plain_body.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/api/rest.h"
#include "server/internal/configgen/text.h"
#include "server/internal/gitops/ids.h"

namespace dovretan::api::handlers {
namespace {

using gitops::Value;
using respond::Json;
using S = respond::Status;

// Used by discovery approval when the entry has no receiver, or a receiver with an empty type.
constexpr const char* kDefaultReceiver = "filelog";
constexpr const char* kSkipReason = "not yet supported by config generation; configure manually";

// Parses agent-sent JSON text; nullopt for an empty text, malformed JSON or JSON that nests
// deeper than request bodies may.
std::optional<nlohmann::json> ParseAgentJSON(const std::string& text) {
  // The depth is checked on the raw text, before the parser builds a tree from it.
  if (text.empty() || rest_detail::NestedTooDeeply(text, rest_detail::kMaxJsonDepth)) {
    return std::nullopt;
  }
  // The false turns exceptions off: malformed text such as "{not json" gives a discarded value,
  // tested below, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A receiver's configuration: its JSON text as an object; anything else is an empty object.
nlohmann::json ReceiverConfig(const std::string& config_json) {
  // An array or a number parses well but still ends as {}, so callers can rely on getting an
  // object.
  auto j = ParseAgentJSON(config_json);
  return j && j->is_object() ? std::move(*j) : nlohmann::json::object();
}

// A list of texts as reported; null when empty.
template <class Repeated>
Json Texts(const Repeated& items) {
  // Protobuf does not tell an unset repeated field from an empty one, so both become null and not
  // []. Clients must expect null for paths, sampleLines and destinationHints.
  if (items.empty()) return nullptr;
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// With a null r the result keeps its three keys, with empty texts and an empty array, so a
// collector without a report needs no special shape.
Json DiscoveryView(const agentpb::DiscoveryReport* r) {
  Json out;
  out["hostname"] = r ? r->hostname() : "";
  out["generatedAt"] = r ? r->generated_at() : "";
  // Starts as an array so that a report without entries gives [], unlike the lists made by Texts.
  Json sources = Json::array();
  if (r != nullptr) {
    for (const auto& s : r->sources()) {
      Json e;
      e["id"] = s.id();
      e["kind"] = s.kind();
      e["service"] = s.service();
      e["paths"] = Texts(s.paths());
      e["format"] = s.format();
      e["sampleLines"] = Texts(s.sample_lines());
      Json receiver;
      // An absent type is shown as "" here, although Approve would store "filelog" for the same
      // entry. The view tells what was reported, not what approval fills in.
      receiver["type"] = s.has_receiver() ? s.receiver().type() : "";
      receiver["config"] =
          s.has_receiver() ? ReceiverConfig(s.receiver().config_json()) : nlohmann::json::object();
      e["receiver"] = std::move(receiver);
      sources.push_back(std::move(e));
    }
  }
  out["sources"] = std::move(sources);
  return out;
}

// Treats a null r as DiscoveryView does. The raw config and processor texts of a template are
// parsed here, so the client gets JSON values and not text to parse again.
Json ServiceDetectionView(const agentpb::ServiceDetectionReport* r) {
  Json out;
  out["hostname"] = r ? r->hostname() : "";
  out["generatedAt"] = r ? r->generated_at() : "";
  Json services = Json::array();
  if (r != nullptr) {
    for (const auto& s : r->services()) {
      Json e;
      e["id"] = s.id();
      e["service"] = s.service();
      e["method"] = s.method();
      e["evidence"] = s.evidence();
      // Without a template the key is left out, not set to null. Approve answers 404 for such a
      // service.
      if (s.has_template_()) {
        const auto& t = s.template_();
        Json tpl;
        tpl["id"] = t.id();
        tpl["version"] = t.version();
        tpl["description"] = t.description();
        Json receivers = Json::array();
        for (const auto& rc : t.receivers()) {
          // "supported" comes from the lookup that Approve uses to choose between creating and
          // skipping, so it tells beforehand what approval does with this receiver.
          receivers.push_back(
              {{"type", rc.type()},
               {"config", ReceiverConfig(rc.config_json())},
               {"supported", configgen::KnownReceiverSignals(rc.type()) != nullptr}});
        }
        tpl["receivers"] = std::move(receivers);
        // Unlike a receiver's config, this may be JSON of another kind, for example the array
        // [{"batch":{}}]. Text that ParseAgentJSON refuses becomes null.
        auto processors = ParseAgentJSON(t.processors_json());
        tpl["processors"] = processors ? Json(*processors) : Json(nullptr);
        tpl["destinationHints"] = Texts(t.destination_hints());
        e["template"] = std::move(tpl);
      }
      services.push_back(std::move(e));
    }
  }
  out["services"] = std::move(services);
  return out;
}

// The body's text under key, or nullopt after answering 400 "<key> is required".
std::optional<std::string> RequiredText(const Request& req, Response& res, const char* key) {
  // The parser's own message is not passed on: an unreadable body, a missing key, a value that is
  // not text and an empty text share one answer.
  std::string problem;
  auto body = ParseObjectBody(req.msg.body(), &problem);
  std::optional<std::string> v = body ? TextField(*body, key) : std::nullopt;
  if (!v || v->empty()) {
    respond::Error(res, S::bad_request, std::string(key) + " is required");
    return std::nullopt;
  }
  return v;
}

// Answers and returns false unless the collector can be written to: an id that can name its
// folder (400) and an active record (404 "Collector not found"; 500 for a failed read).
bool CheckCollector(store::DataStore& ds, const Request& req, Response& res,
                    const std::string& collector_id) {
  // The form is checked before the store is read, because the id goes on to name a folder.
  if (!gitops::IsValidPathID(collector_id)) {
    respond::Error(res, S::bad_request, "invalid collector id");
    return false;
  }
  return AnswerUnlessLiveCollector(ds, req.ctx, res, collector_id);
}

// Sends a scan command and answers (both handlers).
void SendScan(const DiscoveryDeps& deps, Request& req, Response& res, const char* command,
              const char* refusal, const char* audit_action) {
  // Checked first, so without a channel nothing is sent and no audit record is written.
  if (deps.commander == nullptr) {
    return respond::Error(res, S::service_unavailable, "Command channel unavailable");
  }
  const std::string collector_id(req.Param("collectorId"));
  // An exception of whatever kind from the sender becomes a 409 with the caller's refusal text;
  // its own message is not shown.
  try {
    deps.commander->SendCommand(collector_id, command, {});
  } catch (const std::exception&) {
    return respond::Error(res, S::conflict, refusal);
  }
  // Written after the send, so a refused scan leaves no audit record. The answer then says that
  // the command went out, not that the scan is done.
  Audit(*deps.ds, req, audit_action, "Collector", collector_id);
  respond::Success(res, Json{{"status", "requested"}, {"collectorId", collector_id}});
}

// Stores a new source and activates it on the collector; answers 500 and returns false on a
// failure (what was written before stays).
struct NewSource {
  std::string name;
  std::string description;
  std::string receiverType;
  // Used twice: as the source's defaultConfig and as the activation's configOverrides.
  nlohmann::json config;
  std::vector<std::string> signals;
  // Unset for an approved discovery entry; an approved template sets one tag.
  std::optional<std::vector<std::string>> tags;
};
// Returned only when both writes succeeded, so a caller can use both ids without checking them.
struct Created {
  std::string sourceId;
  std::string activationId;
};
// Writes to the store first and to the collector's activations second, with no rollback between
// them. A failed store write therefore leaves no activation, while a failed activation leaves the
// source in the store.
std::optional<Created> CreateAndActivate(const DiscoveryDeps& deps, const Request& req,
                                         Response& res, const std::string& collector_id,
                                         const NewSource& in) {
  models::Source src;
  // The id is made here, so it can go into the result without reading the source back.
  src.id = ObjectID::New();
  src.name = in.name;
  src.description = in.description;
  src.receiverType = in.receiverType;
  src.platform = "linux";
  src.defaultConfig = in.config;
  src.signalTypes = in.signals;
  src.tags = in.tags;
  // One clock reading fills both times, so a new source has createdAt equal to updatedAt.
  src.createdAt = src.updatedAt = deps.clock ? deps.clock->Now() : Time::Now();
  try {
    deps.ds->Sources().Create(req.ctx, src);
  } catch (const std::exception& e) {
    respond::Error(res, S::internal_server_error,
                   std::string("Failed to create source: ") + e.what());
    return std::nullopt;
  }
  Value::List signals;
  for (const std::string& s : in.signals) signals.emplace_back(s);
  // The activation repeats the name, receiver type, signals and config instead of holding the
  // source's id. Changing what a source carries means looking at both this map and the record
  // above.
  Value::Map activation{{"sourceName", in.name},
                        {"sourceReceiverType", in.receiverType},
                        {"signalTypes", std::move(signals)},
                        {"configOverrides", gitops::FromJSON(in.config)}};
  // A try block of its own, so the error text tells which of the two writes failed.
  try {
    std::string aid = deps.yaml->CreateSourceActivation(collector_id, activation);
    return Created{src.id.Hex(), std::move(aid)};
  } catch (const std::exception& e) {
    respond::Error(res, S::internal_server_error,
                   std::string("Failed to activate source: ") + e.what());
    return std::nullopt;
  }
}

// Must run before CreateAndActivate. An exception becomes a 500 that carries its text.
bool EnsureDir(const DiscoveryDeps& deps, Response& res, const std::string& collector_id) {
  try {
    deps.yaml->EnsureCollectorDir(collector_id);
    return true;
  } catch (const std::exception& e) {
    respond::Error(res, S::internal_server_error,
                   std::string("Failed to prepare collector dir: ") + e.what());
    return false;
  }
}

// A name not yet used in this approval: base, else base-2, base-3, ...
std::string UniqueName(const std::string& base, std::set<std::string>& used) {
  // With "svc-filelog" used, the loop tries "svc-filelog-2" and, if that is taken too,
  // "svc-filelog-3". The set starts empty for an approval, so names already in the store are not
  // considered.
  std::string name = base;
  for (int n = 2; used.count(name) != 0; ++n) name = base + "-" + std::to_string(n);
  used.insert(name);
  return name;
}

}  // namespace

// ---- DiscoveryHandler -----------------------------------------------------------------------

DiscoveryHandler::DiscoveryHandler(DiscoveryDeps deps, const DiscoveryProvider* reports)
    : deps_(std::move(deps)), reports_(reports) {}

void DiscoveryHandler::List(Request& req, Response& res) {
  // Holding the pointer keeps the report alive while the view is built, even if the provider moves
  // on to a newer one. A null pointer already means "no report", so the bool of the pair is not
  // needed.
  std::shared_ptr<const agentpb::DiscoveryReport> report;
  if (reports_ != nullptr) report = reports_->Get(std::string(req.Param("collectorId"))).first;
  respond::Success(res, DiscoveryView(report.get()));
}

void DiscoveryHandler::Approve(Request& req, Response& res) {
  auto source_id = RequiredText(req, res, "sourceId");
  if (!source_id) return;
  const std::string collector_id(req.Param("collectorId"));
  std::shared_ptr<const agentpb::DiscoveryReport> report;
  if (reports_ != nullptr) report = reports_->Get(collector_id).first;
  if (!report) return respond::Error(res, S::not_found, "No discovery report for this collector");
  // Points into report, which must stay in scope for as long as found is used. With duplicate ids
  // the first entry wins.
  const agentpb::DiscoveredSource* found = nullptr;
  for (const auto& s : report->sources()) {
    if (s.id() == *source_id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return respond::Error(res, S::not_found, "Discovered source not found");
  // Comes after the lookups, so a collector without a report gets that 404 first, whatever its id
  // looks like.
  if (!CheckCollector(*deps_.ds, req, res, collector_id)) return;

  NewSource in;
  // Defaults first, then what the receiver gives. A receiver with a config but an empty type keeps
  // its config and becomes "filelog"; an entry without a receiver becomes "filelog" with {}.
  in.receiverType = kDefaultReceiver;
  in.config = nlohmann::json::object();
  if (found->has_receiver()) {
    in.config = ReceiverConfig(found->receiver().config_json());
    if (!found->receiver().type().empty()) in.receiverType = found->receiver().type();
  }
  const std::string& hostname = report->hostname();
  // Service "nginx" on host "web-1" gives "nginx-web-1"; without a hostname it is "nginx", and
  // with neither it is "logs". One source is made, so UniqueName is not needed.
  in.name = found->service().empty() ? "logs" : found->service();
  if (!hostname.empty()) in.name += "-" + hostname;
  in.description = "Auto-discovered on " + hostname;
  in.signals = {"logs"};

  // The directories first, so nothing is stored for a collector whose folder cannot be made.
  if (!EnsureDir(deps_, res, collector_id)) return;
  auto created = CreateAndActivate(deps_, req, res, collector_id, in);
  if (!created) return;
  // Reached after both writes succeeded. The record is about the source, so the collector goes
  // into its details.
  Audit(*deps_.ds, req, "discovery_source_approved", "Source", created->sourceId,
        {{"collectorId", collector_id},
         {"service", found->service()},
         {"receiver", in.receiverType}});
  respond::JSON(res, S::created,
                {.success = true,
                 .data = Json{{"sourceId", created->sourceId},
                              {"activationId", created->activationId},
                              {"receiverType", in.receiverType},
                              {"service", found->service()}}});
}

void DiscoveryHandler::Scan(Request& req, Response& res) {
  SendScan(deps_, req, res, "discover", "Agent not connected; cannot trigger a scan",
           "discovery_scan_requested");
}

// ---- ServiceDetectionHandler ----------------------------------------------------------------

ServiceDetectionHandler::ServiceDetectionHandler(DiscoveryDeps deps,
                                                 const ServiceDetectionProvider* reports)
    : deps_(std::move(deps)), reports_(reports) {}

void ServiceDetectionHandler::List(Request& req, Response& res) {
  std::shared_ptr<const agentpb::ServiceDetectionReport> report;
  if (reports_ != nullptr) report = reports_->Get(std::string(req.Param("collectorId"))).first;
  respond::Success(res, ServiceDetectionView(report.get()));
}

void ServiceDetectionHandler::Approve(Request& req, Response& res) {
  auto service_id = RequiredText(req, res, "serviceId");
  if (!service_id) return;
  const std::string collector_id(req.Param("collectorId"));
  std::shared_ptr<const agentpb::ServiceDetectionReport> report;
  if (reports_ != nullptr) report = reports_->Get(collector_id).first;
  if (!report) {
    return respond::Error(res, S::not_found, "No service-detection report for this collector");
  }
  const agentpb::DetectedService* found = nullptr;
  for (const auto& s : report->services()) {
    if (s.id() == *service_id) {
      found = &s;
      break;
    }
  }
  // An unknown id and a known service without a template share this answer.
  if (found == nullptr || !found->has_template_()) {
    return respond::Error(res, S::not_found, "Detected service (or its template) not found");
  }
  if (!CheckCollector(*deps_.ds, req, res, collector_id)) return;
  // Once before the loop is enough for all receivers. It also runs when every receiver turns out
  // to be skipped.
  if (!EnsureDir(deps_, res, collector_id)) return;

  const agentpb::PipelineTemplate& tpl = found->template_();
  const std::string tag = "template:" + tpl.id() + "@" + tpl.version();
  std::set<std::string> used;
  Json created = Json::array();
  Json skipped = Json::array();
  for (const auto& rc : tpl.receivers()) {
    // Null means that the type is unknown to config generation. That is no error: the receiver is
    // listed as skipped and the loop goes on, so a template with nothing but unknown types still
    // answers 201 with an empty created list.
    const std::vector<std::string>* signals = configgen::KnownReceiverSignals(rc.type());
    if (signals == nullptr) {
      skipped.push_back({{"receiverType", rc.type()}, {"reason", kSkipReason}});
      continue;
    }
    NewSource in;
    // Two receivers of one type would otherwise get the same name. Skipped receivers do not get
    // here, so they use up no number.
    in.name = UniqueName(found->service() + "-" + rc.type(), used);
    in.description =
        "From template " + tpl.id() + "@" + tpl.version() + " on " + report->hostname();
    in.receiverType = rc.type();
    in.config = ReceiverConfig(rc.config_json());
    in.signals = *signals;
    in.tags = std::vector<std::string>{tag};
    auto made = CreateAndActivate(deps_, req, res, collector_id, in);
    // The 500 is already answered. Sources made in earlier rounds stay, and the audit below is not
    // reached.
    if (!made) return;
    created.push_back({{"sourceId", made->sourceId},
                       {"activationId", made->activationId},
                       {"receiverType", rc.type()},
                       {"name", in.name}});
  }
  // Must stay above the answer, which moves both lists away; their sizes are read here while they
  // are still filled.
  Audit(*deps_.ds, req, "service_template_approved", "Collector", collector_id,
        {{"service", found->service()},
         {"template", tpl.id()},
         {"version", tpl.version()},
         {"created", created.size()},
         {"skipped", skipped.size()}});
  respond::JSON(res, S::created,
                {.success = true,
                 .data = Json{{"service", found->service()},
                              {"templateId", tpl.id()},
                              {"templateVersion", tpl.version()},
                              {"created", std::move(created)},
                              {"skipped", std::move(skipped)}}});
}

void ServiceDetectionHandler::Scan(Request& req, Response& res) {
  SendScan(deps_, req, res, "detect", "Agent not connected; cannot trigger detection",
           "service_detection_scan_requested");
}

}  // namespace dovretan::api::handlers
