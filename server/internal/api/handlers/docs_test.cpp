// The YAML rendering of the API document: texts that YAML would read as something else stay
// texts, numbers, flags and null keep their kind, empty containers stay containers.
#include "server/internal/api/handlers/docs.h"

#include <gtest/gtest.h>

namespace dovretan::api::handlers {
namespace {

TEST(DocsYAMLTest, ValuesKeepTheirKind) {
  struct Case {
    const char* json;
    const char* yaml;
  };
  const std::vector<Case> cases = {
      {R"({"a":"true","b":"123","c":"null","d":"~","e":"x: y"})",
       "\"a\": \"true\"\n\"b\": \"123\"\n\"c\": \"null\"\n\"d\": \"~\"\n\"e\": \"x: y\"\n"},
      {R"({"n":12,"f":1.5,"t":true,"z":null})", "\"f\": 1.5\n\"n\": 12\n\"t\": true\n\"z\": ~\n"},
      {R"({"m":{},"s":[]})", "\"m\": {}\n\"s\": []\n"},
      {R"({"200":{"$ref":"#/x"}})", "\"200\":\n  \"$ref\": \"#/x\"\n"},
      {R"(["a",["b"]])", "- \"a\"\n-\n  - \"b\"\n"},
      {R"({"line":"one\ntwo"})", "\"line\": \"one\\ntwo\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONToYAML(nlohmann::json::parse(c.json)), c.yaml) << c.json;
  }
}

}  // namespace
}  // namespace dovretan::api::handlers
