// The OpenTelemetry form's text against recorded texts: over a table of input shapes and
// self-telemetry options the generated text must stay the same byte for byte (three hashes are
// taken over it). The small cases are recorded whole under testdata/otel/; every case is also
// recorded by its SHA-256. After an intended change of the output, run the test with
// DOVRETAN_UPDATE_GOLDEN=1 to record the new texts, and review their difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/configgen/forms.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;

// The fleet benchmark's collector: 5 sources, 3 destinations, 10 routes of 3-step pipelines.
Inputs Fleet() {
  Inputs in;
  in.templates["tx"] = Template("tx", "transform", {{"error_mode", "ignore"}});
  in.templates["flt"] = Template("flt", "filter", {{"error_mode", "ignore"}});
  in.templates["batch"] = Template("batch", "batch", {{"error_mode", "ignore"}});
  // The source loop indexes this list with s from 0 to 4, so it needs five entries; a shorter list
  // would be read past its end. The exporter list below is bound to its three-step loop in the
  // same way.
  const char* receivers[] = {"otlp", "filelog", "hostmetrics", "syslog", "prometheus"};
  const char* exporters[] = {"otlp", "otlphttp", "loki"};
  // Seven zeros and one digit make an eight-character id prefix, which holds only while the
  // counter stays below 10.
  for (int s = 0; s < 5; ++s) {
    in.sources.push_back(Source("0000000" + std::to_string(s), receivers[s],
                                {{"include", Value::array({"/var/log/app.log"})}}));
  }
  for (int d = 0; d < 3; ++d) {
    in.dests.push_back(Dest("0000000" + std::to_string(d), exporters[d],
                            {{"endpoint", "https://backend.example:4317"}},
                            {{"role", d == 0 ? "default-egress" : "archive"}}));
  }
  for (int r = 0; r < 10; ++r) {
    // The same id is the key in in.pipelines and the pipeline reference of route r, so each route
    // gets a pipeline of its own.
    const std::string pid = Hex("0000000" + std::to_string(r), 'f');
    models::Pipeline p = Pipe(
        pid,
        {Proc("tx", 1,
              {{"log_statements",
                Value::array({{{"context", "log"},
                               {"statements",
                                Value::array({"set(attributes[\"team\"], \"{{team}}\")"})}}})}},
              "resource.attributes[\"env\"] == \"prod\""),
         Proc("flt", 2, {{"logs", {{"log_record", Value::array({"severity_number < 5"})}}}}),
         Proc("batch", 3, {{"timeout", "5s"}, {"send_batch_size", 8192}})});
    // The default differs from each route's override further down: route 4 sets team-4, not core,
    // so the two values can be told apart in the output.
    p.parameterSchema.push_back({});
    p.parameterSchema.back().name = "team";
    p.parameterSchema.back().default_ = "core";
    in.pipelines[pid] = p;
    // Routes 0 to 8 get priorities 10 to 90 and route 9 gets 1000000 with the condition "true".
    // Route 4, for example, has priority 50, matches kind k4 and names destination 1, since 4 % 3
    // is 1.
    models::Route route = Route(
        "0000000" + std::to_string(r), "route " + std::to_string(r),
        r == 9 ? 1000000 : 10 * (r + 1), r % 3 == 0, {Hex("0000000" + std::to_string(r % 3), 'd')},
        pid, r == 9 ? "true" : "attributes[\"kind\"] == \"k" + std::to_string(r) + "\"");
    route.pipelineParameterOverrides = {{"team", "team-" + std::to_string(r)}};
    // No destination has the role "none", so only route 9's selector names an existing role. It
    // points at destination 0, which that route also lists by id, since 9 % 3 is 0.
    route.destinationSelector = {{"role", r == 9 ? "default-egress" : "none"}};
    in.routes.push_back(route);
  }
  return in;
}

// The name becomes part of the digest keys and recorded file names, so it must stay unique after
// blanks turn into "_", and renaming a case needs a new recording.
struct Case {
  const char* name;
  Inputs in;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"fleet", Fleet()});
  cases.push_back({"empty", Inputs{}});

  // Routes and destinations stay, but no signal is produced. In the reference, no route is then
  // live and the idle placeholder pipeline appears unless host metrics supply one.
  Inputs no_sources = Fleet();
  no_sources.sources.clear();
  cases.push_back({"no sources", no_sources});

  Inputs no_routes = Fleet();
  no_routes.routes.clear();
  cases.push_back({"no routes", no_routes});

  // Odd texts, hosted exporters with secrets, pass-through and disabled routes, a pipeline
  // limited to one signal, routes whose short ids collide, a missing pipeline.
  Inputs odd;
  // The names cover a quote, a backslash, a line break, valid two-byte UTF-8 and the invalid byte
  // FF. The escape \xAF ends where it should because the next letter, v, is no hex digit.
  odd.sources = {Source("00000001", "otlp", {{"grpc_endpoint", "0.0.0.0:9999"}}, "quote \" \\ \n"),
                 Source("00000002", "syslog", {{"protocol", "udp"}}, "na\xC3\xAFve \xFF"),
                 Source("00000003", "hostmetrics", {{"scrapers", {{"cpu", Value::object()}}}}),
                 Source("00000004", "custom", {{"a", {{"b", Value::array({1, 2.5, nullptr})}}}}),
                 Source("00000005", "", Value::object())};
  // The last two destinations share an id and a type, so they get one exporter key. In the
  // reference the later one overwrites the earlier, leaving verbosity "basic".
  odd.dests = {
      Dest("00000001", "grafanacloud", {{"instance_id", "1"}, {"api_token", "t"}}),
      Dest("00000002", "prometheusremotewrite"),
      Dest("00000003", "otlphttp", {{"headers", {{"X-Key", "v"}}}}),
      Dest("00000004", "debug",
           {{"verbosity", "detailed"}, {"list", Value::array({Value::object(), {{"k", "v"}}})}}),
      Dest("00000004", "debug", {{"verbosity", "basic"}})};
  // p2 gets no entry in odd.pipelines; the third route refers to it to cover the missing pipeline.
  const std::string p1 = Hex("00000001", 'f'), p2 = Hex("00000002", 'f');
  // Both batch steps have order 1, so in the reference they share one component key and are listed
  // once. The values 3.0 and 2.5 cover a whole and a fractional double.
  odd.pipelines[p1] = Pipe(
      p1,
      {Proc("batch", 1, {{"timeout", "5s"}}), Proc("batch", 1, {{"timeout", "9s"}}),
       Proc("attr", 2, {{"threshold", 3.0}, {"ratio", 2.5}}),
       Proc("", 3, {{"trace_statements", Value::array({{{"statements", Value::array({"x"})}}})}},
            "cond \"q\"")},
      {"metrics"});
  odd.templates["batch"] = Template("batch", "batch", Value::object());
  odd.templates["attr"] = Template("attr", "attributes", {{"actions", Value::array()}});
  odd.routes = {Route("00000001", "errors", 10, false, {Hex("00000002", 'd'), Hex("00000002", 'd')},
                      p1, "severity_number >= 17"),
                Route("00000001", "same short id", 15, false, {Hex("00000001", 'd')}, "", "", 'b'),
                Route("00000003", "missing pipeline", 20, false, {Hex("00000001", 'd')}, p2),
                Route("00000004", "all", 30, false,
                      {Hex("00000001", 'd'), Hex("00000003", 'd'), Hex("00000004", 'd')}),
                Route("00000005", "default", 1000000, true, {Hex("00000002", 'd')})};
  odd.routes[2].enabled = true;
  // The disabled route still counts in the reference's RouteCount, which takes the size of
  // in.routes: 6 for this case.
  models::Route off = Route("00000006", "off", 5, true, {Hex("00000001", 'd')});
  off.enabled = false;
  odd.routes.push_back(off);
  cases.push_back({"odd", odd});
  return cases;
}

// The row index equals the mask: row 1 has host metrics, row 2 service telemetry, row 3 both. Rows
// are part of the recorded names, so inserting one in the middle shifts those after it.
std::vector<SelfTelemetryOpts> OptsTable() {
  std::vector<SelfTelemetryOpts> out(1);  // no injection
  for (int mask = 1; mask < 4; ++mask) {
    SelfTelemetryOpts o;
    o.ServerURL = "https://dovretan.example:8443/";
    o.CollectorID = "edge-7";
    o.HostMetrics = mask & 1;
    o.ServiceTelemetry = mask & 2;
    // Only row 3 sets the environment and interval; rows 1 and 2 keep the defaults of both.
    if (mask == 3) {
      o.Environment = "staging";
      o.Interval = "500ms";
    }
    out.push_back(o);
  }
  return out;
}

namespace fs = std::filesystem;

fs::path GoldenDir() { return fs::path(DOVRETAN_CONFIGGEN_TESTDATA) / "otel"; }
// Only the variable's presence counts: setting it to 0 or to an empty text also turns recording
// on.
bool Updating() { return std::getenv("DOVRETAN_UPDATE_GOLDEN") != nullptr; }

// Binary mode keeps line ends as recorded. A missing file reads as empty text, so the comparison
// fails instead of being skipped.
std::string ReadGolden(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name of a case with one options row: "<case>-<row>", blanks as "_".
std::string GoldenName(const std::string& c, size_t row) {
  // "no sources" with row 1 gives "no_sources-1". The blanks have to go because the digest reader
  // takes the name up to the first whitespace.
  std::string out = c + "-" + std::to_string(row);
  for (char& ch : out) {
    if (ch == ' ') ch = '_';
  }
  return out;
}

// The cases recorded whole (the fleet's texts are recorded by digest only).
bool RecordedWhole(const std::string& c) { return c != "fleet" && c != "no sources"; }

TEST(OtelWriter, SameTextAsRecorded) {
  // digests.txt: one "<name> <sha-256 of the config> <activations> <dests> <routes>" line
  // per case and options row.
  const fs::path digests = GoldenDir() / "digests.txt";
  std::map<std::string, std::string> recorded;
  {
    std::ifstream in(digests);
    std::string name, rest;
    while (in >> name && std::getline(in, rest)) recorded[name] = rest;
  }
  std::string updated;
  for (const auto& c : Cases()) {
    std::vector<SelfTelemetryOpts> opts = OptsTable();
    for (size_t row = 0; row < opts.size(); ++row) {
      const std::string name = GoldenName(c.name, row);
      SCOPED_TRACE(name);
      GenerateResult got = GenerateOtel(c.in, opts[row]);
      EXPECT_EQ(got.Format, "otel-yaml");
      EXPECT_EQ(got.Files, (std::map<std::string, std::string>{{"config.yaml", got.Config}}));
      // The leading blank is needed: reading the name stops before it, so getline keeps it in the
      // recorded rest.
      const std::string line = " " + Sha256Hex(got.Config) + " " +
                               std::to_string(got.ActivationCount) + " " +
                               std::to_string(got.DestCount) + " " + std::to_string(got.RouteCount);
      updated += name + line + "\n";
      const fs::path whole = GoldenDir() / (name + ".yaml");
      // A recording run skips the comparisons below but still checks the format and the file map
      // above.
      if (Updating()) {
        if (RecordedWhole(c.name)) std::ofstream(whole, std::ios::binary) << got.Config;
        continue;
      }
      // A name without a record yields an empty string here, so a new case fails until it is
      // recorded.
      EXPECT_EQ(recorded[name], line);
      if (RecordedWhole(c.name)) EXPECT_EQ(got.Config, ReadGolden(whole));
    }
  }
  if (Updating()) {
    fs::create_directories(GoldenDir());
    // The digests are replaced as a whole, so lines of removed cases disappear.
    std::ofstream(digests) << updated;
  }
}

TEST(OtelWriter, RefusesUnsafeNames) {
  std::vector<Inputs> bad(1, Fleet());
  // The quote sits in a mapping key, not in a value; quotes in values are accepted, as the odd
  // case shows. The change hits the batch step of route 0's pipeline.
  bad[0].pipelines[Hex("00000000", 'f')].processors[2].config = {{"we\"ird", true}};
  for (size_t i = 0; i < bad.size(); ++i) {
    // The refusal must hold with and without injection, since the reference renders the two
    // through different functions.
    for (const auto& opts : OptsTable()) {
      SCOPED_TRACE(i);
      try {
        GenerateOtel(bad[i], opts);
        // Reached only if nothing was thrown. ADD_FAILURE records the failure and goes on to the
        // next row.
        ADD_FAILURE() << "generated";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), Code::kInvalidArgument) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace dovretan::configgen
