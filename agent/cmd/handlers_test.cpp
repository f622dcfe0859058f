/*
 * Tests the command table, the renewal command and configuration pushes against real collector
 * classes. Only the service manager is replaced: a small shell script stands in for systemctl and
 * writes each call to a file. The tests then compare that file, the recorded reports and the
 * lifecycle state with what each command should cause.
 */
#include "agent/cmd/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

namespace dovretan::agent::cmd {
namespace {

namespace fs = std::filesystem;

using Report = std::tuple<std::string, std::string, std::string, bool>;

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number gives each test its own directory, so tests running side by side do not
    // see each other's calls.
    dir_ = fs::temp_directory_path() / ("agent-handlers-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    const fs::path tool = dir_ / "systemctl";
    // The empty loop leaves the last argument in n, so "restart otelcol" is written whatever
    // options stand between the two words. Streaming the path puts quotes around it, as the shell
    // needs. The temporary stream closes at the end of the statement, so the script is complete
    // before it is run.
    std::ofstream(tool) << "#!/bin/sh\nfor n; do :; done\necho \"$1 $n\" >> " << (dir_ / "calls")
                        << "\n";
    fs::permissions(tool, fs::perms::owner_all);
    service_ = platform::NewServiceControl(std::chrono::seconds(20), tool.string());
    lifecycle_ = std::make_unique<collector::LifecycleManager>(
        (dir_ / "otelcol").string(), "otelcol", [] { return true; }, *service_,
        collector::LifecycleManager::Options{std::chrono::milliseconds(10)});
    commands_ = std::make_unique<CommandHandler>(
        *lifecycle_,
        [this](const std::string& c, const std::string& st, const std::string& m, bool ok) {
          reports_.emplace_back(c, st, m, ok);
        },
        [this] { ++cancelled_; });
  }
  void TearDown() override {
    // Ends the lifecycle manager while the service control it uses and the script in the directory
    // still exist.
    lifecycle_.reset();
    fs::remove_all(dir_);
  }
  // Gives an empty string when the file was never made, which is how a test sees that no service
  // call took place.
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
  std::unique_ptr<platform::ServiceControl> service_;
  std::unique_ptr<collector::LifecycleManager> lifecycle_;
  std::unique_ptr<CommandHandler> commands_;
  std::vector<Report> reports_;
  int cancelled_ = 0;
};

TEST_F(HandlersTest, CommandsOutsideTheTableOnlyLog) {
  // "Stop" shows that case matters. "renew_cert" and "self_update" are unknown here because
  // start-up registers them, not the constructor.
  for (const char* type : {"discover", "detect", "Stop", "renew_cert", "self_update", ""}) {
    (*commands_)(type, {{"url", "https://example.invalid/x"}});
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(lifecycle_->State(), "stopped");
  // A later row is one registration away.
  int ran = 0;
  commands_->Register("renew_cert", [&](const Params&) { ++ran; });
  (*commands_)("renew_cert", {});
  EXPECT_EQ(ran, 1);
}

TEST_F(HandlersTest, CollectorCommands) {
  (*commands_)("start", {});
  (*commands_)("restart", {});
  (*commands_)("stop", {});
  (*commands_)("upgrade", {{"checksum", "abc"}});
  // The only report comes from the upgrade without a path; start, restart and stop send none.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], Report("upgrade", "failed", "Missing binary_path parameter", false));
  (*commands_)("rollback", {});  // no backup: logged only
  (*commands_)("shutdown", {});
  EXPECT_EQ(cancelled_, 1);
  EXPECT_EQ(lifecycle_->State(), "stopped");
  // The second stop comes from shutdown, which calls it although the collector is already stopped.
  // The rejected upgrade and the rollback without a backup leave no line.
  EXPECT_EQ(Calls(), "start otelcol\nrestart otelcol\nstop otelcol\nstop otelcol\n");
}

TEST_F(HandlersTest, RenewCertReportsItsFailureOnce) {
  config::Config cfg;
  cfg.agent.id = "agent-1";
  cfg.server.url = "127.0.0.1:1";
  // None of these files exists, so the renewal fails on the CA certificate, before the server
  // address matters.
  cfg.certificates = {(dir_ / "ca.crt").string(), (dir_ / "client.crt").string(),
                      (dir_ / "client.key").string()};
  renewal::Renewer renewer(cfg);
  // The generic lambda takes the reporter's four arguments and builds the tuple from them in the
  // same order.
  commands_->Register("renew_cert", RenewCertCommand(renewer, [this](const auto&... a) {
                        reports_.emplace_back(a...);
                      }));
  (*commands_)("renew_cert", {{"server_url", "https://elsewhere.invalid/"}});
  const std::string ca = (dir_ / "ca.crt").string();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], Report("renew_cert", "failed",
                                "renewal request failed: reading CA certificate " + ca + ": open " +
                                    ca + ": No such file or directory",
                                false));
  // A failed renewal must not leave a private key behind.
  EXPECT_FALSE(fs::exists(dir_ / "client.key"));
}

TEST_F(HandlersTest, ConfigPushesAreReported) {
  config::Config cfg;
  cfg.collector.serviceName = "otelcol";
  // The test does not create the etc directory, so the first push can succeed only if the manager
  // makes it.
  const std::string path = (dir_ / "etc/config.yaml").string();
  collector::ConfigManager manager(path, path + ".bak", "otelcol",
                                   [this] { lifecycle_->Restart(); });
  std::vector<std::tuple<int32_t, std::string, std::string>> got;
  ConfigPushHandler push(
      manager, *lifecycle_, cfg,
      [&](int32_t v, const std::string& s, const std::string& m) { got.emplace_back(v, s, m); });
  // Four pushes cover the outcomes: version 4 is a single text, 5 a new file set, 6 the same set
  // again, and 7 a name that leads out of the directory. Only 4 and 5 change anything, hence two
  // restarts.
  push("a: 1\n", 4, "h", {});
  push("ignored", 5, "h", {{"config.yaml", "a: 1\n"}});
  push("ignored", 6, "h", {{"config.yaml", "a: 1\n"}});
  push("ignored", 7, "h", {{"../config.yaml", "a: 2\n"}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_tuple(4, std::string("applied"), std::string()));
  // A set is hashed apart from a single text, even with the same bytes.
  EXPECT_EQ(got[1], std::make_tuple(5, std::string("applied"), std::string()));
  EXPECT_EQ(got[2], std::make_tuple(6, std::string("no_change"), std::string()));
  EXPECT_EQ(std::get<1>(got[3]), "error");
  // The message must name the offending file, so that the server's user can find it.
  EXPECT_NE(std::get<2>(got[3]).find("../config.yaml"), std::string::npos);
  // One restart per applied push.
  EXPECT_EQ(Calls(), "restart otelcol\nrestart otelcol\n");
}

}  // namespace
}  // namespace dovretan::agent::cmd
