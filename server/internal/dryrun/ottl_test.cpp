/*
 * Checks the OTTL condition and statement engine from the outside: text goes through
 * ParseCondition or ParseStatement together with a ContextKind, and the result is run on an
 * EvalContext whose pointers lead to decoded telemetry. Conditions are judged by the bool they
 * return, statements by what they leave in the record or in the context's cache. Refused text and
 * failed evaluation both surface as Error, so the tests take care to tell the two phases apart
 * where it matters. Most cases sit in tables whose rows are run one by one under SCOPED_TRACE,
 * which names the failing expression. The last group feeds very deep or very long input and
 * expects an error or a plain answer.
 */
#include "server/internal/dryrun/ottl.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace dovretan::dryrun::ottl {
namespace {

// One log record with a resource and scope, as most tests need.
struct LogFixture {
  // Owns the data that ctx points into. A copy of the fixture would still have a ctx aimed at the
  // logs of the source object, so build a new fixture instead of copying one.
  pdata::Logs logs;
  EvalContext ctx;

  // The tables below depend on these exact values and on the order of the attributes, since
  // results are compared as JSON text. Changing one value here can alter expectations in several
  // tests; for instance, Len(body) == 15 counts the characters of "GET /health 200".
  LogFixture() {
    logs = pdata::DecodeLogs(std::string_view(R"({"resourceLogs":[{"resource":{"attributes":[
        {"key":"service.name","value":{"stringValue":"checkout"}}]},
      "scopeLogs":[{"scope":{"name":"lib"},"logRecords":[{
        "timeUnixNano":"1700000000123000000","severityNumber":13,"severityText":"WARN",
        "body":{"stringValue":"GET /health 200"},
        "traceId":"0102030405060708090a0b0c0d0e0f10",
        "attributes":[
          {"key":"http.status","value":{"intValue":"200"}},
          {"key":"ratio","value":{"doubleValue":0.5}},
          {"key":"ok","value":{"boolValue":true}},
          {"key":"path","value":{"stringValue":"/api/v1/users"}},
          {"key":"json","value":{"stringValue":"{\"a\":1,\"b\":{\"c\":\"d\"},\"l\":[1,2]}"}},
          {"key":"kv","value":{"stringValue":"name=joe age=\"4 2\""}},
          {"key":"nested","value":{"kvlistValue":{"values":[{"key":"inner","value":{"stringValue":"x"}}]}}},
          {"key":"list","value":{"arrayValue":{"values":[{"stringValue":"a"},{"stringValue":"b"}]}}}
        ]}]}]}]})"));
    // Has to come after the assignment to logs, because the addresses it takes belong to the
    // elements decoded just above.
    Bind();
  }
  // Aims the context at the first record of the first scope of the first resource. The indexes are
  // not checked, so logs must hold at least one of each, and the pointers go stale if logs is
  // reassigned or its vectors grow.
  void Bind() {
    auto& rl = logs.resource_logs[0];
    ctx.resource = &rl.resource;
    ctx.scope = &rl.scope_logs[0].scope;
    ctx.log = &rl.scope_logs[0].log_records[0];
  }
  // Gives the record the context sees, so a test can alter input before a run and read results
  // after it without going through logs again.
  pdata::LogRecord& rec() { return *ctx.log; }
};

// Each row is parsed and evaluated on its own, and the answer must be the exact bool in the table.
// A false here means the condition was evaluated and did not hold; an Error is a failure for all
// rows.
TEST(OttlConditions, EvaluateAgainstLogRecord) {
  struct Case {
    const char* cond;
    bool want;
  };
  // Some rows worked out: 200 + 1 - 2 * 3 is 200 + 1 - 6 = 195, so multiplication binds tighter.
  // Substring takes offset and length, so (4, 7) of "GET /health 200" is "/health". Splitting
  // "/api/v1/users" at "/" gives "", "api", "v1", "users", which puts "v1" at index 2. The FNV
  // result is negative because the 64-bit hash is held in a signed int. 10:00 at +0200 is 08:00
  // UTC, hence 1709280000.
  const Case cases[] = {
      {R"(IsMatch(body, ".*/health.*"))", true},
      {R"(IsMatch(body, "^POST"))", false},
      {R"(severity_number < 17)", true},
      {R"(severity_number >= SEVERITY_NUMBER_WARN)", true},
      {R"(severity_text == "WARN" and not (severity_number > 20))", true},
      {R"(severity_text == "INFO" or attributes["http.status"] == 200)", true},
      {R"(resource.attributes["service.name"] == "checkout")", true},
      {R"(resource.attributes["service.namespace"] == nil)", true},
      {R"(attributes["missing"] != nil)", false},
      {R"(attributes["http.status"] == 200.0)", true},   // int and double compare numerically
      {R"(attributes["http.status"] == "200")", false},  // unrelated kinds are unequal
      {R"(attributes["http.status"] != "200")", true},
      {R"(attributes["http.status"] < "300")", false},  // and never ordered
      {R"(attributes["ratio"] * 4 == 2)", true},
      {R"(attributes["http.status"] + 1 - 2 * 3 == 195)", true},
      {R"(10 / 4 == 2)", true},  // integer division
      {R"(10.0 / 4 == 2.5)", true},
      {R"(-attributes["http.status"] == -200)", true},
      {R"(attributes["ok"] == true)", true},
      {R"(attributes["nested"]["inner"] == "x")", true},
      {R"(attributes["list"][1] == "b")", true},
      {R"(attributes[attributes["path"]] == nil)", true},
      {R"(Len(attributes["list"]) == 2 and Len(body) == 15)", true},
      {R"(ParseJSON(attributes["json"])["b"]["c"] == "d")", true},
      {R"(ParseJSON(attributes["json"])["a"] == 1)", true},
      {R"(ParseKeyValue(attributes["kv"])["age"] == "4 2")", true},
      {R"(Split(attributes["path"], "/")[2] == "v1")", true},
      {R"(Concat([severity_text, "x", 1], "-") == "WARN-x-1")", true},
      {R"(ConvertCase("HelloWorld", "snake") == "hello_world")", true},
      {R"(ConvertCase("hello_world", "camel") == "HelloWorld")", true},
      {R"(Substring(body, 4, 7) == "/health")", true},
      {R"(Int("42") == 42 and Int(3.9) == 3 and Double("2.5") == 2.5 and Int("x") == nil)", true},
      {R"(String(12) == "12" and String(1.5) == "1.5")", true},
      {R"(IsString(body) and IsInt(severity_number) and IsDouble(attributes["ratio"]) and IsBool(attributes["ok"]))",
       true},
      {R"(IsMap(attributes["nested"]) and IsList(attributes["list"]) and not IsMap(body))", true},
      {R"x(ExtractPatterns(body, "^(?P<method>\\w+) (?P<path>\\S+)")["path"] == "/health")x", true},
      {R"(SHA256("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")",
       true},
      {R"(SHA1("abc") == "a9993e364706816aba3e25717850c26c9cd0d89d")", true},
      {R"(MD5("abc") == "900150983cd24fb0d6963f7d28e17f72")", true},
      {R"(FNV("hello") == -6615550055289275125)", true},
      {R"(trace_id == TraceID(0x0102030405060708090a0b0c0d0e0f10))", true},
      {R"(trace_id.string == "0102030405060708090a0b0c0d0e0f10")", true},
      {R"(span_id == SpanID(0x0000000000000000))", true},
      {R"(UnixMilli(time) == 1700000000123)", true},
      {R"(Year(time) == 2023 and Month(time) == 11 and Hour(time) == 22 and Minute(time) == 13)",
       true},
      {R"(time - Duration("1h") < time)", true},
      {R"(Unix(1700000000) == TruncateTime(time, Duration("1s")))", true},
      {R"(UnixSeconds(Time("2024-02-29T12:30:45.250Z", "%Y-%m-%dT%H:%M:%S.%LZ")) == 1709209845)",
       true},
      {R"(Time("01/Mar/2024:10:00:00 +0200", "%d/%b/%Y:%H:%M:%S %z") == Unix(1709280000))", true},
      {R"(Now() > time)", true},
      {R"(Hours(Duration("90m")) == 1.5)", true},
      {R"(0x01 < 0x02)", true},
      {R"([1, 2] == [1, 2] and {"a": 1} == {"a": 1})", true},
      {R"(true != false)", true},
      // Booleans are ordered, false before true.
      {R"(false < true)", true},
      {R"(true > false)", true},
      {R"(true <= true and false >= false)", true},
      {R"(false >= true)", false},
      {R"(attributes["ok"] > false)", true},
      {R"(true < 1)", false},  // a bool and a number are never ordered
      // nil equals nil for ==, <= and >=; it is never less or greater, nor ordered against values.
      {R"(nil == nil)", true},
      {R"(nil <= nil and nil >= nil)", true},
      {R"(nil < nil or nil > nil or nil != nil)", false},
      {R"(attributes["missing"] <= resource.attributes["missing"])", true},
      {R"(nil <= 1 or nil >= 1 or 1 >= nil or "" <= nil)", false},
      {R"(nil != 1)", true},
      // Ids: the `.string` paths give the lowercase hex of their bytes (zeros when unset); the
      // ids themselves are byte arrays, whose text form is a JSON array of the byte values.
      {R"(span_id.string == "0000000000000000")", true},
      {R"(trace_id.string == Hex(trace_id))", true},
      {R"(String(span_id) == "[0,0,0,0,0,0,0,0]")", true},
      // Condition forms besides comparisons.
      {R"(true)", true},
      {R"((false) or not IsMatch(body, "POST"))", true},
      {"\"a\\tb\\u00e9\\\"\" == Concat([\"a\", \"\\x09b\\xc3\\xa9\\\"\"], \"\")", true},
      {R"(scope.name == "lib")", true},
      {R"(log.severity_number == 13)", true},
  };
  // One record serves all rows, which works as long as conditions leave it unchanged. A row with
  // side effects would need a fixture of its own.
  LogFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    // Catching Error inside the loop turns a throwing row into one recorded failure, and the rows
    // after it still run.
    try {
      Condition cond = ParseCondition(c.cond, ContextKind::kLog);
      EXPECT_EQ(cond.Evaluate(f.ctx), c.want);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// No context is built here, so each text has to be refused by parsing alone. That includes bad
// literal arguments, such as a broken pattern or an unknown case option, which must not wait until
// a record arrives.
TEST(OttlConditions, ParseErrors) {
  const char* cases[] = {
      R"(NoSuchFunction(body))",        // unknown converter
      R"(set(attributes["x"], 1))",     // editor in a condition
      R"(IsMatch(body, "(unclosed"))",  // invalid literal pattern
      R"(IsMatch(body))",               // missing argument
      R"(IsMatch(body, "a", "b"))",     // too many arguments
      R"(SEVERITY_NUMBER_LOUD == 1)",   // unknown enum
      R"(no_such_field == 1)",          // unknown path
      R"(span.name == "x")",            // context not reachable from log
      R"(duration < 100)",              // not a span field either
      R"(severity_number <)",           // incomplete
      R"("unterminated)",
      R"(body == "x" extra)",
      R"(ConvertCase(body, "sideways") == "")",  // invalid literal option
      // A bare path or value is not a condition, alone or as an operand of and, or, not.
      R"(attributes["ok"])",
      R"(severity_number)",
      R"((attributes["ok"]))",
      R"(not attributes["ok"])",
      R"(attributes["ok"] and true)",
      R"(true or severity_text)",
      R"("text")",
      R"(1)",
      R"(nil)",
      R"(SEVERITY_NUMBER_WARN)",
      R"(severity_number + 1)",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    try {
      ParseCondition(c, ContextKind::kLog);
      // Reached when the parser accepted the text. ADD_FAILURE is not fatal, so the remaining rows
      // are still tried.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument());
      // The wording is checked as well as the error kind: changing this phrase in the parser's
      // message makes all rows fail.
      EXPECT_NE(std::string(e.what()).find("unable to parse OTTL condition"), std::string::npos)
          << e.what();
    }
  }
}

TEST(OttlConditions, EvaluationErrorsAndSequences) {
  LogFixture f;
  // Parses without trouble because the length of body is unknown until a record is there. On this
  // 15-character body a length of 1000 runs past the end and evaluation throws.
  Condition bad = ParseCondition(R"(Substring(body, 0, 1000) == "x")", ContextKind::kLog);
  // A converter call is accepted as a condition although a bare path is not, as its result kind is
  // checked on evaluation. Len gives the int 15 here, which is not a bool, so Evaluate throws.
  Condition non_bool = ParseCondition(R"(Len(body))", ContextKind::kLog);
  Condition yes = ParseCondition(R"(IsMatch(body, "health"))", ContextKind::kLog);
  EXPECT_THROW(bad.Evaluate(f.ctx), Error);
  EXPECT_THROW(non_bool.Evaluate(f.ctx), Error);
  // Division by a literal zero is not caught while parsing; the Error asserted here comes from
  // Evaluate, or the statement in the table of parse errors would be the place for it.
  EXPECT_THROW(ParseCondition("1 / 0 == 1", ContextKind::kLog).Evaluate(f.ctx), Error);
  // The failing condition is placed first on purpose: with kIgnore the loop has to get past its
  // error and still find the second one true. With kPropagate the same list throws, although a
  // later condition would have matched.
  EXPECT_TRUE(EvaluateAny({bad, yes}, ErrorMode::kIgnore, f.ctx));
  EXPECT_THROW(EvaluateAny({bad, yes}, ErrorMode::kPropagate, f.ctx), Error);
  // An empty list yields false, so a caller that wants "no conditions" to mean "applies to all"
  // has to handle that before calling.
  EXPECT_FALSE(EvaluateAny({}, ErrorMode::kIgnore, f.ctx));
}

TEST(OttlConditions, PathologicalPatternRunsInLinearTime) {
  // A backtracking engine needs about 2^n steps for this pattern on n "a"s without a match.
  LogFixture f;
  // The closing "!" makes the anchored pattern fail only at the very end, after 20000 characters
  // that could be grouped in countless ways. That is the worst case for backtracking. No clock is
  // read; a slow engine would show up as a test that does not finish.
  f.rec().body = pdata::Value(std::string(20000, 'a') + "!");
  Condition c = ParseCondition(R"(IsMatch(body, "^(a+)+$"))", ContextKind::kLog);
  EXPECT_FALSE(c.Evaluate(f.ctx));
  // The body has no "b", and the alternatives a and aa overlap, so the same run of letters can
  // again be divided in many ways. This pattern has no anchor, so a match could also begin at any
  // position.
  Condition c2 = ParseCondition(R"(IsMatch(body, "(a|aa)*b"))", ContextKind::kLog);
  EXPECT_FALSE(c2.Evaluate(f.ctx));
}

// Renders attributes as one JSON string for comparison. Order and value kind count too:
// {"ok":true,"ratio":0.5} would not equal the same pairs the other way round.
std::string AttrsJson(const pdata::Map& m) { return pdata::ToPlainJson(pdata::Value(m)).dump(); }

// Works in two halves. The table gives each statement a fresh record, while the sequence after it
// runs on one shared record where later steps build on what earlier ones left behind.
TEST(OttlStatements, EditorsChangeTheRecord) {
  struct Case {
    const char* stmt;
    // Null means that the row merely has to parse and execute without throwing; nothing is
    // compared then.
    const char* want_attrs;  // resulting log attributes as plain JSON
  };
  // Surviving attributes keep their order in the record, not the order in the arguments: the
  // pattern naming ok before ratio still gives ratio first. "^[a-n]" removes http.status, json,
  // kv, nested and list, leaving ratio, ok and path. limit to 2 first reserves a place for "path",
  // then fills the other with the earliest attribute, http.status.
  const Case cases[] = {
      {R"(set(attributes["env"], "prod"))", nullptr},
      {R"(set(attributes["env"], "prod") where severity_number > 20)", nullptr},
      {R"(delete_key(attributes, "json"))", nullptr},
      {R"(keep_keys(attributes, ["ok", "path"]))", R"({"ok":true,"path":"/api/v1/users"})"},
      {R"(keep_matching_keys(attributes, "^(ok|ratio)$"))", R"({"ratio":0.5,"ok":true})"},
      {R"(delete_matching_keys(attributes, "^[a-n]"))",
       R"({"ratio":0.5,"ok":true,"path":"/api/v1/users"})"},
      {R"(limit(attributes, 2, ["path"]))", R"({"http.status":200,"path":"/api/v1/users"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    // Built inside the loop, since these editors delete attributes that other rows expect to find.
    LogFixture f;
    Statement s = ParseStatement(c.stmt, ContextKind::kLog);
    s.Execute(f.ctx);
    if (c.want_attrs) {
      EXPECT_EQ(AttrsJson(f.rec().attributes), c.want_attrs);
    }
  }

  // All steps from here on share this record and its cache, so their order matters. Moving or
  // removing one can break assertions much further down.
  LogFixture f;
  // Parses and executes in one go and drops the bool from Execute. An Error is not caught, so a
  // step that fails ends the whole test at that point.
  auto run = [&](const char* text) { ParseStatement(text, ContextKind::kLog).Execute(f.ctx); };
  run(R"(set(attributes["env"], "prod"))");
  EXPECT_EQ(*f.rec().attributes.Find("env")->Str(), "prod");
  // Severity is 13, so the where clause does not hold: Execute answers false and must leave the
  // attribute uncreated, which the next check confirms.
  EXPECT_FALSE(
      ParseStatement(R"(set(attributes["x"], 1) where severity_number > 20)", ContextKind::kLog)
          .Execute(f.ctx));
  EXPECT_EQ(f.rec().attributes.Find("x"), nullptr);
  // A where clause is a condition: a bare path there is a parse error, a value as argument is not.
  EXPECT_THROW(
      ParseStatement(R"(set(attributes["x"], 1) where attributes["ok"])", ContextKind::kLog),
      Error);
  EXPECT_NO_THROW(
      ParseStatement(R"(set(attributes["x"], attributes["ok"]) where true)", ContextKind::kLog));
  run(R"(set(attributes["new"]["deep"], 1))");  // creates the intermediate map
  // If "new" were not a map, MapPtr would give null; the empty map used in its place turns that
  // into an ordinary mismatch instead of a null dereference.
  EXPECT_EQ(
      AttrsJson(f.rec().attributes.Find("new")->MapPtr() ? *f.rec().attributes.Find("new")->MapPtr()
                                                         : pdata::Map{}),
      R"({"deep":1})");
  run(R"(set(attributes["nil"], nil))");  // setting nil does nothing
  EXPECT_EQ(f.rec().attributes.Find("nil"), nullptr);
  run(R"(set(severity_text, "ERROR"))");
  // Enum names stand for plain ints in an expression. This one is 17, the number checked below and
  // the one that must survive the ill-typed set after it.
  run(R"(set(severity_number, SEVERITY_NUMBER_ERROR))");
  EXPECT_EQ(f.rec().severity_text, "ERROR");
  EXPECT_EQ(f.rec().severity_number, 17);
  run(R"(set(severity_number, "not an int"))");  // a value the field cannot hold is ignored
  EXPECT_EQ(f.rec().severity_number, 17);
  run(R"(set(resource.attributes["deployment.environment"], "prod"))");
  EXPECT_NE(f.ctx.resource->attributes.Find("deployment.environment"), nullptr);
  // The replacement may refer to a group as $1 or ${1}; braces keep the number apart from text
  // that follows. Backslashes are doubled because the C++ raw string passes them on unchanged and
  // the OTTL string literal then reduces them to one. The delimiter x is needed since the pattern
  // itself contains )".
  run(R"x(replace_pattern(body, "GET (/\\w+)", "fetch $1 (${1})"))x");
  EXPECT_EQ(*f.rec().body.Str(), "fetch /health (/health) 200");
  run(R"(replace_pattern(attributes["path"], "\\d+", "N"))");
  EXPECT_EQ(*f.rec().attributes.Find("path")->Str(), "/api/vN/users");
  // The hash converter is passed by name, without a call. It is applied to the replacement text
  // "x", and the digest then takes the place of %s in the format, so "users" becomes "hash:"
  // followed by the SHA256 of "x".
  run(R"(replace_pattern(attributes["path"], "users", "x", SHA256, "hash:%s"))");
  EXPECT_EQ(*f.rec().attributes.Find("path")->Str(),
            "/api/vN/hash:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  // In "value" mode the attribute values are rewritten and the keys stay. The pattern is anchored,
  // so just the leading slash of "/api/..." turns into "#".
  run(R"(replace_all_patterns(attributes, "value", "^/", "#"))");
  EXPECT_EQ(f.rec().attributes.Find("path")->Str()->substr(0, 4), "#api");
  // In "key" mode the attribute is renamed instead: "http.status" becomes "h_status".
  run(R"(replace_all_patterns(attributes, "key", "^http\\.", "h_"))");
  EXPECT_NE(f.rec().attributes.Find("h_status"), nullptr);
  // Here the pattern is a glob, not a regular expression. "ERR*" covers all of "ERROR", and the
  // whole text is replaced, not just the part before the star.
  run(R"(replace_match(severity_text, "ERR*", "E"))");
  EXPECT_EQ(f.rec().severity_text, "E");
  run(R"(set(attributes["glob"], "abc.log"))");
  run(R"(replace_all_matches(attributes, "*.log", "LOG"))");
  EXPECT_EQ(*f.rec().attributes.Find("glob")->Str(), "LOG");
  // Touches the other text attributes as well, not just "glob". Later steps that need longer
  // strings therefore write them afresh after this point.
  run(R"(truncate_all(attributes, 2))");
  EXPECT_EQ(*f.rec().attributes.Find("glob")->Str(), "LO");
  // "insert" adds absent keys and leaves present ones alone: m1 appears, while ok keeps its bool.
  run(R"(merge_maps(attributes, ParseJSON("{\"m1\":\"a\",\"ok\":\"replaced\"}"), "insert"))");
  EXPECT_EQ(*f.rec().attributes.Find("m1")->Str(), "a");
  // Reading the value as a bool is itself a check, because std::get throws if the merge had put
  // the string there.
  EXPECT_EQ(std::get<bool>(f.rec().attributes.Find("ok")->v), true);
  // "upsert" also overwrites, so the bool becomes a string. The cache steps further down rely on
  // this new value.
  run(R"(merge_maps(attributes, {"ok": "replaced"}, "upsert"))");
  EXPECT_EQ(*f.rec().attributes.Find("ok")->Str(), "replaced");
  run(R"(append(attributes["list"], "c"))");
  // values adds the elements of the list one by one. Starting from a and b, the previous step made
  // three elements and this one makes five, rather than four with a nested list.
  run(R"(append(attributes["list"], values = ["d", "e"]))");
  EXPECT_EQ(f.rec().attributes.Find("list")->SlicePtr()->size(), 5u);
  // No attribute "single" exists yet, so append has to create the list before adding to it.
  run(R"(append(attributes["single"], "z"))");
  EXPECT_EQ(f.rec().attributes.Find("single")->SlicePtr()->size(), 1u);
  // The cache lives in the EvalContext, not in the statement, which is why a value stored by one
  // parsed statement can be read by the next as long as both run on the same context.
  run(R"(set(cache["x"], attributes["ok"]))");
  run(R"(set(attributes["from_cache"], cache["x"]))");
  EXPECT_EQ(*f.rec().attributes.Find("from_cache")->Str(), "replaced");
  run(R"(set(body, {"a": {"b": 1, "c": [1, 2]}, "d": "e"}))");
  // The prefix is joined to each key with a dot, and list elements are keyed by their index, so
  // the first element of c under a ends up as "p.a.c.0".
  run(R"(flatten(body, "p"))");
  EXPECT_EQ(pdata::ToPlainJson(f.rec().body).dump(),
            R"({"p.a.b":1,"p.a.c.0":1,"p.a.c.1":2,"p.d":"e"})");
  run(R"(set(body, {"a": {"b": {"c": 1}}}))");
  // Named arguments allow depth to be given without a prefix. With depth 1 a single level is
  // folded: a and b join into "a.b", while {"c":1} remains a map.
  run(R"(flatten(body, depth=1))");
  EXPECT_EQ(pdata::ToPlainJson(f.rec().body).dump(), R"({"a.b":{"c":1}})");
  // Writing through the .string path decodes the hex, so 32 digits become the 16 raw bytes stored
  // in trace_id.
  run(R"(set(trace_id.string, "ffffffffffffffffffffffffffffffff"))");
  EXPECT_EQ(f.rec().trace_id, std::string(16, '\xff'));
  // Unix counts in seconds and the field in nanoseconds, so 10 becomes 10 * 1000000000.
  run(R"(set(time, Unix(10)))");
  EXPECT_EQ(f.rec().time_unix_nano, 10000000000u);
}

// flatten without and with conflict resolution: without it a later equal key replaces the
// earlier value; with it list elements keep their list's key and every repeated key takes the
// next free numeric suffix, so nothing is lost.
TEST(OttlStatements, FlattenResolvesConflicts) {
  // Three different routes lead to the flattened key "address.street.number": the nested "first",
  // the list with "second" and "third", and the top-level "fourth". That makes the order of
  // handling visible in the result.
  constexpr const char* kNested = R"j({"address": {"street": {"number": "first"}, "house": "1234"},
      "address.street": {"number": ["second", "third"]}, "address.street.number": "fourth",
      "occupants": ["user 1", "user 2"]})j";
  struct Case {
    std::string body;
    const char* statement;
    const char* want;  // body as plain JSON, or "<error>"
  };
  // Without resolution "first" is stored, the list goes to .0 and .1, and "fourth" then overwrites
  // "first" while the key keeps its place at the front. With it "first" stays, and the following
  // values take .0, .1 and .2. For occupants the first element gets the bare key and the second
  // gets .0. With depth 1 the inner list is kept whole as one value, so "fourth" is the next one
  // and takes .0.
  const Case cases[] = {
      {kNested, R"(flatten(body))",
       R"({"address.street.number":"fourth","address.house":"1234","address.street.number.0":"second","address.street.number.1":"third","occupants.0":"user 1","occupants.1":"user 2"})"},
      {kNested, R"(flatten(body, resolveConflicts=false))",
       R"({"address.street.number":"fourth","address.house":"1234","address.street.number.0":"second","address.street.number.1":"third","occupants.0":"user 1","occupants.1":"user 2"})"},
      {kNested, R"(flatten(body, resolveConflicts=true))",
       R"({"address.street.number":"first","address.house":"1234","address.street.number.0":"second","address.street.number.1":"third","address.street.number.2":"fourth","occupants":"user 1","occupants.0":"user 2"})"},
      {kNested, R"(flatten(body, "p", 1, true))",
       R"({"p.address.street":{"number":"first"},"p.address.house":"1234","p.address.street.number":["second","third"],"p.address.street.number.0":"fourth","p.occupants":"user 1","p.occupants.0":"user 2"})"},
      {R"j({"a": {"b": ["1", "2"]}, "a.b": "3"})j",
       R"(flatten(body, depth=1, resolveConflicts=true))", R"({"a.b":["1","2"],"a.b.0":"3"})"},
      // A suffix already taken by a key of its own is passed over.
      {R"j({"a.0": "x", "a": ["1", "2"]})j", R"(flatten(body, resolveConflicts=true))",
       R"({"a.0":"x","a":"1","a.1":"2"})"},
      {R"j({"a": 1})j", R"(flatten(body, resolveConflicts="yes"))", "<error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    LogFixture f;
    // ordered_json keeps keys in the order they are written. An ordinary nlohmann::json object
    // sorts them, and that would change which value comes first and so keeps the bare key.
    f.rec().body = pdata::FromPlainJson(nlohmann::ordered_json::parse(c.body));
    // Covers parsing and execution together, so an "<error>" row may be refused in either phase.
    // If such a row succeeds instead, the comparison after the block fails, because no JSON output
    // equals that marker.
    try {
      ParseStatement(c.statement, ContextKind::kLog).Execute(f.ctx);
    } catch (const Error& e) {
      EXPECT_STREQ(c.want, "<error>") << e.what();
      continue;
    }
    EXPECT_EQ(pdata::ToPlainJson(f.rec().body).dump(), c.want);
  }
}

// As with conditions, the text alone must be enough for refusal. Both editor names and literal
// options are checked here, along with the arguments: their number, their order and the
// requirement that a target be a path.
TEST(OttlStatements, ParseErrors) {
  const char* cases[] = {
      R"(IsMatch(body, "x"))",  // a converter is not a statement
      R"(no_such_editor(attributes))",
      R"(set("literal", 1))",  // target must be a path
      R"(set(attributes["x"], 1) where)",
      R"(set(attributes["x"], 1) when true)",
      R"(merge_maps(attributes, {}, "sideways"))",
      R"(replace_pattern(body, "(", "x"))",
      R"(replace_pattern(body, "a", "b", NoSuchHash))",
      R"(set(attributes["x"], 1, 2))",
      R"(set(target = attributes["x"], attributes["y"]))",  // positional after named
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(ParseStatement(c, ContextKind::kLog), Error);
  }
}

TEST(OttlContexts, PathsOfEachContext) {
  // The times are chosen for an exact difference: 200001000 - 1000 = 200000000 ns, which is 200
  // ms. The span has no parent id, and the IsRootSpan check near the end depends on that.
  pdata::Traces traces =
      pdata::DecodeTraces(std::string_view(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{
      "name":"GET /","kind":2,"startTimeUnixNano":"1000","endTimeUnixNano":"200001000",
      "status":{"code":2},"events":[{"name":"exception","attributes":[{"key":"k","value":{"stringValue":"v"}}]}]}]}]}]})"));
  auto& span = traces.resource_spans[0].scope_spans[0].spans[0];
  // Holds a span and one of its events at once. The ContextKind given to the parser decides what a
  // bare path refers to, so the same context can serve both kinds.
  EvalContext ctx;
  ctx.resource = &traces.resource_spans[0].resource;
  ctx.scope = &traces.resource_spans[0].scope_spans[0].scope;
  ctx.span = &span;
  ctx.span_event = &span.events[0];
  // The difference is tested in two forms: the _unix_nano paths subtract to an int, while end_time
  // and start_time are times whose difference compares with a Duration.
  const char* span_true[] = {
      "end_time_unix_nano - start_time_unix_nano >= 100000000",
      "status.code == STATUS_CODE_ERROR",
      "kind == SPAN_KIND_SERVER and kind.string == \"Server\"",
      "end_time - start_time == Duration(\"200ms\")",
      "span.name == \"GET /\"",
  };
  for (const char* c : span_true)
    EXPECT_TRUE(ParseCondition(c, ContextKind::kSpan).Evaluate(ctx)) << c;
  // In the event context a bare name is that of the event, "exception", while the span. prefix
  // reaches the enclosing span.
  EXPECT_TRUE(
      ParseCondition(R"(name == "exception" and attributes["k"] == "v" and span.name == "GET /")",
                     ContextKind::kSpanEvent)
          .Evaluate(ctx));
  // The event's index is read-only and known only while the runner walks a span's events.
  ctx.span_event_index = 0;
  EXPECT_TRUE(ParseCondition("event_index == 0", ContextKind::kSpanEvent).Evaluate(ctx));
  EXPECT_THROW(ParseStatement("set(event_index, 3)", ContextKind::kSpanEvent).Execute(ctx), Error);
  // A negative index stands for "not known". Reading event_index must then fail instead of giving
  // -1 as if it were a position.
  ctx.span_event_index = -1;
  EXPECT_THROW(ParseCondition("event_index == 0", ContextKind::kSpanEvent).Evaluate(ctx), Error);

  pdata::Metrics metrics =
      pdata::DecodeMetrics(std::string_view(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"m","unit":"1","sum":{"aggregationTemporality":2,"isMonotonic":true,
       "dataPoints":[{"asInt":"5","attributes":[{"key":"http.url","value":{"stringValue":"u"}}],"flags":1}]}}]}]}]})"));
  auto& metric = metrics.resource_metrics[0].scope_metrics[0].metrics[0];
  // A separate context with just a metric and a data point; resource and scope are not assigned,
  // so expressions used with it should stay off those paths.
  EvalContext mctx;
  mctx.metric = &metric;
  // The points of a sum are found in number_points. The pointer is taken before the delete at the
  // end, which edits this same point in place.
  mctx.datapoint = &metric.number_points[0];
  const char* metric_true[] = {"name == \"m\"", "type == METRIC_DATA_TYPE_SUM",
                               "aggregation_temporality == AGGREGATION_TEMPORALITY_CUMULATIVE",
                               "is_monotonic == true"};
  for (const char* c : metric_true)
    EXPECT_TRUE(ParseCondition(c, ContextKind::kMetric).Evaluate(mctx)) << c;
  const char* dp_true[] = {"value_int == 5", "flags == FLAG_NO_RECORDED_VALUE",
                           "metric.name == \"m\"", "attributes[\"http.url\"] == \"u\""};
  for (const char* c : dp_true)
    EXPECT_TRUE(ParseCondition(c, ContextKind::kDataPoint).Evaluate(mctx)) << c;
  // Evaluated in the metric context, where the converter looks through the points of the metric
  // for a matching key and value.
  EXPECT_TRUE(ParseCondition(R"(HasAttrOnDatapoint("http.url", "u"))", ContextKind::kMetric)
                  .Evaluate(mctx));
  EXPECT_FALSE(ParseCondition(R"(HasAttrKeyOnDatapoint("http.target"))", ContextKind::kMetric)
                   .Evaluate(mctx));
  EXPECT_TRUE(ParseCondition("IsRootSpan()", ContextKind::kSpan).Evaluate(ctx));
  // Kept for last because it removes "http.url", which conditions above read. The check on the
  // decoded metrics shows that the statement changed the caller's data and not a copy.
  ParseStatement(R"(delete_key(attributes, "http.url"))", ContextKind::kDataPoint).Execute(mctx);
  EXPECT_TRUE(metric.number_points[0].attributes.empty());
}

// The choice does not depend on the order in which prefixes appear: log wins over resource, and
// datapoint wins over metric. Paths with no prefix give nullopt instead of a default, so the
// caller has to settle the context.
TEST(OttlContexts, InferContextPicksTheMostSpecificPrefix) {
  EXPECT_EQ(InferContext(R"(set(log.attributes["a"], resource.attributes["b"]))"),
            ContextKind::kLog);
  EXPECT_EQ(InferContext(R"(set(resource.attributes["a"], "x"))"), ContextKind::kResource);
  EXPECT_EQ(InferContext(R"(set(datapoint.attributes["a"], metric.name))"),
            ContextKind::kDataPoint);
  EXPECT_EQ(InferContext(R"(set(attributes["a"], "x"))"), std::nullopt);
  EXPECT_EQ(InferContext(R"(set(attributes["log.x"], "x"))"), std::nullopt);  // inside a string
}

// Converters as value producers: each expression is stored in the cache and read back as plain
// JSON, so the kind of the result counts too ("1.5" a double, "1500" an int, times and durations
// as int nanoseconds, "null" for nil).
TEST(OttlConverters, ValuesAndBadArguments) {
  // These markers are compared by address further down, not by their text. A row that expects a
  // failure must name the constant; spelling the same words in a new literal would not reliably
  // count as equal.
  constexpr const char* kParseError = "<parse error>";
  constexpr const char* kError = "<error>";  // refused at parse time or when evaluated
  struct Case {
    ContextKind kind;
    // Pasted in as the second argument of a set call, so it has to be one value expression without
    // a where clause.
    const char* expr;
    // Plain JSON text, so string results carry their own quotes. Examples: Unix(-1, 500) is
    // -1000000000 + 500 = -999999500. Truncating 1700000000 s to an hour drops the remaining 800 s
    // and gives 1699999200 s. Truncating to 168h lands on a Monday although the epoch was a
    // Thursday, so weeks are not counted from the epoch. Instants round down, durations towards
    // zero.
    const char* want;
  };
  using enum ContextKind;
  // `time` of the log record is 2023-11-14T22:13:20.123Z, a Tuesday.
  const Case cases[] = {
      {kLog, R"(UnixSeconds(time))", "1700000000"},
      {kLog, R"(UnixMilli(time))", "1700000000123"},
      {kLog, R"(UnixMicro(time))", "1700000000123000"},
      {kLog, R"(UnixNano(time))", "1700000000123000000"},
      {kLog, R"(UnixSeconds(Unix(0, -1)))", "-1"},  // whole units before the epoch round down
      {kLog, R"(UnixMicro(Unix(0, -1)))", "-1"},
      {kLog, R"(UnixNano(Unix(-1, 500)))", "-999999500"},
      {kLog, R"(Unix(1700000000, 123000000))", "1700000000123000000"},
      {kLog, R"(Unix(9223372036, 854775807))", "9223372036854775807"},  // the last instant held
      {kLog, R"(UnixSeconds(Unix(-9223372036, -854775808)))", "-9223372037"},  // the first
      {kLog, R"(Day(time))", "14"},
      {kLog, R"(Second(time))", "20"},
      {kLog, R"(Nanosecond(time))", "123000000"},
      {kLog, R"(Weekday(time))", "2"},
      {kLog, R"(Weekday(Unix(0)))", "4"},
      {kLog, R"(Day(Unix(-1)))", "31"},
      {kLog, R"(Second(Unix(-1)))", "59"},
      {kLog, R"(Weekday(Unix(-1)))", "3"},
      {kLog, R"(Nanosecond(Unix(-1, 999)))", "999"},
      {kLog, R"(Time("2023-11-14", "%Y-%m-%d"))", "1699920000000000000"},
      {kLog, R"(Time("14/Nov/2023:22:13:20.123 +0000", "%d/%b/%Y:%H:%M:%S.%L %z"))",
       "1700000000123000000"},
      {kLog, R"(TruncateTime(time, Duration("1h")))", "1699999200000000000"},
      {kLog, R"(TruncateTime(time, Duration("168h")))", "1699833600000000000"},  // a Monday
      {kLog, R"(TruncateTime(time, Duration("0s")))", "1700000000123000000"},
      {kLog, R"(Duration("1h30m"))", "5400000000000"},
      {kLog, R"(Duration("1.5us"))", "1500"},
      {kLog, R"(Duration("-2m"))", "-120000000000"},
      {kLog, R"(Hours(Duration("90m")))", "1.5"},
      {kLog, R"(Minutes(Duration("90s")))", "1.5"},
      {kLog, R"(Seconds(Duration("1500ms")))", "1.5"},
      {kLog, R"(Seconds(Duration("2s")))", "2.0"},
      {kLog, R"(Seconds(time - Unix(1700000000)))", "0.123"},
      {kLog, R"(Milliseconds(Duration("1.5s")))", "1500"},
      {kLog, R"(Milliseconds(Duration("999us")))", "0"},
      {kLog, R"(Milliseconds(Duration("-1500us")))", "-1"},  // towards zero
      {kLog, R"(Microseconds(Duration("1ms")))", "1000"},
      {kLog, R"(Nanoseconds(Duration("1us")))", "1000"},
      {kLog, R"(SHA512("abc"))",
       R"("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")"},
      {kLog, R"(SHA512(body))",
       R"("451f7861b8a9a8e3d3fc142f59e6d11ac6d7e26bf0eeb2b4108af6d181266ecde18eeb3ec2bb4ed8ad7d741a778eb03c79ea4c6fc459b30053ab912a34085c5b")"},
      {kLog, R"(SHA256("Dovretan"))",
       R"("54f02bed7822e17799c4eaee6b59bc661a99948dd4846d4266d18fa7e88f577e")"},
      {kLog, R"(SHA1("Dovretan"))", R"("66daa87c21e070befb85124f2655811e7fc4fb79")"},
      {kLog, R"(MD5("Dovretan"))", R"("273f7fb7dbae78fa9b2579e16a1e50a0")"},
      {kLog, R"(FNV("Dovretan"))", "6876564926036348238"},
      {kLog, R"(FNV(""))", "-3750763034362895579"},
      {kLog, R"(ToLowerCase("MyString-1"))", R"("mystring-1")"},
      {kLog, R"(ToUpperCase("MyString-1"))", R"("MYSTRING-1")"},
      {kLog, R"(ToLowerCase("ÉCOLE Ώρα"))", R"("école ώρα")"},
      {kLog, R"(ToUpperCase("straße σ"))", R"("STRAßE Σ")"},
      {kLog, R"(ConvertCase("Ärger", "lower"))", R"("ärger")"},
      {kLog, R"(ToLowerCase(severity_text))", R"("warn")"},
      {kLog, R"(Hex("1"))", R"("31")"},
      {kLog, R"(Hex(1))", R"("0000000000000001")"},  // int64, big-endian
      {kLog, R"(Hex(256))", R"("0000000000000100")"},
      {kLog, R"(Hex(2.0))", R"("4000000000000000")"},  // IEEE 754 bits, big-endian
      {kLog, R"(Hex(true))", R"("01")"},
      {kLog, R"(Hex(false))", R"("00")"},
      {kLog, R"(Hex(0x0201))", R"("0201")"},
      {kLog, R"(Hex(attributes["missing"]))", "null"},
      {kLog, R"(Hex(attributes["nested"]))", "null"},  // no hexadecimal form for a map
      {kMetric, R"(HasAttrKeyOnDatapoint("http.method"))", "true"},
      {kMetric, R"(HasAttrKeyOnDatapoint("http.route"))", "false"},
      {kMetric, R"(HasAttrOnDatapoint("http.method", "POST"))", "true"},  // on the second point
      {kMetric, R"(HasAttrOnDatapoint("http.method", "PUT"))", "false"},
      {kSpan, R"(IsRootSpan())", "false"},  // the span has a parent
      {kSpan, R"(not IsRootSpan())", "true"},
      // Ids are fixed-size byte arrays: text-taking converters see a JSON array of the byte
      // values, the `.string` paths and Hex the lowercase hex; ids equal only ids.
      {kSpan, R"(String(trace_id))", R"("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]")"},
      {kSpan, R"(String(span_id))", R"("[17,18,19,20,21,22,23,24]")"},
      {kSpan, R"(Concat([parent_span_id, span_id.string], "|"))",
       R"("[1,2,3,4,5,6,7,8]|1112131415161718")"},
      {kSpan, R"(IsMatch(span_id, "^\\[17,18,"))", "true"},
      {kSpan, R"(IsMatch(span_id, "1112"))", "false"},
      {kSpan, R"(parent_span_id.string)", R"("0102030405060708")"},
      {kSpan, R"(Hex(span_id))", R"("1112131415161718")"},
      {kSpan, R"(Len(trace_id))", "16"},
      {kSpan, R"(span_id == SpanID(0x1112131415161718))", "true"},
      {kSpan, R"(span_id == 0x1112131415161718)", "false"},  // bytes are not an id
      {kSpan, R"(span_id != 0x1112131415161718)", "true"},
      {kSpan, R"(span_id <= SpanID(0x1112131415161718))", "false"},  // ids are not ordered
      {kSpan, R"(span_id == parent_span_id)", "false"},
      {kSpan, R"(trace_id == TraceID("0102030405060708090a0b0c0d0e0f10"))", "true"},
      {kSpan, R"(trace_id == TraceID("0102030405060708090A0B0C0D0E0F10"))", "true"},
      {kSpan, R"(span_id == SpanID("1112131415161718"))", "true"},
      {kSpan, R"(String(SpanID("00000000000000ff")))", R"("[0,0,0,0,0,0,0,255]")"},
      {kLog, R"(TraceID("0102"))", kError},  // hex text of the wrong length
      {kLog, R"(TraceID("0102030405060708090a0b0c0d0e0f1"))", kError},
      {kLog, R"(SpanID("zz12131415161718"))", kError},
      {kLog, R"(SpanID(0x01))", kError},
      {kLog, R"(SpanID(1))", kError},
      {kLog, R"(TraceID(attributes["missing"]))", kError},
      // FormatTime formats in UTC with the directives Time reads.
      {kLog, R"(FormatTime(time, "%Y-%m-%dT%H:%M:%S"))", R"("2023-11-14T22:13:20")"},
      {kLog, R"(FormatTime(time, "%a %A %b %h %B %e %I %p %y %Z %%"))",
       R"("Tue Tuesday Nov Nov November 14 10 PM 23 UTC %")"},
      {kLog, R"(FormatTime(time, "%D|%T|%F"))", R"("11/14/23|22:13:20|2023-11-14")"},
      {kLog, R"(FormatTime(Unix(0), "%I:%M %p, %e %B"))", R"("12:00 AM,  1 January")"},
      {kLog, R"(FormatTime(Unix(-1), "%F %T %A"))", R"("1969-12-31 23:59:59 Wednesday")"},
      {kLog, R"(FormatTime(Unix(1709209845), "%d/%b/%Y %H:%M:%S"))", R"("29/Feb/2024 12:30:45")"},
      {kLog, R"(FormatTime(Time("07/04/99 13:05", "%D %H:%M"), "%Y-%m-%d %I:%M%p"))",
       R"("1999-07-04 01:05PM")"},
      {kLog, R"(FormatTime(time, ""))", kError},
      {kLog, R"(FormatTime(time, "%Q"))", kError},
      {kLog, R"(FormatTime("2023-11-14", "%Y"))", kError},  // a text is not a time
      {kLog, R"(FormatTime(UnixNano(time), "%Y"))", kError},
      {kLog, R"(FormatTime(time))", kParseError},

      {kLog, R"(SHA512(1))", kError},
      {kLog, R"(SHA256(attributes["list"]))", kError},
      {kLog, R"(FNV(1.5))", kError},
      {kLog, R"(UnixMicro("1700000000"))", kError},
      {kLog, R"(UnixNano(1700000000))", kError},  // an int is not a time
      {kLog, R"(Unix("1"))", kError},
      {kLog, R"(Unix(1, "2"))", kError},
      {kLog, R"(Day(Duration("1h")))", kError},
      {kLog, R"(Weekday("Tuesday"))", kError},
      {kLog, R"(Nanosecond(1))", kError},
      {kLog, R"(Hours(1.5))", kError},
      {kLog, R"(Milliseconds(time))", kError},
      {kLog, R"(Nanoseconds(1))", kError},
      {kLog, R"(TruncateTime(time, 3600))", kError},
      {kLog, R"(TruncateTime("2023-11-14", Duration("1h")))", kError},
      {kLog, R"(Duration("5"))", kError},  // no unit
      {kLog, R"(Duration("1x"))", kError},
      {kLog, R"(Duration(""))", kError},
      {kLog, R"(Time("yesterday", "%Y-%m-%d"))", kError},
      {kLog, R"(Time(1700000000, "%s"))", kError},
      {kLog, R"(Unix(9223372036, 854775808))", kError},  // instants past the range fail
      {kLog, R"(Unix(-9223372036854775807))", kError},
      {kLog, R"(Time("1677-09-21", "%Y-%m-%d"))", kError},
      {kLog, R"(Time("9999999999999999999", "%s"))", kError},
      {kLog, R"(Substring(body, 9223372036854775807, 9223372036854775807))", kError},
      {kLog, R"(Unix(9223372036) + Duration("2562047h"))", kError},
      {kLog, R"(Unix(9223372036) - Unix(-9223372036))", kError},
      {kLog, R"(Duration("2562047h") + Duration("2562047h"))", kError},
      {kLog, R"(-Duration("-9223372036854775808ns"))", kError},
      {kLog, R"(ToLowerCase(1))", kError},
      {kLog, R"(ToUpperCase(attributes["nested"]))", kError},
      {kMetric, R"(HasAttrOnDatapoint("http.method", 1))", kError},
      {kMetric, R"(HasAttrKeyOnDatapoint(1))", kError},
      {kLog, R"(UnixMicro())", kParseError},
      {kLog, R"(Weekday(time, time))", kParseError},
      {kLog, R"(SHA512())", kParseError},
      {kLog, R"(Hex(1, 2))", kParseError},
      {kMetric, R"(HasAttrOnDatapoint("http.method"))", kParseError},
      {kSpan, R"(IsRootSpan(1))", kParseError},
  };

  // This span has a parent id, unlike the one in the context test, so IsRootSpan is false here. It
  // is shared by all rows, since they write to the cache alone.
  pdata::Traces traces =
      pdata::DecodeTraces(std::string_view(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{
      "traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"1112131415161718",
      "parentSpanId":"0102030405060708","name":"SELECT"}]}]}]})"));
  // Two points with different methods: finding "POST" proves that the search goes on past the
  // first point.
  pdata::Metrics metrics =
      pdata::DecodeMetrics(std::string_view(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"latency","histogram":{"aggregationTemporality":2,"dataPoints":[
        {"count":"1","attributes":[{"key":"http.method","value":{"stringValue":"GET"}}]},
        {"count":"2","attributes":[{"key":"http.method","value":{"stringValue":"POST"}}]}]}}]}]}]})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // A new fixture per row means an empty cache. That matters for nil results: set with nil
    // stores nothing, so a value left by an earlier row would otherwise be read as this row's
    // answer.
    LogFixture f;
    // The fixture already supplies the log. Adding span and metric lets one context serve the
    // three kinds used in the table.
    f.ctx.span = &traces.resource_spans[0].scope_spans[0].spans[0];
    f.ctx.metric = &metrics.resource_metrics[0].scope_metrics[0].metrics[0];
    // Declared outside the try blocks so that parsing and execution can each have their own, which
    // is how a parse error is told from an evaluation error.
    std::optional<Statement> stmt;
    try {
      stmt = ParseStatement(std::string("set(cache[\"v\"], ") + c.expr + ")", c.kind);
    } catch (const Error& e) {
      // A failure while parsing satisfies both markers, because kError leaves the phase open.
      // kParseError is the stricter one.
      EXPECT_TRUE(c.want == kParseError || c.want == kError) << e.what();
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
      continue;
    }
    EXPECT_NE(c.want, kParseError) << "parsed";
    try {
      stmt->Execute(f.ctx);
    } catch (const Error& e) {
      // By now parsing has succeeded, so kError is the one marker that fits a throw from Execute.
      EXPECT_EQ(c.want, kError) << e.what();
      continue;
    }
    // Stops a row that should have failed but ran through, before its marker is compared with a
    // JSON result.
    if (c.want == kParseError || c.want == kError) {
      ADD_FAILURE() << "evaluated";
      continue;
    }
    const pdata::Value* got = f.ctx.cache.Find("v");
    // A missing key is shown as "null", which is how a nil result appears, as set stores nothing
    // for it.
    EXPECT_EQ(got ? pdata::ToPlainJson(*got).dump() : "null", c.want);
  }
}

}  // namespace
}  // namespace dovretan::dryrun::ottl

namespace dovretan::dryrun::ottl {
namespace {

TEST(OttlLimits, DeeplyNestedInputIsRefusedNotCrashed) {
  // Recursion this deep could exhaust the stack and end the test process, so the parser has to
  // give up with an Error first. Parentheses, chained not and long sums are tried separately, as
  // each can make an expression deep in its own way.
  std::string parens = std::string(5000, '(') + "true" + std::string(5000, ')');
  EXPECT_THROW(ParseCondition(parens, ContextKind::kLog), Error);
  std::string nots;
  for (int i = 0; i < 5000; ++i) nots += "not ";
  EXPECT_THROW(ParseCondition(nots + "true", ContextKind::kLog), Error);
  // This text has no nesting to see, yet 5000 additions in a row must be refused as well. A limit
  // that counted brackets alone would let it through.
  std::string sum = "1";
  for (int i = 0; i < 5000; ++i) sum += " + 1";
  EXPECT_THROW(ParseCondition(sum + " == 1", ContextKind::kLog), Error);
  // The counterpart: a modest depth must still work, and (1 + 2) * 3 gives 9. An empty context is
  // enough because the expression reads no paths.
  EXPECT_TRUE(ParseCondition("((((1 + 2) * 3)) == 9)", ContextKind::kLog)
                  .Evaluate(*std::make_unique<EvalContext>()));

  pdata::LogRecord rec;
  EvalContext ctx;
  ctx.log = &rec;
  // Here the depth is in the record's data and not in the condition, whose text is short and
  // valid. ParseJSON therefore needs a limit of its own while evaluating.
  rec.body = pdata::Value(std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_THROW(ParseCondition("IsMap(ParseJSON(body))", ContextKind::kLog).Evaluate(ctx), Error);
}

TEST(OttlLimits, GlobPatternsMatchWholeTextInLinearTime) {
  pdata::LogRecord rec;
  EvalContext ctx;
  ctx.log = &rec;
  struct Case {
    const char* pattern;
    // Null stands for a run of 20000 "a" characters, too long to write in the table.
    const char* text;
    bool match;
  };
  // The glob must cover the whole text, so "*.log" does not match "app.log.1". A dot is an
  // ordinary character, which is why "a.b" misses "axb". "!" negates a set, braces list
  // alternatives and a backslash makes the star literal. The last pattern has many stars and ends
  // in a "b" that the text lacks, which would be very slow with naive backtracking.
  const Case cases[] = {
      {"*.log", "app.log", true},
      {"*.log", "app.log.1", false},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"a.b", "axb", false},
      {"\\*", "*", true},
      {"*a*a*a*a*a*a*a*a*b", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Set anew for each row, because a match overwrites the field with "HIT" and the record is
    // shared.
    rec.severity_text = c.text ? c.text : std::string(20000, 'a');
    rec.attributes.clear();
    // The pattern is placed inside an OTTL string literal, where a backslash must itself be
    // escaped: the glob \* has to be written as \\* there. Just that one row is handled, so a new
    // pattern with a backslash or a quote needs its own escaping.
    std::string stmt = std::string("replace_match(severity_text, \"") +
                       (std::string(c.pattern) == "\\*" ? "\\\\*" : c.pattern) + "\", \"HIT\")";
    ParseStatement(stmt, ContextKind::kLog).Execute(ctx);
    // None of the sample texts is "HIT", so finding it here means the pattern matched; otherwise
    // the field keeps its text.
    EXPECT_EQ(rec.severity_text == "HIT", c.match);
  }
}

}  // namespace
}  // namespace dovretan::dryrun::ottl
