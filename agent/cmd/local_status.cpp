/*
 * Builds the two texts that a running agent gives to local queries: its status, one "key: value"
 * line per fact, and the collector's configuration files. The configuration text starts with the
 * main file and goes on with the rest of the set in sorted order, each passed through the secret
 * mask.
 */
#include "agent/cmd/local_status.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "common/secret_mask.h"
#include "common/time.h"

namespace dovretan::agent::cmd {
namespace {

namespace fs = std::filesystem;

// A file of the configuration directory is read up to this size.
constexpr std::streamsize kMaxFile = 4 << 20;

void AppendFile(std::string& out, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read at once, before another call can change it.
    std::error_code ec(errno, std::generic_category());
    out += "# " + path.string() + " (unreadable: " + ec.message() + ")\n";
    return;
  }
  std::string text(static_cast<size_t>(kMaxFile), '\0');
  in.read(text.data(), kMaxFile);
  text.resize(static_cast<size_t>(in.gcount()));
  // Peeking tells a full buffer from a longer file: exactly 4194304 bytes is not marked as cut,
  // one byte more is.
  const bool cut = in.peek() != std::char_traits<char>::eof();
  out += "# " + path.string() + (cut ? " (first 4 MiB)" : "") + "\n";
  out += MaskSecretSettings(text);
  // Keeps the next file's header on a line of its own.
  if (!text.empty() && text.back() != '\n') out += '\n';
}

}  // namespace

std::string StatusText(const StatusInfo& s) {
  std::string out;
  auto line = [&out](const std::string& key, const std::string& value) {
    out += key + ": " + value + "\n";
  };
  line("Agent", s.versionLine);
  line("Agent ID", s.agentId);
  line("Environment", s.environment);
  line("Server", s.serverUrl);
  line("Connection", s.connection);
  line("Stream", s.registered ? "registered" : "not registered");
  line("Config version", std::to_string(s.configVersion));
  line("Config hash", s.configHash.empty() ? "none" : s.configHash);
  if (s.collectorService.empty()) {
    line("Collector", "none (collector management disabled)");
  } else {
    line("Collector", (s.collectorType.empty() ? "unknown" : s.collectorType) + " (service " +
                          s.collectorService + ")");
  }
  line("Collector state", s.collectorState);
  // Must come first: the branches below look into the optional, which is empty until a heartbeat
  // has been sent.
  if (!s.collectorHealth) {
    line("Collector health", "unknown (no heartbeat yet)");
  } else if (s.collectorHealth->first) {
    line("Collector health", "healthy");
  } else {
    line("Collector health", "unhealthy: " + s.collectorHealth->second);
  }
  line("Uptime", FormatDuration(s.uptime));
  return out;
}

std::string ConfigText(const std::string& configPath) {
  if (configPath.empty()) return "no collector configuration path configured\n";
  const fs::path main(configPath);
  std::string out;
  AppendFile(out, main);
  // The other files of a pushed file set.
  std::vector<fs::path> set;
  std::error_code ec;
  const fs::path dir = main.has_parent_path() ? main.parent_path() : fs::path(".");
  // A directory that cannot be read ends the loop through ec, and the answer still holds the main
  // file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path() == main || !collector::IsGeneratedName(name)) continue;
    // Leaves out the backup and temporary copies, which are not part of the set in force.
    if (name.ends_with(".bak") || name.ends_with(".tmp")) continue;
    // Separate from ec, so an entry whose type cannot be read is skipped without ending the loop.
    std::error_code ftype;
    if (!it->is_regular_file(ftype)) continue;
    set.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes repeated answers comparable.
  std::sort(set.begin(), set.end());
  for (const auto& p : set) AppendFile(out, p);
  return out;
}

}  // namespace dovretan::agent::cmd
