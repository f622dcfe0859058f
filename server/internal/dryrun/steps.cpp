// The filter and transform steps.
#include <algorithm>
#include <set>

#include "server/internal/dryrun/dryrun.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::dryrun {
namespace {

using ottl::Condition;
using ottl::ContextKind;
using ottl::ErrorMode;
using ottl::EvalContext;
using ottl::Statement;

// ---- filter ----

// Condition texts at config[a][b]: a list of texts, or of mixed values of which the non-empty
// texts count. Anything else means none.
std::vector<std::string> ConditionTexts(const nlohmann::json& config, const char* a,
                                        const char* b) {
  // Elements that are no text, or are empty, are skipped without an error. With a = "logs" and b =
  // "log_record", {"logs": {"log_record": ["x", 3, ""]}} gives just "x". A missing or misshapen
  // level gives an empty list, which FilterStep takes as nothing to filter.
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find(a);
  if (it == config.end() || !it->is_object()) return out;
  auto jt = it->find(b);
  if (jt == it->end() || !jt->is_array()) return out;
  for (const auto& e : *jt)
    if (e.is_string() && !e.get_ref<const std::string&>().empty())
      out.push_back(e.get<std::string>());
  return out;
}

// One text that does not parse fails the whole list, so a filter does not run with only some of
// its conditions. The kind fixes which context the paths in the texts are read against, while what
// only goes into the message, as in "parse log conditions".
std::vector<Condition> ParseConditions(const std::vector<std::string>& texts, ContextKind kind,
                                       const char* what) {
  std::vector<Condition> out;
  try {
    for (const auto& t : texts) out.push_back(ottl::ParseCondition(t, kind));
  } catch (const Error& e) {
    throw e.Wrap(std::string("parse ") + what + " conditions");
  }
  return out;
}

// In "propagate" a failing condition keeps the item; otherwise it is passed over.
bool Matches(const std::vector<Condition>& conds, ErrorMode mode, EvalContext& ctx) {
  // Both error paths end in false. FilterMetrics relies on that: a metric whose own conditions
  // fail to evaluate is not dropped for it, and goes on to the datapoint conditions.
  try {
    return ottl::EvaluateAny(conds, mode, ctx);
  } catch (const Error&) {
    return false;
  }
}

// Lenient on purpose of its callers' flow: a missing, non-text or unknown mode gives kIgnore and
// no error. The transform step differs on both counts, as ParseErrorMode throws on an unknown mode
// and its default is kPropagate.
ErrorMode FilterErrorMode(const nlohmann::json& config) {
  if (config.is_object()) {
    auto it = config.find("error_mode");
    if (it != config.end() && it->is_string()) {
      if (*it == "propagate") return ErrorMode::kPropagate;
      if (*it == "silent") return ErrorMode::kSilent;
    }
  }
  return ErrorMode::kIgnore;
}

// One EvalContext serves a whole payload, so the cache has to be emptied before each item.
// Otherwise values cached while evaluating one record would be visible to the next.
void ResetItem(EvalContext& ec) { ec.cache.clear(); }

// Removes the records of a signal for which drop(record, ec) holds, with ec pointing at the
// record's resource and scope, then removes the scope and resource entries left empty.
template <typename Res, typename Scp, typename Item, typename Drop>
void FilterEnvelope(const Context& ctx, std::vector<Res>& resources, std::vector<Scp> Res::*scopes,
                    std::vector<Item> Scp::*items, Drop drop) {
  // Shared by the whole walk. The resource and scope pointers are set once per entry, and drop
  // sets the pointer to the item itself.
  EvalContext ec;
  for (auto& res : resources) {
    ec.resource = &res.resource;
    ec.resource_schema_url = &res.schema_url;
    for (auto& scp : res.*scopes) {
      ec.scope = &scp.scope;
      ec.scope_schema_url = &scp.schema_url;
      // Survivors are moved forward within the vector while this runs, so a pointer to an item is
      // good only during its own drop call. That is why the callbacks set it anew each time.
      std::erase_if(scp.*items, [&](Item& item) {
        ctx.ThrowIfDone();
        return drop(item, ec);
      });
    }
    // Clean-up goes from the inside out: records, then scopes, then resources. If a resource has
    // two scopes with 1 and 2 records and only the first scope's record is dropped, that scope
    // goes and the resource stays with the other. Entries that arrived empty are removed as well.
    std::erase_if(res.*scopes, [&](const Scp& scp) { return (scp.*items).empty(); });
  }
  std::erase_if(resources, [&](const Res& res) { return (res.*scopes).empty(); });
}

// Drops a record as soon as one condition matches, and returns true when no record is left. A
// payload that came in without records therefore gives true too.
bool FilterLogs(const Context& ctx, const std::vector<Condition>& conds, ErrorMode mode,
                pdata::Logs& logs) {
  FilterEnvelope(ctx, logs.resource_logs, &pdata::ResourceLogs::scope_logs,
                 &pdata::ScopeLogs::log_records, [&](pdata::LogRecord& r, EvalContext& ec) {
                   ec.log = &r;
                   ResetItem(ec);
                   return Matches(conds, mode, ec);
                 });
  return logs.RecordCount() == 0;
}

// The same scheme as FilterLogs with spans as the items. Span events are not filtered on their
// own; they go or stay with their span.
bool FilterTraces(const Context& ctx, const std::vector<Condition>& conds, ErrorMode mode,
                  pdata::Traces& traces) {
  FilterEnvelope(ctx, traces.resource_spans, &pdata::ResourceSpans::scope_spans,
                 &pdata::ScopeSpans::spans, [&](pdata::Span& s, EvalContext& ec) {
                   ec.span = &s;
                   ResetItem(ec);
                   return Matches(conds, mode, ec);
                 });
  return traces.SpanCount() == 0;
}

// Removes matching points from one metric's list. The resource, scope and metric pointers in ec
// must already be set by the caller, since conditions on a point may refer to them.
template <typename P>
void FilterPoints(std::vector<P>& points, const std::vector<Condition>& conds, ErrorMode mode,
                  EvalContext& ec) {
  std::erase_if(points, [&](P& p) {
    ec.datapoint = &p;
    ResetItem(ec);
    return Matches(conds, mode, ec);
  });
  // The last pointer set may refer to a point that was erased or moved, so it is cleared before ec
  // is used for another metric.
  ec.datapoint = std::monostate{};
}

// Works in two stages per metric. A matching metric condition drops the metric with its points;
// otherwise the datapoint conditions thin out its points, and the metric goes only if none remain.
// Returns true when no metric is left.
bool FilterMetrics(const Context& ctx, const std::vector<Condition>& metric_conds,
                   const std::vector<Condition>& dp_conds, ErrorMode mode,
                   pdata::Metrics& metrics) {
  FilterEnvelope(ctx, metrics.resource_metrics, &pdata::ResourceMetrics::scope_metrics,
                 &pdata::ScopeMetrics::metrics, [&](pdata::Metric& m, EvalContext& ec) {
                   ec.metric = &m;
                   // Metric conditions are evaluated without a current datapoint.
                   ec.datapoint = std::monostate{};
                   ResetItem(ec);
                   if (!metric_conds.empty() && Matches(metric_conds, mode, ec)) return true;
                   // Leaving here keeps a metric that has no points when only metric conditions
                   // are configured. Without this return, the count at the end would drop it.
                   if (dp_conds.empty()) return false;
                   // The type selects the one point list to filter. Gauges and sums share
                   // number_points.
                   switch (m.type) {
                     case pdata::MetricType::kGauge:
                     case pdata::MetricType::kSum:
                       FilterPoints(m.number_points, dp_conds, mode, ec);
                       break;
                     case pdata::MetricType::kHistogram:
                       FilterPoints(m.histogram_points, dp_conds, mode, ec);
                       break;
                     case pdata::MetricType::kExponentialHistogram:
                       FilterPoints(m.exp_histogram_points, dp_conds, mode, ec);
                       break;
                     case pdata::MetricType::kSummary:
                       FilterPoints(m.summary_points, dp_conds, mode, ec);
                       break;
                     case pdata::MetricType::kNone:
                       break;
                   }
                   // A gauge with 3 points of which 1 matches keeps 2 and stays; if 3 match, the
                   // count is 0 and the metric is dropped. A metric that had no points to begin
                   // with is dropped here too.
                   return m.DataPointCount() == 0;
                 });
  return metrics.MetricCount() == 0;
}

// ---- transform: configuration ----

struct Group {
  // The statements and conditions below are parsed for this context, and it also decides at which
  // level of the payload the group runs. Changing it means parsing them again, as BuildGroup does
  // in its fallback.
  ContextKind context = ContextKind::kLog;
  std::vector<Statement> statements;
  // The statements run on an item when one of these holds. An empty list means no restriction.
  std::vector<Condition> conditions;
  // BuildGroup overwrites this with the entry's own mode or the top-level one, so the initial
  // value does not reach a finished group.
  ErrorMode error_mode = ErrorMode::kIgnore;
};

// Ties a configuration key to its signal and to the contexts its statements may use. The default
// context applies when no text of an entry reveals one.
struct SignalList {
  const char* key;
  std::string_view signal;
  std::vector<ContextKind> contexts;  // valid contexts
  ContextKind default_context;
};

const std::vector<SignalList>& SignalLists() {
  // Static, because ReadTransformLists hands out pointers to these entries that outlive its own
  // call. The order here is also the order in which lists are read and parsed, and so decides
  // which of several errors is reported first.
  static const std::vector<SignalList> lists = {
      {"trace_statements",
       kSignalTraces,
       {ContextKind::kResource, ContextKind::kScope, ContextKind::kSpan, ContextKind::kSpanEvent},
       ContextKind::kSpan},
      {"metric_statements",
       kSignalMetrics,
       {ContextKind::kResource, ContextKind::kScope, ContextKind::kMetric, ContextKind::kDataPoint},
       ContextKind::kDataPoint},
      {"log_statements",
       kSignalLogs,
       {ContextKind::kResource, ContextKind::kScope, ContextKind::kLog},
       ContextKind::kLog},
  };
  return lists;
}

// For configurations of the wrong shape: a bad type, an unknown key or an unknown error mode.
// Being noreturn, it lets callers go on without a return after it.
[[noreturn]] void Unmarshal(const std::string& msg) {
  throw Error::InvalidArgument("unmarshal config: " + msg);
}
// For configurations of the right shape whose contexts, statements or conditions are refused.
// TransformConfigProblems strips this exact prefix, so the two texts must change together.
[[noreturn]] void Validate(const std::string& msg) {
  throw Error::InvalidArgument("validate config: " + msg);
}

// Collects the unknown keys before throwing, so one message names them together. Keys "y" and "x"
// at log_statements[0] give "'log_statements[0]' has invalid keys: x, y". The caller must pass an
// object.
void CheckKeys(const nlohmann::json& obj, const std::string& where,
               std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> bad;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end())
      bad.push_back(it.key());
  if (bad.empty()) return;
  std::sort(bad.begin(), bad.end());
  std::string list;
  for (const auto& b : bad) list += (list.empty() ? "" : ", ") + b;
  Unmarshal("'" + where + "' has invalid keys: " + list);
}

// Matching is exact, so "Ignore" or an empty text is refused. Callers treat null as absent and do
// not pass it here.
ErrorMode ParseErrorMode(const nlohmann::json& v, const std::string& where) {
  if (!v.is_string()) Unmarshal("'" + where + "' expected a string");
  const std::string& s = v.get_ref<const std::string&>();
  if (s == "ignore") return ErrorMode::kIgnore;
  if (s == "silent") return ErrorMode::kSilent;
  if (s == "propagate") return ErrorMode::kPropagate;
  Unmarshal("'" + where + "' unknown error mode " + s);
}

// Null counts as an empty list, but a single element of another type fails the whole list. The
// message carries its position, such as 'log_statements[0].statements[2]'.
std::vector<std::string> StringList(const nlohmann::json& v, const std::string& where) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) Unmarshal("'" + where + "' expected a list");
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string())
      Unmarshal("'" + where + "[" + std::to_string(i) + "]' expected a string");
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

// One entry of a statement list as written, before its texts are parsed. The optional fields keep
// "not given" apart from a given value, which BuildGroup needs to decide between inferring a
// context and checking one, and between the entry's mode and the top-level mode.
struct RawGroup {
  std::optional<std::string> context;
  std::vector<std::string> statements;
  std::vector<std::string> conditions;
  std::optional<ErrorMode> error_mode;
  // True for an entry written as a bare string instead of a map. Only such entries may fall back
  // to the metric context or be merged into the group before them.
  bool plain = false;
};

// Picks one context for an entry by taking the highest inferred ContextKind, so the numeric order
// of that enum matters here. Texts that reveal no context are passed over; if none does, the
// list's default is used.
ContextKind InferGroupContext(const SignalList& list, const std::vector<std::string>& texts) {
  std::optional<ContextKind> best;
  for (const auto& t : texts) {
    auto k = ottl::InferContext(t);
    if (k && (!best || int(*k) > int(*best))) best = k;
  }
  if (!best) return list.default_context;
  // An inferred context can belong to another signal. A span context inferred under
  // log_statements, for instance, is refused, since that list allows only resource, scope and log.
  if (std::find(list.contexts.begin(), list.contexts.end(), *best) == list.contexts.end())
    Validate("context \"" + std::string(ottl::ContextName(*best)) +
             "\" inferred from the statements is not valid for " + list.key);
  return *best;
}

// Lets a parse error through unwrapped, because BuildGroup may still try another context before it
// reports the error.
std::vector<Statement> ParseStatements(const std::vector<std::string>& texts, ContextKind kind) {
  std::vector<Statement> out;
  for (const auto& t : texts) out.push_back(ottl::ParseStatement(t, kind));
  return out;
}

// Turns one raw entry into a runnable group: settle the error mode, settle the context, then parse
// the texts for that context. Failures leave as "validate config" errors.
Group BuildGroup(const SignalList& list, const RawGroup& raw, ErrorMode top_mode) {
  Group g;
  g.error_mode = raw.error_mode.value_or(top_mode);
  // A context given by name is checked against the list and then used as it is, with no inference
  // and no fallback.
  if (raw.context) {
    auto kind = ottl::ContextFromName(*raw.context);
    if (!kind ||
        std::find(list.contexts.begin(), list.contexts.end(), *kind) == list.contexts.end())
      Validate("unknown context \"" + *raw.context + "\" for " + list.key);
    g.context = *kind;
  } else {
    // Conditions take part in the inference too, as statements and conditions of a group share one
    // context.
    std::vector<std::string> all = raw.statements;
    all.insert(all.end(), raw.conditions.begin(), raw.conditions.end());
    g.context = InferGroupContext(list, all);
  }
  try {
    g.statements = ParseStatements(raw.statements, g.context);
    for (const auto& c : raw.conditions) g.conditions.push_back(ottl::ParseCondition(c, g.context));
  } catch (const Error& e) {
    // Plain statements without a context prefix in metrics may name metric-level fields.
    if (!raw.context && raw.plain && g.context == ContextKind::kDataPoint &&
        std::find(list.contexts.begin(), list.contexts.end(), ContextKind::kMetric) !=
            list.contexts.end()) {
      // Second try for a bare metric statement that was taken for a datapoint one. If it parses
      // for the metric context, that group is returned; if not, the inner error is discarded and
      // the first one, from the datapoint context, is reported.
      try {
        Group alt = g;
        alt.context = ContextKind::kMetric;
        alt.statements = ParseStatements(raw.statements, alt.context);
        alt.conditions.clear();
        for (const auto& c : raw.conditions)
          alt.conditions.push_back(ottl::ParseCondition(c, alt.context));
        return alt;
      } catch (const Error&) {
      }
    }
    Validate(e.what());
  }
  return g;
}

struct TransformConfig {
  std::vector<Group> groups;  // of the running signal
};

// The statement lists of a transform configuration as written, read without parsing statements
// (unmarshal errors), with the top-level error mode. Unknown keys are refused when check_keys.
std::vector<std::pair<const SignalList*, std::vector<RawGroup>>> ReadTransformLists(
    const nlohmann::json& config, ErrorMode& top, bool check_keys) {
  if (!config.is_object()) Unmarshal("expected a map, got " + std::string(config.type_name()));
  if (check_keys) {
    CheckKeys(config, "",
              {"error_mode", "trace_statements", "metric_statements", "log_statements",
               "profile_statements", "flatten_data"});
  }
  // Set before error_mode is looked up, so the caller's variable holds a value even when the key
  // is absent or null.
  top = ErrorMode::kPropagate;  // the transform processor's default
  if (auto it = config.find("error_mode"); it != config.end() && !it->is_null())
    top = ParseErrorMode(*it, "error_mode");
  if (auto it = config.find("flatten_data");
      it != config.end() && !it->is_null() && !it->is_boolean())
    Unmarshal("'flatten_data' expected a bool");

  std::vector<std::pair<const SignalList*, std::vector<RawGroup>>> raw_lists;
  // Goes by the known lists and not by the order of keys in the configuration. An absent or null
  // list gets no entry in the result.
  for (const auto& list : SignalLists()) {
    auto it = config.find(list.key);
    if (it == config.end() || it->is_null()) continue;
    if (!it->is_array()) Unmarshal("'" + std::string(list.key) + "' expected a list");
    std::vector<RawGroup> raws;
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& e = (*it)[i];
      std::string where = std::string(list.key) + "[" + std::to_string(i) + "]";
      if (e.is_string()) {
        // Consecutive plain statements with the same inferred context form one group.
        RawGroup g;
        g.plain = true;
        g.statements.push_back(e.get<std::string>());
        // Each element adds exactly one raw group or throws, so an index into raws equals the
        // index in the configuration. TransformConfigProblems builds its messages on that.
        raws.push_back(std::move(g));
        continue;
      }
      if (!e.is_object()) Unmarshal("'" + where + "' expected a map or a string");
      if (check_keys) CheckKeys(e, where, {"context", "statements", "conditions", "error_mode"});
      RawGroup g;
      if (auto c = e.find("context"); c != e.end() && !c->is_null()) {
        if (!c->is_string()) Unmarshal("'" + where + ".context' expected a string");
        g.context = c->get<std::string>();
      }
      if (auto s = e.find("statements"); s != e.end())
        g.statements = StringList(*s, where + ".statements");
      if (auto c = e.find("conditions"); c != e.end())
        g.conditions = StringList(*c, where + ".conditions");
      if (auto m = e.find("error_mode"); m != e.end() && !m->is_null())
        g.error_mode = ParseErrorMode(*m, where + ".error_mode");
      raws.push_back(std::move(g));
    }
    raw_lists.emplace_back(&list, std::move(raws));
  }
  return raw_lists;
}

// Builds the groups of every list, also those of other signals, so an invalid metric statement
// fails the step even when logs are running. Only the groups for signal are returned, and there
// are none if its list is absent.
TransformConfig ParseTransformConfig(const nlohmann::json& config, std::string_view signal) {
  // Read every list first (unmarshal errors), then parse them all (validation errors).
  ErrorMode top;
  auto raw_lists = ReadTransformLists(config, top, true);

  TransformConfig out;
  for (auto& [list, raws] : raw_lists) {
    std::vector<Group> groups;
    for (const auto& raw : raws) {
      Group g = BuildGroup(*list, raw, top);
      // Merge consecutive plain statements of one context.
      if (raw.plain && !groups.empty() && groups.back().conditions.empty() &&
          g.conditions.empty() && groups.back().context == g.context &&
          groups.back().error_mode == g.error_mode) {
        // Merging changes how the statements run. In one group, the first item gets both
        // statements before the second item gets any, and the cache is cleared once per item, so a
        // later statement can read what an earlier one cached. As separate groups, each would walk
        // the whole payload with a fresh cache.
        auto& prev = groups.back().statements;
        prev.insert(prev.end(), g.statements.begin(), g.statements.end());
        continue;
      }
      groups.push_back(std::move(g));
    }
    if (list->signal == signal) out.groups = std::move(groups);
  }
  return out;
}

// ---- transform: execution ----

void RunGroupOnItem(const Group& g, EvalContext& ec) {
  // Cleared once per item and group: conditions and statements share the cache, but nothing
  // carries over to the next item or group.
  ec.cache.clear();
  if (!g.conditions.empty()) {
    bool ok;
    try {
      ok = ottl::EvaluateAny(g.conditions, g.error_mode, ec);
    } catch (const Error& e) {
      // Whatever error EvaluateAny lets out for the group's mode ends the step; it is not taken as
      // "no match", unlike in the filter's Matches.
      throw e.Wrap("failed to eval condition");
    }
    if (!ok) return;
  }
  for (const auto& s : g.statements) {
    try {
      s.Execute(ec);
    } catch (const Error& e) {
      // Outside kPropagate a failed statement is skipped and the next one still runs on the same
      // item. In kPropagate the step stops here, and changes already made to this and earlier
      // items stay in the data.
      if (g.error_mode == ErrorMode::kPropagate)
        throw Error::InvalidArgument("failed to execute statement: " + s.text() + ", " + e.what());
    }
  }
}

template <typename P>
void ForPoints(std::vector<P>& points, const Group& g, EvalContext& ec) {
  for (auto& p : points) {
    ec.datapoint = &p;
    RunGroupOnItem(g, ec);
  }
  // Drops the pointer to the last point, so that ec does not refer to it when the walk moves to
  // another metric.
  ec.datapoint = std::monostate{};
}

// Walks a signal's resource and scope entries, running the group once per entry when its context
// is the resource or the scope, and otherwise handing each record below them to on_item.
template <typename Res, typename Scp, typename Item, typename OnItem>
void TransformEnvelope(const Context& ctx, const Group& g, std::vector<Res>& resources,
                       std::vector<Scp> Res::*scopes, std::vector<Item> Scp::*items,
                       OnItem on_item) {
  // Pointers are filled in from the outside in as the walk descends. A group for the resource
  // context thus runs without a scope, and one for the scope context without a record.
  EvalContext ec;
  for (auto& res : resources) {
    ctx.ThrowIfDone();
    ec.resource = &res.resource;
    ec.resource_schema_url = &res.schema_url;
    if (g.context == ContextKind::kResource) {
      RunGroupOnItem(g, ec);
      // The group runs once per resource, even if it has no scopes, and nothing below the resource
      // is visited.
      continue;
    }
    for (auto& scp : res.*scopes) {
      ec.scope = &scp.scope;
      ec.scope_schema_url = &scp.schema_url;
      if (g.context == ContextKind::kScope) {
        RunGroupOnItem(g, ec);
        continue;
      }
      for (auto& item : scp.*items) {
        // Checked per record as well as per resource, so a cancelled or expired context stops a
        // long list midway.
        ctx.ThrowIfDone();
        on_item(item, ec);
      }
    }
  }
}

void TransformLogs(const Context& ctx, const Group& g, pdata::Logs& logs) {
  TransformEnvelope(ctx, g, logs.resource_logs, &pdata::ResourceLogs::scope_logs,
                    &pdata::ScopeLogs::log_records, [&](pdata::LogRecord& r, EvalContext& ec) {
                      ec.log = &r;
                      RunGroupOnItem(g, ec);
                    });
}

void TransformTraces(const Context& ctx, const Group& g, pdata::Traces& traces) {
  TransformEnvelope(ctx, g, traces.resource_spans, &pdata::ResourceSpans::scope_spans,
                    &pdata::ScopeSpans::spans, [&](pdata::Span& s, EvalContext& ec) {
                      ec.span = &s;
                      // A span event group runs once per event, so a span with 3 events gives 3
                      // runs with indexes 0 to 2, and a span without events gives none.
                      if (g.context == ContextKind::kSpanEvent) {
                        for (size_t i = 0; i < s.events.size(); ++i) {
                          ec.span_event = &s.events[i];
                          ec.span_event_index = int64_t(i);
                          RunGroupOnItem(g, ec);
                        }
                        // Both fields are reset together, so the next span does not start with the
                        // event or index of this one.
                        ec.span_event = nullptr;
                        ec.span_event_index = -1;
                        return;
                      }
                      RunGroupOnItem(g, ec);
                    });
}

void TransformMetrics(const Context& ctx, const Group& g, pdata::Metrics& metrics) {
  TransformEnvelope(ctx, g, metrics.resource_metrics, &pdata::ResourceMetrics::scope_metrics,
                    &pdata::ScopeMetrics::metrics, [&](pdata::Metric& m, EvalContext& ec) {
                      ec.metric = &m;
                      // A metric group runs once per metric. The groups that get past this are for
                      // datapoints, as the resource and scope contexts are dealt with in
                      // TransformEnvelope.
                      if (g.context == ContextKind::kMetric) {
                        RunGroupOnItem(g, ec);
                        return;
                      }
                      // Unlike FilterMetrics, this does not look at the metric's type: the four
                      // lists are walked in turn, and an empty one runs nothing.
                      ForPoints(m.number_points, g, ec);
                      ForPoints(m.histogram_points, g, ec);
                      ForPoints(m.exp_histogram_points, g, ec);
                      ForPoints(m.summary_points, g, ec);
                    });
}

// Metrics are counted as metrics and not as datapoints, so one whose points are gone still counts
// as an item.
size_t ItemCount(const Data& data) {
  if (auto* l = std::get_if<pdata::Logs>(&data)) return l->RecordCount();
  if (auto* m = std::get_if<pdata::Metrics>(&data)) return m->MetricCount();
  return std::get<pdata::Traces>(data).SpanCount();
}

}  // namespace

// Returns true when filtering leaves nothing of the payload. Without usable conditions it returns
// false and leaves the data untouched, empty entries included. The signal must agree with what
// data holds, or std::get throws std::bad_variant_access.
bool FilterStep(const Context& ctx, std::string_view signal, const nlohmann::json& config,
                Data& data) {
  ErrorMode mode = FilterErrorMode(config);
  if (signal == kSignalLogs) {
    auto texts = ConditionTexts(config, "logs", "log_record");
    if (texts.empty()) return false;
    auto conds = ParseConditions(texts, ContextKind::kLog, "log");
    return FilterLogs(ctx, conds, mode, std::get<pdata::Logs>(data));
  }
  if (signal == kSignalTraces) {
    auto texts = ConditionTexts(config, "traces", "span");
    if (texts.empty()) return false;
    auto conds = ParseConditions(texts, ContextKind::kSpan, "span");
    return FilterTraces(ctx, conds, mode, std::get<pdata::Traces>(data));
  }
  if (signal == kSignalMetrics) {
    auto metric_texts = ConditionTexts(config, "metrics", "metric");
    auto dp_texts = ConditionTexts(config, "metrics", "datapoint");
    // Either list alone is enough to filter. The empty one is passed on as an empty vector, for
    // which FilterMetrics skips that stage.
    if (metric_texts.empty() && dp_texts.empty()) return false;
    auto metric_conds = ParseConditions(metric_texts, ContextKind::kMetric, "metric");
    auto dp_conds = ParseConditions(dp_texts, ContextKind::kDataPoint, "datapoint");
    return FilterMetrics(ctx, metric_conds, dp_conds, mode, std::get<pdata::Metrics>(data));
  }
  throw Error::InvalidArgument("unknown signalType " + std::string(signal));
}

// Returns true only if the payload had items before and has none after, so one that arrived empty
// gives false. This differs from FilterStep.
bool TransformStep(const Context& ctx, std::string_view signal, const nlohmann::json& config,
                   Data& data) {
  // An empty configuration is the processor's default: no statements.
  if (config.is_null() || (config.is_object() && config.empty())) return false;
  // Kept outside the try block, so configuration errors leave without the "consume" prefix that
  // errors from running the groups get.
  TransformConfig cfg = ParseTransformConfig(config, signal);
  size_t before = ItemCount(data);
  try {
    // Groups run one after another over the whole payload, so a later group sees the changes of
    // the earlier ones.
    for (const auto& g : cfg.groups) {
      if (auto* l = std::get_if<pdata::Logs>(&data))
        TransformLogs(ctx, g, *l);
      else if (auto* m = std::get_if<pdata::Metrics>(&data))
        TransformMetrics(ctx, g, *m);
      else
        TransformTraces(ctx, g, std::get<pdata::Traces>(data));
    }
  } catch (const Error& e) {
    // Timeouts and cancellations are passed on unwrapped; they come from the context and not from
    // a statement.
    if (e.Is(Code::kDeadlineExceeded) || e.Is(Code::kCancelled)) throw;
    throw e.Wrap("consume");
  }
  return before > 0 && ItemCount(data) == 0;
}

// Lists what is wrong with a transform configuration without running it. A shape error ends the
// check with that single problem, while invalid entries are collected one by one. Unknown keys are
// not reported, as the lists are read with check_keys off.
std::vector<std::string> TransformConfigProblems(const nlohmann::json& config) {
  std::vector<std::string> problems;
  ErrorMode top;
  std::vector<std::pair<const SignalList*, std::vector<RawGroup>>> raw_lists;
  try {
    raw_lists = ReadTransformLists(config, top, false);
  } catch (const Error& e) {
    problems.push_back(e.what());
    return problems;
  }
  constexpr std::string_view kPrefix = "validate config: ";
  for (const auto& [list, raws] : raw_lists) {
    for (size_t i = 0; i < raws.size(); ++i) {
      try {
        // Called only for its errors; the group is thrown away. Entries are built singly and not
        // merged, so a problem can be tied to its own index.
        BuildGroup(*list, raws[i], top);
      } catch (const Error& e) {
        std::string_view why = e.what();
        if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
        // The result reads as signal, key with index, then reason, with "log_statements[1]" for
        // the second entry of that list.
        problems.push_back(std::string(list->signal) + ": " + list->key + "[" + std::to_string(i) +
                           "]: " + std::string(why));
      }
    }
  }
  return problems;
}

}  // namespace dovretan::dryrun
