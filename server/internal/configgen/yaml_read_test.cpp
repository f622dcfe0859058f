// Generation and the tree services read the same working-tree files the same way: one file
// per kind of record, read through YAMLService / RouteStore / PipelineStore and through
// ReadInputs, must give the same values.
#include "server/internal/configgen/yaml_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/error.h"
#include "server/internal/configgen/generate.h"
#include "server/internal/gitops/pipeline_store.h"
#include "server/internal/gitops/route_store.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/models/codec.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::configgen {
namespace {

namespace fs = std::filesystem;
using TreeValue = gitops::Value;

// Each id serves as a file name and is also written unquoted inside the file. The letters matter:
// an id of digits alone would be read as a number, not a text.
constexpr char kSource[] = "aaaaaaaaaaaaaaaa00000001";
constexpr char kDest[] = "dddddddddddddddd00000001";
constexpr char kGroupDest[] = "dddddddddddddddd00000002";
constexpr char kGroup[] = "9999999999999999000000aa";
constexpr char kRoute[] = "eeeeeeeeeeeeeeee00000001";
constexpr char kGroupRoute[] = "eeeeeeeeeeeeeeee00000002";
constexpr char kPipeline[] = "ffffffffffffffff00000001";

// Builds the expected timestamp from an instant and an offset in seconds. For 10:00:00.500+02:00
// the instant is given in UTC as 08:00:00.5Z, with 7200 beside it.
TreeValue Stamp(const char* text, int32_t offset) {
  return gitops::Timestamp{Time::ParseRFC3339(text), offset};
}

// A YAML value as written in a file, and the value both readers must see.
struct Case {
  // Pasted unquoted after "kNN: " by CaseMap, so it must be a complete YAML value that fits on one
  // line.
  const char* yaml;
  // NaN cannot be used here, since it never equals itself and the case would fail even when read
  // correctly.
  TreeValue want;
};

// The position in this table is the key in the files: entry 0 is k00 and entry 15 is k15, and both
// are checked by name in the first test. Inserting a case before them shifts those keys. An alias
// must also stay below the entry that defines its anchor, as *list does below &list, because the
// entries are written in table order into one document.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Integers in every base; decimal beyond int64 becomes a float, prefixed stays a text.
      {"0b101", int64_t{5}},
      {"0x1F", int64_t{31}},
      {"0o17", int64_t{15}},
      {"-0x10", int64_t{-16}},
      {"017", int64_t{17}},
      {"+12", int64_t{12}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0},
      {"0x10000000000000000", "0x10000000000000000"},
      {"0b12", "0b12"},
      {"1_000", "1_000"},
      // Floats and their specials.
      {"1e3", 1000.0},
      {".5", 0.5},
      {"-.inf", -std::numeric_limits<double>::infinity()},
      {"1e400", std::numeric_limits<double>::infinity()},
      // Timestamps (RFC 3339 date-times only) keep their offset.
      {"2024-01-01T10:00:00.500+02:00", Stamp("2024-01-01T08:00:00.5Z", 7200)},
      {"2024-01-01t00:00:00z", Stamp("2024-01-01T00:00:00Z", 0)},
      {"2024-01-01", "2024-01-01"},
      {"2024-01-01 10:00:00", "2024-01-01 10:00:00"},
      // Booleans and null of the core schema; YAML 1.1 forms are texts.
      {"True", true},
      {"FALSE", false},
      {"yes", "yes"},
      {"off", "off"},
      {"~", nullptr},
      {"Null", nullptr},
      // Explicit tags: core tags convert, other tags leave a text.
      {"!!str 123", "123"},
      {"!!int \"42\"", int64_t{42}},
      {"!!float 1", 1.0},
      {"!!bool \"true\"", true},
      {"!!timestamp 2024-02-03T04:05:06Z", Stamp("2024-02-03T04:05:06Z", 0)},
      {"!custom 7", "7"},
      // Texts that look like other kinds when quoted or in blocks.
      {"\"true\"", "true"},
      {"'123'", "123"},
      {"\"0b101\"", "0b101"},
      {"'2024-01-01T00:00:00Z'", "2024-01-01T00:00:00Z"},
      {"\"null\"", "null"},
      {"'.inf'", ".inf"},
      // Collections, anchors, aliases and merges.
      {"&list [1, 0x2, \"3\"]", TreeValue::List{int64_t{1}, int64_t{2}, "3"}},
      {"*list", TreeValue::List{int64_t{1}, int64_t{2}, "3"}},
      {"&base {x: 1, y: 0o10}", TreeValue::Map{{"x", int64_t{1}}, {"y", int64_t{8}}}},
      {"{<<: *base, y: two}", TreeValue::Map{{"x", int64_t{1}}, {"y", "two"}}},
      {"{123: a, true: b}", TreeValue::Map{{"123", "a"}, {"true", "b"}}},
  };
  return cases;
}

// The file body of a mapping whose keys k00, k01, ... hold the cases, indented by indent.
std::string CaseMap(int indent) {
  // With indent 4 the first line comes out as "    k00: 0b101". Anchors belong to one document, so
  // the same block can be repeated in several files without clashing.
  std::string out;
  char key[8];
  for (size_t i = 0; i < Cases().size(); ++i) {
    // Two padded digits keep the keys in table order when sorted, and the buffer has room for the
    // letter, the digits and the terminating zero.
    std::snprintf(key, sizeof(key), "k%02zu", i);
    out += std::string(indent, ' ') + key + ": " + Cases()[i].yaml + "\n";
  }
  return out;
}

// Texts that would read as another kind if they were written plain.
const std::vector<std::string>& LookAlikes() {
  // The position is used for the key again, t0 for "0b101" and so on. The list mixes number,
  // boolean, null and timestamp forms with texts that start or contain YAML syntax, plus the empty
  // text, a leading space, a line break and a tab.
  static const std::vector<std::string> texts = {"0b101",
                                                 "0x1F",
                                                 "0o17",
                                                 "017",
                                                 "1e3",
                                                 ".inf",
                                                 "-.Inf",
                                                 ".NaN",
                                                 "2024-01-01T10:00:00Z",
                                                 "true",
                                                 "False",
                                                 "~",
                                                 "null",
                                                 "",
                                                 " lead",
                                                 "a: b",
                                                 "- x",
                                                 "#c",
                                                 "&a",
                                                 "*a",
                                                 "!!int 1",
                                                 "<<",
                                                 "line\nbreak",
                                                 "tab\there"};
  return texts;
}

// Gives each test its own temporary directory, which holds both the working tree and the bolt
// database. A test writes files first, then reads them through the services and through
// Generation, so both sides see the same bytes.
class TreeReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the six X characters in place; root_ can
    // therefore be taken from it only after the call.
    char tmpl[] = "/tmp/configgen_readers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tree_ = root_.string();
    // The database lies inside the same directory, so removing root_ in TearDown cleans up both.
    ds_ = store::bolt::NewBoltStore(tree_ + "/state.db",
                                    {store::bolt::WithExpiryInterval(Duration::zero())});
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so its file is no longer in use when it
    // is deleted.
    ds_->Close(Context::Background());
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    // rel may name folders that do not exist yet; existing ones are left as they are.
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is flushed
    // before a reader opens the file.
    std::ofstream(root_ / rel) << text;
  }
  // Reads the inputs of collector edge-1, the collector under whose folder the tests write. Call
  // it after the last Write whose effect is to be seen.
  Inputs Generation() {
    return ReadInputs(Context::Background(), ds_->ProcessorTemplates(), "edge-1", tree_);
  }

  fs::path root_;
  std::string tree_;
  // Needed because ReadInputs takes the processor templates from a store, while the records come
  // from the tree.
  std::unique_ptr<store::bolt::BoltStore> ds_;
};

// Compares a tree value with the expected one, NaN-free; a mismatch names the case.
void ExpectSame(const TreeValue* got, const Case& c) {
  // A fatal assertion leaves this helper only, so a missing key avoids the dereference below and
  // the caller's loop still goes on to the other cases.
  ASSERT_NE(got, nullptr) << c.yaml;
  // The kind in the message tells a value resolved to the wrong type, such as a text instead of an
  // integer, from a wrong value of the right type.
  EXPECT_TRUE(*got == c.want) << c.yaml << ": got kind " << TreeValue::KindName(got->kind());
}

// Writes one file per kind of record, with the case table embedded in four of them. The service's
// values are compared with the table and generation's values with the service's, so a difference
// shows which reader departs.
TEST_F(TreeReadersTest, EveryKindOfScalarReadsTheSameThroughBothReaders) {
  // Besides the table, this record puts an integer where a text is expected (sourceName) and
  // another inside a list of texts (0x1 in signalTypes), to show how generation treats values of
  // the wrong kind.
  Write(std::string("collectors/edge-1/sources/") + kSource + ".yaml",
        std::string("sourceActivationId: ") + kSource +
            "\nsourceName: 0b101\nsourceReceiverType: otlp\nsignalTypes: [logs, 0x1, \"2\"]\n"
            "configOverrides:\n" +
            CaseMap(4) +
            "processors:\n    - {templateSlug: tx, order: 0x10, enabled: !!bool true,"
            " config: {v: 0o7}}\n");
  // The tags mix texts with an integer and a timestamp, and copy takes its text from role through
  // an alias.
  Write(std::string("collectors/edge-1/destinations/") + kDest + ".yaml",
        std::string("destinationActivationId: ") + kDest +
            "\ndestinationExporterType: otlp\ntags: {role: &r default-egress, n: 1, "
            "copy: *r, t: 2024-01-01T00:00:00Z}\nconfigOverrides:\n" +
            CaseMap(4));
  // The three members are a plain text, the integer 5 and a text made explicit by its tag; the
  // membership checks below tell them apart.
  Write(std::string("groups/") + kGroup + ".yaml",
        std::string("groupId: ") + kGroup + "\ncollectorIds: [edge-1, 0b101, !!str edge-2]\n");
  Write(std::string("collector-groups/") + kGroup + "/destinations/" + kGroupDest + ".yaml",
        std::string("destinationActivationId: ") + kGroupDest + "\nconfigOverrides: {a: 0x1}\n");
  // The tag keeps the name as the text 0x10, while currentVersion 0b11 becomes 3. The table is
  // indented by 8 because it has to lie deeper than the config key at column 6.
  Write(std::string("pipelines/") + kPipeline + ".yaml",
        std::string("pipelineId: ") + kPipeline +
            "\nname: !!str 0x10\ncurrentVersion: 0b11\nparameterSchema:\n"
            "    - {name: p, type: string, default: 2024-01-01T00:00:00.10Z}\n"
            "processors:\n    - order: 0o2\n      enabled: true\n      templateSlug: tx\n"
            "      config:\n" +
            CaseMap(8));
  // The priority 0x20 is 32, and TRUE is a boolean of the core schema.
  Write(std::string("collectors/edge-1/routes/") + kRoute + ".yaml",
        std::string("routeId: ") + kRoute + "\nname: r\npriority: 0x20\nenabled: TRUE\n" +
            "pipelineId: " + kPipeline + "\npipelineParameterOverrides:\n" + CaseMap(4));
  // The tag turns the quoted "7" into an integer, so this priority must arrive as 7.
  Write(std::string("collector-groups/") + kGroup + "/routes/" + kGroupRoute + ".yaml",
        std::string("routeId: ") + kGroupRoute +
            "\nname: g\npriority: !!int \"7\"\nenabled: true\ndestinationSelector: "
            "{role: default-egress}\n");

  gitops::YAMLService svc(tree_);
  Inputs in = Generation();

  // Source activations: the service's values are the table's; generation holds the same.
  std::vector<TreeValue::Map> sources = svc.ListSourceActivations("edge-1");
  // The sizes are asserted fatally because the lines below index element 0.
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_EQ(in.sources.size(), 1u);
  const TreeValue& overrides = sources[0].at("configOverrides");
  for (size_t i = 0; i < Cases().size(); ++i) {
    char key[8];
    std::snprintf(key, sizeof(key), "k%02zu", i);
    ExpectSame(overrides.Find(key), Cases()[i]);
  }
  // The loop above tied the service's values to the table, so equality here ties generation to it
  // as well.
  EXPECT_EQ(in.sources[0].configOverrides, FromTreeValue(overrides));
  // Literal checks at two fixed positions, which would still fail if both readers went wrong in
  // the same way.
  EXPECT_EQ(in.sources[0].configOverrides["k00"], 5);
  // Converted to text, the timestamp keeps its own offset and drops the trailing zeros of its
  // fraction: .500 becomes .5.
  EXPECT_EQ(in.sources[0].configOverrides["k15"], "2024-01-01T10:00:00.5+02:00");
  EXPECT_EQ(in.sources[0].sourceName, "");  // an integer, not a text
  // The integer 0x1 is dropped from the list, while the quoted "2" is a text and stays.
  EXPECT_EQ(in.sources[0].signalTypes, (std::vector<std::string>{"logs", "2"}));
  ASSERT_EQ(in.sources[0].processors.size(), 1u);
  EXPECT_EQ(in.sources[0].processors[0].order, 16);
  EXPECT_TRUE(in.sources[0].processors[0].enabled);
  EXPECT_EQ(in.sources[0].processors[0].config, Value({{"v", 7}}));
  // A third path: the gitops decoder turns the service's map into a typed record, whose overrides
  // must match generation's too.
  const gitops::YamlSourceActivation decoded =
      gitops::DecodeSourceActivation(TreeValue(sources[0]));
  EXPECT_EQ(decoded.configOverrides, in.sources[0].configOverrides);

  // Destination activations: the collector's, then its group's.
  std::vector<TreeValue::Map> dests = svc.ListDestinationActivations("edge-1");
  std::vector<TreeValue::Map> group_dests = svc.ListGroupDestinationActivations(kGroup);
  ASSERT_EQ(dests.size(), 1u);
  ASSERT_EQ(group_dests.size(), 1u);
  // One activation from the collector and one from its group, in that order; the index checks
  // below rely on it.
  ASSERT_EQ(in.dests.size(), 2u);
  EXPECT_EQ(in.dests[0].configOverrides, FromTreeValue(dests[0].at("configOverrides")));
  EXPECT_EQ(in.dests[1].configOverrides, FromTreeValue(group_dests[0].at("configOverrides")));
  // Tags whose value is not a text, here n and t, are left out, and the alias has been resolved to
  // the text of role.
  EXPECT_EQ(in.dests[0].tags, (std::map<std::string, std::string>{{"copy", "default-egress"},
                                                                  {"role", "default-egress"}}));

  // Groups: membership as the service computes it.
  EXPECT_EQ(in.groupIds, svc.GroupsForCollector("edge-1"));
  // The line above would also pass if both sides were empty; this one pins the actual group.
  EXPECT_EQ(in.groupIds, std::vector<std::string>{kGroup});
  EXPECT_EQ(svc.GroupsForCollector("edge-2"), std::vector<std::string>{kGroup});  // !!str
  EXPECT_TRUE(svc.GroupsForCollector("5").empty());  // 0b101 is an integer, not a member

  // Routes and pipelines: whole records, as the stores read them.
  gitops::RouteStore routes(svc);
  gitops::PipelineStore pipelines(svc);
  // With empty and nullopt arguments the listing returns the collector's route as well as the
  // group's.
  std::vector<models::Route> listed = routes.List("", std::nullopt, "", std::nullopt, "");
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(in.routes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Comparing the JSON text covers every field the codec writes, including the parameter
    // overrides that hold the table.
    EXPECT_EQ(models::ToJsonText(in.routes[i]), models::ToJsonText(listed[i]));
  }
  // Order is part of the check: the collector's own route comes first, then the group's.
  EXPECT_EQ(in.routes[0].priority, 32);
  EXPECT_EQ(in.routes[1].priority, 7);
  const models::Pipeline* p = in.pipelines.Find(kPipeline);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(models::ToJsonText(*p), models::ToJsonText(*pipelines.Get(kPipeline)));
  EXPECT_EQ(p->name, "0x10");
  EXPECT_EQ(p->currentVersion, 3);
}

// The opposite direction from the test above: the service writes texts that look like other kinds,
// and it must write them so that generation gets the same texts back, not numbers, booleans or
// nulls.
TEST_F(TreeReadersTest, TextsWrittenByTheServiceReadBackAsTextsInGeneration) {
  gitops::YAMLService svc(tree_);
  TreeValue::Map overrides;
  TreeValue::List names;
  for (size_t i = 0; i < LookAlikes().size(); ++i) {
    overrides["t" + std::to_string(i)] = LookAlikes()[i];
    // The texts are stored as list elements as well as map values, since the two may be written in
    // different ways.
    names.push_back(LookAlikes()[i]);
  }
  overrides["list"] = names;
  // Here "0x10" is a text, so it has to survive as sourceName, whereas the plain 0b101 in the test
  // above gave an empty name.
  TreeValue::Map m{
      {"sourceName", "0x10"}, {"sourceReceiverType", "otlp"}, {"configOverrides", overrides}};
  svc.CreateSourceActivation("edge-1", m);

  Inputs in = Generation();
  ASSERT_EQ(in.sources.size(), 1u);
  EXPECT_EQ(in.sources[0].sourceName, "0x10");
  for (size_t i = 0; i < LookAlikes().size(); ++i) {
    EXPECT_EQ(in.sources[0].configOverrides["t" + std::to_string(i)], LookAlikes()[i]);
  }
  EXPECT_EQ(in.sources[0].configOverrides, FromTreeValue(TreeValue(overrides)));
}

// The bad files stand next to a good one, which both readers must still deliver: one broken file
// does not stop the rest of the folder from being read.
TEST_F(TreeReadersTest, LimitsAndBrokenFilesAreTheSameForBothReaders) {
  // Nesting beyond the reader's depth, a document that expands through aliases to more values
  // than allowed, a duplicate key and invalid YAML: the service leaves each file out, and
  // generation reads it as an empty record.
  std::string deep =
      "sourceName: deep\nconfigOverrides: " + std::string(70, '[') + std::string(70, ']') + "\n";
  // Each level is a list of ten aliases to the level before, so a0 holds 10 values, a1 stands for
  // 100 and a6 for 10,000,000, although the text itself stays short.
  std::string bomb = "sourceName: bomb\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The separator is left out before the first alias, giving "*a0, *a0" and so on up to ten.
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  const std::vector<std::string> broken = {deep, bomb, "sourceName: a\nsourceName: b\n",
                                           "sourceName: [unclosed\n"};
  for (size_t i = 0; i < broken.size(); ++i) {
    // The files are named b0 to b3, which sort before ok.yaml; the index checks below count on the
    // good record being last.
    Write("collectors/edge-1/sources/b" + std::to_string(i) + ".yaml", broken[i]);
  }
  Write("collectors/edge-1/sources/ok.yaml", "sourceName: ok\n");
  gitops::YAMLService svc(tree_);
  std::vector<TreeValue::Map> listed = svc.ListSourceActivations("edge-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("sourceName"), TreeValue("ok"));
  Inputs in = Generation();
  // Generation keeps a place for each broken file, so it has five records where the service lists
  // one.
  ASSERT_EQ(in.sources.size(), broken.size() + 1);
  for (size_t i = 0; i < broken.size(); ++i) {
    // Empty even for the files whose sourceName line is readable by itself: nothing is taken from
    // a document that fails. The message shows just the start of the text, enough to name the
    // file.
    EXPECT_EQ(in.sources[i].sourceName, "") << broken[i].substr(0, 40);
    EXPECT_EQ(in.sources[i].configOverrides, Value::object());
  }
  EXPECT_EQ(in.sources[broken.size()].sourceName, "ok");

  // ParseYAML fails on the same documents, with the reader's message.
  for (const std::string& text : broken) EXPECT_THROW(ParseYAML(text), Error);
  // A text without content is not an error, in contrast to the broken ones above.
  EXPECT_TRUE(ParseYAML("# only a comment\n").is_null());
  // Infinity must still be a double after the conversion, not null or a text.
  EXPECT_TRUE(std::isinf(ParseYAML("v: .inf\n")["v"].get<double>()));
}

}  // namespace
}  // namespace dovretan::configgen
