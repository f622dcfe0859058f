#include "server/internal/ca/renewal.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "common/testing.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::ca {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A PEM certificate request for key naming cn, signed by signer (the key itself by default).
std::string RequestPEM(EVP_PKEY* key, const std::string& cn, EVP_PKEY* signer = nullptr) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), signer ? signer : key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dovretan-renewal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = store::bolt::NewBoltStore(dir_ + "/state.db", {});
    clock_ = std::make_shared<FakeClock>(Time::Now());
    ca_ = NewService(*store_, "secret", 1024, 0, Subject{"Test CA", {"Dovretan"}, {}},
                     {.leafKeyBits = 1024, .clock = clock_});
    ca_->EnsureRootCA(ctx_);
    renewal_ = std::make_unique<RenewalService>(*store_, *ca_, clock_);
    enrolled_ = ca_->SignClientCert(ctx_, "c1", 365);
    models::Collector c;
    c.collectorId = "c1";
    c.managementMode = "agent";
    c.certSerialNumber = enrolled_.serialHex;
    store_->Collectors().Create(ctx_, c);
    key_ = GenerateRSAKey(2048);
  }
  void TearDown() override {
    store_->Close(ctx_);
    std::filesystem::remove_all(dir_);
  }

  RenewedCertificate Agent(const std::string& presented, const std::string& id = "c1") {
    return renewal_->RenewForRequest(ctx_, id, presented, RequestPEM(key_.get(), "anything"));
  }
  // The failure a renewal stops with.
  template <typename Fn>
  std::optional<RenewalFailure> FailureOf(Fn&& fn) {
    try {
      fn();
    } catch (const RenewalError& e) {
      return e.failure();
    }
    return std::nullopt;
  }
  models::Collector Record() { return store_->Collectors().Get(ctx_, "c1"); }
  std::vector<models::RevokedCertificate> Revocations() {
    return store_->RevokedCertificates().List(ctx_);
  }

  const Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<store::DataStore> store_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Service> ca_;
  std::unique_ptr<RenewalService> renewal_;
  IssuedCert enrolled_;
  PKeyPtr key_;
};

TEST_F(RenewalTest, AgentRequestIsCertifiedStoredAndOnlyThenTheOldSerialRevoked) {
  const RenewedCertificate r = Agent(enrolled_.serialHex);
  EXPECT_TRUE(r.keyPEM.empty()) << "no private key travels";
  X509Ptr cert = ParseCertificatePEM(r.certPEM);
  EXPECT_EQ(X509_check_private_key(cert.get(), key_.get()), 1) << "the requester's own key";
  EXPECT_EQ(SubjectCommonName(cert.get()), "c1") << "the signer names the collector";
  EXPECT_EQ(VerifyAgainstRoot(cert.get(), ParseCertificatePEM(r.caCertPEM).get()), "");
  EXPECT_EQ(NotAfter(cert.get()) - NotBefore(cert.get()), hours(24 * kRenewedCertDays));
  EXPECT_EQ(SerialHex(cert.get()), r.serialHex);
  EXPECT_EQ(r.replacedSerial, enrolled_.serialHex);
  EXPECT_EQ(r.expiresAt, clock_->Now() + hours(24 * kRenewedCertDays));

  const models::Collector c = Record();
  EXPECT_EQ(c.certSerialNumber, r.serialHex);
  EXPECT_EQ(c.certExpiresAt, r.expiresAt);
  const auto revs = Revocations();
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].serialNumber, enrolled_.serialHex);
  EXPECT_EQ(revs[0].collectorId, "c1");
  EXPECT_EQ(revs[0].reason, "renewed");
  EXPECT_EQ(revs[0].revokedBy, "renewal");
  EXPECT_FALSE(store_->RevokedCertificates().IsRevoked(ctx_, r.serialHex));
}

TEST_F(RenewalTest, RefusalsChangeNothing) {
  PKeyPtr small = GenerateRSAKey(1024);
  PKeyPtr other = GenerateRSAKey(2048);
  std::string forged = RequestPEM(key_.get(), "c1", other.get());
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void()> renew;
    RenewalFailure want;
  };
  const std::string serial = enrolled_.serialHex;
  const std::vector<Case> cases = {
      {"unknown collector", nullptr, [&] { Agent(serial, "c2"); }, RenewalFailure::kNoCollector},
      {"stale serial", nullptr, [&] { Agent("0a0b0c"); }, RenewalFailure::kSerialMismatch},
      {"empty serial", nullptr, [&] { Agent(""); }, RenewalFailure::kSerialMismatch},
      {"garbage request", nullptr,
       [&] { renewal_->RenewForRequest(ctx_, "c1", serial, "not a request"); },
       RenewalFailure::kBadRequest},
      {"a certificate instead of a request", nullptr,
       [&] { renewal_->RenewForRequest(ctx_, "c1", serial, enrolled_.certPEM); },
       RenewalFailure::kBadRequest},
      {"a key below 2048 bits", nullptr,
       [&] { renewal_->RenewForRequest(ctx_, "c1", serial, RequestPEM(small.get(), "c1")); },
       RenewalFailure::kBadRequest},
      {"signed by another key", nullptr,
       [&] { renewal_->RenewForRequest(ctx_, "c1", serial, forged); }, RenewalFailure::kBadRequest},
      {"operator serial mismatch", nullptr,
       [&] { renewal_->RenewWithNewKey(ctx_, "c1", serial + "0"); },
       RenewalFailure::kSerialMismatch},
      {"revoked current certificate", [&] { ca_->RevokeCert(ctx_, serial, "c1", "lost", "admin"); },
       [&] { Agent(serial); }, RenewalFailure::kRevoked},
      {"deregistered collector", [&] { store_->Collectors().Deregister(ctx_, "c1"); },
       [&] { Agent(serial); }, RenewalFailure::kNoCollector},
  };
  for (const Case& c : cases) {
    if (c.setup) c.setup();
    const models::Collector before = Record();
    const size_t revoked = Revocations().size();
    EXPECT_EQ(FailureOf(c.renew), c.want) << c.name;
    const models::Collector after = Record();
    EXPECT_EQ(after.certSerialNumber, before.certSerialNumber) << c.name;
    EXPECT_EQ(Revocations().size(), revoked) << c.name;
  }
}

TEST_F(RenewalTest, LostAnswersAreForgivenWithinTheGraceOnly) {
  const std::string held = enrolled_.serialHex;
  // The agent never receives the first answer, nor the second: it still holds its old pair.
  const std::string lost1 = Agent(held).serialHex;
  clock_->Advance(hours(1));
  const std::string lost2 = Agent(held).serialHex;
  EXPECT_NE(lost2, lost1);
  EXPECT_EQ(Record().certSerialNumber, lost2);
  std::map<std::string, std::string> revoked_by;
  for (const auto& r : Revocations()) revoked_by[r.serialNumber] = r.reason + "/" + r.revokedBy;
  EXPECT_EQ(revoked_by, (std::map<std::string, std::string>{
                            {held, "renewed/renewal"}, {lost1, "renewed/renewal (superseded)"}}));

  // The operator's route has no grace, nor do certificates never received.
  EXPECT_EQ(FailureOf([&] { renewal_->RenewWithNewKey(ctx_, "c1", held); }),
            RenewalFailure::kSerialMismatch);
  EXPECT_EQ(FailureOf([&] { Agent(lost1); }), RenewalFailure::kSerialMismatch);

  // The grace counts from the renewal that replaced the held certificate.
  clock_->Advance(kAgentRenewalGrace - hours(1) + seconds(1));
  EXPECT_EQ(FailureOf([&] { Agent(held); }), RenewalFailure::kSerialMismatch);
  // The current certificate still renews, and the one it replaces gets the grace, unless it
  // was revoked for another reason since (the store keeps one revocation per serial).
  const std::string current = Agent(lost2).serialHex;
  ca_->RevokeCert(ctx_, lost2, "c1", "key compromise", "admin");
  EXPECT_NE(FailureOf([&] { Agent(lost2); }), std::nullopt);
  EXPECT_EQ(Record().certSerialNumber, current);
}

TEST_F(RenewalTest, OperatorRenewalMakesTheKey) {
  const RenewedCertificate r = renewal_->RenewWithNewKey(ctx_, "c1", enrolled_.serialHex);
  X509Ptr cert = ParseCertificatePEM(r.certPEM);
  PKeyPtr key = ParsePrivateKeyPEM(r.keyPEM);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_NE(r.keyPEM.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Record().certSerialNumber, r.serialHex);
  EXPECT_TRUE(store_->RevokedCertificates().IsRevoked(ctx_, enrolled_.serialHex));
}

}  // namespace
}  // namespace dovretan::ca
