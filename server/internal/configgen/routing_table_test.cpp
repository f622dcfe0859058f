// One table of route trees, each with the deliveries it must make per signal, checked against
// both output forms: the generated graph of each form is walked record by record (a record is a
// signal and the set of routes whose condition it matches), and the destinations it reaches are
// compared with the table's.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/configgen/alloy_validator.h"
#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/configgen/forms.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;

const std::vector<std::string> kSignals = {"logs", "metrics", "traces"};

// Destinations by letter: three that take every signal, one for logs only, one for metrics only.
const std::map<char, std::string> kDestType = {
    {'a', "otlp"}, {'b', "otlp"}, {'c', "otlphttp"}, {'l', "loki"}, {'p', "prometheusremotewrite"}};

// The last eight hex digits of a destination's id.
std::string DestTail(char letter) {
  static const std::map<char, std::string> tails = {{'a', "0000000a"},
                                                    {'b', "0000000b"},
                                                    {'c', "0000000c"},
                                                    {'l', "000000e1"},
                                                    {'p', "000000e2"}};
  return tails.at(letter);
}

// A route of a tree: its pipeline's signals ("-" for a route without a pipeline, "" for a
// pipeline that lists none, else letters of l, m, t), whether it is final, its destination
// letters, and whether it has a condition (false: it takes everything).
struct RouteSpec {
  std::string signals;
  bool final_;
  std::string dests;
  bool conditional = true;
};

// A record of a case: the routes (1-based) whose condition it matches, and where each signal of
// it must arrive: "logs=ab metrics= traces=a" (letters sorted; a letter twice is a duplicate).
struct Record {
  std::string matches;
  std::string expect;
};

struct Case {
  std::string name;
  std::vector<RouteSpec> routes;
  std::vector<Record> records;
};

std::string RouteTail(size_t i) { return "0000000" + std::to_string(i + 1); }

Inputs TreeOf(const Case& c) {
  Inputs in;
  in.sources = {Source("00000001", "otlp")};
  for (const auto& [letter, type] : kDestType) in.dests.push_back(Dest(DestTail(letter), type));
  for (size_t i = 0; i < c.routes.size(); ++i) {
    const RouteSpec& spec = c.routes[i];
    std::vector<std::string> dests;
    for (char d : spec.dests) dests.push_back(Hex(DestTail(d), 'd'));
    std::string pipeline;
    if (spec.signals != "-") {
      pipeline = Hex(RouteTail(i), 'f');
      std::vector<std::string> signals;
      for (char s : spec.signals) {
        signals.push_back(s == 'l' ? "logs" : s == 'm' ? "metrics" : "traces");
      }
      in.pipelines[pipeline] = Pipe(pipeline, {}, signals);
    }
    const std::string filter =
        spec.conditional ? "attributes[\"r" + std::to_string(i + 1) + "\"] == \"y\"" : "";
    in.routes.push_back(Route(RouteTail(i), "r" + std::to_string(i + 1),
                              10 * static_cast<int64_t>(i + 1), spec.final_, dests, pipeline,
                              filter));
  }
  return in;
}

// The route short ids a record matches: those it names and those without a condition.
std::set<std::string> Matched(const Case& c, const std::string& matches) {
  std::set<std::string> out;
  for (size_t i = 0; i < c.routes.size(); ++i) {
    if (!c.routes[i].conditional || matches.find(char('1' + i)) != std::string::npos) {
      out.insert(RouteTail(i));
    }
  }
  return out;
}

// Whether a route filter processor named "...route_<r8>_match" / "..._skip" keeps the record;
// any other processor keeps everything.
bool Keeps(const std::string& name, const std::set<std::string>& matched) {
  static const std::regex re(R"(route_([0-9a-f]{8})_(match|skip)$)");
  std::smatch m;
  if (!std::regex_search(name, m, re)) return true;
  const bool hit = matched.count(m[1].str()) > 0;
  return m[2] == "match" ? hit : !hit;
}

// The letter of an exporter named "...output_dst_<d8>".
char LetterOf(const std::string& exporter) {
  const auto at = exporter.find("output_dst_");
  if (at == std::string::npos) return '?';
  const std::string d8 = exporter.substr(at + 11, 8);
  for (const auto& [letter, type] : kDestType) {
    if (DestTail(letter) == d8) return letter;
  }
  return '?';
}

std::string Describe(std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& sig : kSignals) {
    std::string& letters = got[sig];
    std::sort(letters.begin(), letters.end());
    out += (out.empty() ? "" : " ") + sig + "=" + letters;
  }
  return out;
}

// Deliveries of the OpenTelemetry form: from the source pipelines through forward connectors.
std::string OtelDeliveries(const Value& doc, const std::set<std::string>& matched) {
  const Value& pipelines = doc["service"]["pipelines"];
  std::map<std::string, std::string> got;
  for (const auto& sig : kSignals) {
    std::function<void(const Value&, int)> run = [&](const Value& p, int depth) {
      ASSERT_LT(depth, 64) << "a cycle of connectors";
      for (const auto& proc : p.value("processors", Value::array())) {
        if (!Keeps(proc.get<std::string>(), matched)) return;
      }
      for (const auto& ex : p.value("exporters", Value::array())) {
        const std::string id = ex.get<std::string>();
        if (id.rfind("forward/", 0) != 0) {
          got[sig] += LetterOf(id);
          continue;
        }
        for (auto it = pipelines.begin(); it != pipelines.end(); ++it) {
          if (it.key().rfind(sig + "/", 0) != 0) continue;
          const Value rx = it.value().value("receivers", Value::array());
          if (std::find(rx.begin(), rx.end(), Value(id)) != rx.end()) run(it.value(), depth + 1);
        }
      }
    };
    for (auto it = pipelines.begin(); it != pipelines.end(); ++it) {
      if (it.key().rfind(sig + "/source_", 0) == 0) run(it.value(), 0);
    }
  }
  return Describe(got);
}

// Deliveries of the Alloy form: from the receivers through each block's output lists.
std::string AlloyDeliveries(const std::map<std::string, std::string>& files,
                            const std::set<std::string>& matched) {
  // component ("otelcol.processor.filter.route_x_match") -> signal -> targets
  std::map<std::string, std::map<std::string, std::vector<std::string>>> outputs;
  static const std::regex block(R"re(^(otelcol\.[a-z_.]+) "([A-Za-z0-9_]+)" \{$)re");
  static const std::regex list(R"(^\s+(logs|metrics|traces) = \[(.*)\]$)");
  for (const auto& [name, text] : files) {
    std::istringstream lines(text);
    std::string line, current;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_match(line, m, block)) {
        current = m[1].str() + "." + m[2].str();
        outputs[current];
      } else if (!current.empty() && std::regex_match(line, m, list)) {
        std::string targets = m[2];
        std::vector<std::string>& out = outputs[current][m[1]];
        for (size_t start = 0; start < targets.size();) {
          size_t end = targets.find(", ", start);
          if (end == std::string::npos) end = targets.size();
          std::string ref = targets.substr(start, end - start);
          if (ref.size() > 6 && ref.compare(ref.size() - 6, 6, ".input") == 0)
            ref.resize(ref.size() - 6);
          out.push_back(ref);
          start = end + 2;
        }
      }
    }
  }
  std::map<std::string, std::string> got;
  for (const auto& sig : kSignals) {
    std::function<void(const std::string&, int)> run = [&](const std::string& comp, int depth) {
      ASSERT_LT(depth, 64) << "a cycle of references";
      if (comp.rfind("otelcol.exporter.", 0) == 0) {
        got[sig] += LetterOf(comp);
        return;
      }
      ASSERT_TRUE(outputs.count(comp)) << "a reference to a missing block: " << comp;
      if (comp.rfind("otelcol.processor.filter.", 0) == 0 && !Keeps(comp, matched)) return;
      auto it = outputs[comp].find(sig);
      if (it == outputs[comp].end()) return;
      for (const auto& target : it->second) run(target, depth + 1);
    };
    for (const auto& [comp, lists] : outputs) {
      if (comp.rfind("otelcol.receiver.", 0) == 0) run(comp, 0);
    }
  }
  return Describe(got);
}

const std::vector<Case>& Table() {
  static const std::vector<Case> cases = {
      {"logs-only pipeline at the first route, final, then the default route",
       {{"l", true, "a"}, {"-", true, "b", false}},
       {{"", "logs=b metrics=b traces=b"}, {"1", "logs=a metrics= traces="}}},
      {"metrics-only pipeline at the first route, not final, then the default route",
       {{"m", false, "p"}, {"-", true, "a", false}},
       {{"", "logs=a metrics=a traces=a"}, {"1", "logs=a metrics=ap traces=a"}}},
      {"logs-only pipeline in the middle, final, with a logs-only destination",
       {{"-", true, "b"}, {"l", true, "l"}, {"-", true, "a", false}},
       {{"", "logs=a metrics=a traces=a"},
        {"2", "logs=l metrics= traces="},
        {"12", "logs=b metrics=b traces=b"}}},
      {"traces-only pipeline at the last route",
       {{"-", false, "b"}, {"t", true, "a", false}},
       {{"", "logs= metrics= traces=a"}, {"1", "logs=b metrics=b traces=ab"}}},
      {"a pipeline whose destination lacks one of its signals",
       {{"lm", true, "p"}, {"", true, "a", false}},
       {{"", "logs=a metrics=a traces=a"}, {"1", "logs= metrics=p traces="}}},
      {"signal-limited routes in a row, none final but the last",
       {{"-", false, "b"}, {"m", false, "p"}, {"l", true, "l", false}},
       {{"", "logs=l metrics= traces="}, {"12", "logs=bl metrics=bp traces=b"}}},
      {"a final route stops what it matches of every signal, its pipeline's or not",
       {{"t", true, "c", false}, {"-", true, "a", false}},
       {{"", "logs= metrics= traces=c"}}},
      {"a route without destinations for a listed signal, not final",
       {{"lt", false, ""}, {"m", true, "a"}, {"-", true, "b", false}},
       {{"", "logs=b metrics=b traces=b"},
        {"1", "logs=b metrics=b traces=b"},
        {"12", "logs= metrics=a traces="}}},
  };
  return cases;
}

TEST(RoutingTable, BothFormsDeliverWhatTheTableStates) {
  for (const Case& c : Table()) {
    SCOPED_TRACE(c.name);
    const Inputs in = TreeOf(c);
    const GenerateResult otel = GenerateOtel(in, {});
    const GenerateResult alloy = GenerateAlloy(in);
    ASSERT_EQ(ValidateOtelConfig(otel.Config), std::vector<std::string>{}) << otel.Config;
    ASSERT_EQ(ValidateAlloyFiles(alloy.Files), std::vector<std::string>{});
    const Value doc = ParseYAML(otel.Config);
    for (const Record& rec : c.records) {
      SCOPED_TRACE("record matching routes \"" + rec.matches + "\"");
      const std::set<std::string> matched = Matched(c, rec.matches);
      EXPECT_EQ(OtelDeliveries(doc, matched), rec.expect) << otel.Config;
      EXPECT_EQ(AlloyDeliveries(alloy.Files, matched), rec.expect);
    }
  }
}

}  // namespace
}  // namespace dovretan::configgen
