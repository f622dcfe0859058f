// The Grafana Alloy form of a collector's configuration.
#include "server/internal/configgen/alloy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/hash.h"
#include "server/internal/configgen/forms.h"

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

std::string TlsBlock(const Value& overrides) {
  const Value* tls = Member(overrides, "tls");
  if (tls == nullptr || !tls->is_object()) return "";
  std::vector<std::string> lines = {"\n    tls {"};
  if (const Value* v = Member(*tls, "insecure"))
    lines.push_back("      insecure = " + FormatAlloyValue(*v));
  if (const Value* v = Member(*tls, "ca_file")) {
    lines.push_back("      ca_file = " +
                    Q(v->is_string() ? v->get<std::string>() : DefaultText(*v)));
  }
  lines.push_back("    }");
  return Join(lines, "\n");
}

std::string HeadersBlock(const Value& overrides) {
  const Value* headers = Member(overrides, "headers");
  if (headers == nullptr || !headers->is_object()) return "";
  std::vector<std::string> lines = {"\n    headers = {"};
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    lines.push_back("      " + Q(it.key()) + " = " + Q(DefaultText(it.value())) + ",");
  }
  lines.push_back("    }");
  return Join(lines, "\n");
}

std::string BasicAuthBlock(const Value& overrides) {
  const Value* auth = Member(overrides, "basic_auth");
  if (auth == nullptr || !auth->is_object()) return "";
  std::string user = StringOr(*auth, "username", "");
  if (user.empty()) return "";
  const Value* pw = Member(*auth, "password");
  std::string password = pw != nullptr && pw->is_string() ? pw->get<std::string>() : "";
  return "\n    basic_auth {\n      username = " + Q(user) + "\n      password = " + Q(password) +
         "\n    }";
}

std::string QuotedList(const Value& overrides, const char* key, const std::string& fallback) {
  const Value* v = Member(overrides, key);
  if (v == nullptr || !v->is_array()) return Q(fallback);
  std::vector<std::string> parts;
  for (const auto& e : *v) parts.push_back(Q(DefaultText(e)));
  return Join(parts, ", ");
}

std::string FilterBody(const std::string& c) {
  const std::string q = "[" + Q(c) + "]";
  return "  error_mode = \"ignore\"\n  logs {\n    log_record = " + q +
         "\n  }\n  metrics {\n"
         "    metric = " +
         q + "\n    datapoint = " + q + "\n  }\n  traces {\n    span = " + q + "\n  }";
}

void AppendBlockLines(std::vector<std::string>& lines, const std::string& key, const Value& map,
                      const std::string& I) {
  lines.push_back(I + AlloyName(key) + " {");
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->is_null()) continue;
    if (it->is_object()) {
      lines.push_back(I + "  " + AlloyName(it.key()) + " {");
      for (auto in = it->begin(); in != it->end(); ++in) {
        lines.push_back(I + "    " + AlloyName(in.key()) + " = " + FormatAlloyValue(in.value()));
      }
      lines.push_back(I + "  }");
    } else {
      lines.push_back(I + "  " + AlloyName(it.key()) + " = " + FormatAlloyValue(it.value()));
    }
  }
  lines.push_back(I + "}");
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
  if (!config.is_object()) return lines;
  for (auto it = config.begin(); it != config.end(); ++it) {
    const Value& v = it.value();
    if (v.is_null()) continue;
    if (v.is_object()) {
      AppendBlockLines(lines, it.key(), v, I);
    } else if (v.is_array() && !v.empty() &&
               std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_object(); })) {
      // A list of mappings is a repeated block in Alloy.
      for (const auto& e : v) AppendBlockLines(lines, it.key(), e, I);
    } else {
      lines.push_back(I + AlloyName(it.key()) + " = " + FormatAlloyValue(v));
    }
  }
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

std::vector<std::string> AlloyReceiverBody(const std::string& type, const std::string& /*label*/,
                                           const Value& o) {
  if (type == "otlp") {
    std::string grpc = StringOr(o, "grpc_endpoint", StringOr(o, "endpoint", "0.0.0.0:4317"));
    return {"  grpc {",
            "    endpoint = " + Q(grpc),
            "  }",
            "  http {",
            "    endpoint = " + Q(StringOr(o, "http_endpoint", "0.0.0.0:4318")),
            "  }"};
  }
  if (type == "syslog") {
    std::string protocol = StringOr(o, "protocol", "tcp");
    if (protocol != "udp") protocol = "tcp";  // the only two blocks the receiver has
    return {"  " + protocol + " {",
            "    listen_address = " + Q(StringOr(o, "listen_address", "0.0.0.0:514")), "  }"};
  }
  if (type == "tcplog" || type == "udplog") {
    return {"  listen_address = " + Q(StringOr(o, "listen_address", "0.0.0.0:5140"))};
  }
  if (type == "statsd")
    return {"  listen_address = " + Q(StringOr(o, "listen_address", "0.0.0.0:8125"))};
  if (type == "fluentforward") {
    return {"  listen_address = " + Q(StringOr(o, "listen_address", "0.0.0.0:8006"))};
  }
  if (type == "hostmetrics") {
    return {"  collection_interval = " + Q(StringOr(o, "collection_interval", "60s"))};
  }
  if (type == "filelog") {
    const Value* inc = Member(o, "include");
    std::string list;
    if (inc != nullptr && inc->is_array()) {
      std::vector<std::string> parts;
      for (const auto& e : *inc)
        parts.push_back(Q(e.is_string() ? e.get<std::string>() : DefaultText(e)));
      list = Join(parts, ", ");
    } else {
      list = Q("/var/log/*.log");
    }
    return {"  include = [" + list + "]"};
  }
  if (type == "prometheus") {
    std::string target = "localhost:9090";
    const Value* t = Member(o, "targets");
    if (t != nullptr && t->is_array() && !t->empty()) target = DefaultText((*t)[0]);
    return {"  targets = [{__address__ = " + Q(target) + "}]"};
  }
  return {};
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
    return "loki.write " + L + " {\n  endpoint {\n    url = " +
           Q(StringOr(o, "endpoint", "http://localhost:3100/loki/api/v1/push")) +
           (tenant.empty() ? "" : "\n    tenant_id = " + Q(tenant)) + BasicAuthBlock(o) +
           HeadersBlock(o) + "\n  }\n}";
  }
  if (type == "otlp" || type == "otlphttp") {
    std::string def = type == "otlp" ? "localhost:4317" : "http://localhost:4318";
    return "otelcol.exporter." + type + " " + L +
           " {\n  client {\n    endpoint = " + Q(StringOr(o, "endpoint", def)) + TlsBlock(o) +
           HeadersBlock(o) + BasicAuthBlock(o) + "\n  }\n}";
  }
  if (type == "prometheusremotewrite") {
    return "prometheus.remote_write " + L + " {\n  endpoint {\n    url = " +
           Q(StringOr(o, "endpoint", "http://localhost:9090/api/v1/write")) + BasicAuthBlock(o) +
           HeadersBlock(o) + TlsBlock(o) + "\n  }\n}";
  }
  if (type == "debug") {
    return "otelcol.exporter.debug " + L +
           " {\n  verbosity = " + Q(StringOr(o, "verbosity", "detailed")) + "\n}";
  }
  if (type == "kafka") {
    return "otelcol.exporter.kafka " + L + " {\n  brokers  = [" +
           QuotedList(o, "brokers", "localhost:9092") +
           "]\n  topic    = " + Q(StringOr(o, "topic", "otlp_spans")) +
           "\n  encoding = " + Q(StringOr(o, "encoding", "otlp_proto")) + "\n}";
  }
  if (type == "elasticsearch") {
    return "otelcol.exporter.elasticsearch " + L + " {\n  endpoints = [" +
           QuotedList(o, "endpoints", "http://localhost:9200") + "]\n}";
  }
  if (type == "datadog") {
    return "otelcol.exporter.datadog " + L +
           " {\n  api {\n    key  = " + Q(StringOr(o, "api_key", "")) +
           "\n    site = " + Q(StringOr(o, "site", kDefaultDatadogSite)) + "\n  }\n}";
  }
  if (type == "splunk_hec") {
    return "otelcol.exporter.splunkhec " + L + " {\n  client {\n    endpoint = " +
           Q(StringOr(o, "endpoint", "https://localhost:8088/services/collector")) +
           "\n    token    = " + Q(StringOr(o, "token", "")) + "\n  }\n}";
  }
  if (type == "grafanacloud") {
    const std::string endpoint = StringOr(o, "otlp_endpoint", kDefaultGrafanaCloudOTLP);
    const std::string instance = StringOr(o, "instance_id", "");
    const std::string token = StringOr(o, "api_token", "");
    if (!token.empty()) {
      return "otelcol.exporter.otlphttp " + L + " {\n  client {\n    endpoint = " + Q(endpoint) +
             "\n    headers = {\n      \"Authorization\" = " +
             Q("Basic " + Base64Encode(instance + ":" + token)) + ",\n    }\n  }\n}";
    }
    const std::string auth = "grafana_" + label;
    return "otelcol.auth.basic " + Q(auth) + " {\n  username = " + Q(instance) +
           "\n  password = env(" + Q(StringOr(o, "api_token_env", "GRAFANA_CLOUD_API_TOKEN")) +
           ")\n}\n\notelcol.exporter.otlphttp " + L +
           " {\n  client {\n    endpoint = " + Q(endpoint) + "\n    auth = otelcol.auth.basic." +
           auth + ".handler\n  }\n}";
  }
  return "otelcol.exporter." + type + " " + L + " {}";
}

std::string AlloyExporterRef(const std::string& type, const std::string& label) {
  if (type == "loki") return "loki.write." + label + ".receiver";
  if (type == "prometheusremotewrite") return "prometheus.remote_write." + label + ".receiver";
  std::string block = type == "splunk_hec"     ? "otelcol.exporter.splunkhec"
                      : type == "grafanacloud" ? "otelcol.exporter.otlphttp"
                                               : "otelcol.exporter." + type;
  return block + "." + label + ".input";
}

std::pair<std::string, std::map<std::string, std::string>> RenderPipelineProcessors(
    const models::Pipeline& pipeline, const std::vector<ResolvedProcessor>& resolved,
    const std::vector<std::string>& signals, const std::vector<std::string>& exporter_refs,
    const std::string& r8) {
  std::map<std::string, std::string> files;
  if (pipeline.processors.empty()) return {"", files};
  const std::string P = "route_" + r8 + "_pipe";
  const std::string O = P + "_out";
  const std::string out_ref = "otelcol.processor.filter." + O + ".input";

  // Processors sharing an order share a label: keep one stage per label (the first position,
  // the later configuration), so no stage points at a block that another file replaced.
  std::vector<ResolvedProcessor> procs;
  for (const auto& p : resolved) {
    auto same = std::find_if(procs.begin(), procs.end(),
                             [&](const ResolvedProcessor& q) { return q.order == p.order; });
    if (same != procs.end()) {
      *same = p;
    } else {
      procs.push_back(p);
    }
  }
  auto label_of = [&](const ResolvedProcessor& p) {
    return P + "_proc_" + std::to_string(p.order);
  };
  auto ref_of = [&](const ResolvedProcessor& p) {
    return "otelcol.processor." + p.type + "." + label_of(p) + ".input";
  };
  const std::string name = CommentText(pipeline.name);
  for (size_t i = 0; i < procs.size(); ++i) {
    const auto& p = procs[i];
    const std::string target = i + 1 < procs.size() ? ref_of(procs[i + 1]) : out_ref;
    const std::string label = label_of(p);
    files[label + ".alloy"] =
        "// Pipeline " + name + " \xE2\x80\x94 processor " + std::to_string(p.order) + " (" +
        p.type + ", slug=" + CommentText(p.templateSlug) + ")\n" +
        (p.condition.empty() ? "" : "// CONDITION: " + CommentText(p.condition) + "\n") +
        "\notelcol.processor." + p.type + " " + Q(label) + " {\n" +
        Join(FormatAlloyConfigLines(p.config, "  "), "\n") +
        AlloyOutputBlock(signals, {target}, "  ") + "\n}";
  }
  const std::string entry = procs.empty() ? out_ref : ref_of(procs.front());

  const OutputFilterExprs f = ExtractOutputFilterExprs(pipeline.outputFilter);
  const std::string output = AlloyOutputBlock(signals, exporter_refs, "  ");
  if (!f.empty()) {
    std::string text = "// Pipeline " + name +
                       " \xE2\x80\x94 output filter\n\notelcol.processor.filter " + Q(O) +
                       " {\n  error_mode = \"ignore\"\n";
    if (!f.logRecord.empty())
      text += "  logs {\n    log_record = " + QuoteOttlList(f.logRecord) + "\n  }\n";
    if (!f.metric.empty() || !f.datapoint.empty()) {
      text += "  metrics {\n";
      if (!f.metric.empty()) text += "    metric = " + QuoteOttlList(f.metric) + "\n";
      if (!f.datapoint.empty()) text += "    datapoint = " + QuoteOttlList(f.datapoint) + "\n";
      text += "  }\n";
    }
    if (!f.span.empty()) text += "  traces {\n    span = " + QuoteOttlList(f.span) + "\n  }\n";
    files[O + ".alloy"] = text + output + "\n}";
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

  std::set<std::string> written_dests;  // activation ids with an exporter file
  for (const auto& d : in.dests) {
    if (!UsableActivation(d.destinationActivationId, d.destinationExporterType, "destination"))
      continue;
    const std::string label = "output_dst_" + ShortID(d.destinationActivationId);
    written_dests.insert(d.destinationActivationId);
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

  for (const auto& s : in.sources) {
    if (!UsableActivation(s.sourceActivationId, s.sourceReceiverType, "source")) continue;
    const std::string s8 = ShortID(s.sourceActivationId);
    const auto& signals = ReceiverSignals(s.sourceReceiverType);
    const std::string meta_label = "input_src_meta_" + s8;
    const std::string meta_ref = "otelcol.processor.resource." + meta_label + ".input";
    const std::string name = CommentText(s.sourceName);
    files["input_src_" + s.sourceActivationId + ".alloy"] =
        "// Source: " + name + " (" + s.sourceReceiverType +
        ")\n// Activation: " + s.sourceActivationId +
        "\n// Output \xE2\x86\x92 source-meta processor for attribute "
        "injection\n\notelcol.receiver." +
        s.sourceReceiverType + " " + Q("input_src_" + s8) + " {\n" +
        Join(AlloyReceiverBody(s.sourceReceiverType, "input_src_" + s8, s.configOverrides), "\n") +
        AlloyOutputBlock(signals, {meta_ref}, "  ") + "\n}";
    files["input_src_meta_" + s.sourceActivationId + ".alloy"] =
        "// Source meta: inject dovretan.source.{id,name} resource attributes\n// Source: " + name +
        "\n// Forward \xE2\x86\x92 priority-ordered Route chain (Final-by-default)\n// Chain: " +
        std::to_string(chain.size()) +
        " enabled Route(s) evaluated in priority order; first match wins\n\n"
        "otelcol.processor.resource " +
        Q(meta_label) +
        " {\n  attributes {\n    action = \"insert\"\n    key    = \"dovretan.source.id\"\n    "
        "value  = " +
        Q(s.sourceActivationId) +
        "\n  }\n  attributes {\n    action = \"insert\"\n    key    = \"dovretan.source.name\"\n   "
        " value  = " +
        Q(s.sourceName) + "\n  }" +
        (chain.empty() ? "\n  // no enabled Routes deployed \xE2\x80\x94 events drop at source-meta"
                       : AlloyOutputBlock(signals, head, "  ")) +
        "\n}";
  }

  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainRoute& r = chain[i];
    const models::Route& route = *r.route;
    std::vector<std::string> dest_refs;
    for (const auto* d : r.dests) {
      if (!written_dests.count(d->destinationActivationId)) continue;
      dest_refs.push_back(AlloyExporterRef(d->destinationExporterType,
                                           "output_dst_" + ShortID(d->destinationActivationId)));
    }
    std::string entry;
    if (r.pipeline != nullptr) {
      auto [e, stage_files] = RenderPipelineProcessors(*r.pipeline, *ResolveRouteProcessors(in, r),
                                                       r.signals, dest_refs, r.r8);
      entry = e;
      for (auto& [name, text] : stage_files) files[name] = std::move(text);
    }
    if (entry.empty()) {
      const std::string label = "route_" + r.r8 + "_pipeline";
      files["route_" + r.id + "_pipeline.alloy"] =
          "// Route: " + CommentText(route.name) + "\n// Pipeline: " +
          (r.pipeline != nullptr ? CommentText(r.pipeline->name)
                                 : std::string("(none \xE2\x80\x94 passthrough)")) +
          "\n\notelcol.processor.batch " + Q(label) + " {\n  timeout = \"5s\"" +
          AlloyOutputBlock(r.signals, dest_refs, "  ") + "\n}";
      entry = "otelcol.processor.batch." + label + ".input";
    }
    std::vector<std::string> next;
    std::string next_desc = "DROP (last Route in chain \xE2\x80\x94 unmatched events discarded)";
    if (i + 1 < chain.size()) {
      next = {match_ref(chain[i + 1]), skip_ref(chain[i + 1])};
      next_desc = "Route " + CommentText(chain[i + 1].route->name);
    }
    std::vector<std::string> targets = {entry};
    std::string cascade;
    if (!route.isFinal) {
      targets.insert(targets.end(), next.begin(), next.end());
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
        FilterBody("not (" + r.condition + ")") + AlloyOutputBlock(AllSignals(), targets, "  ") +
        "\n}";
    files["route_" + r.id + "_skip.alloy"] =
        "// Route SKIP: " + name + " (priority=" + std::to_string(route.priority) +
        ")\n// Drops events that DO match \xE2\x86\x92 forwards unmatched events to \xE2\x86\x92 " +
        next_desc + "\n\notelcol.processor.filter " + Q("route_" + r.r8 + "_skip") + " {\n" +
        FilterBody(r.condition) + AlloyOutputBlock(AllSignals(), next, "  ") + "\n}";
  }

  res.Format = "alloy";
  res.ActivationCount = static_cast<int64_t>(in.sources.size());
  res.DestCount = static_cast<int64_t>(in.dests.size());
  res.RouteCount = static_cast<int64_t>(in.routes.size());
  return res;
}

}  // namespace dovretan::configgen
