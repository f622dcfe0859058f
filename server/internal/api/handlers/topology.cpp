/*
 * Joins collector records, activations and throughput rows into one JSON graph. Records are loaded
 * first, then the throughput per collector, then the activations per directory; indexes built from
 * these decide for each destination activation whether it ends at another collector or at a
 * destination. That decision is made once, before the nodes, because the destination nodes depend
 * on which exporter types have a terminal edge. The connections and source edges then draw on the
 * stored targets, statuses and rates. The working state lives in local variables of one call.
 */
#include "server/internal/api/handlers/topology.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/configgen/keys.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

using Json = nlohmann::ordered_json;
using gitops::Value;

const std::string kOTLPPort = ":4317";

// An absent key and a value that is no string both give "", so callers test for empty only.
std::string Text(const Value::Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  const std::string* s = it->second.AsString();
  return s ? *s : "";
}

// The activation's `_id`, or its id key when `_id` is empty.
std::string ActivationID(const Value::Map& m, const char* id_key) {
  std::string id = Text(m, "_id");
  return id.empty() ? Text(m, id_key) : id;
}

// The stored value of key as JSON; null when absent.
Json Stored(const Value::Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? Json(nullptr) : gitops::ToJSON(it->second);
}

// Errors outrank traffic: 100 records and 1 error per second is "error", and only a row with
// neither is "idle".
std::string Health(double records, double errors) {
  if (errors > 0) return "error";
  if (records > 0) return "healthy";
  return "idle";
}

// Decides whether an edge shows throughput at all: recent rows of a collector that is offline or
// in error are left out.
bool Reporting(const std::string& status) { return status == "healthy" || status == "warning"; }

// The latest row per component key of one collector, and its per-type rates.
struct CollectorThroughput {
  std::map<std::string, models::ComponentThroughput> by_key;
  struct Rate {
    double records = 0;
    double bytes = 0;
    std::string health;
  };
  // Keyed by component type, such as "exporter"; the fallback for edges whose own key has no row.
  std::map<std::string, Rate> by_type;
};

Json ExactObject(const models::ComponentThroughput& row) {
  Json t;
  t["recordsPerSec"] = row.recordsPerSec;
  t["bytesPerSec"] = row.bytesPerSec;
  t["errorsPerSec"] = row.errorsPerSec;
  t["health"] = Health(row.recordsPerSec, row.errorsPerSec);
  t["queueSize"] = row.queueSize;
  t["queueCapacity"] = row.queueCapacity;
  return t;
}

Json RateObject(const CollectorThroughput::Rate& rate) {
  Json t;
  t["recordsPerSec"] = rate.records;
  t["bytesPerSec"] = rate.bytes;
  t["health"] = rate.health;
  return t;
}

// Names a row to look up rather than its value, so it is filled in even when the edge's throughput
// is null.
Json ThroughputKey(const std::string& collector, const std::string& component) {
  Json k;
  k["collectorId"] = collector;
  k["componentKey"] = component;
  k["field"] = "recordsPerSec";
  return k;
}

// Reduces the rows to one per component key, then derives the per-type rates from those survivors.
// A failed read is logged and gives an empty result, so the collector's edges merely lack
// throughput.
CollectorThroughput LoadThroughput(const Context& ctx, store::DataStore& ds,
                                   const std::string& collector_id, Time since) {
  CollectorThroughput out;
  std::vector<models::ComponentThroughput> rows;
  try {
    rows = ds.ComponentThroughput().FindByCollector(ctx,
                                                    {.collectorId = collector_id, .since = since});
  } catch (const std::exception& e) {
    logging::Warn("Topology: throughput load failed",
                  {{"collectorId", collector_id}, {"err", e.what()}});
    return out;
  }
  for (auto& row : rows) {  // oldest first: a strictly later row replaces
    auto it = out.by_key.find(row.componentKey);
    if (it == out.by_key.end()) {
      // emplace takes both arguments by reference and the pair builds its key first, so
      // componentKey is copied before the row is moved from.
      out.by_key.emplace(row.componentKey, std::move(row));
    } else if (row.timestamp > it->second.timestamp) {
      it->second = std::move(row);
    }
  }
  for (const auto& [key, row] : out.by_key) {
    auto& rate = out.by_type[row.componentType];
    rate.records = row.recordsPerSec;
    rate.health = Health(row.recordsPerSec, row.errorsPerSec);
    rate.bytes = std::max(rate.bytes, row.bytesPerSec);
  }
  return out;
}

// The component key of a destination activation's exporter.
std::string ExporterKey(const std::string& exporter_type, const std::string& id) {
  return configgen::OtelExporterKey(exporter_type == "grafanacloud" ? "otlphttp" : exporter_type,
                                    id);
}

bool IsOTLPGrpc(const std::string& exporter_type) {
  return exporter_type == "otlp" || exporter_type == "otlp/grpc";
}

// The `endpoint` text inside `configOverrides`, or "".
std::string OverrideEndpoint(const Value::Map& m) {
  auto it = m.find("configOverrides");
  if (it == m.end()) return "";
  const Value* endpoint = it->second.Find("endpoint");
  const std::string* s = endpoint ? endpoint->AsString() : nullptr;
  return s ? *s : "";
}

// The host part of an endpoint: the text before its last ":", or the whole text when it has
// none or begins with it.
std::string HostOf(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0) return endpoint;
  return endpoint.substr(0, colon);
}

}  // namespace

// Activations come from directories, not from records, so a directory without a collector record
// still yields edges; its status is then "" and the edges show as pending with no throughput.
Json BuildTopology(const Context& ctx, store::DataStore& ds, const gitops::YAMLService& yaml,
                   Time now) {
  // 1. Records and catalogs; failures count as empty.
  std::vector<models::Collector> collectors;
  std::vector<models::Destination> destinations;
  std::vector<models::Source> sources;
  // Each read has its own try, so one failure does not empty the others. Without collectors, for
  // example, the edges are still drawn, but all as terminal and pending, since the status and host
  // indexes stay empty.
  try {
    collectors = ds.Collectors().List(ctx, {.deregistered = false});
  } catch (const std::exception&) {
  }
  try {
    destinations = ds.Destinations().List(ctx);
  } catch (const std::exception&) {
  }
  try {
    sources = ds.Sources().List(ctx);
  } catch (const std::exception&) {
  }

  // 2-3. The latest throughput rows of each collector.
  std::map<std::string, CollectorThroughput> throughput;
  const Time since = now - kTopologyThroughputWindow;
  for (const auto& c : collectors) {
    throughput[c.collectorId] = LoadThroughput(ctx, ds, c.collectorId, since);
  }

  // 4. Activations of every collector directory.
  struct Activation {
    std::string collector;
    Value::Map map;
  };
  std::vector<Activation> source_acts;
  std::vector<Activation> dest_acts;
  std::map<std::string, std::vector<Value::Map>> sources_of;  // directory -> source activations
  const std::vector<std::string> dirs = yaml.ListAllCollectorIDs();
  logging::Info("Topology: YAML data", {{"collectorIDs", dirs}, {"basePath", yaml.BasePath()}});
  for (const std::string& dir : dirs) {
    std::vector<Value::Map> src, dst;
    try {
      // If the second read throws, the sources already read are kept and the directory goes on
      // with no destinations.
      src = yaml.ListSourceActivations(dir);
      dst = yaml.ListDestinationActivations(dir);
    } catch (const std::exception&) {  // a directory name that is no collector id
    }
    logging::Info("Topology: source activations",
                  {{"collectorId", dir}, {"count", static_cast<int64_t>(src.size())}});
    // Copied, because the same list moves into sources_of below; the destinations have no second
    // user and are moved.
    for (const auto& m : src) source_acts.push_back({dir, m});
    for (auto& m : dst) dest_acts.push_back({dir, std::move(m)});
    sources_of[dir] = std::move(src);
  }

  // 5. Indexes over the records, later records replacing earlier ones.
  std::map<std::string, std::string> status_of;
  std::map<std::string, std::string> host_index;     // hostname or name -> collector id
  std::map<std::string, std::string> otlp_registry;  // "hostname:4317" -> collector id
  for (const auto& c : collectors) {
    status_of[c.collectorId] = c.status;
    if (!c.hostname.empty()) host_index[c.hostname] = c.collectorId;
    if (!c.name.empty()) host_index[c.name] = c.collectorId;
  }
  // A collector's OTLP receiver key: its first "otlp" source activation.
  auto otlp_receiver_key = [&](const std::string& collector) -> std::string {
    auto it = sources_of.find(collector);
    if (it == sources_of.end()) return "";
    for (const auto& m : it->second) {
      if (Text(m, "sourceReceiverType") != "otlp") continue;
      const std::string id = ActivationID(m, "sourceActivationId");
      if (!id.empty()) return configgen::OtelReceiverKey("otlp", id);
    }
    return "";
  };
  // Registers a collector only when it has both a hostname and an "otlp" source, so a match in
  // otlp_registry means that an OTLP input is configured there.
  for (const auto& c : collectors) {
    if (c.hostname.empty()) continue;
    auto it = sources_of.find(c.collectorId);
    if (it == sources_of.end()) continue;
    for (const auto& m : it->second) {
      if (Text(m, "sourceReceiverType") == "otlp") {
        otlp_registry[c.hostname + kOTLPPort] = c.collectorId;
        break;
      }
    }
  }

  // 10 (first half). The inter-collector target of each destination activation.
  auto inter_collector_target = [&](const Value::Map& m) -> std::string {
    // Tries the endpoint override first, then forwardingTarget. The endpoint must equal a registry
    // key exactly, port included, while forwardingTarget is matched against hostnames and names
    // without asking for an OTLP source. Other exporter types, and activations that match nothing,
    // return "", which marks the edge as terminal.
    if (!IsOTLPGrpc(Text(m, "destinationExporterType"))) return "";
    const std::string endpoint = OverrideEndpoint(m);
    if (!endpoint.empty()) {
      if (auto it = otlp_registry.find(endpoint); it != otlp_registry.end()) return it->second;
    }
    const std::string forwarding = Text(m, "forwardingTarget");
    if (!forwarding.empty()) {
      if (auto it = host_index.find(forwarding); it != host_index.end()) return it->second;
    }
    return "";
  };
  // Parallel to dest_acts: targets[i] belongs to dest_acts[i], so neither may be reordered or
  // filtered on its own before step 10.
  std::vector<std::string> targets;
  targets.reserve(dest_acts.size());
  // 6. Exporter types of the edges that end at a destination.
  std::set<std::string> connected;
  for (const auto& a : dest_acts) {
    targets.push_back(inter_collector_target(a.map));
    const std::string type = Text(a.map, "destinationExporterType");
    // Only terminal edges count, so an exporter type used solely for forwards between collectors
    // neither marks a catalog node connected nor creates a virtual one.
    if (targets.back().empty() && !type.empty()) connected.insert(type);
  }

  Json data;
  // 7. Collector nodes.
  Json collector_nodes = Json::array();
  for (const auto& c : collectors) {
    Json n;
    n["id"] = c.collectorId;
    n["type"] = "collector";
    n["name"] = c.name;
    n["status"] = c.status;
    n["hostname"] = c.hostname;
    n["version"] = c.version;
    n["environment"] = c.environment;
    n["platform"] = c.platform;
    collector_nodes.push_back(std::move(n));
  }
  // 8. Catalog destination nodes.
  auto usable = [](const models::Destination& d) {
    // Shared by the nodes and the target choice of step 10, so that a connection does not point at
    // a catalog entry that has no node.
    return !d.isTemplate && d.forwardingTarget.empty();
  };
  Json dest_nodes = Json::array();
  std::set<std::string> has_node;
  for (const auto& d : destinations) {
    if (!usable(d)) continue;
    Json n;
    n["id"] = d.id.Hex();
    n["type"] = "destination";
    n["name"] = d.name;
    n["exporterType"] = d.exporterType;
    n["signalTypes"] = d.signalTypes ? Json(*d.signalTypes) : Json(nullptr);
    // Matched by type, not by name: with two catalog entries of type "otlphttp", one terminal
    // "otlphttp" edge marks both as connected.
    n["isConnected"] = connected.count(d.exporterType) > 0;
    dest_nodes.push_back(std::move(n));
    has_node.insert(d.exporterType);
  }
  // 9. Virtual destination nodes.
  for (const std::string& type : connected) {
    if (has_node.count(type)) continue;
    std::string name = type;
    for (const auto& a : dest_acts) {
      if (Text(a.map, "destinationExporterType") != type) continue;
      if (std::string n = Text(a.map, "destinationName"); !n.empty()) {
        name = n;
        break;
      }
    }
    Json n;
    // Step 10 builds the same "virtual-" id when no catalog entry has the type, which ties edge
    // and node together.
    n["id"] = "virtual-" + type;
    n["type"] = "destination";
    n["name"] = name;
    n["exporterType"] = type;
    n["signalTypes"] = {"logs", "metrics", "traces"};
    n["isConnected"] = true;
    dest_nodes.push_back(std::move(n));
  }

  auto record_status = [&](const std::string& collector) -> std::string {
    auto it = status_of.find(collector);
    return it == status_of.end() ? "" : it->second;
  };
  auto exact_row = [&](const std::string& collector,
                       const std::string& key) -> const models::ComponentThroughput* {
    auto t = throughput.find(collector);
    if (t == throughput.end()) return nullptr;
    auto r = t->second.by_key.find(key);
    return r == t->second.by_key.end() ? nullptr : &r->second;
  };
  auto rate = [&](const std::string& collector,
                  const std::string& type) -> const CollectorThroughput::Rate* {
    auto t = throughput.find(collector);
    if (t == throughput.end()) return nullptr;
    auto r = t->second.by_type.find(type);
    return r == t->second.by_type.end() ? nullptr : &r->second;
  };

  // 10. Connections.
  Json connections = Json::array();
  std::vector<std::string> summary;
  for (size_t i = 0; i < dest_acts.size(); ++i) {
    const auto& [collector, m] = dest_acts[i];
    const std::string id = ActivationID(m, "destinationActivationId");
    const std::string type = Text(m, "destinationExporterType");
    const std::string name = Text(m, "destinationName");
    const std::string status = record_status(collector);
    Json conn;
    conn["id"] = id;
    conn["sourceCollectorId"] = collector;
    const std::string& target = targets[i];
    std::string target_id;
    if (!target.empty()) {
      target_id = target;
    } else {
      // An entry with the activation's exporter type and name wins, then the first entry of that
      // type, then the virtual id. With entries A and B of type "otlphttp", name "B" picks B and
      // name "C" picks A.
      const models::Destination* by_type = nullptr;
      const models::Destination* by_name = nullptr;
      for (const auto& d : destinations) {
        if (!usable(d) || d.exporterType != type) continue;
        if (by_type == nullptr) by_type = &d;
        if (d.name == name) {
          by_name = &d;
          break;
        }
      }
      const models::Destination* pick = by_name ? by_name : by_type;
      target_id = pick ? pick->id.Hex() : "virtual-" + type;
    }
    const char* connection_type = target.empty() ? "agent-to-destination" : "agent-to-agent";
    conn["targetDestinationId"] = target_id;
    conn["targetName"] = name;
    conn["targetExporterType"] = type;
    conn["connectionType"] = connection_type;
    conn["kind"] = target.empty() ? "terminal" : "inter-collector";
    // Derived from the collector, not from the activation: a collector that has no record, or a
    // status not named here, gives "pending".
    if (status == "healthy" || status == "warning") {
      conn["status"] = "applied";
    } else if (status == "error") {
      conn["status"] = "failed";
    } else if (status == "offline") {
      conn["status"] = "offline";
    } else {
      conn["status"] = "pending";
    }
    // Prefers the row of this activation's own exporter, even at zero rate. Otherwise it takes the
    // collector's first non-zero rate in the order exporter, processor, receiver: with exporter 0
    // and processor 40 records per second, the edge shows 40. It stays null when the collector is
    // not reporting or has no such rate.
    Json tp = nullptr;
    if (Reporting(status)) {
      const models::ComponentThroughput* row =
          !id.empty() && !type.empty() ? exact_row(collector, ExporterKey(type, id)) : nullptr;
      if (row != nullptr) {
        tp = ExactObject(*row);
      } else {
        for (const char* kind : {"exporter", "processor", "receiver"}) {
          const auto* r = rate(collector, kind);
          if (r != nullptr && r->records > 0) {
            tp = RateObject(*r);
            break;
          }
        }
      }
    }
    conn["throughput"] = std::move(tp);
    Json keys = Json::object();
    if (!id.empty() && !type.empty()) keys["out"] = ThroughputKey(collector, ExporterKey(type, id));
    if (!target.empty()) {
      // The far end of a forward: the target's OTLP receiver, left out when that collector has no
      // OTLP source with an id, which a forwardingTarget match allows.
      if (std::string in = otlp_receiver_key(target); !in.empty()) {
        keys["in"] = ThroughputKey(target, in);
      }
    }
    conn["throughputKeys"] = std::move(keys);
    conn["tags"] = Stored(m, "tags");
    if (target.empty() && IsOTLPGrpc(type)) {
      const std::string endpoint = OverrideEndpoint(m);
      // With "gw-1" a known host and "gw-1:4317" its registry entry, the endpoint "gw-1:4318" is
      // no match, so the edge is terminal, yet its host part is found and the edge is flagged.
      if (!endpoint.empty() && !otlp_registry.count(endpoint) &&
          host_index.count(HostOf(endpoint))) {
        conn["targetHasMatchingSource"] = false;
        conn["suspectedTargetEndpoint"] = endpoint;
      }
    }
    summary.push_back(collector + "\xE2\x86\x92" + target_id + "(" + connection_type + ")");
    connections.push_back(std::move(conn));
  }

  // 11. Source edges.
  Json source_edges = Json::array();
  for (const auto& [collector, m] : source_acts) {
    const std::string id = ActivationID(m, "sourceActivationId");
    const std::string receiver = Text(m, "sourceReceiverType");
    std::string source_id;
    // Runs on past a match, so the last catalog source of the receiver type gives the id; without
    // one it stays empty.
    for (const auto& s : sources) {
      if (s.receiverType == receiver) source_id = s.id.Hex();
    }
    const std::string status = record_status(collector);
    Json edge;
    edge["id"] = id;
    edge["sourceId"] = source_id;
    edge["collectorId"] = collector;
    edge["name"] = Stored(m, "sourceName");
    edge["receiverType"] = receiver;
    edge["status"] = Reporting(status) ? "applied" : "pending";
    Json tp = nullptr;
    const bool keyed = !id.empty() && !receiver.empty();
    // Unlike a connection, falls back to the receiver rate alone, and shows it even when it is
    // zero.
    if (Reporting(status)) {
      const models::ComponentThroughput* row =
          keyed ? exact_row(collector, configgen::OtelReceiverKey(receiver, id)) : nullptr;
      if (row != nullptr) {
        tp = ExactObject(*row);
      } else if (const auto* r = rate(collector, "receiver")) {
        tp = RateObject(*r);
      }
    }
    edge["throughput"] = std::move(tp);
    if (keyed) {
      // The inner pair starts with a string, so nlohmann turns this list into an object with the
      // key "in", not into an array.
      edge["throughputKeys"] = {
          {"in", ThroughputKey(collector, configgen::OtelReceiverKey(receiver, id))}};
    } else {
      edge["throughputKeys"] = nullptr;
    }
    source_edges.push_back(std::move(edge));
  }

  // 12.
  std::vector<std::string> dest_ids;
  for (const auto& n : dest_nodes) dest_ids.push_back(n["id"]);
  // Logged before the moves below, which empty the node arrays.
  logging::Info("Topology: response summary",
                {{"collectors", static_cast<int64_t>(collector_nodes.size())},
                 {"destNodes", dest_ids},
                 {"connections", summary}});
  data["collectors"] = std::move(collector_nodes);
  data["destinations"] = std::move(dest_nodes);
  data["sources"] = Json::array();
  data["sourceEdges"] = std::move(source_edges);
  data["connections"] = std::move(connections);
  return data;
}

}  // namespace dovretan::api::handlers
