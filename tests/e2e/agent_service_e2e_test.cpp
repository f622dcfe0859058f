// The agent as a service end to end: the local status socket asked by `status` and `config
// show`, `install`/`uninstall` of the systemd unit, and self-update through a command the relay
// injects, with the new build downloaded over https on loopback. Each agent runs on a fake host
// (tests/e2e/agent_host.h): its own mount namespace (with /run, /etc and /usr/bin of the test)
// and cgroup, and a stand-in systemctl; nothing outside the temporary directories changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/agent_unit.h"
#include "common/hash.h"
#include "tests/e2e/agent_host.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr char kSocket[] = "pelistrand-agent.sock";

// The agent program run as a command inside the mount namespace of the process pid.
CommandRun AgentCommandIn(pid_t pid, const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"--mount=/proc/" + std::to_string(pid) + "/ns/mnt", "--",
                               AgentBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return RunToEnd(dir, "/usr/bin/nsenter", all);
}

// The agent program run as a command on host (its namespace, mounts and stand-ins).
CommandRun AgentCommandOn(FakeHost& host, const EnrolledAgent& a, std::vector<std::string> args) {
  auto p = host.RunAgent(a, {.args = std::move(args)});
  CommandRun r;
  r.status = p->Wait(seconds(60));
  r.out = p->StdOut();
  r.err = p->StdErr();
  return r;
}

// The lines of an agent's standard error without their date prefix.
std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line.size() > 20 && line[4] == '/' ? line.substr(20) : line);
  }
  return out;
}

TEST(AgentServiceE2E, StatusAndConfigShowAskTheRunningAgent) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  RelayedAgent r = StartRelayed(s, host);
  ServerProcess& agent = *r.agent;
  ASSERT_TRUE(host.WaitStatus(true).is_object()) << agent.Output();
  const std::string pushed =
      "receivers:\n  otlp:\n    protocols:\n      grpc: {}\nexporters:\n  otlphttp:\n"
      "    endpoint: https://backend.example\n    headers:\n      api_key: hunter2\n"
      "  basicauth:\n    password: \"s3cret\"\n";
  ASSERT_EQ(r.relay
                ->Post("/push", {{"version", 3},
                                 {"config_hash", "c0ffee"},
                                 {"files", json{{"config.yaml", pushed}}}})
                .status,
            200);
  auto reports = r.relay->WaitFromAgent("config_report", 1);
  ASSERT_EQ(reports.size(), 1u) << agent.Output();
  ASSERT_EQ(reports[0]["status"], "applied");

  const CommandRun status = AgentCommandIn(agent.Pid(), host.Dir(), {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  for (const std::string& line : std::vector<std::string>{
           "Agent: pelistrand-agent ", "Agent ID: " + r.enrolled->id + "\n",
           "Connection: connected\n", "Stream: registered\n", "Config version: 3\n",
           "Config hash: c0ffee\n", "Collector: otelcol-contrib (service otelcol-contrib)\n",
           "Collector state: running\n", "Uptime: "}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
  EXPECT_TRUE(status.out.ends_with("\n") && !status.out.ends_with("\n\n")) << status.out;

  const CommandRun config = AgentCommandIn(agent.Pid(), host.Dir(), {"config", "show"});
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_EQ(config.out, "# /etc/otelcol-contrib/config.yaml\n" +
                            std::regex_replace(
                                std::regex_replace(pushed, std::regex("hunter2"), "\"••••••••\""),
                                std::regex("\"s3cret\""), "\"••••••••\""));
  EXPECT_EQ(config.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(config.out.find("s3cret"), std::string::npos);

  // The socket is the agent user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat((host.RunDir() / kSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // With the agent gone there is nobody to ask.
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
  EXPECT_FALSE(fs::exists(host.RunDir() / kSocket));
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"config", "show"}}) {
    const CommandRun none = AgentCommandOn(host, *r.enrolled, cmd);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: agent not running (socket: /var/run/pelistrand-agent.sock)\n");
  }
}

TEST(AgentServiceE2E, InstallWritesTheUnitOnceAndUninstallRemovesIt) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("");
  auto a = Enrol(s, "http://127.0.0.1:1/metrics");
  const fs::path unit = host.Dir() / "etc-upper/systemd/system/dovretan-agent.service";
  const std::string calls_file = (host.Dir() / "systemd/calls").string();
  auto calls = [&] { return ReadFile(calls_file); };

  const CommandRun missing = AgentCommandOn(host, *a, {"install"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(LogLines(missing.err),
            std::vector<std::string>{"Error: --config flag is required for install"});
  EXPECT_FALSE(fs::exists(unit));

  // A relative configuration path is stored absolute: the service starts elsewhere.
  const CommandRun install = AgentCommandOn(host, *a, {"install", "--config", "agent.yaml"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out,
            "Service dovretan-agent installed successfully.\n"
            "Start with: systemctl start dovretan-agent\n");
  const std::string program = fs::canonical(AgentBinary()).string();
  ASSERT_TRUE(fs::exists(unit)) << install.err;
  EXPECT_EQ(ReadFile(unit), AgentServiceUnit(program, a->config.string()));
  EXPECT_NE(ReadFile(unit).find("ExecStart=\"" + program + "\" --config \"" + a->config.string() +
                                "\"\n"),
            std::string::npos);
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_EQ(calls(), "daemon-reload daemon-reload\nenable dovretan-agent\n");

  const CommandRun again = AgentCommandOn(host, *a, {"install", "--config", "/elsewhere.yaml"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(LogLines(again.err),
            std::vector<std::string>{
                "Service dovretan-agent already exists. Run 'pelistrand-agent uninstall' first."});
  EXPECT_EQ(ReadFile(unit), AgentServiceUnit(program, a->config.string()));

  const CommandRun remove = AgentCommandOn(host, *a, {"uninstall"});
  EXPECT_EQ(remove.status, 0) << remove.err;
  EXPECT_EQ(remove.out, "Service dovretan-agent removed successfully.\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(calls().ends_with(
      "stop dovretan-agent\ndisable dovretan-agent\ndaemon-reload daemon-reload\n"))
      << calls();

  const CommandRun gone = AgentCommandOn(host, *a, {"uninstall"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(LogLines(gone.err),
            std::vector<std::string>{"Service dovretan-agent not found: stat "
                                     "/etc/systemd/system/dovretan-agent.service: No such file "
                                     "or directory"});
}

// ---- Self-update ----------------------------------------------------------------------------

TEST(AgentServiceE2E, SelfUpdateSwapsInTheNewBuildWhichConfirmsItself) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  Downloads dl(host);
  const fs::path bin = host.Dir() / "agent-bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "pelistrand-agent";
  fs::copy_file(AgentBinary(), exe);
  StampedAgent(dl.root / "agent-new", "9.9.9-e2e");
  const std::string new_sum = Sha256Hex(ReadFile(dl.root / "agent-new"));
  RelayedAgent r = StartRelayed(s, host, {.binary = exe.string()});
  ServerProcess& agent = *r.agent;
  Relay& relay = *r.relay;
  const json collector = host.WaitStatus(true);
  ASSERT_TRUE(collector.is_object()) << agent.Output();
  ASSERT_TRUE(WaitRegistrations(relay, 1));
  const std::string old_version = RegisteredVersions(relay)[0];
  const std::string old_bytes = ReadFile(exe);

  // Refusals change nothing and leave no file behind.
  struct Refusal {
    json params;
    std::string line;
  };
  const std::vector<Refusal> refusals = {
      {{{"url", dl.URL("missing")}, {"checksum", new_sum}},
       "Self-update failed: download failed: download returned HTTP 404"},
      {{{"url", dl.URL("agent-new")}, {"checksum", std::string(64, 'a')}},
       "Self-update failed: checksum verification: expected " + std::string(64, 'a') + ", got " +
           new_sum},
      {{{"url", dl.URL("agent-new")}},
       "Self-update failed: a SHA-256 checksum is required for self-update"},
      {{{"checksum", new_sum}}, "Self-update failed: missing url parameter"},
  };
  for (const auto& f : refusals) {
    relay.Command("self_update", f.params);
    EXPECT_TRUE(WaitLine(agent, f.line)) << agent.Output();
    EXPECT_EQ(Names(bin), std::vector<std::string>{"pelistrand-agent"});
    EXPECT_EQ(ReadFile(exe), old_bytes);
  }
  EXPECT_EQ(CountOf(agent.Output(), "Starting self-update: url="), 2u);  // two were downloaded

  relay.Command("self_update", {{"url", dl.URL("agent-new")}, {"checksum", new_sum}});
  for (const std::string& line : std::vector<std::string>{
           "Self-update requested: url=" + dl.URL("agent-new"),
           "Starting self-update: url=" + dl.URL("agent-new"), "Checksum verified: " + new_sum,
           "Current binary backed up to " + exe.string() + ".prev",
           std::string("Binary replaced, restarting agent via exec..."),
           std::string("pelistrand-agent 9.9.9-e2e (commit: "),
           std::string(
               "Started after a self-update; the update counts once a heartbeat is sent")}) {
    EXPECT_TRUE(WaitLine(agent, line)) << line << "\n" << agent.Output();
  }
  // The same process goes on as the new build and registers again with its version.
  ASSERT_TRUE(WaitRegistrations(relay, 2)) << agent.Output();
  EXPECT_EQ(RegisteredVersions(relay), (std::vector<std::string>{old_version, "9.9.9-e2e"}));
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(ReadFile(exe), ReadFile(dl.root / "agent-new"));
  EXPECT_EQ(ReadFile(exe.string() + ".prev"), old_bytes);
  // Until its first heartbeat, due one interval after its start, the marker says that the new
  // build has started; a loaded machine can let that heartbeat come before this look.
  const int marker = ::open((bin / ".pelistrand-update-pending").c_str(), O_RDONLY | O_CLOEXEC);
  if (marker >= 0) {
    struct stat st {};
    EXPECT_EQ(::fstat(marker, &st), 0);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    EXPECT_EQ(::read(marker, text.data(), text.size()), st.st_size);
    ::close(marker);
    EXPECT_EQ(text, exe.string() + ".prev\nstarted");
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    EXPECT_EQ(errno, ENOENT);
  }
  // Its first heartbeat confirms it: the marker goes.
  EXPECT_TRUE(WaitLine(agent, "Self-update confirmed: first heartbeat sent")) << agent.Output();
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"pelistrand-agent", "pelistrand-agent.prev"}));
  // The collector ran on through the update.
  EXPECT_EQ(host.Status()["pid"], collector["pid"]);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
}

TEST(AgentServiceE2E, ANewBuildThatExitsAtOnceIsRolledBack) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  Downloads dl(host);
  const fs::path bin = host.Dir() / "agent-bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "pelistrand-agent";
  fs::copy_file(AgentBinary(), exe);
  fs::copy_file(DOVRETAN_AGENT_BROKEN_BUILD, dl.root / "agent-broken");
  const std::string sum = Sha256Hex(ReadFile(dl.root / "agent-broken"));
  // A stand-in service manager with systemd's Restart=always: the agent runs as a service
  // (INVOCATION_ID set) and is started again each time it ends, a bounded number of times.
  const std::string manager =
      "trap 'kill $child 2>/dev/null; exit 0' TERM; n=0; while [ $n -lt 8 ]; do "
      "INVOCATION_ID=e2e \"$0\" \"$@\" & child=$!; wait $child; "
      "echo \"service manager: exited with status $?\"; n=$((n + 1)); sleep 0.2; done";
  RelayedAgent r = StartRelayed(
      s, host,
      {.binary = "/bin/sh", .args = {"-c", manager, exe.string(), "--config", "{config}"}});
  ServerProcess& agent = *r.agent;
  Relay& relay = *r.relay;
  ASSERT_TRUE(WaitRegistrations(relay, 1));
  const std::string old_version = RegisteredVersions(relay)[0];
  const std::string old_bytes = ReadFile(exe);

  relay.Command("self_update", {{"url", dl.URL("agent-broken")}, {"checksum", sum}});
  // The service ends after the swap; its manager starts the new build, which dies at once (its
  // first start marked the update), and again: that start finds the mark and rolls back.
  for (const std::string& line : std::vector<std::string>{
           std::string("Binary replaced, restarting agent via exec..."),
           "Exiting so that the service manager starts " + exe.string(),
           std::string("service manager: exited with status 0"),
           std::string("pelistrand-agent 9.9.9-broken"),
           std::string("Started after a self-update; the update counts once a heartbeat is sent"),
           std::string("service manager: exited with status 1"),
           "Previous self-update failed — rolling back from " + exe.string() + ".prev",
           "Rolling back agent binary from " + exe.string() + ".prev",
           std::string("Backup restored, restarting agent...")}) {
    EXPECT_TRUE(WaitLine(agent, line, 1, seconds(60))) << line << "\n" << agent.Output();
  }
  // The restored build comes back and registers with its own version.
  ASSERT_TRUE(WaitRegistrations(relay, 2)) << agent.Output();
  EXPECT_EQ(RegisteredVersions(relay), (std::vector<std::string>{old_version, old_version}));
  EXPECT_EQ(ReadFile(exe), old_bytes);
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"pelistrand-agent", "pelistrand-agent.prev"}));
  // Its second start rolled back and handed over before it could end by itself.
  EXPECT_EQ(CountOf(agent.Output(), "broken build: exiting at once"), 1u);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
}

}  // namespace
}  // namespace dovretan::e2e
