#include "server/internal/ca/pki.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "common/hash.h"

namespace dovretan::ca {
namespace {

// Keys are slow to generate under the sanitizers: one root and one leaf key for the suite.
class PKITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_key_ = GenerateRSAKey(1024).release();
    leaf_key_ = GenerateRSAKey(1024).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(root_key_);
    EVP_PKEY_free(leaf_key_);
  }

  static X509Ptr MakeRoot(Time now, EVP_PKEY* key = root_key_) {
    CertSpec spec;
    spec.commonName = "Test Root";
    spec.organization = {"Dovretan"};
    spec.organizationalUnit = {"Fleet Security"};
    spec.notBefore = now;
    spec.notAfter = AddYears(now, 10);
    spec.isCA = true;
    spec.pathLen = 1;
    return BuildCertificate(spec, RandomSerial128(), key, nullptr, nullptr);
  }

  static EVP_PKEY* root_key_;
  static EVP_PKEY* leaf_key_;
};
EVP_PKEY* PKITest::root_key_ = nullptr;
EVP_PKEY* PKITest::leaf_key_ = nullptr;

TEST_F(PKITest, PKCS1KeyRoundTripsInDERAndPEM) {
  const std::string der = PrivateKeyToPKCS1DER(leaf_key_);
  PKeyPtr back = ParsePKCS1DER(der);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), leaf_key_), 1);
  EXPECT_EQ(KeyBits(back.get()), 1024);

  const std::string pem = PrivateKeyToPKCS1PEM(leaf_key_);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_NE(pem.find("-----END RSA PRIVATE KEY-----\n"), std::string::npos);
  EXPECT_EQ(EVP_PKEY_eq(ParsePrivateKeyPEM(pem).get(), leaf_key_), 1);

  try {
    ParsePKCS1DER("not a key");
    FAIL() << "garbage parsed as a key";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsInvalidArgument());
  }
}

TEST(SecretEncryptionTest, LayoutIsNonceCiphertextTagUnderSha256OfSecret) {
  // Produced independently: AES-256-GCM, key SHA-256("correct horse"), nonce 00..0b.
  const std::string known =
      "000102030405060708090a0b5f8cbf333a64084490d461cb0b03600bbfbbfd88436ec2627aba283b099e4b";
  EXPECT_EQ(DecryptWithSecret(known, "correct horse"), "PKCS1 key bytes");

  const std::string plain(300, 'k');
  const std::string a = EncryptWithSecret(plain, "s3cret");
  const std::string b = EncryptWithSecret(plain, "s3cret");
  EXPECT_EQ(a.size(), 2 * (12 + plain.size() + 16));
  EXPECT_NE(a.substr(0, 24), b.substr(0, 24)) << "nonce must be fresh per encryption";
  EXPECT_EQ(a, HexEncode(*HexDecode(a))) << "lowercase hex";
  EXPECT_EQ(DecryptWithSecret(a, "s3cret"), plain);
}

TEST(SecretEncryptionTest, RefusesWrongSecretAlteredAndShortTexts) {
  const std::string good = EncryptWithSecret("payload", "s3cret");
  std::string altered = good;
  altered[30] = altered[30] == '0' ? '1' : '0';
  struct Case {
    std::string name, text, secret;
    Code code;
  } cases[] = {
      {"wrong secret", good, "other", Code::kFailedPrecondition},
      {"empty secret", good, "", Code::kFailedPrecondition},
      {"altered ciphertext", altered, "s3cret", Code::kFailedPrecondition},
      {"shorter than nonce", "0011", "s3cret", Code::kInvalidArgument},
      {"nonce without tag", std::string(24, 'a'), "s3cret", Code::kFailedPrecondition},
      {"not hex", "zz" + good.substr(2), "s3cret", Code::kInvalidArgument},
      {"odd length", good.substr(1), "s3cret", Code::kInvalidArgument},
  };
  for (const Case& c : cases) {
    try {
      DecryptWithSecret(c.text, c.secret);
      ADD_FAILURE() << c.name << ": decrypted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    }
  }
  try {
    DecryptWithSecret("0011", "x");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ciphertext too short");
  }
}

TEST(IPTest, ParsesAndFormatsCanonically) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: not an IP
  } cases[] = {
      {"198.51.100.42", "198.51.100.42"},
      {"::ffff:198.51.100.42", "198.51.100.42"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::102:304", "::102:304"},
      {"fe80::", "fe80::"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"gw.example.test", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> ip = ParseIP(c.in);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(FormatIP(*ip), c.canonical) << c.in;
  }
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1"), ParseIP("10.0.0.1"));
}

TEST_F(PKITest, RootAndServerCertificateCarryTheProfiles) {
  const Time now = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  X509Ptr root = MakeRoot(now);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(SubjectRFC2253(root.get()), "CN=Test Root,OU=Fleet Security,O=Dovretan");
  EXPECT_EQ(IssuerRFC2253(root.get()), SubjectRFC2253(root.get()));
  EXPECT_EQ(NotBefore(root.get()), now);
  EXPECT_EQ(NotAfter(root.get()), Time::FromUnix(1767225600 + 3652 * 86400));
  EXPECT_EQ(X509_get_pathlen(root.get()), 1);
  EXPECT_EQ(X509_get_key_usage(root.get()),
            uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN});
  EXPECT_EQ(X509_get_extension_flags(root.get()) & EXFLAG_XKUSAGE, 0u) << "root has no EKU";
  EXPECT_NE(X509_get0_subject_key_id(root.get()), nullptr);
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_sha256WithRSAEncryption);

  CertSpec spec;
  spec.commonName = "dovretan-server";
  spec.organization = {"Dovretan"};
  spec.notBefore = now;
  spec.notAfter = now + std::chrono::hours(24 * 3650);
  spec.serverAuth = true;
  spec.dnsNames = {"gw.example.test", "localhost"};
  spec.ipAddresses = {*ParseIP("198.51.100.42"), *ParseIP("::1")};
  std::string serial = RandomSerial128();
  serial[0] = 0;  // a leading zero byte must not show in the hex form
  X509Ptr leaf = BuildCertificate(spec, serial, leaf_key_, root.get(), root_key_);

  EXPECT_EQ(SerialHex(leaf.get()),
            HexEncode(serial).substr(HexEncode(serial).find_first_not_of('0')));
  EXPECT_EQ(SubjectRFC2253(leaf.get()), "CN=dovretan-server,O=Dovretan");
  EXPECT_EQ(IssuerRFC2253(leaf.get()), SubjectRFC2253(root.get()));
  EXPECT_EQ(SubjectCommonName(leaf.get()), "dovretan-server");
  EXPECT_EQ(DNSNames(leaf.get()), (std::vector<std::string>{"gw.example.test", "localhost"}));
  EXPECT_EQ(IPAddresses(leaf.get()), (std::vector<std::string>{"198.51.100.42", "::1"}));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_get_key_usage(leaf.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), uint32_t{XKU_SSL_SERVER});
  // The authority key identifier names the root's subject key identifier.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf.get());
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(root.get())), 0);
  EXPECT_NE(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(leaf.get()),
                                  X509_get0_subject_key_id(root.get())),
            0);
  EXPECT_EQ(X509_check_host(leaf.get(), "gw.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "198.51.100.42", 0), 1);

  // Verification runs at the current time, so check a certificate valid now.
  CertSpec current = spec;
  current.notBefore = Time::Now();
  current.notAfter = Time::Now() + std::chrono::hours(24);
  X509Ptr root_now = MakeRoot(Time::Now());
  X509Ptr leaf_now =
      BuildCertificate(current, RandomSerial128(), leaf_key_, root_now.get(), root_key_);
  EXPECT_EQ(VerifyAgainstRoot(leaf_now.get(), root_now.get()), "");
  // Same name, different key: the signature no longer checks.
  X509Ptr other_root = MakeRoot(Time::Now(), leaf_key_);
  EXPECT_NE(VerifyAgainstRoot(leaf_now.get(), other_root.get()), "");

  // PEM round trip keeps the certificate.
  const std::string pem = CertificateToPEM(leaf.get());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(X509_cmp(ParseCertificatePEM("leading text\n" + pem).get(), leaf.get()), 0);
}

TEST_F(PKITest, ClientCertificateHasClientAuthAndNoNames) {
  const Time now = Time::Now();
  X509Ptr root = MakeRoot(now);
  CertSpec spec;
  spec.commonName = "0123456789abcdef01234567";
  spec.organization = {"Dovretan"};
  spec.notBefore = now;
  spec.notAfter = now + std::chrono::hours(24 * 365);
  spec.clientAuth = true;
  X509Ptr leaf = BuildCertificate(spec, RandomSerial128(), leaf_key_, root.get(), root_key_);
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), uint32_t{XKU_SSL_CLIENT});
  EXPECT_EQ(X509_get_ext_by_NID(leaf.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(VerifyAgainstRoot(leaf.get(), root.get()), "");
}

TEST_F(PKITest, RefusesUnusableNames) {
  X509Ptr root = MakeRoot(Time::Now());
  for (std::string bad :
       {std::string(""), std::string("bad name"), std::string("caf\xc3\xa9.test")}) {
    CertSpec spec;
    spec.commonName = "x";
    spec.notBefore = Time::Now();
    spec.notAfter = Time::Now() + std::chrono::hours(1);
    spec.dnsNames = {bad};
    try {
      BuildCertificate(spec, RandomSerial128(), leaf_key_, root.get(), root_key_);
      ADD_FAILURE() << "accepted DNS name \"" << bad << "\"";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
  }
}

TEST(PEMTest, AFirstBlockThatIsNoCertificateIsRefused) {
  const std::string garbage = "x\n-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  for (const std::string& text : {std::string("no pem here"), garbage}) {
    try {
      ParseCertificatePEM(text);
      FAIL() << "parsed " << text;
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
  }
}

TEST(TimeFormatTest, CalendarYearsAndTexts) {
  EXPECT_EQ(AddYears(Time::FromCivil(2024, 2, 29, 12, 30, 5), 1),
            Time::FromCivil(2025, 3, 1, 12, 30, 5));
  EXPECT_EQ(AddYears(Time::FromCivil(2024, 2, 29), 4), Time::FromCivil(2028, 2, 29));
  EXPECT_EQ(AddYears(Time::FromCivil(2026, 12, 17, 19, 10, 4, 5), 10),
            Time::FromCivil(2036, 12, 17, 19, 10, 4, 5));
  EXPECT_EQ(FormatDateTimeUTC(Time::FromCivil(2036, 1, 2, 3, 4, 5, 999)),
            "2036-01-02 03:04:05 UTC");
  EXPECT_EQ(FormatDate(Time::FromCivil(2036, 1, 2, 3, 4, 5)), "2036-01-02");
}

}  // namespace
}  // namespace dovretan::ca
