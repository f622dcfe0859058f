/*
 * Pins down the start-up checks at their boundaries: which inputs pass, which message a failure
 * carries and which attributes come with it. Each test starts from a default Config and changes
 * the field under test, so it relies on the defaults for the rest. The certificate test repairs
 * one fault at a time, which also fixes the order in which faults are reported.
 */
#include "server/internal/config/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dovretan::config {
namespace {

namespace fs = std::filesystem;

// The attribute keys of a problem, in order, and one attribute's value.
std::vector<std::string> Keys(const Problem& p) {
  std::vector<std::string> keys;
  for (const auto& a : p.attrs) keys.push_back(a.key);
  return keys;
}
nlohmann::ordered_json Value(const Problem& p, const std::string& key) {
  for (const auto& a : p.attrs) {
    if (a.key == key) return a.value;
  }
  // An absent key yields JSON null, so a comparison with an expected text or number fails instead
  // of crashing.
  return nullptr;
}

TEST(CheckJWTSecretTest, RefusesEmptyAndShortSecretsCountingBytes) {
  Config cfg;
  std::optional<Problem> p = CheckJWTSecret(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "JWT secret is empty in config — aborting");
  EXPECT_EQ(Keys(*p), std::vector<std::string>{"hint"});

  // One byte below the limit; the 32-byte case at the end is the smallest secret accepted.
  cfg.jwt.secret = std::string(31, 'x');
  p = CheckJWTSecret(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "JWT secret is too short — aborting");
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{"have_bytes", "need_bytes", "hint"}));
  EXPECT_EQ(Value(*p, "have_bytes"), 31);
  EXPECT_EQ(Value(*p, "need_bytes"), 32);

  // Eleven three-byte characters: 33 bytes although only 11 characters.
  cfg.jwt.secret.clear();
  for (int i = 0; i < 11; ++i) cfg.jwt.secret += "€";
  EXPECT_FALSE(CheckJWTSecret(cfg));
  cfg.jwt.secret = std::string(32, 'x');
  EXPECT_FALSE(CheckJWTSecret(cfg));
}

TEST(CheckGRPCCertificatePresentTest, NamesTheFirstMissingPiece) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("validate-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cert = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();

  Config cfg;
  // With only the key path set, the check must refuse before it looks at the disk.
  cfg.grpc.keyFile = key;
  std::optional<Problem> p = CheckGRPCCertificatePresent(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "gRPC cert/key paths not configured");
  EXPECT_EQ(Keys(*p), std::vector<std::string>{"hint"});

  cfg.grpc.certFile = cert;
  p = CheckGRPCCertificatePresent(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "gRPC server cert missing");
  EXPECT_EQ(Value(*p, "path"), cert);
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{"path", "hint"}));

  // The temporary stream closes at the end of the statement, so the file exists before the next
  // check. Its content is no certificate, yet the check moves on to the key.
  std::ofstream(cert) << "x";
  p = CheckGRPCCertificatePresent(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "gRPC server key missing");
  EXPECT_EQ(Value(*p, "path"), key);
  EXPECT_EQ(Value(*p, "hint"), "run: dovretan-server cert init");

  std::ofstream(key) << "x";
  EXPECT_FALSE(CheckGRPCCertificatePresent(cfg));
  fs::remove_all(dir);
}

TEST(CheckHTTPPortTest, AcceptsOnlyTheTCPPortRange) {
  struct Row {
    int64_t port;
    bool ok;
  };
  for (const Row& row : std::vector<Row>{
           {0, false}, {-1, false}, {1, true}, {8080, true}, {65535, true}, {65536, false}}) {
    Config cfg;
    cfg.port = row.port;
    std::optional<Problem> p = CheckHTTPPort(cfg);
    // A returned problem means refusal, so 65535 must give nullopt and 65536 a problem.
    EXPECT_EQ(!p.has_value(), row.ok) << row.port;
    if (p) {
      EXPECT_EQ(p->message, "HTTP server error");
      EXPECT_EQ(Value(*p, "error"), "port " + std::to_string(row.port) + " out of range");
    }
  }
}

}  // namespace
}  // namespace dovretan::config
