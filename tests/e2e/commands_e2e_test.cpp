// Maintenance commands against the real server binary: certificates offline, users through the
// running server's internal API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

std::string Config(const std::filesystem::path& dir, int port) {
  return "port: " + std::to_string(port) + "\n"
         "storage:\n  boltPath: " + (dir / "data/state.db").string() + "\n"
         "jwt:\n  secret: " + std::string(64, 'j') + "\n"
         "ca:\n  serverSecret: e2e-ca-secret\n  keySize: 2048\n"
         "grpc:\n  port: " + std::to_string(FreePort()) + "\n"
         "  certFile: " + (dir / "grpc/server.crt").string() + "\n"
         "  keyFile: " + (dir / "grpc/server.key").string() + "\n"
         "  caFile: " + (dir / "grpc/ca.crt").string() + "\n"
         "git:\n  workingClonePath: " + (dir / "repo/working").string() + "\n"
         "  productionClonePath: " + (dir / "repo/production").string() + "\n";
}

TEST(CommandsE2E, CertInitThenServeThenManageUsers) {
  TempDir dir;
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), FreePort()));

  auto [bad_status, bad_out] = RunServerCommand(dir.path(), {"cert", "init", "--san", "foo"});
  EXPECT_EQ(bad_status, 1);
  EXPECT_NE(bad_out.find("Error: invalid --san value \"foo\". Expected dns:HOST or ip:ADDR"),
            std::string::npos)
      << bad_out;

  auto [status, out] = RunServerCommand(
      dir.path(), {"cert", "init", "--san", "dns:gw.example.test", "--san", "ip:198.51.100.42"});
  ASSERT_EQ(status, 0) << out;
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "grpc/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "grpc/ca.crt"));

  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  EXPECT_NE(server.Output().find("dovretan-server reset-password --email admin"), std::string::npos);

  auto [list_status, list_out] = RunServerCommand(dir.path(), {"list-users"});
  EXPECT_EQ(list_status, 0) << list_out;
  EXPECT_NE(list_out.find("admin"), std::string::npos);
  EXPECT_NE(list_out.find("Total: 1 users"), std::string::npos) << list_out;

  auto [reset_status, reset_out] =
      RunServerCommand(dir.path(), {"reset-password", "--email", "admin"});
  EXPECT_EQ(reset_status, 0) << reset_out;
  auto pos = reset_out.find("New password: ");
  ASSERT_NE(pos, std::string::npos) << reset_out;
  std::string password = reset_out.substr(pos + 14, reset_out.find('\n', pos) - pos - 14);
  EXPECT_EQ(password.size(), 16u);

  auto [nobody_status, nobody_out] =
      RunServerCommand(dir.path(), {"reset-password", "--email", "nobody"});
  EXPECT_EQ(nobody_status, 1);
  EXPECT_NE(nobody_out.find("Error: User not found"), std::string::npos) << nobody_out;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // "http" stops before the store.
  auto out_all = server.Output();
  EXPECT_LT(out_all.find("\"name\":\"http\""), out_all.find("\"name\":\"bolt\""));

  // A restart seeds nothing new and warns no more.
  ServerProcess again(dir.path());
  ASSERT_TRUE(again.WaitForOutput("Dovretan Server started")) << again.Output();
  EXPECT_EQ(again.Output().find("reset-password --email admin"), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST(CommandsE2E, HttpPortInUseEndsStartup) {
  TempDir dir;
  int port = FreePort();
  WriteFile(dir.path() / "config.yaml", Config(dir.path(), port));
  ASSERT_EQ(RunServerCommand(dir.path(), {"cert", "init"}).first, 0);
  ServerProcess first(dir.path());
  ASSERT_TRUE(first.WaitForOutput("Dovretan Server started")) << first.Output();
  // Same port, its own store.
  TempDir other;
  WriteFile(other.path() / "config.yaml", Config(other.path(), port));
  std::filesystem::create_directories(other.path() / "grpc");
  for (const char* f : {"server.crt", "server.key", "ca.crt"}) {
    std::filesystem::copy_file(dir.path() / "grpc" / f, other.path() / "grpc" / f);
  }
  auto [status, out] = RunServerCommand(other.path(), {});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("\"msg\":\"HTTP server error\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Dovretan Server started"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace dovretan::e2e
