// The agent's collector management end to end: the real agent binary, detecting a collector
// installed in the upstream packages' locations, applies configuration pushes and runs the
// server's commands on it; the real server binary sees its reports. A relay of the agent stream
// (tests/peers/relay) sits between the two and injects what the server never sends itself.
//
// The agent runs on a fake host of its own (tests/e2e/agent_host.h): a mount namespace and
// cgroup, with a stand-in systemctl; nothing outside the temporary directory changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "common/hash.h"
#include "tests/e2e/agent_host.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

TEST(AgentCollectorE2E, PublishedConfigurationReachesTheCollector) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  RelayedAgent r = StartRelayed(s, host);
  ServerProcess& agent = *r.agent;
  const std::string id = r.enrolled->id;
  EXPECT_TRUE(WaitLine(agent,
                       "Auto-detected collector: otelcol-contrib (binary=/usr/bin/"
                       "otelcol-contrib, config=/etc/otelcol-contrib/config.yaml, "
                       "service=otelcol-contrib)"))
      << agent.Output();
  EXPECT_TRUE(WaitLine(agent, "Collector service otelcol-contrib started")) << agent.Output();
  const json first = host.WaitStatus(true);
  ASSERT_TRUE(first.is_object()) << agent.Output();
  EXPECT_EQ(first["configHash"], Sha256Hex("# installed\n"));
  EXPECT_EQ(first["build"], "v1");

  // The server's first contact writes the collector's default configuration; a publish makes
  // it deliverable. The publish's own push is held back by the relay, so the reapply is the
  // first one the agent gets.
  ASSERT_TRUE(s.process->WaitForOutput("Auto-push: bootstrapped default config"))
      << s.process->Output();
  ASSERT_EQ(r.relay->Post("/hold", {{"pushes", true}}).status, 200);
  HttpAnswer pub = s.api.Call("POST", "/api/v1/config-as-code/publish");
  ASSERT_LT(pub.status, 300) << pub.body;
  ASSERT_TRUE(r.relay->Process().WaitForOutput("\"held\":true")) << r.relay->Process().Output();
  ASSERT_EQ(r.relay->Post("/hold", {{"pushes", false}}).status, 200);

  HttpAnswer re = s.api.Call("POST", "/api/v1/collectors/" + id + "/config/reapply");
  ASSERT_LT(re.status, 300) << re.body;
  auto reports = r.relay->WaitFromAgent("config_report", 1);
  ASSERT_EQ(reports.size(), 1u) << agent.Output();
  EXPECT_EQ(reports[0]["status"], "applied") << agent.Output();
  const int version = reports[0]["version"];
  std::string pushed;
  for (const auto& l : r.relay->Lines()) {
    if (l["from"] == "server" && l["message"].contains("config_push") &&
        !l["message"]["config_push"].is_null() &&
        l["message"]["config_push"]["version"] == version) {
      pushed = l["message"]["config_push"]["files"]["config.yaml"];
    }
  }
  ASSERT_FALSE(pushed.empty()) << r.relay->Process().Output();
  EXPECT_TRUE(WaitLine(agent, "Config push received: v" + std::to_string(version) + " (1 files)"));
  EXPECT_TRUE(WaitLine(agent, "Wrote config file: /etc/otelcol-contrib/config.yaml"));
  EXPECT_TRUE(WaitLine(agent, "Config apply result: applied"));
  EXPECT_EQ(ReadFile(host.ConfigPath()), pushed);
  EXPECT_EQ(ModeOf(host.ConfigPath()), 0644u);  // the replaced file's
  EXPECT_EQ(ModeOf(host.EtcDir() / "config.yaml.bak"), 0600u);
  EXPECT_EQ(ReadFile(host.EtcDir() / "config.yaml.bak"), "# installed\n");
  // A new collector process runs the new configuration.
  const json second = host.WaitNewProcess(first["pid"]);
  EXPECT_EQ(second["configHash"], Sha256Hex(pushed)) << second;

  // The server's timeline and the heartbeat's echo follow.
  bool event = false;
  for (int i = 0; i < 200 && !event; ++i) {
    HttpAnswer ev = s.api.Call("GET", "/api/v1/collectors/" + id + "/events");
    for (const auto& e : Data(ev)) {
      if (e.value("type", "") == "config_applied" &&
          e.value("message", "") == "Config applied: v" + std::to_string(version)) {
        event = true;
      }
    }
    if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(event);
  bool echoed = false;
  for (size_t n = 1; n < 4 && !echoed; ++n) {
    auto beats = r.relay->WaitFromAgent("heartbeat", n, seconds(40));
    if (beats.size() >= n) echoed = beats[n - 1]["config_version"] == version;
  }
  EXPECT_TRUE(echoed) << r.relay->Process().StdOut();

  // The same push again changes nothing: no write, no restart, the same process.
  const std::string calls = host.Calls();
  re = s.api.Call("POST", "/api/v1/collectors/" + id + "/config/reapply");
  ASSERT_LT(re.status, 300) << re.body;
  reports = r.relay->WaitFromAgent("config_report", 2);
  ASSERT_EQ(reports.size(), 2u) << agent.Output();
  EXPECT_EQ(reports[1]["status"], "no_change");
  EXPECT_EQ(host.Calls(), calls);
  EXPECT_EQ(host.Status()["pid"], second["pid"]);

  // A stop signal stops the collector first.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
  EXPECT_NE(agent.Output().find("Stopping collector before agent exit..."), std::string::npos);
  EXPECT_TRUE(host.Calls().ends_with("stop otelcol-contrib\n")) << host.Calls();
  EXPECT_FALSE(host.WaitStatus(false).is_object());
}

// Names and contents of a directory's files.
std::map<std::string, std::string> Listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
  }
  return out;
}

TEST(AgentCollectorE2E, AlloyFileSetsReplaceTheGeneratedFilesOnly) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("alloy");
  const fs::path d = host.EtcDir();
  WriteFile(d / "base.alloy", "// old base\n");
  fs::permissions(d / "base.alloy", static_cast<fs::perms>(0604));
  WriteFile(d / "src_left.alloy.tmp", "left by a crash\n");
  WriteFile(d / "notes.txt", "mine\n");
  WriteFile(d / "custom.alloy", "// mine too\n");
  RelayedAgent r = StartRelayed(s, host);
  ServerProcess& agent = *r.agent;
  ASSERT_TRUE(WaitLine(agent, "Collector service alloy started")) << agent.Output();

  const json v1 = {{"config.alloy", "// main v1\n"},
                   {"base.alloy", "// base v1\n"},
                   {"route_a.alloy", "// route a\n"},
                   {"route_b.alloy", "// route b\n"}};
  r.relay->Push(1, v1);
  auto reports = r.relay->WaitFromAgent("config_report", 1);
  ASSERT_EQ(reports.size(), 1u) << agent.Output();
  EXPECT_EQ(reports[0]["status"], "applied");
  EXPECT_EQ(ModeOf(d / "base.alloy"), 0604u);     // kept
  EXPECT_EQ(ModeOf(d / "route_a.alloy"), 0640u);  // new
  EXPECT_EQ(ReadFile(d / "config.alloy.bak"), "// installed\n");

  // The next set lacks route_b: that generated file goes, nothing else of ours or others'.
  json v2 = v1;
  v2.erase("route_b.alloy");
  v2["base.alloy"] = "// base v2\n";
  r.relay->Push(2, v2);
  reports = r.relay->WaitFromAgent("config_report", 2);
  ASSERT_EQ(reports.size(), 2u) << agent.Output();
  EXPECT_EQ(reports[1]["status"], "applied");
  EXPECT_TRUE(WaitLine(agent, "Removed stale config file: route_b.alloy")) << agent.Output();
  const auto after = Listing(d);
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"config.alloy", "// main v1\n"},
                                                       {"config.alloy.bak", "// main v1\n"},
                                                       {"base.alloy", "// base v2\n"},
                                                       {"route_a.alloy", "// route a\n"},
                                                       {"src_left.alloy.tmp", "left by a crash\n"},
                                                       {"notes.txt", "mine\n"},
                                                       {"custom.alloy", "// mine too\n"}}));

  // A name that leaves the directory refuses the whole set.
  int version = 3;
  for (const char* bad : {"../x", "sub/route_c.alloy", ".."}) {
    json v = v2;
    v[bad] = "// escaped\n";
    r.relay->Push(version, v);
    reports = r.relay->WaitFromAgent("config_report", static_cast<size_t>(version));
    ASSERT_EQ(reports.size(), static_cast<size_t>(version)) << agent.Output();
    EXPECT_EQ(reports.back()["status"], "error") << bad;
    EXPECT_NE(reports.back()["message"].get<std::string>().find(bad), std::string::npos)
        << reports.back();
    ++version;
  }
  EXPECT_EQ(Listing(d), after);
  EXPECT_FALSE(fs::exists(host.Dir() / "etc-upper/x"));

  // An agent without a collector has nowhere to write.
  FakeHost bare("");
  RelayedAgent none = StartRelayed(s, bare);
  none.relay->Push(1, {{"config.yaml", "a: 1\n"}});
  auto refused = none.relay->WaitFromAgent("config_report", 1);
  ASSERT_EQ(refused.size(), 1u) << none.agent->Output();
  EXPECT_EQ(refused[0]["status"], "error");
  EXPECT_EQ(refused[0]["message"], "no collector configuration path configured");
  EXPECT_TRUE(
      WaitLine(*none.agent, "No collector configured or detected — collector management disabled"));
}

TEST(AgentCollectorE2E, CommandsActOnTheCollectorService) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  RelayedAgent r = StartRelayed(s, host);
  ServerProcess& agent = *r.agent;
  Relay& relay = *r.relay;
  const std::string id = r.enrolled->id;
  json running = host.WaitStatus(true);
  ASSERT_TRUE(running.is_object()) << agent.Output();

  relay.Command("stop");
  EXPECT_TRUE(WaitLine(agent, "Collector service otelcol-contrib stopped")) << agent.Output();
  EXPECT_FALSE(host.WaitStatus(false).is_object());
  relay.Command("start");
  EXPECT_TRUE(WaitLine(agent, "Collector service otelcol-contrib started", 2)) << agent.Output();
  running = host.WaitNewProcess(running["pid"]);
  ASSERT_TRUE(running.is_object());
  // Starting a running collector is success, and the same process goes on.
  relay.Command("start");
  EXPECT_TRUE(WaitLine(agent, "Collector service otelcol-contrib started", 3)) << agent.Output();
  EXPECT_EQ(host.Status()["pid"], running["pid"]);
  relay.Command("restart");
  EXPECT_TRUE(WaitLine(agent, "Collector service otelcol-contrib restarted")) << agent.Output();
  running = host.WaitNewProcess(running["pid"]);
  ASSERT_TRUE(running.is_object());
  EXPECT_EQ(host.Calls(),
            "start otelcol-contrib\nstop otelcol-contrib\nstart otelcol-contrib\n"
            "start otelcol-contrib\nrestart otelcol-contrib\n");

  // Commands outside the vocabulary are logged only.
  for (const char* type : {"Stop", "discover", "detect"}) {
    relay.Command(type, {{"url", "https://example.invalid/a"}});
    EXPECT_TRUE(WaitLine(agent, std::string("Unknown command: ") + type)) << agent.Output();
  }
  relay.Command("upgrade");
  auto cmd_reports = relay.WaitFromAgent("command_report", 1);
  ASSERT_EQ(cmd_reports.size(), 1u);
  EXPECT_EQ(cmd_reports[0], json({{"command", "upgrade"},
                                  {"stage", "failed"},
                                  {"message", "Missing binary_path parameter"},
                                  {"success", false}}));

  // The server's own scans reach the agent; the relay answers them with reports, which the
  // server's read-outs then show.
  for (const auto& [route, type, member] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"discovery", "discover", "discovery_report"},
           {"service-detection", "detect", "service_detection_report"}}) {
    HttpAnswer scan = s.api.Call("POST", "/api/v1/collectors/" + id + "/" + route + "/scan", "{}");
    ASSERT_EQ(scan.status, 200) << scan.body;
    EXPECT_TRUE(WaitLine(agent, "Executing command: " + type + " (params: map[])"));
    EXPECT_TRUE(WaitLine(agent, "Unknown command: " + type)) << agent.Output();
    ASSERT_EQ(
        relay
            .Post("/report",
                  {{member,
                    {{"hostname", "relay-" + type}, {"generated_at", "2026-12-19T17:00:00Z"}}}})
            .status,
        200);
    json got;
    for (int i = 0; i < 200; ++i) {
      got = Data(s.api.Call("GET", "/api/v1/collectors/" + id + "/" + route));
      if (got.value("hostname", "") == "relay-" + type) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got.value("hostname", ""), "relay-" + type) << got;
  }

  // A configuration the collector cannot be healthy with: applied, restarted, then warned.
  relay.Push(1, {{"config.yaml", "fake-collector: unhealthy\n"}});
  auto reports = relay.WaitFromAgent("config_report", 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "applied");
  EXPECT_TRUE(WaitLine(agent, "WARNING: Collector unhealthy after restart", 1, seconds(60)))
      << agent.Output();
  EXPECT_TRUE(WaitLine(agent, "Collector health check failed: metrics endpoint returned HTTP 503"));

  // Shutdown stops the collector and ends the agent's work, not its process.
  relay.Command("shutdown");
  EXPECT_TRUE(WaitLine(agent, "Shutdown requested by server"));
  EXPECT_FALSE(host.WaitStatus(false).is_object());
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
  EXPECT_EQ(agent.Output().find("Stopping collector before agent exit..."), std::string::npos);
}

TEST(AgentCollectorE2E, UpgradeVerifiesSwapsAndRollsBack) {
  SKIP_UNLESS_AVAILABLE();
  EnrolServer s;
  FakeHost host("otelcol-contrib");
  RelayedAgent r = StartRelayed(s, host);
  ServerProcess& agent = *r.agent;
  Relay& relay = *r.relay;
  ASSERT_TRUE(host.WaitStatus(true).is_object()) << agent.Output();
  const fs::path exe = host.UsrBin("otelcol-contrib");
  auto stages = [&](size_t from) {
    std::vector<std::string> out;
    auto all = relay.FromAgent("command_report");
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i]["stage"]);
    return out;
  };
  // Waits for the report that ends an upgrade begun after the first `from` reports.
  auto wait_end = [&](size_t from) {
    for (size_t n = from + 1; n < from + 8; ++n) {
      auto all = relay.WaitFromAgent("command_report", n, seconds(90));
      if (all.size() < n) return;
      const std::string st = all[n - 1]["stage"];
      if (st == "completed" || st == "failed") return;
    }
  };

  const fs::path v2 = host.Dir() / "otelcol-v2";
  WriteExecutable(v2, FakeHost::CollectorScript("v2", host.metrics_port));
  relay.Command("upgrade", {{"binary_path", v2.string()}, {"checksum", Sha256Hex(ReadFile(v2))}});
  wait_end(0);
  EXPECT_EQ(stages(0), (std::vector<std::string>{"downloading", "verifying", "applying",
                                                 "health_check", "completed"}))
      << agent.Output();
  EXPECT_EQ(relay.FromAgent("command_report").back()["success"], true);
  EXPECT_EQ(ReadFile(exe), ReadFile(v2));
  EXPECT_FALSE(fs::exists(exe.string() + ".prev"));
  EXPECT_EQ(host.WaitStatus(true)["build"], "v2");

  // A wrong checksum touches nothing.
  const fs::path v3 = host.Dir() / "otelcol-v3";
  WriteExecutable(v3, FakeHost::CollectorScript("v3", host.metrics_port));
  size_t from = relay.FromAgent("command_report").size();
  relay.Command("upgrade", {{"binary_path", v3.string()}, {"checksum", std::string(64, 'a')}});
  wait_end(from);
  EXPECT_EQ(stages(from), (std::vector<std::string>{"downloading", "verifying", "failed"}));
  EXPECT_EQ(ReadFile(exe), ReadFile(v2));

  // A new executable whose collector is not healthy (it listens elsewhere) is rolled back to
  // the original bytes.
  const fs::path bad = host.Dir() / "otelcol-bad";
  WriteExecutable(bad, FakeHost::CollectorScript("bad", FreePort()));
  from = relay.FromAgent("command_report").size();
  relay.Command("upgrade", {{"binary_path", bad.string()}, {"checksum", Sha256Hex(ReadFile(bad))}});
  wait_end(from);
  EXPECT_EQ(stages(from), (std::vector<std::string>{"downloading", "verifying", "applying",
                                                    "health_check", "failed"}));
  EXPECT_TRUE(WaitLine(agent, "Collector binary rolled back successfully")) << agent.Output();
  EXPECT_EQ(ReadFile(exe), ReadFile(v2));
  EXPECT_EQ(host.WaitStatus(true)["build"], "v2");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(seconds(30)), 0) << agent.Output();
}

}  // namespace
}  // namespace dovretan::e2e
