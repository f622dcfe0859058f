/*
 * Exercises hashing, file naming, configuration pushes, detection and the service lifecycle
 * against real files in a scratch directory. In place of the real service tool, a small shell
 * script appends each call to a log, and tests compare that log to see which actions were asked
 * for and in what order. A marker file makes the script refuse one verb for one service, which
 * drives the failure paths. Lifecycle tests swap shell scripts as the collector's executable and
 * must wait for the health tasks before they look at the final state, reported stages or files.
 */
#include "agent/internal/collector/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "common/error.h"
#include "common/hash.h"
#include "common/testing.h"

namespace dovretan::agent::collector {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a call log that was never created compares equal to
// "".
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Overwriting truncates the file but keeps its mode. The temporary stream closes at the end of the
// statement, so a script is complete on disk before a test runs it.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The mask keeps the set-id and sticky bits too, so an unexpected one fails the comparison. A path
// that cannot be read gives 0, as the structure starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Lists subdirectories as well as files, without descending. Comparing the whole set also catches
// leftovers such as temporary files.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test its own directory, call log and service tool. Managers made in a test body are
// locals, so they are gone before TearDown deletes the directory and before service_ is destroyed.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("agent-collector-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    calls_ = dir_ / "calls";
    // A service tool that records its calls; names listed in dir/refuse-<verb> are refused.
    tool_ = dir_ / "systemctl";
    // The empty loop leaves the last argument in n, so options between the verb and the service
    // name stay out of the log: "restart <options> otelcol" is logged as "restart otelcol". The
    // call is logged before the refusal check, so refused calls appear in the log too.
    Write(tool_, "#!/bin/sh\nfor n; do :; done\necho \"$1 $n\" >> " + calls_.string() + "\n[ -e " +
                     dir_.string() + "/refuse-$1-$n ] && { echo refused >&2; exit 1; }" +
                     "\nexit 0\n");
    fs::permissions(tool_, fs::perms::owner_all);
    service_ = platform::NewServiceControl(std::chrono::seconds(20), tool_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Calls() { return Read(calls_); }
  std::function<void()> Restarter(const std::string& name) {
    return [this, name] { service_->Restart(name); };
  }
  // The script looks for the marker on each call, so a refusal takes effect at once and lasts for
  // the rest of the test.
  void Refuse(const std::string& verb, const std::string& name) {
    Write(dir_ / ("refuse-" + verb + "-" + name), "");
  }

  fs::path dir_, calls_, tool_;
  std::unique_ptr<platform::ServiceControl> service_;
};

TEST(ConfigHash, FileSetAndSingleText) {
  EXPECT_EQ(HashContent("abc"), Sha256Hex("abc"));
  // The set is given with b first, yet a is hashed first, since the map orders the names.
  EXPECT_EQ(HashFiles({{"b.alloy", "2"}, {"a.alloy", "1"}}), Sha256Hex("a.alloy:1\nb.alloy:2\n"));
  // A renamed file with the same content is another set.
  EXPECT_NE(HashFiles({{"a.alloy", "1"}}), HashFiles({{"c.alloy", "1"}}));
  EXPECT_EQ(HashFiles({}), Sha256Hex(""));
}

TEST(ConfigNames, GeneratedAndPlain) {
  for (const char* n : {"base.alloy", "config.alloy", "main.alloy", "route_a.alloy",
                        "routing.alloy", "src_x.alloy", "output_dst_y.alloy", "pipeline_p.alloy"}) {
    EXPECT_TRUE(IsGeneratedName(n)) << n;
  }
  // "x_src_.alloy" holds a generated prefix, but not at its start, and two others differ from a
  // generated name only in case.
  for (const char* n : {"config.yaml", "Base.alloy", "my.alloy", "Route_a.alloy", "x_src_.alloy"}) {
    EXPECT_FALSE(IsGeneratedName(n)) << n;
  }
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "a\nb"}) {
    EXPECT_EQ(testing::CodeOf([&] { CheckFileName(bad); }), Code::kInvalidArgument) << bad;
  }
  // Only the exact names "." and ".." are refused, not leading dots. A throw here would fail the
  // test.
  CheckFileName("..x.alloy");
}

TEST_F(CollectorTest, SingleConfigurationAppliesOnceAndKeepsABackup) {
  const fs::path cfg = dir_ / "etc/otelcol/config.yaml";
  Write(cfg, "old: 1\n");
  // 0604 differs from the 0640 of a new file and the 0600 of the backup, so finding it after the
  // push shows that the mode was carried over.
  fs::permissions(cfg, static_cast<fs::perms>(0604));
  ConfigManager m(cfg.string(), cfg.string() + ".bak", "otelcol", Restarter("otelcol"));
  m.Init();
  EXPECT_EQ(m.CurrentHash(), HashContent("old: 1\n"));
  // The content on disk is no change.
  EXPECT_EQ(m.ApplyWithFiles("old: 1\n", {}), "no_change");
  EXPECT_EQ(Calls(), "");

  EXPECT_EQ(m.ApplyWithFiles("new: 2\n", {}), "applied");
  EXPECT_EQ(Read(cfg), "new: 2\n");
  EXPECT_EQ(ModeOf(cfg), 0604u);  // the replaced file's mode
  EXPECT_EQ(Read(cfg.string() + ".bak"), "old: 1\n");
  EXPECT_EQ(ModeOf(cfg.string() + ".bak"), 0600u);
  EXPECT_EQ(Calls(), "restart otelcol\n");
  EXPECT_EQ(m.ApplyWithFiles("new: 2\n", {}), "no_change");
  EXPECT_EQ(Calls(), "restart otelcol\n");

  // A refused restart is only logged: the push counts as applied and is not applied again.
  Refuse("restart", "otelcol");
  EXPECT_EQ(m.ApplyWithFiles("third: 3\n", {}), "applied");
  // The hash moves on although the restart failed, so sending the same text again does not retry
  // the restart.
  EXPECT_EQ(m.ApplyWithFiles("third: 3\n", {}), "no_change");
  EXPECT_EQ(Names(cfg.parent_path()), (std::set<std::string>{"config.yaml", "config.yaml.bak"}));
}

TEST_F(CollectorTest, FirstApplyWithoutAFileMakesNoBackupAndANewFileIs0640) {
  const fs::path cfg = dir_ / "fresh/sub/config.yaml";
  // The empty service name and null restart function make this a push with nothing to restart.
  // Both levels of the directory are missing too and have to be created.
  ConfigManager m(cfg.string(), cfg.string() + ".bak", "", nullptr);
  m.Init();
  EXPECT_EQ(m.CurrentHash(), "");
  EXPECT_EQ(m.ApplyWithFiles("a: 1\n", {}), "applied");
  EXPECT_EQ(ModeOf(cfg), 0640u);
  EXPECT_EQ(ModeOf(cfg.parent_path()), 0755u);
  EXPECT_FALSE(fs::exists(cfg.string() + ".bak"));
}

TEST_F(CollectorTest, FileSetRemovesStaleGeneratedFilesOnly) {
  const fs::path d = dir_ / "alloy";
  // "config.alloy" is itself a generated name and the pushed set lacks it, so it is backed up and
  // then removed as stale.
  const fs::path cfg = d / "config.alloy";
  Write(cfg, "old main\n");
  Write(d / "route_old.alloy", "r\n");
  Write(d / "base.alloy", "b0\n");
  fs::permissions(d / "base.alloy", static_cast<fs::perms>(0644));
  for (const char* keep :
       {"route_kept.alloy.bak", "src_a.alloy.tmp", "mine.alloy", "config.yaml"}) {
    Write(d / keep, "keep\n");
  }
  // Has a generated prefix but is a directory, so the cleanup must leave it.
  fs::create_directories(d / "route_dir");
  ConfigManager m(cfg.string(), cfg.string() + ".bak", "alloy", Restarter("alloy"));
  m.Init();
  const FileSet set = {{"base.alloy", "b1\n"}, {"route_new.alloy", "n\n"}};
  EXPECT_EQ(m.ApplyWithFiles("ignored", set), "applied");
  EXPECT_EQ(Names(d), (std::set<std::string>{"base.alloy", "route_new.alloy", "config.alloy.bak",
                                             "route_kept.alloy.bak", "src_a.alloy.tmp",
                                             "mine.alloy", "config.yaml", "route_dir"}));
  EXPECT_EQ(Read(cfg.string() + ".bak"), "old main\n");
  EXPECT_EQ(Read(d / "base.alloy"), "b1\n");
  EXPECT_EQ(ModeOf(d / "base.alloy"), 0644u);
  EXPECT_EQ(ModeOf(d / "route_new.alloy"), 0640u);
  EXPECT_EQ(Calls(), "restart alloy\n");
  // With a file set the text plays no part in the comparison, so a different text still counts as
  // no change.
  EXPECT_EQ(m.ApplyWithFiles("other text", set), "no_change");
  EXPECT_EQ(Calls(), "restart alloy\n");
}

TEST_F(CollectorTest, RefusedPushesTouchNothing) {
  const fs::path d = dir_ / "alloy";
  Write(d / "route_a.alloy", "a\n");
  ConfigManager m((d / "config.alloy").string(), (d / "config.alloy.bak").string(), "alloy",
                  Restarter("alloy"));
  m.Init();
  // Each bad name travels with a valid one. The directory listing below then shows that the valid
  // file was not written and that the existing generated file was not cleaned up.
  for (const char* bad : {"../x", "a/b.alloy", "a\\b.alloy", "..", ""}) {
    const Error e = testing::ErrorOf([&] {
      m.ApplyWithFiles("", {{"base.alloy", "b\n"}, {bad, "x\n"}});
    });
    EXPECT_EQ(e.code(), Code::kInvalidArgument) << bad;
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
  }
  EXPECT_EQ(Names(d), std::set<std::string>{"route_a.alloy"});
  // This is where "../x" would have landed, one level above the configuration directory.
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  ConfigManager none("", "", "alloy", Restarter("alloy"));
  const Error e = testing::ErrorOf([&] { none.ApplyWithFiles("a: 1\n", {}); });
  EXPECT_EQ(std::string(e.what()), "no collector configuration path configured");
  EXPECT_EQ(Calls(), "");
}

TEST_F(CollectorTest, DetectionFollowsTheKnownLocationsBelowTheRoot) {
  const fs::path root = dir_ / "root";
  EXPECT_FALSE(Detect(root.string()).has_value());
  // Only the last kind installed: it is found although it comes last.
  Write(root / "usr/bin/otelcol", "");
  auto d = Detect(root.string());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "otelcol");
  EXPECT_EQ(d->binaryPath, (root / "usr/bin/otelcol").string());
  EXPECT_EQ(d->configPath, (root / "etc/otelcol/config.yaml").string());  // the default
  EXPECT_EQ(d->serviceName, "otelcol");
  // Kinds are added from the last to the first while earlier ones stay installed, so each new
  // result shows precedence and not just presence.
  Write(root / "usr/bin/otelcol-contrib", "");
  Write(root / "etc/otelcol-contrib/config.yaml", "x: 1\n");
  d = Detect(root.string());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "otelcol-contrib");
  EXPECT_EQ(d->serviceName, "otelcol-contrib");
  Write(root / "usr/bin/alloy", "");
  EXPECT_EQ(Detect(root.string())->name, "alloy");
  // No alloy configuration was written, so this is again the default path.
  EXPECT_EQ(Detect(root.string())->configPath, (root / "etc/alloy/config.alloy").string());
}

class LifecycleTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    binary_ = dir_ / "bin/otelcol";
    Write(binary_, "#!/bin/sh\necho v1\n");
    fs::permissions(binary_, static_cast<fs::perms>(0755));
  }
  // A 50 ms wait replaces the 30 s default. The health function reads healthy_ from a health task
  // while the test thread may set it, hence the atomic; the manager joins its tasks on
  // destruction, before the fixture goes.
  std::unique_ptr<LifecycleManager> Manager() {
    return std::make_unique<LifecycleManager>(
        binary_.string(), "otelcol", [this] { return healthy_.load(); }, *service_,
        LifecycleManager::Options{std::chrono::milliseconds(50)});
  }
  fs::path NewBinary(const std::string& body) {
    const fs::path p = dir_ / "new-otelcol";
    Write(p, body);
    fs::permissions(p, static_cast<fs::perms>(0755));
    return p;
  }
  fs::path binary_;
  std::atomic<bool> healthy_{true};
};

TEST_F(LifecycleTest, StartStopRestartFollowTheServiceTool) {
  auto m = Manager();
  EXPECT_EQ(m->State(), "stopped");
  m->Start();
  EXPECT_EQ(m->State(), "running");
  m->Restart();
  // Restart already leaves the state at "running", and the health check may change it later.
  // Without this wait the assertions would race with that task.
  m->WaitForHealthTasksForTest();
  EXPECT_EQ(m->State(), "running");
  healthy_ = false;
  m->Restart();
  m->WaitForHealthTasksForTest();
  EXPECT_EQ(m->State(), "error");  // unhealthy after the restart
  // A refused stop falls back to a kill and still ends "stopped".
  Refuse("stop", "otelcol");
  m->Stop();
  EXPECT_EQ(m->State(), "stopped");
  Refuse("start", "otelcol");
  const Error e = testing::ErrorOf([&] { m->Start(); });
  EXPECT_EQ(std::string(e.what()),
            "starting collector: systemctl start otelcol: exit status 1: refused");
  EXPECT_EQ(m->State(), "error");
  // Six calls in all: the refused stop and start are logged as well, and the health checks add
  // none.
  EXPECT_EQ(Calls(),
            "start otelcol\nrestart otelcol\nrestart otelcol\nstop otelcol\nkill otelcol\n"
            "start otelcol\n");
}

TEST_F(LifecycleTest, UpgradeReportsItsStagesAndRollsBackAnUnhealthyCollector) {
  struct Case {
    std::string name;
    bool checksum_ok;
    bool runs;  // the new binary answers --version
    bool healthy;
    std::vector<std::string> stages;
    std::string binary_after;  // "new" or "old"
    bool backup_after;
  };
  // The order matters: each round deletes the backup first, and the unhealthy case comes last
  // because the rollback checks after the loop use the ".prev" file it leaves behind.
  const std::vector<Case> cases = {
      {"good",
       true,
       true,
       true,
       {"verifying", "applying", "health_check", "completed"},
       "new",
       false},
      {"wrong checksum", false, true, true, {"verifying", "failed"}, "old", false},
      {"not runnable", true, false, true, {"verifying", "failed"}, "old", false},
      {"unhealthy",
       true,
       true,
       false,
       {"verifying", "applying", "health_check", "failed"},
       "old",
       true},
  };
  const std::string old_bytes = Read(binary_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(binary_, old_bytes);
    fs::remove(binary_.string() + ".prev");
    // The script that exits with 2 gets a correct checksum, so it passes the first check and fails
    // on the "--version" run.
    const fs::path next = NewBinary(c.runs ? "#!/bin/sh\necho v2\n" : "#!/bin/sh\nexit 2\n");
    healthy_ = c.healthy;
    auto m = Manager();
    // Stages arrive from the calling thread and, for the final one after a swap, from the health
    // task, so the list needs a lock.
    std::mutex mu;
    std::vector<std::string> stages;
    // The wrong sum must not be empty, since an empty one skips the check.
    const std::string sum = c.checksum_ok ? Sha256Hex(Read(next)) : std::string(64, '0');
    // A failed verification throws, while an unhealthy collector is found only later on the health
    // task and is reported through the stages alone. The comparison below covers both, so the
    // exception is dropped.
    try {
      m->Upgrade(next.string(), sum, [&](const std::string& stage, const std::string&, bool) {
        std::lock_guard lock(mu);
        stages.push_back(stage);
      });
    } catch (const Error&) {
    }
    // Must come before the locals go out of scope, as the callback refers to them. Once no task
    // runs, stages can be read without the lock.
    m->WaitForHealthTasksForTest();
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(Read(binary_), c.binary_after == "new" ? Read(next) : old_bytes);
    EXPECT_EQ(fs::exists(binary_.string() + ".prev"), c.backup_after);
    // Holds in all four cases, also where verification fails on a new manager whose state began as
    // "stopped".
    EXPECT_EQ(m->State(), "running");
    EXPECT_EQ(ModeOf(binary_), 0755u);
  }
  // An upper-case checksum never matches.
  auto m = Manager();
  const fs::path next = NewBinary("#!/bin/sh\necho v3\n");
  std::string upper = Sha256Hex(Read(next));
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // signed char could pass.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Error e = testing::ErrorOf([&] { m->Upgrade(next.string(), upper); });
  EXPECT_TRUE(std::string(e.what()).starts_with("checksum verification failed: checksum mismatch"))
      << e.what();
  // The rollback command puts the kept backup back (and keeps it); without one it fails.
  Write(binary_, "#!/bin/sh\necho broken\n");
  // The refused upgrade above stopped at verification, so the ".prev" file still holds the old
  // bytes from the unhealthy case.
  m->Rollback();
  EXPECT_EQ(Read(binary_), old_bytes);
  EXPECT_TRUE(fs::exists(binary_.string() + ".prev"));
  fs::remove(binary_.string() + ".prev");
  const Error none = testing::ErrorOf([&] { m->Rollback(); });
  EXPECT_EQ(std::string(none.what()), "no backup binary found at " + binary_.string() + ".prev");
}

}  // namespace
}  // namespace dovretan::agent::collector
