// Applying a 30-file Alloy set with the agent's configuration manager (without the restart),
// against a raw loop that writes the same files through a temporary file and a rename each, in
// the same run. Each iteration alternates between two sets of the same names, so every apply
// really writes (no "no_change"). The manager's cost above the loop is its name checks, the
// set's hash, keeping the replaced files' modes, the backup of the configuration file, the
// directory listing of the stale-file clean-up and a log line per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "agent/internal/collector/collector.h"
#include "agent/internal/logging/logging.h"

namespace dovretan {
namespace {

namespace fs = std::filesystem;

// Thirty generated Alloy files of a few KiB each, as a collector with a dozen routes gets them.
agent::collector::FileSet Set(char variant) {
  agent::collector::FileSet set;
  auto body = [&](const std::string& name) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
      text += "// " + name + " " + variant + " line " + std::to_string(i) +
              " otelcol.processor.batch \"default\" { output { traces = [] } }\n";
    }
    return text;
  };
  set["base.alloy"] = body("base");
  set["config.alloy"] = body("config");
  for (int i = 0; i < 12; ++i) set["route_" + std::to_string(i) + ".alloy"] = body("route");
  for (int i = 0; i < 8; ++i) set["src_" + std::to_string(i) + ".alloy"] = body("src");
  for (int i = 0; i < 8; ++i) set["output_dst_" + std::to_string(i) + ".alloy"] = body("dst");
  return set;
}

struct Dir {
  Dir() {
    path =
        fs::temp_directory_path() / ("agent-apply-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    // The per-file log lines are part of the cost; where they go is not.
    agent::logging::SetOutputFile("/dev/null");
  }
  ~Dir() {
    agent::logging::CloseOutputFile();
    fs::remove_all(path);
  }
  fs::path path;
};

void BM_ApplyAlloySet(benchmark::State& state) {
  Dir d;
  const auto a = Set('a'), b = Set('b');
  const std::string cfg = (d.path / "config.alloy").string();
  agent::collector::ConfigManager m(cfg, cfg + ".bak", "", nullptr);
  m.Init();
  bool flip = false;
  for (auto _ : state) {
    const std::string r = m.ApplyWithFiles("", flip ? a : b);
    if (r != "applied") state.SkipWithError("not applied");
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * 30);
}

void BM_RawWriteRenameLoop(benchmark::State& state) {
  Dir d;
  const auto a = Set('a'), b = Set('b');
  bool flip = false;
  for (auto _ : state) {
    for (const auto& [name, content] : flip ? a : b) {
      const std::string path = (d.path / name).string();
      const std::string tmp = (d.path / (".config-raw-" + name + ".tmp")).string();
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
      if (fd < 0 ||
          ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
      if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename failed");
    }
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * 30);
}

BENCHMARK(BM_ApplyAlloySet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawWriteRenameLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
