/*
 * Turns the form settings of processor templates into settings the collector's components
 * understand. PrepareProcessor drives this: it runs the translation registered for the template's
 * slug, then the rules for the processor type, then checks the result against the component
 * reference and narrows the signals. A translation takes the form's keys out of the configuration
 * and writes conditions or statements in their place; a false result means the processor is left
 * out, with the reason logged. FitOtelSettings works separately on p.config and keeps a copy
 * without the keys the component does not know.
 */
#include "server/internal/configgen/template_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>

#include "common/strings.h"
#include "server/internal/configgen/reference.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {

namespace {

// Takes key out of config; null when absent.
Value Take(Value& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return nullptr;
  // The value is moved out before erase, which invalidates the iterator. A key holding an explicit
  // null is removed as well and looks to the caller just like an absent one.
  Value v = std::move(*it);
  config.erase(it);
  return v;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// The entries of a "one per line" setting (a text of lines, or a list of texts), trimmed,
// without empty ones.
std::vector<std::string> Lines(const Value& v) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t = Trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t pos = 0;
    // The bound includes s.size() so that the text after the last newline is handled too; pos then
    // becomes size + 1 and ends the loop. "a\nb" (size 3) gives "a" from 0, "b" from 2, and stops
    // at pos 4.
    while (pos <= s.size()) {
      size_t end = s.find('\n', pos);
      if (end == std::string::npos) end = s.size();
      add(std::string_view(s).substr(pos, end - pos));
      pos = end + 1;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      // Entries that are not texts are skipped, not converted.
      if (e.is_string()) add(e.get_ref<const std::string&>());
    }
  }
  return out;
}

// Booleans, lists, maps and null all give the empty text, which callers read as "not set".
std::string Text(const Value& v) {
  if (v.is_string()) return Trim(v.get_ref<const std::string&>());
  if (v.is_number()) return DefaultText(v);
  return "";
}

// A number setting (a number, or a text holding one after parameter substitution).
std::optional<double> Number(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      const std::string& s = v.get_ref<const std::string&>();
      double d = std::stod(s, &used);
      // stod stops at the first character it cannot use and also accepts "inf" and "nan".
      // Comparing the used length rejects "5ms", and isfinite rejects the other two; texts that
      // make stod throw end as nullopt as well.
      if (used == s.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Makes a literal text usable inside a regular expression: "/v1.0" becomes "/v1\.0". The result
// still has to go through OttlString, which doubles that backslash for the string literal.
std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Calls can be nested to go deeper: Attr("body", "a") gives body["a"], and applying it again with
// "b" gives body["a"]["b"].
std::string Attr(std::string_view path, std::string_view name) {
  return std::string(path) + "[" + OttlString(name) + "]";
}

// A field in the log-parsing operators' syntax ("body", "body.msg", "attributes.ts",
// "resource.host") as a log-context path.
std::string LogField(const std::string& field) {
  std::vector<std::string> steps;
  size_t pos = 0;
  while (pos <= field.size()) {
    size_t end = field.find('.', pos);
    if (end == std::string::npos) end = field.size();
    steps.push_back(field.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string out;
  // The first step normally names the root and is skipped in the loop below. With any other first
  // step the root is "attributes" and i goes back to 0, so that the step itself becomes a key:
  // "msg" gives attributes["msg"], while "resource.host" gives resource.attributes["host"].
  size_t i = 1;
  if (steps[0] == "body") {
    out = "body";
  } else if (steps[0] == "attributes") {
    out = "attributes";
  } else if (steps[0] == "resource") {
    out = "resource.attributes";
  } else {
    out = "attributes";
    i = 0;
  }
  for (; i < steps.size(); ++i) out = Attr(out, steps[i]);
  // A root without a key names a whole map, not one value to parse, so the body is read instead.
  if (out == "attributes" || out == "resource.attributes") out = "body";
  return out;
}

// For a setting that is ignored while the processor stays in the configuration; LeftOut is for the
// processor as a whole, and its callers return false right after it.
void Warn(const ResolvedProcessor& p, const std::string& what) {
  logging::Warn("Processor setting not applied",
                {{"template", p.templateSlug}, {"order", p.order}, {"error", what}});
}

void LeftOut(const ResolvedProcessor& p, const std::string& why) {
  logging::Warn("Processor left out of the generated configuration",
                {{"template", p.templateSlug}, {"order", p.order}, {"error", why}});
}

// Sets the filter conditions of every signal block the processor has by default (logs
// log_record, metrics metric, traces span).
void SetConditions(Value& config, const std::vector<std::string>& conds,
                   std::initializer_list<std::pair<const char*, const char*>> blocks) {
  for (const auto& [signal, list] : blocks) {
    if (conds.empty()) {
      // No conditions means no block at all, so the filter drops nothing of that signal and the
      // template's default conditions do not linger.
      config.erase(signal);
    } else {
      config[signal] = {{list, conds}};
    }
  }
}

constexpr std::initializer_list<std::pair<const char*, const char*>> kAllBlocks = {
    {"logs", "log_record"}, {"metrics", "metric"}, {"traces", "span"}};

// Statement groups for the log, span and data point contexts.
void SetItemStatements(Value& config, const std::vector<std::string>& statements) {
  config["log_statements"] = Value::array({{{"context", "log"}, {"statements", statements}}});
  config["trace_statements"] = Value::array({{{"context", "span"}, {"statements", statements}}});
  // Metric attributes sit on the data points, not on the metric, hence this context.
  config["metric_statements"] =
      Value::array({{{"context", "datapoint"}, {"statements", statements}}});
}

// Syslog lines as named groups: the two formats the syslog parser knows.
constexpr const char* kRfc5424 =
    "^<(?P<priority>\\d{1,3})>(?P<version>\\d{1,2}) (?P<timestamp>\\S+) (?P<hostname>\\S+) "
    "(?P<appname>\\S+) (?P<procid>\\S+) (?P<msgid>\\S+) (?P<structured_data>-|\\[.*?\\])"
    " ?(?P<message>.*)$";
// The day may be padded with a second blank ("Jan  5"), and the process id in brackets is
// optional, so both "app[12]: text" and "app: text" match.
constexpr const char* kRfc3164 =
    "^<(?P<priority>\\d{1,3})>(?P<timestamp>\\w{3} +\\d{1,2} \\d{2}:\\d{2}:\\d{2}) "
    "(?P<hostname>\\S+) (?P<appname>[^:\\[ ]+)(?:\\[(?P<procid>[^\\]]+)\\])?: ?(?P<message>.*)$";

// The log-parsing templates: the contrib distribution has no logstransform processor, so each
// becomes the equivalent transformation statement in the log context. Settings come from the
// form, then from the old operator list, then the defaults. Returns false when the processor
// cannot be expressed (logged).
bool ParserStatements(ResolvedProcessor& p, Value& config) {
  Value op = Value::object();
  // Only the first operator of the old list is consulted.
  if (auto ops = config.find("operators");
      ops != config.end() && ops->is_array() && !ops->empty() && (*ops)[0].is_object()) {
    op = (*ops)[0];
  }
  auto setting = [&](const char* key, const char* fallback) {
    // Text trims, so a blank form field counts as missing and the lookup moves on to the old
    // operator, then to the fallback.
    std::string v = Text(config.contains(key) ? config[key] : Value());
    if (v.empty()) v = Text(op.contains(key) ? op[key] : Value());
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string slug = p.templateSlug;
  const std::string from = LogField(
      setting("parse_from", slug == "timestamp-extractor" ? "attributes.timestamp" : "body"));
  std::string statement;
  if (slug == "json-log-parser") {
    // Parsed keys overwrite attributes of the same name ("upsert"). The IsString guard skips
    // records whose source is not a text, such as a body that is already a map, instead of raising
    // an error for them.
    statement =
        "merge_maps(attributes, ParseJSON(" + from + "), \"upsert\") where IsString(" + from + ")";
  } else if (slug == "regex-log-parser") {
    const std::string regex =
        setting("regex", "^(?P<timestamp>\\S+) (?P<level>\\w+) (?P<message>.*)$");
    // ExtractPatterns names the attributes after the groups, so an expression without any would
    // yield nothing to merge.
    if (regex.find("(?P<") == std::string::npos) {
      LeftOut(p, "the regular expression has no named group");
      return false;
    }
    statement = "merge_maps(attributes, ExtractPatterns(" + from + ", " + OttlString(regex) +
                "), \"upsert\") where IsString(" + from + ")";
  } else if (slug == "kv-log-parser") {
    // The form's "delimiter" separates pairs and its "pair_delimiter" a key from its value (the
    // parser operator named them the other way round).
    auto raw = [](const Value& m, const char* key) {
      // Read without trimming, unlike setting(): a single blank is a valid delimiter and Text
      // would turn it into "not set".
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string pairs = raw(config, "delimiter"), kv = raw(config, "pair_delimiter");
    if (pairs.empty()) pairs = raw(op, "pair_delimiter");
    if (kv.empty()) kv = raw(op, "delimiter");
    if (pairs.empty()) pairs = " ";
    if (kv.empty()) kv = "=";
    // The defaults can collide with an entered value: "=" typed as the pair separator with the
    // other field blank makes both "=", and the text could not be split into pairs and keys.
    if (pairs.empty() || kv.empty() || pairs == kv) {
      LeftOut(p, "the key-value delimiters must be two different non-empty texts");
      return false;
    }
    // ParseKeyValue expects the key-value delimiter first and the pair delimiter second.
    statement = "merge_maps(attributes, ParseKeyValue(" + from + ", " + OttlString(kv) + ", " +
                OttlString(pairs) + "), \"upsert\") where IsString(" + from + ")";
  } else if (slug == "syslog-parser") {
    const std::string protocol = setting("protocol", "rfc5424");
    if (protocol != "rfc5424" && protocol != "rfc3164") {
      LeftOut(p, "syslog protocol " + Quote(protocol) + " is not rfc3164 or rfc5424");
      return false;
    }
    statement = "merge_maps(attributes, ExtractPatterns(" + from + ", " +
                OttlString(protocol == "rfc5424" ? kRfc5424 : kRfc3164) +
                "), \"upsert\") where IsString(" + from + ")";
  } else {  // timestamp-extractor
    const std::string layout_type = setting("layout_type", "strptime");
    const std::string layout = setting("layout", "%Y-%m-%dT%H:%M:%S.%LZ");
    if (layout_type != "strptime") {
      LeftOut(p, "layout type " + Quote(layout_type) +
                     " has no transformation-language counterpart; use strptime");
      return false;
    }
    // Records without the source field keep their time: the guard stops Time from being called on
    // nil.
    statement =
        "set(time, Time(" + from + ", " + OttlString(layout) + ")) where " + from + " != nil";
  }
  // Must be read before the next statement, which replaces the whole configuration, old operators
  // included. With "ignore" a failing statement is logged and the record goes on.
  const Value error_mode = config.contains("error_mode") ? config["error_mode"] : Value("ignore");
  config = {{"error_mode", error_mode},
            {"log_statements",
             Value::array({{{"context", "log"}, {"statements", Value::array({statement})}}})}};
  // The type changes along with the settings, so the later steps of PrepareProcessor look up and
  // check "transform".
  p.type = "transform";
  return true;
}

// Adds name to the list when the switch is on, takes it out when it is off; no switch (null)
// changes nothing.
void Toggle(Value& list, const std::string& name, const Value& on) {
  // Only true and the text "true" count as on; any other value that is not null takes the name
  // out. A name already in the list is not added twice.
  if (on.is_null()) return;
  auto it = std::find(list.begin(), list.end(), Value(name));
  if (on == true || on == "true") {
    if (it == list.end()) list.push_back(name);
  } else if (it != list.end()) {
    list.erase(it);
  }
}

// The form settings of the seeded templates, by slug. Each takes its settings out of config and
// writes the component's own; returns false (logged) when the processor must be left out.
using Translate = std::function<bool(ResolvedProcessor&, Value&)>;

// Built once, on the first call, and shared by all later ones, so the translations must keep no
// state between processors. Most of them follow one rule: an absent setting leaves the template's
// default in place, while a setting that is present but empty clears it.
const std::map<std::string, Translate, std::less<>>& Translations() {
  static const std::map<std::string, Translate, std::less<>> kTable = [] {
    std::map<std::string, Translate, std::less<>> t;
    // One condition per name, for example resource.attributes["service.name"] == nil. The filter
    // drops an item as soon as one condition holds, so a single missing attribute is enough.
    auto missing_resource_attrs = [](const std::vector<std::string>& names) {
      std::vector<std::string> conds;
      for (const auto& n : names) conds.push_back(Attr("resource.attributes", n) + " == nil");
      return conds;
    };
    // Captured by value because the helper is a local of the table's builder and is gone by the
    // time the translation runs.
    t["schema-enforcement"] = [=](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "required_attribute");
      if (!v.is_null()) SetConditions(c, missing_resource_attrs(Lines(v)), kAllBlocks);
      return true;
    };
    t["otel-semantic-enforcement"] = [=](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "required_attributes");
      if (!v.is_null()) SetConditions(c, missing_resource_attrs(Lines(v)), kAllBlocks);
      return true;
    };
    auto severity = [](ResolvedProcessor& p, Value& c) {
      const Value v = Take(c, "min_severity");
      // Removed even when no severity is set, so that this key does not stay behind in the
      // component's settings.
      c.erase("_severityMap");
      if (v.is_null()) return true;
      // The first number of each severity range in the OpenTelemetry log model. "warn" is
      // upper-cased, found as 13 and gives "severity_number < 13", which drops DEBUG and INFO
      // records and also those with no severity number (0).
      static const std::map<std::string, int> kNumbers = {
          {"TRACE", 1}, {"DEBUG", 5}, {"INFO", 9}, {"WARN", 13}, {"ERROR", 17}, {"FATAL", 21}};
      std::string name = Text(v);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::toupper(ch); });
      auto it = kNumbers.find(name);
      if (it == kNumbers.end()) {
        Warn(p, "unknown minimum severity " + Quote(Text(v)) + "; the template's default is kept");
        return true;
      }
      SetConditions(c, {"severity_number < " + std::to_string(it->second)},
                    {{"logs", "log_record"}});
      return true;
    };
    // Both templates offer the same setting and differ only in the defaults they bring along.
    t["log-level-filter"] = severity;
    t["keep-error-logs-only"] = severity;
    t["drop-health-check-logs"] = [](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "paths");
      if (v.is_null()) return true;
      std::string cond;
      for (const auto& path : Lines(v)) {
        if (!cond.empty()) cond += " or ";
        cond += "IsMatch(body, " + OttlString(".*" + RegexEscape(path) + ".*") + ")";
      }
      SetConditions(c, cond.empty() ? std::vector<std::string>{} : std::vector{cond},
                    {{"logs", "log_record"}});
      return true;
    };
    t["drop-internal-metrics"] = [](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "pattern");
      if (v.is_null()) return true;
      // Despite its key, the setting is a literal prefix of the metric name and not an expression:
      // "a.b" matches names that begin with exactly "a.b".
      const std::string prefix = Text(v);
      SetConditions(c,
                    prefix.empty() ? std::vector<std::string>{}
                                   : std::vector{"IsMatch(name, " +
                                                 OttlString("^" + RegexEscape(prefix)) + ")"},
                    {{"metrics", "metric"}});
      return true;
    };
    t["drop-short-traces"] = [](ResolvedProcessor& p, Value& c) {
      const Value v = Take(c, "min_duration_ms");
      if (v.is_null()) return true;
      std::optional<double> ms = Number(v);
      if (!ms || *ms < 0) {
        Warn(p, "minimum duration " + Quote(Text(v)) + " is not a number; default kept");
        return true;
      }
      // The form counts in milliseconds and span times in nanoseconds: 1.5 becomes 1500000.
      // Rounding before the conversion keeps fractions such as 0.1 from losing a nanosecond.
      const auto nanos = static_cast<int64_t>(std::llround(*ms * 1e6));
      SetConditions(c, {"end_time_unix_nano - start_time_unix_nano < " + std::to_string(nanos)},
                    {{"traces", "span"}});
      return true;
    };
    t["drop-by-service"] = [](ResolvedProcessor&, Value& c) {
      const std::string name = Text(Take(c, "service_name"));
      // A blank name keeps the template's conditions here; it does not clear them as an emptied
      // list does in the other filters.
      if (!name.empty()) {
        SetConditions(c, {Attr("resource.attributes", "service.name") + " == " + OttlString(name)},
                      kAllBlocks);
      }
      return true;
    };
    t["metric-cardinality"] = [](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "attributes_to_remove");
      if (v.is_null()) return true;
      std::vector<std::string> statements;
      for (const auto& a : Lines(v))
        statements.push_back("delete_key(attributes, " + OttlString(a) + ")");
      c["metric_statements"] =
          Value::array({{{"context", "datapoint"}, {"statements", statements}}});
      return true;
    };
    t["set-resource-attributes"] = [](ResolvedProcessor&, Value& c) {
      const Value name = Take(c, "service_name"), ns = Take(c, "service_namespace"),
                  env = Take(c, "deployment_environment");
      if (name.is_null() && ns.is_null() && env.is_null()) return true;
      std::vector<std::string> statements;
      // Reached only when at least one of the three settings is present. An absent name then
      // becomes "unknown-service", while a name present but blank adds no statement.
      const std::string n = name.is_null() ? "unknown-service" : Text(name);
      if (!n.empty()) {
        // The service name only fills a gap and never replaces what the sender reported; the
        // namespace and environment below overwrite existing values.
        statements.push_back("set(" + Attr("attributes", "service.name") + ", " + OttlString(n) +
                             ") where " + Attr("attributes", "service.name") + " == nil");
      }
      for (const auto& [key, v] :
           {std::pair{"service.namespace", &ns}, std::pair{"deployment.environment", &env}}) {
        const std::string text = Text(*v);
        if (!text.empty()) {
          statements.push_back("set(" + Attr("attributes", key) + ", " + OttlString(text) + ")");
        }
      }
      for (const char* key : {"log_statements", "trace_statements", "metric_statements"}) {
        // In the resource context the plain path "attributes" means the resource's own attributes,
        // so the same statements serve all three signals.
        c[key] = Value::array({{{"context", "resource"}, {"statements", statements}}});
      }
      return true;
    };
    t["rename-attributes"] = [](ResolvedProcessor& p, Value& c) {
      const Value v = Take(c, "renames");
      if (v.is_null()) return true;
      std::vector<std::string> statements;
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const std::string to = Text(it.value());
          // A rename to the same name has to be skipped: the pair of statements below would set
          // the attribute and then delete it.
          if (to.empty() || to == it.key()) continue;
          const std::string old_path = Attr("attributes", it.key());
          // The copy must come before the delete. When the old attribute is absent the condition
          // protects an existing value under the new name, and the delete has no effect.
          statements.push_back("set(" + Attr("attributes", to) + ", " + old_path + ") where " +
                               old_path + " != nil");
          statements.push_back("delete_key(attributes, " + OttlString(it.key()) + ")");
        }
      } else {
        Warn(p, "renames is not a map of old to new names");
      }
      SetItemStatements(c, statements);
      return true;
    };
    t["drop-attributes"] = [](ResolvedProcessor&, Value& c) {
      const Value v = Take(c, "attributes_to_drop");
      if (v.is_null()) return true;
      std::vector<std::string> statements;
      for (const auto& a : Lines(v))
        statements.push_back("delete_key(attributes, " + OttlString(a) + ")");
      // Covers the attributes of log records, spans and data points; those of the resource are not
      // touched.
      SetItemStatements(c, statements);
      return true;
    };
    t["k8s-enrichment"] = [](ResolvedProcessor&, Value& c) {
      static const std::pair<const char*, const char*> kFields[] = {
          {"extract_pod_name", "k8s.pod.name"},
          {"extract_namespace", "k8s.namespace.name"},
          {"extract_node_name", "k8s.node.name"},
          {"extract_deployment", "k8s.deployment.name"},
          {"extract_statefulset", "k8s.statefulset.name"},
          {"extract_daemonset", "k8s.daemonset.name"},
          {"extract_job", "k8s.job.name"},
          {"extract_container", "k8s.container.name"}};
      // Each switch adds its field to the template's list or takes it out.
      Value& metadata = c["extract"]["metadata"];
      // A missing list, or a value that is no list, starts out empty, so the switches alone then
      // decide what is extracted.
      if (!metadata.is_array()) metadata = Value::array();
      for (const auto& [key, name] : kFields) Toggle(metadata, name, Take(c, key));
      return true;
    };
    t["cloud-resource-detection"] = [](ResolvedProcessor&, Value& c) {
      static const std::pair<const char*, const char*> kFields[] = {
          {"detect_env", "env"}, {"detect_os", "system"}, {"detect_host", "system"},
          {"detect_gcp", "gcp"}, {"detect_aws", "ec2"},   {"detect_azure", "azure"}};
      // Each switch adds its detector to the template's list or takes it out ("system" stays
      // while either of its two switches is on).
      Value& detectors = c["detectors"];
      if (!detectors.is_array()) detectors = Value::array();
      Value system = nullptr;
      for (const auto& [key, name] : kFields) {
        const Value v = Take(c, key);
        if (std::string_view(name) == "system") {
          // Combines the OS and host switches before the list is touched; toggling them one by one
          // would let the later one win. Off then on gives on, on then off stays on, both off
          // removes "system", and both absent leaves the list alone.
          if (!v.is_null() && (system.is_null() || v == true || v == "true")) system = v;
          continue;
        }
        Toggle(detectors, name, v);
      }
      Toggle(detectors, "system", system);
      return true;
    };
    t["tail-sampling-errors"] = [](ResolvedProcessor& p, Value& c) {
      const Value v = Take(c, "success_sampling_percentage");
      if (v.is_null()) return true;
      std::optional<double> pct = Number(v);
      if (!pct) {
        Warn(p, "success sampling percentage " + Quote(Text(v)) + " is not a number");
        return true;
      }
      auto policies = c.find("policies");
      if (policies == c.end() || !policies->is_array()) return true;
      for (auto& policy : *policies) {
        // Only probabilistic policies get the percentage; other policies, such as those that keep
        // errors, stay as the template wrote them.
        if (policy.is_object() && policy.value("type", "") == "probabilistic") {
          policy["probabilistic"]["sampling_percentage"] = *pct;
        }
      }
      return true;
    };
    for (const char* slug : {"json-log-parser", "syslog-parser", "regex-log-parser",
                             "kv-log-parser", "timestamp-extractor"}) {
      // The five slugs share one function that branches on the slug, and its last branch takes
      // whatever the earlier ones did not. A slug added to this list therefore needs a branch of
      // its own there.
      t[slug] = [](ResolvedProcessor& p, Value& c) {
        // A template that uses some other processor type is passed through with its settings
        // unchanged.
        if (p.type != "logstransform" && p.type != "transform") return true;
        return ParserStatements(p, c);
      };
    }
    return t;
  }();
  return kTable;
}

// Rules by processor type, for templates of any slug.
void FitType(const ResolvedProcessor& p, Value& config) {
  if (p.type == "resourcedetection" || p.type == "resource_detection") {
    // Names that are no detector: the AWS virtual machine detector is ec2, the host's is system.
    auto d = config.find("detectors");
    if (d == config.end() || !d->is_array()) return;
    std::vector<std::string> out;
    for (const auto& e : *d) {
      if (!e.is_string()) continue;
      std::string name = e.get<std::string>();
      // Renaming comes before the duplicate check because two names can fall together: ["env",
      // "os", "host", "aws"] becomes ["env", "system", "ec2"], in the order of first appearance.
      if (name == "aws") name = "ec2";
      if (name == "os" || name == "host") name = "system";
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    *d = out;
  } else if (p.type == "redaction") {
    // Pattern lists typed one per line.
    for (const char* key : {"blocked_values", "allowed_values", "allowed_keys", "ignored_keys",
                            "blocked_key_patterns"}) {
      auto it = config.find(key);
      // Only a text is split; a value that is already a list stays as it is.
      if (it != config.end() && it->is_string()) *it = Lines(*it);
    }
  }
}

}  // namespace

// Leaves p.config alone. otelConfig is reset first, so a second call cannot keep an outdated copy,
// and it stays null unless at least one key was dropped. Each dropped key is logged with its path.
void FitOtelSettings(ResolvedProcessor& p) {
  p.otelConfig = nullptr;
  if (!HasUnknownKeys(ComponentKind::kProcessor, p.type, p.config)) return;
  Value pruned = p.config;
  const std::vector<std::string> dropped =
      DropUnknownKeys(ComponentKind::kProcessor, p.type, pruned);
  if (dropped.empty()) return;
  for (const auto& path : dropped) {
    CheckKey(path, "configuration key");
    logging::Warn("Processor setting left out of the generated configuration",
                  {{"template", p.templateSlug},
                   {"order", p.order},
                   {"setting", path},
                   {"error", "the " + p.type + " processor has no such setting"}});
  }
  p.otelConfig = std::move(pruned);
}

// Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c" with its outer quotes.
// Without this a quote in a setting would end the literal early and the rest would be read as part
// of the statement.
std::string OttlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The order matters: a translation may change p.type, and everything after it goes by the new
// type. Without a template (t is null) no translation runs, even if the slug is in the table. On
// false, config and p may already be partly changed, so the caller should not go on using them.
bool PrepareProcessor(ResolvedProcessor& p, const models::ProcessorTemplate* t, Value& config) {
  // The translations look up and write keys directly, which needs a map.
  if (!config.is_object()) config = Value::object();
  const auto& table = Translations();
  if (auto it = table.find(p.templateSlug); t != nullptr && it != table.end()) {
    if (!it->second(p, config)) return false;
  }
  FitType(p, config);
  const ComponentRef* ref = FindComponent(ComponentKind::kProcessor, p.type);
  // A type the reference does not list passes this step; only one that is listed but not carried
  // by the distribution is left out.
  if (ref != nullptr && !Carried(*ref)) {
    LeftOut(p, "the contrib distribution has no " + p.type + " processor");
    return false;
  }
  // Unknown settings are the output form's to drop (each form has its own); required lists are
  // EmptyRequiredList's (checked once the condition is applied).
  for (const auto& problem : CheckComponent(ComponentKind::kProcessor, p.type, config)) {
    // The two tolerated kinds of problem are recognised by their wording, so these texts must stay
    // in step with the messages of CheckComponent. Any other problem excludes the processor.
    if (problem.find("has invalid keys") != std::string::npos ||
        problem.find("missing required field") != std::string::npos) {
      continue;
    }
    LeftOut(p, problem);
    return false;
  }
  // Rebuilt as the signals that the type implements and the template also asks for: implemented
  // logs and traces with a template for traces and metrics leaves traces. No template, or one
  // without signal types, takes all that are implemented.
  p.signals.clear();
  const std::vector<std::string>& implemented = ProcessorSignals(p.type);
  for (const auto& s : implemented) {
    if (t == nullptr || !t->signalTypes || t->signalTypes->empty() ||
        std::find(t->signalTypes->begin(), t->signalTypes->end(), s) != t->signalTypes->end()) {
      p.signals.push_back(s);
    }
  }
  if (p.signals.empty()) {
    LeftOut(p, "the " + p.type + " processor implements none of the template's signals");
    return false;
  }
  return true;
}

}  // namespace dovretan::configgen
