/*
 * Serves the pipeline operations of the REST API, keeping pipelines and routes in the YAML-backed
 * stores and taking version snapshots, processor templates and throughput from the data store. A
 * create, or a patch that changes the chain, resolves template slugs, refuses duplicate
 * processors, saves the pipeline and only then writes its snapshot. Operations that change an
 * existing pipeline hold the lock of its id from before Load until they return, so their read,
 * change and save do not interleave within the process. Store failures become HTTP errors, except
 * for snapshot writes and version cleanup, which are just logged.
 */
#include "server/internal/api/handlers/pipelines.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/pipeline_topology.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/gitops/defaults.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_emit.h"
#include "server/internal/gitops/yaml_value.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;

// Inputs. Bodies declared as a Map take any JSON object; the operations judge its keys.
struct ListInput {
  // Handed to the store's List as they are; nothing is checked here.
  std::string status, tag, search;
};
struct IdInput {
  std::string id;
};
struct AnyBody {
  models::Map body;
};
struct IdBodyInput {
  std::string id;
  models::Map body;
};
struct DeleteInput {
  std::string id;
  // Off by default, so a plain delete is refused while routes still reference the pipeline.
  bool force = false;
};
struct VersionInput {
  std::string id;
  int64_t version = 0;
};
struct RollbackBody {
  int64_t version = 0;
};
// The pipeline id comes from the path and the version to return to from the body, hence the nested
// type.
struct RollbackInput {
  std::string id;
  RollbackBody body;
};
struct ValidateConfigBody {
  std::string configYaml;
};
struct ValidateConfigInput {
  ValidateConfigBody body;
};
// Elements stay open JSON objects, so keys the check does not know do no harm in decoding.
struct TopologyBody {
  std::vector<models::Map> nodes;
  std::vector<models::Map> edges;
};
struct TopologyCheckInput {
  std::string id;
  TopologyBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A specialization has to stand in a namespace enclosing its template, and before the code that
// would instantiate it. That is why the handlers namespace is closed here and opened again further
// down.
template <>
struct Schema<api::handlers::RollbackBody> {
  using R = api::handlers::RollbackBody;
  static constexpr std::string_view kName = "RollbackPipelineBody";
  static constexpr auto kFields = std::make_tuple(F("version", &R::version));
};
template <>
struct Schema<api::handlers::ValidateConfigBody> {
  using R = api::handlers::ValidateConfigBody;
  static constexpr std::string_view kName = "ValidatePipelineConfigBody";
  static constexpr auto kFields = std::make_tuple(F("configYaml", &R::configYaml, kOmitEmpty));
};
template <>
struct Schema<api::handlers::TopologyBody> {
  using R = api::handlers::TopologyBody;
  static constexpr std::string_view kName = "ValidatePipelineTopologyBody";
  static constexpr auto kFields = std::make_tuple(F("nodes", &R::nodes), F("edges", &R::edges));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::DeleteInput;
using handlers::IdBodyInput;
using handlers::IdInput;
using handlers::ListInput;
using handlers::RollbackInput;
using handlers::TopologyCheckInput;
using handlers::VersionInput;
// Binds query and path parameters to members. The names in PathParam have to match the
// placeholders in the registered paths, such as {id}. Members called body are not listed, as they
// are no parameters.
template <>
struct InputParams<ListInput> {
  static constexpr auto kParams =
      std::make_tuple(QueryParam("status", &ListInput::status), QueryParam("tag", &ListInput::tag),
                      QueryParam("search", &ListInput::search));
};
template <>
struct InputParams<IdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &IdInput::id));
};
template <>
struct InputParams<IdBodyInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &IdBodyInput::id));
};
template <>
struct InputParams<DeleteInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("id", &DeleteInput::id), QueryParam("force", &DeleteInput::force));
};
template <>
struct InputParams<VersionInput> {
  // Both names occur in the path "/{id}/versions/{version}"; the version is bound to an integer
  // member.
  static constexpr auto kParams = std::make_tuple(PathParam("id", &VersionInput::id),
                                                  PathParam("version", &VersionInput::version));
};
template <>
struct InputParams<RollbackInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &RollbackInput::id));
};
template <>
struct InputParams<TopologyCheckInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &TopologyCheckInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

// The processor templates of one operation, listed once.
struct PipelinesHandler::Templates {
  std::map<std::string, std::string> slug_by_id;              // template id (hex) -> slug
  std::unordered_map<std::string, std::string> type_by_slug;  // slug -> processor type
};

namespace {

constexpr std::string_view kTag = "Pipelines";
// Shared by the deploy and undeploy answers, so a client can test one code instead of the texts.
constexpr std::string_view kRetiredCode = "pipeline_deployment_retired";
// The processor type the configuration generator gives a processor whose template is unknown.
constexpr std::string_view kFallbackProcessorType = "transform";

// Joins the two parts without adding a slash, so `rest` brings its own: "/x" and "/{id}" give
// "/x/{id}". Two empty parts give "/", never an empty path.
std::string Path(std::string_view prefix, std::string_view rest) {
  std::string out(prefix);
  out += rest;
  return out.empty() ? "/" : out;
}

// The id of the request principal, or "system".
std::string Actor(const Request& req) {
  // A user with an empty id is treated like no user at all.
  auto user = middleware::GetUser(req);
  return user && !user->ID.empty() ? user->ID : "system";
}

// Turns a malformed id into a 400 that quotes it. Handlers that lock call this first, so such an
// id never takes a lock or reaches a store.
void RequireID(std::string_view id) {
  if (!gitops::IsHexID(id)) {
    throw Error400("invalid pipeline id " + GoQuote(id) + ": must be 24 hexadecimal characters");
  }
}

// Every answer that carries a pipeline is built through here, which keeps its shape the same
// across operations.
OrderedJson Encoded(const models::Pipeline& p) { return models::codec::Encode<OrderedJson>(p); }

// The text elements of a list, in order.
std::vector<std::string> Texts(const json& list) {
  std::vector<std::string> out;
  for (const json& v : list) {
    // Other elements are dropped without an error: ["a", 1, "b"] gives "a" and "b", and [1] gives
    // an empty list.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Orders are turned into integers: a number that is no integer within range is refused.
void CheckOrders(const json& processors) {
  // A value that is no list passes; the patch handler leaves it to the decoder to accept or
  // reject.
  if (!processors.is_array()) return;
  for (size_t i = 0; i < processors.size(); ++i) {
    const json& p = processors[i];
    if (!p.is_object()) continue;
    auto order = p.find("order");
    // Missing, non-numeric and integer orders end in this branch. Of these only an unsigned value
    // above the int64 maximum is refused: 9223372036854775807 passes and 9223372036854775808 does
    // not.
    if (order == p.end() || !order->is_number() || order->is_number_integer()) {
      if (order != p.end() && order->is_number_unsigned() &&
          order->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        throw Error400("processors[" + std::to_string(i) + "].order is out of range");
      }
      continue;
    }
    // Only floating-point orders get here: 3.0 passes, 1.5 fails because it truncates to 1, and
    // 1e19 is out of range. The upper bound is exclusive because 2^63 is exactly representable as
    // a double but does not fit int64, while -2^63 does. NaN fails as it is unequal to itself.
    const double d = order->get<double>();
    if (std::trunc(d) != d || !(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
      throw Error400("processors[" + std::to_string(i) + "].order must be an integer in range");
    }
  }
}

// Every processor without a slug takes its template's slug (by templateId), when known.
void ResolveSlugs(std::vector<models::ProcessorRef>& processors,
                  const std::map<std::string, std::string>& slug_by_id) {
  for (auto& p : processors) {
    // A slug that is already set wins over the one of the template.
    if (!p.templateSlug.empty()) continue;
    auto it = slug_by_id.find(p.templateId.Hex());
    // Without a match the slug stays empty, and CheckUniqueProcessors then counts the processor as
    // the fallback type.
    if (it != slug_by_id.end()) p.templateSlug = it->second;
  }
}

// Builds only the body; the 410 status comes from the registration of the operation.
OrderedJson RetiredAnswer(std::string_view text) {
  OrderedJson out;
  out["success"] = false;
  out["error"] = text;
  out["code"] = kRetiredCode;
  return out;
}

// The counterpart for operations registered with status 501.
OrderedJson NotImplementedAnswer(std::string_view text) {
  OrderedJson out;
  out["success"] = false;
  out["error"] = text;
  out["code"] = "NOT_IMPLEMENTED";
  return out;
}

// Answers from a fixed table; the stored processor templates play no part in it.
OrderedJson ProcessorRegistry() {
  struct Entry {
    const char* type;
    const char* description;
    std::vector<std::string> signals;
  };
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const std::vector<Entry> kEntries = {
      {"batch", "Batches spans, metrics, and logs before export", {"logs", "metrics", "traces"}},
      {"filter", "Filters based on conditions", {"logs", "metrics", "traces"}},
      {"attributes", "Modifies attributes", {"logs", "metrics", "traces"}},
      {"resource", "Modifies resource attributes", {"logs", "metrics", "traces"}},
      {"transform", "Transforms data using OTTL", {"logs", "metrics", "traces"}},
      {"memory_limiter", "Prevents OOM", {"logs", "metrics", "traces"}},
      {"tail_sampling", "Tail-based trace sampling", {"traces"}},
      {"probabilistic_sampler", "Head-based sampling", {"traces", "logs"}},
      {"k8sattributes", "K8s metadata enrichment", {"logs", "metrics", "traces"}},
      {"resourcedetection", "Host resource detection", {"logs", "metrics", "traces"}},
      {"redaction", "Redacts sensitive data", {"logs", "metrics", "traces"}},
  };
  OrderedJson list = OrderedJson::array();
  for (const Entry& e : kEntries) {
    OrderedJson item;
    item["type"] = e.type;
    item["description"] = e.description;
    item["signalTypes"] = e.signals;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

// Renders the chain and the output filter as one YAML document. A processor is named by its own
// slug, else by the slug of its template, else by its template id; with none of these it carries
// no reference. Nothing to render gives empty text.
std::string GeneratePipelineYAML(const std::vector<models::ProcessorRef>& processors,
                                 const json& output_filter,
                                 const std::map<std::string, std::string>& slug_by_template_id) {
  using gitops::Value;
  // Null, a list or {} all count as no filter.
  const bool has_filter = output_filter.is_object() && !output_filter.empty();
  if (processors.empty() && !has_filter) return "";
  Value::Map doc;
  if (!processors.empty()) {
    Value::List list;
    for (const auto& p : processors) {
      Value::Map m;
      m["order"] = Value(p.order);
      m["enabled"] = Value(p.enabled);
      std::string slug = p.templateSlug;
      if (slug.empty()) {
        auto it = slug_by_template_id.find(p.templateId.Hex());
        // Only the local copy is filled in; the caller's processors stay unchanged.
        if (it != slug_by_template_id.end()) slug = it->second;
      }
      if (!slug.empty()) {
        m["templateSlug"] = Value(slug);
      } else if (!p.templateId.IsZero()) {
        // Keeps the reference by id when no slug is known; a zero id is left out.
        m["templateId"] = Value(p.templateId.Hex());
      }
      // An absent, empty or non-object config adds no key.
      if (p.config.is_object() && !p.config.empty()) m["config"] = gitops::FromJSON(p.config);
      list.emplace_back(std::move(m));
    }
    doc["processors"] = Value(std::move(list));
  }
  if (has_filter) doc["outputFilter"] = gitops::FromJSON(output_filter);
  std::string text;
  try {
    text = gitops::EncodeYAML(Value(std::move(doc)));
  } catch (const std::exception&) {
    // A failed encoding gives empty text instead of an exception, so WriteSnapshot can still store
    // the structured chain.
    return "";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // All trailing line ends were removed above, so the text ends in exactly one newline however
  // many the encoder wrote.
  text += '\n';
  return text;
}

// A null clock is replaced by the system clock, which lets the handlers use clock_ without testing
// it.
PipelinesHandler::PipelinesHandler(store::DataStore& ds, gitops::YAMLService& yaml,
                                   std::shared_ptr<const Clock> clock)
    : ds_(ds),
      pipeline_store_(yaml),
      route_store_(yaml),
      clock_(clock ? std::move(clock) : SystemClock::Default()) {}

// Picks a mutex by the hash of the id, so the set of locks stays fixed however many pipelines
// exist: with 4 locks, a hash of 10 would take number 2. Two ids can share a mutex, so an
// operation must not take a second lock while it holds one; it could block on itself. The lock is
// released when the returned object is destroyed.
std::unique_lock<std::mutex> PipelinesHandler::Lock(std::string_view id) {
  return std::unique_lock(locks_[std::hash<std::string_view>{}(id) % locks_.size()]);
}

// Gives 400 for a malformed id, 500 when the store fails and 404 when nothing is stored. It takes
// no lock itself, so a caller that means to write back must call Lock first.
models::Pipeline PipelinesHandler::Load(std::string_view id) const {
  RequireID(id);
  std::optional<models::Pipeline> p;
  try {
    // An absent pipeline is an empty optional, not an exception, which keeps the 404 apart from
    // read failures.
    p = pipeline_store_.Get(id);
  } catch (const std::exception& e) {
    throw Error500(std::string("read pipeline: ") + e.what());
  }
  if (!p) throw Error404("Pipeline not found");
  return std::move(*p);
}

namespace {

// Lists the processor templates; a failed listing fails the operation (a chain saved with
// unresolved slugs would later render as the wrong processor type).
void ListTemplates(store::DataStore& ds, const Context& ctx,
                   std::map<std::string, std::string>& slug_by_id,
                   std::unordered_map<std::string, std::string>& type_by_slug) {
  std::vector<models::ProcessorTemplate> list;
  try {
    list = ds.ProcessorTemplates().List(ctx);
  } catch (const std::exception& e) {
    throw Error500(std::string("list processor templates: ") + e.what());
  }
  for (const auto& t : list) {
    // Of two templates with the same slug, the one listed later decides the type. An empty slug is
    // kept out of type_by_slug, because otherwise every processor without a slug would take on the
    // type of that template.
    slug_by_id[t.id.Hex()] = t.slug;
    if (!t.slug.empty()) type_by_slug[t.slug] = t.processorType;
  }
}

// Refuses a chain in which two processors would get one generated id: the same processor type
// (the template's, "transform" when unknown) with the same order.
void CheckUniqueProcessors(const std::vector<models::ProcessorRef>& processors,
                           const std::unordered_map<std::string, std::string>& type_by_slug) {
  // The key is the pair of type and order: "batch" 1 and "filter" 1 go together, "batch" 1 twice
  // does not. Two processors of unknown type with order 0 both count as "transform" and collide.
  // Disabled processors count as well.
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& p : processors) {
    // The lookup uses the slug alone, so create and patch run ResolveSlugs beforehand; a processor
    // known only by templateId would otherwise be taken for the fallback type.
    auto it = type_by_slug.find(p.templateSlug);
    std::string type = it != type_by_slug.end() && !it->second.empty()
                           ? it->second
                           : std::string(kFallbackProcessorType);
    // emplace reports false when the pair is already in the set.
    if (!seen.emplace(type, p.order).second) {
      throw Error400("duplicate processor: type " + GoQuote(type) + " with order " +
                     std::to_string(p.order) +
                     " appears more than once; give each processor of one type its own order");
    }
  }
}

}  // namespace

// Stores a full copy of the pipeline's chain, filter, signal types and topology under the given
// version. It is called after the pipeline has been saved, so a failure is logged and not thrown:
// the request succeeds although that version then has no snapshot.
void PipelinesHandler::WriteSnapshot(const Context& ctx, const models::Pipeline& p, int64_t version,
                                     const std::string& actor, const std::string& message,
                                     const Templates& templates) {
  models::PipelineVersion v;
  v.pipelineId = p.id;
  v.version = version;
  // The text is generated from the same processors and filter that are copied below. For an empty
  // chain the templates may be empty too, as no lookup takes place.
  v.configYaml = GeneratePipelineYAML(p.processors, p.outputFilter, templates.slug_by_id);
  v.signalTypes = p.signalTypes;
  v.topology = p.topology;
  v.processors = p.processors;
  v.outputFilter = p.outputFilter;
  v.changeMessage = message;
  v.createdBy = actor;
  v.createdAt = clock_->Now();
  try {
    ds_.PipelineVersions().Create(ctx, v);
  } catch (const std::exception& e) {
    logging::Error("pipeline version snapshot failed",
                   {{"pipelineId", p.id.Hex()}, {"version", version}, {"err", e.what()}});
  }
}

// Registers the operations that change stored data. The handlers capture `this`, so this object
// has to outlive their use by the API.
void PipelinesHandler::RegisterWrites(RestAPI& api, std::string_view prefix) {
  const std::vector<std::string> tags{std::string(kTag)};

  Register<AnyBody, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, ""),
       .operation_id = "create-pipeline",
       .summary = "Create a pipeline (also writes an initial version snapshot)",
       .tags = tags,
       .status = 201},
      [this](Request& req, AnyBody& in) -> OrderedJson {
        models::Pipeline p;
        try {
          // Decoding comes before the assignments below, so values the body sends for the fields
          // set there are overwritten.
          models::codec::Decode(in.body, p, "");
        } catch (const std::exception& e) {
          throw Error400(std::string("invalid pipeline body: ") + e.what());
        }
        const std::string actor = Actor(req);
        // One reading of the clock serves both times, which makes createdAt and updatedAt equal on
        // a new pipeline.
        const Time now = clock_->Now();
        p.id = ObjectID();  // a create always makes a new pipeline
        p.currentVersion = 1;
        p.status = "draft";
        p.createdBy = p.updatedBy = actor;
        p.createdAt = p.updatedAt = now;
        Templates templates;
        // A pipeline without processors needs no templates, so creating it does not depend on that
        // listing.
        if (!p.processors.empty()) {
          ListTemplates(ds_, req.ctx, templates.slug_by_id, templates.type_by_slug);
          // Slugs have to be filled in before the uniqueness check, which finds types by slug.
          ResolveSlugs(p.processors, templates.slug_by_id);
          CheckUniqueProcessors(p.processors, templates.type_by_slug);
        }
        try {
          pipeline_store_.Create(p);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // Runs after Create: it takes the pipeline id from p, and a failed Create leaves no
        // snapshot behind.
        WriteSnapshot(req.ctx, p, 1, actor, "Initial version", templates);
        return Ok(Encoded(p));
      });

  Register<IdBodyInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = Path(prefix, "/{id}"),
       .operation_id = "update-pipeline",
       .summary = "Partial-update a pipeline (chain changes auto-create a new version snapshot)",
       .tags = tags},
      [this](Request& req, IdBodyInput& in) -> OrderedJson {
        RequireID(in.id);
        const json& body = in.body;
        if (!body.is_object()) throw Error400("invalid pipeline body: not an object");
        // Held until the handler returns. Without it two patches could both read version 4, both
        // save version 5, and one change would be lost.
        auto lock = Lock(in.id);
        models::Pipeline p = Load(in.id);
        const std::string actor = Actor(req);
        std::string message;
        // The message is used only for the snapshot, so it has no effect when the chain does not
        // change.
        if (auto it = body.find("changeMessage"); it != body.end() && it->is_string()) {
          message = it->get<std::string>();
        }
        p.updatedBy = actor;
        p.updatedAt = clock_->Now();
        for (const char* key : {"name", "description", "status"}) {
          auto it = body.find(key);
          // Absent keys and values of another type keep the stored text, while an empty string is
          // text and replaces it.
          if (it == body.end() || !it->is_string()) continue;
          // The last branch catches whatever is not matched before it, so a key added to the list
          // above needs its own branch here or it would be written to the status.
          std::string& field = std::string_view(key) == "name"          ? p.name
                               : std::string_view(key) == "description" ? p.description
                                                                        : p.status;
          field = it->get<std::string>();
        }
        if (body.contains("configYaml")) {
          logging::Info("pipelines.update: ignoring deprecated configYaml field",
                        {{"pipelineId", in.id}});
        }
        if (auto it = body.find("signalTypes"); it != body.end() && it->is_array()) {
          // Replaces the whole list; an empty list clears it.
          p.signalTypes = Texts(*it);
        }
        if (auto it = body.find("tags"); it != body.end() && it->is_array()) p.tags = Texts(*it);
        // The topology is replaced as a whole, not merged. It does not count as a chain change, so
        // a patch with only a topology neither raises the version nor writes a snapshot.
        if (auto it = body.find("topology"); it != body.end() && it->is_object()) {
          p.topology = *it;
        }
        bool chain_changed = false;
        if (auto it = body.find("processors"); it != body.end()) {
          // Stands outside the try block below on purpose: its 400 has to reach the client, and
          // the catch there would swallow it.
          CheckOrders(*it);
          // Decoded into a separate list, so a failure halfway cannot leave p with part of a
          // chain.
          std::vector<models::ProcessorRef> refs;
          bool decoded = true;
          try {
            models::codec::Decode(*it, refs, "processors");
          } catch (const std::exception&) {
            decoded = false;  // a value that is no list of processors leaves the chain alone
          }
          // The new chain is not compared with the old one, so sending the same processors again
          // also makes a new version.
          if (decoded) {
            p.processors = std::move(refs);
            chain_changed = true;
          }
        }
        if (auto it = body.find("outputFilter"); it != body.end() && it->is_object()) {
          // An empty object is accepted too; it clears the filter and counts as a chain change.
          p.outputFilter = *it;
          chain_changed = true;
        }
        Templates templates;
        if (chain_changed) {
          // Also runs when only the filter changed: the stored processors are then resolved and
          // checked against the current templates.
          if (!p.processors.empty()) {
            ListTemplates(ds_, req.ctx, templates.slug_by_id, templates.type_by_slug);
            ResolveSlugs(p.processors, templates.slug_by_id);
            CheckUniqueProcessors(p.processors, templates.type_by_slug);
          }
          // Raised once per request, even if processors and filter both changed, and before
          // saving, so the pipeline and its snapshot carry the same number: 4 becomes 5 in both.
          ++p.currentVersion;
        }
        try {
          pipeline_store_.Upsert(p);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // Comes after the save, so a failed Upsert leaves no snapshot of a version that was never
        // stored.
        if (chain_changed) WriteSnapshot(req.ctx, p, p.currentVersion, actor, message, templates);
        return Ok(Encoded(p));
      });

  Register<DeleteInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = Path(prefix, "/{id}"),
       .operation_id = "delete-pipeline",
       .summary = "Delete a pipeline (?force=true to cascade-delete referencing routes)",
       .tags = tags},
      [this](Request& req, DeleteInput& in) -> OrderedJson {
        RequireID(in.id);
        auto lock = Lock(in.id);
        Load(in.id);  // an unknown id is 404 and deletes nothing
        if (in.force) {
          std::vector<models::Route> routes;
          try {
            routes = route_store_.List(in.id, std::nullopt, "", std::nullopt, "");
          } catch (const std::exception& e) {
            throw Error500(std::string("list routes: ") + e.what());
          }
          // Stops at the first failure. If the second of three routes fails, the first is gone
          // while the other two and the pipeline remain, and a repeated request lists what is
          // left.
          for (const auto& r : routes) {
            try {
              route_store_.Delete(r.id.Hex());
            } catch (const std::exception& e) {
              logging::Error("pipeline cascade: route delete failed",
                             {{"routeId", r.id.Hex()}, {"err", e.what()}});
              // The pipeline stays while a route still references it.
              throw Error500("delete route " + r.id.Hex() + ": " + e.what());
            }
          }
        } else {
          // Without force nothing has been deleted when the 409 is thrown.
          int64_t count = 0;
          try {
            count = route_store_.CountByPipelineID(in.id);
          } catch (const std::exception& e) {
            throw Error500(std::string("count routes: ") + e.what());
          }
          if (count > 0) {
            throw Error409("Pipeline is referenced by " + std::to_string(count) +
                           " route(s); remove those routes first or pass ?force=true to "
                           "cascade-delete them");
          }
        }
        try {
          // A failed cleanup is only logged and does not keep the pipeline from being deleted.
          ds_.PipelineVersions().DeleteByPipeline(req.ctx, in.id);
        } catch (const std::exception& e) {
          logging::Error("pipeline delete: version cleanup failed",
                         {{"pipelineId", in.id}, {"err", e.what()}});
        }
        try {
          // The pipeline goes last, after its routes and versions, so a failure here leaves it in
          // place for another attempt.
          pipeline_store_.Delete(in.id);
        } catch (const std::exception& e) {
          throw Error500(std::string("delete pipeline: ") + e.what());
        }
        OrderedJson out;
        out["success"] = true;
        out["message"] = "Pipeline deleted";
        return out;
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/seed-defaults"),
       .operation_id = "seed-default-pipeline",
       .summary = "Create the canonical Passthrough Pipeline + Catch-All Route on a fresh install "
                  "(idempotent: returns 409 if any pipeline already exists)",
       .tags = tags,
       .status = 201},
      [this](Request& req, NoInput&) -> OrderedJson {
        gitops::SeededDefaults seeded;
        try {
          // There is no pipeline id to lock on yet, so seeding has a mutex of its own. It makes
          // simultaneous seed requests run one after the other within this process.
          std::lock_guard guard(seed_mu_);
          seeded = gitops::SeedDefaultPipeline(req.ctx, pipeline_store_, *clock_);
        } catch (const Error& e) {
          // An existing setup is an expected outcome and gives a 409 without a log entry; other
          // errors are logged and become a 500.
          if (e.Is(Code::kAlreadySeeded)) throw Error409(e.what());
          logging::Error("Pipelines: seed-defaults failed", {{"error", e.what()}});
          throw Error500(e.what());
        } catch (const std::exception& e) {
          logging::Error("Pipelines: seed-defaults failed", {{"error", e.what()}});
          throw Error500(e.what());
        }
        // Only the log entry depends on a known user; the answer is the same without one.
        if (auto user = middleware::GetUser(req)) {
          logging::Info("Pipelines: seed-defaults invoked", {{"userId", user->ID},
                                                             {"pipelineId", seeded.PipelineID},
                                                             {"routeId", seeded.RouteID}});
        }
        OrderedJson out;
        out["success"] = true;
        out["pipelineId"] = seeded.PipelineID;
        out["routeId"] = seeded.RouteID;
        out["message"] = "Default Pipeline + Route created";
        return out;
      });

  // Archive and restore differ only in these texts, so one handler serves both. The members point
  // to string literals, which live as long as the program, so copies of the struct stay valid.
  struct StatusChange {
    const char* path;
    const char* operation_id;
    const char* summary;
    const char* status;  // the status the operation sets
    const char* what;    // the failure's prefix
  };
  for (const StatusChange& c :
       {StatusChange{"/{id}/archive", "archive-pipeline",
                     "Archive a pipeline (sets status=archived)", "archived", "archive pipeline: "},
        StatusChange{"/{id}/restore", "restore-pipeline",
                     "Restore an archived pipeline (sets status=draft)", "draft",
                     "restore pipeline: "}}) {
    // `c` is captured by value because the loop's temporary list is gone by the time a request
    // arrives.
    Register<IdInput, OrderedJson>(api,
                                   {.method = http::verb::post,
                                    .path = Path(prefix, c.path),
                                    .operation_id = c.operation_id,
                                    .summary = c.summary,
                                    .tags = tags},
                                   [this, c](Request&, IdInput& in) -> OrderedJson {
                                     RequireID(in.id);
                                     auto lock = Lock(in.id);
                                     models::Pipeline p = Load(in.id);
                                     // Only the status changes, with no new version and no
                                     // snapshot. Restore sets "draft" whatever the status was
                                     // before archiving.
                                     p.status = c.status;
                                     try {
                                       pipeline_store_.Upsert(p);
                                     } catch (const std::exception& e) {
                                       throw Error500(std::string(c.what) + e.what());
                                     }
                                     return Ok(Encoded(p));
                                   });
  }

  Register<RollbackInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/{id}/rollback"),
       .operation_id = "rollback-pipeline",
       .summary = "Roll a pipeline back to a stored snapshot (bumps currentVersion; chain + "
                  "topology restored from snapshot)",
       .tags = tags},
      [this](Request& req, RollbackInput& in) -> OrderedJson {
        RequireID(in.id);
        auto lock = Lock(in.id);
        // Read before the pipeline is loaded, so an unknown version ends in a 404 with nothing
        // changed.
        models::PipelineVersion snapshot;
        try {
          snapshot =
              ds_.PipelineVersions().FindByPipelineAndVersion(req.ctx, in.id, in.body.version);
        } catch (const Error& e) {
          if (e.IsNotFound()) throw Error404("Version not found");
          throw Error500(std::string("read version: ") + e.what());
        }
        models::Pipeline p = Load(in.id);
        // Only what defines the processing and its drawing is restored; name, description, tags
        // and status keep their current values.
        p.signalTypes = snapshot.signalTypes;
        p.topology = snapshot.topology;
        p.processors = snapshot.processors;
        p.outputFilter = snapshot.outputFilter;
        // Templates are listed afresh, so a chain that was accepted when its snapshot was made can
        // be refused here if the template types have changed since.
        if (!p.processors.empty()) {
          Templates templates;
          ListTemplates(ds_, req.ctx, templates.slug_by_id, templates.type_by_slug);
          CheckUniqueProcessors(p.processors, templates.type_by_slug);
        }
        p.updatedBy = Actor(req);
        p.updatedAt = clock_->Now();
        // The number moves forward and never back: rolling version 7 back to snapshot 3 gives
        // version 8 with the chain of 3.
        ++p.currentVersion;
        try {
          pipeline_store_.Upsert(p);
        } catch (const std::exception& e) {
          throw Error500(std::string("rollback pipeline: ") + e.what());
        }
        return Ok(Encoded(p));
      });

  Register<IdBodyInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = Path(prefix, "/{id}/topology"),
       .operation_id = "update-pipeline-topology",
       .summary = "Replace the pipeline topology (bumps currentVersion; does NOT write a version "
                  "snapshot)",
       .tags = tags},
      [this](Request& req, IdBodyInput& in) -> OrderedJson {
        RequireID(in.id);
        auto lock = Lock(in.id);
        models::Pipeline p = Load(in.id);
        json topology = json::object();
        // Only these three keys are kept. One that is missing is stored as null, so a body with
        // just `nodes` also gets null edges and a null viewport.
        for (const char* key : {"nodes", "edges", "viewport"}) {
          auto it = in.body.is_object() ? in.body.find(key) : in.body.end();
          topology[key] = it != in.body.end() ? *it : json(nullptr);
        }
        // Copied here, since the local object is moved into the answer after saving.
        p.topology = topology;
        // Without a user the previous updatedBy stays; the "system" fallback of Actor is not used
        // here.
        if (auto user = middleware::GetUser(req)) p.updatedBy = user->ID;
        p.updatedAt = clock_->Now();
        ++p.currentVersion;
        try {
          pipeline_store_.Upsert(p);
        } catch (const std::exception& e) {
          throw Error500(std::string("save topology: ") + e.what());
        }
        OrderedJson data;
        data["topology"] = std::move(topology);
        return Ok(std::move(data));
      });
}

// Registers the lookups and the operations that answer without storing anything. None of them
// takes a pipeline lock.
void PipelinesHandler::RegisterReads(RestAPI& api, std::string_view prefix) {
  const std::vector<std::string> tags{std::string(kTag)};

  Register<ListInput, OrderedJson>(api,
                                   {.method = http::verb::get,
                                    .path = Path(prefix, ""),
                                    .operation_id = "list-pipelines",
                                    .summary = "List pipelines (filterable by status, tag, search)",
                                    .tags = tags},
                                   [this](Request&, ListInput& in) -> OrderedJson {
                                     std::vector<models::Pipeline> list;
                                     try {
                                       list = pipeline_store_.List(in.status, in.tag, in.search);
                                     } catch (const std::exception& e) {
                                       throw Error500(std::string("list pipelines: ") + e.what());
                                     }
                                     // Starts as an array, so no match gives [] and not null.
                                     OrderedJson data = OrderedJson::array();
                                     for (const auto& p : list) data.push_back(Encoded(p));
                                     OrderedJson out;
                                     out["success"] = true;
                                     out["data"] = std::move(data);
                                     // Counts the pipelines that passed the filters. It is taken
                                     // from `list` because `data` has just been moved from.
                                     out["count"] = list.size();
                                     return out;
                                   });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/processors"),
       .operation_id = "list-processors",
       .summary = "Built-in processor registry (type, signal types, description)",
       .tags = tags},
      [](Request&, NoInput&) -> OrderedJson { return Ok(ProcessorRegistry()); });

  // Load supplies all the failures: 400, 404 and 500.
  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/{id}"),
       .operation_id = "get-pipeline",
       .summary = "Get a pipeline by id",
       .tags = tags},
      [this](Request&, IdInput& in) -> OrderedJson { return Ok(Encoded(Load(in.id))); });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/{id}/versions"),
       .operation_id = "list-pipeline-versions",
       .summary = "List version snapshots for a pipeline",
       .tags = tags},
      [this](Request& req, IdInput& in) -> OrderedJson {
        // Only the form of the id is checked; the pipeline itself is not loaded.
        RequireID(in.id);
        std::vector<models::PipelineVersion> versions;
        try {
          versions = ds_.PipelineVersions().FindByPipeline(req.ctx, in.id);
        } catch (const std::exception& e) {
          throw Error500(std::string("list versions: ") + e.what());
        }
        // Newest first: versions 1, 3, 2 come out as 3, 2, 1. The stable sort keeps equal numbers
        // in the order the store returned them.
        std::stable_sort(versions.begin(), versions.end(),
                         [](const auto& a, const auto& b) { return a.version > b.version; });
        OrderedJson data = OrderedJson::array();
        for (const auto& v : versions) data.push_back(models::codec::Encode<OrderedJson>(v));
        return Ok(std::move(data));
      });

  Register<VersionInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/{id}/versions/{version}"),
       .operation_id = "get-pipeline-version",
       .summary = "Get a specific version snapshot",
       .tags = tags},
      [this](Request& req, VersionInput& in) -> OrderedJson {
        RequireID(in.id);
        try {
          return Ok(models::codec::Encode<OrderedJson>(
              ds_.PipelineVersions().FindByPipelineAndVersion(req.ctx, in.id, in.version)));
        } catch (const Error& e) {
          // Separates a version that does not exist from a failed read, which becomes a 500.
          if (e.IsNotFound()) throw Error404("Version not found");
          throw Error500(std::string("read version: ") + e.what());
        }
      });

  Register<ValidateConfigInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/validate"),
       .operation_id = "validate-pipeline-config",
       .summary = "Validate a raw OTel/Alloy config YAML",
       .tags = tags,
       .status = 501},
      [](Request&, ValidateConfigInput&) -> OrderedJson {
        return NotImplementedAnswer("validation of raw collector configuration is not implemented");
      });

  // The id is not examined, so this answer is the same for every value in its place.
  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/{id}/deploy"),
       .operation_id = "deploy-pipeline",
       .summary =
           "(retired) Pipeline deployment is now a Route concern \xE2\x80\x94 edit Routes instead",
       .tags = tags,
       .status = 410},
      [](Request&, IdInput&) -> OrderedJson {
        return RetiredAnswer(
            "Pipeline deployment is retired. A Pipeline runs wherever its referencing Routes are "
            "scoped \xE2\x80\x94 edit Routes instead.");
      });
  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/{id}/undeploy"),
       .operation_id = "undeploy-pipeline",
       .summary = "(retired) Pipeline undeployment is now a Route concern \xE2\x80\x94 delete or "
                  "rescope the Routes",
       .tags = tags,
       .status = 410},
      [](Request&, IdInput&) -> OrderedJson {
        return RetiredAnswer(
            "Pipeline undeployment is retired. A Pipeline stops running when its referencing "
            "Routes are deleted or scoped elsewhere.");
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/{id}/topology"),
       .operation_id = "get-pipeline-topology",
       .summary = "Get the pipeline topology (nodes/edges/viewport + overlay metadata)",
       .tags = tags},
      [this](Request&, IdInput& in) -> OrderedJson {
        models::Pipeline p = Load(in.id);
        OrderedJson data;
        // A pipeline without a drawing gets an empty canvas at the origin with zoom 1, so the
        // client finds the same three keys as in a drawn one.
        if (p.topology.is_object() && !p.topology.empty()) {
          data = OrderedJson(p.topology);
        } else {
          data["nodes"] = OrderedJson::array();
          data["edges"] = OrderedJson::array();
          data["viewport"] = {{"x", 0}, {"y", 0}, {"zoom", 1}};
        }
        // Set after the stored topology has been copied, so these values win over stored keys of
        // the same name.
        data["pipelineId"] = p.id.Hex();
        data["pipelineName"] = p.name;
        data["currentVersion"] = p.currentVersion;
        return Ok(std::move(data));
      });

  // Works on the submitted graph alone and loads no pipeline. The body limit 16 << 20 is 16 *
  // 1,048,576 = 16,777,216.
  Register<TopologyCheckInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/{id}/topology/validate"),
       .operation_id = "validate-pipeline-topology",
       .summary = "Validate a topology (DAG check, dangling-node warnings) without persisting",
       .tags = tags,
       .body_limit = 16 << 20},
      [](Request&, TopologyCheckInput& in) -> OrderedJson {
        // Created as arrays, so an empty request still passes lists and gets the "no nodes" error.
        // The elements are moved out of the input, which is not used afterwards.
        json nodes = json::array(), edges = json::array();
        for (auto& n : in.body.nodes) nodes.push_back(std::move(n));
        for (auto& e : in.body.edges) edges.push_back(std::move(e));
        TopologyReport report = ValidateTopology(nodes, edges);
        OrderedJson data;
        // A faulty graph is still a successful request: the answer carries valid=false together
        // with the messages.
        data["valid"] = report.valid;
        data["errors"] = report.errors;
        data["warnings"] = report.warnings;
        return Ok(std::move(data));
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = Path(prefix, "/{id}/topology/preview"),
       .operation_id = "preview-pipeline-config",
       .summary = "Preview the generated Alloy config from a topology",
       .tags = tags,
       .status = 501},
      [](Request&, IdInput&) -> OrderedJson {
        return NotImplementedAnswer("configuration preview from a topology is not implemented");
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = Path(prefix, "/{id}/topology/throughput"),
       .operation_id = "get-pipeline-topology-throughput",
       .summary = "Per-node throughput (records/sec, errors/sec, health) over the last 5 minutes",
       .tags = tags},
      [this](Request& req, IdInput& in) -> OrderedJson {
        models::Pipeline p = Load(in.id);
        std::vector<store::EntityThroughputSummary> rows;
        const std::vector<std::string> entities = TopologyEntityIDs(p.topology);
        // Without entities the query is skipped; `rows` stays empty and the overlay has two empty
        // objects.
        if (!entities.empty()) {
          try {
            // The window starts five minutes before the handler's clock, so a request at 12:00
            // asks for samples since 11:55.
            rows = ds_.ComponentThroughput().AggregateByEntityIDs(
                req.ctx, entities, clock_->Now() - std::chrono::minutes(5));
          } catch (const std::exception& e) {
            throw Error500(std::string("read throughput: ") + e.what());
          }
        }
        // Entities for which the query returned no row are simply missing from the overlay, not
        // shown with zero rates.
        return Ok(OrderedJson(ThroughputOverlay(p.topology, rows)));
      });
}

}  // namespace dovretan::api::handlers
