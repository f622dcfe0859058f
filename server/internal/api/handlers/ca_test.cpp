/*
 * Drives the handlers through real routers and checks status codes, messages and stored effects.
 * The fixture runs the certificate services over a temporary store and a fake clock, so lifetimes
 * and horizons can be compared exactly. The last test swaps in a fake store whose reads fail, to
 * prove that lists answer 500. No authentication runs in front of the routers, so requests carry
 * no principal.
 */
#include "server/internal/api/handlers/ca.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/handlers/test_store.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using std::chrono::hours;

using handlers::testing::Answer;
using handlers::testing::TempStore;

// Members are built in declaration order: the store and clock have to come before the services
// that take them, and those before the handlers. The constructor body then attaches the routes.
class CAHandlerTest : public ::testing::Test {
 protected:
  CAHandlerTest() {
    // The order of this list fixes the indexes used later: routers_[0] serves the token operations
    // and routers_[1] the public CA ones. Each group gets its own router because both are
    // registered relative to their mount point.
    for (auto reg : {&CAHandler::RegisterTokens, &CAHandler::RegisterPublicCA}) {
      auto r = std::make_shared<Router>();
      (handler_.*reg)(*RegisterGroupAPI(r, rest_));
      routers_.push_back(r);
    }
    renewal_router_ = std::make_shared<Router>();
    renewal_.Routes(*renewal_router_);
  }
  static Answer Serve(const Router& r, http::verb method, const std::string& path,
                      const std::string& body = "") {
    return handlers::testing::Serve(r, method, path, body);
  }
  Answer Tokens(http::verb m, const std::string& path, const std::string& body = "") {
    return Serve(*routers_[0], m, path, body);
  }

  TempStore store_;
  // Shared by the services and the renewal handler, so all of them see the same moment and the
  // tests can compute expected expiries from it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  ca::Service ca_{*store_,
                  "secret",
                  2048,
                  1,
                  {"Test CA", {"Org"}, {"Unit"}},
                  {.leafKeyBits = 1024, .clock = clock_}};
  ca::BootstrapService bootstrap_{*store_, ca_, clock_};
  RestConfig rest_ = NewRestConfig();
  CAHandler handler_{*store_, ca_, bootstrap_};
  RenewalHandler renewal_{*store_, ca_, clock_};
  std::vector<std::shared_ptr<Router>> routers_;
  std::shared_ptr<Router> renewal_router_;
};

TEST_F(CAHandlerTest, TokenLifetimeFromTtlHoursAndTtlSeconds) {
  struct Case {
    std::string body;
    // The lifetime expected after rounding and defaults: 60 seconds rises to one hour, half an
    // hour truncates to 0 and so takes the 24-hour default, and "5" is a text and counts as
    // absent.
    hours want;
  } cases[] = {
      {R"({"ttlSeconds":60})", hours(1)},
      {R"({"ttlHours":0.5})", hours(24)},
      {R"({"ttlHours":2,"ttlSeconds":7200})", hours(2)},
      {R"({"ttlHours":3,"ttlSeconds":0})", hours(3)},
      {R"({"ttlHours":"5"})", hours(24)},
      {R"({})", hours(24)},
  };
  for (const auto& c : cases) {
    Answer a = Tokens(http::verb::post, "/", c.body);
    ASSERT_EQ(a.status, 201) << c.body << a.raw;
    const Time expires = Time::ParseRFC3339(a.body["data"]["expiresAt"].get<std::string>());
    // Compared in whole seconds, so a fraction of a second in the clock cannot fail the test.
    EXPECT_EQ(expires.Unix(), (clock_->Now() + c.want).Unix()) << c.body;
    EXPECT_EQ(a.body["data"]["createdBy"], "system") << c.body;
  }
  // The service refuses this collector id as an invalid argument, which the handler answers with
  // 400.
  Answer bad_id = Tokens(http::verb::post, "/", R"({"collectorId":"../x"})");
  EXPECT_EQ(bad_id.status, 400) << bad_id.raw;
  // An array is refused with 422 by the framework's own input check, before the handler's code
  // runs.
  EXPECT_EQ(Tokens(http::verb::post, "/", "[1]").status, 422);
}

TEST_F(CAHandlerTest, CertificateNeedsARoot) {
  // Must be asked before EnsureRootCA, since afterwards the certificate exists and the 503 can no
  // longer be seen.
  Answer none = Serve(*routers_[1], http::verb::get, "/certificate");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body["error"], "CA not initialized");
  ca_.EnsureRootCA(Context::Background());
  Answer pem = Serve(*routers_[1], http::verb::get, "/certificate");
  EXPECT_EQ(pem.status, 200);
  EXPECT_EQ(pem.raw, ca_.GetCACertPEM(Context::Background()));
}

TEST_F(CAHandlerTest, RenewalRefusalsAndExpiringHorizon) {
  const Context ctx = Context::Background();
  ca_.EnsureRootCA(ctx);
  const Time now = clock_->Now();
  auto add = [&](const std::string& id, const std::string& serial, Time expires) {
    models::Collector c;
    c.collectorId = id;
    c.certSerialNumber = serial;
    c.certExpiresAt = expires;
    store_->Collectors().Create(ctx, c);
  };
  // One second inside the 30-day horizon, so this is the single row the expiring list should
  // return.
  add("c1", "abc", now + hours(24 * 30) - std::chrono::seconds(1));
  add("edge", "abd", now + hours(24 * 30));  // exactly at the horizon: not listed
  add("past", "abe", now);                   // exactly now: not listed
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "Invalid request body"},
      {R"({"collectorId":5})", 400, "Invalid request body"},
      {"null", 400, "collectorId is required"},
      {R"({"collectorId":"c1"})", 400, "currentSerialNumber is required"},
      {R"({"collectorId":"zz","currentSerialNumber":"abc"})", 404, "Collector not found"},
      {R"({"collectorId":"c1","currentSerialNumber":"ABC"})", 409,
       "Serial number does not match current certificate"},
  };
  // None of these refusals may change c1, since the checks below still rely on its serial "abc"
  // and its expiry.
  for (const auto& c : cases) {
    Answer a = Serve(*renewal_router_, http::verb::post, "/", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // Has to run before the successful renewal, which moves c1's expiry to 90 days ahead and so out
  // of the list.
  Answer expiring = Serve(*renewal_router_, http::verb::get, "/expiring");
  ASSERT_EQ(expiring.status, 200) << expiring.raw;
  ASSERT_EQ(expiring.body["data"].size(), 1u) << expiring.raw;
  EXPECT_EQ(expiring.body["data"][0]["collectorId"], "c1");

  Answer ok = Serve(*renewal_router_, http::verb::post, "/",
                    R"({"collectorId":"c1","currentSerialNumber":"abc"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  auto c1 = store_->Collectors().Get(ctx, "c1");
  EXPECT_EQ(c1.certExpiresAt->Unix(), (now + hours(24 * 90)).Unix());
  EXPECT_NE(c1.certSerialNumber, "abc");
  // A renewal also revokes the serial it replaces, so the old certificate does not stay valid
  // beside the new one.
  EXPECT_TRUE(store_->RevokedCertificates().IsRevoked(ctx, "abc"));
}

// Store failures are answered as errors, never as an empty success.
TEST(CAHandlerStoreFailure, ListsAnswer500) {
  store::testing::FakeStore fake;
  // Makes the list reads throw "read failed", the text expected in the answers below.
  fake.state().fail_ca_lists = true;
  ca::Service ca(fake, "secret", 2048, 1, {"Test CA", {}, {}});
  ca::BootstrapService bootstrap(fake, ca);
  CAHandler handler(fake, ca, bootstrap);
  RestConfig rest = NewRestConfig();
  auto tokens = std::make_shared<Router>();
  handler.RegisterTokens(*RegisterGroupAPI(tokens, rest));
  auto pub = std::make_shared<Router>();
  handler.RegisterPublicCA(*RegisterGroupAPI(pub, rest));
  // Both lists are checked the same way, one per router, each with its own path.
  for (auto [router, path] : {std::pair{tokens, "/"}, std::pair{pub, "/crl"}}) {
    Request req;
    req.msg.method(http::verb::get);
    req.msg.target(path);
    // The request is built by hand here, so the path fields the router works with are set along
    // with the message target.
    req.path = req.route_path = path;
    Response res;
    router->Serve(req, res);
    EXPECT_EQ(res.result_int(), 500u) << path;
    EXPECT_EQ(json::parse(res.body())["error"], "read failed") << path;
  }
}

}  // namespace
}  // namespace dovretan::api::handlers
