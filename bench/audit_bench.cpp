// The audit log's first page on the embedded store over 1,000,000 records, against the
// yardstick of reading the newest 50 entries straight through LMDB (a cursor from the last key
// backwards, no decoding) on the same file, in the same run. Run from a release build:
//   ninja -C build-rel dovretan_audit_bench && build-rel/bench/dovretan_audit_bench
// The file (about 400 MB) is filled once per run in $DOVRETAN_BENCH_DIR (default /var/tmp) and
// removed at exit; each benchmark opens it alone (LMDB allows one environment per file and
// process).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/store_data.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

constexpr int kRecords = 1'000'000;
constexpr int kPage = 50;

void Check(int rc) {
  if (rc != 0) throw std::runtime_error(mdb_strerror(rc));
}

// The filled store file, made at the first use and removed at exit.
class AuditFile {
 public:
  static const std::string& Path() {
    static AuditFile file;
    return file.path_;
  }
  ~AuditFile() { std::filesystem::remove_all(dir_); }

 private:
  AuditFile() {
    dir_ = bench::MakeBenchDir("audit_bench");
    path_ = dir_ + "/state.db";
    // The store makes its buckets; the records then go in through LMDB in large transactions.
    NewBoltStore(path_, {WithExpiryInterval(Duration::zero())})->Close(Context::Background());
    MDB_env* env = nullptr;
    Check(mdb_env_create(&env));
    Check(mdb_env_set_mapsize(env, size_t{4} << 30));
    Check(mdb_env_set_maxdbs(env, 64));
    Check(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600));
    const std::string bucket(BucketName(Bucket::kAuditLogs));
    const Time start = Time::FromUnix(1767225600);
    const char* actions[] = {"login_success", "user_updated", "collector_updated",
                             "api_token_created"};
    int written = 0;
    while (written < kRecords) {
      MDB_txn* txn = nullptr;
      Check(mdb_txn_begin(env, nullptr, 0, &txn));
      MDB_dbi dbi;
      Check(mdb_dbi_open(txn, bucket.c_str(), 0, &dbi));
      for (int i = 0; i < 100'000 && written < kRecords; ++i, ++written) {
        models::AuditLog e;
        e.action = actions[written % 4];
        e.actorId = "5f00000000000000000000a1";
        e.actorEmail = "ops@example.com";
        e.resource = "Collector";
        e.resourceId = "collector-" + std::to_string(written % 997);
        e.details = {{"name", "edge-" + std::to_string(written % 97)}, {"changed", true}};
        e.ip = "10.0.0.7";
        // A few records per second, some at whole seconds.
        e.createdAt = start + std::chrono::milliseconds(int64_t{written} * 250);
        std::string key = PrepareAuditLogEntry(e, *SystemClock::Default());
        std::string value = models::ToJsonText(e);
        MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
        Check(mdb_put(txn, dbi, &k, &v, 0));
      }
      Check(mdb_txn_commit(txn));
    }
    Check(mdb_env_sync(env, 1));
    mdb_env_close(env);
  }
  std::string dir_;
  std::string path_;
};

// The store's first page: newest 50 of 1,000,000, with the total.
void BM_AuditFirstPage(benchmark::State& state) {
  auto store = NewBoltStore(AuditFile::Path(), {WithExpiryInterval(Duration::zero())});
  const Context ctx = Context::Background();
  for (auto _ : state) {
    AuditLogPage page = store->AuditLogs().List(ctx, {.skip = 0, .limit = kPage});
    if (page.entries.size() != kPage || page.total != kRecords) state.SkipWithError("bad page");
    benchmark::DoNotOptimize(page);
  }
  store->Close(ctx);
}
BENCHMARK(BM_AuditFirstPage)->Unit(benchmark::kMicrosecond);

// The yardstick: a read transaction, a cursor on the bucket, the last key and 49 steps back,
// reading each key and value, nothing decoded.
void BM_RawLmdbReverse50(benchmark::State& state) {
  MDB_env* env = nullptr;
  Check(mdb_env_create(&env));
  Check(mdb_env_set_mapsize(env, size_t{4} << 30));
  Check(mdb_env_set_maxdbs(env, 64));
  Check(mdb_env_open(env, AuditFile::Path().c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY, 0600));
  MDB_dbi dbi;
  {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    Check(mdb_dbi_open(txn, std::string(BucketName(Bucket::kAuditLogs)).c_str(), 0, &dbi));
    Check(mdb_txn_commit(txn));
  }
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    Check(mdb_cursor_open(txn, dbi, &cursor));
    MDB_val k{}, v{};
    size_t bytes = 0;
    int n = 0;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST); rc == 0 && n < kPage;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV), ++n) {
      bytes += k.mv_size + v.mv_size + static_cast<const char*>(v.mv_data)[0];
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (n != kPage) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes);
  }
  mdb_env_close(env);
}
BENCHMARK(BM_RawLmdbReverse50)->Unit(benchmark::kMicrosecond);

// A filtered page (one action of four) must look at every record for its total: the cost the
// filters keep, for comparison.
void BM_AuditFirstPageByAction(benchmark::State& state) {
  auto store = NewBoltStore(AuditFile::Path(), {WithExpiryInterval(Duration::zero())});
  const Context ctx = Context::Background();
  for (auto _ : state) {
    AuditLogPage page =
        store->AuditLogs().List(ctx, {.action = "user_updated", .skip = 0, .limit = kPage});
    if (page.total != kRecords / 4) state.SkipWithError("bad total");
    benchmark::DoNotOptimize(page);
  }
  store->Close(ctx);
}
BENCHMARK(BM_AuditFirstPageByAction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace dovretan::store::bolt

int main(int argc, char** argv) {
  dovretan::logging::Init("production", "error");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
