// Embedded store benchmarks on a real file (durable commits). Run from a release build:
//   ninja -C build-rel dovretan_store_bench && build-rel/bench/dovretan_store_bench
// The file lives in $DOVRETAN_BENCH_DIR (default /var/tmp; a tmpfs such as /dev/shm takes the
// disk's flush out and leaves the CPU cost). Multi-threaded variants show the writer queue
// sharing commits between callers; p50_ms/p99_ms are the per-call latencies over all threads.
// The BM_Raw* benchmarks are the yardsticks: the same writes made straight through LMDB. A disk's
// flush time can swing by half within seconds, so compare the medians of interleaved repetitions:
//   --benchmark_filter='BM_Heartbeat/.*threads:(8|256)$|BM_RawLmdbPut256'
//   --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "bench/store_data.h"
#include "server/internal/logging/logging.h"
#include "server/internal/seeds/seeds.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {
namespace {

using bench::MakeBenchDir;
using bench::MakeCollector;
using bench::MakeThroughputBatch;

// One store per benchmark, shared by its threads; removed when the benchmark ends.
class BenchStore {
 public:
  BenchStore() {
    dir_ = MakeBenchDir("store_bench");
    store_ = NewBoltStore(dir_ + "/state.db", {WithExpiryInterval(Duration::zero())});
  }
  ~BenchStore() {
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }
  BoltStore& get() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<BoltStore> store_;
};

// One store per benchmark function, opened (and filled) by the first thread of its first run and
// kept for the later runs Google Benchmark makes; removed at exit.
std::mutex g_mu;
std::map<std::string, std::unique_ptr<BenchStore>> g_stores;

// Per-call latencies of every thread of one benchmark run. Each thread adds its own after its
// loop; once all have, every thread reports the same percentiles (averaged over threads).
class Latencies {
 public:
  void Report(benchmark::State& state, std::vector<double>& mine_ms) {
    std::unique_lock lock(mu_);
    all_.insert(all_.end(), mine_ms.begin(), mine_ms.end());
    uint64_t gen = gen_;
    if (++arrived_ == state.threads()) {
      std::sort(all_.begin(), all_.end());
      auto at = [&](double q) {
        return all_.empty() ? 0.0 : all_[static_cast<size_t>(q * (all_.size() - 1))];
      };
      p50_ = at(0.50);
      p99_ = at(0.99);
      all_.clear();
      arrived_ = 0;
      ++gen_;
      cv_.notify_all();
    } else {
      cv_.wait(lock, [&] { return gen_ != gen; });
    }
    state.counters["p50_ms"] = benchmark::Counter(p50_, benchmark::Counter::kAvgThreads);
    state.counters["p99_ms"] = benchmark::Counter(p99_, benchmark::Counter::kAvgThreads);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> all_;
  int arrived_ = 0;
  uint64_t gen_ = 0;
  double p50_ = 0, p99_ = 0;
};

// Times fn() in milliseconds into out.
template <class Fn>
void Timed(std::vector<double>& out, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  out.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

BoltStore& Setup(const std::string& name, const std::function<void(BoltStore&)>& fill = {}) {
  std::lock_guard lock(g_mu);
  auto& slot = g_stores[name];
  if (!slot) {
    slot = std::make_unique<BenchStore>();
    if (fill) fill(slot->get());
  }
  return slot->get();
}

// Creates the collectors c-0 ... c-255, one Create (one commit) each.
void CreateCollectors(BoltStore& store) {
  for (int i = 0; i < 256; ++i) {
    auto c = MakeCollector("c-" + std::to_string(i));
    store.Collectors().Create(Context::Background(), c);
  }
}

// Single-record put: one durable commit per call (shared between threads).
void BM_PutCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__);
  Context ctx = Context::Background();
  auto c = MakeCollector("c-" + std::to_string(state.thread_index()));
  for (auto _ : state) s.Collectors().Update(ctx, c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutCollector)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// Single-record get by key.
void BM_GetCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    auto c = MakeCollector("c-0");
    st.Collectors().Create(Context::Background(), c);
  });
  Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(s.Collectors().Get(ctx, "c-0"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetCollector)->Threads(1)->Threads(8)->UseRealTime();

// A 20-row throughput batch (one transaction); items = rows.
void BM_ThroughputInsertBatch20(benchmark::State& state) {
  BoltStore& s = Setup(__func__);
  Context ctx = Context::Background();
  std::string collector = "c-" + std::to_string(state.thread_index());
  Time at = Time::Now();
  auto rows = MakeThroughputBatch(collector, 20, at);
  for (auto _ : state) {
    at = at + Duration(1000);
    for (auto& r : rows) {
      r.id = ObjectID();
      r.timestamp = at;
    }
    s.ComponentThroughput().InsertBatch(ctx, rows);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ThroughputInsertBatch20)->Threads(1)->Threads(8)->UseRealTime();

// Heartbeat of one collector per thread (read-modify-write of its record), as many collectors
// as threads; items = heartbeats.
void BM_Heartbeat(benchmark::State& state) {
  static Latencies latencies;
  BoltStore& s = Setup(__func__, CreateCollectors);
  Context ctx = Context::Background();
  std::string id = "c-" + std::to_string(state.thread_index());
  HeartbeatData hb;
  hb.status = "healthy";
  hb.metrics.cpuPercent = 12.5;
  std::vector<double> ms;
  ms.reserve(1 << 16);
  static uint64_t first_commit = 0;
  if (state.thread_index() == 0) first_commit = s.db().LastCommitForTest();
  for (auto _ : state) {
    hb.lastSeenAt = Time::Now();
    Timed(ms, [&] { s.Collectors().UpdateHeartbeat(ctx, id, hb); });
  }
  state.SetItemsProcessed(state.iterations());
  latencies.Report(state, ms);  // returns once every thread has finished its loop
  if (state.thread_index() == 0) {
    const uint64_t commits = s.db().LastCommitForTest() - first_commit;
    state.counters["puts_per_commit"] =
        static_cast<double>(state.iterations()) * state.threads() / std::max<uint64_t>(commits, 1);
    state.counters["value_bytes"] =
        static_cast<double>(models::ToJsonText(s.Collectors().Get(ctx, id)).size());
  }
}
BENCHMARK(BM_Heartbeat)->Threads(1)->Threads(8)->Threads(32)->Threads(256)->UseRealTime();

// A raw LMDB environment in a file of the benchmark directory (durable commits).
class RawLmdb {
 public:
  RawLmdb() : RawLmdb(MakeBenchDir("store_bench_raw"), "raw.db", "records") {}
  // The database `name` of the file `file` in dir (made when missing); dir is removed at the end.
  RawLmdb(std::string dir, const std::string& file, const char* name) : dir_(std::move(dir)) {
    mdb_env_create(&env_);
    mdb_env_set_mapsize(env_, size_t{1} << 30);
    mdb_env_set_maxdbs(env_, 64);
    Check(mdb_env_open(env_, (dir_ + "/" + file).c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600));
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    Check(mdb_dbi_open(txn, name, MDB_CREATE, &dbi_));
    Check(mdb_txn_commit(txn));
  }
  // Every (key, value) pair of the database, in key order.
  std::vector<std::pair<std::string, std::string>> ReadAll() {
    std::vector<std::pair<std::string, std::string>> rows;
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn, dbi_, &cursor));
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      rows.emplace_back(std::string(static_cast<const char*>(k.mv_data), k.mv_size),
                        std::string(static_cast<const char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return rows;
  }
  ~RawLmdb() {
    mdb_env_close(env_);
    std::filesystem::remove_all(dir_);
  }
  // One write transaction putting every (key, value) pair.
  void PutAll(const std::vector<std::pair<std::string, std::string>>& rows) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn));
    for (const auto& [k, v] : rows) {
      MDB_val key{k.size(), const_cast<char*>(k.data())};
      MDB_val val{v.size(), const_cast<char*>(v.data())};
      Check(mdb_put(txn, dbi_, &key, &val, 0));
    }
    Check(mdb_txn_commit(txn));
  }

 private:
  static void Check(int rc) {
    if (rc != 0) throw std::runtime_error(mdb_strerror(rc));
  }
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

// The 256 collector records c-0 ... c-255, encoded.
Rows CollectorRows() {
  Rows rows;
  for (int i = 0; i < 256; ++i) {
    std::string id = "c-" + std::to_string(i);
    rows.emplace_back(id, models::ToJsonText(MakeCollector(id)));
  }
  return rows;
}

// About n of the rows, picked at random.
void PickRows(const Rows& rows, int n, std::minstd_rand& random, Rows& out) {
  out.clear();
  for (const auto& row : rows) {
    if (random() % 256 < static_cast<unsigned>(n)) out.push_back(row);
  }
}

// Yardstick of BM_Heartbeat at 256 threads: 256 collector-sized puts per LMDB transaction;
// items = puts.
void BM_RawLmdbPut256(benchmark::State& state) {
  RawLmdb raw;
  const Rows rows = CollectorRows();
  for (auto _ : state) raw.PutAll(rows);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RawLmdbPut256)->UseRealTime();

// As BM_RawLmdbPut256 in a file with a store's history: the records created one per transaction,
// then rewritten by transactions of growing random subsets, as a fleet connects. The pages each
// commit writes then stay spread over the file in short runs, where a fresh file rewritten whole
// keeps them in one run per commit.
void BM_RawLmdbPut256Aged(benchmark::State& state) {
  RawLmdb raw;
  const Rows rows = CollectorRows();
  Rows subset;
  for (const auto& row : rows) raw.PutAll({row});
  std::minstd_rand random(1);
  for (int n = 1; n < 256; n += n / 2 + 1) {
    for (int round = 0; round < 3; ++round) {
      PickRows(rows, n, random, subset);
      raw.PutAll(subset);
    }
  }
  for (auto _ : state) raw.PutAll(rows);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RawLmdbPut256Aged)->UseRealTime();

// As BM_RawLmdbPut256 in the file of a store filled as BM_Heartbeat's (its 256 collectors created
// one per Update), closed and opened with LMDB alone: each transaction puts every collector record
// again as stored. The yardstick of BM_Heartbeat at 256 threads in a file of the same history: a
// traced run wrote each commit's pages in five runs here, where heartbeats, which keep rewriting
// the file, had spread them to about 13 (BM_RawLmdbPut256: one).
void BM_RawLmdbPut256StoreFile(benchmark::State& state) {
  const std::string dir = MakeBenchDir("store_bench_file");
  {
    auto store = NewBoltStore(dir + "/state.db", {WithExpiryInterval(Duration::zero())});
    CreateCollectors(*store);
    store->Close(Context::Background());
  }
  RawLmdb raw(dir, "state.db", "collectors");
  const Rows rows = raw.ReadAll();
  if (rows.size() != 256) state.SkipWithError("the store file holds no 256 collectors");
  for (auto _ : state) raw.PutAll(rows);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RawLmdbPut256StoreFile)->UseRealTime();

// As BM_RawLmdbPut256 with each transaction putting a random subset of about range(0) of the 256
// records. A leaf page holds about six records, so even half of them touch nearly every leaf and
// a commit writes about the same pages in about the same runs as BM_RawLmdbPut256 (a traced run
// of 240: two writes per commit, against 13 for BM_Heartbeat at 256 threads and 27 for
// BM_RawLmdbPut256Aged): this shows what fewer puts per commit save, not what spread pages cost.
void BM_RawLmdbPutSubset(benchmark::State& state) {
  RawLmdb raw;
  const Rows rows = CollectorRows();
  Rows subset;
  std::minstd_rand random(1);
  size_t puts = 0;
  for (auto _ : state) {
    PickRows(rows, static_cast<int>(state.range(0)), random, subset);
    raw.PutAll(subset);
    puts += subset.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(puts));
}
BENCHMARK(BM_RawLmdbPutSubset)->Arg(128)->Arg(240)->UseRealTime();

// Yardstick of BM_ThroughputInsertBatch20: the same 20 rows, already encoded, in one LMDB
// transaction; items = rows.
void BM_RawLmdbTxn20(benchmark::State& state) {
  RawLmdb raw;
  Time at = Time::Now();
  auto samples = MakeThroughputBatch("c-0", 20, at);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : samples) rows.emplace_back("", models::ToJsonText(r));
  for (auto _ : state) {
    at = at + Duration(1000);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].first = "c-0|" + std::to_string(at.UnixNano()) + "|" + samples[i].componentKey;
    }
    raw.PutAll(rows);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RawLmdbTxn20)->UseRealTime();

// LatestByCollector over 1,000 collectors x 100 samples (20 components x 5 times).
void BM_LatestByCollector(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    Context ctx = Context::Background();
    Time base = Time::Now();
    for (int c = 0; c < 1000; ++c) {
      std::vector<models::ComponentThroughput> rows;
      for (int t = 0; t < 5; ++t) {
        auto batch = MakeThroughputBatch("collector-" + std::to_string(c), 20,
                                         base + std::chrono::seconds(10 * t));
        rows.insert(rows.end(), batch.begin(), batch.end());
      }
      st.ComponentThroughput().InsertBatch(ctx, rows);
    }
  });
  Context ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    auto out =
        s.ComponentThroughput().LatestByCollector(ctx, "collector-" + std::to_string(i++ % 1000));
    if (out.size() != 20) state.SkipWithError("wrong summary count");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestByCollector)->Threads(1)->UseRealTime();

// The embedded store without its batch interface, so seeding writes entry by entry (one commit
// each): the yardstick of BM_SeedExistingStore.
class UnbatchedStore final : public DataStore {
 public:
  explicit UnbatchedStore(DataStore& s) : s_(s) {}
  APITokenStore& APITokens() override { return s_.APITokens(); }
  AlertNotificationStore& AlertNotifications() override { return s_.AlertNotifications(); }
  AlertRuleStore& AlertRules() override { return s_.AlertRules(); }
  AuditLogStore& AuditLogs() override { return s_.AuditLogs(); }
  std::string BackendName() const override { return s_.BackendName(); }
  CACertificateStore& CACertificates() override { return s_.CACertificates(); }
  ClaimMappingStore& ClaimMappings() override { return s_.ClaimMappings(); }
  void Close(const Context& ctx) override { s_.Close(ctx); }
  CollectorConfigStore& CollectorConfigs() override { return s_.CollectorConfigs(); }
  CollectorEventStore& CollectorEvents() override { return s_.CollectorEvents(); }
  CollectorGroupStore& CollectorGroups() override { return s_.CollectorGroups(); }
  CollectorMetricStore& CollectorMetrics() override { return s_.CollectorMetrics(); }
  CollectorStore& Collectors() override { return s_.Collectors(); }
  ComponentThroughputStore& ComponentThroughput() override { return s_.ComponentThroughput(); }
  ConfigPushJobStore& ConfigPushJobs() override { return s_.ConfigPushJobs(); }
  DestinationStore& Destinations() override { return s_.Destinations(); }
  EnrollmentTokenStore& EnrollmentTokens() override { return s_.EnrollmentTokens(); }
  GitSettingsStore& GitSettings() override { return s_.GitSettings(); }
  NotificationChannelStore& NotificationChannels() override { return s_.NotificationChannels(); }
  OTLPTokenStore& OTLPTokens() override { return s_.OTLPTokens(); }
  void Ping(const Context& ctx) override { s_.Ping(ctx); }
  PipelineVersionStore& PipelineVersions() override { return s_.PipelineVersions(); }
  ProcessorTemplateStore& ProcessorTemplates() override { return s_.ProcessorTemplates(); }
  RevokedCertificateStore& RevokedCertificates() override { return s_.RevokedCertificates(); }
  RoleStore& Roles() override { return s_.Roles(); }
  RoutingCanvasStore& RoutingCanvases() override { return s_.RoutingCanvases(); }
  void RunInTransaction(const Context& ctx,
                        const std::function<void(const Context&)>& fn) override {
    s_.RunInTransaction(ctx, fn);
  }
  ServiceAccountStore& ServiceAccounts() override { return s_.ServiceAccounts(); }
  SourceStore& Sources() override { return s_.Sources(); }
  UserInviteStore& UserInvites() override { return s_.UserInvites(); }
  UserStore& Users() override { return s_.Users(); }

 private:
  DataStore& s_;
};

// Start-up seeding of catalogs and roles on a store that already holds them (what every
// restart does): one commit for the whole seed.
void BM_SeedExistingStore(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    seeds::RunAllFrom(Context::Background(), st, seeds::CatalogFiles(), *SystemClock::Default());
  });
  for (auto _ : state) {
    seeds::RunAllFrom(Context::Background(), s, seeds::CatalogFiles(), *SystemClock::Default());
  }
}
BENCHMARK(BM_SeedExistingStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same seeding with one commit per entry.
void BM_SeedExistingStoreUnbatched(benchmark::State& state) {
  BoltStore& s = Setup(__func__, [](BoltStore& st) {
    seeds::RunAllFrom(Context::Background(), st, seeds::CatalogFiles(), *SystemClock::Default());
  });
  UnbatchedStore unbatched(s);
  for (auto _ : state) {
    seeds::RunAllFrom(Context::Background(), unbatched, seeds::CatalogFiles(),
                      *SystemClock::Default());
  }
}
BENCHMARK(BM_SeedExistingStoreUnbatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovretan::store::bolt

int main(int argc, char** argv) {
  dovretan::logging::Init("production", "error");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dovretan::store::bolt::g_stores.clear();
  return 0;
}
