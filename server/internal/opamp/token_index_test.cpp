#include "server/internal/opamp/token_index.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::opamp {
namespace {

class TokenIndexTest : public store::bolt::BoltStoreTest {
 protected:
  std::string Create(const std::string& raw) {
    models::EnrollmentToken t;
    t.token = raw;
    t.label = "lbl-" + raw;
    t.expiresAt = clock_->Now() + std::chrono::hours(1);
    store_->EnrollmentTokens().Create(ctx_, t);
    return t.id.Hex();
  }
  // The found record's id, or "not found".
  std::string Find(TokenIndex& index, const std::string& raw) {
    try {
      return index.Find(ctx_, raw).id.Hex();
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsNotFound()) << e.what();
      return "not found";
    }
  }
};

TEST_F(TokenIndexTest, FindsWhatTheStoreHoldsNow) {
  TokenIndex index(*store_);
  const std::string a = Create("alpha");
  const std::string b = Create("beta");
  EXPECT_EQ(Find(index, "alpha"), a);  // fills the index
  EXPECT_EQ(index.Find(ctx_, "alpha").label, "lbl-alpha");
  // Created after the listing: found by the listing the miss starts.
  const std::string c = Create("gamma");
  EXPECT_EQ(Find(index, "gamma"), c);
  // Deleted while indexed: refused, never served from the index.
  store_->EnrollmentTokens().Delete(ctx_, b);
  EXPECT_EQ(Find(index, "beta"), "not found");
  // A used token is found with its use recorded.
  store_->EnrollmentTokens().MarkUsed(ctx_, a, "col-1");
  EXPECT_EQ(index.Find(ctx_, "alpha").usedBy, "col-1");
  for (const char* unknown : {"", "alph", "alpha ", "ALPHA"}) {
    EXPECT_EQ(Find(index, unknown), "not found") << unknown;
  }
}

TEST_F(TokenIndexTest, ConcurrentMissesAllFindTheirTokens) {
  TokenIndex index(*store_);
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(Create("tok-" + std::to_string(i)));
  std::vector<std::string> found(ids.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { found[i] = Find(index, "tok-" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, ids);
}

}  // namespace
}  // namespace dovretan::opamp
