// The git settings' initialisation of a 10,000-file repository (100 directories of 100 files,
// one commit) through the real handler, git service and embedded store: both clones, the HEAD
// read and the settings write; against the baseline of the git command doing the same two
// single-branch clones of the same remote in the same run. The remote is a bare repository
// reached by file:// (both clients then talk to git's pack protocol, not hard links).
//
// Run from a build without sanitizers for figures; BENCH_DIR chooses the directory (default
// /tmp). Each iteration clones into fresh directories; removing them is not timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/internal/api/handlers/git_settings.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::abort();
  }
}

// The benchmark's directory with the bare remote, made once per process.
struct Remote {
  fs::path dir;
  std::string url;

  Remote() {
    const char* env = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(env != nullptr ? env : "/tmp") + "/git_init_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const fs::path seed = dir / "seed";
    for (int d = 0; d < kDirs; ++d) {
      const fs::path sub = seed / "collectors" / ("c" + std::to_string(d)) / "sources";
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::ofstream(sub / ("s" + std::to_string(f) + ".yaml"))
            << "sourceActivationId: s" << f << "\nsourceName: OTLP Input " << d << "-" << f
            << "\nsourceReceiverType: otlp\nsignalTypes:\n  - logs\n  - metrics\n";
      }
    }
    const std::string git =
        "git -c user.name=bench -c user.email=bench@example.com -C '" + seed.string() + "' ";
    Run("git init -q -b main '" + seed.string() + "'");
    Run(git + "add -A");
    Run(git + "commit -q -m fleet");
    Run("git init -q --bare -b main '" + (dir / "remote.git").string() + "'");
    Run(git + "push -q '" + (dir / "remote.git").string() + "' main");
    url = "file://" + (dir / "remote.git").string();
  }
  ~Remote() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Remote& SharedRemote() {
  static Remote remote;
  return remote;
}

void BM_InitializeThroughHandler(benchmark::State& state) {
  logging::Init("production", "error");
  Remote& remote = SharedRemote();
  const fs::path parent = remote.dir / "clones";
  auto store = store::bolt::NewBoltStore((remote.dir / "state.db").string(), {});
  gitops::GitService git({.allowLocalRemotes = true});
  api::handlers::GitSettingsHandler handler(
      *store, git, nullptr,
      {.working_clone_path = (parent / "working").string(),
       .production_clone_path = (parent / "production").string()});
  int pass = 0;
  for (auto _ : state) {
    models::GitSettingsDoc doc;
    doc.repoUrl = remote.url;
    doc.branch = "main";
    doc.workingClonePath = (parent / ("w" + std::to_string(pass))).string();
    doc.productionClonePath = (parent / ("p" + std::to_string(pass))).string();
    doc.status = "cloning";
    handler.RunInitialization(doc);
    state.PauseTiming();
    if (store->GitSettings().Get(Context::Background()).status != "ready") {
      state.SkipWithError("initialisation did not end ready");
      break;
    }
    fs::remove_all(doc.workingClonePath);
    fs::remove_all(doc.productionClonePath);
    ++pass;
    state.ResumeTiming();
  }
  state.counters["files"] = kDirs * kFilesPerDir;
}
BENCHMARK(BM_InitializeThroughHandler)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitCloneBaseline(benchmark::State& state) {
  Remote& remote = SharedRemote();
  const fs::path parent = remote.dir / "cli";
  int pass = 0;
  for (auto _ : state) {
    const fs::path w = parent / ("w" + std::to_string(pass));
    const fs::path p = parent / ("p" + std::to_string(pass));
    for (const fs::path& target : {w, p}) {
      Run("git clone -q --single-branch -b main '" + remote.url + "' '" + target.string() + "'");
    }
    state.PauseTiming();
    fs::remove_all(w);
    fs::remove_all(p);
    ++pass;
    state.ResumeTiming();
  }
  state.counters["files"] = kDirs * kFilesPerDir;
}
BENCHMARK(BM_GitCloneBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace dovretan::bench

BENCHMARK_MAIN();
