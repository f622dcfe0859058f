// Reference implementation of the OpenTelemetry form for otel_writer_test: the generator as it
// was when it built the whole configuration as a value tree and then wrote it. The current
// writer must give the same text byte for byte. Include from one test source only.
#pragma once
#include <algorithm>
#include <set>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/keys.h"
#include "server/internal/configgen/yaml_writer.h"

namespace dovretan::configgen::reference {

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Appends id unless already listed: the collector refuses a component named twice in one list.
void AddOnce(Value& list, const std::string& id) {
  for (const auto& e : list) {
    if (e == id) return;
  }
  list.push_back(id);
}

Value List(const std::vector<std::string>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) AddOnce(out, id);
  return out;
}

Value FilterConfig(const std::string& condition) {
  Value c = Value::array({condition});
  return {{"error_mode", "ignore"},
          {"logs", {{"log_record", c}}},
          {"metrics", {{"metric", c}, {"datapoint", c}}},
          {"traces", {{"span", c}}}};
}

Value Pipeline(Value receivers, Value processors, Value exporters) {
  return {{"receivers", std::move(receivers)},
          {"processors", std::move(processors)},
          {"exporters", std::move(exporters)}};
}

}  // namespace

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

GenerateResult GenerateOtel(const Inputs& in, const SelfTelemetryOpts& opts) {
  const std::vector<ChainRoute> chain = BuildChain(in);
  Value receivers = Value::object(), processors = Value::object(), connectors = Value::object(),
        exporters = Value::object(), pipelines = Value::object();

  // Exporters, remembering each activation's exporter id.
  std::map<std::string, std::string> exporter_of;
  for (const auto& d : in.dests) {
    if (!UsableActivation(d.destinationActivationId, d.destinationExporterType, "destination")) {
      continue;
    }
    const std::string& type = d.destinationExporterType;
    std::string id =
        OtelExporterKey(type == "grafanacloud" ? "otlphttp" : type, d.destinationActivationId);
    exporters[id] = OtelExporterConfig(type, d.configOverrides);
    exporter_of[d.destinationActivationId] = id;
  }

  // Usable sources and the signals they produce.
  std::vector<const YamlSourceActivation*> sources;
  std::set<std::string> source_signals;
  for (const auto& s : in.sources) {
    if (!UsableActivation(s.sourceActivationId, s.sourceReceiverType, "source")) continue;
    sources.push_back(&s);
    for (const auto& sig : ReceiverSignals(s.sourceReceiverType)) source_signals.insert(sig);
  }

  const size_t n = chain.size();
  const auto& signals = AllSignals();
  // exports[i][k]: exporters of route i that accept signal k.
  std::vector<std::vector<std::vector<std::string>>> exports(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> ei;
    for (const auto* d : chain[i].dests) {
      auto it = exporter_of.find(d->destinationActivationId);
      if (it != exporter_of.end() && !Contains(ei, it->second)) ei.push_back(it->second);
    }
    for (const auto& sig : signals) exports[i].push_back(IfaceFromKeys(ei, sig));
  }
  // live: the signal can still reach a destination from route i on.
  // reach: the signal actually arrives at route i (it is live at every route before it too).
  std::vector<std::vector<bool>> live(n + 1, std::vector<bool>(3, false));
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(3, false));
  for (size_t i = n; i-- > 0;) {
    for (size_t k = 0; k < 3; ++k) {
      live[i][k] = source_signals.count(signals[k]) && Contains(chain[i].signals, signals[k]) &&
                   (!exports[i][k].empty() || live[i + 1][k]);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < 3; ++k) reach[i][k] = live[i][k] && (i == 0 || reach[i - 1][k]);
  }

  std::set<std::string> used_connectors;
  auto connector = [&](const std::string& id) {
    used_connectors.insert(id);
    return id;
  };

  // Sources.
  for (const auto* s : sources) {
    const std::string s8 = ShortID(s->sourceActivationId);
    const std::string rid = OtelReceiverKey(s->sourceReceiverType, s->sourceActivationId);
    const std::string pid = SourceResourceKey(s8);
    receivers[rid] = OtelReceiverConfig(s->sourceReceiverType, s->configOverrides);
    processors[pid] = {{"attributes", Value::array({{{"key", "dovretan.source.id"},
                                                     {"value", s->sourceActivationId},
                                                     {"action", "insert"}},
                                                    {{"key", "dovretan.source.name"},
                                                     {"value", s->sourceName},
                                                     {"action", "insert"}}})}};
    if (n == 0) continue;
    for (const auto& sig : ReceiverSignals(s->sourceReceiverType)) {
      size_t k = std::find(signals.begin(), signals.end(), sig) - signals.begin();
      if (!live[0][k]) continue;
      pipelines[sig + "/source_" + s8] =
          Pipeline(List({rid}), List({pid}), List({connector(RouteInConnectorKey(chain[0].r8))}));
    }
  }

  // Routes.
  for (size_t i = 0; i < n; ++i) {
    const ChainRoute& r = chain[i];
    const bool has_next = i + 1 < n;
    const std::string match_id = RouteMatchFilterKey(r.route->id);
    const std::string skip_id = RouteSkipFilterKey(r.r8);
    processors[match_id] = FilterConfig("not (" + r.condition + ")");
    if (has_next) processors[skip_id] = FilterConfig(r.condition);

    Value proc_ids = Value::array();
    if (r.pipeline != nullptr) {
      for (auto& p : ResolveProcessors(*r.pipeline, r.params, in.templates)) {
        std::string id = PipelineProcessorKey(p.type, p.order, r.route->id);
        processors[id] = std::move(p.config);
        AddOnce(proc_ids, id);  // same type and order: one component, listed once
      }
    }

    const std::string in_id = RouteInConnectorKey(r.r8);
    const std::string out_id = RouteMatchOutConnectorKey(r.r8);
    for (size_t k = 0; k < 3; ++k) {
      const std::string& sig = signals[k];
      if (!reach[i][k]) continue;  // nothing of this signal arrives here
      const bool next_live = has_next && live[i + 1][k];
      const auto& ek = exports[i][k];
      if (!ek.empty() || (!r.route->isFinal && next_live)) {
        Value ex = Value::array();
        if (!ek.empty()) ex.push_back(connector(out_id));
        if (!r.route->isFinal && next_live)
          ex.push_back(connector(RouteInConnectorKey(chain[i + 1].r8)));
        pipelines[sig + "/route_" + r.r8 + "_match"] =
            Pipeline(List({connector(in_id)}), List({match_id}), std::move(ex));
      }
      if (next_live) {
        pipelines[sig + "/route_" + r.r8 + "_skip"] =
            Pipeline(List({connector(in_id)}), List({skip_id}),
                     List({connector(RouteInConnectorKey(chain[i + 1].r8))}));
      }
      if (!ek.empty()) {
        pipelines[sig + "/route_" + r.r8 + "_pipeline"] =
            Pipeline(List({connector(out_id)}), proc_ids, List(ek));
      }
    }
  }
  // Only connectors that pipelines use: the collector refuses a connector that is not both
  // exported to and received from.
  for (const auto& id : used_connectors) connectors[id] = Value::object();

  const bool self_pipeline = opts.shouldInject() && opts.HostMetrics;
  if (pipelines.empty() && !self_pipeline) {
    // The collector refuses a configuration without pipelines; keep it loadable and idle.
    receivers["nop/no_routes"] = Value::object();
    exporters["nop/no_routes"] = Value::object();
    pipelines["logs/no_routes"] =
        Pipeline(List({"nop/no_routes"}), Value::array(), List({"nop/no_routes"}));
  }

  Value doc = Value::object();
  std::vector<std::string> keys;
  for (const auto& [key, section] :
       std::initializer_list<std::pair<const char*, Value*>>{{"receivers", &receivers},
                                                             {"processors", &processors},
                                                             {"connectors", &connectors},
                                                             {"exporters", &exporters}}) {
    if (section->empty()) continue;
    doc[key] = std::move(*section);
    keys.push_back(key);
  }
  doc["service"] = {{"pipelines", std::move(pipelines)}};
  keys.push_back("service");

  // With self telemetry the document is written once, the way the injection writes it.
  std::string text;
  if (opts.shouldInject()) {
    InjectSelfTelemetryDoc(doc, opts);
    text = std::string(kGeneratedHeader) + "\n\n" + RenderYAMLSorted(doc, 4);
  } else {
    text = RenderYAMLDoc(keys, doc);
  }

  GenerateResult res;
  res.Format = "otel-yaml";
  res.Config = text;
  res.Files["config.yaml"] = std::move(text);
  res.ActivationCount = static_cast<int64_t>(in.sources.size());
  res.DestCount = static_cast<int64_t>(in.dests.size());
  res.RouteCount = static_cast<int64_t>(in.routes.size());
  return res;
}

}  // namespace dovretan::configgen::reference
