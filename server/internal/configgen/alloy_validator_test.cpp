/*
 * Checks the Alloy configuration validator through its single-text, multi-file and table lookup
 * functions. One known-good configuration is the base: the first test wants no problem from it,
 * and the table of broken rules takes a fresh copy for each case, swaps one piece of text and
 * looks for the matching message. Separate tests hold what that base cannot show: references
 * between files, shapes carried over from an OpenTelemetry Collector configuration, runaway
 * nesting and the component tables. An edit to the base text must keep the snippets the table
 * searches for, byte for byte.
 */
#include "server/internal/configgen/alloy_validator.h"

#include <gtest/gtest.h>

#include "common/strings.h"

namespace dovretan::configgen {
namespace {

// A small configuration using every kind of value and reference the generator writes.
constexpr const char* kGood = R"alloy(// comment
/* block
   comment */
logging {
  level = "info"
}

otelcol.receiver.otlp "in" {
  grpc {
    endpoint = "0.0.0.0:4317"
  }
  output {
    logs    = [otelcol.processor.transform.meta.input]
    metrics = [otelcol.processor.transform.meta.input]
  }
}

otelcol.processor.transform "meta" {
  error_mode = "ignore"
  log_statements {
    context    = "resource"
    statements = ["set(attributes[\"k\"], \"v\\\"x\") where attributes[\"k\"] == nil"]
  }
  output {
    logs    = [otelcol.processor.filter.f.input]
    metrics = [otelcol.exporter.prometheus.p.input]
  }
}

otelcol.processor.filter "f" {
  error_mode = "ignore"
  logs {
    log_record = ["severity_number < 9", "IsMatch(body, \"x\")"]
  }
  output {
    logs = [otelcol.exporter.loki.l.input, otelcol.exporter.otlp.o.input]
  }
}

otelcol.exporter.loki "l" {
  forward_to = [loki.write.l.receiver]
}

loki.write "l" {
  external_labels = {env = "prod", "a.b" = "c"}
  endpoint {
    url     = "http://loki:3100/loki/api/v1/push"
    headers = {
      "X-Scope-OrgID" = "t1",
    }
  }
}

otelcol.exporter.prometheus "p" {
  forward_to = [prometheus.remote_write.p.receiver]
}

prometheus.remote_write "p" {
  endpoint {
    url = "http://prom:9090/api/v1/write"
  }
}

prometheus.exporter.unix "h" {
  set_collectors = ["cpu", "meminfo"]
}

prometheus.scrape "h" {
  targets         = prometheus.exporter.unix.h.targets
  scrape_interval = "30s"
  forward_to      = [otelcol.receiver.prometheus.h.receiver]
}

otelcol.receiver.prometheus "h" {
  output {
    metrics = [otelcol.exporter.otlp.o.input]
  }
}

otelcol.auth.basic "o" {
  client_auth {
    username = "u"
    password = sys.env("PW")
  }
}

otelcol.exporter.otlp "o" {
  timeout = "5s"
  client {
    endpoint = "otel:4317"
    auth     = otelcol.auth.basic.o.handler
    tls {
      insecure = false
    }
  }
}

otelcol.processor.tail_sampling "t" {
  decision_wait = "10s"
  num_traces    = 100000
  policy {
    name = "errors"
    type = "status_code"
    status_code {
      status_codes = ["ERROR"]
    }
  }
  policy {
    name = "p"
    type = "probabilistic"
    probabilistic {
      sampling_percentage = 12.5
    }
  }
  output {
    traces = [otelcol.exporter.otlp.o.input]
  }
}
)alloy";

// If this fails, look here first: RefusesEachBrokenRule starts from the same text, so its messages
// mean little while the base itself is refused. Comparing with an empty list, not just testing for
// emptiness, makes a failure print the problems.
TEST(AlloyValidator, AcceptsAGoodConfiguration) {
  EXPECT_EQ(ValidateAlloyText(kGood), std::vector<std::string>{});
}

// References cross files: Alloy loads a directory as one configuration.
TEST(AlloyValidator, ReferencesCrossFiles) {
  // The output in a.alloy names a component that only b.alloy declares, so neither the order of
  // the files nor the text of one file alone settles the reference.
  const std::map<std::string, std::string> files = {
      {"a.alloy",
       "otelcol.processor.batch \"b\" {\n  output {\n    traces = "
       "[otelcol.exporter.debug.d.input]\n  }\n}\n"},
      {"b.alloy", "otelcol.exporter.debug \"d\" {\n  verbosity = \"basic\"\n}"}};
  // With both files present the reference resolves, and nothing is reported.
  EXPECT_EQ(ValidateAlloyFiles(files), std::vector<std::string>{});
  EXPECT_EQ(ValidateAlloyFiles({{"a.alloy", files.at("a.alloy")}}),
            std::vector<std::string>{
                "a.alloy:3: reference \"otelcol.exporter.debug.d.input\" names a component "
                "that is not declared"});
}

// Swaps the first occurrence of `from` only, working on its own copy, so the caller's text stays
// as it was. An empty `to` deletes the piece.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t p = s.find(from);
  // A snippet that is no longer in the text is a test failure here; otherwise the case would go on
  // to validate an unbroken configuration. It has to be EXPECT, since ASSERT returns without a
  // value and this function returns a string.
  EXPECT_NE(p, std::string::npos) << from;
  // std::string::replace throws out_of_range when given npos, so the text is returned unchanged
  // after the failure above.
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Each case breaks one rule of the good configuration; the problem names what is wrong.
TEST(AlloyValidator, RefusesEachBrokenRule) {
  // One breakage: the label shown on failure, the swap to make in kGood, and the message it must
  // cause.
  struct Case {
    const char* name;
    std::string from, to;
    std::string problem;  // a part of the one problem reported
  };
  const Case cases[] = {
      {"component Alloy does not have", "otelcol.processor.transform \"meta\"",
       "otelcol.processor.resource \"meta\"",
       "Alloy has no component \"otelcol.processor.resource\""},
      {"unknown attribute", "  timeout = \"5s\"\n  client {",
       "  timeout = \"5s\"\n  tls = 1\n  client {",
       "otelcol.exporter.otlp has no attribute \"tls\""},
      {"unknown nested block", "    tls {\n      insecure = false\n    }",
       "    basic_auth {\n      username = \"u\"\n    }",
       "otelcol.exporter.otlp client has no block \"basic_auth\""},
      {"unknown attribute in a nested block", "      insecure = false",
       "      insecure = false\n      verify = true", "client tls has no attribute \"verify\""},
      {"missing required attribute", "    endpoint = \"otel:4317\"\n", "",
       "client is missing the required attribute \"endpoint\""},
      {"missing required block", "  forward_to = [loki.write.l.receiver]\n", "",
       "otelcol.exporter.loki is missing the required attribute \"forward_to\""},
      {"missing output block",
       "otelcol.receiver.prometheus \"h\" {\n  output {\n    metrics = "
       "[otelcol.exporter.otlp.o.input]\n  }\n}",
       "otelcol.receiver.prometheus \"h\" {\n}",
       "otelcol.receiver.prometheus is missing the required block \"output\""},
      {"repeated single block", "  grpc {\n    endpoint = \"0.0.0.0:4317\"\n  }",
       "  grpc {\n    endpoint = \"0.0.0.0:4317\"\n  }\n  grpc {\n  }",
       "block grpc may appear only once"},
      {"tail sampling policies", "  policy {\n    name = \"errors\"",
       "  policies {\n    name = \"errors\"", "has no block \"policies\""},
      {"unresolved reference", "[otelcol.exporter.loki.l.input, ",
       "[otelcol.exporter.loki.x.input, ",
       "\"otelcol.exporter.loki.x.input\" names a component that is not declared"},
      {"unknown export", "forward_to = [loki.write.l.receiver]",
       "forward_to = [loki.write.l.input]", "loki.write has no export \"input\""},
      {"loki receiver in an otelcol output", "[otelcol.exporter.loki.l.input, ",
       "[loki.write.l.receiver, ", "\"loki.write.l.receiver\" is not one of otelcol consumers"},
      {"consumer of another signal", "metrics = [otelcol.exporter.prometheus.p.input]",
       "metrics = [otelcol.exporter.loki.l.input]",
       "otelcol.exporter.loki does not accept metrics (logs only)"},
      {"reference where none is expected", "scrape_interval = \"30s\"",
       "scrape_interval = otelcol.exporter.otlp.o.input", "is not expected here"},
      {"auth that is not a handler", "auth     = otelcol.auth.basic.o.handler",
       "auth     = otelcol.exporter.otlp.o.input", "is not one of an authenticator handler"},
      {"unknown function", "sys.env(\"PW\")", "os.getenv(\"PW\")", "Alloy has no function"},
      {"duplicate component", "prometheus.exporter.unix \"h\"", "otelcol.exporter.loki \"l\"",
       "is declared twice"},
      {"label that is not an identifier", "otelcol.auth.basic \"o\"", "otelcol.auth.basic \"o-1\"",
       "is not an identifier"},
      {"component without label", "otelcol.exporter.prometheus \"p\"",
       "otelcol.exporter.prometheus", "needs a label"},
      {"condition that does not parse in its context", "\"severity_number < 9\"",
       "\"metric.name == 1\"", "otelcol.processor.filter (log context): unable to parse"},
      {"statement in a context its group does not have", "context    = \"resource\"",
       "context    = \"span\"", "context \"span\" is not one of log_statements"},
      {"statement that does not parse", "set(attributes", "sett(attributes",
       "otelcol.processor.transform (resource context)"},
      {"two receivers on one port", "otelcol.exporter.prometheus \"p\" {",
       "otelcol.receiver.otlp \"two\" {\n  http {\n    endpoint = \"127.0.0.1:4317\"\n  }\n  "
       "output {}\n}\n\notelcol.exporter.prometheus \"p\" {",
       "both bind tcp port 4317"},
      {"missing comma before a line feed", "      \"X-Scope-OrgID\" = \"t1\",",
       "      \"X-Scope-OrgID\" = \"t1\"", "missing \",\" before the line feed in object"},
      {"two statements on one line", "  level = \"info\"", "  level = \"info\" format = \"json\"",
       "expected a line feed after the statement"},
      {"unterminated text", "  level = \"info\"", "  level = \"info", "unterminated text"},
      {"unbalanced braces", "logging {\n  level = \"info\"\n}", "logging {\n  level = \"info\"\n",
       "missing \"}\" at end of file"},
      {"attribute outside a block", "logging {", "x = 1\nlogging {", "outside a block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from kGood each time, so breakages never add up from case to case.
    const std::string text = Replace(kGood, c.from, c.to);
    std::vector<std::string> problems = ValidateAlloyText(text);
    // Ends the whole test at the first text that is wrongly accepted, and prints that text; later
    // cases do not run then.
    ASSERT_FALSE(problems.empty()) << text;
    // Searches all messages together, because one swap can upset more than one rule. Renaming the
    // transform "meta", for example, also leaves the receiver's two references to
    // otelcol.processor.transform.meta.input without a declaration.
    EXPECT_NE(Join(problems, "\n").find(c.problem), std::string::npos) << Join(problems, "\n");
  }
}

// Shapes Alloy refuses that an OpenTelemetry Collector configuration would use.
TEST(AlloyValidator, RefusesCollectorShapes) {
  // Pairs of a complete small configuration and a part of the message it must cause. They stand
  // alone instead of being cut into kGood, since each is about a single component's own attributes
  // and blocks.
  const std::pair<const char*, const char*> cases[] = {
      {"otelcol.receiver.prometheus \"p\" {\n  targets = [{__address__ = \"h:9090\"}]\n  "
       "output {}\n}",
       "otelcol.receiver.prometheus has no attribute \"targets\""},
      {"otelcol.receiver.statsd \"s\" {\n  output {}\n}",
       "Alloy has no component \"otelcol.receiver.statsd\""},
      {"otelcol.receiver.hostmetrics \"h\" {\n  output {}\n}",
       "Alloy has no component \"otelcol.receiver.hostmetrics\""},
      {"otelcol.exporter.elasticsearch \"e\" {\n}",
       "Alloy has no component \"otelcol.exporter.elasticsearch\""},
      {"otelcol.processor.attributes \"a\" {\n  actions = []\n  output {}\n}",
       "otelcol.processor.attributes has no attribute \"actions\""},
      {"otelcol.processor.memory_limiter \"m\" {\n  check_interval = \"1s\"\n  limit_mib = "
       "512\n  output {}\n}",
       "otelcol.processor.memory_limiter has no attribute \"limit_mib\""},
      {"otelcol.exporter.datadog \"d\" {\n  api {\n    key = \"k\"\n  }\n}",
       "otelcol.exporter.datadog api has no attribute \"key\""},
      {"otelcol.exporter.splunkhec \"s\" {\n  client {\n    endpoint = \"https://s\"\n    "
       "token = \"t\"\n  }\n}",
       "otelcol.exporter.splunkhec client has no attribute \"token\""},
      {"otelcol.exporter.kafka \"k\" {\n  brokers = [\"b:9092\"]\n}",
       "otelcol.exporter.kafka is missing the required attribute \"protocol_version\""},
      {"otelcol.receiver.fluentforward \"f\" {\n  listen_address = \"0.0.0.0:8006\"\n  "
       "output {}\n}",
       "otelcol.receiver.fluentforward has no attribute \"listen_address\""},
      {"otelcol.receiver.syslog \"s\" {\n  output {}\n}", "needs one of the blocks tcp, udp"},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    const std::string all = Join(ValidateAlloyText(text), "\n");
    // A mismatch does not stop the loop, so one run shows every shape that is no longer refused as
    // expected.
    EXPECT_NE(all.find(problem), std::string::npos) << all;
  }
}

TEST(AlloyValidator, DeepNestingIsRefused) {
  // The 100000 brackets are never closed, so a parser that recursed once per bracket without a
  // limit could exhaust the stack.
  const std::string deep = "logging {\n  level = " + std::string(100000, '[') + "\n}";
  EXPECT_EQ(ValidateAlloyText(deep),
            std::vector<std::string>{"config.alloy:2: nesting deeper than 64 levels"});
}

// The lookups behind the validator's messages, asked directly. Names refused here, such as
// otelcol.processor.resource, are also refused in the configurations above.
TEST(AlloyValidator, Tables) {
  EXPECT_TRUE(AlloyComponentExists("otelcol.processor.transform"));
  EXPECT_FALSE(AlloyComponentExists("otelcol.processor.resource"));
  EXPECT_FALSE(AlloyComponentExists("otelcol.receiver.hostmetrics"));
  EXPECT_FALSE(AlloyComponentExists("otelcol.exporter.elasticsearch"));
  // `logging` is accepted as a block in kGood, yet it does not count as a component.
  EXPECT_FALSE(AlloyComponentExists("logging"));
  EXPECT_EQ(AlloyComponentStage("otelcol.receiver.syslog"), "public-preview");
  EXPECT_EQ(AlloyComponentStage("otelcol.exporter.datadog"), "community");
  // A trace-only processor, which is why its output in kGood lists nothing but `traces`.
  EXPECT_EQ(AlloyInputSignals("otelcol.processor.tail_sampling"),
            std::vector<std::string>{"traces"});
  // The second argument is a dotted path through nested blocks, and the names come back in
  // alphabetical order. The extra parentheses keep the commas in the list from splitting the
  // macro's arguments.
  EXPECT_EQ(AlloyKnownNames("otelcol.exporter.kafka", "authentication.sasl"),
            (std::vector<std::string>{"aws_msk", "mechanism", "password", "username", "version"}));
}

}  // namespace
}  // namespace dovretan::configgen
