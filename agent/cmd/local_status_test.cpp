/*
 * Checks the text of the two local query answers by comparing StatusText and ConfigText with
 * literal output. The status test fills a StatusInfo by hand, so no agent or connection is
 * involved. The config test builds a directory of its own under the system's temporary path and
 * runs three cases against it: files present, main file gone, no path.
 */
#include "agent/cmd/local_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace dovretan::agent::cmd {
namespace {

namespace fs = std::filesystem;

TEST(LocalStatus, StatusShowsConnectionConfigurationAndCollector) {
  StatusInfo s;
  s.versionLine = "pelistrand-agent 1.2.3 (commit: abc, built: now)";
  s.agentId = "c1";
  s.environment = "e2e";
  s.serverUrl = "127.0.0.1:50051";
  s.connection = "connected";
  s.registered = true;
  s.configVersion = 7;
  s.configHash = "ab12";
  s.collectorService = "otelcol-contrib";
  s.collectorType = "otelcol-contrib";
  s.collectorState = "running";
  s.collectorHealth = std::make_pair(false, "metrics endpoint returned HTTP 503");
  // 75 seconds is 1 minute and 15 seconds, which the last line shows as "1m15s".
  s.uptime = std::chrono::seconds(75);
  EXPECT_EQ(StatusText(s),
            "Agent: pelistrand-agent 1.2.3 (commit: abc, built: now)\n"
            "Agent ID: c1\n"
            "Environment: e2e\n"
            "Server: 127.0.0.1:50051\n"
            "Connection: connected\n"
            "Stream: registered\n"
            "Config version: 7\n"
            "Config hash: ab12\n"
            "Collector: otelcol-contrib (service otelcol-contrib)\n"
            "Collector state: running\n"
            "Collector health: unhealthy: metrics endpoint returned HTTP 503\n"
            "Uptime: 1m15s\n");
  // Fields left at their defaults exercise the fallback wordings: an empty hash, no collector
  // service and no heartbeat yet.
  StatusInfo bare;
  bare.connection = "disconnected";
  bare.collectorState = "stopped";
  const std::string text = StatusText(bare);
  for (const char* line : {"Stream: not registered\n", "Config version: 0\n", "Config hash: none\n",
                           "Collector: none (collector management disabled)\n",
                           "Collector health: unknown (no heartbeat yet)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(LocalStatus, ConfigShowsTheFilesInEffectWithSecretsMasked) {
  const fs::path dir =
      fs::temp_directory_path() / ("agent-config-show-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  write("config.alloy", "prometheus.remote_write \"x\" {\n  password = \"hunter2\"\n}\n");
  // This text has no final newline, yet the answer below ends with one.
  write("route_a.alloy", "otelcol.auth.bearer \"b\" {\n  token = \"s3cret\"\n}");
  write("base.alloy", "// base\n");
  write("config.alloy.bak", "password = \"old\"\n");
  write("notes.txt", "password: mine\n");
  const std::string main = (dir / "config.alloy").string();
  // The main file comes first and the others follow in name order, without the .bak and .txt
  // files. A secret of seven letters and one of six both become eight dots, so the mask does not
  // show the length.
  EXPECT_EQ(ConfigText(main),
            "# " + main + "\nprometheus.remote_write \"x\" {\n  password = \"••••••••\"\n}\n" +
                "# " + (dir / "base.alloy").string() + "\n// base\n" + "# " +
                (dir / "route_a.alloy").string() +
                "\notelcol.auth.bearer \"b\" {\n  token = \"••••••••\"\n}\n");
  fs::remove(dir / "config.alloy");
  // rfind with position 0 tests for a prefix, because text about the remaining files may follow.
  EXPECT_EQ(ConfigText(main).rfind("# " + main + " (unreadable: No such file or directory)\n", 0),
            0u);
  EXPECT_EQ(ConfigText(""), "no collector configuration path configured\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::agent::cmd
