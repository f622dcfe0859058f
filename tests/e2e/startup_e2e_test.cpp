// Start-up checks and orderly shutdown of the real server binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

const std::string kSecret(64, 'k');

void WriteCerts(const std::filesystem::path& dir) { WriteTestCerts(dir); }

// Going through Output() only after Wait() lets the log's first and last messages be checked as
// well. Exit status 0 shows that the server handled SIGTERM itself: a process killed by it would
// give 128+15 = 143.
TEST(StartupE2E, StartsAndStopsOnSignal) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  WriteCerts(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // A fresh start creates both clones.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "repo/working/.git"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "repo/production/.git"));
  // The MongoDB driver, loaded by every server process, keeps its counters in the process:
  // no shared-memory file that would outlive it.
  const std::filesystem::path counters = "/dev/shm/mongoc-" + std::to_string(server.Pid());
  // Looked for twice, while the server runs and again after it ended, so neither a live file nor a
  // leftover passes. The name carries the server's pid, so other processes' files don't matter.
  EXPECT_FALSE(std::filesystem::exists(counters));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  EXPECT_FALSE(std::filesystem::exists(counters));
  auto msgs = LogMessages(server.Output());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "Dovretan Server starting");
  EXPECT_EQ(msgs.back(), "Dovretan Server stopped");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Shutdown signal received"), msgs.end());
  EXPECT_NE(server.Output().find("\"msg\":\"Stopping component\",\"name\":\"bolt\""),
            std::string::npos);
}

// Two processes, one store file: the first keeps running while the second has to give up with
// status 1.
TEST(StartupE2E, SecondServerOnTheSameStoreFails) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  WriteCerts(dir.path());
  ServerProcess first(dir.path());
  ASSERT_TRUE(first.WaitForOutput("Dovretan Server started")) << first.Output();
  auto st = std::filesystem::status(dir.path() / "data");
  // The mask keeps just the rwx bits. The directory must be exactly 0755, while the database file
  // is readable and writable by its owner alone.
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  st = std::filesystem::status(dir.path() / "data/state.db");
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

  // The second one shares the file but not the ports.
  TempDir other;
  // Built from the first server's directory, so the store path points at the file already in use.
  // The port is left at 0, which makes ServerConfig pick a new free one; otherwise a port clash
  // could end the run instead of the store.
  std::string cfg = ServerConfig(dir.path());
  WriteFile(other.path() / "config.yaml", cfg);
  auto started = std::chrono::steady_clock::now();
  auto [status, out] = RunServerCommand(other.path(), {});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("\"msg\":\"Failed to open bolt database\""), std::string::npos) << out;
  // The second run must keep trying for at least four seconds before it reports the failure;
  // giving up at once fails here.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(StartupE2E, BrokenConfigEndsEveryInvocation) {
  TempDir dir;
  // The bracket is never closed, so this is not valid YAML and loading fails before any command is
  // chosen.
  WriteFile(dir.path() / "config.yaml", "port: [1\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "serve" : args[0]);
    auto r = RunServerCommandStreams(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    // One line on standard error, nothing on standard output: not even the help text.
    EXPECT_EQ(r.err.rfind("Failed to load config: reading config: ", 0), 0u) << r.err;
    // One newline in total, together with the check that the text ends in one, means exactly one
    // complete line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with('\n'));
    EXPECT_EQ(r.out, "");
  }
}

// Each case starts from a working configuration and breaks it, then expects status 1 and its own
// log text. The second case breaks two things, the certificate and the secret, and wants the
// certificate message, which fixes the order of the checks. The 31-byte secret is one short of the
// required 32.
TEST(StartupE2E, FatalChecks) {
  struct Case {
    const char* name;
    // An unset cert_file takes the default path, whereas the first case's "" is a value that is
    // set, so the path really ends up empty.
    ConfigOptions opts;
    bool certs;
    const char* want;
  } cases[] = {
      {"empty cert path",
       {.cert_file = ""},
       true,
       "\"msg\":\"gRPC cert/key paths not configured\""},
      {"missing cert before short secret",
       {.secret = "short"},
       false,
       "\"msg\":\"gRPC server cert missing\""},
      {"short secret",
       {.secret = std::string(31, 's')},
       true,
       "\"have_bytes\":31,\"need_bytes\":32"},
      {"empty secret",
       {.secret = ""},
       true,
       "\"msg\":\"JWT secret is empty in config — aborting\""},
      {"backend spelled with a capital",
       {.extra = "storage:\n  backend: Bolt\n"},
       true,
       "\"msg\":\"Unknown storage backend\",\"backend\":\"Bolt\""},
      {"MongoDB unreachable",
       {.extra = "storage:\n  backend: mongodb\ndatabase:\n  uri: mongodb://127.0.0.1:1/x\n"},
       true,
       "\"msg\":\"Failed to connect to MongoDB\",\"error\":\"pinging MongoDB: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), c.opts));
    // Without this call the configured certificate paths name files that do not exist.
    if (c.certs) WriteCerts(dir.path());
    auto [status, out] = RunServerCommand(dir.path(), {});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

// No config.yaml is written, so the settings come from the environment and built-in defaults. The
// default certificate path lies outside the temporary directory, so the test needs a machine
// without that file.
TEST(StartupE2E, EnvironmentWithoutConfigFileReachesTheCertificateCheck) {
  TempDir dir;
  auto [status, out] =
      RunServerCommand(dir.path(), {},
                       {{"DOVRETAN_PORT", "9000"},
                        {"PORT", "7000"},
                        {"JWT_SECRET", kSecret},
                        {"DOVRETAN_STORAGE_BOLTPATH", (dir.path() / "state.db").string()},
                        {"DOVRETAN_GIT_AUTOINIT", "false"}});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("\"msg\":\"Dovretan Server starting\""), std::string::npos) << out;
  // Both port variables are set to different values, so 9000 in the log shows that DOVRETAN_PORT
  // wins over PORT.
  EXPECT_NE(out.find("\"port\":9000"), std::string::npos) << out;
  EXPECT_NE(
      out.find("\"msg\":\"gRPC server cert missing\",\"path\":\"/etc/dovretan-grpc/server.crt\","
               "\"hint\":\"run: dovretan-server cert init"),
      std::string::npos)
      << out;
  // The run ends at the certificate check, before anything is said about the secret.
  EXPECT_EQ(out.find("JWT secret"), std::string::npos);
}

TEST(StartupE2E, SecretLengthCountsBytes) {
  TempDir dir;
  // 11 three-byte characters: 33 bytes.
  std::string secret;
  // Counted as characters the secret would be 11 long and refused; as bytes it passes the minimum
  // of 32.
  for (int i = 0; i < 11; ++i) secret += "\xE2\x82\xAC";
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path()));
  WriteCerts(dir.path());
  ServerProcess server(dir.path(), {}, {{"DOVRETAN_JWT_SECRET", secret}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // SIGINT has to lead to the same orderly exit as SIGTERM in the first test.
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e
