// The audit-log group's paging arithmetic at its bounds, and a store that cannot be read
// answered as an error rather than as an empty log.
#include "server/internal/api/handlers/audit_log.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/handlers/test_store.h"

namespace dovretan::api::handlers {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Feeds raw values through Of and compares both the normalised pair and the skip derived from it.
TEST(AuditPagingTest, LimitsPagesAndSaturation) {
  struct Case {
    int64_t page, limit;
    int64_t want_page, want_limit, want_skip;
  };
  // In the last case kMax / 2 - 1 is greater than kMax / 3, so the product would overflow although
  // neither input is at its bound, and Skip gives kMax.
  const std::vector<Case> cases = {
      {1, 50, 1, 50, 0},
      {3, 200, 3, 200, 400},
      {2, 0, 2, 50, 50},
      {1, 201, 1, 50, 0},
      {1, 500, 1, 50, 0},
      {-3, 10, 1, 10, 0},
      {kMax, 200, kMax, 200, kMax},
      {kMax / 2, 3, kMax / 2, 3, kMax},
  };
  for (const auto& c : cases) {
    const AuditPaging p = AuditPaging::Of(c.page, c.limit);
    EXPECT_EQ(p.page, c.want_page) << c.page << "/" << c.limit;
    EXPECT_EQ(p.limit, c.want_limit) << c.page << "/" << c.limit;
    EXPECT_EQ(p.Skip(), c.want_skip) << c.page << "/" << c.limit;
  }
  const AuditPaging fifty = AuditPaging::Of(1, 50);
  EXPECT_EQ(fifty.Pages(0), 0);
  EXPECT_EQ(fifty.Pages(50), 1);
  EXPECT_EQ(fifty.Pages(101), 3);
  // At limit 1 the quotient is already kMax and the remainder 0, so nothing is added and the
  // result stays in range.
  EXPECT_EQ(AuditPaging::Of(1, 1).Pages(kMax), kMax);
}

TEST(AuditLogHandlerTest, AnUnreadableStoreIsAnError) {
  testing::TempStore store;
  for (const char* action : {"user_created", "user_deleted"}) {
    models::AuditLog e{.action = action};
    // Two records with different actions are enough for a second page at limit 1 and for two
    // distinct names.
    store->AuditLogs().Create(Context::Background(), e);
  }
  AuditLogHandler handler(*store);
  RestConfig rest = NewRestConfig();
  auto router = std::make_shared<Router>();
  handler.RegisterOperations(*RegisterGroupAPI(router, rest));

  // Page 2 at limit 1 skips one of the two records, which leaves one entry on the last of two
  // pages.
  auto page = testing::Serve(*router, http::verb::get, "/?limit=1&page=2");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["data"].size(), 1u);
  EXPECT_EQ(page.body["pagination"],
            nlohmann::json({{"page", 2}, {"limit", 1}, {"total", 2}, {"pages", 2}}));
  EXPECT_EQ(testing::Serve(*router, http::verb::get, "/actions").body["data"],
            nlohmann::json({"user_created", "user_deleted"}));

  // Closing the store is what makes the reads fail, so it must follow the successful requests
  // above.
  store->Close(Context::Background());
  for (const char* path : {"/", "/actions"}) {
    auto failed = testing::Serve(*router, http::verb::get, path);
    EXPECT_EQ(failed.status, 500) << path << ": " << failed.raw;
    EXPECT_EQ(failed.body["success"], false) << path;
    // The handler appends the store's exception text to its own prefix, so the word from the
    // closed store must reach the client.
    EXPECT_NE(failed.body.value("error", "").find("closed"), std::string::npos) << failed.raw;
  }
}

}  // namespace
}  // namespace dovretan::api::handlers
