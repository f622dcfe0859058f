// What the embedded store's sub-stores leave behind when a write is refused or cannot reach the
// file: a throughput batch with a sample whose key is too long, a token rotation whose new
// token cannot be drawn or stored, and a user change with its audit record.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/testing.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/bolt/store_fixture_test.h"

namespace dovretan::store::bolt {
namespace {

using dovretan::testing::CodeOf;

class BoltWriteFailureTest : public BoltStoreTest {};

TEST_F(BoltWriteFailureTest, ThroughputBatchStopsAtARefusedSampleAndKeepsTheSamplesBefore) {
  auto& tp = store_->ComponentThroughput();
  auto sample = [&](std::string componentKey, int second) {
    models::ComponentThroughput s;
    s.collectorId = "c1";
    s.componentKey = std::move(componentKey);
    s.componentType = "receiver";
    s.recordsPerSec = 1;
    s.timestamp = clock_->Now() + std::chrono::seconds(second);
    return s;
  };
  // The third sample's key ("c1|<20 digits>|" + 600 bytes) is over the file's key limit.
  std::vector<models::ComponentThroughput> batch = {
      sample("a", 0), sample("b", 1), sample(std::string(600, 'k'), 2), sample("c", 3)};

  std::optional<Error> refused;
  try {
    tp.InsertBatch(ctx_, batch);
  } catch (const Error& e) {
    refused = e;
  }
  ASSERT_TRUE(refused) << "the over-long key was accepted";
  EXPECT_EQ(refused->code(), Code::kInvalidArgument);
  EXPECT_NE(refused->message().find("key too large"), std::string::npos) << refused->message();

  // The samples before the refused one are stored (with the identifiers written into the
  // caller's samples); the refused one and the ones after it are not.
  auto stored = tp.FindByCollector(ctx_, {.collectorId = "c1"});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].componentKey, "a");
  EXPECT_EQ(stored[0].id, batch[0].id);
  EXPECT_EQ(stored[1].componentKey, "b");
  EXPECT_EQ(stored[1].id, batch[1].id);
  EXPECT_FALSE(batch[0].id.IsZero());
  EXPECT_TRUE(batch[3].id.IsZero()) << "the sample after the refused one was processed";
  EXPECT_EQ(tp.LatestByCollector(ctx_, "c1").size(), 2u);
  // Each stored sample has its part, the refused one none.
  EXPECT_EQ(
      store_->db().View([](const Txn& t) { return t.Count(Bucket::kComponentThroughputBlocks); }),
      2u);
  EXPECT_EQ(tp.TimeBucketsByKeys(ctx_, "c1", {"a", "c"}, Time(), 60).at("a").size(), 1u);
}

// Lowers this process's file-size limit so that no write at or beyond `bytes` into a regular
// file succeeds (EFBIG, as on a full disk); restores limit and SIGXFSZ handling on exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    if (!active_) signal(SIGXFSZ, old_handler_);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool active_ = false;
};

// Makes OpenSSL's random source fail (as when the system cannot supply entropy) and restores
// it on exit.
class FailingRandomSource {
 public:
  FailingRandomSource() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandomSource() { RAND_set_rand_method(saved_); }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int Fail(unsigned char*, int) { return 0; }
  static int NotReady() { return 0; }
  static constexpr RAND_METHOD kFailing = {nullptr, &Fail, nullptr, nullptr, &Fail, &NotReady};
  const RAND_METHOD* saved_;
};

// A rotation whose new token cannot be made or stored leaves the collector's old token valid.
TEST_F(BoltWriteFailureTest, RotationThatFailsKeepsTheOldTokenValid) {
  auto& tokens = store_->OTLPTokens();
  struct Row {
    const char* what;
    const char* cause;                                          // in the error's text
    std::function<void(const std::function<void()>&)> failing;  // runs the rotation failing
  } rows[] = {
      {"random source fails", "rand:",
       [](const std::function<void()>& rotate) {
         FailingRandomSource no_random;
         rotate();
       }},
      // The file's first two pages (LMDB's meta pages) stay writable and no data page does, so
      // the commit fails before anything on disk changes.
      {"file cannot grow", "persist:",
       [](const std::function<void()>& rotate) {
         FileSizeLimit limit(2 * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)));
         if (!limit.active()) GTEST_FAIL() << "cannot lower the file-size limit";
         rotate();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string collector = std::string("col-") + row.cause;
    std::string old_token = tokens.Mint(ctx_, collector, Duration::zero());

    std::optional<Error> failed;
    row.failing([&] {
      try {
        tokens.RotateAndMint(ctx_, collector, Duration::zero());
      } catch (const Error& e) {
        failed = e;
      }
    });
    ASSERT_TRUE(failed) << "the rotation succeeded";
    EXPECT_NE(failed->message().find(row.cause), std::string::npos) << failed->message();

    // The old token still verifies and is not marked revoked; no new token was stored.
    std::string verified;
    EXPECT_EQ(CodeOf([&] { verified = tokens.Verify(ctx_, old_token); }), Code::kUnknown)
        << "the old token no longer verifies";  // kUnknown: nothing was thrown
    EXPECT_EQ(verified, collector);
    auto listed = tokens.ListByCollector(ctx_, collector);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].revoked);

    // Without the failure the rotation goes through and replaces the old token.
    std::string fresh = tokens.RotateAndMint(ctx_, collector, Duration::zero());
    EXPECT_EQ(tokens.Verify(ctx_, fresh), collector);
    EXPECT_EQ(CodeOf([&] { tokens.Verify(ctx_, old_token); }), Code::kNotFound);
  }
}

// A user's change and its audit record are one write: a refused or failed write stores neither,
// a successful one both.
TEST_F(BoltWriteFailureTest, UserChangeAndItsAuditRecordAreStoredTogether) {
  auto& users = store_->Users();
  models::User a, b;
  a.email = "a@example.com";
  b.email = "b@example.com";
  users.Create(ctx_, a);
  users.Create(ctx_, b);
  auto audit_count = [&] {
    return store_->AuditLogs().List(ctx_, {.action = "user_password_reset"}).total;
  };
  auto entry = [] {
    models::AuditLog e;
    e.action = "user_password_reset";
    e.resource = "User";
    return e;
  };

  struct Row {
    const char* what;
    std::function<void(models::User&)> change;
    std::function<void(const std::function<void()>&)> failing;
  } rows[] = {
      {"user refused: e-mail taken", [](models::User& u) { u.email = "b@example.com"; },
       [](const std::function<void()>& write) { write(); }},
      {"file cannot grow", [](models::User& u) { u.passwordHash = std::string(8192, 'h'); },
       [](const std::function<void()>& write) {
         FileSizeLimit limit(2 * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)));
         if (!limit.active()) GTEST_FAIL() << "cannot lower the file-size limit";
         write();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    models::User changed = users.Get(ctx_, a.id.Hex());
    row.change(changed);
    models::AuditLog e = entry();
    bool threw = false;
    row.failing([&] {
      try {
        users.UpdateWithAudit(ctx_, changed, e);
      } catch (const Error&) {
        threw = true;
      }
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(audit_count(), 0);
    EXPECT_EQ(users.Get(ctx_, a.id.Hex()).email, "a@example.com");
    EXPECT_EQ(users.Get(ctx_, a.id.Hex()).passwordHash, "");
  }

  models::User changed = users.Get(ctx_, a.id.Hex());
  changed.passwordHash = "new-hash";
  models::AuditLog e = entry();
  users.UpdateWithAudit(ctx_, changed, e);
  EXPECT_FALSE(e.id.IsZero());
  EXPECT_EQ(e.createdAt, clock_->Now());
  EXPECT_EQ(users.Get(ctx_, a.id.Hex()).passwordHash, "new-hash");
  auto page = store_->AuditLogs().List(ctx_, {.action = "user_password_reset"});
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.entries[0].id, e.id);
}

}  // namespace
}  // namespace dovretan::store::bolt
