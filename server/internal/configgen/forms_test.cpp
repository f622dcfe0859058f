/*
 * Checks the two config generators from the outside: a case builds its inputs in memory,
 * generates, and inspects the text that comes back. The OpenTelemetry YAML goes through its
 * validator and is then parsed back, so that single settings can be looked up by component name;
 * the Alloy files are validated and searched as text. Component names are made from a type, a role
 * and a short id, which ties the expected names to the ids chosen in the inputs. Text searches
 * serve where parsing would hide the point, such as the header, quoting or how a number is
 * written. Cases about left-out parts also collect log lines through a test sink.
 */
#include "server/internal/configgen/forms.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/configgen/alloy.h"
#include "server/internal/configgen/alloy_validator.h"
#include "server/internal/configgen/fixtures_test.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/configgen/yaml_read.h"
#include "server/internal/configgen/yaml_writer.h"
#include "server/internal/logging/logging.h"

namespace dovretan::configgen {
namespace {

using namespace fixtures;

// Shared starting point of several cases: severe logs go through pipeline p1 to destination 2, and
// the catch-all route sends to destination 1. Cases change it by position and by key (dests[0],
// routes[0], routes[1], templates["batch"]) and count its parts, so reordering or adding entries
// here breaks checks further down.
Inputs Realistic() {
  Inputs in;
  in.sources = {Source("00000001", "otlp"),
                Source("00000002", "filelog", {{"include", Value::array({"/var/log/app.log"})}}),
                Source("00000003", "hostmetrics")};
  in.dests = {Dest("00000001", "otlphttp", {{"endpoint", "https://otlp.example"}}),
              Dest("00000002", "loki")};
  const std::string p1 = Hex("00000001", 'f');
  // The numbers 1 and 2 end up in the component names, as in pipe_proc_1 for batch and pipe_proc_2
  // for attr. The batch size is a floating 3.0 on purpose, to see how it is written.
  in.pipelines[p1] =
      Pipe(p1, {Proc("batch", 1, {{"timeout", "5s"}, {"send_batch_size", 3.0}}), Proc("attr", 2)});
  in.templates["batch"] = Template("batch", "batch", Value::object());
  in.templates["attr"] =
      Template("attr", "attributes",
               {{"actions", Value::array({{{"key", "secret"}, {"action", "delete"}}})}});
  // Destinations are referenced by full id, so the short id and the letter must match those of the
  // activation. The catch-all has no condition and a very high number, which puts it after the
  // route with 10.
  in.routes = {
      Route("00000001", "errors", 10, false, {Hex("00000002", 'd')}, p1, "severity_number >= 17"),
      Route("00000002", "default", 1000000, true, {Hex("00000001", 'd')})};
  return in;
}

// The ASSERT leaves only this helper, not the calling test: with a wrong format the validation is
// skipped and the caller carries on. The validator returns its complaints as a list, so an empty
// list means valid, and the whole config is printed on failure.
void ExpectValid(const GenerateResult& r) {
  ASSERT_EQ(r.Format, "otel-yaml");
  EXPECT_EQ(ValidateOtelConfig(r.Config), std::vector<std::string>{}) << r.Config;
}

// Parses anew on each call and returns a temporary, which is why callers copy the part they need
// into a Value instead of keeping a reference into it.
Value Doc(const GenerateResult& r) { return ParseYAML(r.Config); }

TEST(OtelForm, DeterministicWithHeaderAndValid) {
  Inputs in = Realistic();
  GenerateResult a = GenerateOtel(in, {});
  GenerateResult b = GenerateOtel(in, {});
  EXPECT_EQ(a.Config, b.Config);
  EXPECT_EQ(a.Files.at("config.yaml"), a.Config);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check: 0 when the text begins this way, npos otherwise.
  EXPECT_EQ(a.Config.rfind(std::string(kGeneratedHeader) + "\n\nreceivers:\n", 0), 0u);
  EXPECT_EQ(a.ActivationCount, 3);
  EXPECT_EQ(a.DestCount, 2);
  EXPECT_EQ(a.RouteCount, 2);
  ExpectValid(a);
  Value doc = Doc(a);
  EXPECT_EQ(doc["processors"]["batch/route_00000001_pipe_proc_1"]["send_batch_size"], 3);
  // Looks at the written text and not the parsed value: the input 3.0 has to come out as 3,
  // without a fraction.
  EXPECT_NE(a.Config.find("    send_batch_size: 3\n"), std::string::npos);
  // The filter processor drops what its condition is true for, so the match branch carries the
  // negated condition and the skip branch the plain one. A log of severity 17 gives false here and
  // is kept, and gives true in the skip filter and is dropped there; a log of severity 9 goes the
  // other way. A skip condition of "false" drops nothing.
  EXPECT_EQ(doc["processors"]["filter/route_00000001_match"]["logs"]["log_record"][0],
            "not (severity_number >= 17)");
  EXPECT_EQ(doc["processors"]["filter/route_00000001_skip"]["logs"]["log_record"][0],
            "severity_number >= 17");
  // Spans have no severity: none takes the route.
  EXPECT_EQ(doc["processors"]["filter/route_00000001_skip"]["traces"]["span"][0], "false");
  // The attribute holds the full source id, while the component name carries only its first eight
  // digits.
  EXPECT_EQ(doc["processors"]["resource/source_00000001_meta"]["attributes"][0]["value"],
            Hex("00000001", 'c'));
  // hostmetrics always has scrapers.
  EXPECT_TRUE(doc["receivers"]["hostmetrics/input_src_00000003"]["scrapers"].contains("cpu"));
}

TEST(OtelForm, RouteOrderCascadeAndDisabledRoutes) {
  Inputs in;
  in.sources = {Source("00000001", "otlp")};
  in.dests = {Dest("00000001", "otlp"), Dest("00000002", "debug")};
  const std::string d1 = Hex("00000001", 'd'), d2 = Hex("00000002", 'd');
  // With number 1, no condition and the final flag, this route would come first and take
  // everything if it were enabled, so any effect of it on the chain would show.
  models::Route off = Route("00000009", "aaa-disabled", 1, true, {d1});
  off.enabled = false;
  // Listed in the reverse of the expected order, with alpha and zeta sharing number 10 so that
  // only the name decides between them. Once sorted, the ids run 1, 2, 3, which makes the forward
  // names below easy to follow.
  in.routes = {Route("00000003", "default", 1000000, true, {d1}),
               Route("00000002", "zeta", 10, false, {d2}, "", "attributes[\"x\"] == 1"),
               Route("00000001", "alpha", 10, true, {d1}), off};
  GenerateResult r = GenerateOtel(in, {});
  ExpectValid(r);
  EXPECT_EQ(r.RouteCount, 4);
  Value p = Doc(r)["service"]["pipelines"];
  // alpha (10) < zeta (10, by name) < default (1000000).
  EXPECT_EQ(p["logs/source_00000001"]["exporters"], Value::array({"forward/route_00000001_in"}));
  // The skip pipeline is the link of the chain: it hands what this route did not take to the input
  // of the next one.
  EXPECT_EQ(p["logs/route_00000001_skip"]["exporters"],
            Value::array({"forward/route_00000002_in"}));
  EXPECT_EQ(p["logs/route_00000002_skip"]["exporters"],
            Value::array({"forward/route_00000003_in"}));
  // alpha is final: what it matches goes only to its own destinations.
  EXPECT_EQ(p["logs/route_00000001_match"]["exporters"],
            Value::array({"forward/route_00000001_match_out"}));
  // zeta is not final: matched data also cascades to the next route.
  EXPECT_EQ(p["metrics/route_00000002_match"]["exporters"],
            Value::array({"forward/route_00000002_match_out", "forward/route_00000003_in"}));
  // zeta names no pipeline, yet its matched data still runs through a _pipeline entry, because
  // that is where the destinations of a route are attached.
  EXPECT_EQ(p["traces/route_00000002_pipeline"]["exporters"],
            Value::array({"debug/output_dst_00000002"}));
  // The last route has no skip filter or pipeline.
  EXPECT_FALSE(p.contains("logs/route_00000003_skip"));
  EXPECT_FALSE(Doc(r)["processors"].contains("filter/route_00000003_skip"));
  // The disabled route is counted but not written.
  EXPECT_EQ(r.Config.find("00000009"), std::string::npos);

  // The first two agree in number and name, so only their ids can show whether the sort is stable.
  // The third is listed last but has the lowest number and must move to the front.
  std::vector<models::Route> routes = {Route("00000001", "same", 5, true, {}),
                                       Route("00000002", "same", 5, true, {}),
                                       Route("00000003", "earlier", 1, true, {})};
  SortRoutesForGeneration(routes);
  EXPECT_EQ(routes[0].name, "earlier");
  EXPECT_EQ(ShortID(routes[1].id.Hex()), "00000001");  // equal keys keep listed order
}

// One pipeline with three processors, each for its own rule: tx for adding a condition to
// transform statements, flt for number formatting and a type that gets no conditions, act for
// replacing placeholders.
TEST(OtelForm, ParametersConditionsAndFloats) {
  Inputs in;
  in.sources = {Source("00000001", "otlp")};
  in.dests = {Dest("00000001", "otlp")};
  const std::string p1 = Hex("00000001", 'f');
  models::Pipeline pipe = Pipe(
      p1,
      {Proc("tx", 1,
            {{"log_statements", Value::array({{{"context", "log"},
                                               {"statements", Value::array({"set(body, \"x\")"})},
                                               {"conditions", Value::array({"flags > 0"})}},
                                              "set(attributes[\"x\"], 1)"})}},
            "attributes[\"env\"] == \"prod\""),
       Proc("flt", 2, {{"sampling_percentage", 2.5}, {"hash_seed", 3.0}}, "ignored"),
       Proc("act", 3,
            {{"actions",
              Value::array(
                  {{{"key", "endpoint"}, {"action", "insert"}, {"value", "{{port}}"}},
                   {{"key", "label"}, {"action", "insert"}, {"value", "{{ port }}"}},
                   {{"key", "host"}, {"action", "insert"}, {"value", "h:{{port}}/{{port}}"}}})}})});
  models::PipelineParameter port;
  port.name = "port";
  // The default is a number, while the settings that use it are texts.
  port.default_ = 4317;
  pipe.parameterSchema = {port};
  in.pipelines[p1] = pipe;
  in.templates["tx"] = Template("tx", "transform", {{"error_mode", "ignore"}});
  in.templates["flt"] = Template("flt", "probabilistic_sampler", Value::object());
  in.templates["act"] = Template("act", "attributes", Value::object());
  in.routes = {Route("00000001", "r", 1, true, {Hex("00000001", 'd')}, p1)};
  GenerateResult r = GenerateOtel(in, {});
  ExpectValid(r);
  // A copy of the section, since the parsed document is a temporary; the references tx, act and
  // flt point into this copy and need it to stay alive.
  Value procs = Doc(r)["processors"];
  const Value& tx = procs["transform/route_00000001_pipe_proc_1"];
  const Value& act = procs["attributes/route_00000001_pipe_proc_3"]["actions"];
  // A value that is nothing but the placeholder still becomes the text "4317", not a number. The
  // next check wants the quotes in the file, because a bare 4317 would be read back as an integer.
  EXPECT_EQ(act[0]["value"], "4317");
  EXPECT_NE(r.Config.find("value: \"4317\""), std::string::npos);
  // Only the exact form without blanks is a placeholder; with blanks inside the braces the text
  // stays as it is.
  EXPECT_EQ(act[1]["value"], "{{ port }}");
  // Inside a longer text both occurrences are replaced, not just the first.
  EXPECT_EQ(act[2]["value"], "h:4317/4317");
  // error_mode comes from the template and log_statements from the processor, so the two are
  // merged.
  EXPECT_EQ(tx["error_mode"], "ignore");
  // The condition of the processor goes in front of the one the statement group already had, and
  // both are kept. A statement given as a plain string has no conditions list and passes through
  // unchanged.
  EXPECT_EQ(tx["log_statements"][0]["conditions"],
            Value::array({"attributes[\"env\"] == \"prod\"", "flags > 0"}));
  EXPECT_EQ(tx["log_statements"][1], "set(attributes[\"x\"], 1)");
  const Value& flt = procs["probabilistic_sampler/route_00000001_pipe_proc_2"];
  EXPECT_FALSE(flt.contains("conditions"));
  EXPECT_NE(r.Config.find("    hash_seed: 3\n"), std::string::npos);
  EXPECT_NE(r.Config.find("    sampling_percentage: 2.5\n"), std::string::npos);
  // The template itself is untouched.
  EXPECT_FALSE(in.templates["tx"].defaultConfig.contains("log_statements"));

  // A route override replaces the default; a null default leaves the placeholder.
  in.routes[0].pipelineParameterOverrides = {{"port", "9999"}};
  EXPECT_EQ(
      Doc(GenerateOtel(
          in, {}))["processors"]["attributes/route_00000001_pipe_proc_3"]["actions"][0]["value"],
      "9999");
  // The override has to go first, since 9999 would otherwise still win over whatever the default
  // says. The schema is then edited in the inputs, because pipe was only copied into them.
  in.routes[0].pipelineParameterOverrides = Value::object();
  in.pipelines[p1].parameterSchema[0].default_ = nullptr;
  EXPECT_EQ(
      Doc(GenerateOtel(
          in, {}))["processors"]["attributes/route_00000001_pipe_proc_3"]["actions"][0]["value"],
      "{{port}}");
}

TEST(OtelForm, FaultyShapesAreMended) {
  Inputs in;
  in.sources = {Source("00000001", "otlp"),
                Source("00000002", "hostmetrics",
                       {{"collection_interval", "10s"},
                        {"scrapers", {{"cpu", Value::object()}, {"disk", Value::object()}}}})};
  // Remote write takes metrics only, while route 2 also carries logs and traces, so the route
  // mixes destinations that accept different signals.
  in.dests = {Dest("00000001", "otlp"), Dest("00000002", "prometheusremotewrite")};
  const std::string logs_only = Hex("00000001", 'f'), dup = Hex("00000002", 'f');
  in.pipelines[logs_only] = Pipe(logs_only, {}, {"logs"});
  // Two processors share number 1 and would get the same component name, which a YAML map cannot
  // hold twice. The later one wins: the timeout is 2s, and the name appears once in the processor
  // list, followed by number 2.
  in.pipelines[dup] = Pipe(
      dup, {Proc("b", 1, {{"timeout", "1s"}}), Proc("b", 1, {{"timeout", "2s"}}), Proc("b", 2)});
  in.templates["b"] = Template("b", "batch", Value::object());
  // An earlier route handles only logs; the later one would take metrics and traces.
  in.routes = {
      Route("00000001", "logs-first", 1, false, {Hex("00000001", 'd')}, logs_only),
      Route("00000002", "all", 2, true, {Hex("00000001", 'd'), Hex("00000002", 'd')}, dup)};
  GenerateResult r = GenerateOtel(in, {});
  ExpectValid(r);
  Value doc = Doc(r);
  Value p = doc["service"]["pipelines"];
  // Metrics pass the logs-only route to route 2: what route 1 does not match by its skip
  // filter, what it matches because it is not final.
  EXPECT_EQ(p["metrics/route_00000001_skip"]["exporters"],
            Value::array({"forward/route_00000002_in"}));
  EXPECT_EQ(p["metrics/route_00000001_match"]["exporters"],
            Value::array({"forward/route_00000002_in"}));
  EXPECT_FALSE(p.contains("metrics/route_00000001_pipeline"));
  EXPECT_TRUE(p.contains("metrics/route_00000002_match"));
  EXPECT_TRUE(p.contains("logs/route_00000002_match"));
  EXPECT_EQ(p["logs/route_00000002_pipeline"]["processors"],
            Value::array({"batch/route_00000002_pipe_proc_1", "batch/route_00000002_pipe_proc_2"}));
  EXPECT_EQ(doc["processors"]["batch/route_00000002_pipe_proc_1"]["timeout"], "2s");
  // Scrapers that were given are written as they are, with no defaults added to them, unlike the
  // source without settings in the first case.
  EXPECT_EQ(doc["receivers"]["hostmetrics/input_src_00000002"]["scrapers"],
            Value({{"cpu", Value::object()}, {"disk", Value::object()}}));
  EXPECT_EQ(doc["receivers"]["hostmetrics/input_src_00000002"]["collection_interval"], "10s");
}

TEST(OtelForm, EdgeShapesStayLoadable) {
  // No chain routes at all, and no sources at all.
  Inputs none;
  none.sources = {Source("00000001", "otlp")};
  none.dests = {Dest("00000001", "otlp")};
  GenerateResult r = GenerateOtel(none, {});
  ExpectValid(r);
  // A collector needs at least one service pipeline to start, so one must be there even without
  // routes. Forward connectors only join routes, hence no connectors section.
  EXPECT_EQ(Doc(r)["service"]["pipelines"].size(), 1u);
  EXPECT_EQ(Doc(r).count("connectors"), 0u);

  Inputs no_sources = Realistic();
  no_sources.sources.clear();
  r = GenerateOtel(no_sources, {});
  ExpectValid(r);
  EXPECT_EQ(Doc(r).count("receivers"), 1u);  // only the idle receiver

  // Activation files with empty fields name no component; grafanacloud is written as otlphttp.
  Inputs odd = Realistic();
  odd.sources.push_back(YamlSourceActivation{});
  odd.dests.push_back(YamlDestActivation{});
  odd.dests.push_back(
      Dest("00000003", "grafanacloud", {{"instance_id", "123"}, {"api_token", "tok"}}));
  // Attaches the new destination to the catch-all route, so that data really flows to its
  // exporter.
  odd.routes[1].destinationIds->push_back(ObjectID::FromHex(Hex("00000003", 'd')));
  r = GenerateOtel(odd, {});
  ExpectValid(r);
  Value g = Doc(r)["exporters"]["otlphttp/output_dst_00000003"];
  // The login only works if three places agree on one name: the authenticator named by the
  // exporter, the extension that holds the user and password, and the list under service that
  // makes the collector start it.
  EXPECT_EQ(g["auth"]["authenticator"], "basicauth/output_dst_00000003");
  EXPECT_EQ(Doc(r)["extensions"]["basicauth/output_dst_00000003"]["client_auth"],
            Value({{"username", "123"}, {"password", "tok"}}));
  EXPECT_EQ(Doc(r)["service"]["extensions"], Value::array({"basicauth/output_dst_00000003"}));
  EXPECT_EQ(g["compression"], "gzip");
  // The three usual sources plus the empty one: an activation that names no component is left out
  // of the config but still counted.
  EXPECT_EQ(r.ActivationCount, 4);
}

TEST(OtelForm, SelfTelemetry) {
  SelfTelemetryOpts opts;
  // The slash at the end must be dropped, or joining it with /v1/metrics would give a double
  // slash.
  opts.ServerURL = "https://server.example/";
  opts.CollectorID = "col-7";
  opts.HostMetrics = true;
  opts.ServiceTelemetry = true;
  GenerateResult r = GenerateOtel(Realistic(), opts);
  ExpectValid(r);
  Value doc = Doc(r);
  EXPECT_EQ(r.Config.rfind(std::string(kGeneratedHeader) + "\n\n", 0), 0u);
  EXPECT_TRUE(doc["receivers"].contains("hostmetrics/self"));
  EXPECT_TRUE(doc["processors"].contains("resource/self"));
  EXPECT_EQ(doc["exporters"]["otlphttp/self"]["endpoint"], "https://server.example");
  EXPECT_EQ(doc["exporters"]["otlphttp/self"]["metrics_endpoint"],
            "https://server.example/v1/metrics");
  EXPECT_TRUE(doc["service"]["pipelines"].contains("metrics/self"));
  // The interval is in milliseconds, so 30000 is half a minute.
  EXPECT_EQ(doc["service"]["telemetry"]["metrics"]["readers"][0]["periodic"]["interval"], 30000);
  // Same as running the text through the public injection.
  SelfTelemetryOpts none = opts;
  // Only the server address differs from opts. Generating without it and injecting afterwards must
  // give the same text byte for byte, so the two ways cannot drift apart.
  none.ServerURL.clear();
  EXPECT_EQ(r.Config, InjectSelfTelemetry(GenerateOtel(Realistic(), none).Config, opts));
  // No pipelines otherwise: the self pipeline alone keeps the file loadable.
  Inputs empty;
  ExpectValid(GenerateOtel(empty, opts));
}

TEST(OtelForm, UnsafeProcessorNamesAreRefused) {
  Inputs c = Realistic();
  // A component id is a type, a slash and a name, so a slash within the type would shift where the
  // name starts. Unlike a bad activation, which is just left out, this fails the whole generation
  // with an invalid-argument error.
  c.templates["batch"].processorType = "batch/evil";
  try {
    GenerateOtel(c, {});
    ADD_FAILURE() << "processor type";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
  }
  // Texts are quoted, never refused.
  Inputs e = Realistic();
  // Written raw, the quote would end the string and the next line would become a key of its own.
  // Reading back exactly the same text proves the quoting.
  e.dests[0].configOverrides["endpoint"] = "x\"\n  evil: 1";
  GenerateResult r = GenerateOtel(e, {});
  ExpectValid(r);
  EXPECT_EQ(Doc(r)["exporters"]["otlphttp/output_dst_00000001"]["endpoint"], "x\"\n  evil: 1");
}

// The catalog's templates whose required list is empty until an operator fills it are left out
// of both forms with a logged reason; the rest of the pipeline stays.
TEST(Forms, ProcessorWithEmptyRequiredListIsLeftOut) {
  // Four ways to have nothing to do: an empty actions list, a filter without conditions, a
  // transform without statements, and a transform whose only group is empty. The last needs a look
  // inside the group, since its outer list has an entry.
  const std::pair<const char*, Value> empties[] = {
      {"attributes", {{"actions", Value::array()}}},
      {"filter", {{"error_mode", "ignore"}}},
      {"transform", {{"error_mode", "ignore"}}},
      {"transform",
       {{"log_statements", Value::array({{{"context", "log"}, {"statements", Value::array()}}})}}},
  };
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& [type, config] : empties) {
    SCOPED_TRACE(config.dump());
    Inputs in = Realistic();
    in.templates["attr"] = Template("attr", type, config);
    lines.clear();
    GenerateResult r = GenerateOtel(in, {});
    ExpectValid(r);
    Value procs = Doc(r)["processors"];
    EXPECT_TRUE(procs.contains("batch/route_00000001_pipe_proc_1"));
    EXPECT_FALSE(procs.contains(std::string(type) + "/route_00000001_pipe_proc_2"));
    // Counted before the Alloy form runs, so the single line belongs to the YAML form alone. The
    // sink takes whatever is logged, so this also shows that nothing else was.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Processor left out"), std::string::npos) << lines[0];
    GenerateResult a = GenerateAlloy(in);
    EXPECT_EQ(ValidateAlloyFiles(a.Files), std::vector<std::string>{});
    // The Alloy form is spread over several files: the dropped processor must be in none of them,
    // while the batch processor has to turn up in at least one.
    bool batch_kept = false;
    for (const auto& [name, text] : a.Files) {
      EXPECT_EQ(text.find("_proc_2"), std::string::npos) << name;
      batch_kept |= text.find("_proc_1") != std::string::npos;
    }
    EXPECT_TRUE(batch_kept);
  }
  logging::SetSinkForTest(nullptr);
}

// A source whose receiver would bind a port an earlier source's receiver binds is left out with
// a logged reason; on another port it is kept.
TEST(OtelForm, SourceOnATakenPortIsLeftOut) {
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  Inputs in = Realistic();
  in.sources.push_back(Source("00000008", "otlp"));  // the defaults of source 00000001
  // Both endpoints move, since a clash on either port would be enough to lose the source.
  in.sources.push_back(Source(
      "00000009", "otlp", {{"grpc_endpoint", "0.0.0.0:5317"}, {"http_endpoint", "0.0.0.0:5318"}}));
  GenerateResult r = GenerateOtel(in, {});
  // Taken out before the first assertion, because the sink refers to the local lines and an ASSERT
  // may leave the test early.
  logging::SetSinkForTest(nullptr);
  ExpectValid(r);
  Value receivers = Doc(r)["receivers"];
  EXPECT_TRUE(receivers.contains("otlp/input_src_00000001"));
  EXPECT_FALSE(receivers.contains("otlp/input_src_00000008"));
  EXPECT_TRUE(receivers.contains("otlp/input_src_00000009"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("both bind tcp port 4317"), std::string::npos) << lines[0];
}

// One hand-edited activation file with an id, type or settings key that cannot be written leaves
// only that activation out, with a logged reason; both forms generate everything else.
TEST(Forms, UnwritableActivationIsLeftOut) {
  struct Case {
    const char* name;
    void (*edit)(Inputs&);
    std::string logged;  // text the warning names the activation by
    bool alloy_too;      // the Alloy form leaves it out as well (the settings key is one it never
                         // writes)
  };
  // The added activations use the short id 00000009, which Realistic does not have, so one text
  // search finds any trace of them. Hex with 'c' gives the id of a source and with 'd' that of a
  // destination.
  const Case cases[] = {
      {"source settings key",
       [](Inputs& in) {
         in.sources.push_back(Source("00000009", "journald", {{"a:\n  b", 1}}));
       },
       Hex("00000009", 'c'), false},
      {"source id",
       [](Inputs& in) {
         YamlSourceActivation a = Source("00000009", "statsd");
         // Alloy file names are built from the activation id, so one with path parts would name a
         // place outside the output directory. The warning has to quote this id as it stands.
         a.sourceActivationId = "../../x";
         in.sources.push_back(a);
       },
       "../../x", true},
      {"source type", [](Inputs& in) { in.sources.push_back(Source("00000009", "statsd\" {")); },
       Hex("00000009", 'c'), true},
      {"destination type", [](Inputs& in) { in.dests.push_back(Dest("00000009", "otlp\nx")); },
       Hex("00000009", 'd'), true},
      {"destination settings key",
       [](Inputs& in) {
         // The bad key sits one level down, inside headers, so checking only the top-level
         // settings keys would miss it.
         in.dests.push_back(Dest("00000009", "otlphttp", {{"headers", {{"x: y", "v"}}}}));
         in.routes[0].destinationIds->push_back(ObjectID::FromHex(Hex("00000009", 'd')));
       },
       Hex("00000009", 'd'), false},
  };
  std::vector<std::string> lines;
  // Keeps only the warnings of interest, so other log lines do not disturb the counts below.
  logging::SetSinkForTest([&](std::string_view l) {
    if (l.find("Activation left out") != std::string_view::npos) lines.emplace_back(l);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = Realistic();
    c.edit(in);
    lines.clear();
    GenerateResult otel = GenerateOtel(in, {});
    ExpectValid(otel);
    EXPECT_EQ(otel.Config.find("00000009"), std::string::npos);
    Value doc = Doc(otel);
    EXPECT_TRUE(doc["receivers"].contains("otlp/input_src_00000001"));
    // Destination 2 is of type loki but is written as an otlphttp exporter.
    EXPECT_TRUE(doc["exporters"].contains("otlphttp/output_dst_00000002"));
    GenerateResult alloy = GenerateAlloy(in);
    EXPECT_EQ(ValidateAlloyFiles(alloy.Files), std::vector<std::string>{});
    // Alloy files carry the full id in their names, where the YAML components use the short one.
    EXPECT_TRUE(alloy.Files.count("input_src_" + Hex("00000001", 'c') + ".alloy"));
    EXPECT_TRUE(alloy.Files.count("output_dst_" + Hex("00000002", 'd') + ".alloy"));
    bool named = false;
    for (const auto& [name, text] : alloy.Files)
      named |= name.find("00000009") != std::string::npos;
    // If only a settings key is bad, the Alloy form still writes the activation and a file bears
    // its id; otherwise no file may.
    EXPECT_EQ(named, !c.alloy_too);
    // Lines add up over both generations: one warning per form that leaves the activation out, so
    // two when both do and one when only the YAML form does.
    ASSERT_EQ(lines.size(), c.alloy_too ? 2u : 1u);
    for (const auto& l : lines) {
      EXPECT_NE(l.find("Activation left out"), std::string::npos) << l;
      EXPECT_NE(l.find(c.logged), std::string::npos) << l;
    }
  }
  logging::SetSinkForTest(nullptr);
}

}  // namespace
}  // namespace dovretan::configgen
