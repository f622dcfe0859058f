/*
 * Exercises Load through real files: each test writes YAML into a temporary directory, calls Load
 * with or without a detector, and checks the returned Config or the thrown Error. The tests cover
 * defaults, the interplay of collector keys with detection, keys from several sections, and error
 * codes with their messages. The two table tests run their inputs through one loop, so a new case
 * usually needs only a new row.
 */
#include "agent/internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/error.h"
#include "common/testing.h"

namespace dovretan::agent::config {
namespace {

// Gives each test a fresh directory and removes it afterwards. The random number in the name keeps
// test processes running at the same time apart.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agent-config-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    const auto p = dir_ / "agent.yaml";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // Load opens the path. A second Write in the same test truncates the same file, which the
    // table loops rely on.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

const DetectedCollector kFound{"/usr/bin/otelcol", "/etc/otelcol/config.yaml", "otelcol",
                               "otelcol"};

TEST_F(ConfigFile, OnlyServerURLGetsTheDefaults) {
  // Counts detector calls, because a detector that finds nothing and one that is not called leave
  // the same Config.
  int detections = 0;
  // The environment key has no value, so YAML reads it as null and the default must survive.
  Config c = Load(Write("server:\n  url: grpc.example:50051\nagent:\n  environment:\n"), [&] {
    ++detections;
    return std::optional<DetectedCollector>();
  });
  EXPECT_EQ(detections, 1);
  EXPECT_EQ(c.server.url, "grpc.example:50051");
  EXPECT_EQ(c.agent.environment, "production");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.collector.serviceName, "");
  EXPECT_EQ(c.collector.metricsUrl, "http://localhost:8888/metrics");
}

TEST_F(ConfigFile, CollectorKeysAndDetection) {
  struct Case {
    const char* name;
    std::string collector;  // the file's collector section
    bool detected;          // whether the detector finds kFound
    Config want;            // only collector and agent.environment compared
  };
  auto col = [](std::string bin, std::string conf, std::string svc, std::string type,
                std::string url) {
    Config c;
    // Filled by position, so the arguments must follow the field order of CollectorConfig.
    c.collector = {bin, conf, svc, type, url};
    return c;
  };
  const std::vector<Case> cases = {
      {"service set: no detection, the file's values",
       "  serviceName: mysvc\n  binaryPath: /opt/c\n  configPath: /opt/c.yaml\n"
       "  collectorType: alloy\n",
       true, col("/opt/c", "/opt/c.yaml", "mysvc", "alloy", "http://localhost:12345/metrics")},
      {"detected values replace the file's",
       "  binaryPath: /opt/c\n  configPath: /opt/c.yaml\n  collectorType: alloy\n", true,
       col("/usr/bin/otelcol", "/etc/otelcol/config.yaml", "otelcol", "otelcol",
           "http://localhost:8888/metrics")},
      {"nothing detected keeps the file's", "  binaryPath: /opt/c\n  collectorType: alloy\n", false,
       col("/opt/c", "", "", "alloy", "http://localhost:12345/metrics")},
      {"only lower-case alloy gets the Alloy port", "  collectorType: Alloy\n", false,
       col("", "", "", "Alloy", "http://localhost:8888/metrics")},
      {"an explicit metrics address stays",
       "  collectorType: alloy\n  metricsUrl: http://10.1.1.1:9/m\n", false,
       col("", "", "", "alloy", "http://10.1.1.1:9/m")},
      {"an empty key keeps its default", "  collectorType:\n", false,
       col("", "", "", "", "http://localhost:8888/metrics")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // server.url is there only to pass the required-key check, and the extra section shows that
    // unlisted keys are ignored.
    Config got =
        Load(Write("server:\n  url: h:1\ncollector:\n" + c.collector + "unknown:\n  key: 1\n"),
             [&] { return c.detected ? std::optional(kFound) : std::nullopt; });
    EXPECT_EQ(got.collector.binaryPath, c.want.collector.binaryPath);
    EXPECT_EQ(got.collector.configPath, c.want.collector.configPath);
    EXPECT_EQ(got.collector.serviceName, c.want.collector.serviceName);
    EXPECT_EQ(got.collector.collectorType, c.want.collector.collectorType);
    EXPECT_EQ(got.collector.metricsUrl, c.want.collector.metricsUrl);
  }
}

TEST_F(ConfigFile, AllKeysAreRead) {
  // No detector is passed, so Load also has to skip detection although the service name is empty.
  Config c = Load(Write(R"(server: {url: "https://dv.example"}
agent: {id: abc, environment: staging}
certificates: {caCertPath: /c/ca.crt, clientCertPath: /c/client.crt, clientKeyPath: /c/client.key}
logging: {level: debug, file: /var/log/a.log}
)"));
  EXPECT_EQ(c.agent.id, "abc");
  EXPECT_EQ(c.agent.environment, "staging");
  EXPECT_EQ(c.certificates.caCertPath, "/c/ca.crt");
  EXPECT_EQ(c.certificates.clientCertPath, "/c/client.crt");
  EXPECT_EQ(c.certificates.clientKeyPath, "/c/client.key");
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_EQ(c.logging.file, "/var/log/a.log");
}

TEST_F(ConfigFile, Errors) {
  struct Case {
    std::string text;
    // Only the start is compared, since the rest of a syntax error comes from yaml-cpp.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"agent:\n  id: x\n", "server.url is required in config"},
      {"", "server.url is required in config"},
      {"server: [1, 2\n", "parsing config file: "},
      {"server:\n  url: [a, b]\n", "parsing config file: line 2: server.url must be a text"},
      {"server: text\n", "parsing config file: line 1: server must be a mapping"},
      {"- a\n- b\n", "parsing config file: the file must hold a mapping"},
      {std::string(5000, '[') + "\n", "parsing config file: "},
  };
  for (const Case& c : cases) {
    const Error e = testing::ErrorOf([&] { Load(Write(c.text)); });
    EXPECT_EQ(e.code(), Code::kInvalidArgument) << c.text.substr(0, 40);
    EXPECT_TRUE(std::string(e.what()).starts_with(c.want_prefix)) << e.what();
  }
  // The directory exists but this file was not written, so the open fails with ENOENT, which must
  // map to kNotFound.
  const std::string missing = (dir_ / "nope.yaml").string();
  const Error e = testing::ErrorOf([&] { Load(missing); });
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_EQ(std::string(e.what()),
            "reading config file " + missing + ": open " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace dovretan::agent::config
