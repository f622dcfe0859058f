/*
 * Checks the text of a finished collector configuration and returns the problems as texts; an
 * empty list means none was found. ValidateOtelConfig parses the YAML, walks the component
 * sections while collecting the defined ids and the bound ports, then checks that each pipeline
 * uses only defined ids, and last that connectors are used on both sides. It goes on after a
 * problem so that one run reports many, and stops early only where later steps would have nothing
 * to work on.
 */
#include "server/internal/configgen/validator.h"

#include <map>
#include <set>

#include "common/error.h"
#include "server/internal/configgen/reference.h"
#include "server/internal/configgen/validator_ottl.h"
#include "server/internal/configgen/yaml_read.h"

namespace dovretan::configgen {

namespace {

// Narrower than IsSafeType: a letter first, at most 63 characters, and neither "." nor "-".
bool ValidType(std::string_view t) {
  if (t.empty() || t.size() > 63) return false;
  if (!((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// Without a slash find gives npos and substr returns the whole id. Only the first slash counts, so
// "filter/a/b" gives "filter".
std::string TypeOf(const std::string& id) { return id.substr(0, id.find('/')); }

// Accepts "type" or "type/name". A slash with nothing after it is refused, while more slashes
// inside the name are allowed.
bool ValidID(const std::string& id) {
  auto slash = id.find('/');
  if (!ValidType(id.substr(0, slash))) return false;
  if (slash == std::string::npos) return true;
  std::string name = id.substr(slash + 1);
  if (name.empty() || name.size() > 1024) return false;
  // Read as unsigned char so that UTF-8 bytes of 0x80 and above pass; as signed values they would
  // be below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

bool NonEmptyText(const Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

void CheckReceiverSettings(const std::string& id, const Value& cfg,
                           std::vector<std::string>& problems) {
  const std::string type = TypeOf(id);
  const Value empty = Value::object();
  // A receiver with a null configuration is checked as an empty map, so its required settings are
  // still reported. The reference binds to an existing value without a copy.
  const Value& m = cfg.is_object() ? cfg : empty;
  if (type == "otlp") {
    auto p = m.find("protocols");
    // The presence of the key is enough: "grpc:" with a null value counts as a protocol.
    if (p == m.end() || !p->is_object() || (!p->contains("grpc") && !p->contains("http"))) {
      problems.push_back("receiver " + id + ": must specify at least one protocol");
    }
  } else if (type == "hostmetrics") {
    auto s = m.find("scrapers");
    if (s == m.end() || !s->is_object() || s->empty()) {
      problems.push_back("receiver " + id + ": must specify at least one scraper");
    }
  } else if (type == "filelog") {
    auto inc = m.find("include");
    if (inc == m.end() || !inc->is_array() || inc->empty()) {
      problems.push_back("receiver " + id + ": 'include' must be specified");
    }
  } else if (type == "syslog") {
    if (!m.contains("tcp") && !m.contains("udp")) {
      problems.push_back("receiver " + id + ": need tcp config or udp config");
    }
  } else if (type == "tcplog" || type == "udplog") {
    if (!NonEmptyText(m, "listen_address")) {
      problems.push_back("receiver " + id + ": listen_address is required");
    }
  }
}

bool NonEmptyList(const Value& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_array() && !it->empty();
}

// The host of an address with the names of the loopback and wildcard hosts made one.
std::string NormalHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return "127.0.0.1";
  if (host == "::") return "";
  if (host == "0.0.0.0") return "";
  return host;
}

void AddBind(std::vector<ReceiverBind>& out, const std::string& receiver, const char* transport,
             const Value& m, const char* key) {
  if (!m.is_object()) return;
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return;
  const std::string& address = it->get_ref<const std::string&>();
  // The last colon, since an IPv6 host such as "[::]" has colons of its own.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return;
  std::string port = address.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return;
  }
  out.push_back({receiver, transport, NormalHost(address.substr(0, colon)), port, address});
}

}  // namespace

// Collects the binds written in the configuration, from the top level, from the grpc and http
// protocols and from the tcp and udp blocks. A protocol without an endpoint adds none.
std::vector<ReceiverBind> ReceiverBinds(const std::string& id, const Value& cfg) {
  std::vector<ReceiverBind> out;
  const std::string type = TypeOf(id);
  if (!cfg.is_object()) return out;
  // A top-level address does not name its transport, so it follows from the receiver type; the
  // nested blocks below state theirs.
  const char* top = type == "udplog" || type == "statsd" ? "udp" : "tcp";
  AddBind(out, id, top, cfg, "endpoint");
  AddBind(out, id, top, cfg, "listen_address");
  if (auto p = cfg.find("protocols"); p != cfg.end() && p->is_object()) {
    for (const char* proto : {"grpc", "http"}) {
      if (auto b = p->find(proto); b != p->end()) AddBind(out, id, "tcp", *b, "endpoint");
    }
  }
  for (const char* transport : {"tcp", "udp"}) {
    if (auto b = cfg.find(transport); b != cfg.end())
      AddBind(out, id, transport, *b, "listen_address");
  }
  return out;
}

// Returns a text for the first clash between two receivers, or "" when there is none. Transport
// and port must be equal, so tcp 514 and udp 514 can be used side by side.
std::string BindCollision(const std::vector<ReceiverBind>& binds,
                          const std::vector<ReceiverBind>& taken) {
  for (const ReceiverBind& b : binds) {
    for (const ReceiverBind& a : taken) {
      // Binds of the same receiver are not compared with each other.
      if (a.receiver == b.receiver || a.transport != b.transport || a.port != b.port) continue;
      if (!a.host.empty() && !b.host.empty() && a.host != b.host) continue;
      return "receivers " + a.receiver + " and " + b.receiver + " both bind " + a.transport +
             " port " + a.port + " (" + a.address + ", " + b.address + ")";
    }
  }
  return "";
}

// Returns the reason why a processor has nothing to do, or "" when it has something or its type
// has no rule here. The type is passed without the name part of the id.
std::string EmptyRequiredList(std::string_view type, const Value& config) {
  const Value empty = Value::object();
  const Value& m = config.is_object() ? config : empty;
  if (type == "attributes") {
    return NonEmptyList(m, "actions") ? "" : "missing required field \"actions\"";
  }
  if (type == "resource") {
    return NonEmptyList(m, "attributes") ? "" : "missing required field \"attributes\"";
  }
  if (type == "transform") {
    bool any = false;
    for (const char* key :
         {"trace_statements", "metric_statements", "log_statements", "profile_statements"}) {
      auto l = m.find(key);
      if (l == m.end() || !l->is_array()) continue;
      for (const auto& e : *l) {
        if (e.is_object()) {
          // One empty group fails the whole processor, even when other groups hold statements.
          if (!NonEmptyList(e, "statements")) {
            return std::string(key) + ": a statement group has no statements";
          }
          // A list entry is either a group with its own statements or a bare statement text; one
          // of either kind is enough.
          any = true;
        } else if (e.is_string()) {
          any = true;
        }
      }
    }
    return any ? "" : "no statements";
  }
  if (type == "filter") {
    // One non-empty condition list in either form is enough, so the search ends at the first hit.
    for (const char* key :
         {"log_conditions", "metric_conditions", "trace_conditions", "profile_conditions"}) {
      if (NonEmptyList(m, key)) return "";
    }
    for (const char* signal : {"logs", "metrics", "traces", "profiles", "spans"}) {
      auto b = m.find(signal);
      if (b == m.end() || !b->is_object()) continue;
      for (auto it = b->begin(); it != b->end(); ++it) {
        // Looks one level into the signal's block, as in logs: {log_record: [...]}. Scalars there
        // do not count as conditions.
        if ((it->is_array() || it->is_object()) && !it->empty()) return "";
      }
    }
    return "no conditions";
  }
  return "";
}

namespace {}  // namespace

std::vector<std::string> ValidateOtelConfig(std::string_view yaml) {
  std::vector<std::string> problems;
  Value doc;
  try {
    doc = ParseYAML(yaml);
  } catch (const Error& e) {
    problems.push_back(std::string("not valid YAML: ") + e.what());
    // Without a parsed document there is nothing left to check, so this is the only problem
    // reported.
    return problems;
  }
  if (!doc.is_object()) {
    problems.push_back("configuration is not a mapping");
    return problems;
  }
  static const std::set<std::string> kSections = {"receivers",  "processors", "exporters",
                                                  "connectors", "extensions", "service"};
  // Section name to the ids defined in it, filled in this loop and looked up by the pipeline
  // checks, which therefore have to come after it.
  std::map<std::string, std::set<std::string>> defined;
  std::vector<ReceiverBind> binds;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!kSections.count(it.key())) {
      problems.push_back("unknown top-level key " + it.key());
      continue;
    }
    // Its pipelines refer to components of all sections, so it is checked after the loop.
    if (it.key() == "service") continue;
    if (!it->is_object()) {
      // A section key with nothing under it is accepted as an empty section.
      if (!it->is_null()) problems.push_back(it.key() + " is not a mapping");
      continue;
    }
    for (auto c = it->begin(); c != it->end(); ++c) {
      if (!ValidID(c.key())) problems.push_back(it.key() + ": invalid component id " + c.key());
      // Recorded even when the id is invalid, so that a pipeline using it does not report it again
      // as not configured.
      defined[it.key()].insert(c.key());
      if (!c->is_object() && !c->is_null()) {
        problems.push_back(it.key() + " " + c.key() + ": configuration is not a mapping");
      }
      if (it.key() == "receivers") {
        CheckReceiverSettings(c.key(), *c, problems);
        std::vector<ReceiverBind> own = ReceiverBinds(c.key(), *c);
        // Compared with the earlier receivers before its own binds are added, so each clashing
        // pair is looked at once.
        std::string collision = BindCollision(own, binds);
        if (!collision.empty()) problems.push_back(collision);
        binds.insert(binds.end(), own.begin(), own.end());
      }
      if (it.key() == "processors") {
        std::string why = EmptyRequiredList(TypeOf(c.key()), *c);
        if (!why.empty()) problems.push_back("processor " + c.key() + ": " + why);
        CheckProcessorOttl(c.key(), *c, problems);
      }
    }
  }

  // Comes before the pipeline checks, whose early return would otherwise skip it for a
  // configuration without pipelines.
  CheckReferenceRules(doc, problems);

  auto service = doc.find("service");
  const Value* pipelines = nullptr;
  if (service != doc.end() && service->is_object()) {
    // Points into doc, which must stay unchanged while the pipelines are walked.
    auto p = service->find("pipelines");
    if (p != service->end() && p->is_object()) pipelines = &*p;
  }
  if (pipelines == nullptr || pipelines->empty()) {
    problems.push_back("service must have at least one pipeline");
    return problems;
  }

  // Creates an empty set when there is no such section. The reference stays valid while the calls
  // below add other sections, as std::map does not move its elements.
  const auto& connectors = defined["connectors"];
  // connector id -> signals of the pipelines that export to it / receive from it
  std::map<std::string, std::set<std::string>> conn_exported, conn_received;
  for (auto p = pipelines->begin(); p != pipelines->end(); ++p) {
    const std::string& pid = p.key();
    // The part before the slash is the signal: "logs/app" carries logs.
    const std::string signal = TypeOf(pid);
    if (signal != "logs" && signal != "metrics" && signal != "traces") {
      problems.push_back("pipeline " + pid + ": unknown signal " + signal);
    }
    if (!ValidID(pid)) problems.push_back("invalid pipeline id " + pid);
    if (!p->is_object()) {
      problems.push_back("pipeline " + pid + ": not a mapping");
      continue;
    }
    // Checks one list of the current pipeline: its form, repeated entries and whether each id is
    // defined in one of the sets in where. With conn_use given, it also notes the pipeline's
    // signal for each connector in the list.
    auto check_list = [&](const char* key, bool required,
                          const std::vector<const std::set<std::string>*>& where,
                          std::map<std::string, std::set<std::string>>* conn_use) {
      auto l = p->find(key);
      // Absent, null and empty are treated alike, and are a problem only for a required list.
      if (l == p->end() || l->is_null() || (l->is_array() && l->empty())) {
        if (required) problems.push_back("pipeline " + pid + ": must have at least one " + key);
        return;
      }
      if (!l->is_array()) {
        problems.push_back("pipeline " + pid + ": " + key + " is not a list");
        return;
      }
      std::set<std::string> seen;
      for (const auto& e : *l) {
        if (!e.is_string()) {
          problems.push_back("pipeline " + pid + ": " + key + " holds a non-text entry");
          continue;
        }
        const std::string& id = e.get_ref<const std::string&>();
        if (!seen.insert(id).second) {
          problems.push_back("pipeline " + pid + ": references " + id + " more than once in " +
                             key);
        }
        bool found = false;
        for (const auto* set : where) found = found || set->count(id) > 0;
        if (!found) {
          problems.push_back("pipeline " + pid + ": references " + id + " in " + key +
                             " which is not configured");
        }
        if (conn_use != nullptr && connectors.count(id)) (*conn_use)[id].insert(signal);
      }
    };
    // Connectors are allowed as receivers and as exporters, since they join two pipelines, but not
    // as processors.
    check_list("receivers", true, {&defined["receivers"], &connectors}, &conn_received);
    check_list("processors", false, {&defined["processors"]}, nullptr);
    check_list("exporters", true, {&defined["exporters"], &connectors}, &conn_exported);
  }

  // Can run only after all pipelines have been walked, because the two ends of a connector are in
  // different pipelines.
  for (const auto& c : connectors) {
    const auto& ex = conn_exported[c];
    const auto& rx = conn_received[c];
    if (ex.empty()) problems.push_back("connector " + c + ": not used as exporter in any pipeline");
    if (rx.empty()) problems.push_back("connector " + c + ": not used as receiver in any pipeline");
    // A forward connector passes data on under the same signal, so both sides need the same set.
    // Exported to from logs and metrics but received only in logs, it gives one problem, for
    // metrics. Other types may turn one signal into another and are not compared.
    if (TypeOf(c) == "forward") {
      for (const auto& s : ex) {
        if (!rx.count(s)) {
          problems.push_back("connector " + c + ": exported to from " + s + " but no " + s +
                             " pipeline receives from it");
        }
      }
      for (const auto& s : rx) {
        if (!ex.count(s)) {
          problems.push_back("connector " + c + ": received from in " + s + " but no " + s +
                             " pipeline exports to it");
        }
      }
    }
  }
  return problems;
}

}  // namespace dovretan::configgen
