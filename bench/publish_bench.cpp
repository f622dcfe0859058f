// A publish of the benchmark fleet (bench/fleet_tree.h, 1,000 active agent collectors) with 100
// pending files in the working clone, through the real handler, git service, embedded store and
// push service, with no agent connected (every target ends "Agent not connected").
//
// Reported per publish: request_ms, the time until the publish request answered (local sync
// included); settled_s, the time until every push job is stored and every target settled.
// Run from a build without sanitizers for figures; BENCH_DIR chooses the directory (default
// /tmp, a real disk: the store's commits are fsync-bound).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench/fleet_tree.h"
#include "server/internal/api/handlers/config_code.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/grpc/push_service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Site {
  fs::path dir;
  std::unique_ptr<store::DataStore> store;
  gitops::GitService git;
  std::unique_ptr<grpc::Registry> registry = std::make_unique<grpc::Registry>();
  std::unique_ptr<grpc::PushService> pushes;
  std::unique_ptr<api::handlers::ConfigAsCodeHandler> handler;
  std::shared_ptr<api::Router> root = std::make_shared<api::Router>();
  api::RestConfig rest = api::NewRestConfig();
  std::atomic<int> failed_jobs{0};
  int pass = 0;

  explicit Site(int size) {
    const char* env = std::getenv("BENCH_DIR");
    std::string tmpl = std::string(env != nullptr ? env : "/tmp") + "/publish_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store = store::bolt::NewBoltStore((dir / "state.db").string(), {});
    const Context ctx = Context::Background();
    gitops::AutoInit(ctx, *store, (dir / "working").string(), (dir / "production").string());
    for (auto t : FleetTemplates()) store->ProcessorTemplates().Create(ctx, t);
    for (int i = 0; i < size; ++i) {
      models::Collector c;
      c.collectorId = FleetCollectorID(i);
      c.collectorType = "otelcol";
      c.managementMode = "agent";
      c.status = "offline";
      store->Collectors().Create(ctx, c);
    }
    WriteFleetTree(dir / "working", size, 0);
    git.Commit((dir / "working").string(), "fleet", "");
    git.LocalSync((dir / "working").string(), (dir / "production").string());
    pushes = std::make_unique<grpc::PushService>(*store, *registry,
                                                 grpc::PushServiceOptions{.retry_interval = {}});
    handler = std::make_unique<api::handlers::ConfigAsCodeHandler>(
        *store, git,
        api::handlers::ConfigAsCodeOptions{.push = [this](const Context& ctx, const std::string& id,
                                                          const configgen::GenerateResult& gen,
                                                          const std::string& by) {
          try {
            pushes->CreatePushJob(ctx, {id}, gen.Config, gen.Files, gen.Format, by);
          } catch (...) {
            ++failed_jobs;
            throw;
          }
        }});
    auto sub = root->Route("/publish");
    sub->Use([](api::Handler next) {
      return [next](api::Request& req, api::Response& res) {
        auto user = std::make_shared<api::middleware::UserClaims>();
        user->ID = "bench-user";
        api::middleware::SetUser(req, user);
        next(req, res);
      };
    });
    handler->RegisterPublish(*api::RegisterGroupAPI(sub, rest));
  }
  ~Site() {
    handler.reset();
    pushes.reset();
    store->Close(Context::Background());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // 100 pending files: the route files of 10 collectors, rewritten.
  void Pending() {
    ++pass;
    for (int i = 0; i < 10; ++i) WriteFleetRoutes(dir / "working", i * 7, pass);
  }

  int Publish() {
    api::Request req;
    req.msg.method(api::http::verb::post);
    req.msg.target("/publish");
    req.path = req.route_path = "/publish";
    api::Response res;
    root->Serve(req, res);
    return res.result_int();
  }
};

void BM_PublishFleet(benchmark::State& state) {
  logging::Init("production", "error");
  Site site(static_cast<int>(state.range(0)));
  double request_ms = 0;
  double settled_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    site.Pending();
    state.ResumeTiming();
    const auto start = Clock::now();
    const int status = site.Publish();
    const auto answered = Clock::now();
    site.handler->WaitIdle();
    site.pushes->WaitIdle();
    const auto settled = Clock::now();
    if (status != 200) state.SkipWithError("publish failed");
    request_ms += std::chrono::duration<double, std::milli>(answered - start).count();
    settled_s += std::chrono::duration<double>(settled - start).count();
    state.SetIterationTime(std::chrono::duration<double>(settled - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["request_ms"] = request_ms / n;
  state.counters["settled_s"] = settled_s / n;
  state.counters["failed_jobs"] = site.failed_jobs.load();
}
BENCHMARK(BM_PublishFleet)
    ->Arg(kFleetCollectors)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovretan::bench

BENCHMARK_MAIN();
