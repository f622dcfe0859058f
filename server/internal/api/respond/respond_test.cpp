/*
 * Pins the exact bytes of the envelope and the fields that the response helpers write.
 */
#include "server/internal/api/respond/respond.h"

#include <gtest/gtest.h>

namespace dovretan::api::respond {
namespace {

// Whole strings are compared, so member order, spacing and the final line feed count. Trailing
// members left out of an initialiser keep their defaults, as in {true}, and a count of 0 must
// appear while an absent one must not.
TEST(RespondTest, EnvelopeShapes) {
  struct Case {
    const char* name;
    Envelope e;
    const char* want;
  } cases[] = {
      {"error only",
       {false, nullptr, "not found"},
       "{\"success\":false,\"error\":\"not found\"}\n"},
      {"bare success", {true}, "{\"success\":true}\n"},
      {"empty list payload and zero count",
       {true, Json::array(), "", 0},
       "{\"success\":true,\"data\":[],\"count\":0}\n"},
      {"all members in order",
       {false, Json::object(), "e", 2, "m", "GITOPS_NOT_READY"},
       "{\"success\":false,\"data\":{},\"error\":\"e\",\"count\":2,\"message\":\"m\","
       "\"code\":\"GITOPS_NOT_READY\"}\n"},
      {"html escaped",
       {false, nullptr, "<b>&</b>"},
       "{\"success\":false,\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.e), c.want);
  }
}

TEST(RespondTest, WritesStatusAndContentType) {
  // One response serves three calls, so each has to replace what the one before it left.
  HttpResponse w;
  w.set(boost::beast::http::field::content_type, "text/plain");
  Error(w, Status::not_found, "not found");
  EXPECT_EQ(w.result(), Status::not_found);
  EXPECT_EQ(w[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(w.body(), "{\"success\":false,\"error\":\"not found\"}\n");
  // z comes before a to show that insertion order is kept and keys are not sorted.
  Success(w, Json{{"z", 1}, {"a", 2}});
  EXPECT_EQ(w.result(), Status::ok);
  EXPECT_EQ(w.body(), "{\"success\":true,\"data\":{\"z\":1,\"a\":2}}\n");
  Forbidden(w, "Insufficient permissions");
  EXPECT_EQ(w.result(), Status::forbidden);
}

}  // namespace
}  // namespace dovretan::api::respond
