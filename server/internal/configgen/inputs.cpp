/*
 * Turns the records read for one collector into what the writers need: a chain of usable routes in
 * evaluation order, and for each route's pipeline its finished processor settings. BuildChain
 * sorts and filters the routes, attaches pipeline and destinations and computes the parameters;
 * ResolveRouteProcessors then merges template defaults, step settings and those parameters. When
 * the inputs carry a memo, resolved lists are shared between routes and threads, otherwise each
 * call computes its own. The chain points into the inputs, which must outlive it unchanged.
 */
#include "server/internal/configgen/inputs.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/error.h"
#include "server/internal/configgen/template_settings.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {

namespace {

// True when a text anywhere in v (keys aside) holds "{{".
bool HasPlaceholder(const Value& v) {
  // Keys are not searched because substitution leaves them as they are. A hit only means that
  // substitution has to run; the name between the braces may still be unknown.
  if (v.is_string()) return v.get_ref<const std::string&>().find("{{") != std::string::npos;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (HasPlaceholder(e)) return true;
    }
  }
  return false;
}

}  // namespace

// Lower priority numbers come first and names break ties; routes equal in both keep their incoming
// order. BuildChain sorts by the same rule, so a change here is needed there too.
void SortRoutesForGeneration(std::vector<models::Route>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const models::Route& a, const models::Route& b) {
                     if (a.priority != b.priority) return a.priority < b.priority;
                     return a.name < b.name;
                   });
}

// Gives the explicit ids first, in their order, then the selector's matches in the order of dests,
// each id once. Explicit ids are not checked against dests; BuildChain drops those without an
// activation.
std::vector<std::string> ResolveRouteDestActivationIDs(const SharedList<YamlDestActivation>& dests,
                                                       const models::Route& route) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (route.destinationIds) {
    for (const auto& id : *route.destinationIds) {
      std::string hex = id.Hex();
      if (seen.insert(hex).second) out.push_back(std::move(hex));
    }
  }
  // An empty selector selects nothing. Without this test the loop below would find no mismatch and
  // take every destination.
  if (!route.destinationSelector.empty()) {
    for (const auto& d : dests) {
      if (d.destinationActivationId.empty() || seen.count(d.destinationActivationId)) continue;
      bool match = true;
      for (const auto& [key, want] : route.destinationSelector) {
        auto it = d.tags.find(key);
        // A missing tag counts as empty text. The conditional yields a temporary copy, which the
        // reference keeps alive until the end of this iteration.
        const std::string& have = it == d.tags.end() ? std::string() : it->second;
        if (have != want) {
          match = false;
          break;
        }
      }
      if (match) {
        seen.insert(d.destinationActivationId);
        out.push_back(d.destinationActivationId);
      }
    }
  }
  return out;
}

// Route overrides win over schema defaults: port with default 4317 and override 9999 gives 9999.
// Overrides outside the schema are kept as well, and a parameter with neither value is absent, so
// its placeholder stays in the text.
Value BuildParams(const models::Pipeline& pipeline, const models::Route& route) {
  Value params = Value::object();
  for (const auto& p : pipeline.parameterSchema) {
    if (!p.default_.is_null()) params[p.name] = p.default_;
  }
  if (route.pipelineParameterOverrides.is_object()) {
    for (auto it = route.pipelineParameterOverrides.begin();
         it != route.pipelineParameterOverrides.end(); ++it) {
      params[it.key()] = it.value();
    }
  }
  return params;
}

// Replaces placeholders in texts at any depth; params must be an object. A text stays a text:
// "{{port}}" with the number 4317 becomes "4317". Parameters are applied one after another, so a
// value holding the placeholder of a later parameter is expanded too.
Value SubstituteParamsValue(const Value& v, const Value& params) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (auto it = params.begin(); it != params.end(); ++it) {
      const std::string placeholder = "{{" + it.key() + "}}";
      if (s.find(placeholder) == std::string::npos) continue;
      const std::string text = DefaultText(it.value());
      std::string out;
      size_t pos = 0;
      // The search goes on behind the placeholder in the old text, never in the inserted one, so a
      // value that contains its own placeholder cannot loop forever.
      for (size_t hit; (hit = s.find(placeholder, pos)) != std::string::npos;
           pos = hit + placeholder.size()) {
        out.append(s, pos, hit - pos);
        out += text;
      }
      out.append(s, pos, std::string::npos);
      s = std::move(out);
    }
    return s;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(SubstituteParamsValue(e, params));
    return out;
  }
  if (v.is_object()) return SubstituteParams(v, params);
  return v;
}

Value SubstituteParams(const Value& config, const Value& params) {
  if (!params.is_object() || params.empty() || !config.is_object() || config.empty()) {
    return config;
  }
  Value out = Value::object();
  for (auto it = config.begin(); it != config.end(); ++it) {
    out[it.key()] = SubstituteParamsValue(it.value(), params);
  }
  return out;
}

// Puts the step's condition in front of the conditions each statement group already has. Types
// other than transform, and list entries that are not objects, such as plain statement texts, stay
// unchanged.
Value ApplyProcessorCondition(Value config, const std::string& processor_type,
                              const std::string& condition) {
  if (condition.empty() || processor_type != "transform") return config;
  if (!config.is_object()) config = Value::object();
  for (const char* key : {"log_statements", "metric_statements", "trace_statements"}) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_array() || it->empty()) continue;
    for (auto& element : *it) {
      if (!element.is_object()) continue;
      Value conditions = Value::array({condition});
      auto prev = element.find("conditions");
      if (prev != element.end() && prev->is_array()) {
        for (const auto& c : *prev) conditions.push_back(c);
      }
      // Assigned only after the copy loop, because prev points at the list being replaced.
      element["conditions"] = std::move(conditions);
    }
  }
  return config;
}

// Returns the enabled steps in pipeline order; nothing is sorted by the order field. A step that
// cannot be used is left out, but a type that CheckType refuses fails the whole call.
std::vector<ResolvedProcessor> ResolveProcessors(
    const models::Pipeline& pipeline, const Value& params,
    const SharedMap<models::ProcessorTemplate>& templates) {
  std::vector<ResolvedProcessor> out;
  for (const auto& ref : pipeline.processors) {
    if (!ref.enabled) continue;
    ResolvedProcessor p;
    p.order = ref.order;
    p.templateSlug = ref.templateSlug;
    p.condition = ref.condition;
    const models::ProcessorTemplate* t = templates.Find(ref.templateSlug);
    // An unknown slug, or a template without a type, falls back to transform.
    p.type = t != nullptr && !t->processorType.empty() ? t->processorType : "transform";
    CheckType(p.type, "processor type");
    Value config = Value::object();
    if (t != nullptr && t->defaultConfig.is_object()) config = t->defaultConfig;
    // The merge is by top-level key: a step's value replaces the default as a whole, nested
    // objects included.
    if (ref.config.is_object()) {
      for (auto it = ref.config.begin(); it != ref.config.end(); ++it)
        config[it.key()] = it.value();
    }
    // Substitution rebuilds the whole configuration; without a placeholder it changes nothing.
    if (HasPlaceholder(config)) config = SubstituteParams(config, params);
    if (!PrepareProcessor(p, t, config)) continue;
    // Applied after substitution, so a placeholder inside the condition itself is not replaced.
    p.config = ApplyProcessorCondition(std::move(config), p.type, ref.condition);
    // The collector refuses a processor whose required list is empty: leave it out.
    if (std::string why = EmptyRequiredList(p.type, p.config); !why.empty()) {
      logging::Warn("Processor left out of the generated configuration",
                    {{"template", p.templateSlug}, {"order", p.order}, {"error", why}});
      continue;
    }
    FitOtelSettings(p);
    out.push_back(std::move(p));
  }
  return out;
}

// The key joins pipeline id and parameters; a hex id has no line break, so the parts cannot run
// together. Templates are not in the key, so one memo must serve one catalog only.
std::shared_ptr<const ResolvedMemo::List> ResolvedMemo::Get(
    const ChainRoute& r, const SharedMap<models::ProcessorTemplate>& templates) {
  std::string key = r.route->pipelineId.Hex();
  key += '\n';
  key += r.params.dump();
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
  }
  // Resolved without the lock so that other keys are not held up. Two threads may compute the same
  // list; emplace keeps the first and both return it. If resolving throws, nothing is stored.
  auto list = std::make_shared<const List>(ResolveProcessors(*r.pipeline, r.params, templates));
  std::lock_guard lock(mu_);
  return map_.emplace(std::move(key), std::move(list)).first->second;
}

// Needs a chain route with a pipeline, as r.pipeline is dereferenced either way.
std::shared_ptr<const std::vector<ResolvedProcessor>> ResolveRouteProcessors(const Inputs& in,
                                                                             const ChainRoute& r) {
  if (in.resolved) return in.resolved->Get(r, in.templates);
  return std::make_shared<const std::vector<ResolvedProcessor>>(
      ResolveProcessors(*r.pipeline, r.params, in.templates));
}

// Missing sections, wrong types and empty texts are skipped without an error, so a malformed
// filter gives fewer expressions.
OutputFilterExprs ExtractOutputFilterExprs(const Value& output_filter) {
  OutputFilterExprs out;
  auto take = [&](std::vector<std::string>& dst, const char* section, const char* key) {
    if (!output_filter.is_object()) return;
    auto s = output_filter.find(section);
    if (s == output_filter.end() || !s->is_object()) return;
    auto l = s->find(key);
    if (l == s->end() || !l->is_array()) return;
    for (const auto& e : *l) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty())
        dst.push_back(e.get<std::string>());
    }
  };
  // Both key spellings feed the same list, log_record first.
  take(out.logRecord, "logs", "log_record");
  take(out.logRecord, "logs", "log_records");
  take(out.metric, "metrics", "metric");
  take(out.datapoint, "metrics", "datapoint");
  take(out.span, "traces", "span");
  return out;
}

std::vector<ChainRoute> BuildChain(const Inputs& in) {
  // Destination index: a later activation with the same id replaces the earlier one.
  std::map<std::string, const YamlDestActivation*> index;
  for (const auto& d : in.dests) index[d.destinationActivationId] = &d;

  std::vector<const models::Route*> sorted;
  sorted.reserve(in.routes.size());
  // Sorting pointers leaves the inputs untouched and copies no route.
  for (const auto& r : in.routes) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const models::Route* a, const models::Route* b) {
                     if (a->priority != b->priority) return a->priority < b->priority;
                     return a->name < b->name;
                   });

  std::vector<ChainRoute> chain;
  for (const models::Route* r : sorted) {
    if (!r->enabled) continue;
    ChainRoute c;
    c.route = r;
    // A zero id means a route without pipeline, which stays in the chain; an id whose pipeline was
    // not found drops the route.
    if (!r->pipelineId.IsZero()) {
      c.pipeline = in.pipelines.Find(r->pipelineId.Hex());
      if (c.pipeline == nullptr) continue;
    }
    c.id = r->id.Hex();
    c.r8 = ShortID(c.id);
    // An empty filter matches everything.
    c.condition = r->inputFilter.empty() ? "true" : r->inputFilter;
    if (c.pipeline != nullptr && c.pipeline->signalTypes && !c.pipeline->signalTypes->empty()) {
      c.signals = *c.pipeline->signalTypes;
    } else {
      c.signals = AllSignals();
    }
    // Ids without an activation vanish here, and a route left with no destination still stays in
    // the chain.
    for (const auto& id : ResolveRouteDestActivationIDs(in.dests, *r)) {
      auto d = index.find(id);
      if (d != index.end()) c.dests.push_back(d->second);
    }
    if (c.pipeline != nullptr) c.params = BuildParams(*c.pipeline, *r);
    chain.push_back(std::move(c));
  }
  return chain;
}

}  // namespace dovretan::configgen
