/*
 * Exercises the exchange of an enrollment token for a collector certificate and key, first on an
 * in-memory store with a movable clock, then on the embedded store on disk. The fixture wires one
 * store and one clock into a CA and a bootstrap service, so a test can create a token, move time
 * or switch on a store failure, and then read back what the store holds. Creating the root is left
 * to the tests, because an exchange fails until EnsureRootCA has run. The concurrency tests race
 * two services over one store and sort the outcomes by error code.
 */
#include "server/internal/ca/bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::ca {
namespace {

using dovretan::testing::ErrorOf;
using store::testing::FakeStore;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ahead of the real time so that tokens the fake clock calls fresh are also fresh for the
    // store, which judges expiry by the real time when marking a token used.
    clock_ = std::make_shared<FakeClock>(Time::FromUnix(Time::Now().Unix() + 3600));
    ServiceOptions opts;
    // RSA key generation gets much slower as the size grows, so a small leaf size keeps repeated
    // exchanges quick.
    opts.leafKeyBits = 1024;
    opts.clock = clock_;
    ca_ = NewService(store_, "secret", 1024, 0, Subject{"Test CA", {"Dovretan"}, {}}, opts);
    boot_ = std::make_unique<BootstrapService>(store_, *ca_, clock_);
  }

  const Context ctx_ = Context::Background();
  // Declaration order matters: members are destroyed in reverse, so boot_ goes before the CA and
  // the store it was built from.
  FakeStore store_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Service> ca_;
  std::unique_ptr<BootstrapService> boot_;
};

TEST_F(BootstrapTest, CreateTokenShowsTheTokenOnceAndStoresItsDigest) {
  models::EnrollmentToken t = boot_->CreateToken(ctx_, "rack 4", "", "admin@example.test", 0);
  ASSERT_EQ(t.token.size(), 64u);
  EXPECT_EQ(t.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(t.id.IsZero());
  EXPECT_EQ(t.label, "rack 4");
  EXPECT_EQ(t.createdBy, "admin@example.test");
  EXPECT_FALSE(t.used);
  // A lifetime argument of 0 selects the default of 24 hours; the call with 2 below gives two
  // hours.
  EXPECT_EQ(t.expiresAt, clock_->Now() + std::chrono::hours(24));
  EXPECT_EQ(t.createdAt, clock_->Now());

  EXPECT_NE(boot_->CreateToken(ctx_, "", "", "a", 0).token, t.token);

  EXPECT_EQ(boot_->CreateToken(ctx_, "", "", "a", 2).expiresAt,
            clock_->Now() + std::chrono::hours(2));
  // Three tokens: t, the one made for the uniqueness check and the two-hour one.
  EXPECT_EQ(boot_->ListTokens(ctx_).size(), 3u);
  boot_->DeleteToken(ctx_, t.id.Hex());
  boot_->DeleteToken(ctx_, t.id.Hex());  // absent: no error
  EXPECT_EQ(boot_->ListTokens(ctx_).size(), 2u);

  // The third argument is the collector id. Path parts, a backslash, a control character and a
  // length of 129 are each refused.
  for (std::string bad : {std::string("../etc"), std::string(".."), std::string("a\\b"),
                          std::string("a\nb"), std::string(129, 'a')}) {
    EXPECT_EQ(ErrorOf([&] { boot_->CreateToken(ctx_, "", bad, "a", 0); }).code(),
              Code::kInvalidArgument)
        << bad;
  }
  EXPECT_EQ(boot_->ListTokens(ctx_).size(), 2u) << "refused tokens are not stored";
}

TEST_F(BootstrapTest, ExchangeYieldsCertificatesOnceForTheTokensCollector) {
  ca_->EnsureRootCA(ctx_);
  models::EnrollmentToken preset = boot_->CreateToken(ctx_, "", "0123456789abcdef01234567", "a", 0);
  models::EnrollmentToken fresh = boot_->CreateToken(ctx_, "", "", "a", 0);

  BootstrapResult r = boot_->Bootstrap(ctx_, preset.token);
  EXPECT_EQ(r.collectorId, "0123456789abcdef01234567");
  EXPECT_EQ(r.caCertPEM, ca_->GetCACertPEM(ctx_));
  X509Ptr cert = ParseCertificatePEM(r.certPEM);
  X509Ptr root = ParseCertificatePEM(r.caCertPEM);
  EXPECT_EQ(SubjectCommonName(cert.get()), r.collectorId);
  // Signed by the root (the fake clock runs ahead, so check the signature, not the validity).
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(root.get())), 1);
  // Returns 1 when the private key matches the public key in the certificate, so the returned pair
  // is usable together.
  EXPECT_EQ(X509_check_private_key(cert.get(), ParsePrivateKeyPEM(r.keyPEM).get()), 1);
  // The difference is compared rather than the two dates, so the check does not depend on where
  // the clock stands.
  EXPECT_EQ(NotAfter(cert.get()) - NotBefore(cert.get()), std::chrono::hours(24 * 365));
  EXPECT_EQ(r.serialHex, SerialHex(cert.get()));
  models::EnrollmentToken marked = store_.EnrollmentTokens().Get(ctx_, preset.id.Hex());
  EXPECT_TRUE(marked.used);
  EXPECT_EQ(marked.usedBy, r.collectorId);

  // The first exchange spent the token, so the same text is now refused, with the same message an
  // unknown token gets.
  Error again = ErrorOf([&] { boot_->Bootstrap(ctx_, preset.token); });
  EXPECT_EQ(again.code(), Code::kUnauthenticated);
  EXPECT_STREQ(again.what(), "invalid or already used token");

  BootstrapResult r2 = boot_->Bootstrap(ctx_, fresh.token);
  // No collector id was given when this token was created, so the service had to make one: 24
  // lowercase hex digits.
  EXPECT_EQ(r2.collectorId.size(), 24u);
  EXPECT_EQ(r2.collectorId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(SubjectCommonName(ParseCertificatePEM(r2.certPEM).get()), r2.collectorId);

  // The stored digest itself is not a token.
  Error digest = ErrorOf([&] { boot_->Bootstrap(ctx_, Sha256Hex(fresh.token)); });
  EXPECT_STREQ(digest.what(), "invalid or already used token");
}

TEST_F(BootstrapTest, RefusalsAndTheirOrder) {
  ca_->EnsureRootCA(ctx_);
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // returns the token to present
    // An empty string means the exchange must succeed.
    std::string want;
  } cases[] = {
      {"unknown", [&] { return std::string(64, 'a'); }, "invalid or already used token"},
      {"expires exactly now: accepted",
       [&] {
         auto t = boot_->CreateToken(ctx_, "", "", "a", 1);
         // The limit is inclusive: at exactly expiresAt the token still works, and the next case
         // shows that one nanosecond more is too late.
         clock_->Set(t.expiresAt);
         return t.token;
       },
       ""},
      {"one nanosecond past expiry",
       [&] {
         auto t = boot_->CreateToken(ctx_, "", "", "a", 1);
         clock_->Set(t.expiresAt + std::chrono::nanoseconds(1));
         return t.token;
       },
       "token expired"},
      {"used and expired: the used check comes first",
       [&] {
         auto t = boot_->CreateToken(ctx_, "", "", "a", 1);
         boot_->Bootstrap(ctx_, t.token);
         clock_->Set(t.expiresAt + std::chrono::hours(1));
         return t.token;
       },
       "invalid or already used token"},
  };
  const Time start = clock_->Now();
  for (const Case& c : cases) {
    // Cases move the clock, so it is put back before each one; token lifetimes then count from the
    // same start.
    clock_->Set(start);
    std::string token = c.prepare();
    if (c.want.empty()) {
      EXPECT_NO_THROW(boot_->Bootstrap(ctx_, token)) << c.name;
      continue;
    }
    Error e = ErrorOf([&] { boot_->Bootstrap(ctx_, token); });
    EXPECT_EQ(e.code(), Code::kUnauthenticated) << c.name;
    // want is a std::string, so this compares the text and not two pointers.
    EXPECT_EQ(e.what(), c.want) << c.name;
  }
}

TEST_F(BootstrapTest, FailedExchangeConsumesNothing) {
  // No root exists yet, so the exchange fails for a reason that has nothing to do with the token,
  // which must stay unused.
  models::EnrollmentToken t = boot_->CreateToken(ctx_, "", "", "a", 0);
  Error e = ErrorOf([&] { boot_->Bootstrap(ctx_, t.token); });
  EXPECT_STREQ(e.what(), "CA not initialized: no active CA certificate");
  EXPECT_FALSE(store_.EnrollmentTokens().Get(ctx_, t.id.Hex()).used);

  store_.state().fail_find_token = true;
  e = ErrorOf([&] { boot_->Bootstrap(ctx_, t.token); });
  EXPECT_EQ(e.code(), Code::kIO) << "a store failure is not a bad token: " << e.what();
  store_.state().fail_find_token = false;

  // The same token survives both failures and works once the cause is gone.
  ca_->EnsureRootCA(ctx_);
  EXPECT_NO_THROW(boot_->Bootstrap(ctx_, t.token));
}

TEST_F(BootstrapTest, ConcurrentExchangesOfOneTokenSucceedOnce) {
  ca_->EnsureRootCA(ctx_);
  // Two services stand for two server processes: their locks are separate, so only the store's
  // conditional mark keeps the token single-use between them.
  BootstrapService other(store_, *ca_, clock_);
  for (int round = 0; round < 3; ++round) {
    models::EnrollmentToken t = boot_->CreateToken(ctx_, "", "", "a", 0);
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop goes on changing it; the other captures are
      // references that stay valid until the joins.
      threads.emplace_back([&, i] {
        try {
          (i % 2 ? other : *boot_).Bootstrap(ctx_, t.token);
          ++ok;
        } catch (const Error& e) {
          // Any other error raises neither counter, so the totals fall short of 8 and the test
          // fails. Errors are caught here because one leaving a thread function would end the
          // process.
          if (e.code() == Code::kUnauthenticated || e.code() == Code::kConflict) ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 7) << "round " << round;
  }
}

// On the real embedded store: two services stand for two server processes sharing the store
// (their exchange locks are separate), so only the store's conditional mark decides.
TEST(BootstrapBoltTest, OneTokenYieldsOneCertificateUnderConcurrency) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/dovretan-enroll-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const Context ctx = Context::Background();
  {
    // The enclosing block destroys the services, the CA and the store before their directory is
    // removed.
    auto store = store::bolt::NewBoltStore(std::string(tmpl) + "/dovretan.db", {});
    ServiceOptions opts;
    opts.leafKeyBits = 1024;
    auto ca = NewService(*store, "secret", 1024, 0, Subject{"Test CA", {"Dovretan"}, {}}, opts);
    ca->EnsureRootCA(ctx);
    BootstrapService a(*store, *ca), b(*store, *ca);

    models::EnrollmentToken t = a.CreateToken(ctx, "", "", "admin", 0);
    for (const models::EnrollmentToken& stored : a.ListTokens(ctx)) {
      EXPECT_NE(stored.token, t.token) << "the store keeps only a digest";
    }
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        try {
          (i % 2 ? a : b).Bootstrap(ctx, t.token);
          ++ok;
        } catch (const Error& e) {
          if (e.code() == Code::kUnauthenticated || e.code() == Code::kConflict) ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    models::EnrollmentToken used = store->EnrollmentTokens().Get(ctx, t.id.Hex());
    EXPECT_TRUE(used.used);
    // The generated collector id is recorded on the token by whichever thread won.
    EXPECT_EQ(used.usedBy.size(), 24u);
    store->Close(ctx);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace dovretan::ca
