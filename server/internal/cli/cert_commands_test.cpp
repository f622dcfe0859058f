#include "server/internal/cli/cert_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/ca/pki.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::cli {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

class CertCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dovretan-cert-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.storage.boltPath = dir_ + "/data/dovretan.db";
    cfg_.ca.serverSecret = "ca-server-secret";
    cfg_.ca.keySize = 1024;  // keeps the suite fast; the service's 4096 default is tested in ca
    cfg_.ca.subject = {"Dovretan Internal CA", "Dovretan", "Fleet Security"};
    cfg_.grpc.certFile = dir_ + "/grpc/server.crt";
    cfg_.grpc.keyFile = dir_ + "/grpc/server.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result Run(const std::vector<std::string>& args) { return Run(cfg_, args); }
  Result Run(const config::Config& cfg, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Result r;
    r.status = RunCert(cfg, args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Runs a shell command, returning its standard output and error and its exit status.
  static std::pair<int, std::string> Shell(const std::string& cmd) {
    std::string output;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, ""};
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }
  static std::vector<std::string> Split(const std::string& joined) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (!joined.empty()) {
      size_t comma = joined.find(", ", start);
      parts.push_back(joined.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    return parts;
  }
  static std::string Line(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "<missing " + prefix + ">";
  }

  std::string dir_;
  config::Config cfg_;
};

TEST(SANFlagsTest, CollectsSeparateSanValuesInOrder) {
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"--san", "dns:a", "--san", "ip:1.2.3.4"}, {"dns:a", "ip:1.2.3.4"}},
      {{"--san"}, {}},
      {{"x", "--san", "dns:a", "--san"}, {"dns:a"}},
      {{"--san=dns:a", "-san", "dns:b"}, {}},
      {{"--san", "--san", "dns:c"}, {"--san"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSANFlags(c.args), c.want);
}

TEST(HostFromURLishTest, TakesTheHostOfURLsAndHostPorts) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"https://gw.example.test:8443/ui", "gw.example.test"},
      {"  https://gw.example.test  ", "gw.example.test"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"198.51.100.7:50051", "198.51.100.7"},
      {"[2001:db8::2]:50051", "2001:db8::2"},
      {"gw.example.test", "gw.example.test"},
      {"::1", "::1"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostFromURLish(c.in), c.want) << c.in;
}

TEST(AutoDetectTest, IncludesFixedNamesAndLoopbackAddresses) {
  SANSet s = AutoDetectSANs();
  for (const char* name : {"localhost", "dovretan-server", "pelistrand-server"}) {
    EXPECT_TRUE(s.dns.count(name)) << name;
  }
  EXPECT_TRUE(s.ips.count("127.0.0.1"));
  EXPECT_TRUE(s.ips.count("::1"));
  for (const std::string& ip : s.ips) {
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("fe80:", 0), 0u) << ip;
    EXPECT_TRUE(ip == "127.0.0.1" || ip.rfind("127.", 0) != 0) << ip;
  }
}

TEST_F(CertCommandsTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Usage: dovretan-server cert <init|show|renew> [--san dns:HOST | --san ip:ADDR ...]\n"},
      {{"rotate"}, "Unknown cert subcommand: rotate\n"},
      {{"init", "--san", "foo"},
       "Error: invalid --san value \"foo\". Expected dns:HOST or ip:ADDR\n"},
      {{"init", "--san", "ip:256.1.1.1"}, "Error: invalid IP \"256.1.1.1\" in --san\n"},
      {{"init", "--san", "dns:ok", "--san", "URI:x"},
       "Error: --san kind must be 'dns' or 'ip', got \"URI\"\n"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was opened or written.
  EXPECT_FALSE(fs::exists(cfg_.storage.boltPath));
  EXPECT_FALSE(fs::exists(cfg_.grpc.certFile));

  config::Config unknown = cfg_;
  unknown.storage.backend = "postgres";
  Result r = Run(unknown, {"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown storage backend \"postgres\"\n");

  config::Config no_secret = cfg_;
  no_secret.ca.serverSecret = "";
  r = Run(no_secret, {"init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: ca.serverSecret is empty in config — set it in /etc/dovretan/config.yaml "
            "first\n");
}

TEST_F(CertCommandsTest, InitWritesAVerifiableServerCertificateKeyAndCA) {
  cfg_.externalUrl = "https://ui.example.test:8443/";
  cfg_.grpc.externalUrl = "203.0.113.9:50051";
  Result r =
      Run({"init", "--san", "dns:gw.example.test", "--san", "ip:198.51.100.42", "--san",
           "ip:198.51.100.42", "--san", "DNS: Gw.Example.Test ", "--san", "ip:::ffff:10.9.8.7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string expiry = ca::FormatDate(ca::AddYears(Time::Now(), 10));
  EXPECT_EQ(r.out.rfind("Internal CA: Dovretan Internal CA (expires " + expiry + ")\n", 0), 0u)
      << r.out;
  const std::string ca_path = dir_ + "/grpc/ca.crt";
  EXPECT_NE(r.out.find("\nWrote cert: " + cfg_.grpc.certFile + "\nWrote key:  " +
                       cfg_.grpc.keyFile + "\nWrote CA:   " + ca_path + "\n\nSANs:\n"),
            std::string::npos)
      << r.out;

  // Names: sorted byte-wise, case variants both kept, one address listed once.
  const std::vector<std::string> dns = Split(Line(r.out, "  DNS: "));
  const std::vector<std::string> ips = Split(Line(r.out, "  IP:  "));
  EXPECT_TRUE(std::is_sorted(dns.begin(), dns.end()));
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  for (const char* name : {"Gw.Example.Test", "gw.example.test", "ui.example.test", "localhost",
                           "dovretan-server", "pelistrand-server"}) {
    EXPECT_EQ(std::count(dns.begin(), dns.end(), name), 1) << name;
  }
  for (const char* ip : {"198.51.100.42", "203.0.113.9", "10.9.8.7", "127.0.0.1", "::1"}) {
    EXPECT_EQ(std::count(ips.begin(), ips.end(), ip), 1) << ip;
  }

  EXPECT_EQ(Mode(cfg_.grpc.keyFile), 0600u);
  EXPECT_EQ(Mode(cfg_.grpc.certFile), 0644u);
  EXPECT_EQ(Mode(ca_path), 0644u);
  EXPECT_EQ(Slurp(cfg_.grpc.keyFile).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  // The files as written, checked with OpenSSL's API ...
  ca::X509Ptr cert = ca::ParseCertificatePEM(Slurp(cfg_.grpc.certFile));
  ca::X509Ptr root = ca::ParseCertificatePEM(Slurp(ca_path));
  EXPECT_EQ(ca::VerifyAgainstRoot(cert.get(), root.get()), "");
  EXPECT_EQ(ca::SubjectCommonName(cert.get()), "dovretan-server");
  EXPECT_EQ(ca::DNSNames(cert.get()), dns);
  EXPECT_EQ(ca::IPAddresses(cert.get()), ips);
  EXPECT_EQ(
      X509_check_private_key(cert.get(), ca::ParsePrivateKeyPEM(Slurp(cfg_.grpc.keyFile)).get()),
      1);

  // ... and with the openssl command line, as an operator would.
  auto [ext_status, ext] =
      Shell("openssl x509 -noout -ext subjectAltName,extendedKeyUsage -in " + cfg_.grpc.certFile);
  ASSERT_EQ(ext_status, 0) << ext;
  EXPECT_NE(ext.find("DNS:gw.example.test"), std::string::npos) << ext;
  EXPECT_NE(ext.find("DNS:Gw.Example.Test"), std::string::npos) << ext;
  EXPECT_NE(ext.find("IP Address:198.51.100.42"), std::string::npos) << ext;
  EXPECT_NE(ext.find("TLS Web Server Authentication"), std::string::npos) << ext;
  auto [verify_status, verify] =
      Shell("openssl verify -CAfile " + ca_path + " " + cfg_.grpc.certFile);
  EXPECT_EQ(verify_status, 0) << verify;
  EXPECT_EQ(verify, cfg_.grpc.certFile + ": OK\n");
}

TEST_F(CertCommandsTest, EmptyDNSNameIsRefusedAtIssuance) {
  // "dns:" adds an empty name; a certificate cannot carry one, so issuing fails cleanly.
  Result r = Run({"init", "--san", "dns: "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: issuing server cert: signing server cert: DNS name \"\"", 0), 0u)
      << r.err;
  EXPECT_FALSE(fs::exists(cfg_.grpc.certFile));
  EXPECT_FALSE(fs::exists(cfg_.grpc.keyFile));
}

TEST_F(CertCommandsTest, KeyIsWrittenPrivateWhateverTheOldFileModeWas) {
  fs::create_directories(dir_ + "/grpc");
  { std::ofstream(cfg_.grpc.keyFile) << "old key"; }
  { std::ofstream(cfg_.grpc.certFile) << "old cert"; }
  ASSERT_EQ(::chmod(cfg_.grpc.keyFile.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(cfg_.grpc.certFile.c_str(), 0640), 0);
  Result r = Run({"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(cfg_.grpc.keyFile), 0600u);
  EXPECT_EQ(Mode(cfg_.grpc.certFile), 0640u) << "an existing certificate keeps its mode";
  EXPECT_NE(Slurp(cfg_.grpc.keyFile), "old key");
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_ + "/grpc")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(CertCommandsTest, ShowPrintsTheCertificateFile) {
  Result missing = Run({"show"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: reading " + cfg_.grpc.certFile + ": open " + cfg_.grpc.certFile +
                             ": No such file or directory\n");

  fs::create_directories(dir_ + "/grpc");
  { std::ofstream(cfg_.grpc.certFile) << "not pem at all\n"; }
  Result bad = Run({"show"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: " + cfg_.grpc.certFile + " is not valid PEM\n");

  {
    std::ofstream(cfg_.grpc.certFile)
        << "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  }
  Result unparsable = Run({"show"});
  EXPECT_EQ(unparsable.status, 1);
  EXPECT_EQ(unparsable.err.rfind("Error: parsing cert: ", 0), 0u) << unparsable.err;

  // A certificate with DNS names only: no IP line.
  ca::PKeyPtr key = ca::GenerateRSAKey(1024);
  ca::CertSpec spec;
  spec.commonName = "only-dns";
  spec.organization = {"Dovretan"};
  spec.notBefore = Time::FromCivil(2026, 1, 2, 3, 4, 5);
  spec.notAfter = Time::FromCivil(2036, 1, 2, 3, 4, 5);
  spec.serverAuth = true;
  spec.dnsNames = {"b.example.test", "a.example.test"};
  std::string serial(16, '\0');
  serial[14] = 0x0a;
  serial[15] = 0xbc;
  ca::X509Ptr cert = ca::BuildCertificate(spec, serial, key.get(), nullptr, nullptr);
  { std::ofstream(cfg_.grpc.certFile) << ca::CertificateToPEM(cert.get()); }
  config::Config mongo = cfg_;
  mongo.storage.backend = "mongodb";  // show works with any back-end
  Result r = Run(mongo, {"show", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "File:       " + cfg_.grpc.certFile +
                       "\n"
                       "Subject:    CN=only-dns,O=Dovretan\n"
                       "Issuer:     CN=only-dns,O=Dovretan\n"
                       "Serial:     abc\n"
                       "Not Before: 2026-01-02 03:04:05 UTC\n"
                       "Not After:  2036-01-02 03:04:05 UTC\n"
                       "\n"
                       "SANs:\n"
                       "  DNS: b.example.test, a.example.test\n");
}

TEST_F(CertCommandsTest, RenewKeepsNamesAndRootAndChangesTheSerial) {
  ASSERT_EQ(Run({"init", "--san", "dns:gw.example.test", "--san", "ip:198.51.100.42"}).status, 0);
  Result before = Run({"show"});
  ASSERT_EQ(before.status, 0) << before.err;
  const std::string root_pem = Slurp(dir_ + "/grpc/ca.crt");

  Result r = Run({"renew"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t n_dns = Split(Line(before.out, "  DNS: ")).size();
  const size_t n_ip = Split(Line(before.out, "  IP:  ")).size();
  ca::X509Ptr renewed = ca::ParseCertificatePEM(Slurp(cfg_.grpc.certFile));
  EXPECT_EQ(r.out, "Renewed cert with " + std::to_string(n_dns) + " DNS SAN(s) and " +
                       std::to_string(n_ip) + " IP SAN(s).\nNew expiry: " +
                       ca::FormatDateTimeUTC(ca::NotAfter(renewed.get())) + "\n");

  Result after = Run({"show"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(Line(after.out, "Serial:     "), Line(before.out, "Serial:     "));
  EXPECT_EQ(Line(after.out, "  DNS: "), Line(before.out, "  DNS: "));
  EXPECT_EQ(Line(after.out, "  IP:  "), Line(before.out, "  IP:  "));
  EXPECT_EQ(Line(after.out, "Subject:    "), "CN=dovretan-server,O=Dovretan");
  EXPECT_EQ(Slurp(dir_ + "/grpc/ca.crt"), root_pem) << "the root stays";
  ca::X509Ptr root = ca::ParseCertificatePEM(root_pem);
  EXPECT_EQ(ca::VerifyAgainstRoot(renewed.get(), root.get()), "");
  EXPECT_EQ(Mode(cfg_.grpc.keyFile), 0600u);
}

TEST_F(CertCommandsTest, RenewErrors) {
  Result missing = Run({"renew"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: cannot read existing cert at " + cfg_.grpc.certFile + ": open " +
                             cfg_.grpc.certFile +
                             ": No such file or directory\n"
                             "Hint: use 'dovretan-server cert init' to generate a fresh cert.\n");

  fs::create_directories(dir_ + "/grpc");
  {
    std::ofstream(cfg_.grpc.certFile)
        << "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  }
  Result unparsable = Run({"renew"});
  EXPECT_EQ(unparsable.err.rfind("Error: parsing existing cert: ", 0), 0u) << unparsable.err;

  // The back-end is checked only once the existing certificate has been read and parsed.
  ASSERT_EQ(Run({"init"}).status, 0);
  config::Config unknown = cfg_;
  unknown.storage.backend = "postgres";
  Result r = Run(unknown, {"renew"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown storage backend \"postgres\"\n");
}

TEST_F(CertCommandsTest, ChangedServerSecretFailsAndKeepsTheStoredRoot) {
  ASSERT_EQ(Run({"init"}).status, 0);
  const std::string root_pem = Slurp(dir_ + "/grpc/ca.crt");
  const std::string cert_pem = Slurp(cfg_.grpc.certFile);

  config::Config changed = cfg_;
  changed.ca.serverSecret = "another-secret";
  Result init = Run(changed, {"init"});
  EXPECT_EQ(init.status, 1);
  EXPECT_EQ(init.err.rfind("Error: ensuring root CA: decrypting CA key: ", 0), 0u) << init.err;
  Result renew = Run(changed, {"renew"});
  EXPECT_EQ(renew.status, 1);
  EXPECT_EQ(renew.err.rfind("Error: loading CA: decrypting CA key: ", 0), 0u) << renew.err;
  EXPECT_EQ(Slurp(cfg_.grpc.certFile), cert_pem) << "nothing written after a failure";

  // The original secret still finds the original root.
  ASSERT_EQ(Run({"renew"}).status, 0);
  EXPECT_EQ(Slurp(dir_ + "/grpc/ca.crt"), root_pem);
  auto store = store::bolt::NewBoltStore(cfg_.storage.boltPath, {});
  const Context ctx = Context::Background();
  models::CACertificate active = store->CACertificates().FindActive(ctx);
  EXPECT_EQ(active.certificate, root_pem);
  store->Close(ctx);
}

TEST_F(CertCommandsTest, InitReportsAStoreHeldByTheServer) {
  fs::create_directories(dir_ + "/data");
  auto held = store::bolt::NewBoltStore(cfg_.storage.boltPath, {});
  Result r = Run({"init"});
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "Error: opening bolt at " + cfg_.storage.boltPath + ": ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" (is the server running? cert subcommands need exclusive DB access — stop "
                       "the service first)\n"),
            std::string::npos)
      << r.err;
  held->Close(Context::Background());
}

}  // namespace
}  // namespace dovretan::cli
