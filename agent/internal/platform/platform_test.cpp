/*
 * Runs the platform layer against the real machine: host figures are compared with what sysconf,
 * statvfs and gethostname report, and tools are started as real child processes. The fixture gives
 * its tests a temporary directory that is removed afterwards, in which small shell scripts play
 * the part of outside programs such as systemctl. Such a script logs its arguments and picks its
 * exit status from them, so a test can check both the command line sent and the error made from
 * the answer. Failures are compared by error code through helpers that run a lambda.
 */
#include "agent/internal/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/error.h"
#include "common/testing.h"

namespace dovretan::agent::platform {
namespace {

TEST(Platform, HostStatisticsReadTheSystem) {
  auto stats = NewHostStats();
  const auto cpu = stats->CPU();
  ASSERT_TRUE(cpu.has_value());
  EXPECT_GT(cpu->total, 0u);
  EXPECT_LE(cpu->busy, cpu->total);
  const auto mem = stats->Memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->total, mem->available);
  const double phys = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  // The margin is one percent either way: with 16 GiB of physical pages the reported total may
  // differ by about 164 MiB.
  EXPECT_NEAR(static_cast<double>(mem->total), phys, phys * 0.01);
  const auto net = stats->Network();
  ASSERT_TRUE(net.has_value());  // loopback at least
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  const auto used = stats->UsedDiskBytes("/");
  ASSERT_TRUE(used.has_value());
  // f_bfree also counts the free blocks reserved for root, so these do not appear as used. The two
  // readings are taken at different moments, hence the margin; its extra 1 keeps it above zero
  // when nothing is used.
  const double want = static_cast<double>(st.f_blocks - st.f_bfree) * st.f_frsize;
  EXPECT_NEAR(static_cast<double>(*used), want, want * 0.01 + 1);
  EXPECT_FALSE(stats->UsedDiskBytes("/no/such/volume").has_value());
}

TEST(Platform, HostNameAndRoots) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(HostName().value_or(""), buf);
  EXPECT_NE(SystemRootCertificatesPEM().find("BEGIN CERTIFICATE"), std::string::npos);
  // Holds only while the test itself is not started as a service.
  EXPECT_FALSE(UnderServiceManager());
}

}  // namespace
}  // namespace dovretan::agent::platform

namespace dovretan::agent::platform {
namespace {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs that share the temporary directory apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("agent-platform-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
    // script still open for writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(TempDirTest, RunToolOutputsExitStatusAndTimeLimit) {
  const std::string sh = Script("t.sh", "echo out; echo err >&2; exit 3\n");
  ToolResult r = RunTool(sh, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 3);
  // Both streams of the tool arrive in one string, in the order written.
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_FALSE(r.timedOut);

  // Arguments reach the tool as they are, without a shell.
  r = RunTool("/bin/echo", {"a b", "$HOME", ";", "-n"}, std::chrono::seconds(20));
  // The -n comes last, where echo prints it instead of taking it as an option.
  EXPECT_EQ(r.output, "a b $HOME ; -n\n");

  const auto start = std::chrono::steady_clock::now();
  r = RunTool("/bin/sleep", {"30"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  // Far below the 30 seconds of the sleep, so passing shows that the tool was ended and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(
      testing::CodeOf([&] { RunTool((dir_ / "none").string(), {}, std::chrono::seconds(1)); }),
      Code::kNotFound);
}

TEST_F(TempDirTest, ServiceControlCallsTheToolWithTheNameAfterTheOptions) {
  const std::string log = (dir_ / "calls").string();
  // The empty loop leaves the last argument, the service name, in n. All arguments are logged
  // before the answer is chosen, so failing calls are logged too. For the name slow, exec puts
  // sleep in the shell's place, so ending the tool's process ends the sleep as well.
  const std::string tool =
      Script("systemctl", "for n; do :; done\necho \"$@\" >> " + log +
                              "\ncase \"$1 $n\" in\n"
                              "  'start broken') echo 'Job failed.' >&2; exit 1 ;;\n"
                              "  'is-active on') exit 0 ;;\n"
                              "  'is-active '*) exit 3 ;;\nesac\n"
                              "[ \"$n\" = slow ] && exec sleep 30\nexit 0\n");
  auto sc = NewServiceControl(std::chrono::milliseconds(500), tool);
  sc->Start("otelcol");
  // A name with a leading dash must come after the "--", or the tool would read it as an option.
  sc->Stop("-otelcol");
  sc->Restart("otelcol");
  sc->Kill("otelcol");
  EXPECT_TRUE(sc->IsRunning("on"));
  EXPECT_FALSE(sc->IsRunning("off"));
  const Error e = testing::ErrorOf([&] { sc->Start("broken"); });
  EXPECT_EQ(e.code(), Code::kUnavailable);
  // The message joins the tool's file name, the verb, the service, the exit status and the tool's
  // output without its line break.
  EXPECT_EQ(std::string(e.what()), "systemctl start broken: exit status 1: Job failed.");
  EXPECT_EQ(testing::CodeOf([&] { sc->Start("slow"); }), Code::kDeadlineExceeded);
  std::ifstream in(log);
  std::string calls((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(calls,
            "start -- otelcol\nstop -- -otelcol\nrestart -- otelcol\n"
            "kill --signal=SIGKILL -- otelcol\nis-active --quiet -- on\nis-active --quiet -- "
            "off\nstart -- broken\nstart -- slow\n");
}

TEST_F(TempDirTest, ExecutableSwapKeepsTheBackup) {
  EXPECT_TRUE(ExecutablePath().ends_with("dovretan_agent_platform_test")) << ExecutablePath();
  const std::string cur = (dir_ / "agent").string(), next = (dir_ / "agent.new").string(),
                    prev = (dir_ / "agent.prev").string();
  std::ofstream(cur) << "old";
  std::ofstream(next) << "new";
  SwapExecutable(cur, next, prev);
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(cur), "new");
  EXPECT_EQ(read(prev), "old");
  // A missing replacement leaves the current program in place.
  EXPECT_EQ(testing::CodeOf([&] { SwapExecutable(cur, next, prev); }), Code::kNotFound);
  // The first swap moved agent.new away, so the second one had nothing to install.
  EXPECT_EQ(read(cur), "new");
}

}  // namespace
}  // namespace dovretan::agent::platform
