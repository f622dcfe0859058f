// The README's run command on a fresh clone: the configuration step of scripts/dev-run.sh
// (scripts/dev-config.sh) in a temporary directory prints a password, and the server started on
// that configuration lets the administrator log in with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

// Runs a shell command; returns {exit status, standard output}.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(DevRunE2E, FirstRunPrintsAPasswordThatLogsIn) {
  TempDir tmp;
  const auto dev = tmp.path() / ".dev";
  const int port = FreePort();
  // Smaller keys than the default keep the certificate steps quick.
  const std::map<std::string, std::string> env = {{"DOVRETAN_CA_KEYSIZE", "2048"}};
  const std::string step = "DOVRETAN_CA_KEYSIZE=2048 PORT=" + std::to_string(port) +
                           " GRPC_PORT=" + std::to_string(FreePortPair()) + " " +
                           DOVRETAN_SOURCE_DIR "/scripts/dev-config.sh '" + dev.string() + "' '" +
                           ServerBinary() + "' 2>&1";
  auto [status, out] = Shell(step);
  ASSERT_EQ(status, 0) << out;
  const std::string marker = "Log in as \"admin\" with the password: ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t begin = at + marker.size();
  const std::string password = out.substr(begin, out.find_first_of(" \n", begin) - begin);
  ASSERT_GE(password.size(), 16u) << out;
  EXPECT_NE(out.find("Login URL: http://localhost:" + std::to_string(port) + "/api/v1/auth/login"),
            std::string::npos)
      << out;
  struct stat st {};
  ASSERT_EQ(::stat((dev / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ServerProcess server(dev, {}, env);
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // The generated password is not written to the log.
  EXPECT_EQ(server.Output().find(password), std::string::npos);
  HttpAnswer login =
      Fetch("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/auth/login",
            {"Content-Type: application/json"},
            nlohmann::json{{"email", "admin"}, {"password", password}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_TRUE(nlohmann::json::parse(login.body, nullptr, false).contains("token")) << login.body;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);

  // A later run keeps the configuration and says where the password is.
  auto [again_status, again] = Shell(step);
  EXPECT_EQ(again_status, 0) << again;
  EXPECT_EQ(again.find(password), std::string::npos) << again;
  EXPECT_NE(again.find("auth.local.adminPassword"), std::string::npos) << again;
}

}  // namespace
}  // namespace dovretan::e2e
