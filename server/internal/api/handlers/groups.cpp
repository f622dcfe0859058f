/*
 * Turns HTTP requests for groups and their destination activations into reads and writes of the
 * YAML tree, with the data store consulted for member and destination details. The group handlers
 * share one path: check the id, decode the body, take the tree lock, read the group, change the
 * copy in memory, write the changed keys, and answer with that copy. A helper that has already
 * answered an error returns false or nullopt, and its caller must then return at once. The
 * activation operations use typed inputs instead and report failures by throwing Error400,
 * Error404 or Error500. Listing joins activation files to store records by name and then by
 * exporter type, since the files carry no destination id.
 */
#include "server/internal/api/handlers/groups.h"

#include <map>
#include <utility>

#include "common/error.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/plain_body.h"
#include "server/internal/api/handlers/secret_settings.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/configgen/text.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/gitops/yaml_file.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using gitops::Value;
using S = respond::Status;

constexpr const char* kGroupsDir = "groups";
// Update, AddMember and RemoveMember answer with this text, while Get and Delete say "Collector
// group not found". The tests compare both texts exactly, so they cannot be merged without
// changing what clients see.
constexpr const char* kGroupNotFound = "Group not found";
constexpr const char* kActivationNotFound = "Destination activation not found";

// The files of dir decoded, with "_id", in name order. A missing directory gives none; a
// directory that cannot be read is thrown; a single unreadable or undecodable file is left out.
std::vector<Value::Map> ReadDir(const gitops::YAMLService& yaml, const std::string& dir) {
  std::vector<Value::Map> out;
  // The listing call sits outside the try, so a failure to read the directory itself reaches the
  // caller, which turns it into a 500. Errors from a single file are caught inside the loop.
  for (const std::string& name : yaml.ListYAMLFilesStrict(dir)) {
    try {
      std::optional<Value::Map> m = yaml.ReadFile(dir + "/" + name);
      // When ReadFile returns nothing without throwing, an empty map stands in for the file, so
      // the entry still counts in the list.
      out.push_back(m ? std::move(*m) : Value::Map{});
    } catch (const Error& e) {
      logging::Warn("skipping unreadable tree file",
                    {{"file", dir + "/" + name}, {"error", e.what()}});
    }
  }
  return out;
}

respond::Json ToJson(const Value::Map& m) { return gitops::ToJSON(Value(m)); }

// Answers 400 and returns false unless id can be a group id.
bool CheckGroupID(std::string_view id, Response& res) {
  // On false the response is already filled in, so callers return without touching it. The check
  // has to come before the id is joined into a path, as Delete does.
  if (gitops::IsHexID(id)) return true;
  respond::Error(res, S::bad_request, "invalid group id: must be 24 hexadecimal characters");
  return false;
}

// The group file, or nullopt when it is missing or cannot be read as a group.
std::optional<Value::Map> ReadGroup(const gitops::YAMLService& yaml, std::string_view id) {
  try {
    std::optional<Value::Map> g = yaml.GetGroup(id);
    if (!g) return std::nullopt;
    return g;
  } catch (const Error&) {
    // Turning the error into nullopt means callers answer 404 for a file they cannot decode just
    // as for one that does not exist.
    return std::nullopt;
  }
}

// The decoded object body, or nullopt after answering 400 "invalid request body: ...".
std::optional<nlohmann::json> ObjectBody(const Request& req, Response& res) {
  // The parser reports through problem, which is appended to the answer: for the body [1] the
  // client reads "invalid request body: expected a JSON object, got array". A body of null is
  // accepted and gives an empty group.
  std::string problem;
  auto body = ParseObjectBody(req.msg.body(), &problem);
  if (!body) respond::Error(res, S::bad_request, "invalid request body: " + problem);
  return body;
}

Value::Map ToMap(const nlohmann::json& object) {
  Value v = gitops::FromJSON(object);
  // Anything that does not decode to a map becomes an empty one, so callers can use the result
  // without a type check. Moving out of v is fine because v is local and ends here.
  return v.IsMap() ? std::move(*v.AsMap()) : Value::Map{};
}

// The way back from MemberIDs: ids go into the file as texts, even those that were numbers when
// read.
Value::List TextList(const std::vector<std::string>& texts) {
  Value::List out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The text in what starts the sentence, so "Syncing a group's configuration" is answered as
// "Syncing a group's configuration is not implemented".
void NotImplemented(Response& res, std::string_view what) {
  respond::JSON(res, S::not_implemented,
                {.error = std::string(what) + " is not implemented", .code = "NOT_IMPLEMENTED"});
}

// A member's summary from its record.
respond::Json Summary(const models::Collector& c) {
  // Each key is set even when the record's field is empty, so clients get "version":"" rather than
  // a missing key.
  respond::Json s;
  s["collectorId"] = c.collectorId;
  s["name"] = c.name;
  s["hostname"] = c.hostname;
  s["status"] = c.status;
  s["collectorType"] = c.collectorType;
  s["version"] = c.version;
  s["platform"] = c.platform;
  s["environment"] = c.environment;
  return s;
}

}  // namespace

// Order and duplicates are kept, so a member listed twice counts twice in collectorCount.
std::vector<std::string> MemberIDs(const Value::Map& group) {
  std::vector<std::string> out;
  auto it = group.find("collectorIds");
  if (it == group.end() || !it->second.IsList()) return out;
  for (const Value& item : *it->second.AsList()) {
    if (const std::string* s = item.AsString()) {
      out.push_back(*s);
    } else {
      // Giving non-text items a text form lets them be compared with ids from a path or body: the
      // YAML number 1 becomes "1" and matches a request for "1".
      out.push_back(configgen::DefaultText(gitops::ToPlainJSON(item)));
    }
  }
  return out;
}

// ---- GroupsHandler ------------------------------------------------------------------------

void GroupsHandler::Routes(Router& r) {
  // The handlers capture this, so the GroupsHandler must live as long as the router can still
  // dispatch to it.
  r.Get("/", [this](Request& req, Response& res) { List(req, res); });
  r.Post("/", [this](Request& req, Response& res) { Create(req, res); });
  r.Get("/{id}", [this](Request& req, Response& res) { Get(req, res); });
  r.Patch("/{id}", [this](Request& req, Response& res) { Update(req, res); });
  r.Delete("/{id}", [this](Request& req, Response& res) { Delete(req, res); });
  r.Post("/{id}/collectors", [this](Request& req, Response& res) { AddMember(req, res); });
  r.Delete("/{id}/collectors/{collectorId}",
           [this](Request& req, Response& res) { RemoveMember(req, res); });
  // The routes answering 501 capture nothing and do not look at the id, so even a malformed group
  // id gets 501 here and not 400.
  r.Post("/{id}/sources",
         [](Request&, Response& res) { NotImplemented(res, "Assigning a source to a group"); });
  r.Delete("/{id}/sources/{sourceId}",
           [](Request&, Response& res) { NotImplemented(res, "Removing a source from a group"); });
  r.Post("/{id}/processors",
         [](Request&, Response& res) { NotImplemented(res, "Setting the processors of a group"); });
  r.Post("/{id}/sync",
         [](Request&, Response& res) { NotImplemented(res, "Syncing a group's configuration"); });
}

void GroupsHandler::List(Request&, Response& res) {
  std::vector<Value::Map> groups;
  try {
    groups = ReadDir(yaml_, kGroupsDir);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, e.what());
  }
  // Starts as null and becomes an array at the first push_back. With no groups it stays null, and
  // the answer is then just success and a count of 0, with no data key.
  respond::Json data = nullptr;
  for (Value::Map& g : groups) {
    // The count is added to the decoded copy for the answer and is not written to the group's
    // file.
    g["collectorCount"] = static_cast<int64_t>(MemberIDs(g).size());
    data.push_back(ToJson(g));
  }
  respond::JSON(res, S::ok,
                {.success = true, .data = data, .count = static_cast<int64_t>(groups.size())});
}

void GroupsHandler::Get(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  if (!CheckGroupID(id, res)) return;
  // The first group whose groupId, or else whose _id, is the path id.
  std::vector<Value::Map> groups = yaml_.ListGroups();
  std::optional<Value::Map> group;
  // The key is the outer loop, so a groupId match anywhere in the list wins over an _id match
  // earlier in it. If the first group has _id X but groupId Y, and the second has groupId X, a
  // request for X gets the second.
  for (const char* key : {"groupId", "_id"}) {
    for (Value::Map& g : groups) {
      auto it = g.find(key);
      if (it != g.end() && configgen::DefaultText(gitops::ToPlainJSON(it->second)) == id) {
        // This leaves an emptied map in groups, which is harmless because both loops end right
        // after and groups is not read again.
        group = std::move(g);
        break;
      }
    }
    if (group) break;
  }
  if (!group) return respond::Error(res, S::not_found, "Collector group not found");
  const std::vector<std::string> members = MemberIDs(*group);
  // Stays null when no member has a record, so clients must accept null as well as an array for
  // collectors.
  respond::Json summaries = nullptr;
  for (const std::string& cid : members) {
    try {
      summaries.push_back(Summary(ds_.Collectors().Get(req.ctx, cid)));
    } catch (const Error& e) {
      // A member without a record, or with an id the store rejects as invalid, is skipped so that
      // one stale id does not fail the request. Other store errors end it with a 500, even when
      // some summaries are already collected.
      if (e.IsNotFound() || e.code() == Code::kInvalidArgument) continue;  // no such record
      return respond::Error(res, S::internal_server_error, e.what());
    }
  }
  respond::Json out = ToJson(*group);
  out["collectors"] = std::move(summaries);
  // Counts the listed ids and not the summaries: with members c1, c2 and c3 and no record for c2,
  // collectors has two entries while collectorCount is 3.
  out["collectorCount"] = members.size();
  respond::Success(res, std::move(out));
}

void GroupsHandler::Create(Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  Value::Map group = ToMap(*body);
  std::string id;
  try {
    // The service picks the id and puts it into group as groupId, overriding a groupId from the
    // body. That is why the same map can be answered below.
    id = yaml_.CreateGroup(group);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, e.what());
  }
  // Set after the call, so that an _id sent in the body is replaced by the real id in the answer.
  group["_id"] = id;
  respond::JSON(res, S::created, {.success = true, .data = ToJson(group)});
}

void GroupsHandler::Update(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  if (!CheckGroupID(id, res)) return;
  auto body = ObjectBody(req, res);
  if (!body) return;
  const Value::Map changes = ToMap(*body);
  // Taken after the body is checked, so a bad request does not wait for the lock. It is held until
  // the method returns, which keeps another locked change from slipping in between the read and
  // the write.
  auto lock = yaml_.LockTree();
  std::optional<Value::Map> group = ReadGroup(yaml_, id);
  if (!group) return respond::Error(res, S::not_found, kGroupNotFound);
  // Repeats on the copy in memory the overlay that UpdateGroup makes on the file, so the answer
  // shows the merged group without a second read. Top-level keys are replaced whole: a
  // collectorIds list in the body replaces the old list and is not joined to it.
  for (const auto& [k, v] : changes) (*group)[k] = v;
  (*group)["groupId"] = id;
  try {
    // Overlays the body on the file and replaces it atomically; groupId stays the path id.
    yaml_.UpdateGroup(id, changes);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("recreate group after delete: ") + e.what());
  }
  (*group)["_id"] = id;
  respond::Success(res, ToJson(*group));
}

void GroupsHandler::Delete(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  if (!CheckGroupID(id, res)) return;
  // Covers the existence check and both removals, so of two deletes of the same group the later
  // one finds no file and answers 404.
  auto lock = yaml_.LockTree();
  try {
    if (!yaml_.Exists(std::string(kGroupsDir) + "/" + id + ".yaml")) {
      return respond::Error(res, S::not_found, "Collector group not found");
    }
    // The group's folder (its destination activations and routes) goes with it, in the same
    // change of the tree.
    gitops::RemoveTreeNoFollow(yaml_.BasePath(), "collector-groups/" + id);
    // The group file goes last. If removing the folder throws, the file is still there and the
    // delete can be repeated. In the other order a retry would stop at the 404 above and leave the
    // folder behind.
    yaml_.DeleteGroup(id);
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error, std::string("delete group: ") + e.what());
  }
  respond::Success(res, respond::Json{{"deleted", true}});
}

void GroupsHandler::AddMember(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  if (!CheckGroupID(id, res)) return;
  std::string problem;
  auto body = ParseObjectBody(req.msg.body(), &problem);
  // A body that does not parse, a missing collectorId and one that is not text such as 7 all give
  // nullopt here, and all get the same "collectorId is required" as an empty text. The parser's
  // own message is not passed on.
  std::optional<std::string> cid = body ? TextField(*body, "collectorId") : std::nullopt;
  if (!cid || cid->empty()) return respond::Error(res, S::bad_request, "collectorId is required");
  auto lock = yaml_.LockTree();
  std::optional<Value::Map> group = ReadGroup(yaml_, id);
  if (!group) return respond::Error(res, S::not_found, kGroupNotFound);
  // The membership test has to run under the lock: two requests adding the same id could otherwise
  // both find it absent.
  std::vector<std::string> members = MemberIDs(*group);
  if (std::find(members.begin(), members.end(), *cid) != members.end()) {
    return respond::Success(res, ToJson(*group));  // already a member: nothing is written
  }
  members.push_back(*cid);
  (*group)["collectorIds"] = TextList(members);
  try {
    // Passes collectorIds alone, so the group's other keys in the file are left as they are.
    yaml_.UpdateGroup(id, {{"collectorIds", (*group)["collectorIds"]}});
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("Failed to update group: ") + e.what());
  }
  respond::Success(res, ToJson(*group));
}

void GroupsHandler::RemoveMember(Request& req, Response& res) {
  const std::string id(req.Param("id"));
  if (!CheckGroupID(id, res)) return;
  const std::string cid(req.Param("collectorId"));
  auto lock = yaml_.LockTree();
  std::optional<Value::Map> group = ReadGroup(yaml_, id);
  if (!group) return respond::Error(res, S::not_found, kGroupNotFound);
  std::vector<std::string> members = MemberIDs(*group);
  // Drops each occurrence: ["c2","c9","c2"] without c2 becomes ["c9"]. An id that is not a member
  // is no error, and the list is still written, which also turns an item such as the number 1 into
  // the text "1".
  std::erase(members, cid);
  (*group)["collectorIds"] = TextList(members);
  try {
    yaml_.UpdateGroup(id, {{"collectorIds", (*group)["collectorIds"]}});
  } catch (const std::exception& e) {
    return respond::Error(res, S::internal_server_error,
                          std::string("Failed to update group: ") + e.what());
  }
  respond::Success(res, ToJson(*group));
}

// ---- GroupDestActivationsHandler -----------------------------------------------------------

namespace {

struct GroupPath {
  std::string groupId;
};
struct ActivationPath {
  std::string groupId;
  std::string activationId;
};
// The body of an activate request. Both fields may be left out; a missing destinationId stays
// empty and ends as "Destination not found" at the store lookup.
struct ActivateBody {
  std::string destinationId;
  models::Map configOverrides;
};
struct ActivateInput {
  std::string groupId;
  ActivateBody body;
};
// Here body is a free map instead of a fixed struct, since an update may overlay keys this code
// does not know.
struct UpdateActivationInput {
  std::string groupId;
  std::string activationId;
  models::Map body;
};

// Refuses ids that cannot name the group's folder or the activation's file.
void CheckIDs(std::string_view group_id, std::optional<std::string_view> activation_id = {}) {
  // Both ids become parts of file paths in the operations below, so each operation calls this
  // first. Operations on the whole list leave activation_id out, and its check is then skipped.
  if (!gitops::IsHexID(group_id)) {
    throw Error400("invalid group id: must be 24 hexadecimal characters");
  }
  if (activation_id && !gitops::IsValidPathID(*activation_id)) {
    throw Error400("invalid activation id");
  }
}

// The destination's details in an activation entry.
OrderedJson DestinationDetails(const models::Destination& d) {
  OrderedJson out;
  out["_id"] = d.id.Hex();
  out["name"] = d.name;
  out["exporterType"] = d.exporterType;
  // signalTypes is optional in the record: unset is shown as null, which is distinct from an empty
  // list.
  out["signalTypes"] = d.signalTypes ? OrderedJson(*d.signalTypes) : OrderedJson(nullptr);
  out["description"] = d.description;
  out["configSchema"] = d.configSchema;
  return out;
}

OrderedJson Stored(const Value::Map& m, const char* key) {
  // A missing key is shown as null, so each activation entry has the same keys whatever its file
  // holds.
  auto it = m.find(key);
  return it == m.end() ? OrderedJson(nullptr) : gitops::ToJSON(it->second);
}

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A specialization has to be declared in a namespace enclosing its template and before the first
// use that would instantiate it. That is why the handlers namespace is closed here and reopened
// for RegisterOperations.
template <>
struct Schema<api::handlers::ActivateBody> {
  using R = api::handlers::ActivateBody;
  static constexpr std::string_view kName = "ActivateGroupDestinationBody";
  static constexpr auto kFields =
      std::make_tuple(F("destinationId", &R::destinationId, kOmitEmpty),
                      F("configOverrides", &R::configOverrides, kOmitEmpty));
};
}  // namespace dovretan::models

namespace dovretan::api {
template <>
struct InputParams<handlers::GroupPath> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &handlers::GroupPath::groupId));
};
// Names the path parameter alone; the body member is not a parameter and is described by its own
// schema.
template <>
struct InputParams<handlers::ActivateInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &handlers::ActivateInput::groupId));
};
template <>
struct InputParams<handlers::ActivationPath> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &handlers::ActivationPath::groupId),
                      PathParam("activationId", &handlers::ActivationPath::activationId));
};
template <>
struct InputParams<handlers::UpdateActivationInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("groupId", &handlers::UpdateActivationInput::groupId),
                      PathParam("activationId", &handlers::UpdateActivationInput::activationId));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

void GroupDestActivationsHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Group Destination Activations"};
  Register<GroupPath, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-group-destination-activations",
       .summary = "List a group's destination activations",
       .tags = tags},
      [this](Request& req, GroupPath& in) -> OrderedJson {
        CheckIDs(in.groupId);
        std::vector<Value::Map> activations;
        std::vector<models::Destination> destinations;
        // The directory read and the store query share one outcome: if either fails, the list is
        // answered with 500 rather than in part.
        try {
          activations = ReadDir(yaml_, "collector-groups/" + in.groupId + "/destinations");
          destinations = ds_.Destinations().List(req.ctx);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // Both maps point into destinations, so that vector must not grow or be reordered while
        // they are in use.
        std::map<std::string, const models::Destination*> by_name;
        std::map<std::string, const models::Destination*> by_type;
        for (const models::Destination& d : destinations) {
          by_name[d.name] = &d;
          auto [it, added] = by_type.try_emplace(d.exporterType, &d);
          // The first destination of a type is kept, except that a template gives way to the first
          // one that is not a template. Given template T, then A, then B, all of type loki, the
          // entry goes from T to A and stays A.
          if (!added && it->second->isTemplate && !d.isTemplate) it->second = &d;
        }
        OrderedJson list = OrderedJson::array();
        for (const Value::Map& a : activations) {
          Value doc(a);
          const std::string name = doc.GetString("destinationName");
          const std::string type = doc.GetString("destinationExporterType");
          const models::Destination* found = nullptr;
          // The name is the closer match and goes first. The type is the fallback for a
          // destination renamed since activation, and may then yield another destination of that
          // type.
          if (auto it = by_name.find(name); it != by_name.end()) {
            found = it->second;
          } else if (auto it2 = by_type.find(type); it2 != by_type.end()) {
            found = it2->second;
          }
          OrderedJson e;
          e["_id"] = Stored(a, "_id");
          if (found != nullptr) {
            e["destination"] = DestinationDetails(*found);
          } else {
            // No match is not an error: the entry shows the name and type stored in the file, so
            // an activation whose destination is gone can still be seen and deleted.
            e["destination"] = OrderedJson{{"name", Stored(a, "destinationName")},
                                           {"exporterType", Stored(a, "destinationExporterType")}};
          }
          e["groupId"] = in.groupId;
          e["destinationName"] = Stored(a, "destinationName");
          e["destinationExporterType"] = type;
          e["signalTypes"] = Stored(a, "signalTypes");
          // Secrets are masked before they leave. The update operation is the counterpart: it
          // hands incoming overrides and the stored ones to RestoreMaskedSecrets before writing.
          e["configOverrides"] = MaskSecretValues(Stored(a, "configOverrides"));
          e["processors"] = Stored(a, "processors");
          list.push_back(std::move(e));
        }
        OrderedJson out;
        out["success"] = true;
        // Read the size before the move on the next line, which leaves list without its entries.
        out["count"] = list.size();
        out["data"] = std::move(list);
        return out;
      });

  Register<ActivateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "activate-group-destination",
       .summary = "Activate a destination on a group",
       .tags = tags,
       .status = 201},
      [this](Request& req, ActivateInput& in) -> OrderedJson {
        CheckIDs(in.groupId);
        models::Destination dest;
        try {
          dest = ds_.Destinations().Get(req.ctx, in.body.destinationId);
        } catch (const Error& e) {
          // An id the store cannot parse is answered like an unknown one, so a missing
          // destinationId gives 404 and not 500.
          if (e.IsNotFound() || e.code() == Code::kInvalidArgument) {
            throw Error404("Destination not found");
          }
          throw Error500(e.what());
        }
        if (dest.isTemplate) {
          throw Error400(
              "Cannot activate a template destination directly. Create a destination from the "
              "template first.");
        }
        // Just an existence check; the group's content is not used. Without it an activation could
        // be filed under a group that has no file.
        if (!ReadGroup(yaml_, in.groupId)) {
          throw Error404("Collector group not found: " + in.groupId);
        }
        // Stores a snapshot of the destination's name, type and signal types, but not its id.
        // Listing finds the record again through the first two, so these keys must match the ones
        // read there.
        Value::Map activation{
            {"destinationName", dest.name},
            {"destinationExporterType", dest.exporterType},
            {"signalTypes", TextList(dest.signalTypes.value_or(std::vector<std::string>{}))},
            {"configOverrides", gitops::FromJSON(in.body.configOverrides)},
        };
        std::string id;
        try {
          id = yaml_.CreateGroupDestinationActivation(in.groupId, activation);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Ok(OrderedJson{
            {"_id", id}, {"destinationId", in.body.destinationId}, {"groupId", in.groupId}});
      });

  Register<UpdateActivationInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = "/{activationId}",
       .operation_id = "update-group-destination-activation",
       .summary = "Update a group destination activation",
       .tags = tags},
      [this](Request&, UpdateActivationInput& in) -> OrderedJson {
        CheckIDs(in.groupId, in.activationId);
        // A body that is not an object counts as no changes. The update below still runs, so an
        // unknown activation gets its 404 in that case too.
        Value::Map changes = in.body.is_object() ? ToMap(in.body) : Value::Map{};
        // The activation keeps its identity whatever the body says.
        changes.erase("destinationActivationId");
        changes.erase("_id");
        try {
          // Held across the read of the stored overrides and the write, so restored secrets come
          // from the very version of the file that is being replaced.
          auto lock = yaml_.LockTree();
          if (auto it = changes.find("configOverrides"); it != changes.end()) {
            std::optional<Value::Map> stored = yaml_.ReadFile(
                "collector-groups/" + in.groupId + "/destinations/" + in.activationId + ".yaml");
            // With no stored file there is nothing to restore from, and the update call below is
            // left to report the missing activation.
            if (stored) {
              const Value doc(std::move(*stored));
              RestoreMaskedSecrets(it->second, doc.Find("configOverrides"));
            }
          }
          yaml_.UpdateGroupDestinationActivation(in.groupId, in.activationId, changes);
        } catch (const Error& e) {
          if (e.IsNotFound()) throw Error404(kActivationNotFound);
          throw Error500(e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Ok(OrderedJson{{"updated", true}, {"id", in.activationId}});
      });

  Register<ActivationPath, OrderedJson>(
      api,
      {.method = http::verb::delete_,
       .path = "/{activationId}",
       .operation_id = "deactivate-group-destination",
       .summary = "Deactivate a destination on a group",
       .tags = tags},
      [this](Request&, ActivationPath& in) -> OrderedJson {
        CheckIDs(in.groupId, in.activationId);
        try {
          yaml_.DeleteGroupDestinationActivation(in.groupId, in.activationId);
        } catch (const Error& e) {
          // A missing file is the client's mistake and becomes 404; other errors become 500.
          // Deleting the same activation twice therefore gives 200 and then 404.
          if (e.IsNotFound()) throw Error404(kActivationNotFound);
          throw Error500(e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Ok(OrderedJson{{"deleted", true}, {"id", in.activationId}});
      });
}

}  // namespace dovretan::api::handlers
