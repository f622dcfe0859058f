/*
 * Serves the routing canvas: its topology view, its saved layout, and the connections drawn on it,
 * which are stored as activations in per-collector YAML directories. Creating one reads the source
 * or target from the data store, checks the owning collector and copies the needed fields into a
 * new activation. Later requests name only the activation id, so FindActivation searches the
 * collectors' activations for the owner before a read, change or delete. Each handler writes its
 * own answer and returns at the first failure, so checks are placed before writes.
 */
#include "server/internal/api/handlers/canvas.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/api/handlers/live_collector.h"
#include "server/internal/api/handlers/topology.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/api/rest.h"
#include "server/internal/gitops/ids.h"

namespace dovretan::api::handlers {
namespace {

using S = respond::Status;
using gitops::Value;
using Json = nlohmann::json;

// Sent with 410 for the per-connection processors route. It tells the client where that editing is
// done instead.
constexpr const char* kRetiredProcessors =
    "Per-connection processors are retired. Edit processing on the Route that references the "
    "destination, or on the Pipeline the Route uses.";

void Created(Response& res, respond::Json data) {
  respond::JSON(res, S::created, {.success = true, .data = std::move(data)});
}

void NotImplemented(Response& res) {
  respond::JSON(res, S::not_implemented,
                {.success = false, .error = "Not implemented", .code = "NOT_IMPLEMENTED"});
}

// The body as JSON; nullopt (with the parser's text in problem) when it does not parse or nests
// too deeply.
std::optional<Json> ParseBody(const Request& req, std::string& problem) {
  const std::string& text = req.msg.body();
  // Runs on the raw text before parsing, so an overly nested body is refused without a tree being
  // built for it.
  if (rest_detail::NestedTooDeeply(text, rest_detail::kMaxJsonDepth)) {
    problem = "body nests too deeply";
    return std::nullopt;
  }
  try {
    // An empty body does not parse and ends as nullopt, while the text "null" parses to a JSON
    // null that callers treat as no fields.
    return Json::parse(text);
  } catch (const std::exception& e) {
    problem = e.what();
    return std::nullopt;
  }
}

// Reads the text members of an object body (absent or null members stay ""). False, with a
// problem, when the body is no object or a member is not a text.
bool ReadTexts(const Json& body, std::initializer_list<std::pair<const char*, std::string*>> fields,
               std::string& problem) {
  // A null body counts as an object without members, so the outputs keep their initial "" and the
  // caller's own checks decide.
  if (body.is_null()) return true;
  if (!body.is_object()) {
    problem = "body must be a JSON object";
    return false;
  }
  // Outputs are filled one at a time. When a later member has the wrong type the earlier ones are
  // already written, so a caller must not use them after false.
  for (const auto& [key, out] : fields) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) {
      problem = std::string(key) + " must be a text";
      return false;
    }
    *out = it->get<std::string>();
  }
  return true;
}

// An unset list and an empty one both become an empty list, so the activation carries a
// signalTypes entry either way.
Value SignalList(const std::optional<std::vector<std::string>>& signals) {
  Value::List out;
  for (const auto& s : signals.value_or(std::vector<std::string>{})) out.emplace_back(s);
  return Value(std::move(out));
}

}  // namespace

void TopologyHandler::Routes(Router& router) {
  // Turns a member function into a route callback. It captures this, so the handler has to outlive
  // the router.
  auto bind = [this](void (TopologyHandler::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  router.Get("/topology", bind(&TopologyHandler::GetTopology));
  router.Get("/", bind(&TopologyHandler::GetCanvas));
  router.Put("/", bind(&TopologyHandler::UpdateCanvas));
  router.Post("/connections", bind(&TopologyHandler::CreateConnection));
  router.Delete("/connections/{activationId}", bind(&TopologyHandler::DeleteConnection));
  // This route and the preview and retry ones are registered only to answer 501 with a code a
  // client can test.
  router.Get("/connections/{activationId}", [](Request&, Response& res) { NotImplemented(res); });
  router.Get("/connections/{activationId}/preview",
             [](Request&, Response& res) { NotImplemented(res); });
  // Answers 410 for connections, while the similar route for sources below still changes
  // processors.
  router.Patch("/connections/{activationId}/processors", [](Request&, Response& res) {
    respond::JSON(
        res, S::gone,
        {.success = false, .error = kRetiredProcessors, .code = "connection_processors_retired"});
  });
  router.Post("/connections/{activationId}/retry",
              [](Request&, Response& res) { NotImplemented(res); });
  router.Get("/sources/{activationId}", bind(&TopologyHandler::GetSourceActivation));
  router.Patch("/sources/{activationId}/processors",
               bind(&TopologyHandler::UpdateSourceProcessors));
  router.Post("/source-connections", bind(&TopologyHandler::CreateSourceConnection));
  router.Delete("/source-connections/{activationId}",
                bind(&TopologyHandler::DeleteSourceConnection));
}

void TopologyHandler::GetTopology(Request& req, Response& res) {
  respond::Json data;
  try {
    // The view is built completely before anything is written, so a failure part way gives a clean
    // 500 rather than half a document.
    data = BuildTopology(req.ctx, ds_, yaml_, clock_->Now());
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, std::string("topology: ") + e.what());
  }
  respond::Success(res, std::move(data));
}

// Returns the stored layout, or a starting layout when none has been saved yet, so a first visit
// to the canvas is not an error.
void TopologyHandler::GetCanvas(Request& req, Response& res) {
  try {
    models::RoutingCanvasDoc doc = ds_.RoutingCanvases().Get(req.ctx, "");
    return respond::Success(res, models::codec::Encode<respond::Json>(doc));
  } catch (const Error& e) {
    // Only not-found falls through to the default below. Other failures must be reported: a client
    // shown an empty layout could save it over the stored one.
    if (!e.IsNotFound()) {
      return respond::Error(res, S::internal_server_error, std::string("load canvas: ") + e.what());
    }
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, std::string("load canvas: ") + e.what());
  }
  // No positions and a viewport at the origin with zoom 1.
  respond::Json layout;
  layout["nodePositions"] = respond::Json::array();
  layout["viewport"] = {{"x", 0}, {"y", 0}, {"zoom", 1}};
  respond::Success(res, std::move(layout));
}

void TopologyHandler::UpdateCanvas(Request& req, Response& res) {
  models::RoutingCanvasDoc doc;
  try {
    if (rest_detail::NestedTooDeeply(req.msg.body(), rest_detail::kMaxJsonDepth)) {
      // Thrown inside the try so that depth and decoding problems share one 400 with the same
      // prefix.
      throw Error::InvalidArgument("body nests too deeply");
    }
    models::FromJsonText(req.msg.body(), doc);
  } catch (const std::exception& e) {
    return respond::Error(res, S::bad_request, std::string("invalid canvas body: ") + e.what());
  }
  try {
    // Conflict is singled out from the other store errors because the client can act on it: read
    // the canvas again and repeat the save.
    ds_.RoutingCanvases().Upsert(req.ctx, doc);
  } catch (const Error& e) {
    // A save from a stale read (the store checks the version): the stored layout stays.
    if (e.IsConflict()) {
      return respond::Error(res, S::conflict,
                            "save canvas: the canvas was changed since it was read");
    }
    return respond::Error(res, S::internal_server_error, std::string("save canvas: ") + e.what());
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, std::string("save canvas: ") + e.what());
  }
  respond::Success(res, models::codec::Encode<respond::Json>(doc));
}

// When this returns false the response is already written, so the caller has to return at once
// without answering again.
bool TopologyHandler::CheckOwner(Request& req, Response& res, const std::string& collector_id) {
  // The id goes on to name a collector's directory, so its form is checked before it reaches the
  // store or the YAML layer.
  if (!gitops::IsValidPathID(collector_id)) {
    respond::Error(res, S::bad_request, "invalid collector id " + GoQuote(collector_id));
    return false;
  }
  return AnswerUnlessLiveCollector(ds_, req.ctx, res, collector_id);
}

// Adds a destination activation to the source collector, for either a stored destination or
// another collector. The steps run from body to owner to target, and the first write comes only
// when all three hold.
void TopologyHandler::CreateConnection(Request& req, Response& res) {
  std::string problem, source, target_type, target_id;
  auto body = ParseBody(req, problem);
  if (!body ||
      !ReadTexts(
          *body,
          {{"sourceCollectorId", &source}, {"targetType", &target_type}, {"targetId", &target_id}},
          problem)) {
    return respond::Error(res, S::bad_request, "invalid request body: " + problem);
  }
  if (!CheckOwner(req, res, source)) return;
  Value::Map activation;
  std::string target_name;
  if (target_type == "destination") {
    models::Destination dest;
    try {
      dest = ds_.Destinations().Get(req.ctx, target_id);
    } catch (const std::exception&) {
      return respond::Error(res, S::not_found, "Destination not found");
    }
    // Name, exporter type and signals are copied from the destination as it is now, next to no
    // reference by id.
    activation["destinationName"] = dest.name;
    activation["destinationExporterType"] = dest.exporterType;
    activation["signalTypes"] = SignalList(dest.signalTypes);
  } else if (target_type == "collector") {
    models::Collector target;
    try {
      target = ds_.Collectors().Get(req.ctx, target_id);
    } catch (const std::exception&) {
      return respond::Error(res, S::not_found, "Target collector not found");
    }
    // An unnamed collector is shown by its hostname: name "" with hostname "gw1" gives "Forward to
    // gw1". The same text goes into the activation and back to the client.
    target_name = "Forward to " + (target.name.empty() ? target.hostname : target.name);
    activation["destinationName"] = target_name;
    activation["destinationExporterType"] = "otlp";
    activation["signalTypes"] = SignalList(std::vector<std::string>{"logs", "metrics", "traces"});
    // Forwarding has no stored destination to take settings from, so they are built here. Hostname
    // "gw1" gives the endpoint "gw1:4317", the standard port for OTLP over gRPC, which matches the
    // protocol entry.
    activation["configOverrides"] =
        Value(Value::Map{{"endpoint", Value(target.hostname + ":4317")},
                         {"protocol", Value("grpc")},
                         {"tls", Value(Value::Map{{"insecure", Value(true)}})}});
  } else {
    return respond::Error(res, S::bad_request, "Unsupported target type");
  }
  try {
    // Comes after target lookup and type check, so a refused request leaves no new directory
    // behind. It has to precede the create call, which writes for that collector.
    yaml_.EnsureCollectorDir(source);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("ensure collector dir: ") + e.what());
  }
  std::string id;
  try {
    id = yaml_.CreateDestinationActivation(source, activation);
  } catch (const std::exception& e) {
    return respond::Error(
        res, S::internal_server_error,
        std::string(target_type == "collector" ? "create forwarding destination activation: "
                                               : "create destination activation: ") +
            e.what());
  }
  respond::Json data;
  data["activationId"] = id;
  data["type"] = target_type;
  // Only forwarding answers carry targetName; for a destination the member is absent rather than
  // empty.
  if (target_type == "collector") data["targetName"] = target_name;
  Created(res, std::move(data));
}

// Scans the collectors one by one and returns the first activation whose id matches, together with
// the collector that owns it. The cost grows with the number of activations, as there is no index
// from id to collector.
std::optional<TopologyHandler::Found> TopologyHandler::FindActivation(const std::string& id,
                                                                      bool destinations) const {
  const char* key = destinations ? "destinationActivationId" : "sourceActivationId";
  // Reads a text member, giving "" when it is absent or of another type, so such an entry is
  // passed over instead of raising an error.
  auto text = [](const Value::Map& m, const char* k) -> std::string {
    auto it = m.find(k);
    const std::string* s = it == m.end() ? nullptr : it->second.AsString();
    return s ? *s : "";
  };
  for (const std::string& dir : yaml_.ListAllCollectorIDs()) {
    std::vector<Value::Map> acts;
    try {
      acts =
          destinations ? yaml_.ListDestinationActivations(dir) : yaml_.ListSourceActivations(dir);
    } catch (const std::exception&) {
      // A collector whose activations cannot be listed is skipped, so it does not block finding an
      // id held by another one. An id held by the skipped collector is then reported as not found.
      continue;
    }
    for (auto& m : acts) {
      // "_id" takes precedence, and the kind-specific key is consulted only when "_id" is missing
      // or empty.
      std::string found = text(m, "_id");
      if (found.empty()) found = text(m, key);
      // The map can be moved out because the search ends here and the local list is not read
      // again.
      if (found == id) return Found{dir, std::move(m)};
    }
  }
  return std::nullopt;
}

void TopologyHandler::DeleteConnection(Request& req, Response& res) {
  const std::string id(req.Param("activationId"));
  // true selects destination activations; the source handlers below pass false. The id of a source
  // activation is therefore not found here.
  const auto found = FindActivation(id, true);
  if (!found) return respond::Error(res, S::not_found, "Connection not found");
  try {
    // The owning collector comes from the search, since the URL holds only the activation id.
    yaml_.DeleteDestinationActivation(found->collector, id);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("delete destination activation: ") + e.what());
  }
  respond::Success(res, {{"deletedActivationId", id}});
}

void TopologyHandler::GetSourceActivation(Request& req, Response& res) {
  const auto found = FindActivation(std::string(req.Param("activationId")), false);
  if (!found) return respond::Error(res, S::not_found, "Source activation not found");
  respond::Json data = gitops::ToJSON(Value(found->activation));
  // Set after the conversion, so the owner found by the search replaces a member of that name in
  // the activation itself.
  data["collectorId"] = found->collector;
  respond::Success(res, std::move(data));
}

// Replaces the whole processor list of a source activation. Shape errors are gathered by emptying
// body, so that malformed JSON, a non-object body and a non-array "processors" all meet in one
// 400.
void TopologyHandler::UpdateSourceProcessors(Request& req, Response& res) {
  std::string problem;
  auto body = ParseBody(req, problem);
  // Stays null when the body is null or "processors" is absent or null, all of which are accepted.
  Json processors = nullptr;
  if (body && !body->is_null()) {
    if (!body->is_object()) {
      body.reset();
    } else if (auto it = body->find("processors"); it != body->end() && !it->is_null()) {
      if (it->is_array()) {
        processors = *it;
      } else {
        body.reset();
      }
    }
  }
  if (!body) return respond::Error(res, S::bad_request, "Invalid request body");
  const std::string id(req.Param("activationId"));
  const auto found = FindActivation(id, false);
  if (!found) return respond::Error(res, S::not_found, "Source activation not found");
  // Null becomes an empty list, so a request without processors clears the stored ones: {} has the
  // same effect as {"processors":[]}.
  const Value list = processors.is_null() ? Value(Value::List{}) : gitops::FromJSON(processors);
  try {
    // The map passed on names only "processors", the one member this request is about.
    yaml_.UpdateSourceActivation(found->collector, id, Value::Map{{"processors", list}});
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("update source activation: ") + e.what());
  }
  respond::Json data;
  data["_id"] = id;
  // Echoes the request's value, so a client that sent none gets null back while an empty list was
  // stored.
  data["processors"] = processors;
  respond::Success(res, std::move(data));
}

// Adds a source activation to the target collector. The source is looked up before the collector
// is checked, so when both are wrong the client hears about the source.
void TopologyHandler::CreateSourceConnection(Request& req, Response& res) {
  std::string problem, source_id, collector;
  auto body = ParseBody(req, problem);
  if (!body ||
      !ReadTexts(*body, {{"sourceId", &source_id}, {"targetCollectorId", &collector}}, problem)) {
    return respond::Error(res, S::bad_request, "invalid request body: " + problem);
  }
  models::Source source;
  try {
    source = ds_.Sources().Get(req.ctx, source_id);
  } catch (const std::exception&) {
    return respond::Error(res, S::not_found, "Source not found");
  }
  if (!CheckOwner(req, res, collector)) return;
  try {
    yaml_.EnsureCollectorDir(collector);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("ensure collector dir: ") + e.what());
  }
  // Takes the name, receiver type and signals from the source at this moment and stores them in
  // the activation.
  Value::Map activation{{"sourceName", Value(source.name)},
                        {"sourceReceiverType", Value(source.receiverType)},
                        {"signalTypes", SignalList(source.signalTypes)}};
  std::string id;
  try {
    id = yaml_.CreateSourceActivation(collector, activation);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("create source activation: ") + e.what());
  }
  // The new id is returned as "_id", the member FindActivation looks at first, whereas a new
  // connection returns it as "activationId".
  Created(res, {{"_id", id}});
}

void TopologyHandler::DeleteSourceConnection(Request& req, Response& res) {
  const std::string id(req.Param("activationId"));
  const auto found = FindActivation(id, false);
  if (!found) return respond::Error(res, S::not_found, "Source activation not found");
  // Search and removal are separate steps, so an activation that vanishes in between is no longer
  // covered by the 404 above; what the removal then throws is answered with 500.
  try {
    yaml_.DeleteSourceActivation(found->collector, id);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("delete source activation: ") + e.what());
  }
  respond::Json data;
  data["deleted"] = true;
  data["id"] = id;
  respond::Success(res, std::move(data));
}

}  // namespace dovretan::api::handlers
