// The OpenTelemetry Collector form of a collector's configuration.
#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/keys.h"
#include "server/internal/configgen/reference.h"
#include "server/internal/configgen/route_filter.h"
#include "server/internal/configgen/self_telemetry.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_writer.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

void SkipActivation(const char* what, const std::string& id, const std::string& reason) {
  logging::Warn("Activation left out of the generated configuration",
                {{"kind", what}, {"activation", id}, {"error", reason}});
}

bool UsableActivation(const std::string& id, const std::string& type, const char* what) {
  if (id.empty() || type.empty()) return false;
  if (!IsActivationID(id)) {
    SkipActivation(
        what, id,
        std::string(what) + " id " + Quote(id) + " is not 24 lowercase hexadecimal digits");
    return false;
  }
  try {
    CheckType(type, std::string(what) + " type");
  } catch (const Error& e) {
    SkipActivation(what, id, e.what());
    return false;
  }
  return true;
}

namespace {

// The overrides as a map to build a component's configuration from (a copy).
Value MapOf(const Value& v) { return v.is_object() ? v : Value::object(); }

// Moves the entry `from` of m (when present) to `to`, which may be a nested path given as keys.
void Move(Value& m, const char* from, std::initializer_list<const char*> to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  Value v = std::move(*it);
  m.erase(it);
  Value* at = &m;
  for (const char* key : to) {
    if (!at->is_object()) *at = Value::object();
    at = &(*at)[key];
  }
  *at = std::move(v);
}

// Takes the text under key out of m: its value when it is a text, else "".
std::string Take(Value& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  std::string out = it->is_string() ? it->get<std::string>() : "";
  m.erase(it);
  return out;
}

}  // namespace

Value OtelReceiverConfig(const std::string& type, const Value& overrides, const std::string& name) {
  Value cfg = MapOf(overrides);
  if (type == "otlp") {
    // Only the protocols the source names: a server nobody asked for would take a port.
    Value protocols = cfg.contains("protocols") && cfg["protocols"].is_object() ? cfg["protocols"]
                                                                                : Value::object();
    const std::string grpc = Take(cfg, "grpc_endpoint"), http = Take(cfg, "http_endpoint");
    if (!grpc.empty()) protocols["grpc"]["endpoint"] = grpc;
    if (!http.empty()) protocols["http"]["endpoint"] = http;
    if (protocols.empty()) {
      protocols = {{"grpc", {{"endpoint", "0.0.0.0:4317"}}},
                   {"http", {{"endpoint", "0.0.0.0:4318"}}}};
    }
    cfg["protocols"] = std::move(protocols);
    return cfg;
  }
  if (type == "syslog") {
    // The catalog's "protocol" names the transport (the tcp or udp block); the receiver's own
    // "protocol" is the syslog format, from "format".
    std::string transport = Take(cfg, "transport");
    std::string format = Take(cfg, "format");
    std::string protocol = StringOr(cfg, "protocol", "");
    if (protocol == "tcp" || protocol == "udp") {
      if (transport.empty()) transport = protocol;
    } else if (format.empty()) {
      format = protocol;
    }
    if (transport != "udp") transport = "tcp";
    if (format.empty()) format = "rfc5424";
    cfg["protocol"] = format;
    const std::string address = Take(cfg, "listen_address");
    if (!cfg.contains("tcp") && !cfg.contains("udp")) {
      cfg[transport]["listen_address"] = address.empty() ? "0.0.0.0:514" : address;
    }
    return cfg;
  }
  if (type == "tcplog" || type == "udplog") {
    cfg["listen_address"] = StringOr(cfg, "listen_address", "0.0.0.0:5140");
    return cfg;
  }
  if (type == "hostmetrics") {
    cfg["collection_interval"] = StringOr(cfg, "collection_interval", "60s");
    // The receiver takes a map of scrapers and refuses to start without one: the catalog's list
    // of names becomes that map; without any, a default set.
    Value scrapers = Value::object();
    if (auto s = cfg.find("scrapers"); s != cfg.end()) {
      if (s->is_object()) {
        scrapers = *s;
      } else if (s->is_array()) {
        for (const auto& n : *s) {
          if (n.is_string() && !n.get_ref<const std::string&>().empty()) {
            scrapers[n.get<std::string>()] = Value::object();
          }
        }
      }
    }
    if (scrapers.empty()) {
      scrapers = {{"cpu", Value::object()},        {"disk", Value::object()},
                  {"filesystem", Value::object()}, {"load", Value::object()},
                  {"memory", Value::object()},     {"network", Value::object()}};
    }
    cfg["scrapers"] = std::move(scrapers);
    return cfg;
  }
  if (type == "prometheus") {
    // The catalog's scrape settings are one Prometheus scrape job inside "config".
    Value job = {{"job_name", name.empty() ? std::string("prometheus") : name}};
    if (auto j = cfg.find("job_name"); j != cfg.end()) {
      if (j->is_string() && !j->get_ref<const std::string&>().empty()) job["job_name"] = *j;
      cfg.erase(j);
    }
    for (const char* key : {"scrape_interval", "scrape_timeout", "metrics_path", "scheme"}) {
      if (auto v = cfg.find(key); v != cfg.end()) {
        job[key] = std::move(*v);
        cfg.erase(v);
      }
    }
    if (auto t = cfg.find("targets"); t != cfg.end()) {
      Value targets = t->is_array() ? *t : Value::array({*t});
      job["static_configs"] = Value::array({{{"targets", std::move(targets)}}});
      cfg.erase(t);
    }
    if (!cfg.contains("config") && !cfg.contains("target_allocator")) {
      if (!job.contains("static_configs")) {
        job["static_configs"] = Value::array({{{"targets", Value::array({"localhost:9090"})}}});
      }
      cfg["config"] = {{"scrape_configs", Value::array({std::move(job)})}};
    }
    return cfg;
  }
  if (type == "filelog") {
    // The receiver refuses to start without files to read: default as the Alloy form does.
    auto inc = cfg.find("include");
    if (inc == cfg.end() || !inc->is_array() || inc->empty()) {
      cfg["include"] = Value::array({"/var/log/*.log"});
    }
  }
  return cfg;
}

Value OtelExporterConfig(const std::string& type, const Value& overrides) {
  Value cfg = MapOf(overrides);
  cfg.erase("basic_auth");  // an authenticator extension (OtelExporterAuth)
  if (type == "otlp") {
    cfg["endpoint"] = StringOr(cfg, "endpoint", "localhost:4317");
    return cfg;
  }
  if (type == "otlphttp") {
    cfg["endpoint"] = StringOr(cfg, "endpoint", "http://localhost:4318");
    return cfg;
  }
  if (type == "loki") {
    // The contrib distribution no longer has a loki exporter: Loki takes OTLP over HTTP below
    // its /otlp path, the tenant in the X-Scope-OrgID header.
    std::string endpoint = StringOr(cfg, "endpoint", "http://localhost:3100");
    for (const char* suffix : {"/loki/api/v1/push", "/"}) {
      const size_t n = std::char_traits<char>::length(suffix);
      if (endpoint.size() > n && endpoint.compare(endpoint.size() - n, n, suffix) == 0) {
        endpoint.resize(endpoint.size() - n);
      }
    }
    if (endpoint.size() < 5 || endpoint.compare(endpoint.size() - 5, 5, "/otlp") != 0) {
      endpoint += "/otlp";
    }
    cfg["endpoint"] = endpoint;
    if (std::string tenant = Take(cfg, "tenant_id"); !tenant.empty()) {
      if (!cfg["headers"].is_object()) cfg["headers"] = Value::object();
      cfg["headers"]["X-Scope-OrgID"] = tenant;
    }
    return cfg;
  }
  if (type == "prometheusremotewrite") {
    cfg["endpoint"] = StringOr(cfg, "endpoint", "http://localhost:9090/api/v1/write");
    return cfg;
  }
  if (type == "grafanacloud") {
    Value out = {{"endpoint", StringOr(cfg, "otlp_endpoint", kDefaultGrafanaCloudOTLP)},
                 {"compression", StringOr(cfg, "compression", "gzip")}};
    for (const char* key : {"headers", "tls", "timeout"}) {
      if (cfg.contains(key)) out[key] = cfg[key];
    }
    return out;
  }
  if (type == "datadog") {
    Move(cfg, "api_key", {"api", "key"});
    Move(cfg, "site", {"api", "site"});
    Move(cfg, "tags", {"host_metadata", "tags"});
    return cfg;
  }
  if (type == "kafka") {
    if (auto a = cfg.find("auth"); a != cfg.end() && a->is_object()) {
      for (const char* key : {"mechanism", "username", "password"}) Move(*a, key, {"sasl", key});
    }
    // One topic and encoding for every signal; the jaeger encodings exist for spans only.
    const std::string topic = Take(cfg, "topic"), encoding = Take(cfg, "encoding");
    for (const char* signal : {"logs", "metrics", "traces"}) {
      if (!topic.empty()) cfg[signal]["topic"] = topic;
      if (!encoding.empty() &&
          (encoding.rfind("jaeger_", 0) != 0 || std::string_view(signal) == "traces")) {
        cfg[signal]["encoding"] = encoding;
      }
    }
    return cfg;
  }
  if (type == "elasticsearch") {
    if (std::string index = Take(cfg, "index"); !index.empty()) {
      if (!cfg.contains("logs_index")) cfg["logs_index"] = index;
      if (!cfg.contains("traces_index")) cfg["traces_index"] = index;
    }
    if (auto t = cfg.find("tls"); t != cfg.end() && t->is_object()) {
      Move(*t, "insecure", {"insecure_skip_verify"});
    }
    return cfg;
  }
  return cfg;
}

Value OtelExporterAuth(const std::string& type, const Value& overrides) {
  std::string username, password, password_env;
  if (type == "grafanacloud") {
    username = StringOr(overrides, "instance_id", "");
    password = StringOr(overrides, "api_token", "");
    password_env = StringOr(overrides, "api_token_env", "");
  } else if (overrides.is_object() && overrides.contains("basic_auth")) {
    const Value& b = overrides["basic_auth"];
    username = StringOr(b, "username", "");
    password = StringOr(b, "password", "");
    password_env = StringOr(b, "password_env", "");
  }
  if (username.empty() || (password.empty() && password_env.empty())) return nullptr;
  if (password.empty()) {
    // A password held in a variable on the collector host is expanded by the collector.
    password = "${env:" + password_env + "}";
  } else {
    // The collector expands "${...}" in every value and reads "$$" as "$": a literal password
    // keeps each "$" by doubling it.
    std::string literal;
    for (char c : password) literal += c == '$' ? std::string("$$") : std::string(1, c);
    password = std::move(literal);
  }
  return {{"client_auth", {{"username", username}, {"password", password}}}};
}

std::vector<std::string> IfaceFromKeys(const std::vector<std::string>& exporter_ids,
                                       const std::string& signal) {
  std::vector<std::string> out;
  for (const auto& id : exporter_ids) {
    auto slash = id.find('/');
    if (slash == std::string::npos) continue;
    const auto* row = ExporterSignals(std::string_view(id).substr(0, slash));
    if (row == nullptr || Contains(*row, signal)) out.push_back(id);
  }
  return out;
}

namespace {

// The document being written, section by section. Each entry is the finished text of one
// component (or pipeline) at its indentation; the maps keep the ids in ascending byte order,
// which is the order the writer puts map keys in. Writing the text directly keeps generation
// from building (and freeing) the whole configuration as a value tree.
struct OtelText {
  int step = 2;
  std::map<std::string, std::string> receivers, processors, connectors, exporters, extensions,
      pipelines;
  std::map<std::string, std::string> service_rest;  // service keys other than "pipelines"
  std::set<std::string> used_connectors;            // written once every pipeline is

  // Notes that a pipeline uses the connector id; returns id.
  const std::string& Connector(const std::string& id) {
    used_connectors.insert(id);
    return id;
  }

  // Starts the entry of id in section at component indentation and returns its text.
  std::string& Begin(std::map<std::string, std::string>& section, const std::string& id,
                     int indent) {
    CheckKey(id, "configuration key");
    std::string& e = section[id];
    e.clear();
    e.reserve(256);
    e.append(static_cast<size_t>(indent), ' ');
    e += id;
    return e;
  }
  void Put(std::map<std::string, std::string>& section, const std::string& id, const Value& v) {
    CheckKey(id, "configuration key");
    std::string& e = section[id];
    e.clear();
    WriteYAMLEntry(e, id, v, step, step);
  }
};

void Pad(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

void AppendIds(std::string& out, std::span<const std::string> ids) {
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    AppendQuoted(out, ids[i]);
  }
  out += "]\n";
}

// ids without repeats, first occurrence kept.
std::vector<std::string> Once(std::vector<std::string> ids) {
  std::vector<std::string> out;
  for (auto& id : ids) {
    if (!Contains(out, id)) out.push_back(std::move(id));
  }
  return out;
}

// A one-element list of ids.
std::span<const std::string> One(const std::string& id) { return {&id, 1}; }

void PutPipeline(OtelText& t, const std::string& id, std::span<const std::string> receivers,
                 std::span<const std::string> processors, std::span<const std::string> exporters) {
  const int in = 2 * t.step;
  std::string& e = t.Begin(t.pipelines, id, in);
  e += ":\n";
  Pad(e, in + t.step);
  e += "exporters: ";
  AppendIds(e, exporters);
  Pad(e, in + t.step);
  e += "processors: ";
  AppendIds(e, processors);
  Pad(e, in + t.step);
  e += "receivers: ";
  AppendIds(e, receivers);
}

// A route's match filter (drops what does not take the route) or skip filter (drops what takes it).
void PutFilter(OtelText& t, const std::string& id, const RouteFilterPlan& plan, bool match) {
  std::string& e = t.Begin(t.processors, id, t.step);
  e += ":\n";
  AppendRouteFilterBody(e, t.step, t.step, plan, match);
}

// The resource processor that marks what a source produces with its id and name.
void PutSourceResource(OtelText& t, const std::string& id, const YamlSourceActivation& s) {
  const int in = t.step, st = t.step;
  std::string& e = t.Begin(t.processors, id, in);
  e += ":\n";
  Pad(e, in + st);
  e += "attributes:\n";
  const int item = in + 2 * st;
  const std::pair<const char*, const std::string*> attrs[] = {
      {"dovretan.source.id", &s.sourceActivationId}, {"dovretan.source.name", &s.sourceName}};
  for (const auto& [key, value] : attrs) {
    Pad(e, item);
    e += "- action: \"insert\"\n";
    Pad(e, item + 2);
    e += "key: \"";
    e += key;
    e += "\"\n";
    Pad(e, item + 2);
    e += "value: ";
    AppendQuoted(e, *value);
    e += '\n';
  }
}

void AppendSection(std::string& out, const char* key,
                   const std::map<std::string, std::string>& section) {
  if (section.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& [id, text] : section) out += text;
}

// The component entry of an activation, or nullopt (logged) when its settings hold a key that
// cannot be written safely.
std::optional<std::string> ActivationEntry(const OtelText& t, const char* what,
                                           const std::string& activation_id, const std::string& id,
                                           const Value& config) {
  std::string text;
  try {
    WriteYAMLEntry(text, id, config, t.step, t.step);
  } catch (const Error& e) {
    if (!e.IsInvalidArgument()) throw;
    SkipActivation(what, activation_id, e.what());
    return std::nullopt;
  }
  return text;
}

// Logs the settings of an activation that generation leaves out because its component does
// not have them. Returns the reason the whole activation must be left out (a settings name
// that cannot be written safely), or "".
std::string DropSettings(const char* what, const std::string& activation_id, ComponentKind kind,
                         const std::string& type, Value& config) {
  for (const auto& path : DropUnknownKeys(kind, type, config)) {
    if (!IsSafeKey(path)) {
      return std::string("configuration key ") + Quote(path) +
             " is not allowed: use only letters, digits and _ . / -";
    }
    logging::Warn("Setting left out of the generated configuration",
                  {{"kind", what},
                   {"activation", activation_id},
                   {"setting", path},
                   {"error", "the " + type + " " + KindName(kind) + " has no such setting"}});
  }
  return "";
}

// The problems the collector would refuse the component for, joined; "" when none.
std::string Refusal(ComponentKind kind, const std::string& id, const Value& config) {
  std::string out;
  for (const auto& p : CheckComponent(kind, id, config)) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Writes an exporter (and its authenticator extension) for every usable destination activation;
// returns the exporter id of each activation id.
std::map<std::string, std::string> PutExporters(OtelText& t, const Inputs& in) {
  std::map<std::string, std::string> exporter_of;
  for (const auto& d : in.dests) {
    if (!UsableActivation(d.destinationActivationId, d.destinationExporterType, "destination")) {
      continue;
    }
    const std::string& type = d.destinationExporterType;
    const std::string id = OtelExporterKey(type, d.destinationActivationId);
    const std::string component = id.substr(0, id.find('/'));
    Value config = OtelExporterConfig(type, d.configOverrides);
    if (std::string why = DropSettings("destination", d.destinationActivationId,
                                       ComponentKind::kExporter, component, config);
        !why.empty()) {
      SkipActivation("destination", d.destinationActivationId, why);
      continue;
    }
    Value auth = OtelExporterAuth(type, d.configOverrides);
    const std::string auth_id = "basicauth" + id.substr(id.find('/'));
    if (!auth.is_null()) config["auth"] = {{"authenticator", auth_id}};
    // A destination the collector would refuse (a required setting missing, a value outside
    // its set) is left out rather than failing the whole configuration.
    if (std::string why = Refusal(ComponentKind::kExporter, id, config); !why.empty()) {
      SkipActivation("destination", d.destinationActivationId, why);
      continue;
    }
    std::optional<std::string> text =
        ActivationEntry(t, "destination", d.destinationActivationId, id, config);
    if (!text) continue;
    if (!auth.is_null()) {
      std::optional<std::string> ext =
          ActivationEntry(t, "destination", d.destinationActivationId, auth_id, auth);
      if (!ext) continue;
      t.extensions[auth_id] = std::move(*ext);
    }
    t.exporters[id] = std::move(*text);
    exporter_of[d.destinationActivationId] = id;
  }
  return exporter_of;
}

// The usable source activations, the text of each one's receiver and the signals they produce.
struct SourceSet {
  std::vector<const YamlSourceActivation*> sources;
  std::vector<std::string> receivers;
  std::set<std::string> signals;
};

SourceSet UsableSources(const OtelText& t, const Inputs& in) {
  SourceSet out;
  std::vector<ReceiverBind> taken;  // the addresses of the receivers kept so far
  for (const auto& s : in.sources) {
    if (!UsableActivation(s.sourceActivationId, s.sourceReceiverType, "source")) continue;
    const std::string rid = OtelReceiverKey(s.sourceReceiverType, s.sourceActivationId);
    Value config =
        OtelReceiverConfig(s.sourceReceiverType, s.configOverrides, rid.substr(rid.find('/') + 1));
    if (std::string why = DropSettings("source", s.sourceActivationId, ComponentKind::kReceiver,
                                       s.sourceReceiverType, config);
        !why.empty()) {
      SkipActivation("source", s.sourceActivationId, why);
      continue;
    }
    if (std::string why = Refusal(ComponentKind::kReceiver, rid, config); !why.empty()) {
      SkipActivation("source", s.sourceActivationId, why);
      continue;
    }
    // The collector cannot start two receivers on one port: the later source is left out.
    std::vector<ReceiverBind> binds = ReceiverBinds(rid, config);
    if (std::string collision = BindCollision(binds, taken); !collision.empty()) {
      SkipActivation("source", s.sourceActivationId, collision);
      continue;
    }
    std::optional<std::string> text =
        ActivationEntry(t, "source", s.sourceActivationId, rid, config);
    if (!text) continue;
    taken.insert(taken.end(), binds.begin(), binds.end());
    out.sources.push_back(&s);
    out.receivers.push_back(std::move(*text));
    for (const auto& sig : ReceiverSignals(s.sourceReceiverType)) out.signals.insert(sig);
  }
  return out;
}

// Where each signal flows along the chain (k indexes AllSignals()).
struct Flow {
  // exports[i][k]: exporters of route i that accept signal k (none when its pipeline does not
  // list the signal).
  std::vector<std::vector<std::vector<std::string>>> exports;
  // live[i][k]: the signal can still reach a destination from route i on (live[n]: never).
  std::vector<std::vector<bool>> live;
  // reach[i][k]: the signal actually arrives at route i (it is live at every route before it).
  std::vector<std::vector<bool>> reach;
};

Flow PlanFlow(const std::vector<ChainRoute>& chain,
              const std::map<std::string, std::string>& exporter_of,
              const std::set<std::string>& source_signals) {
  const size_t n = chain.size();
  const auto& signals = AllSignals();
  Flow f;
  f.exports.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> ei;
    for (const auto* d : chain[i].dests) {
      auto it = exporter_of.find(d->destinationActivationId);
      if (it != exporter_of.end() && !Contains(ei, it->second)) ei.push_back(it->second);
    }
    // A signal the route's pipeline does not list has no destination at this route: what
    // it matches stops here when the route is final, and the rest passes on to the next route.
    for (const auto& sig : signals) {
      f.exports[i].push_back(Contains(chain[i].signals, sig) ? IfaceFromKeys(ei, sig)
                                                             : std::vector<std::string>{});
    }
  }
  f.live.assign(n + 1, std::vector<bool>(3, false));
  f.reach.assign(n, std::vector<bool>(3, false));
  for (size_t i = n; i-- > 0;) {
    for (size_t k = 0; k < 3; ++k) {
      f.live[i][k] =
          source_signals.count(signals[k]) && (!f.exports[i][k].empty() || f.live[i + 1][k]);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < 3; ++k) f.reach[i][k] = f.live[i][k] && (i == 0 || f.reach[i - 1][k]);
  }
  return f;
}

// The receivers and marking processors of the sources, and their pipelines into the chain.
void PutSources(OtelText& t, const SourceSet& sources, const std::vector<ChainRoute>& chain,
                const Flow& flow) {
  const auto& signals = AllSignals();
  for (size_t i = 0; i < sources.sources.size(); ++i) {
    const YamlSourceActivation* s = sources.sources[i];
    const std::string s8 = ShortID(s->sourceActivationId);
    const std::string rid = OtelReceiverKey(s->sourceReceiverType, s->sourceActivationId);
    const std::string pid = SourceResourceKey(s8);
    t.receivers[rid] = sources.receivers[i];
    PutSourceResource(t, pid, *s);
    if (chain.empty()) continue;
    const std::string first_in = RouteInConnectorKey(chain[0].r8);
    for (const auto& sig : ReceiverSignals(s->sourceReceiverType)) {
      size_t k = std::find(signals.begin(), signals.end(), sig) - signals.begin();
      if (!flow.live[0][k]) continue;
      PutPipeline(t, sig + "/source_" + s8, One(rid), One(pid), One(t.Connector(first_in)));
    }
  }
}

// Each route's filters, pipeline processors and pipelines: what matches goes to the route's
// destinations (and on to the next route unless the route is final), the rest to the next route.
void PutRoutes(OtelText& t, const Inputs& in, const std::vector<ChainRoute>& chain,
               const Flow& flow) {
  const size_t n = chain.size();
  const auto& signals = AllSignals();
  for (size_t i = 0; i < n; ++i) {
    const ChainRoute& r = chain[i];
    const bool has_next = i + 1 < n;
    const std::string match_id = RouteMatchFilterKey(r.route->id);
    const std::string skip_id = RouteSkipFilterKey(r.r8);
    const auto plan = PlanRouteFilter(r.condition);
    if (plan->NoSignal()) {
      logging::Warn("Route condition cannot be evaluated for any signal; nothing takes the route",
                    {{"route", r.id}, {"condition", r.condition}, {"error", plan->why}});
    }
    PutFilter(t, match_id, *plan, true);
    if (has_next) PutFilter(t, skip_id, *plan, false);

    // The processors of each signal: a processor goes only in the pipelines of the signals it
    // implements (and its template is for).
    std::vector<std::string> proc_ids[3];
    if (r.pipeline != nullptr) {
      const auto resolved = ResolveRouteProcessors(in, r);
      for (const auto& p : *resolved) {
        std::string id = PipelineProcessorKey(p.type, p.order, r.route->id);
        t.Put(t.processors, id, p.otelConfig.is_null() ? p.config : p.otelConfig);
        for (size_t k = 0; k < 3; ++k) {
          // Same type and order: one component, listed once.
          if ((p.signals.empty() || Contains(p.signals, signals[k])) &&
              !Contains(proc_ids[k], id)) {
            proc_ids[k].push_back(id);
          }
        }
      }
    }

    const std::string in_id = RouteInConnectorKey(r.r8);
    const std::string out_id = RouteMatchOutConnectorKey(r.r8);
    const std::string next_in = has_next ? RouteInConnectorKey(chain[i + 1].r8) : std::string();
    for (size_t k = 0; k < 3; ++k) {
      const std::string& sig = signals[k];
      if (!flow.reach[i][k]) continue;  // nothing of this signal arrives here
      const bool next_live = has_next && flow.live[i + 1][k];
      const auto& ek = flow.exports[i][k];
      if (!ek.empty() || (!r.route->isFinal && next_live)) {
        std::vector<std::string> ex;
        if (!ek.empty()) ex.push_back(t.Connector(out_id));
        if (!r.route->isFinal && next_live) ex.push_back(t.Connector(next_in));
        PutPipeline(t, sig + "/route_" + r.r8 + "_match", One(t.Connector(in_id)), One(match_id),
                    ex);
      }
      if (next_live) {
        PutPipeline(t, sig + "/route_" + r.r8 + "_skip", One(t.Connector(in_id)), One(skip_id),
                    One(t.Connector(next_in)));
      }
      if (!ek.empty()) {
        PutPipeline(t, sig + "/route_" + r.r8 + "_pipeline", One(t.Connector(out_id)), proc_ids[k],
                    Once(ek));
      }
    }
  }
}

// The connectors the pipelines use, and an idle pipeline when there would be none.
void PutConnectorsAndIdle(OtelText& t, bool self_pipeline) {
  // Only connectors that pipelines use: the collector refuses a connector that is not both
  // exported to and received from.
  for (const auto& id : t.used_connectors) t.Put(t.connectors, id, Value::object());
  if (t.pipelines.empty() && !self_pipeline) {
    // The collector refuses a configuration without pipelines; keep it loadable and idle.
    const std::string nop = "nop/no_routes";
    t.Put(t.receivers, nop, Value::object());
    t.Put(t.exporters, nop, Value::object());
    PutPipeline(t, "logs/no_routes", One(nop), {}, One(nop));
  }
}

// The self-telemetry components, merged in by id, as written from the injected document.
void WriteSelfTelemetry(OtelText& t, const SelfTelemetryOpts& opts) {
  Value self = Value::object();
  InjectSelfTelemetryDoc(self, opts);
  for (auto sec = self.begin(); sec != self.end(); ++sec) {
    if (sec.key() == "service") {
      for (auto it = sec->begin(); it != sec->end(); ++it) {
        if (it.key() == "pipelines") {
          for (auto p = it->begin(); p != it->end(); ++p) {
            std::string& e = t.pipelines[p.key()];
            e.clear();
            WriteYAMLEntry(e, p.key(), p.value(), 2 * t.step, t.step);
          }
        } else {
          std::string& e = t.service_rest[it.key()];
          e.clear();
          WriteYAMLEntry(e, it.key(), it.value(), t.step, t.step);
        }
      }
      continue;
    }
    std::map<std::string, std::string>* section = sec.key() == "receivers"    ? &t.receivers
                                                  : sec.key() == "processors" ? &t.processors
                                                  : sec.key() == "exporters"  ? &t.exporters
                                                                              : &t.connectors;
    for (auto it = sec->begin(); it != sec->end(); ++it) t.Put(*section, it.key(), it.value());
  }
}

// The written self-telemetry entries but the resource processor, for one set of options and
// step; the collectors of a publish share them. One per thread.
struct SelfTelemetryText {
  struct Entry {
    std::map<std::string, std::string> OtelText::*section;
    std::string id, text;
  };
  bool filled = false;
  int step = 0;
  std::string server_url, environment, interval;
  bool host_metrics = false, service_telemetry = false;
  std::vector<Entry> entries;

  bool For(const SelfTelemetryOpts& opts, int s) const {
    return filled && step == s && server_url == opts.ServerURL && environment == opts.Environment &&
           interval == opts.Interval && host_metrics == opts.HostMetrics &&
           service_telemetry == opts.ServiceTelemetry;
  }
};

// The self-telemetry components: every entry but the resource processor (which names the
// collector) depends only on the other options, so those are written once per thread and set of
// options and copied in.
void PutSelfTelemetry(OtelText& t, const SelfTelemetryOpts& opts) {
  thread_local SelfTelemetryText memo;
  if (!memo.For(opts, t.step)) {
    memo = SelfTelemetryText();
    OtelText scratch;
    scratch.step = t.step;
    WriteSelfTelemetry(scratch, opts);
    for (auto section :
         {&OtelText::receivers, &OtelText::processors, &OtelText::connectors, &OtelText::exporters,
          &OtelText::extensions, &OtelText::pipelines, &OtelText::service_rest}) {
      for (auto& [id, text] : scratch.*section) {
        if (section == &OtelText::processors && id == kSelfTelemetryResourceProcessor) continue;
        memo.entries.push_back({section, id, std::move(text)});
      }
    }
    memo.step = t.step;
    memo.server_url = opts.ServerURL;
    memo.environment = opts.Environment;
    memo.interval = opts.Interval;
    memo.host_metrics = opts.HostMetrics;
    memo.service_telemetry = opts.ServiceTelemetry;
    memo.filled = true;
  }
  for (const auto& e : memo.entries) (t.*e.section)[e.id] = e.text;
  t.Put(t.processors, kSelfTelemetryResourceProcessor, SelfTelemetryResourceConfig(opts));
}

// The whole file: the header, then the sections (in ascending order when sorted, as the
// self-telemetry injection writes them) and the service.
std::string Assemble(const OtelText& t, bool sorted) {
  size_t size = 256;
  for (const auto* section : {&t.receivers, &t.processors, &t.connectors, &t.exporters,
                              &t.extensions, &t.pipelines, &t.service_rest}) {
    for (const auto& [id, text] : *section) size += text.size();
  }
  std::string text;
  text.reserve(size);
  text += kGeneratedHeader;
  text += "\n\n";
  if (sorted) {
    AppendSection(text, "connectors", t.connectors);
    AppendSection(text, "exporters", t.exporters);
    AppendSection(text, "extensions", t.extensions);
    AppendSection(text, "processors", t.processors);
    AppendSection(text, "receivers", t.receivers);
  } else {
    AppendSection(text, "receivers", t.receivers);
    AppendSection(text, "processors", t.processors);
    AppendSection(text, "connectors", t.connectors);
    AppendSection(text, "exporters", t.exporters);
    AppendSection(text, "extensions", t.extensions);
  }
  // service: "pipelines" and the other service keys in ascending order.
  text += "service:\n";
  auto rest = t.service_rest.begin();
  for (; rest != t.service_rest.end() && rest->first < "pipelines"; ++rest) text += rest->second;
  Pad(text, t.step);
  text += t.pipelines.empty() ? "pipelines: {}\n" : "pipelines:\n";
  for (const auto& [id, e] : t.pipelines) text += e;
  for (; rest != t.service_rest.end(); ++rest) text += rest->second;
  return text;
}

}  // namespace

GenerateResult GenerateOtel(const Inputs& in, const SelfTelemetryOpts& opts) {
  const std::vector<ChainRoute> chain = BuildChain(in);
  const bool inject = opts.shouldInject();
  OtelText t;
  // With self telemetry the document is written the way the injection writes it: four-space
  // steps and every key, the top-level ones included, in ascending order.
  t.step = inject ? 4 : 2;

  const std::map<std::string, std::string> exporter_of = PutExporters(t, in);
  if (!t.extensions.empty()) {
    // The collector starts only the extensions the service lists.
    std::vector<std::string> ids;
    for (const auto& [id, text] : t.extensions) ids.push_back(id);
    std::string& e = t.service_rest["extensions"];
    Pad(e, t.step);
    e += "extensions: ";
    AppendIds(e, ids);
  }
  const SourceSet sources = UsableSources(t, in);
  const Flow flow = PlanFlow(chain, exporter_of, sources.signals);
  PutSources(t, sources, chain, flow);
  PutRoutes(t, in, chain, flow);
  PutConnectorsAndIdle(t, inject && opts.HostMetrics);
  if (inject) PutSelfTelemetry(t, opts);
  std::string text = Assemble(t, inject);

  GenerateResult res;
  res.Format = "otel-yaml";
  res.Config = text;
  res.Files["config.yaml"] = std::move(text);
  res.ActivationCount = static_cast<int64_t>(in.sources.size());
  res.DestCount = static_cast<int64_t>(in.dests.size());
  res.RouteCount = static_cast<int64_t>(in.routes.size());
  return res;
}

}  // namespace dovretan::configgen
