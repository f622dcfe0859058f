// The Grafana Alloy form of a collector's configuration.
#include "server/internal/configgen/alloy.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/hash.h"
#include "server/internal/configgen/alloy_validator.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/route_filter.h"
#include "server/internal/dryrun/ottl.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {

namespace {

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsAlloyIdent(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z') || s[0] == '_')) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

const std::string& AlloyName(const std::string& key) {
  if (!IsAlloyIdent(key)) {
    throw Error::InvalidArgument("configuration key " + Quote(key) +
                                 " is not allowed here: use letters, digits and _");
  }
  return key;
}

std::string Q(std::string_view s) { return Quote(s); }

const Value* Member(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The text of a setting (a non-text value in its default text form), or "" when absent/empty.
std::string Text(const Value& map, const char* key) {
  const Value* v = Member(map, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : DefaultText(*v);
}

// A line `<I><name> = <quoted text>` when the setting is a non-empty text.
void TextLine(std::vector<std::string>& lines, const std::string& I, const std::string& name,
              const Value& map, const char* key) {
  if (std::string t = Text(map, key); !t.empty()) lines.push_back(I + name + " = " + Q(t));
}

// The texts of a list setting (each element's default text form); fallback when not a list.
std::vector<std::string> TextList(const Value& map, const char* key,
                                  std::vector<std::string> fallback) {
  const Value* v = Member(map, key);
  if (v == nullptr || !v->is_array()) return fallback;
  std::vector<std::string> out;
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : DefaultText(e));
  return out;
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> parts;
  for (const auto& e : items) parts.push_back(Q(e));
  return "[" + Join(parts, ", ") + "]";
}

// A map of texts as an Alloy object, one entry per line ("" for an absent or empty map).
std::string MapAttr(const std::string& I, const std::string& name, const Value* m) {
  if (m == nullptr || !m->is_object() || m->empty()) return "";
  std::vector<std::string> lines = {"\n" + I + name + " = {"};
  for (auto it = m->begin(); it != m->end(); ++it)
    lines.push_back(I + "  " + Q(it.key()) + " = " + Q(DefaultText(it.value())) + ",");
  lines.push_back(I + "}");
  return Join(lines, "\n");
}

std::string HeadersAttr(const Value& o, const std::string& I) {
  return MapAttr(I, "headers", Member(o, "headers"));
}

// The TLS block of an otelcol client from the `tls` settings.
std::string TlsBlock(const Value& o, const std::string& I) {
  const Value* tls = Member(o, "tls");
  if (tls == nullptr || !tls->is_object()) return "";
  std::vector<std::string> lines;
  for (const char* key : {"insecure", "insecure_skip_verify"}) {
    if (const Value* v = Member(*tls, key); v != nullptr && v->is_boolean())
      lines.push_back(I + "  " + key + " = " + FormatAlloyValue(*v));
  }
  for (const char* key : {"ca_file", "cert_file", "key_file", "server_name"})
    TextLine(lines, I + "  ", key, *tls, key);
  if (lines.empty()) return "";
  return "\n" + I + "tls {\n" + Join(lines, "\n") + "\n" + I + "}";
}

// The password of a basic_auth setting: the text, else the environment variable it names.
std::string PasswordExpr(const Value& auth) {
  if (std::string pw = Text(auth, "password"); !pw.empty()) return Q(pw);
  if (std::string env = Text(auth, "password_env"); !env.empty()) return "sys.env(" + Q(env) + ")";
  return Q("");
}

bool HasBasicAuth(const Value& o) {
  const Value* auth = Member(o, "basic_auth");
  return auth != nullptr && !Text(*auth, "username").empty();
}

// The Loki / Prometheus style basic_auth block inside an endpoint.
std::string EndpointBasicAuth(const Value& o) {
  if (!HasBasicAuth(o)) return "";
  const Value& auth = *Member(o, "basic_auth");
  return "\n    basic_auth {\n      username = " + Q(Text(auth, "username")) +
         "\n      password = " + PasswordExpr(auth) + "\n    }";
}

// An otelcol.auth.basic component for an otelcol exporter's client.
std::string AuthComponent(const std::string& label, const std::string& user,
                          const std::string& password_expr) {
  return "otelcol.auth.basic " + Q(label) + " {\n  client_auth {\n    username = " + Q(user) +
         "\n    password = " + password_expr + "\n  }\n}\n\n";
}

// The Prometheus-style TLS block of a remote-write endpoint (no "disable TLS" there: the URL's
// scheme decides).
std::string TlsConfigBlock(const Value& o) {
  const Value* tls = Member(o, "tls");
  if (tls == nullptr || !tls->is_object()) return "";
  std::vector<std::string> lines;
  for (const char* key : {"ca_file", "cert_file", "key_file", "server_name"})
    TextLine(lines, "      ", key, *tls, key);
  if (const Value* v = Member(*tls, "insecure_skip_verify"); v != nullptr && v->is_boolean())
    lines.push_back("      insecure_skip_verify = " + FormatAlloyValue(*v));
  if (lines.empty()) return "";
  return "\n    tls_config {\n" + Join(lines, "\n") + "\n    }";
}

void AppendBody(std::vector<std::string>& lines, const Value& map, const std::string& I);

void AppendBlockLines(std::vector<std::string>& lines, const std::string& key, const Value& map,
                      const std::string& I) {
  lines.push_back(I + AlloyName(key) + " {");
  AppendBody(lines, map, I + "  ");
  lines.push_back(I + "}");
}

bool IsBlockList(const Value& v) {
  return v.is_array() && !v.empty() &&
         std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_object(); });
}

void AppendBody(std::vector<std::string>& lines, const Value& map, const std::string& I) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Value& v = it.value();
    if (v.is_null()) continue;
    if (v.is_object()) {
      AppendBlockLines(lines, it.key(), v, I);
    } else if (IsBlockList(v)) {
      for (const auto& e : v) AppendBlockLines(lines, it.key(), e, I);  // a repeated block
    } else {
      lines.push_back(I + AlloyName(it.key()) + " = " + FormatAlloyValue(v));
    }
  }
}

// Host metrics scrapers and the node exporter collectors that read the same figures.
const std::map<std::string, std::string>& UnixCollectors() {
  static const std::map<std::string, std::string> m = {
      {"cpu", "cpu"},           {"memory", "meminfo"},
      {"disk", "diskstats"},    {"filesystem", "filesystem"},
      {"network", "netdev"},    {"load", "loadavg"},
      {"process", "processes"}, {"paging", "vmstat"}};
  return m;
}

// The transport of a syslog source ("tcp" or "udp") and its message format.
std::string SyslogTransport(const Value& o) {
  for (const char* key : {"transport", "protocol"}) {
    const std::string t = Text(o, key);
    if (t == "tcp" || t == "udp") return t;
  }
  return "tcp";
}
std::string SyslogFormat(const Value& o) {
  for (const char* key : {"format", "syslog_format", "protocol"}) {
    const std::string f = Text(o, key);
    if (f == "rfc3164" || f == "rfc5424") return f;
  }
  return "rfc5424";
}

// The endpoints an otlp source listens on: gRPC and HTTP. A source that names one protocol's
// endpoint gets only that protocol; one that names neither gets both.
std::pair<std::string, std::string> OtlpEndpoints(const Value& o) {
  std::string grpc = Text(o, "grpc_endpoint"), http = Text(o, "http_endpoint");
  if (grpc.empty() && http.empty()) {
    grpc = Text(o, "endpoint");
    if (grpc.empty()) grpc = "0.0.0.0:4317";
    http = "0.0.0.0:4318";
  }
  return {grpc, http};
}

std::string Or(std::string s, const char* fallback) { return s.empty() ? fallback : s; }

std::string ComponentOfRef(const std::string& ref) {
  // "<component>.<label>.<export>"
  const size_t last = ref.rfind('.');
  const size_t label = ref.rfind('.', last - 1);
  return ref.substr(0, label);
}

std::string OttlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Logs a processor left out, or settings of it left out, once per process for each template
// and problem: every generation meets the same templates, and one line tells the operator.
void WarnProcessorOnce(const char* msg, const ResolvedProcessor& p, const std::string& why) {
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (warned.size() >= 4096) warned.clear();
    if (!warned.insert(p.templateSlug + '\n' + why).second) return;
  }
  logging::Warn(msg, {{"template", p.templateSlug}, {"order", p.order}, {"error", why}});
}

// Logs the settings of an activation that the Alloy form does not write, once per process for
// each activation and list.
void WarnUnwrittenOnce(const char* what, const std::string& id,
                       const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  const std::string list = Join(keys, ", ");
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (warned.size() >= 4096) warned.clear();
    if (!warned.insert(id + '\n' + list).second) return;
  }
  logging::Warn("Settings not written into the Alloy configuration",
                {{"kind", what},
                 {"activation", id},
                 {"settings", list},
                 {"error", "Alloy has no counterpart for them"}});
}

std::string FilterBlocks(const OutputFilterExprs& f) {
  std::string text = "  error_mode = \"ignore\"";
  if (!f.logRecord.empty())
    text += "\n  logs {\n    log_record = " + QuoteOttlList(f.logRecord) + "\n  }";
  if (!f.metric.empty() || !f.datapoint.empty()) {
    text += "\n  metrics {";
    if (!f.metric.empty()) text += "\n    metric = " + QuoteOttlList(f.metric);
    if (!f.datapoint.empty()) text += "\n    datapoint = " + QuoteOttlList(f.datapoint);
    text += "\n  }";
  }
  if (!f.span.empty()) text += "\n  traces {\n    span = " + QuoteOttlList(f.span) + "\n  }";
  return text;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string FormatAlloyValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::boolean:
      return DefaultText(v);
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d) && std::fabs(d) < 9223372036854775808.0 && d == std::trunc(d)) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return GoFormatFloat(d);
    }
    case Value::value_t::string:
      return Q(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(FormatAlloyValue(e));
      return "[" + Join(parts, ", ") + "]";
    }
    case Value::value_t::object: {
      std::vector<std::string> parts;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string key = IsAlloyIdent(it.key()) ? it.key() : Q(it.key());
        parts.push_back(key + " = " + FormatAlloyValue(it.value()));
      }
      return "{" + Join(parts, ", ") + "}";
    }
    default:
      return "null";
  }
}

std::string QuoteOttlList(const std::vector<std::string>& conditions) {
  std::vector<std::string> parts;
  for (const auto& c : conditions) parts.push_back(Q(c));
  return "[" + Join(parts, ", ") + "]";
}

std::vector<std::string> FormatAlloyConfigLines(const Value& config, std::string I) {
  if (I.empty()) I = "  ";
  std::vector<std::string> lines;
  if (config.is_object()) AppendBody(lines, config, I);
  return lines;
}

std::string AlloyOutputBlock(const std::vector<std::string>& signals,
                             const std::vector<std::string>& targets, std::string I) {
  if (targets.empty()) return "";
  if (I.empty()) I = "  ";
  std::vector<std::string> lines = {I + "output {"};
  const std::string joined = Join(targets, ", ");
  for (const auto& sig : AllSignals()) {
    if (std::find(signals.begin(), signals.end(), sig) != signals.end()) {
      lines.push_back(I + "  " + sig + " = [" + joined + "]");
    }
  }
  lines.push_back(I + "}");
  return "\n" + Join(lines, "\n");
}

std::vector<std::string>* SignalTargets::Get(std::string_view signal) {
  if (signal == "logs") return &lists[0];
  if (signal == "metrics") return &lists[1];
  if (signal == "traces") return &lists[2];
  return nullptr;
}
const std::vector<std::string>* SignalTargets::Get(std::string_view signal) const {
  return const_cast<SignalTargets*>(this)->Get(signal);
}
bool SignalTargets::empty() const {
  return std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
}

std::string AlloySignalOutputBlock(const SignalTargets& targets) {
  static const char* const kNames[] = {"logs", "metrics", "traces"};
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    const auto& list = targets.lists[i];
    if (list.empty()) continue;
    out += out.empty() ? "\n  output {\n    " : "\n    ";
    out += kNames[i];
    out += " = [";
    for (size_t j = 0; j < list.size(); ++j) {
      if (j > 0) out += ", ";
      out += list[j];
    }
    out += ']';
  }
  return out.empty() ? "\n  output {}" : out + "\n  }";
}

// ---------------------------------------------------------------------------------------------
// Sources.

std::vector<std::string> AlloyUnwrittenSettings(const char* what, const std::string& type,
                                                const Value& o) {
  using Keys = std::set<std::string, std::less<>>;
  static const std::map<std::string, Keys, std::less<>> kSources = {
      {"otlp", {"grpc_endpoint", "http_endpoint", "endpoint"}},
      {"syslog", {"listen_address", "protocol", "transport", "format", "syslog_format"}},
      {"filelog", {"include", "exclude", "multiline"}},
      {"tcplog", {"listen_address", "max_log_size"}},
      {"udplog", {"listen_address"}},
      {"fluentforward", {"endpoint", "listen_address"}},
      {"hostmetrics", {"collection_interval", "scrapers"}},
      {"prometheus", {"targets", "scrape_interval", "metrics_path"}},
      {"journald", {"units"}},
      {"windowseventlog", {"channel"}}};
  static const std::map<std::string, Keys, std::less<>> kDests = {
      {"file", {"path"}},
      {"loki", {"endpoint", "tenant_id", "labels", "headers", "basic_auth"}},
      {"otlp", {"endpoint", "headers", "basic_auth", "tls", "compression", "timeout"}},
      {"otlphttp", {"endpoint", "headers", "basic_auth", "tls", "compression", "timeout"}},
      {"prometheusremotewrite", {"endpoint", "external_labels", "tls", "headers", "basic_auth"}},
      {"debug", {"verbosity"}},
      {"kafka", {"brokers", "topic", "encoding", "auth", "protocol_version"}},
      {"datadog", {"api_key", "site", "hostname", "tags"}},
      {"splunk_hec", {"endpoint", "token", "index", "source", "sourcetype", "tls"}},
      {"grafanacloud",
       {"otlp_endpoint", "instance_id", "api_token", "api_token_env", "compression"}}};
  std::vector<std::string> out;
  const auto& table = std::string_view(what) == "source" ? kSources : kDests;
  auto row = table.find(type);
  if (row == table.end() || !o.is_object()) return out;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->is_null()) continue;
    if (!row->second.count(it.key())) out.push_back(it.key());
  }
  // A remote-write endpoint has no "disable TLS" switch: its URL's scheme decides.
  if (type == "prometheusremotewrite") {
    if (const Value* tls = Member(o, "tls"); tls != nullptr && Member(*tls, "insecure") != nullptr)
      out.push_back("tls.insecure");
  }
  return out;
}

std::string AlloySourceUnsupported(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "otlp",          "syslog",      "filelog",    "tcplog",   "udplog",
      "fluentforward", "hostmetrics", "prometheus", "journald", "windowseventlog"};
  if (kTypes.count(type)) return "";
  return "Alloy has no receiver for sources of type " + Q(type);
}

std::vector<ReceiverBind> AlloySourceBinds(const std::string& type, const std::string& label,
                                           const Value& o) {
  std::vector<std::pair<const char*, std::string>> addrs;  // transport, address
  if (type == "otlp") {
    auto [grpc, http] = OtlpEndpoints(o);
    if (!grpc.empty()) addrs.emplace_back("tcp", grpc);
    if (!http.empty()) addrs.emplace_back("tcp", http);
  } else if (type == "syslog") {
    addrs.emplace_back(SyslogTransport(o) == "udp" ? "udp" : "tcp",
                       Or(Text(o, "listen_address"), "0.0.0.0:514"));
  } else if (type == "tcplog") {
    addrs.emplace_back("tcp", Or(Text(o, "listen_address"), "0.0.0.0:5140"));
  } else if (type == "udplog") {
    addrs.emplace_back("udp", Or(Text(o, "listen_address"), "0.0.0.0:5140"));
  } else if (type == "fluentforward") {
    std::string ep = Text(o, "endpoint");
    addrs.emplace_back("tcp", ep.empty() ? Or(Text(o, "listen_address"), "0.0.0.0:8006") : ep);
  }
  std::vector<ReceiverBind> out;
  for (const auto& [transport, addr] : addrs) {
    for (auto& b : ReceiverBinds(label, Value{{transport, {{"listen_address", addr}}}}))
      out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> AlloyReceiverBody(const std::string& type, const std::string& /*label*/,
                                           const Value& o) {
  if (type == "otlp") {
    auto [grpc, http] = OtlpEndpoints(o);
    std::vector<std::string> lines;
    if (!grpc.empty()) {
      lines.insert(lines.end(), {"  grpc {", "    endpoint = " + Q(grpc), "  }"});
    }
    if (!http.empty()) {
      lines.insert(lines.end(), {"  http {", "    endpoint = " + Q(http), "  }"});
    }
    return lines;
  }
  if (type == "syslog") {
    return {"  protocol = " + Q(SyslogFormat(o)), "  " + SyslogTransport(o) + " {",
            "    listen_address = " + Q(Or(Text(o, "listen_address"), "0.0.0.0:514")), "  }"};
  }
  if (type == "tcplog") {
    std::vector<std::string> lines = {"  listen_address = " +
                                      Q(Or(Text(o, "listen_address"), "0.0.0.0:5140"))};
    TextLine(lines, "  ", "max_log_size", o, "max_log_size");
    return lines;
  }
  if (type == "fluentforward") {
    std::string ep = Text(o, "endpoint");
    if (ep.empty()) ep = Or(Text(o, "listen_address"), "0.0.0.0:8006");
    return {"  endpoint = " + Q(ep)};
  }
  if (type == "filelog") {
    std::vector<std::string> lines = {"  include = " +
                                      QuotedList(TextList(o, "include", {"/var/log/*.log"}))};
    if (auto ex = TextList(o, "exclude", {}); !ex.empty())
      lines.push_back("  exclude = " + QuotedList(ex));
    if (const Value* m = Member(o, "multiline"); m != nullptr) {
      if (std::string p = Text(*m, "line_start_pattern"); !p.empty())
        lines.insert(lines.end(), {"  multiline {", "    line_start_pattern = " + Q(p), "  }"});
    }
    return lines;
  }
  return {};
}

std::string AlloySourceComponents(const std::string& type, const std::string& label, const Value& o,
                                  const std::string& output) {
  const std::string L = Q(label);
  auto otel_receiver = [&](const std::string& kind, const std::vector<std::string>& lines) {
    std::string body = Join(lines, "\n");
    return "otelcol.receiver." + kind + " " + L + " {" + (body.empty() ? "" : "\n" + body) +
           output + "\n}";
  };
  if (type == "prometheus" || type == "hostmetrics") {
    const std::string forward = "[otelcol.receiver.prometheus." + label + ".receiver]";
    std::string text;
    std::string targets;
    std::vector<std::string> extra;
    if (type == "hostmetrics") {
      std::vector<std::string> collectors;
      for (const auto& s :
           TextList(o, "scrapers", {"cpu", "memory", "disk", "filesystem", "network"})) {
        auto it = UnixCollectors().find(s);
        if (it != UnixCollectors().end() && !Has(collectors, it->second))
          collectors.push_back(it->second);
      }
      text = "prometheus.exporter.unix " + L + " {\n  set_collectors = " + QuotedList(collectors) +
             "\n}\n\n";
      targets = "prometheus.exporter.unix." + label + ".targets";
      extra.push_back("  scrape_interval = " + Q(Or(Text(o, "collection_interval"), "60s")));
    } else {
      std::vector<std::string> ts;
      for (const auto& t : TextList(o, "targets", {"localhost:9090"}))
        ts.push_back("{\"__address__\" = " + Q(t) + "}");
      if (ts.empty()) ts.push_back("{\"__address__\" = \"localhost:9090\"}");
      targets = "[" + Join(ts, ", ") + "]";
      TextLine(extra, "  ", "scrape_interval", o, "scrape_interval");
      TextLine(extra, "  ", "metrics_path", o, "metrics_path");
    }
    text += "prometheus.scrape " + L + " {\n  targets = " + targets + "\n" +
            (extra.empty() ? "" : Join(extra, "\n") + "\n") + "  forward_to = " + forward +
            "\n}\n\n";
    return text + otel_receiver("prometheus", {});
  }
  if (type == "journald" || type == "windowseventlog" || type == "udplog") {
    const std::string forward = "[otelcol.receiver.loki." + label + ".receiver]";
    std::string text;
    if (type == "journald") {
      // Journal matches are all required at once: one reader per unit.
      const std::vector<std::string> units = TextList(o, "units", {});
      for (size_t i = 0; i < std::max<size_t>(units.size(), 1); ++i) {
        const std::string l = units.size() > 1 ? label + "_unit" + std::to_string(i) : label;
        text += "loki.source.journal " + Q(l) + " {\n" +
                (units.empty() ? "" : "  matches    = " + Q("_SYSTEMD_UNIT=" + units[i]) + "\n") +
                "  forward_to = " + forward + "\n}\n\n";
      }
    } else if (type == "windowseventlog") {
      text = "loki.source.windowsevent " + L +
             " {\n  eventlog_name = " + Q(Or(Text(o, "channel"), "Application")) +
             "\n  forward_to    = " + forward + "\n}\n\n";
    } else {
      text = "loki.source.syslog " + L + " {\n  listener {\n    address       = " +
             Q(Or(Text(o, "listen_address"), "0.0.0.0:5140")) +
             "\n    protocol      = \"udp\"\n    syslog_format = \"raw\"\n  }\n  forward_to = " +
             forward + "\n}\n\n";
    }
    return text + otel_receiver("loki", {});
  }
  return otel_receiver(type, AlloyReceiverBody(type, label, o));
}

// ---------------------------------------------------------------------------------------------
// Destinations.

std::string AlloyExporterUnsupported(const std::string& type, const Value& o) {
  static const std::set<std::string> kTypes = {
      "file",  "loki",  "otlp",    "otlphttp",   "prometheusremotewrite",
      "debug", "kafka", "datadog", "splunk_hec", "grafanacloud"};
  if (!kTypes.count(type)) return "Alloy has no exporter for destinations of type " + Q(type);
  if (type == "datadog" && Text(o, "api_key").empty())
    return "a Datadog API key (api_key) is required";
  if (type == "splunk_hec" && Text(o, "token").empty())
    return "a Splunk HEC token (token) is required";
  if (type == "otlp" && HasBasicAuth(o)) {
    const Value* tls = Member(o, "tls");
    const Value* insecure = tls != nullptr ? Member(*tls, "insecure") : nullptr;
    if (insecure != nullptr && insecure->is_boolean() && insecure->get<bool>())
      return "basic authentication needs TLS: gRPC sends no credentials over a plaintext "
             "channel (tls.insecure)";
  }
  return "";
}

std::string AlloyExporterGenerator(const std::string& type, const std::string& label,
                                   const Value& o) {
  const std::string L = Q(label);
  if (type == "file") {
    return "otelcol.exporter.file " + L +
           " {\n  path = " + Q(StringOr(o, "path", "/tmp/otel-output.json")) + "\n}";
  }
  if (type == "loki") {
    std::string tenant = StringOr(o, "tenant_id", "");
    return "otelcol.exporter.loki " + L + " {\n  forward_to = [loki.write." + label +
           ".receiver]\n}\n\nloki.write " + L + " {" +
           MapAttr("  ", "external_labels", Member(o, "labels")) + "\n  endpoint {\n    url = " +
           Q(StringOr(o, "endpoint", "http://localhost:3100/loki/api/v1/push")) +
           (tenant.empty() ? "" : "\n    tenant_id = " + Q(tenant)) + EndpointBasicAuth(o) +
           HeadersAttr(o, "    ") + "\n  }\n}";
  }
  if (type == "otlp" || type == "otlphttp") {
    const std::string def = type == "otlp" ? "localhost:4317" : "http://localhost:4318";
    std::string auth, auth_line;
    if (HasBasicAuth(o)) {
      const Value& a = *Member(o, "basic_auth");
      auth = AuthComponent(label, Text(a, "username"), PasswordExpr(a));
      auth_line = "\n    auth = otelcol.auth.basic." + label + ".handler";
    }
    const std::string timeout = Text(o, "timeout");
    std::vector<std::string> client;
    TextLine(client, "    ", "compression", o, "compression");
    if (type == "otlphttp") TextLine(client, "    ", "timeout", o, "timeout");
    return auth + "otelcol.exporter." + type + " " + L + " {" +
           (type == "otlp" && !timeout.empty() ? "\n  timeout = " + Q(timeout) : "") +
           "\n  client {\n    endpoint = " + Q(StringOr(o, "endpoint", def)) +
           (client.empty() ? "" : "\n" + Join(client, "\n")) + auth_line + TlsBlock(o, "    ") +
           HeadersAttr(o, "    ") + "\n  }\n}";
  }
  if (type == "prometheusremotewrite") {
    return "otelcol.exporter.prometheus " + L + " {\n  forward_to = [prometheus.remote_write." +
           label + ".receiver]\n}\n\nprometheus.remote_write " + L + " {" +
           MapAttr("  ", "external_labels", Member(o, "external_labels")) +
           "\n  endpoint {\n    url = " +
           Q(StringOr(o, "endpoint", "http://localhost:9090/api/v1/write")) + EndpointBasicAuth(o) +
           HeadersAttr(o, "    ") + TlsConfigBlock(o) + "\n  }\n}";
  }
  if (type == "debug") {
    return "otelcol.exporter.debug " + L +
           " {\n  verbosity = " + Q(StringOr(o, "verbosity", "detailed")) + "\n}";
  }
  if (type == "kafka") {
    std::string auth;
    if (const Value* a = Member(o, "auth"); a != nullptr && a->is_object()) {
      std::vector<std::string> sasl;
      TextLine(sasl, "      ", "mechanism", *a, "mechanism");
      TextLine(sasl, "      ", "username", *a, "username");
      TextLine(sasl, "      ", "password", *a, "password");
      if (!sasl.empty())
        auth = "\n  authentication {\n    sasl {\n" + Join(sasl, "\n") + "\n    }\n  }";
    }
    return "otelcol.exporter.kafka " + L +
           " {\n  protocol_version = " + Q(StringOr(o, "protocol_version", "2.1.0")) +
           "\n  brokers          = " + QuotedList(TextList(o, "brokers", {"localhost:9092"})) +
           "\n  topic            = " + Q(StringOr(o, "topic", "otlp_spans")) +
           "\n  encoding         = " + Q(StringOr(o, "encoding", "otlp_proto")) + auth + "\n}";
  }
  if (type == "datadog") {
    std::string text = "otelcol.exporter.datadog " + L + " {";
    if (std::string h = Text(o, "hostname"); !h.empty()) text += "\n  hostname = " + Q(h);
    text += "\n  api {\n    api_key = " + Q(Text(o, "api_key")) +
            "\n    site    = " + Q(StringOr(o, "site", kDefaultDatadogSite)) + "\n  }";
    if (auto tags = TextList(o, "tags", {}); !tags.empty())
      text += "\n  host_metadata {\n    tags = " + QuotedList(tags) + "\n  }";
    return text + "\n}";
  }
  if (type == "splunk_hec") {
    std::vector<std::string> splunk = {"    token = " + Q(Text(o, "token"))};
    for (const char* key : {"index", "source", "sourcetype"}) TextLine(splunk, "    ", key, o, key);
    std::string skip;
    if (const Value* tls = Member(o, "tls"); tls != nullptr) {
      if (const Value* v = Member(*tls, "insecure_skip_verify"); v != nullptr && v->is_boolean())
        skip = "\n    insecure_skip_verify = " + FormatAlloyValue(*v);
    }
    return "otelcol.exporter.splunkhec " + L + " {\n  splunk {\n" + Join(splunk, "\n") +
           "\n  }\n  client {\n    endpoint = " +
           Q(StringOr(o, "endpoint", "https://localhost:8088/services/collector")) + skip +
           "\n  }\n}";
  }
  if (type == "grafanacloud") {
    const std::string endpoint = StringOr(o, "otlp_endpoint", kDefaultGrafanaCloudOTLP);
    const std::string instance = StringOr(o, "instance_id", "");
    const std::string token = StringOr(o, "api_token", "");
    std::string compression;
    if (std::string c = Text(o, "compression"); !c.empty())
      compression = "\n    compression = " + Q(c);
    if (!token.empty()) {
      return "otelcol.exporter.otlphttp " + L + " {\n  client {\n    endpoint = " + Q(endpoint) +
             compression + "\n    headers = {\n      \"Authorization\" = " +
             Q("Basic " + Base64Encode(instance + ":" + token)) + ",\n    }\n  }\n}";
    }
    const std::string auth = "grafana_" + label;
    return AuthComponent(
               auth, instance,
               "sys.env(" + Q(StringOr(o, "api_token_env", "GRAFANA_CLOUD_API_TOKEN")) + ")") +
           "otelcol.exporter.otlphttp " + L + " {\n  client {\n    endpoint = " + Q(endpoint) +
           compression + "\n    auth = otelcol.auth.basic." + auth + ".handler\n  }\n}";
  }
  return "otelcol.exporter." + type + " " + L + " {}";
}

std::string AlloyExporterRef(const std::string& type, const std::string& label) {
  std::string block = type == "splunk_hec"              ? "otelcol.exporter.splunkhec"
                      : type == "grafanacloud"          ? "otelcol.exporter.otlphttp"
                      : type == "prometheusremotewrite" ? "otelcol.exporter.prometheus"
                                                        : "otelcol.exporter." + type;
  return block + "." + label + ".input";
}

std::vector<std::string> AlloyExporterSignals(const std::string& type) {
  const std::vector<std::string>& accepts =
      AlloyInputSignals(ComponentOfRef(AlloyExporterRef(type, "x")));
  const std::vector<std::string>* table = ExporterSignals(type);
  std::vector<std::string> out;
  for (const auto& s : accepts) {
    if (table == nullptr || Has(*table, s)) out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Processors.

bool AlloyProcessorConfig(const std::string& type, const Value& config, Value& out,
                          std::vector<std::string>& dropped) {
  const std::string component = "otelcol.processor." + type;
  if (!AlloyComponentExists(component)) return false;
  out = Value::object();
  if (!config.is_object()) return true;
  for (auto it = config.begin(); it != config.end(); ++it) {
    std::string key = it.key();
    Value v = it.value();
    if (type == "attributes" && key == "actions") key = "action";
    if (type == "tail_sampling" && key == "policies") key = "policy";
    if (type == "memory_limiter" && (key == "limit_mib" || key == "spike_limit_mib") &&
        v.is_number()) {
      key = key == "limit_mib" ? "limit" : "spike_limit";
      v = FormatAlloyValue(v) + "MiB";
    }
    if (type == "resourcedetection" && key == "detectors" && v.is_array()) {
      Value names = Value::array();
      std::set<std::string> seen;
      for (const auto& d : v) {
        std::string n = d.is_string() ? d.get<std::string>() : DefaultText(d);
        if (n == "aws") n = "ec2";
        if (n == "k8snode") n = "kubernetes_node";
        if (seen.insert(n).second) names.push_back(n);
      }
      v = names;
    }
    if (type == "redaction" && v.is_string()) {
      // Pattern and key lists are often typed one per line.
      static const std::set<std::string> kLists = {"allowed_keys",         "allowed_values",
                                                   "blocked_key_patterns", "blocked_values",
                                                   "ignored_key_patterns", "ignored_keys"};
      if (kLists.count(key)) {
        Value list = Value::array();
        std::string line;
        std::istringstream in(v.get<std::string>());
        while (std::getline(in, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!line.empty()) list.push_back(line);
        }
        v = list;
      }
    }
    if (type == "transform" && v.is_array() &&
        (key == "log_statements" || key == "metric_statements" || key == "trace_statements")) {
      // Plain statement texts become one group in the context they name (or the signal's own).
      Value groups = Value::array(), plain = Value::array();
      for (const auto& e : v) (e.is_string() ? plain : groups).push_back(e);
      if (!plain.empty()) {
        const char* def = key == "log_statements"      ? "log"
                          : key == "metric_statements" ? "datapoint"
                                                       : "span";
        auto inferred = dryrun::ottl::InferContext(plain[0].get<std::string>());
        groups.push_back({{"context", inferred ? std::string(dryrun::ottl::ContextName(*inferred))
                                               : std::string(def)},
                          {"statements", plain}});
      }
      v = groups;
    }
    if (v.is_null()) continue;
    if (!AlloyTakesSetting(component, key)) {
      dropped.push_back(it.key());
      continue;
    }
    out[key] = std::move(v);
  }
  return true;
}

std::string AlloyRouteFilterBody(const std::string& condition, bool match) {
  const std::shared_ptr<const RouteFilterPlan> plan = PlanRouteFilter(condition);
  std::string text = "  error_mode = \"ignore\"";
  for (size_t k = 0; k < plan->lists.size(); ++k) {
    const RouteFilterPlan::List& l = plan->lists[k];
    text += "\n  " + AllSignals()[k] + " {\n    " + l.key + " = [" + Q(match ? l.match : l.skip) +
            "]\n  }";
  }
  return text;
}

namespace {

// The Alloy text of one resolved processor: whether Alloy has it, its body lines and the
// signals its component takes.
struct StageText {
  bool supported = false;
  std::string body;
  const std::vector<std::string>* accepts = nullptr;
};

StageText RenderStage(const ResolvedProcessor& p) {
  StageText st;
  Value config;
  std::vector<std::string> dropped;
  if (!AlloyProcessorConfig(p.type, p.config, config, dropped)) {
    WarnProcessorOnce("Processor left out of the generated configuration", p,
                      "Alloy has no processor of type " + Q(p.type));
    return st;
  }
  if (!dropped.empty()) {
    WarnProcessorOnce("Processor settings left out of the generated configuration", p,
                      "otelcol.processor." + p.type + " has no setting " + Join(dropped, ", "));
  }
  st.supported = true;
  st.body = Join(FormatAlloyConfigLines(config, "  "), "\n");
  st.accepts = &AlloyInputSignals("otelcol.processor." + p.type);
  return st;
}

// The stage texts of a resolved list, kept with the list (so its address names it) in a bounded
// memo: the collectors of a batch share lists.
std::shared_ptr<const std::vector<StageText>> StageTexts(
    const std::shared_ptr<const std::vector<ResolvedProcessor>>& list) {
  using Entry = std::pair<std::shared_ptr<const std::vector<ResolvedProcessor>>,
                          std::shared_ptr<const std::vector<StageText>>>;
  static std::mutex mu;
  static std::unordered_map<const void*, Entry> memo;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (auto it = memo.find(list.get()); it != memo.end()) return it->second.second;
  }
  auto texts = std::make_shared<std::vector<StageText>>();
  for (const auto& p : *list) texts->push_back(RenderStage(p));
  std::lock_guard lock(mu);
  if (memo.size() >= 256) memo.clear();
  memo.emplace(list.get(), Entry{list, texts});
  return texts;
}

}  // namespace

std::pair<SignalTargets, std::map<std::string, std::string>> RenderPipelineProcessors(
    const models::Pipeline& pipeline,
    const std::shared_ptr<const std::vector<ResolvedProcessor>>& resolved_list,
    const std::vector<std::string>& signals, const SignalTargets& dests, const std::string& r8,
    const SharedMap<models::ProcessorTemplate>& templates) {
  std::map<std::string, std::string> files;
  if (pipeline.processors.empty()) return {{}, files};
  const std::string P = "route_" + r8 + "_pipe";
  const std::string O = P + "_out";
  const std::string out_ref = "otelcol.processor.filter." + O + ".input";

  // Processors sharing an order share a label: keep one stage per label (the first position,
  // the later configuration), so no stage points at a block that another file replaced.
  struct Stage {
    const ResolvedProcessor* p;
    const StageText* text;
    std::vector<std::string> signals;  // the route's signals the stage takes
  };
  const std::vector<ResolvedProcessor>& resolved = *resolved_list;
  const std::shared_ptr<const std::vector<StageText>> texts = StageTexts(resolved_list);
  std::vector<Stage> stages;
  for (size_t i = 0; i < resolved.size(); ++i) {
    const ResolvedProcessor& p = resolved[i];
    const StageText& text = (*texts)[i];
    if (!text.supported) continue;
    std::vector<std::string> sigs;
    const models::ProcessorTemplate* t = templates.Find(p.templateSlug);
    for (const auto& s : signals) {
      if (!Has(*text.accepts, s)) continue;
      if (t != nullptr && t->signalTypes && !t->signalTypes->empty() && !Has(*t->signalTypes, s))
        continue;
      sigs.push_back(s);
    }
    Stage st{&p, &text, std::move(sigs)};
    auto same = std::find_if(stages.begin(), stages.end(),
                             [&](const Stage& q) { return q.p->order == p.order; });
    if (same != stages.end()) {
      *same = std::move(st);
    } else {
      stages.push_back(std::move(st));
    }
  }
  auto label_of = [&](const Stage& s) { return P + "_proc_" + std::to_string(s.p->order); };
  auto ref_of = [&](const Stage& s) {
    return "otelcol.processor." + s.p->type + "." + label_of(s) + ".input";
  };
  // The target of a signal after position i: the next stage that takes it, or the output filter.
  auto next_for = [&](size_t i, const std::string& sig) {
    for (size_t j = i; j < stages.size(); ++j) {
      if (Has(stages[j].signals, sig)) return ref_of(stages[j]);
    }
    return out_ref;
  };
  const std::string name = CommentText(pipeline.name);
  for (size_t i = 0; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    SignalTargets out;
    for (const auto& sig : s.signals) {
      if (auto* l = out.Get(sig)) *l = {next_for(i + 1, sig)};
    }
    const std::string label = label_of(s);
    const std::string& body = s.text->body;
    files[label + ".alloy"] =
        "// Pipeline " + name + " \xE2\x80\x94 processor " + std::to_string(s.p->order) + " (" +
        s.p->type + ", slug=" + CommentText(s.p->templateSlug) + ")\n" +
        (s.p->condition.empty() ? "" : "// CONDITION: " + CommentText(s.p->condition) + "\n") +
        "\notelcol.processor." + s.p->type + " " + Q(label) + " {" +
        (body.empty() ? "" : "\n" + body) + AlloySignalOutputBlock(out) + "\n}";
  }
  SignalTargets entry;
  for (const auto& sig : signals) {
    if (auto* l = entry.Get(sig)) *l = {next_for(0, sig)};
  }

  const OutputFilterExprs f = ExtractOutputFilterExprs(pipeline.outputFilter);
  SignalTargets route_out;
  for (const auto& sig : signals) {
    if (auto* l = route_out.Get(sig)) *l = *dests.Get(sig);
  }
  const std::string output = AlloySignalOutputBlock(route_out);
  if (!f.empty()) {
    files[O + ".alloy"] = "// Pipeline " + name +
                          " \xE2\x80\x94 output filter\n\notelcol.processor.filter " + Q(O) +
                          " {\n" + FilterBlocks(f) + output + "\n}";
  } else {
    files[O + ".alloy"] = "// Pipeline " + name +
                          " \xE2\x80\x94 output filter (passthrough)\n\notelcol.processor.filter " +
                          Q(O) + " {\n  error_mode = \"ignore\"" + output + "\n}";
  }
  return {entry, files};
}

GenerateResult GenerateAlloy(const Inputs& in) {
  const std::vector<ChainRoute> chain = BuildChain(in);
  GenerateResult res;
  auto& files = res.Files;
  files["base.alloy"] =
      "// Generated by Dovretan (broadcast model)\n// Do not edit manually\n\nlogging {\n  level = "
      "\"info\"\n}";

  // The exporter reference and signals of every destination activation with an exporter file.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> written_dests;
  for (const auto& d : in.dests) {
    if (!UsableActivation(d.destinationActivationId, d.destinationExporterType, "destination"))
      continue;
    if (std::string why = AlloyExporterUnsupported(d.destinationExporterType, d.configOverrides);
        !why.empty()) {
      SkipActivation("destination", d.destinationActivationId, why);
      written_dests.erase(d.destinationActivationId);
      continue;
    }
    WarnUnwrittenOnce(
        "destination", d.destinationActivationId,
        AlloyUnwrittenSettings("destination", d.destinationExporterType, d.configOverrides));
    const std::string label = "output_dst_" + ShortID(d.destinationActivationId);
    written_dests[d.destinationActivationId] = {AlloyExporterRef(d.destinationExporterType, label),
                                                AlloyExporterSignals(d.destinationExporterType)};
    files["output_dst_" + d.destinationActivationId + ".alloy"] =
        "// Destination: " + CommentText(d.destinationName) + " (" + d.destinationExporterType +
        ")\n// Activation: " + d.destinationActivationId + "\n\n" +
        AlloyExporterGenerator(d.destinationExporterType, label, d.configOverrides);
  }

  auto match_ref = [](const ChainRoute& r) {
    return "otelcol.processor.filter.route_" + r.r8 + "_match.input";
  };
  auto skip_ref = [](const ChainRoute& r) {
    return "otelcol.processor.filter.route_" + r.r8 + "_skip.input";
  };
  std::vector<std::string> head;
  if (!chain.empty()) head = {match_ref(chain[0]), skip_ref(chain[0])};

  std::vector<ReceiverBind> taken;
  for (const auto& s : in.sources) {
    if (!UsableActivation(s.sourceActivationId, s.sourceReceiverType, "source")) continue;
    const std::string& type = s.sourceReceiverType;
    if (std::string why = AlloySourceUnsupported(type); !why.empty()) {
      SkipActivation("source", s.sourceActivationId, why);
      continue;
    }
    const std::string s8 = ShortID(s.sourceActivationId);
    const std::string label = "input_src_" + s8;
    std::vector<ReceiverBind> binds = AlloySourceBinds(type, label, s.configOverrides);
    if (std::string why = BindCollision(binds, taken); !why.empty()) {
      SkipActivation("source", s.sourceActivationId, why);
      continue;
    }
    taken.insert(taken.end(), binds.begin(), binds.end());
    WarnUnwrittenOnce("source", s.sourceActivationId,
                      AlloyUnwrittenSettings("source", type, s.configOverrides));
    const auto& signals = ReceiverSignals(type);
    const std::string meta_label = "input_src_meta_" + s8;
    const std::string meta_ref = "otelcol.processor.transform." + meta_label + ".input";
    const std::string name = CommentText(s.sourceName);
    files["input_src_" + s.sourceActivationId + ".alloy"] =
        "// Source: " + name + " (" + type + ")\n// Activation: " + s.sourceActivationId +
        "\n// Output \xE2\x86\x92 source-meta processor for attribute injection\n\n" +
        AlloySourceComponents(type, label, s.configOverrides,
                              AlloyOutputBlock(signals, {meta_ref}, "  "));

    // Insert semantics: an attribute already on the resource is kept.
    auto set = [](const char* key, const std::string& value) {
      const std::string path = std::string("attributes[\"") + key + "\"]";
      return Q("set(" + path + ", " + OttlString(value) + ") where " + path + " == nil");
    };
    const std::string statements = "[\n      " + set("dovretan.source.id", s.sourceActivationId) +
                                   ",\n      " + set("dovretan.source.name", s.sourceName) +
                                   ",\n    ]";
    std::string groups;
    for (const auto& sig : signals) {
      const std::string group = sig == "logs"      ? "log_statements"
                                : sig == "metrics" ? "metric_statements"
                                                   : "trace_statements";
      groups += "\n  " + group +
                " {\n    context    = \"resource\"\n    statements = " + statements + "\n  }";
    }
    files["input_src_meta_" + s.sourceActivationId + ".alloy"] =
        "// Source meta: inject dovretan.source.{id,name} resource attributes\n// Source: " + name +
        "\n// Forward \xE2\x86\x92 priority-ordered Route chain (Final-by-default)\n// Chain: " +
        std::to_string(chain.size()) +
        " enabled Route(s) evaluated in priority order; first match wins\n\n"
        "otelcol.processor.transform " +
        Q(meta_label) + " {\n  error_mode = \"ignore\"" + groups +
        (chain.empty() ? "\n  // no enabled Routes deployed \xE2\x80\x94 events drop at source-meta"
                         "\n  output {}"
                       : AlloyOutputBlock(signals, head, "  ")) +
        "\n}";
  }

  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainRoute& r = chain[i];
    const models::Route& route = *r.route;
    SignalTargets dests;  // the route's exporters, by the signals they accept
    for (const auto* d : r.dests) {
      auto w = written_dests.find(d->destinationActivationId);
      if (w == written_dests.end()) continue;
      for (const auto& sig : w->second.second) {
        auto* list = dests.Get(sig);
        if (list != nullptr && !Has(*list, w->second.first)) list->push_back(w->second.first);
      }
    }
    SignalTargets entry;
    bool staged = false;  // the pipeline has stages of its own
    if (r.pipeline != nullptr) {
      auto [e, stage_files] = RenderPipelineProcessors(*r.pipeline, ResolveRouteProcessors(in, r),
                                                       r.signals, dests, r.r8, in.templates);
      entry = std::move(e);
      staged = !stage_files.empty();
      for (auto& [name, text] : stage_files) files[name] = std::move(text);
    }
    if (!staged) {
      const std::string label = "route_" + r.r8 + "_pipeline";
      SignalTargets out;
      for (const auto& sig : r.signals) {
        if (auto* l = out.Get(sig)) *l = *dests.Get(sig);
      }
      files["route_" + r.id + "_pipeline.alloy"] =
          "// Route: " + CommentText(route.name) + "\n// Pipeline: " +
          (r.pipeline != nullptr ? CommentText(r.pipeline->name)
                                 : std::string("(none \xE2\x80\x94 passthrough)")) +
          "\n\notelcol.processor.batch " + Q(label) + " {\n  timeout = \"5s\"" +
          AlloySignalOutputBlock(out) + "\n}";
      for (const auto& sig : r.signals) {
        if (auto* l = entry.Get(sig)) *l = {"otelcol.processor.batch." + label + ".input"};
      }
    }
    std::vector<std::string> next;
    std::string next_desc = "DROP (last Route in chain \xE2\x80\x94 unmatched events discarded)";
    if (i + 1 < chain.size()) {
      next = {match_ref(chain[i + 1]), skip_ref(chain[i + 1])};
      next_desc = "Route " + CommentText(chain[i + 1].route->name);
    }
    SignalTargets match_out, skip_out;
    for (size_t k = 0; k < 3; ++k) {
      auto& m = match_out.lists[k];
      m = entry.lists[k];
      if (!route.isFinal) m.insert(m.end(), next.begin(), next.end());
      skip_out.lists[k] = next;
    }
    std::string cascade;
    if (!route.isFinal) {
      cascade =
          next.empty()
              ? "\n// Non-Final cascade: no next Route in chain \xE2\x80\x94 matched events go to "
                "pipeline only"
              : "\n// Non-Final cascade: matched events ALSO continue to \xE2\x86\x92 " + next_desc;
    }
    const std::string name = CommentText(route.name);
    files["route_" + r.id + "_match.alloy"] =
        "// Route MATCH: " + name + " (priority=" + std::to_string(route.priority) +
        ", isFinal=" + (route.isFinal ? "true" : "false") +
        ")\n// inputFilter: " + CommentText(r.condition) +
        "\n// Drops events that DO NOT match \xE2\x86\x92 forwards matched events to pipeline" +
        cascade + "\n\notelcol.processor.filter " + Q("route_" + r.r8 + "_match") + " {\n" +
        AlloyRouteFilterBody(r.condition, true) + AlloySignalOutputBlock(match_out) + "\n}";
    files["route_" + r.id + "_skip.alloy"] =
        "// Route SKIP: " + name + " (priority=" + std::to_string(route.priority) +
        ")\n// Drops events that DO match \xE2\x86\x92 forwards unmatched events to \xE2\x86\x92 " +
        next_desc + "\n\notelcol.processor.filter " + Q("route_" + r.r8 + "_skip") + " {\n" +
        AlloyRouteFilterBody(r.condition, false) + AlloySignalOutputBlock(skip_out) + "\n}";
  }

  res.Format = "alloy";
  res.ActivationCount = static_cast<int64_t>(in.sources.size());
  res.DestCount = static_cast<int64_t>(in.dests.size());
  res.RouteCount = static_cast<int64_t>(in.routes.size());
  return res;
}

}  // namespace dovretan::configgen
