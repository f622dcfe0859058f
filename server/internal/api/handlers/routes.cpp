/*
 * Turns HTTP requests on routes into reads and writes of route files, and answers with the stored
 * route as JSON. Input structs, paired with their InputParams tables, receive the path and query
 * values; the registered lambdas pass them to Create, Update, Delete or Reorder, or query the
 * route store and hand the result to ListAnswer. The four writers take the tree lock before
 * reading the route they are about to change and keep it through the write. Failures leave as
 * thrown HTTP errors. The match filter and processor keys are computed for answers from route ids,
 * not taken from the client.
 */
#include "server/internal/api/handlers/routes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/tags.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/configgen/keys.h"
#include "server/internal/gitops/ids.h"

namespace dovretan::api::handlers {
namespace {

// The body stays raw JSON because Create decodes it itself, so that a decoding fault becomes its
// own 400 answer with the cause attached.
struct RouteBodyInput {
  models::Map body;
};
struct RouteIDInput {
  std::string id;
};
// The raw body lets Update tell an absent member from one that is present with an empty value; a
// decoded Route would lose that difference.
struct RouteUpdateInput {
  std::string id;
  models::Map body;
};
// Query values are kept as text. `enabled` is not a bool here so that an unknown word can mean "no
// filter" rather than a rejected request.
struct ListByOwnerInput {
  std::string ownerId;
  std::string pipelineId;
  std::string enabled;
  std::string search;
};
// A distinct type with the same members: InputParams is specialized per type, and the group mount
// names its path parameter groupId where the collector mount has collectorId.
struct ListByGroupInput : ListByOwnerInput {};
struct ListByPipelineInput {
  std::string pipelineId;
};
struct ReorderBody {
  std::vector<std::string> orderedIds;
};
struct ReorderCollectorInput {
  std::string ownerId;
  ReorderBody body;
};
struct ReorderGroupInput {
  std::string ownerId;
  ReorderBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// An explicit specialization must sit in a namespace enclosing its template and be declared before
// anything instantiates it, so the handlers namespace is closed here and reopened below. The same
// holds for the InputParams tables.
template <>
struct Schema<api::handlers::ReorderBody> {
  static constexpr std::string_view kName = "ReorderRequestBody";
  static constexpr auto kFields =
      std::make_tuple(F("orderedIds", &api::handlers::ReorderBody::orderedIds));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::ListByGroupInput;
using handlers::ListByOwnerInput;
using handlers::ListByPipelineInput;
using handlers::ReorderCollectorInput;
using handlers::ReorderGroupInput;
using handlers::RouteIDInput;
using handlers::RouteUpdateInput;
template <>
struct InputParams<RouteIDInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &RouteIDInput::id));
};
// Only `id` is listed because it comes from the path; `body` is not a path or query parameter.
template <>
struct InputParams<RouteUpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &RouteUpdateInput::id));
};
template <>
struct InputParams<ListByOwnerInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &ListByOwnerInput::ownerId),
                      QueryParam("pipelineId", &ListByOwnerInput::pipelineId),
                      QueryParam("enabled", &ListByOwnerInput::enabled),
                      QueryParam("search", &ListByOwnerInput::search));
};
// The members are inherited, so &ListByGroupInput::ownerId has the type of a pointer into
// ListByOwnerInput. Code that reads this table must accept a base-class member pointer.
template <>
struct InputParams<ListByGroupInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &ListByGroupInput::ownerId),
                      QueryParam("pipelineId", &ListByGroupInput::pipelineId),
                      QueryParam("enabled", &ListByGroupInput::enabled),
                      QueryParam("search", &ListByGroupInput::search));
};
template <>
struct InputParams<ListByPipelineInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("pipelineId", &ListByPipelineInput::pipelineId));
};
template <>
struct InputParams<ReorderCollectorInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &ReorderCollectorInput::ownerId));
};
template <>
struct InputParams<ReorderGroupInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &ReorderGroupInput::ownerId));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

const std::vector<std::string> kTags{"Routes"};

OrderedJson RouteJson(const models::Route& r) { return models::codec::Encode<OrderedJson>(r); }

// Gives an empty string when the request carries no user. Callers test for that and then leave
// createdBy and updatedBy as they are.
std::string PrincipalID(const Request& req) {
  auto user = middleware::GetUser(req);
  return user ? user->ID : "";
}

// The `enabled` query: a boolean as Go's strconv.ParseBool reads it; anything else filters
// nothing.
std::optional<bool> EnabledFilter(const std::string& text) {
  // The match is exact, so "tRUE", "yes" and an empty value are all missing from the table and
  // give nullopt, which lists enabled and disabled routes alike.
  static const std::map<std::string, bool, std::less<>> kWords = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = kWords.find(text);
  if (it == kWords.end()) return std::nullopt;
  return it->second;
}

// The text members of an object (other members are dropped).
models::TextMap TextMembers(const models::Map& obj) {
  models::TextMap out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // For example {"env":"prod","size":3} gives {"env":"prod"}: the number is skipped without an
    // error. Callers pass objects only, as key() needs one.
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// A JSON number as a route priority: truncated toward zero; nullopt outside the int64 range.
std::optional<int64_t> PriorityOf(const models::Map& v) {
  // Unsigned values come first because the JSON library also counts them as integers, and reading
  // one above the int64 maximum as int64_t would wrap to a negative priority. 9223372036854775808
  // therefore gives nullopt here.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Only floating-point values get this far. 12.9 becomes 12 and -12.9 becomes -12.
  const double d = std::trunc(v.get<double>());
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The bounds differ on purpose: -2^63 is a valid int64 but 2^63 is one too large. The limit is
  // written as 2^63 because a double holds it exactly, unlike the int64 maximum. The test must
  // precede the cast, since casting an out-of-range double is undefined.
  if (!std::isfinite(d) || d < -kLimit || d >= kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The answer of a look-up: NotFound counts as absent, any other failure answers 500.
template <class Fn>
bool Found(Fn&& lookup) {
  try {
    // Absence can show in two ways, a false result or a thrown NotFound, and both return false.
    // Other failures become 500, so that a storage fault is not reported to the client as a
    // missing object.
    return lookup();
  } catch (const Error& e) {
    if (e.IsNotFound()) return false;
    throw Error500(e.what());
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
}

// An identifier text of 24 hex digits, or nullopt.
std::optional<ObjectID> HexID(const models::Map& v) {
  if (!v.is_string()) return std::nullopt;
  return ObjectID::TryFromHex(v.get<std::string>());
}

}  // namespace

void RouteEntityHandler::ValidateScope(const Context& ctx, const models::RouteScope& scope) const {
  // An empty scope passes, so a caller that needs an owner has to test for that itself, as Create
  // does.
  if (scope.IsZero()) return;
  if (scope.kind == "group") {
    if (scope.id.empty()) throw Error422("scope.id required when scope.kind=group");
    bool found = false;
    // An id that is not a single path element never reaches the store; it ends in the same "not
    // found" answer as an unknown group.
    if (gitops::IsValidPathID(scope.id)) {
      found = Found([&] { return yaml_.GetGroup(scope.id).has_value(); });
    }
    if (!found) throw Error422("scope: collector group " + GoQuote(scope.id) + " not found");
    return;
  }
  if (scope.kind == "collector") {
    if (scope.id.empty()) throw Error422("scope.id required when scope.kind=collector");
    bool found = false;
    if (gitops::IsValidPathID(scope.id)) {
      // A deregistered collector still has a record but counts as absent, so no route can be
      // assigned to it.
      found = Found([&] { return !ds_.Collectors().Get(ctx, scope.id).deregistered; });
    }
    if (!found) throw Error422("scope: collector " + GoQuote(scope.id) + " not found");
    return;
  }
  throw Error422("scope.kind must be \"collector\" or \"group\" (got " + GoQuote(scope.kind) + ")");
}

OrderedJson RouteEntityHandler::Create(Request& req, const models::Map& body) {
  models::Route r;
  try {
    models::codec::Decode(body, r, "");
  } catch (const std::exception& e) {
    throw Error400("Invalid JSON body", {e.what()});
  }
  // Both fields are computed for answers. Clearing them keeps values sent in the body out of the
  // stored file.
  r.matchFilterKey.clear();
  r.pipelineProcessorKeys.clear();
  if (r.name.empty()) throw Error400("Route name is required");
  if (auto fault = ValidateUserTags(r.tags)) throw Error400(*fault);
  if (auto fault = ValidateTagSelector(r.destinationSelector)) throw Error400(*fault);
  // The pipeline is optional: a zero id skips the look-up, while an id that is set must name an
  // existing pipeline.
  if (!r.pipelineId.IsZero()) {
    if (!Found([&] { return pipelines_.Get(r.pipelineId.Hex()).has_value(); }))
      throw Error400("Referenced pipeline not found: " + r.pipelineId.Hex());
  }
  // Priority 0 cannot be stored by a create, because an explicit 0 also becomes 100. A patch can
  // set 0.
  if (r.priority == 0) r.priority = 100;
  // Without a filter the route matches everything, and isFinal and enabled are set to true
  // whatever the body said. With a filter given, both keep their decoded values.
  if (r.inputFilter.empty()) {
    r.isFinal = true;
    r.enabled = true;
    r.inputFilter = "true";
  }
  // This test is needed before ValidateScope, which accepts an empty scope.
  if (r.scope.IsZero()) {
    throw Error400("scope is required: route must be owned by a collector or collector-group");
  }
  ValidateScope(req.ctx, r.scope);
  const Time now = clock_->Now();
  r.createdAt = r.updatedAt = now;
  if (std::string who = PrincipalID(req); !who.empty()) r.createdBy = r.updatedBy = who;
  {
    // The id test and the write share one lock, so two creates with the same id cannot both find
    // it free.
    auto lock = yaml_.LockTree();
    if (!r.id.IsZero()) {
      // Starting from true means that a throwing Get leads to 409 instead of overwriting the file.
      bool taken = true;  // a file that cannot be read still holds the id
      try {
        taken = routes_.Get(r.id.Hex()).has_value();
      } catch (const std::exception&) {
      }
      if (taken) throw Error409("route " + r.id.Hex() + " already exists");
    }
    try {
      routes_.Create(r);
    } catch (const std::exception& e) {
      throw Error500(e.what());
    }
  }
  // Set after the store call because the key derives from r.id, which is still zero before that
  // call when the body names no id.
  r.matchFilterKey = configgen::RouteMatchFilterKey(r.id);
  return Ok(RouteJson(r));
}

OrderedJson RouteEntityHandler::Update(Request& req, const std::string& id,
                                       const models::Map& raw) {
  // A body that is not an object counts as an empty patch: the route is still written, with only
  // updatedAt and possibly updatedBy changed. This copy also backs the pointers that `has`
  // returns, so it must live as long as they do.
  const models::Map body = raw.is_object() ? raw : models::Map::object();
  // Returns the member only if it is present and of the wanted JSON kind, otherwise null. A member
  // of the wrong kind is ignored, not rejected: {"priority":"5"} leaves the priority unchanged.
  auto has = [&](const char* key,
                 bool (models::Map::*kind)() const noexcept) -> const models::Map* {
    auto it = body.find(key);
    return it != body.end() && ((*it).*kind)() ? &*it : nullptr;
  };
  using J = models::Map;
  // Taken before the read and held through the Upsert. Released in between, another patch could
  // write the route and then be overwritten by this older copy.
  auto lock = yaml_.LockTree();
  std::optional<models::Route> found;
  try {
    // A read that throws leaves `found` empty, so an unreadable route answers 404 just like a
    // missing one.
    found = routes_.Get(id);
  } catch (const std::exception&) {
  }
  if (!found) throw Error404("Route not found");
  models::Route r = std::move(*found);

  // An empty name is ignored, since a route must keep one; description and inputFilter may be set
  // to empty.
  if (auto* v = has("name", &J::is_string); v && !v->get<std::string>().empty()) {
    r.name = v->get<std::string>();
  }
  if (auto* v = has("description", &J::is_string)) r.description = v->get<std::string>();
  if (auto* v = has("priority", &J::is_number)) {
    auto p = PriorityOf(*v);
    if (!p) throw Error400("priority out of range");
    r.priority = *p;
  }
  if (auto* v = has("isFinal", &J::is_boolean)) r.isFinal = v->get<bool>();
  if (auto* v = has("inputFilter", &J::is_string)) r.inputFilter = v->get<std::string>();
  if (auto* v = has("pipelineId", &J::is_string)) {
    const std::string text = v->get<std::string>();
    // An empty string detaches the pipeline. Any other text must be a well-formed id of an
    // existing pipeline, or the whole patch fails before anything is written.
    if (text.empty()) {
      r.pipelineId = ObjectID();
    } else {
      auto pid = ObjectID::TryFromHex(text);
      if (!pid) throw Error400("Invalid pipelineId");
      if (!Found([&] { return pipelines_.Get(pid->Hex()).has_value(); }))
        throw Error400("Referenced pipeline not found: " + text);
      r.pipelineId = *pid;
    }
  }
  // The stored overrides are replaced as a whole, not merged, so a client must send those it wants
  // to keep.
  if (auto* v = has("pipelineParameterOverrides", &J::is_object)) {
    r.pipelineParameterOverrides = *v;
  }
  if (auto* v = has("destinationIds", &J::is_array)) {
    std::vector<ObjectID> ids;
    for (const auto& item : *v) {
      // Items that are not 24 hex digits are skipped. The result replaces the old list, so []
      // leaves a list that is present but empty.
      if (auto oid = HexID(item)) ids.push_back(*oid);
    }
    r.destinationIds = std::move(ids);
  }
  // Add and remove work on the list as left by destinationIds, in that order. A patch with
  // destinationIds [A], addDestinationId B and removeDestinationId A goes from [A] to [A, B] and
  // ends as [B].
  if (auto* v = has("addDestinationId", &J::is_string)) {
    if (auto oid = HexID(*v)) {
      // value_or copies the current list before emplace destroys it, and supplies an empty one if
      // the route had none, so `ids` refers to a real list in both cases.
      auto& ids = r.destinationIds.emplace(r.destinationIds.value_or(std::vector<ObjectID>{}));
      if (std::find(ids.begin(), ids.end(), *oid) == ids.end()) ids.push_back(*oid);
    }
  }
  if (auto* v = has("removeDestinationId", &J::is_string)) {
    if (auto oid = HexID(*v); oid && r.destinationIds) {
      // Removes every occurrence, and does nothing if the id is not in the list.
      std::erase(*r.destinationIds, *oid);
    }
  }
  if (auto* v = has("tags", &J::is_object)) {
    models::TextMap tags = TextMembers(*v);
    if (auto fault = ValidateUserTags(tags)) throw Error400(*fault);
    r.tags = std::move(tags);
  }
  if (auto* v = has("destinationSelector", &J::is_object)) {
    models::TextMap selector = TextMembers(*v);
    if (auto fault = ValidateTagSelector(selector)) throw Error400(*fault);
    r.destinationSelector = std::move(selector);
  }
  // Looked up without `has`, so the mere presence of the member replaces the scope. The new scope
  // starts empty and is not merged with the stored one: sending only the kind does not keep the
  // old id.
  if (auto it = body.find("scope"); it != body.end()) {
    models::RouteScope scope;
    if (it->is_object()) {
      if (auto k = it->find("kind"); k != it->end() && k->is_string()) scope.kind = *k;
      if (auto i = it->find("id"); i != it->end() && i->is_string()) scope.id = *i;
    }
    ValidateScope(req.ctx, scope);
    r.scope = std::move(scope);
  }
  if (auto* v = has("enabled", &J::is_boolean)) r.enabled = v->get<bool>();
  r.updatedAt = clock_->Now();
  if (std::string who = PrincipalID(req); !who.empty()) r.updatedBy = who;
  try {
    routes_.Upsert(r);
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
  return Ok(RouteJson(r));
}

// Works as far as the data allows: a failed look-up of templates or of a pipeline shortens or
// generalizes the result but does not fail the list.
void RouteEntityHandler::PopulateProcessorKeys(const Context& ctx,
                                               std::vector<models::Route>& routes) const {
  std::map<std::string, std::string, std::less<>> type_of_slug;
  try {
    for (const auto& t : ds_.ProcessorTemplates().List(ctx)) type_of_slug[t.slug] = t.processorType;
  } catch (const std::exception&) {
    // Drops a partly filled map, so that after a failure all processors get the same fallback type
    // instead of a mix.
    type_of_slug.clear();
  }
  std::map<std::string, std::optional<models::Pipeline>> pipelines;  // nullopt: missing
  for (models::Route& r : routes) {
    if (r.pipelineId.IsZero()) continue;
    const std::string pid = r.pipelineId.Hex();
    auto it = pipelines.find(pid);
    // Each pipeline is read at most once per call, however many routes share it. Failed and
    // missing reads are cached too, as nullopt.
    if (it == pipelines.end()) {
      std::optional<models::Pipeline> p;
      try {
        p = pipelines_.Get(pid);
      } catch (const std::exception&) {
      }
      it = pipelines.emplace(pid, std::move(p)).first;
    }
    if (!it->second) continue;
    for (const models::ProcessorRef& ref : it->second->processors) {
      if (!ref.enabled) continue;
      auto t = type_of_slug.find(ref.templateSlug);
      // An unknown template slug, or a template with an empty type, falls back to "transform".
      std::string type = t != type_of_slug.end() && !t->second.empty() ? t->second : "transform";
      // The route id goes into the key because several routes can share one pipeline. The key must
      // be built before `type` is moved away on the next line.
      std::string key = configgen::PipelineProcessorKey(type, ref.order, r.id);
      r.pipelineProcessorKeys.push_back({ref.order, std::move(type), std::move(key)});
    }
  }
}

// The context pointer doubles as a switch: null skips the processor keys, and with them the reads
// of templates and pipelines.
OrderedJson RouteEntityHandler::ListAnswer(std::vector<models::Route> routes,
                                           const Context* processor_keys_ctx) {
  // Lower priorities come first and names break ties: (20,"b"), (10,"z"), (20,"a") become z, a, b.
  // Routes equal in both keep the order in which the store returned them.
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.name < b.name;
  });
  for (auto& r : routes) r.matchFilterKey = configgen::RouteMatchFilterKey(r.id);
  if (processor_keys_ctx != nullptr) PopulateProcessorKeys(*processor_keys_ctx, routes);
  OrderedJson data = OrderedJson::array();
  for (const auto& r : routes) data.push_back(RouteJson(r));
  return Ok(std::move(data));
}

OrderedJson RouteEntityHandler::Reorder(Request& req, const std::vector<std::string>& ordered_ids,
                                        const std::string& kind, const std::string& owner_id) {
  if (ordered_ids.empty()) throw Error400("orderedIds is required");
  const std::string owner = kind + " " + owner_id;
  // Time and user are taken once, so the routes changed by one request carry the same stamp.
  const Time now = clock_->Now();
  const std::string who = PrincipalID(req);
  auto lock = yaml_.LockTree();
  int64_t written = 0;
  for (size_t i = 0; i < ordered_ids.size(); ++i) {
    const std::string& id = ordered_ids[i];
    std::optional<models::Route> r;
    try {
      r = routes_.Get(id);
    } catch (const std::exception&) {
    }
    if (!r) throw Error422("route " + GoQuote(id) + " not found");
    // Kind and id must both match the route's own scope. A collector's list also shows routes of
    // its groups, but those can be reordered only through the group.
    if (r->scope.kind != kind || r->scope.id != owner_id) {
      throw Error422("route " + GoQuote(id) + " does not belong to this " + owner);
    }
    // Positions 0, 1, 2 become 10, 20, 30. The position is the one in the request; the owner's
    // routes that are not listed keep their numbers.
    const int64_t priority = static_cast<int64_t>(i + 1) * 10;
    // A route already at its number is neither written nor stamped. With a=10, b=20, c=30 and the
    // order a, c, b, route a is skipped, c gets 20 and b gets 30, so "reordered" is 2 and "total"
    // is 3.
    if (r->priority == priority) continue;
    r->priority = priority;
    r->updatedAt = now;
    if (!who.empty()) r->updatedBy = who;
    try {
      routes_.Upsert(*r);
    } catch (const std::exception& e) {
      throw Error500("failed to update route " + GoQuote(id) + ": " + e.what());
    }
    ++written;
  }
  OrderedJson out;
  out["success"] = true;
  out["reordered"] = written;
  out["total"] = static_cast<int64_t>(ordered_ids.size());
  out["owner"] = owner;
  return out;
}

// The lambdas here and in the other registration methods capture `this`, so the handler must live
// as long as the API can call them.
void RouteEntityHandler::RegisterOperations(RestAPI& api) {
  Register<RouteBodyInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-route",
       .summary = "Create a route",
       .tags = kTags},
      [this](Request& req, RouteBodyInput& in) { return Create(req, in.body); });
  Register<RouteIDInput, OrderedJson>(api,
                                      {.method = http::verb::get,
                                       .path = "/{id}",
                                       .operation_id = "get-route",
                                       .summary = "Get a route by id",
                                       .tags = kTags},
                                      [this](Request&, RouteIDInput& in) -> OrderedJson {
                                        std::optional<models::Route> r;
                                        try {
                                          // Reads without the tree lock. An id the store rejects
                                          // by throwing gives 404, the same as an unknown one.
                                          r = routes_.Get(in.id);
                                        } catch (const std::exception&) {
                                        }
                                        if (!r) throw Error404("Route not found");
                                        r->matchFilterKey = configgen::RouteMatchFilterKey(r->id);
                                        return Ok(RouteJson(*r));
                                      });
  Register<RouteUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{id}",
       .operation_id = "update-route",
       .summary = "Partial-update a route (only the fields present in the body are touched)",
       .tags = kTags},
      [this](Request& req, RouteUpdateInput& in) { return Update(req, in.id, in.body); });
  Register<RouteIDInput, OrderedJson>(api,
                                      {.method = http::verb::delete_,
                                       .path = "/{id}",
                                       .operation_id = "delete-route",
                                       .summary = "Delete a route",
                                       .tags = kTags},
                                      [this](Request&, RouteIDInput& in) { return Delete(in.id); });
}

OrderedJson RouteEntityHandler::Delete(const std::string& id) {
  // A malformed id is refused with 400 before the lock is taken or the store is asked.
  if (!ObjectID::IsValidHex(id)) throw Error400("invalid route id " + GoQuote(id));
  auto lock = yaml_.LockTree();
  // The look-up decides between 404 and deletion under the same lock as the delete, so the file
  // cannot vanish in between through another handler call. Unlike the GET, a read failure other
  // than NotFound answers 500 here.
  if (!Found([&] { return routes_.Get(id).has_value(); })) throw Error404("Route not found");
  try {
    routes_.Delete(id);
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
  OrderedJson out;
  out["success"] = true;
  out["id"] = id;
  out["status"] = "deleted";
  return out;
}

namespace {

// The list filters of an owner's routes; throws 400 for an empty or unusable owner id.
void RequireOwnerID(const std::string& id, const char* name) {
  // `name` is the public parameter name, so the message tells the client which one to correct.
  // Empty is tested first to get its own wording.
  if (id.empty()) throw Error400(std::string(name) + " is required");
  if (!gitops::IsValidPathID(id))
    throw Error400("invalid " + std::string(name) + " " + GoQuote(id));
}

}  // namespace

void RouteEntityHandler::RegisterCollectorRouteOperations(RestAPI& api) {
  Register<ListByOwnerInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-collector-routes",
       .summary = "List routes owned by this collector or any group it belongs to",
       .tags = kTags},
      [this](Request& req, ListByOwnerInput& in) -> OrderedJson {
        RequireOwnerID(in.ownerId, "collectorId");
        // The filter holds the collector and its groups, so the list includes routes the collector
        // gets through a group.
        gitops::RouteOwnedByFilter owner{in.ownerId, yaml_.GroupsForCollector(in.ownerId)};
        std::vector<models::Route> routes;
        try {
          routes = routes_.List(in.pipelineId, owner, "", EnabledFilter(in.enabled), in.search);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // This is the one list that passes a context, so only here do routes carry processor keys.
        return ListAnswer(std::move(routes), &req.ctx);
      });
  Register<ReorderCollectorInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/reorder",
       .operation_id = "reorder-collector-routes",
       .summary = "Reorder routes for this collector by supplying the new id sequence",
       .tags = kTags},
      [this](Request& req, ReorderCollectorInput& in) {
        return Reorder(req, in.body.orderedIds, "collector", in.ownerId);
      });
}

void RouteEntityHandler::RegisterGroupRouteOperations(RestAPI& api) {
  Register<ListByGroupInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-group-routes",
       .summary = "List routes owned exclusively by this collector group",
       .tags = kTags},
      [this](Request&, ListByGroupInput& in) -> OrderedJson {
        RequireOwnerID(in.ownerId, "groupId");
        std::vector<models::Route> routes;
        try {
          // The owner filter stays unset and the group id goes in its own argument, which limits
          // the list to routes scoped to this very group.
          routes = routes_.List(in.pipelineId, std::nullopt, in.ownerId, EnabledFilter(in.enabled),
                                in.search);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return ListAnswer(std::move(routes), nullptr);
      });
  Register<ReorderGroupInput, OrderedJson>(api,
                                           {.method = http::verb::post,
                                            .path = "/reorder",
                                            .operation_id = "reorder-group-routes",
                                            .summary = "Reorder routes for this collector group",
                                            .tags = kTags},
                                           [this](Request& req, ReorderGroupInput& in) {
                                             return Reorder(req, in.body.orderedIds, "group",
                                                            in.ownerId);
                                           });
}

void RouteEntityHandler::RegisterPipelineRouteOperations(RestAPI& api) {
  Register<ListByPipelineInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-pipeline-routes",
       .summary = "List routes that reference this pipeline",
       .tags = kTags},
      [this](Request&, ListByPipelineInput& in) -> OrderedJson {
        if (in.pipelineId.empty()) throw Error400("pipelineId is required");
        std::vector<models::Route> routes;
        try {
          // No filter for enabled or search is passed, so disabled routes that use the pipeline
          // are listed as well.
          routes = routes_.List(in.pipelineId, std::nullopt, "", std::nullopt, "");
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return ListAnswer(std::move(routes), nullptr);
      });
}

}  // namespace dovretan::api::handlers
