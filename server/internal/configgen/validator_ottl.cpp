/*
 * Parses the OTTL texts of one filter or transform processor and turns each parse failure into a
 * problem line. The processor's type picks the path: a transform configuration goes whole to the
 * dry run, while a filter is walked here, signal by signal, through the table kFilterBlocks. Plain
 * filter lists are parsed in the context their key fixes; the context-inferred lists first get a
 * context from each text or group. Both routes end in ParseOne, and the lines collect in the
 * caller's vector through Reporter, so a bad entry does not stop the ones after it.
 */
#include "server/internal/configgen/validator_ottl.h"

#include <algorithm>
#include <optional>
#include <span>

#include "common/error.h"
#include "server/internal/dryrun/dryrun.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::configgen {

namespace {

using dryrun::ottl::ContextKind;

// A signal's block of the filter processor and the OTTL lists it may hold.
struct FilterBlock {
  const char* signal;    // "logs", "metrics", "traces"
  const char* inferred;  // the context-inferred list: "log_conditions", ...
  ContextKind fallback;  // the inferred list's context when no path names one
  // Pairs a key under the signal's block with the context its texts are parsed in.
  std::span<const std::pair<const char*, ContextKind>> lists;
  std::span<const ContextKind> contexts;  // the contexts the signal's conditions may use
};

// The key alone decides how a path is read: severity_number parses under log_record and is refused
// under resource. These arrays have static storage, which the spans held by kFilterBlocks depend
// on.
constexpr std::pair<const char*, ContextKind> kLogLists[] = {{"log_record", ContextKind::kLog},
                                                             {"resource", ContextKind::kResource}};
constexpr std::pair<const char*, ContextKind> kMetricLists[] = {
    {"metric", ContextKind::kMetric},
    {"datapoint", ContextKind::kDataPoint},
    {"resource", ContextKind::kResource}};
constexpr std::pair<const char*, ContextKind> kTraceLists[] = {
    {"span", ContextKind::kSpan},
    {"spanevent", ContextKind::kSpanEvent},
    {"resource", ContextKind::kResource}};
// Scope has no key in kLogLists, so here a scope condition is reached through log_conditions. The
// metric and trace tables follow the same pattern.
constexpr ContextKind kLogContexts[] = {ContextKind::kResource, ContextKind::kScope,
                                        ContextKind::kLog};
constexpr ContextKind kMetricContexts[] = {ContextKind::kResource, ContextKind::kScope,
                                           ContextKind::kMetric, ContextKind::kDataPoint};
constexpr ContextKind kTraceContexts[] = {ContextKind::kResource, ContextKind::kScope,
                                          ContextKind::kSpan, ContextKind::kSpanEvent};

// Row order is report order: problems of logs come before those of metrics and traces, wherever
// the blocks stand in the configuration.
constexpr FilterBlock kFilterBlocks[] = {
    {"logs", "log_conditions", ContextKind::kLog, kLogLists, kLogContexts},
    {"metrics", "metric_conditions", ContextKind::kDataPoint, kMetricLists, kMetricContexts},
    {"traces", "trace_conditions", ContextKind::kSpan, kTraceLists, kTraceContexts},
};

// Reports problems of one processor under a prefix naming it and the signal.
struct Reporter {
  // Both members are references, so a Reporter must not outlive the id and the vector it was built
  // from. Add can be const because it changes the vector referred to, not the member.
  const std::string& id;
  std::vector<std::string>& problems;
  void Add(const char* signal, const std::string& where, const std::string& why) const {
    problems.push_back("processor " + id + ": " + signal + ": " + where + ": " + why);
  }
};

std::string Entry(const std::string& list, size_t i) {
  return list + "[" + std::to_string(i) + "]";
}

// The parsed condition is dropped; what counts is whether parsing throws. An Error becomes one
// line and the caller goes on with its next entry, while an exception of another type passes
// through.
void ParseOne(const Reporter& r, const char* signal, const std::string& where,
              const std::string& text, ContextKind kind) {
  try {
    dryrun::ottl::ParseCondition(text, kind);
  } catch (const Error& e) {
    r.Add(signal, where, e.what());
  }
}

// Each text of a list of conditions parsed in kind.
void CheckConditionList(const Reporter& r, const char* signal, const std::string& where,
                        const Value& list, ContextKind kind) {
  // A key written without a value reads as null and counts as an empty list. Any other non-list,
  // such as the bare text "true", gets one line for the whole list.
  if (list.is_null()) return;
  if (!list.is_array()) {
    r.Add(signal, where, "expected a list of conditions");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      r.Add(signal, Entry(where, i), "expected a condition text");
      // Going on keeps the index in step with the list, so later entries are still checked and
      // named by their real position.
      continue;
    }
    ParseOne(r, signal, Entry(where, i), list[i].get<std::string>(), kind);
  }
}

bool Allowed(const FilterBlock& b, ContextKind kind) {
  return std::find(b.contexts.begin(), b.contexts.end(), kind) != b.contexts.end();
}

// The context of a context-inferred text: the most specific context its paths name, which must be
// one of the signal's.
std::optional<ContextKind> InferredContext(const Reporter& r, const FilterBlock& b,
                                           const std::string& where, const std::string& text) {
  // The text is searched for a context before it is parsed, since parsing needs one. A text whose
  // paths name none takes the signal's fallback, which for metrics is the data point.
  auto kind = dryrun::ottl::InferContext(text);
  if (!kind) return b.fallback;
  if (!Allowed(b, *kind)) {
    r.Add(b.signal, where,
          "context \"" + std::string(dryrun::ottl::ContextName(*kind)) + "\" of condition \"" +
              text + "\" is not one of the " + b.signal + " contexts");
    // The empty result means the problem is already reported. Callers must then skip the parse, or
    // one text could yield two lines: span.name in log_conditions is refused for its context
    // alone.
    return std::nullopt;
  }
  return kind;
}

// log_conditions / metric_conditions / trace_conditions: texts, or groups of conditions with an
// optional context.
void CheckInferredList(const Reporter& r, const FilterBlock& b, const Value& list) {
  const std::string key = b.inferred;
  if (list.is_null()) return;
  if (!list.is_array()) {
    r.Add(b.signal, key, "expected a list");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& e = list[i];
    const std::string where = Entry(key, i);
    if (e.is_string()) {
      const std::string& text = e.get_ref<const std::string&>();
      // The context is worked out for each text on its own, so neighbours in one list may use
      // different contexts of the signal.
      if (auto kind = InferredContext(r, b, where, text)) ParseOne(r, b.signal, where, text, *kind);
      continue;
    }
    if (!e.is_object()) {
      r.Add(b.signal, where, "expected a condition text or a group of conditions");
      continue;
    }
    auto conditions = e.find("conditions");
    if (conditions == e.end()) continue;
    std::optional<ContextKind> kind;
    // A null context is treated like an absent one and falls through to inference for each
    // condition below.
    if (auto c = e.find("context"); c != e.end() && !c->is_null()) {
      // A context that is not a string ends in the same branch as an unknown name; dump() can
      // print either, so the line shows the value as JSON.
      kind = c->is_string() ? dryrun::ottl::ContextFromName(c->get<std::string>()) : std::nullopt;
      if (!kind || !Allowed(b, *kind)) {
        r.Add(b.signal, where + ".context", "unknown context " + c->dump());
        continue;
      }
      // A named context holds for the whole group, so nothing is inferred and the conditions are
      // checked like a plain list.
      CheckConditionList(r, b.signal, where + ".conditions", *conditions, *kind);
      continue;
    }
    if (!conditions->is_array()) {
      r.Add(b.signal, where + ".conditions", "expected a list of conditions");
      continue;
    }
    for (size_t j = 0; j < conditions->size(); ++j) {
      const Value& c = (*conditions)[j];
      // Gives nested positions such as "log_conditions[0].conditions[1]".
      const std::string cw = Entry(where + ".conditions", j);
      if (!c.is_string()) {
        r.Add(b.signal, cw, "expected a condition text");
        continue;
      }
      const std::string& text = c.get_ref<const std::string&>();
      if (auto k = InferredContext(r, b, cw, text)) ParseOne(r, b.signal, cw, text, *k);
    }
  }
}

void CheckFilter(const Reporter& r, const Value& config) {
  for (const FilterBlock& b : kFilterBlocks) {
    // Keys of the block that are not in the table, such as include, are passed over here.
    if (auto block = config.find(b.signal); block != config.end() && block->is_object()) {
      for (const auto& [key, kind] : b.lists) {
        if (auto list = block->find(key); list != block->end())
          CheckConditionList(r, b.signal, key, *list, kind);
      }
    }
    // The inferred lists sit at the top of the processor's configuration, beside the signal blocks
    // and not inside them.
    if (auto list = config.find(b.inferred); list != config.end()) CheckInferredList(r, b, *list);
  }
}

}  // namespace

void CheckProcessorOttl(const std::string& id, const Value& config,
                        std::vector<std::string>& problems) {
  if (!config.is_object()) return;
  // "filter/x" gives "filter". For a bare "filter" find returns npos, and substr then takes the
  // whole id.
  const std::string type = id.substr(0, id.find('/'));
  const Reporter r{id, problems};
  if (type == "filter") {
    CheckFilter(r, config);
  } else if (type == "transform") {
    // These lines already name the signal and entry where there is one, so they skip Reporter and
    // get just the processor prefix.
    for (const std::string& p : dryrun::TransformConfigProblems(config))
      problems.push_back("processor " + id + ": " + p);
  }
}

}  // namespace dovretan::configgen
