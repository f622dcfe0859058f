// BoltDB: the embedded store's file, buckets and transactions, on LMDB.
//
// One file at the configured path (LMDB with MDB_NOSUBDIR; LMDB keeps its reader table in a
// second file, the path plus "-lock", beside it). The directory is created 0755 and the file
// 0600. An exclusive flock on the file, taken with a bounded wait BEFORE LMDB opens it, keeps a
// second process out. One named LMDB database per bucket (Bucket below); keys are compared as
// bytes in ascending order; values are the records' JSON texts (models/codec.h), except the
// binary throughput blocks (throughput_blocks.h) and the entries of the series index of the
// older JSON throughput rows (throughput_index.h).
//
// How sub-store code uses it (see collectors.cpp for a full example):
//
//   // one read transaction, a consistent snapshot:
//   auto c = db.View([&](const Txn& t) { return MustGetRecord<models::Collector>(t,
//   Bucket::kCollectors, id); });
//   // read-modify-write in ONE write transaction (no lost updates):
//   db.Update([&](WriteTxn& t) {
//     auto c = MustGetRecord<models::Collector>(t, Bucket::kCollectors, id);   // ErrNotFound
//     c.status = status;
//     PutRecord(t, Bucket::kCollectors, id, c);
//   });
//   // whole-bucket scans skip values that do not decode:
//   auto all = db.View([&](const Txn& t) { return GetAll<models::Role>(t, Bucket::kRoles); });
//
// Rules for callbacks passed to View/Update:
//  - They run on an arbitrary thread (Update callbacks on the thread that leads the current
//    group commit) while the caller waits; they may capture the caller's locals by reference.
//  - View and Update of the same BoltDB called from inside an Update callback (on the thread
//    running it) join the callback's transaction: View reads it, Update runs in a nested
//    transaction of it, so a failing inner Update undoes only its own writes. Callbacks must not
//    call Close, View callbacks must not call Update, and no callback may wait for another
//    thread that uses the same BoltDB.
//  - An exception thrown by an Update callback undoes that callback's writes only and reaches
//    its caller; other callers sharing the commit are unaffected.
//  - An Update callback may run more than once (after the map was grown); it must only act
//    through the transaction and on state it owns.
//  - string_views returned by Txn point into the map and die with the transaction.
//
// Thread-safety: BoltDB is thread-safe. Any number of View calls run side by side; Update calls
// are queued and applied by one writer, several callers' callbacks per LMDB commit (group
// commit; each caller keeps its own result: a failing callback's writes are undone alone). The
// writer is one of the waiting callers (the leader): it commits batches for at most
// leaderTimeLimit, wakes only the callers of each committed batch, then passes the role on.
// After a commit that waited on the disk, the next batch waits up to as long for the last
// batch's callers to queue again, while they keep its pace; after a commit of at most 100 µs (fast
// storage) the first callers of a batch wait for theirs without sleeping, for a few such commits at
// most. Close waits for the calls in progress; calls after Close throw Error(kFailedPrecondition),
// never crash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/internal/models/codec.h"
#include "server/internal/store/bolt/record_text.h"
#include "server/internal/store/types.h"

struct MDB_env;
struct MDB_txn;

namespace dovretan::store::bolt {

// Every bucket, in creation order.
enum class Bucket : int {
  kCollectors = 0,
  kCollectorEvents,
  kCollectorConfigs,
  kCollectorMetrics,
  kComponentThroughput,
  kConfigPushJobs,
  kSources,
  kDestinations,
  kProcessorTemplates,
  kEnrollmentTokens,
  kCACertificates,
  kRevokedCertificates,
  kUsers,
  kRoles,
  kAlertRules,
  kAlertNotifications,
  kNotificationChannels,
  kAuditLogs,
  kGitSettings,
  kRoutingCanvases,
  kPipelines,
  kPipelineVersions,
  kCollectorGroups,
  kClaimMappings,
  kOTLPTokens,
  kRoutes,
  kServiceAccounts,
  kAPITokens,
  kUserInvites,
  kComponentThroughputIndex,   // series index of kComponentThroughput (throughput_index.h)
  kComponentThroughputBlocks,  // binary blocks of throughput samples (throughput_blocks.h)
};
inline constexpr int kBucketCount = 31;

// The bucket's name in the file ("collectors", "collector_events", ...).
std::string_view BucketName(Bucket b);

// LMDB's key size limit in bytes; longer keys are refused with InvalidArgument.
inline constexpr size_t kMaxKeySize = 511;

// Time text used inside keys: RFC 3339 UTC, up to nine fraction digits, zeros trimmed.
inline std::string KeyTime(Time t) { return t.RFC3339(); }

class BoltDB;

// A read transaction (also the read side of a write transaction). Not thread-safe; lives only
// inside a View/Update callback.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // The value under key, or nullopt when absent (also for an empty or over-long key).
  std::optional<std::string_view> Get(Bucket b, std::string_view key) const;

  // Calls fn(key, value) for each entry in ascending key order, starting at the first key
  // >= from (the first key when from is empty); stops when fn returns false.
  void Scan(Bucket b, const std::function<bool(std::string_view key, std::string_view value)>& fn,
            std::string_view from = {}) const;
  // Calls fn(key, value) for each entry in descending key order, starting at the last key <= from
  // (the last key when from is empty); stops when fn returns false.
  void ScanReverse(Bucket b,
                   const std::function<bool(std::string_view key, std::string_view value)>& fn,
                   std::string_view from = {}) const;
  // Scan restricted to keys that begin with prefix.
  void ScanPrefix(
      Bucket b, std::string_view prefix,
      const std::function<bool(std::string_view key, std::string_view value)>& fn) const;
  // Number of entries in the bucket.
  size_t Count(Bucket b) const;
  // Bytes of the pages the bucket's tree occupies (branch, leaf and overflow pages).
  size_t PageBytes(Bucket b) const;

 protected:
  friend class BoltDB;
  Txn(const BoltDB& db, MDB_txn* txn) : db_(db), txn_(txn) {}
  const BoltDB& db_;
  MDB_txn* txn_;
};

// A write transaction: the read operations plus Put and Delete.
class WriteTxn : public Txn {
 public:
  // Stores value under key, replacing any earlier value. An empty key or one over kMaxKeySize
  // bytes is InvalidArgument ("key required", "key too large: N bytes, limit 511").
  void Put(Bucket b, std::string_view key, std::string_view value);
  // Removes key; returns whether it existed. A missing key is no error.
  bool Delete(Bucket b, std::string_view key);

 private:
  friend class BoltDB;
  // wrote (optional) is set before any change is attempted.
  WriteTxn(const BoltDB& db, MDB_txn* txn, bool* wrote) : Txn(db, txn), wrote_(wrote) {}
  bool* wrote_;
};

// Options of Open.
struct BoltDBOptions {
  Duration lockTimeout = std::chrono::seconds(5);  // wait for the exclusive file lock
  size_t initialMapSize = size_t{1} << 30;         // grows (doubling) when full
  size_t maxGroupCommit = 256;                     // most Update callbacks per LMDB commit
  // How long one caller goes on committing other callers' batches after its own (its call
  // returns only then); past it the leader role passes to the next queued caller.
  Duration leaderTimeLimit = std::chrono::milliseconds(1);
  // A commit at least this long waited on the disk: the next batch then waits (as long as that
  // commit took at most) for the callers just answered to come back, and runs their callbacks as
  // they come.
  Duration slowCommit = std::chrono::microseconds(250);
};

class BoltDB {
 public:
  // Creates the directory (0755, with parents) and the file (0600) when missing, takes the
  // exclusive lock (waiting at most lockTimeout), opens LMDB and creates every missing bucket.
  // An existing file is checked first (file_check.h); an empty file this call did not create is
  // refused.
  // Errors: "create db directory: <cause>", "open bolt db: timeout" (code kUnavailable, another
  // process holds the file), "open bolt db: <cause>", "open bolt db: store file <path> is empty
  // but was not created by this start ..." and "store file <path> is damaged: <what>" (code
  // kFailedPrecondition), "init buckets: create bucket <name>: <cause>".
  static std::unique_ptr<BoltDB> Open(const std::string& path, const BoltDBOptions& opts = {});
  ~BoltDB();
  BoltDB(const BoltDB&) = delete;
  BoltDB& operator=(const BoltDB&) = delete;

  const std::string& path() const { return path_; }

  // Runs fn(const Txn&) in one read transaction and returns its result.
  template <class Fn>
  auto View(Fn&& fn) const -> std::invoke_result_t<Fn&, const Txn&> {
    using T = std::invoke_result_t<Fn&, const Txn&>;
    if constexpr (std::is_void_v<T>) {
      RunView([&](const Txn& t) { fn(t); });
    } else {
      std::optional<T> out;
      RunView([&](const Txn& t) { out.emplace(fn(t)); });
      return std::move(*out);
    }
  }

  // Runs fn(WriteTxn&) in a write transaction, durable when Update returns; returns fn's
  // result. When fn throws, its writes are undone and the exception reaches the caller.
  template <class Fn>
  auto Update(Fn&& fn) -> std::invoke_result_t<Fn&, WriteTxn&> {
    using T = std::invoke_result_t<Fn&, WriteTxn&>;
    if constexpr (std::is_void_v<T>) {
      RunUpdate([&](WriteTxn& t) { fn(t); });
    } else {
      std::optional<T> out;
      RunUpdate([&](WriteTxn& t) { out.emplace(fn(t)); });
      return std::move(*out);
    }
  }

  // Opens and ends an empty read transaction; throws when the store cannot serve.
  void Ping() const;

  // Waits for the calls in progress, then closes LMDB and releases the lock. Later calls throw
  // Error(kFailedPrecondition) "bolt: database is closed". Repeated calls do nothing.
  void Close();
  bool closed() const;

  // The current LMDB map size in bytes (for tests of growth).
  size_t MapSizeForTest() const;
  // The identifier of the last committed LMDB transaction (one more per commit; for tests).
  uint64_t LastCommitForTest() const;

 private:
  struct Request;
  struct Batch;
  BoltDB() = default;

  void RunView(const std::function<void(const Txn&)>& fn) const;
  void RunUpdate(const std::function<void(WriteTxn&)>& fn);
  void RunJoined(const std::function<void(WriteTxn&)>& fn);
  // Commits batches from the front of the queue (the caller's own request is the first of the
  // first), waking each batch's callers, until the queue is empty or the time limit has passed;
  // then hands the leader role to the first caller of the next batch.
  void LeadCommits();
  // Takes the front batch off the queue, first waiting for it to fill after a slow commit (see
  // bolt_db.cpp). txn is a write transaction (inside the gate) in which the batch's callbacks
  // already ran, or null when the batch is still to be applied.
  std::shared_ptr<Batch> TakeBatch(MDB_txn*& txn);
  // For TakeBatch: a write transaction inside the gate, or null when none can begin.
  MDB_txn* BeginTaken();
  // For TakeBatch: runs callbacks in txn; a failure that needs the transaction undone aborts it
  // (and leaves the gate) and sets txn to null.
  void ApplyTaken(const std::vector<Request*>& requests, MDB_txn*& txn);
  // Commits what TakeBatch applied (and leaves the gate); runs the batch again through
  // CommitBatch when the map is full.
  void CommitTaken(std::vector<Request*>& batch, MDB_txn* txn);
  // Applies and commits one batch; every request of it gets its result.
  void CommitBatch(std::vector<Request*>& batch);
  // Applies one batch in one LMDB write transaction (see bolt_db.cpp); the batch is undone
  // unless the result is kCommitted.
  enum class BatchResult { kCommitted, kMapFull, kNeedsIsolation };
  BatchResult ApplyBatch(std::vector<Request*>& batch, bool isolate,
                         std::exception_ptr& batch_error);
  // Runs one callback in parent (in a nested transaction of its own when isolate is set):
  // kCommitted when it ran (its failure, if any, in its request), else what ApplyBatch returns;
  // parent is then to be aborted.
  BatchResult ApplyOne(Request& r, MDB_txn* parent, bool isolate);
  void GrowMap();
  // Gate: Enter throws once closing; Leave wakes Close/GrowMap.
  void Enter() const;
  void Leave() const;

  friend class Txn;
  friend class WriteTxn;
  unsigned Dbi(Bucket b) const { return dbis_[static_cast<int>(b)]; }

  // Fixed after Open.
  std::string path_;
  BoltDBOptions opts_;
  unsigned dbis_[kBucketCount] = {};
  int lock_fd_ = -1;

  // Guarded by gate_mu_.
  mutable std::mutex gate_mu_;
  mutable std::condition_variable gate_cv_;
  mutable int active_ = 0;  // calls inside the gate
  bool closing_ = false;    // Close started: new calls fail
  bool resizing_ = false;   // GrowMap waiting for active_ == 0: new calls wait
  MDB_env* env_ = nullptr;  // owned; freed by Close (after active_ reached 0)
  size_t map_size_ = 0;

  // Guarded by queue_mu_. The callers of each batch sleep on the batch; the leader wakes only
  // the callers of the batch it committed and the next leader.
  std::mutex queue_mu_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool leader_active_ = false;
  // The last commit's time, the queue length the next batch waits for after a slow commit (the
  // callers queued at its end plus those it answered), and the leader waiting for it.
  size_t refill_target_ = 0;
  size_t refill_notify_at_ = 0;  // the queue length at which to wake the waiting leader
  Duration last_commit_{0};
  bool leader_waiting_ = false;
  std::condition_variable refill_cv_;
};

// ---- Typed record helpers ---------------------------------------------------------------------

// The record under key, or nullopt when absent. A value that does not decode throws the
// decoding error (code kInternal, "decode <bucket> <key>: ...").
template <models::Record R>
std::optional<R> GetRecord(const Txn& t, Bucket b, std::string_view key);
// The record under key; ErrNotFound when absent.
template <models::Record R>
R MustGetRecord(const Txn& t, Bucket b, std::string_view key);
// Encodes the record as JSON and stores it under key.
template <models::Record R>
void PutRecord(WriteTxn& t, Bucket b, std::string_view key, const R& r);
// The record's stored form (JSON text); Error(kInternal) "marshal: ..." when it cannot be encoded.
template <models::Record R>
std::string EncodeRecord(const R& r);
// Every record of the bucket in ascending key order; values that do not decode are skipped.
template <models::Record R>
std::vector<R> GetAll(const Txn& t, Bucket b);
// Records under keys beginning with prefix, ascending key order; undecodable ones skipped.
template <models::Record R>
std::vector<R> GetAllWithPrefix(const Txn& t, Bucket b, std::string_view prefix);
// Decodes a stored value; nullopt when it does not decode.
template <models::Record R>
std::optional<R> TryDecode(std::string_view value);

// Throws the decoding error of a stored value.
[[noreturn]] void ThrowDecodeError(Bucket b, std::string_view key, const std::exception& e);

template <models::Record R>
std::optional<R> TryDecode(std::string_view value) {
  try {
    return models::FromJsonText<R>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <models::Record R>
std::optional<R> GetRecord(const Txn& t, Bucket b, std::string_view key) {
  auto v = t.Get(b, key);
  if (!v) return std::nullopt;
  try {
    return models::FromJsonText<R>(*v);
  } catch (const std::exception& e) {
    ThrowDecodeError(b, key, e);
  }
}

template <models::Record R>
R MustGetRecord(const Txn& t, Bucket b, std::string_view key) {
  auto r = GetRecord<R>(t, b, key);
  if (!r) throw ErrNotFound();
  return std::move(*r);
}

template <models::Record R>
std::string EncodeRecord(const R& r) {
  try {
    std::string text;
    text.reserve(512);
    AppendRecordText(text, r);  // the text of models::ToJsonText
    return text;
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("marshal: ") + e.what());
  }
}

template <models::Record R>
void PutRecord(WriteTxn& t, Bucket b, std::string_view key, const R& r) {
  t.Put(b, key, EncodeRecord(r));
}

template <models::Record R>
std::vector<R> GetAll(const Txn& t, Bucket b) {
  std::vector<R> out;
  t.Scan(b, [&](std::string_view, std::string_view v) {
    if (auto r = TryDecode<R>(v)) out.push_back(std::move(*r));
    return true;
  });
  return out;
}

template <models::Record R>
std::vector<R> GetAllWithPrefix(const Txn& t, Bucket b, std::string_view prefix) {
  std::vector<R> out;
  t.ScanPrefix(b, prefix, [&](std::string_view, std::string_view v) {
    if (auto r = TryDecode<R>(v)) out.push_back(std::move(*r));
    return true;
  });
  return out;
}

// Parses a 24-hex identifier argument; ErrNotFound for any other text.
ObjectID ParseIdOrNotFound(std::string_view id);

}  // namespace dovretan::store::bolt
