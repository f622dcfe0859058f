/*
 * Turns a YAML file into a complete Config. Load reads the whole file, has Parse copy the known
 * keys over the struct's defaults, insists on server.url, then lets the detector fill in the
 * collector and picks a metrics address. That order matters: detection depends on the service name
 * from the file, and the default address depends on the collector kind, which detection may have
 * replaced.
 */
#include "agent/internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/error.h"

namespace dovretan::agent::config {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError("reading config file " + path + ": open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ErrnoError("reading config file " + path + ": read " + path, errno);
  return text.str();
}

// Sets *out from section[key] when the key holds a scalar; null keeps the default.
void Text(const YAML::Node& section, const char* name, const char* key, std::string* out) {
  const YAML::Node v = section[key];
  // A key without a value is null and keeps the default, while a quoted empty string is a scalar
  // and replaces it.
  if (!v.IsDefined() || v.IsNull()) return;
  if (!v.IsScalar()) {
    throw Error::InvalidArgument(std::string("line ") + std::to_string(v.Mark().line + 1) + ": " +
                                 name + "." + key + " must be a text");
  }
  *out = v.Scalar();
}

YAML::Node Section(const YAML::Node& root, const char* name) {
  const YAML::Node s = root[name];
  // An absent section becomes a null node, in which Text finds no keys, so the defaults stay.
  if (!s.IsDefined() || s.IsNull()) return YAML::Node();
  if (!s.IsMap()) {
    throw Error::InvalidArgument(std::string("line ") + std::to_string(s.Mark().line + 1) + ": " +
                                 name + " must be a mapping");
  }
  return s;
}

void Parse(const std::string& text, Config* cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw Error::InvalidArgument(e.what());
  }
  if (!root.IsDefined() || root.IsNull()) return;  // an empty file
  if (!root.IsMap()) throw Error::InvalidArgument("the file must hold a mapping");
  if (auto s = Section(root, "server"); s) Text(s, "server", "url", &cfg->server.url);
  if (auto s = Section(root, "agent"); s) {
    Text(s, "agent", "id", &cfg->agent.id);
    Text(s, "agent", "environment", &cfg->agent.environment);
  }
  if (auto s = Section(root, "certificates"); s) {
    Text(s, "certificates", "caCertPath", &cfg->certificates.caCertPath);
    Text(s, "certificates", "clientCertPath", &cfg->certificates.clientCertPath);
    Text(s, "certificates", "clientKeyPath", &cfg->certificates.clientKeyPath);
  }
  if (auto s = Section(root, "collector"); s) {
    Text(s, "collector", "binaryPath", &cfg->collector.binaryPath);
    Text(s, "collector", "configPath", &cfg->collector.configPath);
    Text(s, "collector", "serviceName", &cfg->collector.serviceName);
    Text(s, "collector", "collectorType", &cfg->collector.collectorType);
    Text(s, "collector", "metricsUrl", &cfg->collector.metricsUrl);
  }
  if (auto s = Section(root, "logging"); s) {
    Text(s, "logging", "level", &cfg->logging.level);
    Text(s, "logging", "file", &cfg->logging.file);
  }
}

}  // namespace

Config Load(const std::string& path, const Detector& detect) {
  const std::string text = ReadFile(path);
  Config cfg;
  // ReadFile stays outside this try so that its errors keep their own prefix and errno code.
  try {
    Parse(text, &cfg);
  } catch (const Error& e) {
    throw e.Wrap("parsing config file");
  }
  if (cfg.server.url.empty()) throw Error::InvalidArgument("server.url is required in config");
  // A service name in the file turns detection off. Otherwise the four detected values are taken
  // together, so a binary path from the file is not mixed with a detected service.
  if (cfg.collector.serviceName.empty() && detect) {
    if (auto found = detect()) {
      cfg.collector.binaryPath = found->binaryPath;
      cfg.collector.configPath = found->configPath;
      cfg.collector.serviceName = found->serviceName;
      cfg.collector.collectorType = found->name;
    }
  }
  if (cfg.collector.metricsUrl.empty()) {
    cfg.collector.metricsUrl =
        cfg.collector.collectorType == "alloy" ? kAlloyMetricsURL : kOtelMetricsURL;
  }
  return cfg;
}

}  // namespace dovretan::agent::config
