// The agent's configuration: one YAML file with the sections server, agent, certificates,
// collector and logging; every value is a text. Loaded once at start-up and then shared,
// unchanged and without locking, by every component.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dovretan::agent::config {

struct ServerConfig {
  std::string url;  // the server's gRPC address, host:port or a URL (required)
};

struct AgentConfig {
  std::string id;                          // the collector id issued at enrolment
  std::string environment = "production";  // sent at registration
};

struct CertificateConfig {
  std::string caCertPath;
  std::string clientCertPath;
  std::string clientKeyPath;
};

struct CollectorConfig {
  std::string binaryPath;
  std::string configPath;
  std::string serviceName;  // empty: collector management is off
  std::string collectorType;
  std::string metricsUrl;  // never empty after Load
};

struct LoggingConfig {
  std::string level = "info";  // read and defaulted; the log has no levels
  std::string file;            // when set, the log file
};

struct Config {
  ServerConfig server;
  AgentConfig agent;
  CertificateConfig certificates;
  CollectorConfig collector;
  LoggingConfig logging;
};

// What collector detection found on the host.
struct DetectedCollector {
  std::string binaryPath;
  std::string configPath;
  std::string serviceName;
  std::string name;  // the collector kind, becomes collector.collectorType
};

// Looks for an installed collector; an empty optional when there is none.
using Detector = std::function<std::optional<DetectedCollector>()>;

// The metrics endpoints a collector kind gets by default.
inline constexpr const char* kAlloyMetricsURL = "http://localhost:12345/metrics";
inline constexpr const char* kOtelMetricsURL = "http://localhost:8888/metrics";

// Reads and completes the configuration at path. Keys the record doesn't know are ignored; a
// key given in the file replaces its default (a key left empty in YAML keeps it). When
// collector.serviceName is empty and detect finds a collector, the detected binary path,
// configuration path, service name and kind replace the file's. An empty collector.metricsUrl
// becomes the Alloy default when collector.collectorType is exactly "alloy", else the
// OpenTelemetry Collector default.
// Throws dovretan::Error: "reading config file <path>: <cause>" (the file's errno code),
// "parsing config file: <cause>" (kInvalidArgument; also for a text key given a list or a
// mapping), "server.url is required in config" (kInvalidArgument).
Config Load(const std::string& path, const Detector& detect = nullptr);

}  // namespace dovretan::agent::config
