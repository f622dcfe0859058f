/*
 * Serves the collector operations in three groups, registry, read-outs and actions, and runs
 * configuration reapplies in the background. Requests are decoded through the Schema and
 * InputParams specializations into the input structs, and the lambdas then work on deps_.store.
 * Where an operation changes a store record, that write comes first and its failure is the answer;
 * the steps after it on the YAML tree, the OpAMP connection or the event log are best effort, and
 * their failures are logged. A reapply is queued on reapplies_ and counted in running_ under mu_,
 * which is what WaitIdle watches.
 */
#include "server/internal/api/handlers/collectors.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/error.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {

// Only the name must be filled. The create operation generates an id when collectorId is empty and
// reads an empty managementMode as "agent".
struct CreateCollectorBody {
  std::string name;
  std::string collectorId;
  std::string environment;
  std::string managementMode;
};
// Name and environment replace the stored values as they come. An empty text does not mean "leave
// unchanged" here, unlike in the claim-mapping update.
struct UpdateCollectorBody {
  std::string name;
  std::vector<std::string> tags;  // required key; null leaves the tags (see UpdateCollector)
  std::string environment;
};
// The optional keeps null apart from an empty list. Both write an empty list to the YAML, but the
// answer echoes null for the first and [] for the second.
struct CollectorProcessorsBody {
  std::optional<std::vector<models::Map>> processors;
};
// A body without a command leaves the text empty, and the send operation then refuses it as an
// unknown command.
struct CollectorCommandBody {
  std::string command;
};

}  // namespace dovretan::api::handlers

namespace dovretan::models {
// The strings in these Schema specializations are the JSON keys clients send, so renaming one
// changes the API even though the C++ member stays the same.
template <>
struct Schema<api::handlers::CreateCollectorBody> {
  using R = api::handlers::CreateCollectorBody;
  static constexpr std::string_view kName = "CreateCollectorBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("collectorId", &R::collectorId, kOmitEmpty),
                      F("environment", &R::environment, kOmitEmpty),
                      F("managementMode", &R::managementMode, kOmitEmpty));
};
template <>
struct Schema<api::handlers::UpdateCollectorBody> {
  using R = api::handlers::UpdateCollectorBody;
  static constexpr std::string_view kName = "UpdateCollectorBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("tags", &R::tags), F("environment", &R::environment));
};
template <>
struct Schema<api::handlers::CollectorProcessorsBody> {
  using R = api::handlers::CollectorProcessorsBody;
  static constexpr std::string_view kName = "CollectorProcessorsBody";
  static constexpr auto kFields = std::make_tuple(F("processors", &R::processors));
};
template <>
struct Schema<api::handlers::CollectorCommandBody> {
  using R = api::handlers::CollectorCommandBody;
  static constexpr std::string_view kName = "CollectorCommandBody";
  static constexpr auto kFields = std::make_tuple(F("command", &R::command, kOmitEmpty));
};
}  // namespace dovretan::models

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;

struct ListInput {
  std::string environment, status, search;
};
struct IdInput {
  std::string id;
};
// Has no InputParams specialization below, because it takes nothing from the path or the query.
struct CreateInput {
  CreateCollectorBody body;
};
struct UpdateInput {
  std::string id;
  UpdateCollectorBody body;
};
struct ProcessorsInput {
  std::string id;
  CollectorProcessorsBody body;
};
struct CommandInput {
  std::string id;
  CollectorCommandBody body;
};
struct MetricsInput {
  std::string id;
  std::string range;
};
struct SeriesInput {
  std::string id;
  std::string key;  // documented; every repeated value is read from the query itself
  // Zero is what an absent parameter leaves in these two, and the EffectiveSeries functions turn
  // it into their defaults.
  int64_t rangeSeconds = 0;
  int64_t bucketSeconds = 0;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
template <>
struct InputParams<handlers::ListInput> {
  using I = handlers::ListInput;
  // All three filters may be absent. The list operation hands them to the store as they are, empty
  // texts included.
  static constexpr auto kParams =
      std::make_tuple(QueryParam("environment", &I::environment), QueryParam("status", &I::status),
                      QueryParam("search", &I::search));
};
template <>
struct InputParams<handlers::IdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::IdInput::id));
};
template <>
struct InputParams<handlers::UpdateInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::UpdateInput::id));
};
template <>
struct InputParams<handlers::ProcessorsInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::ProcessorsInput::id));
};
template <>
struct InputParams<handlers::CommandInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::CommandInput::id));
};
template <>
struct InputParams<handlers::MetricsInput> {
  using I = handlers::MetricsInput;
  static constexpr auto kParams =
      std::make_tuple(PathParam("id", &I::id), QueryParam("range", &I::range));
};
template <>
struct InputParams<handlers::SeriesInput> {
  using I = handlers::SeriesInput;
  static constexpr auto kParams = std::make_tuple(
      PathParam("id", &I::id), QueryParam("key", &I::key),
      QueryParam("rangeSeconds", &I::rangeSeconds), QueryParam("bucketSeconds", &I::bucketSeconds));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

const std::vector<std::string> kTags{"Collectors"};

// The single-record envelope. OrderedJson keeps the order of insertion, so "success" is written
// before "data".
OrderedJson Ok(OrderedJson data) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

template <class R>
OrderedJson List(const std::vector<R>& items) {
  OrderedJson out;
  out["success"] = true;
  // Starting from array() makes an empty result "data":[] with count 0; a default-constructed
  // value would be written as null.
  OrderedJson data = OrderedJson::array();
  for (const auto& r : items) data.push_back(models::codec::Encode<OrderedJson>(r));
  out["data"] = std::move(data);
  out["count"] = items.size();
  return out;
}

// The same answer as List for many records, written as text one record at a time: only one
// record's tree exists at once, each record is let go once written, and the text is built once,
// never copied whole.
RawJson ListText(std::vector<models::Collector> items) {
  // The envelope is typed by hand, so its keys and their order must be kept the same as in List.
  // Two records r0 and r1 give {"success":true,"data":[r0,r1],"count":2}, followed by a line end.
  std::string text = "{\"success\":true,\"data\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += ',';
    text += respond::EncodeJSON(models::codec::Encode<OrderedJson>(items[i]));
    // Overwriting the element frees its strings at once but leaves the vector's size alone, so the
    // count written after the loop is still right.
    items[i] = models::Collector();
  }
  text += "],\"count\":" + std::to_string(items.size()) + "}\n";
  return RawJson{std::move(text)};
}

// An absent time is written as null, so the key itself is present in the answer either way.
OrderedJson TimeOrNull(const std::optional<Time>& t) {
  return t ? OrderedJson(t->RFC3339()) : OrderedJson(nullptr);
}

// The id of the URL path as a directory name of the working tree, or 400.
void RequirePathID(const std::string& id) {
  // Comes first in each operation that uses it, before the id is joined to a path of the tree. An
  // id such as "../x" would otherwise lead out of the collectors directory.
  if (!gitops::IsValidPathID(id)) throw Error400("invalid collector id");
}

// Any exception from the read becomes the 404, so a caller either holds a record or has already
// left with that error. ThrowStoreError is the one that tells a missing record from other
// failures.
models::Collector GetOr404(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return ds.Collectors().Get(ctx, id);
  } catch (const std::exception&) {
    throw Error404("Collector not found");
  }
}

// A store failure as the API's error: a missing record is 404, anything else 500.
[[noreturn]] void ThrowStoreError(const std::exception& e) {
  // The callers catch std::exception, so the kind of error has to be found at run time. The
  // pointer form of dynamic_cast gives nullptr for another type instead of throwing. As the
  // function does not return, a catch block can end with a call to it.
  if (auto* err = dynamic_cast<const Error*>(&e); err != nullptr && err->IsNotFound()) {
    throw Error404("Collector not found");
  }
  throw Error500(e.what());
}

// The config history passes this whole list to a look-up by status in order to get every job. A
// state added to push jobs has to be added here too, or its jobs drop out of the history.
const std::vector<std::string> kAllTargetStates{"pending",  "pushing", "applied",
                                                "retrying", "failed",  "permanently_failed"};

// Self-telemetry of a collector's configuration: only OpAMP collectors report their own metrics
// to the server.
configgen::SelfTelemetryOpts SelfTelemetryFor(const models::Collector& c,
                                              const std::string& self_url) {
  configgen::SelfTelemetryOpts opts;
  // All three conditions must hold. If one fails, the default options go back untouched and the
  // configuration is generated without these settings. The environment is copied even when it is
  // empty.
  if (c.IsStandardsMode() && !self_url.empty() && !c.collectorId.empty()) {
    opts.ServerURL = self_url;
    opts.CollectorID = c.collectorId;
    opts.Environment = c.environment;
    opts.HostMetrics = true;
    opts.ServiceTelemetry = true;
  }
  return opts;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

int64_t EffectiveSeriesRange(int64_t range_seconds) {
  // Zero and negative values mean the default, and larger ones are cut to the maximum. With the
  // documented 900 and 86400, a request for 0 gives 900, 600 stays 600 and 100000 becomes 86400.
  if (range_seconds <= 0) return kDefaultSeriesRange;
  return std::min(range_seconds, kMaxSeriesRange);
}

int64_t EffectiveSeriesBucket(int64_t bucket_seconds) {
  // A width below the minimum falls back to the default and is not raised to the minimum. With the
  // documented figures, 4 gives 30 while 5 stays 5. There is no upper bound here.
  return bucket_seconds < kMinSeriesBucket ? kDefaultSeriesBucket : bucket_seconds;
}

// ---------------------------------------------------------------------------------------------
// The handler

CollectorsHandler::CollectorsHandler(CollectorsDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : SystemClock::Default()),
      reapplies_("reapply", deps_.reapply_threads, deps_.reapply_queue) {}

// Queued jobs reach deps_, mu_, running_ and idle_ through this, so the pool is shut down while
// those members still exist.
CollectorsHandler::~CollectorsHandler() { Shutdown(); }

// An owner may call this early, and the destructor then calls it again, so the pool's Shutdown has
// to bear a second call.
void CollectorsHandler::Shutdown() { reapplies_.Shutdown(); }

void CollectorsHandler::WaitIdle() {
  std::unique_lock lock(mu_);
  // running_ goes up before a job is submitted and down when it ends, so this waits for queued
  // jobs as well as running ones. It returns at once when there are none, and the predicate guards
  // against spurious wake-ups.
  idle_.wait(lock, [&] { return running_ == 0; });
}

void CollectorsHandler::RegisterOperations(RestAPI& api) {
  RegisterRegistry(api);
  RegisterReadouts(api);
  RegisterActions(api);
}

// Picks the clone directory: the path in the stored Git settings wins, and the one given at
// construction is the fallback. The settings are read on each call, so a changed path counts from
// the next request without a restart.
std::string CollectorsHandler::TreePath(const Context& ctx, bool production) const {
  std::string path;
  try {
    models::GitSettingsDoc s = deps_.store.GitSettings().Get(ctx);
    path = production ? s.productionClonePath : s.workingClonePath;
  } catch (const std::exception&) {
  }
  // Covers both a failed read and a path left empty. The choice is made for the requested path
  // alone: settings that name just a production clone still leave the working clone to deps_.
  if (path.empty()) path = production ? deps_.production_clone_path : deps_.working_clone_path;
  return path;
}

// ---- Registry -------------------------------------------------------------------------------

void CollectorsHandler::RegisterRegistry(RestAPI& api) {
  // ds is itself a reference, so the [&ds] captures below bind to the store and stay valid after
  // this method returns. A local object captured that way would dangle.
  store::DataStore& ds = deps_.store;
  Register<ListInput, RawJson>(api,
                               {.method = http::verb::get,
                                .path = "/collectors",
                                .operation_id = "list-collectors",
                                .summary = "List collectors",
                                .tags = kTags},
                               [&ds](Request& req, ListInput& in) -> RawJson {
                                 store::CollectorListOpts opts;
                                 opts.status = in.status;
                                 opts.environment = in.environment;
                                 opts.search = in.search;
                                 // Deregistered collectors can still have a record, which
                                 // reset-connection is able to bring back, so the list asks for
                                 // the registered ones explicitly.
                                 opts.deregistered = false;
                                 std::vector<models::Collector> all;
                                 try {
                                   all = ds.Collectors().List(req.ctx, opts);
                                 } catch (const std::exception& e) {
                                   throw Error500(e.what());
                                 }
                                 // Moved in, so that ListText owns the records and can release
                                 // them one by one.
                                 return ListText(std::move(all));
                               });

  Register<CreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors",
       .operation_id = "create-collector",
       .summary = "Create a collector (placeholder, awaiting connection)",
       .tags = kTags,
       .status = 201},
      [this, &ds](Request& req, CreateInput& in) -> OrderedJson {
        const CreateCollectorBody& b = in.body;
        if (b.name.empty()) throw Error400("name is required");
        // An id sent by the client wins over a generated one. Both pass the check below, because
        // the id becomes a directory name in the YAML tree.
        std::string id = b.collectorId.empty() ? gitops::GenerateID() : b.collectorId;
        if (!gitops::IsValidPathID(id)) {
          throw Error400(
              "collectorId must be one path segment: valid UTF-8, at most 128 bytes, not beginning "
              "with \".\", \"-\" or white space, and no \"/\", \"\\\", white space, control or "
              "bidirectional-control characters");
        }
        const std::string mode = b.managementMode.empty() ? "agent" : b.managementMode;
        if (mode != "agent" && mode != "opamp" && mode != "alloy-remotecfg") {
          throw Error400("managementMode must be 'agent', 'opamp', or 'alloy-remotecfg'");
        }
        models::Collector c;
        c.collectorId = id;
        c.name = b.name;
        c.managementMode = mode;
        c.environment = b.environment;
        c.status = "awaiting_connection";
        // An empty list rather than an absent one: get-collector shows the first as [] and the
        // second as null.
        c.tags = std::vector<std::string>{};
        c.createdAt = clock_->Now();
        // Copied from createdAt and not read from the clock again, so a new record has two equal
        // times.
        c.updatedAt = c.createdAt;
        try {
          ds.Collectors().Create(req.ctx, c);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The record exists by now, so a failure to write the default configuration is logged and
        // the operation still answers 201. Failing here would make the client repeat a create that
        // has already happened.
        if (deps_.yaml) {
          try {
            deps_.yaml->BootstrapDefaultConfig(id);
          } catch (const std::exception& e) {
            logging::Warn("collector default config bootstrap failed",
                          {{"collectorId", id}, {"err", e.what()}});
          }
        }
        AuditCtx(ds, req.ctx, "collector_created", "Collector", {{"name", c.name}}, id);
        return Ok(models::codec::Encode<OrderedJson>(c));
      });

  Register<IdInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/collectors/{id}",
                                  .operation_id = "get-collector",
                                  .summary = "Get a collector",
                                  .tags = kTags},
                                 [this, &ds](Request& req, IdInput& in) -> OrderedJson {
                                   const models::Collector c = GetOr404(ds, req.ctx, in.id);
                                   // Stays null when there is no YAML service or no group holds
                                   // the collector.
                                   OrderedJson locked = nullptr;
                                   if (deps_.yaml) {
                                     try {
                                       // Looks through all groups for one whose collectorIds
                                       // contains this id. The break leaves only the inner loop,
                                       // so if several groups list the id, the last of them is
                                       // shown. Groups without such a list and members that are
                                       // not text are passed over.
                                       for (const auto& group : deps_.yaml->ListGroups()) {
                                         auto it = group.find("collectorIds");
                                         if (it == group.end() || !it->second.IsList()) continue;
                                         for (const auto& member : *it->second.AsList()) {
                                           const std::string* s = member.AsString();
                                           if (s != nullptr && *s == in.id) {
                                             locked = gitops::ToJSON(gitops::Value(group));
                                             break;
                                           }
                                         }
                                       }
                                     } catch (const std::exception&) {
                                       locked =
                                           nullptr;  // groups that cannot be listed hold nobody
                                     }
                                   }
                                   // This answer is built member by member, unlike create and
                                   // update, which encode the whole record. A member added to the
                                   // model shows up here only when it is added to this list as
                                   // well.
                                   OrderedJson v;
                                   v["_id"] = c.id.Hex();
                                   v["collectorId"] = c.collectorId;
                                   v["name"] = c.name;
                                   v["hostname"] = c.hostname;
                                   v["status"] = c.status;
                                   v["environment"] = c.environment;
                                   v["version"] = c.version;
                                   v["platform"] = c.platform;
                                   v["collectorType"] = c.collectorType;
                                   v["managementMode"] = c.managementMode;
                                   v["connectionProtocol"] = c.connectionProtocol;
                                   v["connectedSince"] = TimeOrNull(c.connectedSince);
                                   v["lastSeenAt"] = TimeOrNull(c.lastSeenAt);
                                   v["tags"] = c.tags ? OrderedJson(*c.tags) : OrderedJson(nullptr);
                                   v["metrics"] = models::codec::Encode<OrderedJson>(c.metrics);
                                   v["configDrift"] = c.configDrift;
                                   v["certSerialNumber"] = c.certSerialNumber;
                                   v["certExpiresAt"] = TimeOrNull(c.certExpiresAt);
                                   v["createdAt"] = c.createdAt.RFC3339();
                                   v["lockedByGroup"] = std::move(locked);
                                   return Ok(std::move(v));
                                 });

  Register<UpdateInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/collectors/{id}",
       .operation_id = "update-collector",
       .summary = "Update a collector",
       .tags = kTags},
      [this, &ds](Request& req, UpdateInput& in) -> OrderedJson {
        RequirePathID(in.id);
        // The decoded body cannot tell null from []; null leaves the tags as they are.
        const auto raw = nlohmann::json::parse(req.msg.body(), nullptr, false);
        // The parse above is told not to throw: text that is not JSON gives a discarded value, for
        // which is_object() is false. The order of the tests matters too, since operator[] on a
        // const object needs the key to exist.
        const bool keep_tags = raw.is_object() && raw.contains("tags") && raw["tags"].is_null();
        // Called for its 404 alone, so an unknown collector is refused before anything is written.
        GetOr404(ds, req.ctx, in.id);
        store::FieldMap fields{{"name", in.body.name},
                               {"environment", in.body.environment},
                               {"updatedAt", clock_->Now()}};
        // Three cases: "tags":null leaves the key out and the stored tags stand, [] clears them,
        // and ["a"] replaces them with that one tag.
        if (!keep_tags) fields["tags"] = in.body.tags;
        models::Collector c;
        try {
          ds.Collectors().UpdateFields(req.ctx, in.id, fields);
          // Read back so that the YAML file and the answer show what is stored, including tags
          // this request left alone.
          c = ds.Collectors().Get(req.ctx, in.id);
        } catch (const std::exception& e) {
          ThrowStoreError(e);
        }
        if (deps_.yaml) {
          gitops::Value::List tags;
          for (const auto& t : c.tags.value_or(std::vector<std::string>{})) tags.emplace_back(t);
          try {
            // Written from the record read back, not from the body. Absent tags are passed as a
            // null value, not as an empty list. The store already holds the change, so a failure
            // here is logged and the request still succeeds.
            deps_.yaml->UpdateCollectorConfig(
                in.id, {{"name", gitops::Value(c.name)},
                        {"tags", c.tags ? gitops::Value(std::move(tags)) : gitops::Value()},
                        {"environment", gitops::Value(c.environment)}});
          } catch (const std::exception& e) {
            logging::Error("collector.yaml refresh failed",
                           {{"collectorId", in.id}, {"err", e.what()}});
          }
        }
        AuditCtx(ds, req.ctx, "collector_updated", "Collector", {{"name", c.name}}, in.id);
        return Ok(models::codec::Encode<OrderedJson>(c));
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/collectors/{id}",
       .operation_id = "deregister-collector",
       .summary = "Deregister a collector",
       .tags = kTags},
      [this, &ds](Request& req, IdInput& in) -> OrderedJson {
        RequirePathID(in.id);
        // Kept because the management mode is needed further down, after the record has been
        // deregistered.
        const models::Collector c = GetOr404(ds, req.ctx, in.id);
        try {
          // The one step that can fail the request. Tokens, connection and directory follow, each
          // in its own try block, so trouble with one does not keep the others from being cleaned
          // up.
          ds.Collectors().Deregister(req.ctx, in.id);
        } catch (const std::exception& e) {
          ThrowStoreError(e);
        }
        // A deregistered collector's bearer tokens stop working at once.
        try {
          ds.OTLPTokens().Revoke(req.ctx, in.id);
        } catch (const std::exception& e) {
          logging::Error("otlp token revoke on deregister failed",
                         {{"collectorId", in.id}, {"err", e.what()}});
        }
        // Ends a connection that may still be open. Collectors in other modes have none on the
        // OpAMP server, so they are skipped.
        if (c.IsStandardsMode() && deps_.opamp) {
          try {
            deps_.opamp->Disconnect(in.id);
          } catch (const std::exception& e) {
            logging::Warn("opamp disconnect on deregister failed",
                          {{"collectorId", in.id}, {"err", e.what()}});
          }
        }
        if (deps_.yaml) {
          try {
            deps_.yaml->RemoveCollectorDir(in.id);
          } catch (const std::exception& e) {
            logging::Error(
                "Failed to remove collector YAML config dir on deregister — orphan dir will be "
                "reconciled at next read or restart",
                {{"collectorId", in.id}, {"error", e.what()}});
          }
        }
        AuditCtx(ds, req.ctx, "collector_deleted", "Collector", nullptr, in.id);
        OrderedJson data;
        data["deleted"] = true;
        data["id"] = in.id;
        return Ok(std::move(data));
      });

  Register<ProcessorsInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/collectors/{id}/processors",
       .operation_id = "update-collector-processors",
       .summary = "Update a collector's processors",
       .tags = kTags},
      [this](Request&, ProcessorsInput& in) -> OrderedJson {
        RequirePathID(in.id);
        // The processors are written to the collector's YAML file alone; this operation does not
        // touch the store.
        if (deps_.yaml) {
          gitops::Value::List list;
          // A null list is treated as an empty one here, so sending null removes the processors
          // from the file.
          for (const auto& p : in.body.processors.value_or(std::vector<models::Map>{})) {
            list.push_back(gitops::FromJSON(p));
          }
          try {
            deps_.yaml->UpdateCollectorConfig(in.id,
                                              {{"processors", gitops::Value(std::move(list))}});
          } catch (const std::exception& e) {
            logging::Error("collector.yaml processors refresh failed",
                           {{"collectorId", in.id}, {"err", e.what()}});
          }
        }
        OrderedJson data;
        data["collectorId"] = in.id;
        if (in.body.processors) {
          OrderedJson list = OrderedJson::array();
          // The processors are models::Map values, a different JSON type from OrderedJson, so each
          // is converted by way of its text.
          for (const auto& p : *in.body.processors) list.push_back(OrderedJson::parse(p.dump()));
          data["processors"] = std::move(list);
        } else {
          data["processors"] = nullptr;
        }
        return Ok(std::move(data));
      });
}

// ---- Read-outs ------------------------------------------------------------------------------

void CollectorsHandler::RegisterReadouts(RestAPI& api) {
  store::DataStore& ds = deps_.store;
  Register<MetricsInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/metrics",
       .operation_id = "get-collector-metrics",
       .summary = "Get a collector's metrics",
       .tags = kTags},
      [this, &ds](Request& req, MetricsInput& in) -> OrderedJson {
        // Only "1h" and "12h" are recognised. Anything else, an absent or mistyped range included,
        // means 24 hours: "6h" gives 24, not 6.
        const int hours = in.range == "1h" ? 1 : in.range == "12h" ? 12 : 24;
        const Time since = clock_->Now() - std::chrono::hours(hours);
        try {
          return List(ds.CollectorMetrics().FindByCollector(req.ctx, in.id, since));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/events",
       .operation_id = "get-collector-events",
       .summary = "Get a collector's events",
       .tags = kTags},
      [&ds](Request& req, IdInput& in) -> OrderedJson {
        try {
          return List(ds.CollectorEvents().FindByCollector(req.ctx, in.id, kEventLimit));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/config-history",
       .operation_id = "get-collector-config-history",
       .summary = "Get a collector's config-push history",
       .tags = kTags},
      [&ds](Request& req, IdInput& in) -> OrderedJson {
        std::vector<models::ConfigPushJob> jobs;
        try {
          jobs = ds.ConfigPushJobs().FindByCollectorAndStatus(req.ctx, in.id, kAllTargetStates);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The newest jobs first.
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
        // The cut has to follow the sort, or it would drop arbitrary jobs instead of the oldest.
        // Because the sort is stable, jobs created at the same moment keep the order the store
        // gave them.
        if (jobs.size() > kConfigHistoryLimit) jobs.resize(kConfigHistoryLimit);
        return List(jobs);
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/throughput",
       .operation_id = "get-collector-throughput",
       .summary = "Get a collector's latest per-component throughput",
       .tags = kTags},
      [&ds](Request& req, IdInput& in) -> OrderedJson {
        try {
          return List(ds.ComponentThroughput().LatestByCollector(req.ctx, in.id));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/throughput/history",
       .operation_id = "get-collector-throughput-history",
       .summary = "Get a collector's throughput history",
       .tags = kTags},
      [this, &ds](Request& req, IdInput& in) -> OrderedJson {
        store::ThroughputQuery q;
        q.collectorId = in.id;
        // The window is fixed at the last hour. A client that wants another span uses the series
        // operation below.
        q.since = clock_->Now() - std::chrono::hours(1);
        try {
          return List(ds.ComponentThroughput().FindByCollector(req.ctx, q));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
      });

  Register<SeriesInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/collectors/{id}/throughput/series",
       .operation_id = "get-collector-throughput-series",
       .summary = "Batched, bucketed per-component throughput time-series (for canvas sparklines)",
       .description =
           "key: Component key(s) to fetch a series for; repeat the param (e.g. "
           "?key=filter/route_<id>_match&key=...). rangeSeconds: Lookback window in seconds "
           "(default 900, max 86400 = the 24h retention). bucketSeconds: Bucket width in seconds "
           "(default 30, min 5).",
       .tags = kTags},
      [this, &ds](Request& req, SeriesInput& in) -> OrderedJson {
        // The member in.key holds a single text, so the repeated values are taken from the raw
        // query.
        const std::vector<std::string> keys = rest_detail::QueryValues(req.raw_query, "key");
        // Checked before duplicates and empty values are dropped, so these count towards the limit
        // as well: ?key=a&key=a&key= counts as three keys although one series comes back.
        if (keys.size() > kMaxSeriesKeys) {
          throw Error400("too many keys (" + std::to_string(keys.size()) + "); max " +
                         std::to_string(kMaxSeriesKeys) + " per request");
        }
        // The values in force, not the requested ones, drive the query and are echoed below. A
        // client that asked for 100000 seconds can see that it got the maximum.
        const int64_t range = EffectiveSeriesRange(in.rangeSeconds);
        const int64_t bucket = EffectiveSeriesBucket(in.bucketSeconds);
        const Time since = clock_->Now() - std::chrono::seconds(range);
        // One store read for all keys; the answer lists them in the order first asked.
        std::map<std::string, std::vector<store::ThroughputBucket>> by_key;
        try {
          by_key = ds.ComponentThroughput().TimeBucketsByKeys(req.ctx, in.id, keys, since, bucket);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        OrderedJson series = OrderedJson::object();
        for (const std::string& key : keys) {
          // Skips empty keys and repeats, so a, b, a yields the series a and b, in that order.
          if (key.empty() || series.contains(key)) continue;
          // Created before the look-up, so a key without data still appears, with an empty list.
          // The client can rely on a series for every non-empty key it asked for.
          OrderedJson list = OrderedJson::array();
          if (auto it = by_key.find(key); it != by_key.end()) {
            for (const auto& b : it->second) list.push_back(models::codec::Encode<OrderedJson>(b));
          }
          series[key] = std::move(list);
        }
        OrderedJson out;
        out["success"] = true;
        out["rangeSeconds"] = range;
        out["bucketSeconds"] = bucket;
        out["series"] = std::move(series);
        return out;
      });

  Register<IdInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/collectors/{id}/certificate",
                                  .operation_id = "get-collector-certificate",
                                  .summary = "Get a collector's certificate info",
                                  .tags = kTags},
                                 [&ds](Request& req, IdInput& in) -> OrderedJson {
                                   const models::Collector c = GetOr404(ds, req.ctx, in.id);
                                   OrderedJson data;
                                   data["serialNumber"] = c.certSerialNumber;
                                   data["expiresAt"] = TimeOrNull(c.certExpiresAt);
                                   return Ok(std::move(data));
                                 });
}

// ---- Actions --------------------------------------------------------------------------------

void CollectorsHandler::RegisterActions(RestAPI& api) {
  store::DataStore& ds = deps_.store;
  // This path also fits GET /collectors/{id}, which is registered earlier, so the operation
  // depends on the router preferring the literal segment.
  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/collectors/snippet",
                                  .operation_id = "get-collector-snippet",
                                  .summary = "Get the install snippet",
                                  .tags = kTags},
                                 [](Request&, NoInput&) -> OrderedJson {
                                   OrderedJson data;
                                   data["snippet"] =
                                       "curl -fsSL <server>/install.sh | sh -s -- --token <TOKEN>";
                                   return Ok(std::move(data));
                                 });

  Register<CommandInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors/{id}/commands",
       .operation_id = "send-collector-command",
       .summary = "Send a command to a collector",
       .tags = kTags},
      [this, &ds](Request& req, CommandInput& in) -> OrderedJson {
        const models::Collector c = GetOr404(ds, req.ctx, in.id);
        // A collector in another mode gets a successful answer that points to the other channel.
        // Nothing is sent, and no audit entry is written.
        if (!c.IsStandardsMode()) {
          OrderedJson data;
          data["message"] = "Use gRPC command service for agent-mode collectors";
          return Ok(std::move(data));
        }
        if (!deps_.opamp) throw Error500("OpAMP server not configured");
        if (in.body.command != "restart") throw Error400("unknown command (allowed: restart)");
        // Three ways out: an exception is a 500, an offline agent a 409 because the command is not
        // kept for later, and anything else is audited and answered as "dispatched". That word
        // says the command was handed over, not that the collector has restarted.
        OpAMPOutcome outcome;
        try {
          outcome = deps_.opamp->SendRestart(req.ctx, in.id);
        } catch (const std::exception& e) {
          throw Error500(std::string("send command: ") + e.what());
        }
        if (outcome == OpAMPOutcome::kAgentOffline) {
          throw Error409("agent offline; cannot deliver command");
        }
        AuditCtx(ds, req.ctx, "command_sent", "Collector",
                 {{"command", in.body.command}, {"mode", "opamp"}}, in.id);
        OrderedJson data;
        data["collectorId"] = in.id;
        data["command"] = in.body.command;
        data["status"] = "dispatched";
        return Ok(std::move(data));
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors/{id}/otlp-token",
       .operation_id = "mint-collector-otlp-token",
       .summary = "Mint a per-collector OTLP bearer token (returned once)",
       .tags = kTags},
      [&ds](Request& req, IdInput& in) -> OrderedJson {
        const models::Collector c = GetOr404(ds, req.ctx, in.id);
        std::string token;
        try {
          token = ds.OTLPTokens().RotateAndMint(req.ctx, c.collectorId, Duration(0));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The entry names the collector but leaves out the token, whose text goes into the answer
        // and nowhere else in this handler.
        AuditCtx(ds, req.ctx, "otlp_token_minted", "OTLPToken", {{"name", c.name}}, c.collectorId);
        OrderedJson data;
        data["collectorId"] = c.collectorId;
        data["token"] = token;
        return Ok(std::move(data));
      });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors/{id}/reset-connection",
       .operation_id = "reset-collector-connection",
       .summary = "Reset a collector's connection state",
       .tags = kTags},
      [this, &ds](Request& req, IdInput& in) -> OrderedJson {
        // Read before the reset: it answers 404 for an unknown id and gives the mode that decides
        // about the disconnect below.
        const models::Collector c = GetOr404(ds, req.ctx, in.id);
        const Time now = clock_->Now();
        try {
          // Puts the record back to the state of a freshly created collector: what it reported and
          // its certificate data are cleared and the status waits for a connection. Clearing the
          // deregistration flag also brings a deregistered collector back. Name, tags, environment
          // and mode are not in the list and survive.
          ds.Collectors().UpdateFields(req.ctx, in.id,
                                       {{"certSerialNumber", store::kNull},
                                        {"certExpiresAt", store::kNull},
                                        {"lastSeenAt", store::kNull},
                                        {"hostname", store::kNull},
                                        {"version", store::kNull},
                                        {"platform", store::kNull},
                                        {"deregisteredAt", store::kNull},
                                        {"status", std::string("awaiting_connection")},
                                        {"configDrift", false},
                                        {"deregistered", false}});
        } catch (const std::exception& e) {
          ThrowStoreError(e);
        }
        if (c.IsStandardsMode() && deps_.opamp) {
          // The record is reset by this point, so a failed disconnect is logged and does not fail
          // the request.
          try {
            deps_.opamp->Disconnect(in.id);
          } catch (const std::exception& e) {
            logging::Warn("opamp disconnect on reset-connection failed",
                          {{"collectorId", in.id}, {"err", e.what()}});
          }
        }
        models::CollectorEvent ev;
        ev.collectorId = in.id;
        ev.type = "connection_reset";
        ev.message = "Connection reset — ready for re-provisioning";
        // The time taken before the store write, so the event is dated to the reset and not to the
        // disconnect that followed.
        ev.createdAt = now;
        try {
          ds.CollectorEvents().Create(req.ctx, ev);
        } catch (const std::exception& e) {
          logging::Error("collector reset event log failed",
                         {{"collectorId", in.id}, {"err", e.what()}});
        }
        // The answer shows the record as it is after the reset. If it cannot be read again, data
        // stays null and the request still succeeds, because the reset itself is done.
        OrderedJson data = nullptr;
        try {
          data = models::codec::Encode<OrderedJson>(ds.Collectors().Get(req.ctx, in.id));
        } catch (const std::exception&) {
        }
        AuditCtx(ds, req.ctx, "connection_reset", "Collector", nullptr, in.id);
        return Ok(std::move(data));
      });

  // The two OpAMP offers share one shape.
  struct Offer {
    const char* path;
    const char* operation_id;
    const char* summary;
    // The OpAMPControl method that makes the offer. A further row in the table needs a method with
    // this same signature.
    OpAMPOutcome (OpAMPControl::*call)(const Context&, const std::string&);
    const char* not_opamp_status;
    const char* not_opamp_message;  // nullptr: no message
    const char* audit_action;
    const char* offered_message;
    const char* offline_message;
    // Put in front of the exception's text in the 500 answer, hence the colon and space at its
    // end.
    const char* failure_prefix;
  };
  const Offer offers[] = {
      {"/collectors/{id}/renew-cert", "renew-collector-cert",
       "Renew/offer a collector's certificate", &OpAMPControl::OfferCertificate,
       "renewal_initiated", nullptr, "cert_offered",
       "OpAMP client cert offered; agent should reconnect with mTLS",
       "agent offline; cert will be offered on next reconnect", "cert offer failed: "},
      {"/collectors/{id}/own-metrics-token", "reissue-collector-own-metrics-token",
       "Reissue and re-offer a collector's own-metrics bearer token over OpAMP",
       &OpAMPControl::RotateOwnMetricsToken, "noop",
       "own-metrics token applies to OpAMP-managed collectors only", "own_metrics_token_reissued",
       "own-metrics bearer reissued and offered over OpAMP; metrics should resume within the "
       "telemetry interval",
       "agent offline; own-metrics token will be offered on next reconnect",
       "own-metrics token reissue failed: "},
  };
  // Each lambda takes its own copy of the row, because the offers array is gone once this method
  // returns. The copied pointers stay good, since they point to string literals.
  for (const Offer& o : offers) {
    Register<IdInput, OrderedJson>(
        api,
        {.method = http::verb::post,
         .path = o.path,
         .operation_id = o.operation_id,
         .summary = o.summary,
         .tags = kTags},
        [this, &ds, o](Request& req, IdInput& in) -> OrderedJson {
          const models::Collector c = GetOr404(ds, req.ctx, in.id);
          OrderedJson data;
          data["collectorId"] = in.id;
          // Decided before the OpAMP server is looked for, so these collectors get their answer
          // even where no such server is configured.
          if (!c.IsStandardsMode()) {
            data["status"] = o.not_opamp_status;
            if (o.not_opamp_message != nullptr) data["message"] = o.not_opamp_message;
            return Ok(std::move(data));
          }
          if (!deps_.opamp) throw Error500("OpAMP server not configured");
          OpAMPOutcome outcome;
          try {
            // The inner parentheses are needed, because a call binds tighter than the .* operator.
            outcome = ((*deps_.opamp).*(o.call))(req.ctx, in.id);
          } catch (const std::exception& e) {
            throw Error500(std::string(o.failure_prefix) + e.what());
          }
          // Unlike the restart command, an offline agent is no error here: the answer is a success
          // with status "queued_for_reconnect". The audit entry below is for offers actually made,
          // so none is written in this case.
          if (outcome == OpAMPOutcome::kAgentOffline) {
            data["status"] = "queued_for_reconnect";
            data["message"] = o.offline_message;
            return Ok(std::move(data));
          }
          AuditCtx(ds, req.ctx, o.audit_action, "Collector", {{"mode", "opamp"}}, in.id);
          data["status"] = "offered";
          data["message"] = o.offered_message;
          return Ok(std::move(data));
        });
  }

  // Rolling back one collector is done through configuration-as-code; this operation does
  // nothing, and says so instead of answering success.
  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors/{id}/rollback",
       .operation_id = "rollback-collector",
       .summary = "Roll back a collector's config",
       .tags = kTags},
      [](Request&, IdInput&) -> OrderedJson {
        throw AppError(501, "collector rollback is not implemented; use config-as-code rollback",
                       "NOT_IMPLEMENTED");
      });

  Register<IdInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/collectors/{id}/config/preview",
                                  .operation_id = "get-collector-config-preview",
                                  .summary = "Preview a collector's generated config",
                                  .tags = kTags},
                                 [this](Request& req, IdInput& in) -> OrderedJson {
                                   // Previews without the self-telemetry settings;
                                   // GetConfigPreviewPublic is the caller that asks for them.
                                   return Ok(Preview(req.ctx, in.id, false));
                                 });

  Register<IdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/collectors/{id}/config/reapply",
       .operation_id = "reapply-collector-config",
       .summary = "Reapply a collector's config",
       .tags = kTags},
      [this, &ds](Request& req, IdInput& in) -> OrderedJson {
        RequirePathID(in.id);
        const models::Collector c = GetOr404(ds, req.ctx, in.id);
        // Collectors get what was published: the production clone.
        const std::string tree = TreePath(req.ctx, true);
        {
          std::lock_guard lock(mu_);
          // Counted before the job is submitted. If the job counted itself on starting, WaitIdle
          // could return while it was still in the queue.
          ++running_;
        }
        // The job can run after the request has ended, so it holds copies of the record, the id
        // and the path and takes nothing from req or in.
        const bool queued = reapplies_.TrySubmit([this, c, id = in.id, tree] {
          try {
            RunReapply(c, id, tree);
          } catch (const std::exception& e) {
            // Nothing may escape from the job before the count is taken down again: a missed
            // decrement would leave WaitIdle waiting for ever.
            logging::Error("Reapply failed", {{"collectorId", id}, {"error", e.what()}});
          }
          {
            std::lock_guard lock(mu_);
            --running_;
          }
          idle_.notify_all();
        });
        // A refused job does not run and so cannot lower the count itself. It is taken back here,
        // and waiters are woken, before the 503 goes out.
        if (!queued) {
          {
            std::lock_guard lock(mu_);
            --running_;
          }
          idle_.notify_all();
          throw NewError(503, "reapply queue is full; try again later");
        }
        OrderedJson data;
        data["collectorId"] = in.id;
        // This says that the job is queued, no more. How it ends is found in the log, since the
        // request does not wait for it.
        data["message"] = "Config reapply initiated";
        return Ok(std::move(data));
      });
}

// Generates from the working clone, so the preview can show edits that are not published yet,
// whereas a reapply uses the production clone. A generation failure is part of the answer and not
// an HTTP error.
OrderedJson CollectorsHandler::Preview(const Context& ctx, const std::string& id,
                                       bool self_telemetry) {
  const std::string tree = TreePath(ctx, false);
  configgen::SelfTelemetryOpts opts;
  if (self_telemetry) {
    try {
      // If the record cannot be read, opts keeps its defaults and the preview is generated without
      // self-telemetry.
      opts = SelfTelemetryFor(deps_.store.Collectors().Get(ctx, id), deps_.self_url);
    } catch (const std::exception&) {
    }
  }
  OrderedJson data;
  configgen::GenerateResult gen;
  try {
    gen = configgen::GenerateBroadcastConfig(ctx, &deps_.store, id, tree, opts);
  } catch (const std::exception& e) {
    // The failure answer still has files and format, so a client can read the same keys before it
    // looks at error. There is no config key in this case.
    data["files"] = OrderedJson::object();
    data["format"] = "alloy";
    data["error"] = e.what();
    return data;
  }
  OrderedJson files = OrderedJson::object();
  // Both the separate files and the joined config pass through the masking, since the same setting
  // may appear in either. The push in RunReapply sends the unmasked text, which the collector
  // needs.
  for (const auto& [name, text] : gen.Files) files[name] = MaskSecretSettings(text);
  data["files"] = std::move(files);
  data["config"] = MaskSecretSettings(gen.Config);
  data["format"] = gen.Format;
  return data;
}

// The same preview with self-telemetry switched on, for a caller that works on Request and
// Response directly. The text round trip turns OrderedJson into the JSON type that respond takes.
void CollectorsHandler::GetConfigPreviewPublic(Request& req, Response& res) {
  respond::Success(
      res, respond::Json::parse(Preview(req.ctx, std::string(req.Param("id")), true).dump()));
}

// Runs on a pool thread when no client is waiting any more, so each outcome ends in a log line.
// The record c is the one read at request time, and the mode it had then decides the way of
// delivery.
void CollectorsHandler::RunReapply(const models::Collector& c, const std::string& id,
                                   const std::string& tree) {
  // The request's context belongs to a request that may be over by now, so the job uses one of its
  // own.
  const Context ctx = Context::Background();
  // Never send an empty configuration to a collector that has not been published yet.
  std::error_code ec;
  // For the id c1 this looks for collectors/c1 under the tree. The overload with ec does not
  // throw: a file-system error gives false, and the job stops as it does for an unpublished
  // collector.
  if (!fs::exists(fs::path(tree) / "collectors" / id, ec)) {
    logging::Warn("Reapply: collector has no published config yet — nothing pushed",
                  {{"collectorId", id}});
    return;
  }
  configgen::GenerateResult gen;
  try {
    gen = configgen::GenerateBroadcastConfig(ctx, &deps_.store, id, tree,
                                             SelfTelemetryFor(c, deps_.self_url));
  } catch (const std::exception& e) {
    logging::Error("Reapply: config generation failed", {{"collectorId", id}, {"error", e.what()}});
    // Leaving here means nothing is pushed, so the collector keeps the configuration it already
    // has.
    return;
  }
  logging::Info("Reapply: config generated", {{"collectorId", id},
                                              {"files", gen.Files.size()},
                                              {"format", gen.Format},
                                              {"mode", c.managementMode}});
  // Standards-mode collectors get the files straight over OpAMP; the others get them through a
  // push job further down.
  if (c.IsStandardsMode()) {
    if (!deps_.opamp) {
      logging::Warn("Reapply: no OpAMP server available", {{"collectorId", id}});
      return;
    }
    try {
      const OpAMPOutcome outcome = deps_.opamp->PushConfig(ctx, id, gen.Files);
      // An offline agent is reported by the return value, not by an exception, so it has to be
      // logged as a failure here as well.
      if (outcome == OpAMPOutcome::kAgentOffline) {
        logging::Error("Reapply: OpAMP push failed",
                       {{"collectorId", id}, {"error", "opamp: agent offline"}});
      } else {
        logging::Info("Reapply: OpAMP push sent", {{"collectorId", id}});
      }
    } catch (const std::exception& e) {
      logging::Error("Reapply: OpAMP push failed", {{"collectorId", id}, {"error", e.what()}});
    }
    // Ends the OpAMP branch whatever came of it, so a failed push does not fall through and create
    // a push job as well.
    return;
  }
  if (!deps_.create_push_job) {
    logging::Warn("Reapply: no push service available", {{"collectorId", id}});
    return;
  }
  try {
    // The braces make a target list with this one collector. A normal return means the job was
    // created; the line logged next says nothing about delivery.
    deps_.create_push_job(ctx, {id}, gen.Config, gen.Files, gen.Format, "reapply");
    logging::Info("Reapply: push job created", {{"collectorId", id}});
  } catch (const std::exception& e) {
    logging::Error("Reapply: push job failed", {{"collectorId", id}, {"error", e.what()}});
  }
}

}  // namespace dovretan::api::handlers
