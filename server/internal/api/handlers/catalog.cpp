/*
 * Registers the REST operations of two catalogs, sources and destinations, which share one set of
 * templates. Catalog<Entry> supplies what differs between them, RegisterCommon builds the list,
 * read, write and usage operations from it, and the two RegisterOperations methods add bulk
 * activation and coverage. Entries live in the data store, whereas their activations are files in
 * the working tree, so usage and source coverage join the two through the live collector records.
 * Failures are thrown as errors with an HTTP status, and changes to the catalog are audited after
 * the store has accepted them.
 */
#include "server/internal/api/handlers/catalog.h"

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/internal/api/handlers/activations.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/audit.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/api/handlers/tags.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/gitops/ids.h"

namespace dovretan::api::handlers {
namespace {

using gitops::Value;

// Inputs. Bodies declared as a Map take any JSON object; the operations judge its keys.
struct ListSourcesInput {
  // Query values stay text, so an absent filter (empty) can be told from "true" and "false".
  std::string receiverType, isTemplate, category;
};
struct ListDestinationsInput {
  std::string exporterType, isTemplate;
};
struct EntryInput {
  std::string id;
};
// The body stays a raw object so that the create operation decodes it itself and turns a decoding
// error into its own 400 text.
struct CreateEntryInput {
  models::Map body;
};
// The raw body keeps the information which fields were sent; a decoded entry could not tell an
// absent field from one set to its default.
struct UpdateEntryInput {
  std::string id;
  models::Map body;
};
struct BulkSourceBody {
  std::vector<std::string> collectorIds;
  models::Map configOverrides;
};
struct BulkSourceInput {
  std::string id;
  BulkSourceBody body;
};
struct BulkDestinationBody {
  std::vector<std::string> collectorIds;
  models::Map configOverrides;
  models::TextMap tags;
};
struct BulkDestinationInput {
  std::string id;
  BulkDestinationBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// Specializations have to stand in the namespace of their primary template and ahead of the
// Register calls that use them, so the anonymous namespace is closed above and opened again
// further down. The names given to F are the JSON keys of the request body.
template <>
struct Schema<api::handlers::BulkSourceBody> {
  using R = api::handlers::BulkSourceBody;
  static constexpr std::string_view kName = "BulkActivateSourceBody";
  static constexpr auto kFields =
      std::make_tuple(F("collectorIds", &R::collectorIds, kOmitEmpty),
                      F("configOverrides", &R::configOverrides, kOmitEmpty));
};
template <>
struct Schema<api::handlers::BulkDestinationBody> {
  using R = api::handlers::BulkDestinationBody;
  static constexpr std::string_view kName = "BulkActivateDestinationBody";
  static constexpr auto kFields = std::make_tuple(
      F("collectorIds", &R::collectorIds, kOmitEmpty),
      F("configOverrides", &R::configOverrides, kOmitEmpty), F("tags", &R::tags, kOmitEmpty));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::BulkDestinationInput;
using handlers::BulkSourceInput;
using handlers::EntryInput;
using handlers::ListDestinationsInput;
using handlers::ListSourcesInput;
using handlers::UpdateEntryInput;
// Ties query parameters to members. The update and bulk inputs further down list just their path
// id; their body member is not a parameter and is not named there.
template <>
struct InputParams<ListSourcesInput> {
  static constexpr auto kParams =
      std::make_tuple(QueryParam("receiverType", &ListSourcesInput::receiverType),
                      QueryParam("isTemplate", &ListSourcesInput::isTemplate),
                      QueryParam("category", &ListSourcesInput::category));
};
template <>
struct InputParams<ListDestinationsInput> {
  static constexpr auto kParams =
      std::make_tuple(QueryParam("exporterType", &ListDestinationsInput::exporterType),
                      QueryParam("isTemplate", &ListDestinationsInput::isTemplate));
};
template <>
struct InputParams<EntryInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &EntryInput::id));
};
template <>
struct InputParams<UpdateEntryInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &UpdateEntryInput::id));
};
template <>
struct InputParams<BulkSourceInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &BulkSourceInput::id));
};
template <>
struct InputParams<BulkDestinationInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &BulkDestinationInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

using PlainJson = nlohmann::json;  // assembled objects: keys in lexicographic order

// What differs between the two catalogs.
template <class Entry>
struct Catalog;

// The shared templates reach the store, the type and the answer texts through this type, so a
// further catalog would need a specialization with the same members.
template <>
struct Catalog<models::Source> {
  static constexpr const char* kTag = "Sources";
  static constexpr const char* kNotFound = "Source not found";
  static constexpr const char* kResource = "Source";
  // Used for more than auditing: it forms the audit actions ("source_created"), the operation ids
  // ("get-source") and the wording of the summaries, so changing it alters the API description as
  // well.
  static constexpr const char* kAuditPrefix = "source";
  static constexpr const char* kTaken = "A source with this _id already exists";
  static constexpr const char* kCreateDecode = "";
  static constexpr const char* kUpdateDecode = "invalid source body: ";
  static constexpr const char* kUpdateStore = "update source: ";
  static constexpr const char* kDeleteStore = "delete source: ";
  // The key in an activation file that holds the component type. EntryCollectors compares its
  // value with Type(entry).
  static constexpr const char* kTypeKey = "sourceReceiverType";
  static store::SourceStore& Store(store::DataStore& ds) { return ds.Sources(); }
  static const std::string& Type(const models::Source& s) { return s.receiverType; }
  static std::vector<Value::Map> Activations(const gitops::YAMLService& yaml,
                                             const std::string& cid) {
    return yaml.ListSourceActivations(cid);
  }
};

// Must offer the same members as the source specialization; one missing here would stop the shared
// templates from compiling for destinations.
template <>
struct Catalog<models::Destination> {
  static constexpr const char* kTag = "Destinations";
  static constexpr const char* kNotFound = "Destination not found";
  static constexpr const char* kResource = "Destination";
  static constexpr const char* kAuditPrefix = "destination";
  static constexpr const char* kTaken = "A destination with this _id already exists";
  static constexpr const char* kCreateDecode = "invalid destination body: ";
  static constexpr const char* kUpdateDecode = "merged update doesn't fit destination shape: ";
  static constexpr const char* kUpdateStore = "";
  static constexpr const char* kDeleteStore = "delete destination: ";
  static constexpr const char* kTypeKey = "destinationExporterType";
  static store::DestinationStore& Store(store::DataStore& ds) { return ds.Destinations(); }
  static const std::string& Type(const models::Destination& d) { return d.exporterType; }
  static std::vector<Value::Map> Activations(const gitops::YAMLService& yaml,
                                             const std::string& cid) {
    return yaml.ListDestinationActivations(cid);
  }
};

// A collector's display name: its name, else its hostname, else its collectorId.
std::string DisplayName(const models::Collector& c) {
  if (!c.name.empty()) return c.name;
  if (!c.hostname.empty()) return c.hostname;
  return c.collectorId;
}

// OrderedJson keeps insertion order, so the answer reads success, data, count.
OrderedJson OkList(OrderedJson list) {
  // Read before the move below, after which the list can no longer be relied on to hold its
  // elements.
  const size_t count = list.size();
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(list);
  out["count"] = count;
  return out;
}

// Returns the error for the caller to throw. For example, "Destination coverage" gives a 501 with
// the text "Destination coverage is not implemented".
AppError NotComputed(const std::string& what) {
  return AppError(501, what + " is not implemented", "NOT_IMPLEMENTED");
}

// The text under key of a mapping; "" when absent or not a text.
const std::string& TextOf(const Value::Map& m, std::string_view key) {
  // Returned by reference when there is no text, so it has to outlive the call. A text that is
  // found is returned as a reference into m instead, and is valid only as long as that element of
  // m is neither changed nor removed.
  static const std::string kEmpty;
  auto it = m.find(key);
  if (it == m.end()) return kEmpty;
  const std::string* s = it->second.AsString();
  return s != nullptr ? *s : kEmpty;
}

// A malformed id is answered like an unknown one, with 404; other store errors become 500 with the
// store's message. The update, delete and bulk operations call this first, so an unknown id is
// refused before anything is written.
template <class Entry>
Entry GetEntry(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return Catalog<Entry>::Store(ds).Get(ctx, id);
  } catch (const Error& e) {
    if (e.IsNotFound() || e.IsInvalidArgument()) throw Error404(Catalog<Entry>::kNotFound);
    throw Error500(e.what());
  }
}

// Decodes the body onto rec as the update does: fields named by the body replace the record's;
// the objects configSchema and defaultConfig take the body's keys one level deep (null empties
// them); `_id` is ignored. Throws the decoding error.
template <class Entry>
void ApplyUpdate(const models::Map& body, Entry& rec) {
  if (!body.is_object()) return;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    // The record to update is chosen by the path, so an id in the body cannot turn the update
    // towards another record.
    if (key == "_id") continue;
    // Merges rather than replaces: stored {"a":1,"b":2} with a body value of {"b":3} becomes
    // {"a":1,"b":3}. An object nested deeper is replaced as a whole, and a key sent as null is
    // stored as null, not removed. A value that is not an object goes to Decode below.
    if ((key == "configSchema" || key == "defaultConfig") && it.value().is_object()) {
      models::Map& field = key == "configSchema" ? rec.configSchema : rec.defaultConfig;
      // The stored field may hold null or another kind of value; it has to be an object before
      // keys can be set on it.
      if (!field.is_object()) field = models::Map::object();
      for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) field[kv.key()] = kv.value();
      continue;
    }
    // Decodes one key at a time, so fields the body does not name keep their values. When a later
    // key fails, earlier ones have already changed rec, so a caller must drop rec after an error,
    // as the update operation does by throwing before it stores.
    models::codec::Decode(PlainJson{{key, it.value()}}, rec, "");
  }
}

// The live collectors in store order. Store failures answer 500.
std::vector<models::Collector> LiveCollectors(store::DataStore& ds, const Context& ctx) {
  try {
    store::CollectorListOpts opts;
    // Keeps deregistered collectors out, so they are neither bulk targets nor part of the usage
    // and coverage answers.
    opts.deregistered = false;
    return ds.Collectors().List(ctx, opts);
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
}

// The collector directories of the working tree that belong to a live collector, with the
// record; directories of collectors without a live record are left as they are.
template <class Fn>
void ForEachLiveCollectorDir(const gitops::YAMLService& yaml,
                             const std::map<std::string, const models::Collector*>& live, Fn&& fn) {
  // Walks the directories and not the records, so a live collector without a directory is passed
  // over, and fn sees the collectors in the order of the directory listing.
  for (const std::string& dir : yaml.ListAllCollectorIDs()) {
    auto it = live.find(dir);
    // The name is checked here because fn goes on to use it for reading the collector's
    // activations.
    if (it == live.end() || !gitops::IsValidPathID(dir)) continue;
    fn(dir, *it->second);
  }
}

// The activations of an entry's type on the live collectors, with the collector's details.
template <class Entry>
OrderedJson EntryCollectors(store::DataStore& ds, const gitops::YAMLService& yaml,
                            const Context& ctx, const std::string& id) {
  // Read first, so that an unknown id answers 404 before collectors and directories are read.
  const Entry entry = GetEntry<Entry>(ds, ctx, id);
  const std::vector<models::Collector> collectors = LiveCollectors(ds, ctx);
  std::map<std::string, const models::Collector*> live;
  // live holds pointers into collectors, so the vector must not change or go away while the map is
  // in use. If an id occurred twice, emplace would keep the first record.
  for (const models::Collector& c : collectors) live.emplace(c.collectorId, &c);
  const std::string& type = Catalog<Entry>::Type(entry);
  OrderedJson list = OrderedJson::array();
  ForEachLiveCollectorDir(yaml, live, [&](const std::string& dir, const models::Collector& c) {
    for (Value::Map& m : Catalog<Entry>::Activations(yaml, dir)) {
      // Matching is by component type, not by entry: two sources with the receiver type "filelog"
      // both list the same activations.
      if (TextOf(m, Catalog<Entry>::kTypeKey) != type) continue;
      // m is moved from here, so anything still needed from the map has to be read before this
      // line, as the type check above does.
      PlainJson item = gitops::ToPlainJSON(Value(std::move(m)));
      // The overrides go into the answer as MaskSecretValues returns them; the file in the working
      // tree is not changed.
      if (auto it = item.find("configOverrides"); it != item.end()) *it = MaskSecretValues(*it);
      // The collector's details are set after the conversion, so they win over members of the same
      // name in the file.
      item["collectorId"] = c.collectorId;
      item["collectorName"] = DisplayName(c);
      item["collectorType"] = c.collectorType;
      item["collectorStatus"] = c.status;
      item["collectorEnvironment"] = c.environment;
      item["collectorVersion"] = c.version;
      item["collectorHostname"] = c.hostname;
      // Left out, not null, for a collector that has no last-seen time.
      if (c.lastSeenAt) item["lastSeenAt"] = c.lastSeenAt->RFC3339();
      list.push_back(OrderedJson(std::move(item)));
    }
  });
  return OkList(std::move(list));
}

// One entry on several collectors; each activation is built as the single activation builds it.
template <class Entry, class MakeFn, class CreateFn>
OrderedJson BulkActivate(store::DataStore& ds, gitops::YAMLService& yaml, const Context& ctx,
                         const Entry& entry, const std::vector<std::string>& collector_ids,
                         MakeFn&& make, CreateFn&& create) {
  // A store failure ends the request here, before a directory or file is written.
  const std::vector<models::Collector> collectors = LiveCollectors(ds, ctx);
  std::set<std::string, std::less<>> live;
  for (const models::Collector& c : collectors) live.insert(c.collectorId);
  PlainJson results = PlainJson::array();
  // Results follow the order of the request, one for each id given, and an id listed twice is
  // handled twice. A failure is recorded in its own result and the loop goes on, so the request as
  // a whole is still answered as a success when some or all collectors fail.
  for (const std::string& cid : collector_ids) {
    PlainJson r = {{"collectorId", cid}, {"success", false}};
    // Refused before EnsureCollectorDir, so an id without a live collector does not get a
    // directory.
    if (live.count(cid) == 0 || !gitops::IsValidPathID(cid)) {
      r["error"] = "collector does not exist or is deregistered";
      results.push_back(std::move(r));
      continue;
    }
    try {
      // Has a try block of its own, so that the message tells a directory failure from a failure
      // to build or write the activation.
      yaml.EnsureCollectorDir(cid);
    } catch (const std::exception& e) {
      r["error"] = std::string("ensure collector dir: ") + e.what();
      results.push_back(std::move(r));
      continue;
    }
    try {
      // Built anew for each collector: create takes the map by mutable reference, so a shared one
      // could carry changes from one collector over to the next.
      Value::Map m = make(entry);
      // The right side is evaluated before r is indexed, so when create throws, the result has no
      // activationId and success keeps its initial false.
      r["activationId"] = create(cid, m);
      r["success"] = true;
    } catch (const std::exception& e) {
      r["error"] = e.what();
    }
    results.push_back(std::move(r));
  }
  return Ok(PlainJson{{"results", std::move(results)}});
}

// The operations both catalogs share.
template <class Entry, class ListInput>
void RegisterCommon(RestAPI& api, store::DataStore& ds, const gitops::YAMLService& yaml,
                    const std::string& plural,
                    std::function<bool(const Entry&, const ListInput&)> keep) {
  using C = Catalog<Entry>;
  // The operations registered below capture ds and yaml by reference and run after this function
  // has returned, so both must outlive the API. keep is copied into the list operation and needs
  // no such care.
  const std::vector<std::string> tags{C::kTag};
  const std::string singular = C::kAuditPrefix;
  Register<ListInput, OrderedJson>(api,
                                   {.method = http::verb::get,
                                    .path = "/",
                                    .operation_id = "list-" + plural,
                                    .summary = "List " + plural,
                                    .tags = tags},
                                   [&ds, keep](Request& req, ListInput& in) -> OrderedJson {
                                     std::vector<Entry> entries;
                                     try {
                                       entries = C::Store(ds).List(req.ctx);
                                     } catch (const std::exception& e) {
                                       throw Error500(e.what());
                                     }
                                     OrderedJson list = OrderedJson::array();
                                     for (const Entry& e : entries) {
                                       // The catalog is read as a whole and filtered here, so
                                       // count in the answer is the number of entries after
                                       // filtering.
                                       if (keep(e, in)) {
                                         list.push_back(models::codec::Encode<OrderedJson>(e));
                                       }
                                     }
                                     return OkList(std::move(list));
                                   });

  Register<EntryInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}",
       .operation_id = "get-" + singular,
       .summary = "Get a " + singular,
       .tags = tags},
      [&ds](Request& req, EntryInput& in) -> OrderedJson {
        return Ok(models::codec::Encode<OrderedJson>(GetEntry<Entry>(ds, req.ctx, in.id)));
      });

  Register<CreateEntryInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-" + singular,
       .summary = "Create a " + singular,
       .tags = tags,
       .status = 201},
      [&ds, singular](Request& req, CreateEntryInput& in) -> OrderedJson {
        Entry rec{};
        if (in.body.is_object()) {
          try {
            models::codec::Decode(in.body, rec, "");
          } catch (const Error& e) {
            throw Error400(std::string(C::kCreateDecode) + e.what());
          }
        }
        // Set after decoding, so timestamps sent in the body are overwritten.
        rec.createdAt = rec.updatedAt = Time::Now();
        try {
          C::Store(ds).Create(req.ctx, rec);
        } catch (const Error& e) {
          // An _id that is already taken is a conflict the client can resolve, hence 409 and not
          // the 500 of other store errors.
          if (e.IsDuplicate()) throw Error409(C::kTaken);
          throw Error500(e.what());
        }
        // Comes after the store call, so a refused create leaves no audit entry and rec.id is the
        // id of the stored entry.
        AuditCtx(ds, req.ctx, singular + "_created", C::kResource, {{"name", rec.name}},
                 rec.id.Hex());
        return Ok(models::codec::Encode<OrderedJson>(rec));
      });

  Register<UpdateEntryInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{id}",
       .operation_id = "update-" + singular,
       .summary = "Update a " + singular,
       .tags = tags},
      [&ds, singular](Request& req, UpdateEntryInput& in) -> OrderedJson {
        // The stored record is the base that the body is laid over. The merged record is written
        // back as a whole, so fields the body leaves out have to come from this read.
        Entry rec = GetEntry<Entry>(ds, req.ctx, in.id);
        try {
          ApplyUpdate(in.body, rec);
        } catch (const Error& e) {
          throw Error400(std::string(C::kUpdateDecode) + e.what());
        }
        // Set after ApplyUpdate, so an updatedAt in the body has no effect.
        rec.updatedAt = Time::Now();
        try {
          C::Store(ds).Update(req.ctx, rec);
        } catch (const std::exception& e) {
          throw Error500(std::string(C::kUpdateStore) + e.what());
        }
        AuditCtx(ds, req.ctx, singular + "_updated", C::kResource, {{"name", rec.name}}, in.id);
        return Ok(models::codec::Encode<OrderedJson>(rec));
      });

  Register<EntryInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{id}",
       .operation_id = "delete-" + singular,
       .summary = "Delete a " + singular,
       .tags = tags},
      [&ds, singular](Request& req, EntryInput& in) -> OrderedJson {
        GetEntry<Entry>(ds, req.ctx, in.id);  // an unknown id answers 404
        try {
          C::Store(ds).Delete(req.ctx, in.id);
        } catch (const std::exception& e) {
          throw Error500(std::string(C::kDeleteStore) + e.what());
        }
        // Recorded after the delete has succeeded. No name is passed along as in create and
        // update; the id alone identifies the entry.
        AuditCtx(ds, req.ctx, singular + "_deleted", C::kResource, nullptr, in.id);
        return Ok(PlainJson{{"deleted", true}, {"id", in.id}});
      });

  Register<EntryInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}/collectors",
       .operation_id = "list-" + singular + "-collectors",
       .summary = "List collectors a " + singular + " is activated on",
       .tags = tags},
      [&ds, &yaml](Request& req, EntryInput& in) -> OrderedJson {
        return EntryCollectors<Entry>(ds, yaml, req.ctx, in.id);
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/throughput",
       .operation_id = "get-" + plural + "-throughput",
       .summary = "Get " + singular + " throughput (stub)",
       .tags = tags},
      [singular](Request&, NoInput&) -> OrderedJson {
        // Raises the first letter for the message: "source" gives "Source throughput is not
        // implemented". This needs a singular that is not empty.
        throw NotComputed(std::string(1, static_cast<char>(std::toupper(singular[0]))) +
                          singular.substr(1) + " throughput");
      });
}

}  // namespace

// ---- Sources ---------------------------------------------------------------------------------

void SourcesHandler::RegisterOperations(RestAPI& api) {
  // The operations capture these references in place of this, so they depend on the store and the
  // YAML service staying alive, not on the handler object.
  store::DataStore& ds = ds_;
  gitops::YAMLService& yaml = yaml_;
  RegisterCommon<models::Source, ListSourcesInput>(
      api, ds, yaml, "sources", [](const models::Source& s, const ListSourcesInput& in) {
        // The type filter and the template filter must both hold. An isTemplate text other than
        // "true" and "false" filters nothing here, unlike in the destination list.
        if (!in.receiverType.empty() && s.receiverType != in.receiverType) return false;
        if (in.isTemplate == "true") return s.isTemplate;
        if (in.isTemplate == "false") return !s.isTemplate;
        return true;
      });

  Register<BulkSourceInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/activate-bulk",
       .operation_id = "bulk-activate-source",
       .summary = "Activate a source on multiple collectors",
       .tags = {"Sources"},
       .status = 201},
      [&ds, &yaml](Request& req, BulkSourceInput& in) -> OrderedJson {
        const models::Source entry = GetEntry<models::Source>(ds, req.ctx, in.id);
        // Checked after the lookup, so an unknown id answers 404 and a template 400, in both cases
        // before a collector is touched.
        if (entry.isTemplate) throw Error400(kTemplateSourceRefusal);
        // The first lambda captures in by reference, which is valid because BulkActivate calls it
        // before returning and keeps no copy.
        return BulkActivate(
            ds, yaml, req.ctx, entry, in.body.collectorIds,
            [&](const models::Source& s) {
              return NewSourceActivation(s, in.body.configOverrides);
            },
            [&yaml](const std::string& cid, Value::Map& m) {
              return yaml.CreateSourceActivation(cid, m);
            });
      });

  // The matrix grows with the fleet: its answer is written as text straight from the assembled
  // object, without a second copy in the answer's member order.
  Register<NoInput, RawJson>(
      api,
      {.method = http::verb::get,
       .path = "/coverage",
       .operation_id = "get-sources-coverage",
       .summary = "Get source coverage matrix",
       .tags = {"Sources"}},
      [&ds, &yaml](Request& req, NoInput&) -> RawJson {
        std::vector<models::Source> sources;
        try {
          sources = ds.Sources().List(req.ctx);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The maps below hold pointers into sources and collectors, so neither vector may change
        // from here on.
        const std::vector<models::Collector> collectors = LiveCollectors(ds, req.ctx);

        PlainJson source_items = PlainJson::array();
        std::map<std::string, const models::Source*, std::less<>> by_type;  // the last one wins
        for (const models::Source& s : sources) {
          // Templates are refused for activation, so they get no row in the matrix and do not
          // lower the percentage.
          if (s.isTemplate) continue;
          source_items.push_back({{"_id", s.id.Hex()},
                                  {"name", s.name},
                                  {"receiverType", s.receiverType},
                                  {"platform", s.platform}});
          by_type[s.receiverType] = &s;
        }
        PlainJson collector_items = PlainJson::array();
        std::map<std::string, const models::Collector*> live;
        for (const models::Collector& c : collectors) {
          collector_items.push_back({{"collectorId", c.collectorId},
                                     {"name", DisplayName(c)},
                                     {"status", c.status},
                                     {"collectorType", c.collectorType}});
          live.emplace(c.collectorId, &c);
        }

        PlainJson activations = PlainJson::object();
        // These count activation files, whereas totalActivations counts the filled cells of the
        // matrix, so two files for the same cell make their sum larger than the total.
        int64_t applied = 0, pending = 0, failed = 0;
        ForEachLiveCollectorDir(yaml, live, [&](const std::string& dir, const models::Collector&) {
          for (const Value::Map& m : yaml.ListSourceActivations(dir)) {
            auto src = by_type.find(TextOf(m, "sourceReceiverType"));
            // An activation whose type belongs to no listed source has no cell to go in, so it is
            // neither shown nor counted.
            if (src == by_type.end()) continue;
            const std::string& stored_status = TextOf(m, "status");
            // A status that is missing, empty or not a text is read as pending.
            const std::string status = stored_status.empty() ? "pending" : stored_status;
            PlainJson entry = PlainJson::object();
            auto id = m.find("sourceActivationId");
            // A file without an activation id gives an explicit null, so the member is there in
            // either case.
            entry["_id"] = id == m.end() ? PlainJson(nullptr) : gitops::ToPlainJSON(id->second);
            entry["status"] = status;
            if (const std::string& message = TextOf(m, "statusMessage"); !message.empty()) {
              entry["statusMessage"] = message;
            }
            // One cell per collector and source, with a key such as "web-1:" followed by the
            // source's hex id. A second activation of the same type on that collector replaces the
            // first one's entry.
            activations[dir + ":" + src->second->id.Hex()] = std::move(entry);
            if (status == "failed") {
              ++failed;
            } else if (status == "applied") {
              ++applied;
            } else {
              // Takes in any status other than "failed" and "applied"; the entry itself keeps the
              // status text from the file.
              ++pending;
            }
          }
        });
        // The three sizes are read before the arrays and the object are moved into data below.
        const int64_t total_sources = static_cast<int64_t>(source_items.size());
        const int64_t total_collectors = static_cast<int64_t>(collector_items.size());
        const int64_t total_activations = static_cast<int64_t>(activations.size());
        int64_t percent = 0;
        // Without sources or without collectors the product below would be zero, so the division
        // is skipped and the percentage stays 0.
        if (total_sources > 0 && total_collectors > 0) {
          // The share of filled cells, cut to a whole number: with 3 sources, 4 collectors and 5
          // filled cells, 5 / 12 * 100 is 41.67, which gives 41. The conversion to double is
          // needed, as integer division would give 0 until the matrix was full.
          percent =
              static_cast<int64_t>(static_cast<double>(total_activations) /
                                   static_cast<double>(total_sources * total_collectors) * 100.0);
        }
        const PlainJson data{{"sources", std::move(source_items)},
                             {"collectors", std::move(collector_items)},
                             {"activations", std::move(activations)},
                             {"summary",
                              {{"totalSources", total_sources},
                               {"totalCollectors", total_collectors},
                               {"totalActivations", total_activations},
                               {"applied", applied},
                               {"pending", pending},
                               {"failed", failed},
                               {"coveragePercent", percent}}}};
        // The envelope is put together by hand because PlainJson sorts its keys and would place
        // data before success. The replace handler substitutes invalid UTF-8, for instance in a
        // collector's name, where the default handler would throw and lose the whole answer.
        return RawJson{"{\"success\":true,\"data\":" +
                       respond::EscapeJSONText(
                           data.dump(-1, ' ', false, PlainJson::error_handler_t::replace)) +
                       "}\n"};
      });
}

// ---- Destinations ----------------------------------------------------------------------------

void DestinationsHandler::RegisterOperations(RestAPI& api) {
  store::DataStore& ds = ds_;
  gitops::YAMLService& yaml = yaml_;
  RegisterCommon<models::Destination, ListDestinationsInput>(
      api, ds, yaml, "destinations",
      [](const models::Destination& d, const ListDestinationsInput& in) {
        // Legacy forwarding entries are never listed.
        if (!d.forwardingTarget.empty() || d.name.rfind("Forward to ", 0) == 0) return false;
        if (!in.exporterType.empty() && d.exporterType != in.exporterType) return false;
        // Any text other than "true" counts as false here, so "no" lists the entries that are not
        // templates; an empty one filters nothing.
        if (!in.isTemplate.empty()) return d.isTemplate == (in.isTemplate == "true");
        return true;
      });

  Register<BulkDestinationInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/activate-bulk",
       .operation_id = "bulk-activate-destination",
       .summary = "Activate a destination on multiple collectors",
       .tags = {"Destinations"},
       .status = 201},
      [&ds, &yaml](Request& req, BulkDestinationInput& in) -> OrderedJson {
        const models::Destination entry = GetEntry<models::Destination>(ds, req.ctx, in.id);
        // The order decides the answer when several things are wrong: an unknown id gives 404
        // first, then faulty tags and after them a template give 400. These checks come before the
        // first collector is touched.
        if (auto fault = ValidateUserTags(in.body.tags)) throw Error400(*fault);
        if (entry.isTemplate) throw Error400(kTemplateDestinationRefusal);
        // The same overrides and tags go to each collector in the list. What goes wrong for a
        // single collector is reported in its result and not as an error status.
        return BulkActivate(
            ds, yaml, req.ctx, entry, in.body.collectorIds,
            [&](const models::Destination& d) {
              return NewDestActivation(d, in.body.configOverrides, in.body.tags);
            },
            [&yaml](const std::string& cid, Value::Map& m) {
              return yaml.CreateDestinationActivation(cid, m);
            });
      });

  // Answers 501 with the code NOT_IMPLEMENTED and reads neither the store nor the working tree, so
  // it needs no captures.
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/coverage",
       .operation_id = "get-destinations-coverage",
       .summary = "Get destination coverage (stub)",
       .tags = {"Destinations"}},
      [](Request&, NoInput&) -> OrderedJson { throw NotComputed("Destination coverage"); });
}

}  // namespace dovretan::api::handlers
