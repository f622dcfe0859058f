/*
 * Runs the store against real files in a temporary tree. Some tests write through the store and
 * compare the exact file text, which fixes key order, quoting and omitted fields. Others plant
 * hand-written YAML to show which malformed values are tolerated, which make Get throw and which
 * List passes over. The last test takes create, update, upsert, delete and the list filters
 * through one sequence, so its later counts depend on the earlier steps.
 */
#include "server/internal/gitops/pipeline_store.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "server/internal/gitops/tree_test_util.h"
#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::gitops {
namespace {

using treetest::TempTree;
namespace fs = std::filesystem;

// A valid id of 24 hex digits, also used as the file name.
constexpr char kID[] = "65f1a2b3c4d5e6f708192a3b";

class PipelineStoreTest : public ::testing::Test {
 protected:
  PipelineStoreTest() : yaml_(tree_.path()), store_(yaml_) {}
  std::string File(const std::string& id) const { return "pipelines/" + id + ".yaml"; }
  // Declaration order matters: yaml_ is built from the tree's path and store_ keeps a reference to
  // yaml_, so each member must be constructed after the one it uses and destroyed before it.
  TempTree tree_;
  YAMLService yaml_;
  PipelineStore store_;
};

TEST_F(PipelineStoreTest, MinimalPipelineIsWrittenWithNameAndIdOnly) {
  models::Pipeline p;
  p.id = ObjectID::FromHex(kID);
  p.name = "";
  // The list is set but empty. It is not written, so it comes back unset, unlike the empty name,
  // which is written as "".
  p.signalTypes = std::vector<std::string>{};
  store_.Create(p);
  EXPECT_EQ(tree_.Read(File(kID)), "name: \"\"\npipelineId: 65f1a2b3c4d5e6f708192a3b\n");
  models::Pipeline back = *store_.Get(kID);
  EXPECT_EQ(back.id, p.id);
  EXPECT_FALSE(back.signalTypes.has_value());
  EXPECT_TRUE(back.processors.empty());
  EXPECT_TRUE(back.topology.is_null());
}

TEST_F(PipelineStoreTest, FullPipelineFileFormatAndRoundTrip) {
  models::Pipeline p;
  p.id = ObjectID::FromHex(kID);
  p.name = "Edge";
  p.description = "drops debug";
  p.signalTypes = std::vector<std::string>{"logs"};
  // The tag "true" is a text that YAML would read as a boolean if left bare, so the expected file
  // has it in quotes.
  p.tags = std::vector<std::string>{"prod", "true"};
  p.status = "draft";
  p.currentVersion = 3;
  p.topology = nlohmann::json::parse(R"({"nodes":[{"id":"n1"}],"edges":[]})");
  // Only order is set, which shows what an entry writes by default: enabled false and a template
  // id of zeros. The quotes around the zeros keep them a text rather than a number.
  models::ProcessorRef unset;
  unset.order = 1;
  models::ProcessorRef full;
  full.templateId = ObjectID::FromHex("0123456789abcdef01234567");
  full.templateSlug = "drop-debug";
  full.order = 2;
  // The key n is quoted in the expected file because older YAML rules read a bare n as a boolean.
  full.config = nlohmann::json::parse(R"({"level":"DEBUG","n":2})");
  full.enabled = true;
  full.condition = "severity_number < 9";
  full.groupName = "filters";
  p.processors = {unset, full};
  p.outputFilter = nlohmann::json::parse(R"({"logs":{"log_record":["true"]}})");
  models::PipelineParameter req;
  req.name = "level";
  req.type = "string";
  req.default_ = "info";
  req.required = true;
  models::PipelineParameter opt;
  opt.name = "limit";
  opt.type = "number";
  opt.description = "max";
  models::PipelineParameter listed;
  listed.name = "keys";
  listed.type = "list";
  // The null inside this list must be kept, whereas opt, whose whole default is null, gets no
  // default key at all.
  listed.default_ = nlohmann::json::parse(R"([1, "a", {"k": null}])");
  p.parameterSchema = {req, opt, listed};
  p.createdBy = "alice";
  p.updatedBy = "bob";
  p.createdAt = Time::ParseRFC3339("2025-03-01T10:15:30.25Z");
  p.updatedAt = Time::ParseRFC3339("2025-03-02T00:00:00Z");
  // Set so that the exact comparison below would fail if this list ever reached the file.
  p.branches = {nlohmann::json::parse(R"({"legacy":1})")};
  store_.Create(p);
  EXPECT_EQ(tree_.Read(File(kID)),
            "createdAt: 2025-03-01T10:15:30.25Z\n"
            "createdBy: alice\n"
            "currentVersion: 3\n"
            "description: drops debug\n"
            "name: Edge\n"
            "outputFilter:\n"
            "    logs:\n"
            "        log_record:\n"
            "            - \"true\"\n"
            "parameterSchema:\n"
            "    - default: info\n"
            "      name: level\n"
            "      required: true\n"
            "      type: string\n"
            "    - description: max\n"
            "      name: limit\n"
            "      type: number\n"
            "    - default:\n"
            "        - 1\n"
            "        - a\n"
            "        - k: null\n"
            "      name: keys\n"
            "      type: list\n"
            "pipelineId: 65f1a2b3c4d5e6f708192a3b\n"
            "processors:\n"
            "    - enabled: false\n"
            "      order: 1\n"
            "      templateId: \"000000000000000000000000\"\n"
            "    - condition: severity_number < 9\n"
            "      config:\n"
            "        level: DEBUG\n"
            "        \"n\": 2\n"
            "      enabled: true\n"
            "      groupName: filters\n"
            "      order: 2\n"
            "      templateId: 0123456789abcdef01234567\n"
            "      templateSlug: drop-debug\n"
            "signalTypes:\n"
            "    - logs\n"
            "status: draft\n"
            "tags:\n"
            "    - prod\n"
            "    - \"true\"\n"
            "topology:\n"
            "    edges: []\n"
            "    nodes:\n"
            "        - id: n1\n"
            "updatedAt: 2025-03-02T00:00:00Z\n"
            "updatedBy: bob\n");
  // Read back, the pipeline is the one written, every field compared through the record's
  // codec, except the legacy branches list, which the file never holds.
  models::Pipeline back = *store_.Get(kID);
  models::Pipeline want = p;
  want.branches.clear();
  EXPECT_EQ(models::ToJsonText(back), models::ToJsonText(want));
  EXPECT_TRUE(back.processors.at(0).templateId.IsZero());
}

// Values of the wrong kind become empty instead of failing the read. The number 42 is no text, so
// the name is empty; 2.9 is cut to 2 and 1.7 to 1; the bare word yes does not count as true; and
// the entry x is not a map, so one processor remains.
TEST_F(PipelineStoreTest, LenientReadingOfHandEditedFiles) {
  tree_.Write(File(kID),
              "pipelineId: 65f1a2b3c4d5e6f708192a3b\n"
              "name: 42\n"
              "currentVersion: 2.9\n"
              "createdAt: \"2025-01-01T00:00:00Z\"\n"
              "signalTypes: [logs, 1, traces]\n"
              "processors: [x, {templateId: NOTHEX, order: 1.7, enabled: yes}]\n");
  models::Pipeline p = *store_.Get(kID);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.currentVersion, 2);
  EXPECT_TRUE(p.createdAt.IsZero());  // a quoted time is a text, not a timestamp
  // The number is dropped from the list while the texts around it keep their order.
  EXPECT_EQ(p.signalTypes, (std::vector<std::string>{"logs", "traces"}));
  ASSERT_EQ(p.processors.size(), 1u);
  EXPECT_TRUE(p.processors[0].templateId.IsZero());
  EXPECT_EQ(p.processors[0].order, 1);
  EXPECT_FALSE(p.processors[0].enabled);
}

// Plants four files that List must skip for different reasons: broken syntax, no content, an
// invalid pipelineId, and a list where a map is expected. Get tells them apart: three throw and
// the empty one gives an empty pipeline.
TEST_F(PipelineStoreTest, BrokenEmptyAndInvalidFiles) {
  const std::string broken = "aaaaaaaaaaaaaaaaaaaaaaaa", empty = "bbbbbbbbbbbbbbbbbbbbbbbb",
                    badid = "cccccccccccccccccccccccc", list = "dddddddddddddddddddddddd";
  tree_.Write(File(broken), "name: [\n");
  tree_.Write(File(empty), "");
  tree_.Write(File(badid), "pipelineId: xyz\nname: bad\n");
  tree_.Write(File(list), "- a\n");
  // The extension is .yml, which the listing does not pick up, so this valid content must not
  // appear in the result.
  tree_.Write("pipelines/ignored.yml", "name: other\n");
  models::Pipeline good;
  good.name = "good";
  // good has a zero id, so Create generates one and the file name is not known beforehand. It is
  // the only one of the six files that List returns.
  store_.Create(good);
  std::vector<models::Pipeline> all = store_.List("", "", "");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "good");
  EXPECT_THROW(store_.Get(broken), Error);
  EXPECT_THROW(store_.Get(list), Error);
  try {
    store_.Get(badid);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
    // rfind with position 0 can match only at the start, so this checks the message's beginning
    // and leaves the detail after the colon open.
    EXPECT_EQ(std::string(e.what()).rfind("pipelineId \"xyz\" is not valid hex: ", 0), 0u)
        << e.what();
  }
  models::Pipeline zero = *store_.Get(empty);
  EXPECT_TRUE(zero.id.IsZero());
  EXPECT_EQ(zero.name, "");
  EXPECT_FALSE(store_.Get("eeeeeeeeeeeeeeeeeeeeeeee").has_value());
}

TEST_F(PipelineStoreTest, WritesAndLookups) {
  models::Pipeline p;
  p.name = "First";
  p.status = "draft";
  p.tags = std::vector<std::string>{"a", "b"};
  store_.Create(p);
  ASSERT_FALSE(p.id.IsZero());
  EXPECT_EQ(tree_.Staged().size(), 0u) << "no git service attached";
  models::Pipeline missing;
  missing.id = ObjectID::FromHex(kID);
  try {
    store_.Update(missing);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsNotFound());
    EXPECT_EQ(std::string(e.what()), std::string("pipeline ") + kID + " not found");
  }
  // A failed Update must not leave a file behind, or the first Upsert below would take the update
  // branch instead of creating.
  EXPECT_FALSE(fs::exists(tree_.Sub(File(kID))));
  models::Pipeline zero;
  EXPECT_THROW(store_.Update(zero), Error);
  EXPECT_THROW(store_.Upsert(zero), Error);
  missing.name = "Second";
  missing.status = "archived";
  store_.Upsert(missing);  // creates
  missing.name = "Second édité";
  store_.Upsert(missing);  // updates
  EXPECT_EQ(store_.Get(kID)->name, "Second édité");
  EXPECT_EQ(store_.List("", "", "").size(), 2u);
  EXPECT_EQ(store_.List("archived", "", "").size(), 1u);
  EXPECT_EQ(store_.List("", "b", "").size(), 1u);
  EXPECT_EQ(store_.List("", "", "SECOND").size(), 1u);
  // The filters must all hold: "First" is a draft but does not match the search, and "Second"
  // matches it but is archived, so nothing remains.
  EXPECT_EQ(store_.List("draft", "", "second").size(), 0u);
  EXPECT_EQ(store_.List("", "", "ÉDITÉ").size(), 1u);  // names compare by Unicode lower case
  store_.Delete(kID);
  store_.Delete(kID);  // a missing file is no failure
  EXPECT_EQ(store_.List("", "", "").size(), 1u);
  // These cover path-like ids, an empty one, one that is a digit short and one without hex digits.
  // Get and Delete must both reject them with an error, although a well-formed id without a file
  // is no failure for either.
  for (const char* bad : {"..", "a/b", "", "65F1A2B3C4D5E6F708192A3", "zzzzzzzzzzzzzzzzzzzzzzzz"}) {
    EXPECT_THROW(store_.Get(bad), Error) << bad;
    EXPECT_THROW(store_.Delete(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace dovretan::gitops
