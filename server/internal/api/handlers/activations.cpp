/*
 * Registers the REST operations that list, activate, update, retry and deactivate a collector's
 * sources and destinations, joining catalog entries from the data store with activation files held
 * by the YAML service. The InputParams and Schema specialisations describe how path parameters and
 * bodies map to the input structs, and each handler lambda starts by checking the ids, because
 * they become parts of file paths. List and activate are written out per kind, while
 * RegisterShared registers the rest from a Kind record holding the differing texts. Failures of
 * the store and of the file service are turned into HTTP errors close to the call that raised
 * them.
 */
#include "server/internal/api/handlers/activations.h"

#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/live_collector.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/api/handlers/tags.h"
#include "server/internal/gitops/ids.h"

namespace dovretan::api::handlers {
namespace {

using gitops::Value;

struct CollectorInput {
  std::string collectorId;
};
struct ActivationInput {
  std::string collectorId;
  std::string activationId;
};
// The body stays a free map, unlike the typed activate bodies, because a patch may name whichever
// keys of the file it wants to replace.
struct UpdateActivationInput {
  std::string collectorId;
  std::string activationId;
  models::Map body;
};
struct ActivateSourceBody {
  std::string sourceId;
  models::Map configOverrides;
};
struct ActivateSourceInput {
  std::string collectorId;
  ActivateSourceBody body;
};
struct ActivateDestinationBody {
  std::string destinationId;
  models::Map configOverrides;
  models::TextMap tags;
};
struct ActivateDestinationInput {
  std::string collectorId;
  ActivateDestinationBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A specialisation has to stand in the namespace of its template and ahead of the Register calls
// that use it, so the handlers namespace is closed above and reopened further down. The body
// structs can still be named here, since members of an unnamed namespace are visible through the
// enclosing one.
template <>
struct Schema<api::handlers::ActivateSourceBody> {
  using R = api::handlers::ActivateSourceBody;
  static constexpr std::string_view kName = "ActivateSourceBody";
  static constexpr auto kFields =
      std::make_tuple(F("sourceId", &R::sourceId, kOmitEmpty),
                      F("configOverrides", &R::configOverrides, kOmitEmpty));
};
template <>
struct Schema<api::handlers::ActivateDestinationBody> {
  using R = api::handlers::ActivateDestinationBody;
  static constexpr std::string_view kName = "ActivateDestinationBody";
  static constexpr auto kFields = std::make_tuple(
      F("destinationId", &R::destinationId, kOmitEmpty),
      F("configOverrides", &R::configOverrides, kOmitEmpty), F("tags", &R::tags, kOmitEmpty));
};
}  // namespace dovretan::models

namespace dovretan::api {
using handlers::ActivateDestinationInput;
using handlers::ActivateSourceInput;
using handlers::ActivationInput;
using handlers::CollectorInput;
using handlers::UpdateActivationInput;
// The names given to PathParam must match the placeholders of the route: collectorId comes from
// the path the router is mounted at, activationId from the operation's own "/{activationId}".
template <>
struct InputParams<CollectorInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &CollectorInput::collectorId));
};
template <>
struct InputParams<ActivationInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &ActivationInput::collectorId),
                      PathParam("activationId", &ActivationInput::activationId));
};
template <>
struct InputParams<UpdateActivationInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &UpdateActivationInput::collectorId),
                      PathParam("activationId", &UpdateActivationInput::activationId));
};
template <>
struct InputParams<ActivateSourceInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &ActivateSourceInput::collectorId));
};
template <>
struct InputParams<ActivateDestinationInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &ActivateDestinationInput::collectorId));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

using PlainJson = nlohmann::json;  // assembled objects: keys in lexicographic order

// Refuses ids that cannot name the collector's folder or the activation's file.
void CheckIDs(std::string_view collector_id, std::optional<std::string_view> activation_id = {}) {
  if (!gitops::IsValidPathID(collector_id)) {
    throw Error400(
        "invalid collectorId: must be one path segment (no \"/\", \"\\\" or control "
        "characters, not \".\" or \"..\", at most 128 bytes)");
  }
  // An absent activation_id means the operation concerns the whole collector and skips this check;
  // an id that is present but empty is still checked.
  if (activation_id && !gitops::IsHexID(*activation_id)) {
    throw Error400("invalid activationId: must be 24 hexadecimal characters");
  }
}

// Refuses a write under a collector id without a live collector record, so the clean-up of
// orphaned directories never removes what a user wrote.
void RequireLiveCollector(store::DataStore& ds, const Context& ctx, const std::string& cid) {
  bool live = false;
  try {
    live = IsLiveCollector(ds, ctx, cid);
  } catch (const Error& e) {
    // A lookup that fails is not taken for a missing collector: the client gets 500 here and 404
    // only when the store gave a clear answer.
    throw Error500(e.what());
  }
  // Thrown outside the try block, so the handler above cannot catch this 404 and turn it into a
  // 500.
  if (!live) throw Error404("Collector not found");
}

// An absent list and an empty one both give an empty list, so a new activation file holds a list
// under signalTypes in either case.
Value::List TextList(const std::optional<std::vector<std::string>>& texts) {
  Value::List out;
  if (texts) {
    for (const std::string& t : *texts) out.emplace_back(t);
  }
  return out;
}

// Merges one level deep. Defaults {"a":1,"b":{"x":1,"y":2}} with overrides {"b":{"x":5}} give
// {"a":1,"b":{"x":5}}: "y" is gone because "b" is replaced whole. A null override sets the key to
// null in the merged object and does not remove it. Either side counts as empty when it is not an
// object, and the defaults are copied, so the catalog entry stays unchanged.
Value Overlay(const models::Map& defaults, const models::Map& overrides) {
  PlainJson merged = defaults.is_object() ? defaults : PlainJson::object();
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) merged[it.key()] = it.value();
  }
  return gitops::FromJSON(merged);
}

// A missing key becomes JSON null, so the items of a list answer carry the same keys whatever
// their files contain.
PlainJson Stored(const Value::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? PlainJson(nullptr) : gitops::ToPlainJSON(it->second);
}

// Gives an empty string both for a missing key and for a value that is not text. The list handlers
// use it for lookup keys, so a damaged type matches no catalog entry unless one has an empty type.
std::string TextOf(const Value::Map& m, std::string_view key) {
  auto it = m.find(key);
  const std::string* s = it == m.end() ? nullptr : it->second.AsString();
  return s != nullptr ? *s : std::string();
}

// Anything but an object gives an empty map, which an update treats as no changes.
Value::Map ToMap(const models::Map& object) {
  if (!object.is_object()) return {};
  Value v = gitops::FromJSON(object);
  return v.IsMap() ? std::move(*v.AsMap()) : Value::Map{};
}

// What differs between the two kinds.
struct Kind {
  const char* tag;
  const char* noun;         // "source"
  const char* dir;          // "sources"
  // The key naming the activation's id in its file; an update drops it from the body.
  const char* id_key;       // "sourceActivationId"
  const char* not_found;    // "Source activation not found"
  // Prefixes of the 500 texts. The cause is appended directly, so the colon and the space at the
  // end belong to the string.
  const char* update_fail;  // "update source activation: "
  const char* delete_fail;  // "delete source activation: "
};
// Both records have static storage, and that matters: the handlers keep references to them, and
// RegisterShared tells the kinds apart by address.
constexpr Kind kSourceKind{"Source Activations",
                           "source",
                           "sources",
                           "sourceActivationId",
                           "Source activation not found",
                           "update source activation: ",
                           "delete source activation: "};
constexpr Kind kDestKind{"Destination Activations",
                         "destination",
                         "destinations",
                         "destinationActivationId",
                         "Destination activation not found",
                         "update destination activation: ",
                         "delete destination activation: "};

// The operations whose shape both kinds share: retry, update and deactivate.
void RegisterShared(RestAPI& api, store::DataStore& ds, gitops::YAMLService& yaml, const Kind& k) {
  const std::vector<std::string> tags{k.tag};
  const std::string noun = k.noun;
  Register<CollectorInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/retry",
       .operation_id = "retry-" + noun + "-activation",
       .summary = "Retry failed " + noun + " activations",
       .tags = tags},
      [](Request&, CollectorInput& in) -> OrderedJson {
        // Checked even though the operation is not implemented, so a bad collectorId answers 400
        // and not 501.
        CheckIDs(in.collectorId);
        throw AppError(501, "Retrying activations is not implemented", "NOT_IMPLEMENTED");
      });

  // Compares addresses, not contents: callers must pass kDestKind itself, as a copy of it would be
  // handled as a source.
  const bool is_dest = &k == &kDestKind;
  // The lambda keeps k, ds and yaml by reference and runs long after RegisterShared has returned,
  // so none of them may refer to a temporary. The local is_dest is captured by value for the same
  // reason.
  Register<UpdateActivationInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{activationId}",
       .operation_id = "update-" + noun + "-activation",
       .summary = "Update a " + noun + " activation",
       .tags = tags},
      [&ds, &yaml, &k, is_dest](Request& req, UpdateActivationInput& in) -> OrderedJson {
        CheckIDs(in.collectorId, in.activationId);
        // Only destinations refuse an empty body; a source update without keys goes on to the YAML
        // service with no changes. The test runs before the id keys are dropped, so a destination
        // body of just {"_id":"x"} passes it and also ends as an update with no changes.
        if (is_dest && (!in.body.is_object() || in.body.empty())) {
          throw Error400("empty body — supply at least one field to update");
        }
        RequireLiveCollector(ds, req.ctx, in.collectorId);
        Value::Map changes = ToMap(in.body);
        // The activation keeps its identity whatever the body says.
        changes.erase(k.id_key);
        changes.erase("_id");
        // Both ids have passed CheckIDs, so neither can add a path separator here. With collector
        // "c1" and kSourceKind the path starts with "collectors/c1/sources/".
        const std::string rel =
            "collectors/" + in.collectorId + "/" + k.dir + "/" + in.activationId + ".yaml";
        try {
          // Held from the read of the stored secrets to the write of the update. Without it
          // another writer could change the file in between, and the old secrets would be written
          // back over the new ones. It is released when the try block ends, before an error
          // handler runs.
          auto lock = yaml.LockTree();
          // List answers show secrets masked, so a client that edits configOverrides and sends it
          // back returns the masks as well. The update replaces the key's value, so the stored
          // secrets must be put back first or the masks would be saved in their place. A body
          // without configOverrides needs no read.
          if (auto it = changes.find("configOverrides"); it != changes.end()) {
            // With no stored content there is nothing to restore from; the update call below is
            // left to report the failure.
            std::optional<Value::Map> stored = yaml.ReadFile(rel);
            if (stored) {
              const Value doc(std::move(*stored));
              RestoreMaskedSecrets(it->second, doc.Find("configOverrides"));
            }
          }
          if (is_dest) {
            yaml.UpdateDestinationActivation(in.collectorId, in.activationId, changes);
          } else {
            yaml.UpdateSourceActivation(in.collectorId, in.activationId, changes);
          }
        } catch (const Error& e) {
          // Handlers are tried in order, so the one for Error has to stay ahead of std::exception,
          // which has no IsNotFound to tell a 404 from a 500.
          if (e.IsNotFound()) throw Error404(k.not_found);
          throw Error500(std::string(k.update_fail) + e.what());
        } catch (const std::exception& e) {
          throw Error500(std::string(k.update_fail) + e.what());
        }
        PlainJson out = {{"_id", in.activationId}, {"collectorId", in.collectorId}};
        if (is_dest) out["updated"] = true;
        return Ok(std::move(out));
      });

  Register<ActivationInput, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{activationId}",
       .operation_id = "deactivate-" + noun,
       .summary = "Deactivate a " + noun + " on a collector",
       .tags = tags},
      [&yaml, &k, is_dest](Request&, ActivationInput& in) -> OrderedJson {
        // Unlike activate and update, this does not ask for a live collector: deleting leaves
        // nothing behind that the clean-up could remove, and the files of a collector whose record
        // is gone can still be deleted.
        CheckIDs(in.collectorId, in.activationId);
        try {
          if (is_dest) {
            yaml.DeleteDestinationActivation(in.collectorId, in.activationId);
          } else {
            yaml.DeleteSourceActivation(in.collectorId, in.activationId);
          }
        } catch (const Error& e) {
          if (e.IsNotFound()) throw Error404(k.not_found);
          throw Error500(std::string(k.delete_fail) + e.what());
        } catch (const std::exception& e) {
          throw Error500(std::string(k.delete_fail) + e.what());
        }
        return Ok(PlainJson{{"deleted", true}, {"id", in.activationId}});
      });
}

// One body serves both catalog types. The choice must be made with if constexpr, because the two
// Get calls return different types and the branch not taken would not compile as a return of
// Entry.
template <class Entry>
Entry GetEntry(store::DataStore& ds, const Context& ctx, const std::string& id,
               const char* not_found) {
  try {
    if constexpr (std::is_same_v<Entry, models::Source>) {
      return ds.Sources().Get(ctx, id);
    } else {
      return ds.Destinations().Get(ctx, id);
    }
  } catch (const Error& e) {
    // An id the store rejects as invalid cannot name an entry either, so it answers 404 with the
    // same text as an unknown one.
    if (e.IsNotFound() || e.IsInvalidArgument()) throw Error404(not_found);
    throw Error500(e.what());
  }
}

// The counterpart of GetEntry for whole lists. There is no single entry that could be missing, so
// a standard exception of whatever kind answers 500.
template <class Entry>
std::vector<Entry> ListEntries(store::DataStore& ds, const Context& ctx) {
  try {
    if constexpr (std::is_same_v<Entry, models::Source>) {
      return ds.Sources().List(ctx);
    } else {
      return ds.Destinations().List(ctx);
    }
  } catch (const std::exception& e) {
    throw Error500(e.what());
  }
}

}  // namespace

// The file receives the entry's name and type but not its catalog id. That is why the list
// operation has to find the entry again by receiver type.
Value::Map NewSourceActivation(const models::Source& entry, const models::Map& overrides) {
  return Value::Map{{"sourceName", entry.name},
                    {"sourceReceiverType", entry.receiverType},
                    {"signalTypes", TextList(entry.signalTypes)},
                    {"configOverrides", Overlay(entry.defaultConfig, overrides)}};
}

Value::Map NewDestActivation(const models::Destination& entry, const models::Map& overrides,
                             const models::TextMap& tags) {
  Value::Map m{{"destinationName", entry.name},
               {"destinationExporterType", entry.exporterType},
               {"signalTypes", TextList(entry.signalTypes)},
               {"configOverrides", Overlay(entry.defaultConfig, overrides)}};
  // Without tags the key is left out of the file, and the list answer then shows tags as null.
  if (!tags.empty()) {
    Value::Map t;
    for (const auto& [key, value] : tags) t[key] = value;
    m["tags"] = std::move(t);
  }
  return m;
}

// ---- Source activations ----------------------------------------------------------------------

void SourceActivationsHandler::RegisterOperations(RestAPI& api) {
  // The lambdas capture these references and not this, so they refer to the store and the service
  // themselves and do not depend on the handler object after registration.
  store::DataStore& ds = ds_;
  gitops::YAMLService& yaml = yaml_;
  const std::vector<std::string> tags{kSourceKind.tag};
  Register<CollectorInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-source-activations",
       .summary = "List a collector's source activations",
       .tags = tags},
      [&ds, &yaml](Request& req, CollectorInput& in) -> OrderedJson {
        CheckIDs(in.collectorId);
        const std::vector<Value::Map> activations = yaml.ListSourceActivations(in.collectorId);
        const std::vector<models::Source> sources = ListEntries<models::Source>(ds, req.ctx);
        // Holds pointers into sources, which must therefore stay unchanged while the map is in
        // use. If A and B share a receiver type and come in that order, activations made from A
        // are also shown with B's details.
        std::map<std::string, const models::Source*, std::less<>> by_type;  // the last one wins
        for (const models::Source& s : sources) by_type[s.receiverType] = &s;
        OrderedJson list = OrderedJson::array();
        for (const Value::Map& m : activations) {
          const std::string type = TextOf(m, "sourceReceiverType");
          PlainJson source;
          if (auto it = by_type.find(type); it != by_type.end()) {
            const models::Source& s = *it->second;
            source = {{"_id", s.id.Hex()},
                      {"name", s.name},
                      {"receiverType", s.receiverType},
                      {"description", s.description},
                      {"configSchema", s.configSchema},
                      {"platform", s.platform}};
          } else {
            // With no matching entry the answer falls back on what the file holds. This object has
            // no _id, which tells a client that the catalog entry was not found.
            source = {{"name", Stored(m, "sourceName")}, {"receiverType", type}};
          }
          // Built as PlainJson before the conversion, so the keys come out sorted and not in the
          // order written here: "_id" is first, since the underscore sorts before lowercase
          // letters, then "collectorId". configOverrides must pass through MaskSecretValues, as
          // the file holds the real values.
          list.push_back(OrderedJson(
              PlainJson{{"_id", Stored(m, "_id")},
                        {"source", std::move(source)},
                        {"collectorId", in.collectorId},
                        {"sourceName", Stored(m, "sourceName")},
                        {"sourceReceiverType", type},
                        {"signalTypes", Stored(m, "signalTypes")},
                        {"configOverrides", MaskSecretValues(Stored(m, "configOverrides"))},
                        {"filters", Stored(m, "filters")},
                        {"processors", Stored(m, "processors")}}));
        }
        // Taken before list is moved from on the next line.
        const size_t count = list.size();
        OrderedJson out = Ok(std::move(list));
        out["count"] = count;
        return out;
      });

  Register<ActivateSourceInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "activate-source",
       .summary = "Activate a source on a collector",
       .tags = tags,
       .status = 201},
      [&ds, &yaml](Request& req, ActivateSourceInput& in) -> OrderedJson {
        CheckIDs(in.collectorId);
        const models::Source entry =
            GetEntry<models::Source>(ds, req.ctx, in.body.sourceId, "Source not found");
        // Templates are refused before anything is written, so a refusal leaves no directory or
        // file behind.
        if (entry.isTemplate) throw Error400(kTemplateSourceRefusal);
        // The last check before the first write: without it EnsureCollectorDir would make a
        // directory for a collector that has no record.
        RequireLiveCollector(ds, req.ctx, in.collectorId);
        try {
          // Kept in a try block of its own so the 500 text tells a failed directory from a failed
          // file.
          yaml.EnsureCollectorDir(in.collectorId);
        } catch (const std::exception& e) {
          throw Error500(std::string("ensure collector dir: ") + e.what());
        }
        Value::Map m = NewSourceActivation(entry, in.body.configOverrides);
        std::string id;
        try {
          // The id is chosen by the YAML service; the content passed in carries none.
          id = yaml.CreateSourceActivation(in.collectorId, m);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Ok(PlainJson{
            {"_id", id}, {"sourceId", in.body.sourceId}, {"collectorId", in.collectorId}});
      });

  RegisterShared(api, ds, yaml, kSourceKind);
}

// ---- Destination activations -----------------------------------------------------------------

void DestActivationsHandler::RegisterOperations(RestAPI& api) {
  store::DataStore& ds = ds_;
  gitops::YAMLService& yaml = yaml_;
  const std::vector<std::string> tags{kDestKind.tag};
  Register<CollectorInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-destination-activations",
       .summary = "List a collector's destination activations",
       .tags = tags},
      [&ds, &yaml](Request& req, CollectorInput& in) -> OrderedJson {
        CheckIDs(in.collectorId);
        const std::vector<Value::Map> activations = yaml.ListDestinationActivations(in.collectorId);
        const std::vector<models::Destination> destinations =
            ListEntries<models::Destination>(ds, req.ctx);
        // By name the last one wins; by type the first non-template, else the first template.
        std::map<std::string, const models::Destination*, std::less<>> by_name, by_type;
        // For one exporter type seen as template T1, template T2, entry D1, entry D2, by_type goes
        // from T1 to D1 and stays there: T2 and D2 replace nothing, since only a non-template may
        // take the place of a template.
        for (const models::Destination& d : destinations) {
          by_name[d.name] = &d;
          // try_emplace leaves an existing pointer alone and returns its position, so the next
          // line can decide whether to replace it.
          auto [it, added] = by_type.try_emplace(d.exporterType, &d);
          if (!added && it->second->isTemplate && !d.isTemplate) it->second = &d;
        }
        OrderedJson list = OrderedJson::array();
        for (const Value::Map& m : activations) {
          const std::string type = TextOf(m, "destinationExporterType");
          const models::Destination* found = nullptr;
          // A name match wins even when the entry's type differs from the file's. The nested
          // exporterType then shows the entry's type, while destinationExporterType still shows
          // the file's. The type is tried only when no entry has the name, for example after a
          // rename.
          if (auto it = by_name.find(TextOf(m, "destinationName")); it != by_name.end()) {
            found = it->second;
          } else if (auto t = by_type.find(type); t != by_type.end()) {
            found = t->second;
          }
          PlainJson destination;
          if (found != nullptr) {
            destination = {{"_id", found->id.Hex()},
                           {"name", found->name},
                           {"exporterType", found->exporterType},
                           {"description", found->description},
                           {"configSchema", found->configSchema},
                           {"signalTypes", found->signalTypes ? PlainJson(*found->signalTypes)
                                                              : PlainJson(nullptr)}};
          } else {
            destination = {{"name", Stored(m, "destinationName")}, {"exporterType", type}};
          }
          list.push_back(OrderedJson(
              PlainJson{{"_id", Stored(m, "_id")},
                        {"destination", std::move(destination)},
                        {"collectorId", in.collectorId},
                        {"destinationName", Stored(m, "destinationName")},
                        {"destinationExporterType", type},
                        {"signalTypes", Stored(m, "signalTypes")},
                        {"configOverrides", MaskSecretValues(Stored(m, "configOverrides"))},
                        {"processors", Stored(m, "processors")},
                        {"tags", Stored(m, "tags")}}));
        }
        const size_t count = list.size();
        OrderedJson out = Ok(std::move(list));
        out["count"] = count;
        return out;
      });

  Register<ActivateDestinationInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "activate-destination",
       .summary = "Activate a destination on a collector",
       .tags = tags,
       .status = 201},
      [&ds, &yaml](Request& req, ActivateDestinationInput& in) -> OrderedJson {
        CheckIDs(in.collectorId);
        // Tags are checked before the store is asked, so a faulty tag answers 400 even if the
        // destination does not exist.
        if (auto fault = ValidateUserTags(in.body.tags)) throw Error400(*fault);
        const models::Destination entry = GetEntry<models::Destination>(
            ds, req.ctx, in.body.destinationId, "Destination not found");
        if (entry.isTemplate) throw Error400(kTemplateDestinationRefusal);
        // As for sources, this has to come before EnsureCollectorDir, the first step that writes.
        RequireLiveCollector(ds, req.ctx, in.collectorId);
        try {
          yaml.EnsureCollectorDir(in.collectorId);
        } catch (const std::exception& e) {
          throw Error500(std::string("ensure collector dir: ") + e.what());
        }
        Value::Map m = NewDestActivation(entry, in.body.configOverrides, in.body.tags);
        std::string id;
        try {
          id = yaml.CreateDestinationActivation(in.collectorId, m);
        } catch (const std::exception& e) {
          throw Error500(std::string("create destination activation: ") + e.what());
        }
        // destinationId repeats the request's value; it is not part of the content built for the
        // file, so this answer is where the client sees the two ids together.
        return Ok(PlainJson{{"_id", id},
                            {"destinationId", in.body.destinationId},
                            {"collectorId", in.collectorId}});
      });

  RegisterShared(api, ds, yaml, kDestKind);
}

}  // namespace dovretan::api::handlers
