// The MongoDB store against its yardsticks, in one run on the same server:
// - the store benchmark's two hot writes, the heartbeat and the 20-row throughput batch, beside
//   the same write made straight through libmongoc on BSON built before the loop;
// - the throughput read-outs (latest per component, the day's time buckets) over one day of
//   15-second samples of 200 components of one collector, beside the embedded store holding the
//   same samples;
// - API-token verification (p50/p99 per call) beside a raw find_one by digest;
// - the first audit page with an action filter over 1,000,000 entries (p50/p99 per call over 20
//   calls), beside the embedded store. The token and audit benchmarks alone:
//   --benchmark_filter='APIToken|FindOneByDigest|AuditFirstPage'
//   DOVRETAN_BENCH_MONGO_URI=mongodb://host:port/ build-rel/bench/dovretan_mongo_store_bench
// Without the variable the benchmark starts the MongoDB-wire test server of tests/peers/mongo
// (npm ci there first) and stops it at exit. The data sets are sized by
// DOVRETAN_BENCH_COMPONENTS (200), DOVRETAN_BENCH_HOURS (24) and DOVRETAN_BENCH_AUDIT_ENTRIES
// (1000000); they are loaded once, before the first benchmark that reads them, and the loading
// times are printed. Compare interleaved repetitions:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_data.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/bolt/substores.h"
#include "server/internal/store/mongo/bson_codec.h"
#include "server/internal/store/mongo/data_store.h"

// bson_t is an over-aligned type; its alignment does not matter for the pointers held in
// containers here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace dovretan::store::mongo {
namespace {

// The server for the whole run: the one named by DOVRETAN_BENCH_MONGO_URI, or the test server
// started here.
class BenchServer {
 public:
  BenchServer() {
    if (const char* uri = std::getenv("DOVRETAN_BENCH_MONGO_URI")) {
      uri_ = uri;
      return;
    }
    char tmpl[] = "/tmp/mongo_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string fixture = std::string(DOVRETAN_SOURCE_DIR) + "/tests/peers/mongo/fixture.sh";
    // No expiry passes during the run: a pass walks every stored sample and would slow down
    // whichever benchmark runs later.
    const std::string start = "CI=true TTL_INTERVAL_MS=86400000 " + fixture + " start " + dir_;
    if (std::system((start + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "the MongoDB test server did not start (npm ci in tests/peers/mongo)\n");
      std::exit(1);
    }
    std::ifstream(dir_ + "/uri") >> uri_;
  }
  ~BenchServer() {
    if (dir_.empty()) return;
    const std::string fixture = std::string(DOVRETAN_SOURCE_DIR) + "/tests/peers/mongo/fixture.sh";
    (void)std::system((fixture + " stop " + dir_).c_str());
    (void)std::system(("rm -rf " + dir_).c_str());
  }
  const std::string& uri() const { return uri_; }

 private:
  std::string dir_;
  std::string uri_;
};

BenchServer& Server() {
  static BenchServer server;
  return server;
}

const std::string& Database() {
  static const std::string name = "bench_" + std::to_string(::getpid());
  return name;
}

// The store of the run (its start-up index work done once) and a raw pool beside it.
MongoDataStore& Store() {
  static std::once_flag once;
  static std::unique_ptr<MongoDataStore> store;
  std::call_once(once, [] {
    logging::Init("production", "warn");
    store = OpenMongoDataStore(Context::Background(), Server().uri() + Database());
    for (int i = 0; i < 256; ++i) {
      models::Collector c = bench::MakeCollector("c-" + std::to_string(i));
      store->Collectors().Create(Context::Background(), c);
    }
  });
  return *store;
}

mongoc_client_pool_t* RawPool() {
  static mongoc_client_pool_t* pool = [] {
    Store();  // the driver is initialised and the collectors exist
    mongoc_uri_t* uri = mongoc_uri_new((Server().uri() + Database()).c_str());
    mongoc_client_pool_t* p = mongoc_client_pool_new(uri);
    mongoc_client_pool_set_error_api(p, MONGOC_ERROR_API_VERSION_2);
    mongoc_uri_destroy(uri);
    return p;
  }();
  return pool;
}

HeartbeatData Beat() {
  HeartbeatData hb;
  hb.status = "healthy";
  hb.metrics.cpuPercent = 12.5;
  hb.lastSeenAt = Time::Now();
  return hb;
}

// Heartbeat of one collector per thread: one $set update of its document.
void BM_MongoHeartbeat(benchmark::State& state) {
  MongoDataStore& s = Store();
  const Context ctx = Context::Background();
  const std::string id = "c-" + std::to_string(state.thread_index());
  HeartbeatData hb = Beat();
  for (auto _ : state) {
    hb.lastSeenAt = Time::Now();
    s.Collectors().UpdateHeartbeat(ctx, id, hb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MongoHeartbeat)->Threads(1)->Threads(8)->UseRealTime();

// Yardstick: the heartbeat's update through a client popped per call, on two updates built
// before the loop that differ in their times and are sent in turn, so that every call changes
// the document as the store's heartbeat does.
void BM_RawMongocHeartbeat(benchmark::State& state) {
  mongoc_client_pool_t* pool = RawPool();
  const std::string id = "c-" + std::to_string(state.thread_index());
  Bson filter, updates[2];
  bsoncodec::AppendText(filter.get(), "collectorId", id);
  models::CollectorMetrics metrics;
  metrics.cpuPercent = 12.5;
  for (int i = 0; i < 2; ++i) {
    const Time at = Time::Now() + std::chrono::milliseconds(i);
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(updates[i].get(), "$set", &set);
    BSON_APPEND_UTF8(&set, "status", "healthy");
    bsoncodec::AppendValue(&set, "metrics", metrics);
    bsoncodec::AppendTime(&set, "lastSeenAt", at);
    bsoncodec::AppendTime(&set, "updatedAt", at);
    bson_append_document_end(updates[i].get(), &set);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, Database().c_str(), "collectors");
    bson_error_t err;
    if (!mongoc_collection_update_one(coll, filter.get(), updates[n++ % 2].get(), nullptr, nullptr,
                                      &err)) {
      state.SkipWithError(err.message);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMongocHeartbeat)->Threads(1)->Threads(8)->UseRealTime();

// A 20-row throughput batch: one unordered insert; items = rows.
void BM_MongoThroughputInsertBatch20(benchmark::State& state) {
  MongoDataStore& s = Store();
  const Context ctx = Context::Background();
  auto rows =
      bench::MakeThroughputBatch("c-" + std::to_string(state.thread_index()), 20, Time::Now());
  for (auto _ : state) {
    const Time at = Time::Now();
    for (auto& r : rows) {
      r.id = ObjectID();
      r.timestamp = at;
    }
    s.ComponentThroughput().InsertBatch(ctx, rows);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_MongoThroughputInsertBatch20)->Threads(1)->Threads(8)->UseRealTime();

// Yardstick: the same 20 rows, encoded once (without _id, which the driver adds), in one
// unordered insert through a client popped per call.
void BM_RawMongocInsertBatch20(benchmark::State& state) {
  mongoc_client_pool_t* pool = RawPool();
  auto rows =
      bench::MakeThroughputBatch("c-" + std::to_string(state.thread_index()), 20, Time::Now());
  std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> docs;
  std::vector<const bson_t*> ptrs;
  for (const auto& r : rows) {
    docs.emplace_back(bson_new(), &bson_destroy);
    bsoncodec::Encode(r, docs.back().get());
    ptrs.push_back(docs.back().get());
  }
  Bson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  for (auto _ : state) {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, Database().c_str(), "componentthroughputs");
    bson_error_t err;
    if (!mongoc_collection_insert_many(coll, ptrs.data(), ptrs.size(), opts.get(), nullptr, &err)) {
      state.SkipWithError(err.message);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RawMongocInsertBatch20)->Threads(1)->Threads(8)->UseRealTime();

// ---- Read-outs over a loaded data set, on both stores --------------------------------------

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

// The embedded store of the run, in a temporary directory removed at exit.
class BenchBolt {
 public:
  BenchBolt() {
    char tmpl[] = "/tmp/bolt_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // No expiry sweep during the run (it would remove the oldest samples meanwhile).
    store_ = bolt::NewBoltStore(dir_ + "/state.db",
                                {bolt::WithExpiryInterval(std::chrono::hours(24 * 365))});
  }
  ~BenchBolt() {
    store_->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }
  DataStore& store() { return *store_; }
  bolt::BoltStore& bolt() { return *store_; }

 private:
  std::string dir_;
  std::unique_ptr<bolt::BoltStore> store_;
};

BenchBolt& Bolt() {
  static BenchBolt bolt;
  return bolt;
}

// range(0) of the read-out benchmarks: 0 the MongoDB store, 1 the embedded store.
DataStore& Backend(benchmark::State& state) {
  if (state.range(0) == 0) {
    state.SetLabel("mongodb");
    return Store();
  }
  state.SetLabel("bolt");
  return Bolt().store();
}

const char* kFleetCollector = "day-1";

std::string ComponentKey(int i) { return "processor/filter_" + std::to_string(i); }

// One collector's day: a sample of every component every 15 seconds, ending now, written as the
// heartbeats write them (one batch per beat) into both stores.
void LoadThroughputDay() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int components = static_cast<int>(EnvInt("DOVRETAN_BENCH_COMPONENTS", 200));
    const int64_t beats = EnvInt("DOVRETAN_BENCH_HOURS", 24) * 3600 / 15;
    const Context ctx = Context::Background();
    const Time end = Time::Now();
    for (DataStore* s : {static_cast<DataStore*>(&Store()), &Bolt().store()}) {
      const auto started = std::chrono::steady_clock::now();
      std::vector<models::ComponentThroughput> rows(static_cast<size_t>(components));
      for (int64_t b = 0; b < beats; ++b) {
        const Time at = end - std::chrono::seconds(15 * (beats - 1 - b));
        for (int i = 0; i < components; ++i) {
          auto& r = rows[static_cast<size_t>(i)];
          r = {};
          r.collectorId = kFleetCollector;
          r.componentKey = ComponentKey(i);
          r.componentType = i % 3 == 0 ? "receiver" : i % 3 == 1 ? "processor" : "exporter";
          r.recordsPerSec = 100 + (b + i) % 50;
          r.bytesPerSec = 1000 + (b * i) % 500;
          r.errorsPerSec = (b + i) % 7 == 0 ? 1 : 0;
          r.incomingPerSec = r.recordsPerSec + 1;
          r.queueSize = (b + i) % 10;
          r.queueCapacity = 1000;
          r.timestamp = at;
          r.source = "agent";
        }
        s->ComponentThroughput().InsertBatch(ctx, rows);
      }
      std::fprintf(
          stderr, "loaded %lld samples (%d components x %lld beats) into %s in %.1f s\n",
          static_cast<long long>(beats * components), components, static_cast<long long>(beats),
          s->BackendName().c_str(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  });
}

// The newest sample of each of the collector's components (one aggregation on MongoDB).
void BM_LatestByCollector(benchmark::State& state) {
  LoadThroughputDay();
  DataStore& s = Backend(state);
  const Context ctx = Context::Background();
  size_t n = 0;
  for (auto _ : state) n = s.ComponentThroughput().LatestByCollector(ctx, kFleetCollector).size();
  state.counters["components"] = static_cast<double>(n);
}
BENCHMARK(BM_LatestByCollector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole day of every component in 5-minute buckets (every sample averaged once).
void BM_TimeBucketsDay(benchmark::State& state) {
  LoadThroughputDay();
  DataStore& s = Backend(state);
  const Context ctx = Context::Background();
  size_t n = 0;
  for (auto _ : state) {
    n = s.ComponentThroughput()
            .TimeBuckets(ctx, kFleetCollector, "", Time::Now() - std::chrono::hours(24), 300)
            .size();
  }
  state.counters["buckets"] = static_cast<double>(n);
}
BENCHMARK(BM_TimeBucketsDay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Five components' days in 5-minute buckets in one call, as the canvas asks for its lines.
void BM_TimeBucketsByKeysDay(benchmark::State& state) {
  LoadThroughputDay();
  DataStore& s = Backend(state);
  const Context ctx = Context::Background();
  const std::vector<std::string> keys = {ComponentKey(0), ComponentKey(1), ComponentKey(2),
                                         ComponentKey(3), ComponentKey(4)};
  size_t n = 0;
  for (auto _ : state) {
    n = s.ComponentThroughput()
            .TimeBucketsByKeys(ctx, kFleetCollector, keys, Time::Now() - std::chrono::hours(24),
                               300)
            .size();
  }
  state.counters["keys"] = static_cast<double>(n);
}
BENCHMARK(BM_TimeBucketsByKeysDay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- API-token verification ---------------------------------------------------------------------

// The p50 and p99 of per-iteration times (microseconds) as counters.
class Percentiles {
 public:
  void Add(std::chrono::steady_clock::duration d) {
    us_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void Report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) {
      return us_[std::min(us_.size() - 1, static_cast<size_t>(q * us_.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> us_;
};

// A service account with one token in the MongoDB store; the raw token.
const std::string& BenchToken() {
  static const std::string raw = [] {
    const Context ctx = Context::Background();
    models::ServiceAccount sa;
    sa.name = "bench";
    sa.isActive = true;
    sa.permissions = std::vector<std::string>{"collectors:read"};
    sa.createdBy = "000000000000000000000001";
    Store().ServiceAccounts().Create(ctx, sa);
    return auth::APITokenService(Store())
        .Mint(ctx, sa.id.Hex(), "bench", {"collectors:read"}, std::nullopt)
        .RawToken;
  }();
  return raw;
}

// What the API's bearer check does with a service-account token: digest, look-up, the account.
void BM_MongoAPITokenVerify(benchmark::State& state) {
  const std::string& raw = BenchToken();
  auth::APITokenService tokens(Store());
  const Context ctx = Context::Background();
  Percentiles p;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tokens.Verify(ctx, raw));
    p.Add(std::chrono::steady_clock::now() - t0);
  }
  p.Report(state);
}
BENCHMARK(BM_MongoAPITokenVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Yardstick: one find_one of the token's document by its digest through a popped client.
void BM_RawMongocFindOneByDigest(benchmark::State& state) {
  const std::string digest = auth::HashRawToken(BenchToken());
  mongoc_client_pool_t* pool = RawPool();
  Bson filter, opts;
  BSON_APPEND_UTF8(filter.get(), "tokenHash", digest.c_str());
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  Percentiles p;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, Database().c_str(), "apitokens");
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor, &doc)) state.SkipWithError("token not found");
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
    p.Add(std::chrono::steady_clock::now() - t0);
  }
  p.Report(state);
}
BENCHMARK(BM_RawMongocFindOneByDigest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Audit log ----------------------------------------------------------------------------------

constexpr int kActions = 20;
std::string ActionOf(int64_t i) { return "action_" + std::to_string(i % kActions); }

// The entries, one every 50 ms ending now, 20 actions in turn, in both stores. MongoDB takes
// them in 1,000-document inserts, the embedded store in write transactions of 10,000 entries,
// each keyed and encoded as the store's Create does (the stores write one entry per call and
// commit, which would take most of the run here).
void LoadAudit() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int64_t n = EnvInt("DOVRETAN_BENCH_AUDIT_ENTRIES", 1000000);
    const Time end = Time::Now();
    auto entry = [&](int64_t i) {
      models::AuditLog e;
      e.id = ObjectID::New();
      e.action = ActionOf(i);
      e.actorId = "u" + std::to_string(i % 13);
      e.actorEmail = "user" + std::to_string(i % 13) + "@example.com";
      e.resource = "Collector";
      e.resourceId = "c-" + std::to_string(i % 1000);
      e.ip = "10.0.0.1";
      e.createdAt = end - std::chrono::milliseconds(50 * (n - 1 - i));
      return e;
    };
    auto started = std::chrono::steady_clock::now();
    {
      Store();  // indexes made
      mongoc_client_pool_t* pool = RawPool();
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll =
          mongoc_client_get_collection(client, Database().c_str(), "auditlogs");
      for (int64_t from = 0; from < n; from += 1000) {
        std::vector<std::unique_ptr<bson_t, void (*)(bson_t*)>> docs;
        std::vector<const bson_t*> ptrs;
        for (int64_t i = from; i < std::min(n, from + 1000); ++i) {
          docs.emplace_back(bson_new(), &bson_destroy);
          bsoncodec::Encode(entry(i), docs.back().get());
          ptrs.push_back(docs.back().get());
        }
        bson_error_t err;
        if (!mongoc_collection_insert_many(coll, ptrs.data(), ptrs.size(), nullptr, nullptr,
                                           &err)) {
          std::fprintf(stderr, "loading audit entries: %s\n", err.message);
          std::exit(1);
        }
      }
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, client);
    }
    std::fprintf(stderr, "loaded %lld audit entries into mongodb in %.1f s\n",
                 static_cast<long long>(n),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    started = std::chrono::steady_clock::now();
    for (int64_t from = 0; from < n; from += 10000) {
      Bolt().bolt().db().Update([&](bolt::WriteTxn& t) {
        for (int64_t i = from; i < std::min(n, from + 10000); ++i) {
          auto e = entry(i);
          const std::string key = bolt::PrepareAuditLogEntry(e, *SystemClock::Default());
          bolt::PutRecord(t, bolt::Bucket::kAuditLogs, key, e);
        }
      });
    }
    std::fprintf(stderr, "loaded %lld audit entries into bolt in %.1f s\n",
                 static_cast<long long>(n),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  });
}

// Page 1 (50 entries, newest first) of one action, with its total (p50/p99 per call).
void BM_AuditFirstPageByAction(benchmark::State& state) {
  LoadAudit();
  DataStore& s = Backend(state);
  const Context ctx = Context::Background();
  AuditLogListOpts opts;
  opts.action = ActionOf(7);
  opts.limit = 50;
  int64_t total = 0;
  Percentiles p;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    AuditLogPage page = s.AuditLogs().List(ctx, opts);
    p.Add(std::chrono::steady_clock::now() - t0);
    if (page.entries.size() != 50) state.SkipWithError("short page");
    total = page.total;
  }
  p.Report(state);
  state.counters["total"] = static_cast<double>(total);
}
// A fixed count: each call counts every match of the action over the whole log.
BENCHMARK(BM_AuditFirstPageByAction)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace dovretan::store::mongo

BENCHMARK_MAIN();
