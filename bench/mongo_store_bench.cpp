// The store benchmark's two hot writes, the heartbeat and the 20-row throughput batch, on the
// MongoDB store, each beside its yardstick: the same write made straight through libmongoc on
// BSON built before the loop, against the same server in the same run.
//   DOVRETAN_BENCH_MONGO_URI=mongodb://host:port/ build-rel/bench/dovretan_mongo_store_bench
// Without the variable the benchmark starts the MongoDB-wire test server of tests/peers/mongo
// (npm ci there first) and stops it at exit. Compare interleaved repetitions:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "server/internal/logging/logging.h"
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
      models::Collector c;
      c.collectorId = "c-" + std::to_string(i);
      c.name = "collector " + c.collectorId;
      c.hostname = "host-" + c.collectorId;
      c.status = "healthy";
      c.managementMode = "agent";
      c.environment = "production";
      c.tags = std::vector<std::string>{"linux", "edge"};
      c.processors = std::vector<models::ProcessorRef>{};
      c.createdAt = Time::Now();
      c.updatedAt = c.createdAt;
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

std::vector<models::ComponentThroughput> MakeBatch(const std::string& collector, int n) {
  std::vector<models::ComponentThroughput> rows;
  for (int i = 0; i < n; ++i) {
    models::ComponentThroughput s;
    s.collectorId = collector;
    s.componentKey = "receiver/otlp_" + std::to_string(i);
    s.componentType = i % 3 == 0 ? "receiver" : i % 3 == 1 ? "processor" : "exporter";
    s.recordsPerSec = 100 + i;
    s.bytesPerSec = 1000 + i;
    s.timestamp = Time::Now();
    rows.push_back(std::move(s));
  }
  return rows;
}

// A 20-row throughput batch: one unordered insert; items = rows.
void BM_MongoThroughputInsertBatch20(benchmark::State& state) {
  MongoDataStore& s = Store();
  const Context ctx = Context::Background();
  auto rows = MakeBatch("c-" + std::to_string(state.thread_index()), 20);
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
  auto rows = MakeBatch("c-" + std::to_string(state.thread_index()), 20);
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

}  // namespace
}  // namespace dovretan::store::mongo

BENCHMARK_MAIN();
