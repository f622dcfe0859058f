#include "server/internal/ca/service.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/testing/fake_store.h"

namespace dovretan::ca {
namespace {

using dovretan::testing::ErrorOf;
using store::testing::FakeStore;

constexpr int kTestRootBits = 1024;  // production roots are 4096; one test checks that default

Subject TestSubject() { return Subject{"Dovretan Internal CA", {"Dovretan"}, {"Fleet Security"}}; }

// A clock at a whole second near the real time, so certificates verify at the real time and
// stored times compare exactly with certificate times (which have second precision).
std::shared_ptr<FakeClock> NowClock() {
  return std::make_shared<FakeClock>(Time::FromUnix(Time::Now().Unix()));
}

std::unique_ptr<Service> MakeService(store::DataStore& store, const std::string& secret,
                                     std::shared_ptr<const Clock> clock = nullptr,
                                     int key_size = kTestRootBits, int years = 0) {
  ServiceOptions opts;
  opts.leafKeyBits = 1024;
  opts.clock = std::move(clock);
  return NewService(store, secret, key_size, years, TestSubject(), opts);
}

TEST(ServiceTest, EnsureRootCACreatesStoresAndThenLoadsTheRoot) {
  FakeStore store;
  auto clock = NowClock();
  auto svc = MakeService(store, "server-secret", clock);
  const Context ctx = Context::Background();

  RootCA root = svc->EnsureRootCA(ctx);
  auto roots = store.state().roots;
  ASSERT_EQ(roots.size(), 1u);
  const models::CACertificate& rec = roots[0];
  EXPECT_TRUE(rec.isActive);
  EXPECT_EQ(rec.subject, "Dovretan Internal CA");
  EXPECT_EQ(rec.serialNumber, SerialDecimal(root.certificate.get()));
  EXPECT_EQ(rec.notBefore, clock->Now());
  EXPECT_EQ(rec.notAfter, AddYears(clock->Now(), 10));
  EXPECT_EQ(rec.createdAt, clock->Now());
  EXPECT_EQ(rec.updatedAt, clock->Now());
  EXPECT_EQ(NotAfter(root.certificate.get()), rec.notAfter);
  EXPECT_EQ(NotBefore(root.certificate.get()), rec.notBefore) << "no backdating";
  EXPECT_EQ(SubjectRFC2253(root.certificate.get()),
            "CN=Dovretan Internal CA,OU=Fleet Security,O=Dovretan");
  EXPECT_EQ(X509_check_ca(root.certificate.get()), 1);
  EXPECT_EQ(X509_get_pathlen(root.certificate.get()), 1);
  EXPECT_EQ(X509_cmp(ParseCertificatePEM(rec.certificate).get(), root.certificate.get()), 0);

  // The stored key: hex of nonce || AES-256-GCM(PKCS #1 DER) || tag under SHA-256(secret).
  const std::string der = PrivateKeyToPKCS1DER(root.key.get());
  EXPECT_EQ(rec.encryptedKey.size(), 2 * (12 + der.size() + 16));
  EXPECT_EQ(DecryptWithSecret(rec.encryptedKey, "server-secret"), der);
  EXPECT_EQ(rec.encryptedKey.find(HexEncode(der.substr(0, 32))), std::string::npos);

  // A later call (a restart) loads the same root and stores nothing.
  clock->Advance(std::chrono::hours(1));
  RootCA again = MakeService(store, "server-secret", clock)->EnsureRootCA(ctx);
  EXPECT_EQ(X509_cmp(again.certificate.get(), root.certificate.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(again.key.get(), root.key.get()), 1);
  EXPECT_EQ(store.state().roots.size(), 1u);
}

TEST(ServiceTest, DefaultsAreA4096BitRootForTenYears) {
  FakeStore store;
  auto clock = NowClock();
  auto svc = MakeService(store, "secret", clock, /*key_size=*/0, /*years=*/0);
  EXPECT_EQ(svc->keySize(), 4096);
  EXPECT_EQ(svc->validityYears(), 10);
  RootCA root = svc->EnsureRootCA(Context::Background());
  EXPECT_EQ(KeyBits(root.key.get()), 4096);
  EXPECT_EQ(NotAfter(root.certificate.get()), AddYears(clock->Now(), 10));
  const std::string enc = store.state().roots.at(0).encryptedKey;
  EXPECT_EQ(EVP_PKEY_eq(ParsePKCS1DER(DecryptWithSecret(enc, "secret")).get(), root.key.get()), 1);
  EXPECT_EQ(ErrorOf([&] { DecryptWithSecret(enc, "secret2"); }).code(), Code::kFailedPrecondition);
}

TEST(ServiceTest, StoredRootIsNeverReplacedWhenItCannotBeLoaded) {
  const Context ctx = Context::Background();
  FakeStore store;
  MakeService(store, "right-secret")->EnsureRootCA(ctx);
  const models::CACertificate original = store.state().roots.at(0);

  // A changed server secret.
  Error e = ErrorOf([&] { MakeService(store, "changed-secret")->EnsureRootCA(ctx); });
  EXPECT_EQ(e.code(), Code::kFailedPrecondition) << e.what();
  EXPECT_NE(std::string(e.what()).find("decrypting CA key"), std::string::npos) << e.what();

  // A store that fails to answer.
  store.state().fail_find_active_root = true;
  EXPECT_EQ(ErrorOf([&] { MakeService(store, "right-secret")->EnsureRootCA(ctx); }).code(),
            Code::kIO);
  store.state().fail_find_active_root = false;

  // A damaged record.
  auto damaged = original;
  damaged.certificate = "garbage";
  store.state().roots = {damaged};
  e = ErrorOf([&] { MakeService(store, "right-secret")->EnsureRootCA(ctx); });
  EXPECT_NE(std::string(e.what()).find("invalid CA cert PEM"), std::string::npos) << e.what();
  store.state().roots = {original};

  // Nothing was added or deactivated; the right secret still loads the root.
  ASSERT_EQ(store.state().roots.size(), 1u);
  EXPECT_TRUE(store.state().roots[0].isActive);
  EXPECT_EQ(store.state().roots[0].encryptedKey, original.encryptedKey);
  RootCA root = MakeService(store, "right-secret")->EnsureRootCA(ctx);
  EXPECT_EQ(SerialDecimal(root.certificate.get()), original.serialNumber);
  // Signing with the wrong secret fails as well.
  EXPECT_EQ(
      ErrorOf([&] { MakeService(store, "changed-secret")->SignClientCert(ctx, "c1", 0); }).code(),
      Code::kFailedPrecondition);
}

TEST(ServiceTest, FailedStoreOfNewRootLeavesNoneActiveAndNextCallCreatesOne) {
  const Context ctx = Context::Background();
  FakeStore store;
  auto svc = MakeService(store, "s");
  svc->EnsureRootCA(ctx);
  // Only the empty-store case creates roots; simulate a root lost to an earlier failure.
  store.state().roots[0].isActive = false;
  store.state().fail_create_root = true;
  Error e = ErrorOf([&] { svc->EnsureRootCA(ctx); });
  EXPECT_EQ(e.code(), Code::kIO);
  EXPECT_EQ(std::string(e.what()).rfind("storing CA cert: ", 0), 0u) << e.what();
  store.state().fail_create_root = false;
  svc->EnsureRootCA(ctx);
  ASSERT_EQ(store.state().roots.size(), 2u);
  EXPECT_FALSE(store.state().roots[0].isActive);
  EXPECT_TRUE(store.state().roots[1].isActive);
}

TEST(ServiceTest, SigningWithoutARootNamesTheMissingCA) {
  FakeStore store;
  auto svc = MakeService(store, "s");
  const Context ctx = Context::Background();
  Error e = ErrorOf([&] { svc->SignClientCert(ctx, "c1", 0); });
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_STREQ(e.what(), "no active CA: no active CA: not found");
  e = ErrorOf([&] { svc->IssueServerCert(ctx, "dovretan-server", {"localhost"}, {}, 0); });
  EXPECT_STREQ(e.what(), "no active CA: no active CA: not found");
  e = ErrorOf([&] { svc->GetCACertPEM(ctx); });
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_STREQ(e.what(), "no active CA certificate");
}

TEST(ServiceTest, ClientAndServerCertificatesFollowTheirProfiles) {
  FakeStore store;
  auto clock = NowClock();
  auto svc = MakeService(store, "s", clock);
  const Context ctx = Context::Background();
  RootCA root = svc->EnsureRootCA(ctx);
  EXPECT_EQ(svc->GetCACertPEM(ctx), store.state().roots.at(0).certificate);

  struct Case {
    std::string name;
    std::function<IssuedCert()> issue;
    std::string subject;
    Duration validity;
    uint32_t xku;
    std::vector<std::string> dns, ips;
  } cases[] = {
      {"client default days",
       [&] { return svc->SignClientCert(ctx, "0123456789abcdef01234567", 0); },
       "CN=0123456789abcdef01234567,O=Dovretan",
       std::chrono::hours(24 * 365),
       XKU_SSL_CLIENT,
       {},
       {}},
      {"client 30 days",
       [&] { return svc->SignClientCert(ctx, "c-2", 30); },
       "CN=c-2,O=Dovretan",
       std::chrono::hours(24 * 30),
       XKU_SSL_CLIENT,
       {},
       {}},
      {"server default days",
       [&] {
         return svc->IssueServerCert(ctx, "dovretan-server", {"gw.example.test", "localhost"},
                                     {"198.51.100.42", "::ffff:10.0.0.1", "2001:db8::1"}, 0);
       },
       "CN=dovretan-server,O=Dovretan",
       std::chrono::hours(24 * 3650),
       XKU_SSL_SERVER,
       {"gw.example.test", "localhost"},
       {"198.51.100.42", "10.0.0.1", "2001:db8::1"}},
  };
  std::set<std::string> serials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedCert issued = c.issue();
    X509Ptr cert = ParseCertificatePEM(issued.certPEM);
    EXPECT_EQ(SubjectRFC2253(cert.get()), c.subject);
    EXPECT_EQ(IssuerRFC2253(cert.get()), SubjectRFC2253(root.certificate.get()));
    EXPECT_EQ(NotBefore(cert.get()), clock->Now());
    EXPECT_EQ(NotAfter(cert.get()) - NotBefore(cert.get()), c.validity);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), c.xku);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(DNSNames(cert.get()), c.dns);
    EXPECT_EQ(IPAddresses(cert.get()), c.ips);
    EXPECT_EQ(VerifyAgainstRoot(cert.get(), root.certificate.get()), "");
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()),
                                    X509_get0_subject_key_id(root.certificate.get())),
              0);
    EXPECT_EQ(issued.keyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    PKeyPtr key = ParsePrivateKeyPEM(issued.keyPEM);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(issued.serialHex, SerialHex(cert.get()));
    EXPECT_LE(issued.serialHex.size(), 32u);
    serials.insert(issued.serialHex);
  }
  EXPECT_EQ(serials.size(), 3u);

  EXPECT_EQ(ErrorOf([&] { svc->IssueServerCert(ctx, "x", {}, {"300.1.1.1"}, 0); }).code(),
            Code::kInvalidArgument);
  EXPECT_EQ(ErrorOf([&] { svc->IssueServerCert(ctx, "x", {""}, {}, 0); }).code(),
            Code::kInvalidArgument);
}

TEST(ServiceTest, LeafKeysAre2048BitsByDefault) {
  FakeStore store;
  auto svc = NewService(store, "s", kTestRootBits, 0, TestSubject());
  const Context ctx = Context::Background();
  svc->EnsureRootCA(ctx);
  IssuedCert issued = svc->SignClientCert(ctx, "c", 0);
  EXPECT_EQ(KeyBits(ParsePrivateKeyPEM(issued.keyPEM).get()), 2048);
}

TEST(ServiceTest, RevocationsAreRecordedAndChecksFailClosed) {
  FakeStore store;
  auto clock = NowClock();
  auto svc = MakeService(store, "s", clock);
  const Context ctx = Context::Background();
  EXPECT_FALSE(svc->IsRevoked(ctx, "abc"));
  svc->RevokeCert(ctx, "abc", "c1", "renewed", "renewal");
  EXPECT_TRUE(svc->IsRevoked(ctx, "abc"));
  EXPECT_FALSE(svc->IsRevoked(ctx, "abd"));
  auto revs = store.state().revoked;
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].collectorId, "c1");
  EXPECT_EQ(revs[0].reason, "renewed");
  EXPECT_EQ(revs[0].revokedBy, "renewal");
  EXPECT_EQ(revs[0].revokedAt, clock->Now());
  EXPECT_EQ(revs[0].createdAt, clock->Now());

  store.state().fail_is_revoked = true;
  EXPECT_TRUE(svc->IsRevoked(ctx, "abd")) << "an unanswered check must not accept";
}

// The same rules on the real embedded store file, across reopening it as a restart does.
TEST(ServiceBoltTest, RootSurvivesRestartsAndAChangedSecretNeverReplacesIt) {
  char tmpl[] = "/tmp/dovretan-ca-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/dovretan.db";
  const Context ctx = Context::Background();
  std::string serial;
  {
    auto store = store::bolt::NewBoltStore(path, {});
    serial = SerialDecimal(MakeService(*store, "secret-1")->EnsureRootCA(ctx).certificate.get());
    store->Close(ctx);
  }
  {
    auto store = store::bolt::NewBoltStore(path, {});
    Error e = ErrorOf([&] { MakeService(*store, "secret-2")->EnsureRootCA(ctx); });
    EXPECT_EQ(e.code(), Code::kFailedPrecondition) << e.what();
    models::CACertificate active = store->CACertificates().FindActive(ctx);
    EXPECT_EQ(active.serialNumber, serial);
    EXPECT_EQ(store->CACertificates().FindLatest(ctx).serialNumber, serial) << "nothing added";
    store->Close(ctx);
  }
  {
    auto store = store::bolt::NewBoltStore(path, {});
    auto svc = MakeService(*store, "secret-1");
    EXPECT_EQ(SerialDecimal(svc->EnsureRootCA(ctx).certificate.get()), serial);
    IssuedCert client = svc->SignClientCert(ctx, "c1", 0);
    X509Ptr root = ParseCertificatePEM(svc->GetCACertPEM(ctx));
    EXPECT_EQ(VerifyAgainstRoot(ParseCertificatePEM(client.certPEM).get(), root.get()), "");
    svc->RevokeCert(ctx, client.serialHex, "c1", "renewed", "renewal");
    EXPECT_TRUE(svc->IsRevoked(ctx, client.serialHex));
    store->Close(ctx);
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace dovretan::ca
