/*
 * Runs both validators over one table of maps and compares the exact message, or nullopt, that
 * each returns. A row holds the two expected results side by side, which shows where tags and
 * selectors part: only the exact key "role" is refused by one and accepted by the other.
 */
#include "server/internal/api/handlers/tags.h"

#include <gtest/gtest.h>

namespace dovretan::api::handlers {
namespace {

// A second copy of the text, so a changed wording fails here. It is a std::string because the rows
// append it to string literals.
const std::string kRule = ": must be alphanumeric with -, _, . and at most 63 chars";

TEST(TagsTest, UserTagsAndSelectors) {
  // The two sides of the length limit: 63 characters pass, 64 fail.
  const std::string k63(63, 'a');
  const std::string k64(64, 'a');
  struct Case {
    models::TextMap m;
    std::optional<std::string> tags_error;      // ValidateUserTags
    std::optional<std::string> selector_error;  // ValidateTagSelector
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"env", "prod"}, {"team", ""}}, std::nullopt, std::nullopt},
      {{{"role", "edge"}}, "tag key \"role\" is reserved for system use", std::nullopt},
      {{{"role", "default-egress"}}, "tag key \"role\" is reserved for system use", std::nullopt},
      {{{"Role", "edge"}}, std::nullopt, std::nullopt},
      {{{k63, "v"}}, std::nullopt, std::nullopt},
      {{{k64, "v"}},
       "invalid tag key \"" + k64 + "\"" + kRule,
       "invalid selector key \"" + k64 + "\"" + kRule},
      {{{"x", "1"}}, std::nullopt, std::nullopt},
      {{{"a1.b_c-d", "v"}}, std::nullopt, std::nullopt},
      {{{"-lead", "v"}},
       "invalid tag key \"-lead\"" + kRule,
       "invalid selector key \"-lead\"" + kRule},
      {{{"trail-", "v"}},
       "invalid tag key \"trail-\"" + kRule,
       "invalid selector key \"trail-\"" + kRule},
      {{{"has space", "v"}},
       "invalid tag key \"has space\"" + kRule,
       "invalid selector key \"has space\"" + kRule},
      {{{"caf\xC3\xA9", "v"}},
       "invalid tag key \"caf\xC3\xA9\"" + kRule,
       "invalid selector key \"caf\xC3\xA9\"" + kRule},
      {{{"", "v"}}, "invalid tag key \"\"" + kRule, "invalid selector key \"\"" + kRule},
      {{{"env", "prod!"}},
       "invalid tag value \"prod!\" for key \"env\"" + kRule,
       "invalid selector value \"prod!\" for key \"env\"" + kRule},
      {{{"env", "a\"b\n"}},
       "invalid tag value \"a\\\"b\\n\" for key \"env\"" + kRule,
       "invalid selector value \"a\\\"b\\n\" for key \"env\"" + kRule},
  };
  for (const auto& c : cases) {
    // Labels a failure with the map's first pair; the empty map has no first pair to read.
    std::string name = c.m.empty() ? "{}" : c.m.begin()->first + "=" + c.m.begin()->second;
    EXPECT_EQ(ValidateUserTags(c.m), c.tags_error) << name;
    EXPECT_EQ(ValidateTagSelector(c.m), c.selector_error) << name;
  }
}

}  // namespace
}  // namespace dovretan::api::handlers
