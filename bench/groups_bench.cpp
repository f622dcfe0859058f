// Reading one collector group with 1,000 members: GET "/{id}" of the collector-groups routes
// served through the router, over a real embedded store holding the 1,000 collector records and
// a real working tree holding the group file.
//
// Counters: p50 and p95 latency of one request in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/hash.h"
#include "server/internal/api/handlers/groups.h"
#include "server/internal/api/router.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;
// Fills a temporary store and working tree, then calls the router directly in a loop, so no socket
// or HTTP parsing is in the figures. The collector ids tie the two halves together: each goes into
// a store record and into the group's member list. Latencies are gathered by hand for the
// percentiles, and the directory is deleted at the end.
constexpr int kMembers = 1000;

void BM_GetGroupWithMembers(benchmark::State& state) {
  logging::Init("production", "error");
  // The random suffix gives each run its own directory.
  const fs::path dir = fs::temp_directory_path() / ("groups-bench-" + RandomHex(6));
  fs::create_directories(dir / "tree");
  auto ds = store::bolt::NewBoltStore((dir / "state.db").string(), {});
  gitops::YAMLService yaml((dir / "tree").string());
  const Context ctx = Context::Background();
  gitops::Value::List members;
  for (int i = 0; i < kMembers; ++i) {
    models::Collector c;
    c.collectorId = "collector-" + std::to_string(i);
    c.name = c.collectorId;
    c.hostname = "host-" + std::to_string(i);
    c.status = "healthy";
    ds->Collectors().Create(ctx, c);
    members.emplace_back(c.collectorId);
  }
  gitops::Value::Map group{{"name", "fleet"}, {"collectorIds", members}};
  const std::string id = yaml.CreateGroup(group);
  GroupsHandler handler(*ds, yaml);
  auto router = std::make_shared<Router>();
  handler.Routes(*router);

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    Request req;
    req.msg.method(http::verb::get);
    // Both paths are filled in by hand and carry no API prefix, because the group routes sit at
    // the root of this router.
    req.path = req.route_path = "/" + id;
    Response res;
    // This clock covers Serve alone; the benchmark's own time per iteration also includes building
    // the request and parsing the answer.
    auto start = std::chrono::steady_clock::now();
    router->Serve(req, res);
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    // The body is parsed only after a 200.
    if (res.result_int() != 200 ||
        nlohmann::json::parse(res.body())["data"]["collectors"].size() != kMembers) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // After a full run of 200 samples, p50 is element 100 and p95 element 190 of the sorted list.
  if (!latencies_ms.empty()) {
    state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p95_ms"] = latencies_ms[latencies_ms.size() * 95 / 100];
  }
  // The store is closed before the directory holding its file is removed.
  ds->Close(ctx);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_GetGroupWithMembers)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace dovretan::api::handlers

BENCHMARK_MAIN();
