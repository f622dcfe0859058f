#include "server/internal/store/bolt/bolt_db.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/file.h"
#include "server/internal/store/bolt/file_check.h"

namespace dovretan::store::bolt {
namespace {

constexpr std::string_view kBucketNames[kBucketCount] = {
    "collectors",
    "collector_events",
    "collector_configs",
    "collector_metrics",
    "component_throughput",
    "config_push_jobs",
    "sources",
    "destinations",
    "processor_templates",
    "enrollment_tokens",
    "ca_certificates",
    "revoked_certificates",
    "users",
    "roles",
    "alert_rules",
    "alert_notifications",
    "notification_channels",
    "audit_logs",
    "git_settings",
    "routing_canvases",
    "pipelines",
    "pipeline_versions",
    "collector_groups",
    "claim_mappings",
    "otlp_tokens",
    "routes",
    "service_accounts",
    "api_tokens",
    "user_invites",
    "component_throughput_index",
};

// Translates an LMDB result code (LMDB's own codes are negative, errno values positive).
Error MdbError(std::string_view context, int rc) {
  if (rc > 0) return ErrnoError(context, rc);
  return Error::Internal(std::string(context) + ": " + mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

bool KeyUsable(std::string_view key) { return !key.empty() && key.size() <= kMaxKeySize; }

class CursorGuard {
 public:
  CursorGuard(MDB_txn* txn, unsigned dbi) {
    int rc = mdb_cursor_open(txn, dbi, &cursor_);
    if (rc != 0) throw MdbError("open cursor", rc);
  }
  ~CursorGuard() { mdb_cursor_close(cursor_); }
  MDB_cursor* get() const { return cursor_; }

 private:
  MDB_cursor* cursor_ = nullptr;
};

// A commit at least this long waits on the disk; the next batch then waits a little to fill.
constexpr auto kSlowCommit = std::chrono::microseconds(250);

// Thrown inside a batch when LMDB's map is full; never leaves BoltDB.
struct MapFull {};

// The write transaction of the Update callback the calling thread is running, per BoltDB: View
// and Update calls made from inside the callback join it. map_full is the batch's flag, set when
// a joined call met a full map (even if the callback swallowed the MapFull).
struct Joined {
  const void* db = nullptr;
  MDB_txn* txn = nullptr;
  bool* map_full = nullptr;
  bool* wrote = nullptr;  // the batch request's "changed something" flag
};
thread_local Joined t_joined;

// Makes txn the calling thread's joined transaction for the guard's lifetime.
class JoinScope {
 public:
  JoinScope(const void* db, MDB_txn* txn, bool* map_full, bool* wrote) : saved_(t_joined) {
    t_joined = Joined{db, txn, map_full, wrote};
  }
  ~JoinScope() { t_joined = saved_; }
  JoinScope(const JoinScope&) = delete;
  JoinScope& operator=(const JoinScope&) = delete;

 private:
  Joined saved_;
};

}  // namespace

std::string_view BucketName(Bucket b) { return kBucketNames[static_cast<int>(b)]; }

ObjectID ParseIdOrNotFound(std::string_view id) {
  auto parsed = ObjectID::TryFromHex(id);
  if (!parsed) throw ErrNotFound();
  return *parsed;
}

void ThrowDecodeError(Bucket b, std::string_view key, const std::exception& e) {
  throw Error::Internal("decode " + std::string(BucketName(b)) + " " + std::string(key) + ": " +
                        e.what());
}

// ---- Txn ----------------------------------------------------------------------------------------

std::optional<std::string_view> Txn::Get(Bucket b, std::string_view key) const {
  if (!KeyUsable(key)) return std::nullopt;
  MDB_val k = Val(key), v{};
  int rc = mdb_get(txn_, db_.Dbi(b), &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) throw MdbError("get", rc);
  return View(v);
}

void Txn::Scan(Bucket b, const std::function<bool(std::string_view, std::string_view)>& fn,
               std::string_view from) const {
  CursorGuard cursor(txn_, db_.Dbi(b));
  MDB_val k{}, v{};
  int rc;
  if (from.empty()) {
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_FIRST);
  } else {
    if (from.size() > kMaxKeySize) from = from.substr(0, kMaxKeySize);
    k = Val(from);
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_SET_RANGE);
  }
  while (rc == 0) {
    if (!fn(View(k), View(v))) return;
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) throw MdbError("scan " + std::string(BucketName(b)), rc);
}

void Txn::ScanPrefix(Bucket b, std::string_view prefix,
                     const std::function<bool(std::string_view, std::string_view)>& fn) const {
  if (prefix.empty()) return Scan(b, fn);
  if (prefix.size() > kMaxKeySize) return;  // no stored key can begin with it
  Scan(
      b,
      [&](std::string_view k, std::string_view v) {
        if (k.substr(0, prefix.size()) != prefix) return false;
        return fn(k, v);
      },
      prefix);
}

size_t Txn::Count(Bucket b) const {
  MDB_stat st{};
  int rc = mdb_stat(txn_, db_.Dbi(b), &st);
  if (rc != 0) throw MdbError("stat", rc);
  return st.ms_entries;
}

void WriteTxn::Put(Bucket b, std::string_view key, std::string_view value) {
  if (key.empty()) throw Error::InvalidArgument("key required");
  if (key.size() > kMaxKeySize) {
    throw Error::InvalidArgument("key too large: " + std::to_string(key.size()) + " bytes, limit " +
                                 std::to_string(kMaxKeySize));
  }
  if (wrote_) *wrote_ = true;
  MDB_val k = Val(key), v = Val(value);
  int rc = mdb_put(txn_, db_.Dbi(b), &k, &v, 0);
  if (rc == MDB_MAP_FULL) throw MapFull{};
  if (rc != 0) throw MdbError("put " + std::string(BucketName(b)), rc);
}

bool WriteTxn::Delete(Bucket b, std::string_view key) {
  if (!KeyUsable(key)) return false;
  if (wrote_) *wrote_ = true;
  MDB_val k = Val(key);
  int rc = mdb_del(txn_, db_.Dbi(b), &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc == MDB_MAP_FULL) throw MapFull{};
  if (rc != 0) throw MdbError("delete " + std::string(BucketName(b)), rc);
  return true;
}

// ---- BoltDB -------------------------------------------------------------------------------------

namespace {

// Blocks while *word == expected (a futex wait; may return spuriously), and wakes one waiter.
void FutexWait(std::atomic<int>& word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}
void FutexWake(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

}  // namespace

// One queued Update call. The caller sleeps on its own futex word until its batch is committed
// (kDone), or until the previous leader passes it the leader role (kLead).
//
// The callers of a committed batch are woken as a tree over the batch from index `first` (1
// when the leader's own request is at 0, else 0): the leader wakes only the caller at `first`,
// and the caller at first + j wakes those at first + kFanOut * j + 1 ... first + kFanOut * (j + 1)
// before it returns. The leader spends one wake-up per batch instead of one per caller, and the
// last caller of a full batch is woken four steps after the commit.
struct BoltDB::Request {
  enum State : int { kQueued, kLead, kDone };
  using Batch = std::vector<Request*>;
  static constexpr size_t kFanOut = 8;

  // Wakes the caller at index i of batch (which wakes its own in turn).
  static void Wake(const std::shared_ptr<const Batch>& batch, size_t first, size_t i) {
    Request* r = (*batch)[i];
    r->woken_by = batch;
    r->first = first;
    r->index = i;
    r->Signal(kDone);
  }
  // Wakes the callers of the batch below this one.
  void WakeBelow() const {
    const size_t j = index - first;
    for (size_t c = first + kFanOut * j + 1; c <= first + kFanOut * (j + 1) && c < woken_by->size();
         ++c) {
      Wake(woken_by, first, c);
    }
  }

  explicit Request(const std::function<void(WriteTxn&)>& f) : fn(f) {}

  // Sets the state and wakes the caller: one futex wake-up, no lock for the woken caller to
  // contend for. The caller may see the state, return and destroy the Request before the
  // wake-up is made; the wake-up only hands the address to the kernel (a private futex nobody
  // waits on any more), it never reads or writes the Request.
  void Signal(State s) {
    state.store(s, std::memory_order_release);
    FutexWake(state);
  }
  // Waits until the state leaves kQueued and returns it.
  State Await() {
    for (;;) {
      const int s = state.load(std::memory_order_acquire);
      if (s != kQueued) return static_cast<State>(s);
      FutexWait(state, kQueued);
    }
  }

  const std::function<void(WriteTxn&)>& fn;
  std::exception_ptr error;               // written by the leader before the batch is woken
  std::shared_ptr<const Batch> woken_by;  // with first and index: set before kDone is signalled
  size_t first = 0;
  size_t index = 0;
  std::atomic<int> state{kQueued};
};

std::unique_ptr<BoltDB> BoltDB::Open(const std::string& path, const BoltDBOptions& opts) {
  std::unique_ptr<BoltDB> db(new BoltDB());
  db->path_ = path;
  db->opts_ = opts;

  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    try {
      MakeDirs(path.substr(0, slash));
    } catch (const Error& e) {
      throw e.Wrap("create db directory");
    }
  }

  // A missing file is made whole first (file_check.h); only an existing one needs the check.
  bool created = false;
  struct stat before {};
  if (lstat(path.c_str(), &before) != 0 && errno == ENOENT) {
    CreateStoreFile(path);
    created = true;
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw ErrnoError("open bolt db: " + path, errno);
  db->lock_fd_ = fd;  // closed by ~BoltDB on any failure below

  // The exclusive lock is taken before LMDB touches the file: a second process waits at most
  // lockTimeout and then gives up without having opened anything.
  auto deadline = std::chrono::steady_clock::now() + opts.lockTimeout;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) throw ErrnoError("open bolt db: flock " + path, err);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error::Unavailable("open bolt db: timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // An existing file is checked before LMDB maps it (file_check.h). An empty one is refused: a
  // store file is never empty, and starting over on it would make a new install (a new root
  // CA, new users) in place of the one that was lost.
  struct stat st {};
  if (fstat(fd, &st) != 0) throw ErrnoError("open bolt db: stat " + path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw Error::FailedPrecondition("open bolt db: " + path + " is not a regular file");
  }
  if (st.st_size == 0) {
    throw Error::FailedPrecondition(
        "open bolt db: store file " + path +
        " is empty but was not created by this start (its data is lost); refusing to start a new "
        "store in its place: restore it from a backup, or remove it to start afresh");
  }
  if (!created) CheckStoreFile(path);

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) throw MdbError("open bolt db", rc);
  db->env_ = env;
  if ((rc = mdb_env_set_maxdbs(env, 64)) != 0 || (rc = mdb_env_set_maxreaders(env, 1024)) != 0 ||
      (rc = mdb_env_set_mapsize(env, opts.initialMapSize)) != 0) {
    throw MdbError("open bolt db", rc);
  }
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) throw MdbError("open bolt db", rc);
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  db->map_size_ = info.me_mapsize;

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc != 0) throw MdbError("init buckets", rc);
  for (int i = 0; i < kBucketCount; ++i) {
    std::string name(kBucketNames[i]);
    rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &db->dbis_[i]);
    if (rc != 0) {
      mdb_txn_abort(txn);
      throw MdbError("init buckets: create bucket " + name, rc);
    }
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) throw MdbError("init buckets", rc);
  return db;
}

BoltDB::~BoltDB() {
  Close();
  if (lock_fd_ >= 0) close(lock_fd_);
}

void BoltDB::Close() {
  std::unique_lock lock(gate_mu_);
  closing_ = true;
  gate_cv_.wait(lock, [&] { return active_ == 0; });
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
}

bool BoltDB::closed() const {
  std::lock_guard lock(gate_mu_);
  return closing_;
}

size_t BoltDB::MapSizeForTest() const {
  std::lock_guard lock(gate_mu_);
  return map_size_;
}

uint64_t BoltDB::LastCommitForTest() const {
  Enter();
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  Leave();
  return info.me_last_txnid;
}

void BoltDB::Enter() const {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [&] { return !resizing_ || closing_; });
  if (closing_ || env_ == nullptr) {
    throw Error::FailedPrecondition("bolt: database is closed");
  }
  ++active_;
}

void BoltDB::Leave() const {
  std::lock_guard lock(gate_mu_);
  if (--active_ == 0) gate_cv_.notify_all();
}

void BoltDB::Ping() const {
  RunView([](const Txn&) {});
}

void BoltDB::RunView(const std::function<void(const Txn&)>& fn) const {
  if (t_joined.db == this) {  // inside an Update callback: read its transaction
    Txn t(*this, t_joined.txn);
    fn(t);
    return;
  }
  Enter();
  struct LeaveGuard {
    const BoltDB* db;
    ~LeaveGuard() { db->Leave(); }
  } leave{this};
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) throw MdbError("begin read transaction", rc);
  struct AbortGuard {
    MDB_txn* txn;
    ~AbortGuard() { mdb_txn_abort(txn); }
  } abort{txn};
  Txn t(*this, txn);
  fn(t);
}

// A caller that finds no leader leads; others wait until their batch is committed or the leader
// role is passed to them. The role always goes to the caller at the front of the queue, so a
// leader's own request is in the first batch it commits; it goes on committing batches only
// while within opts_.leaderTimeLimit, which bounds the extra wait of its own caller.
void BoltDB::RunUpdate(const std::function<void(WriteTxn&)>& fn) {
  if (t_joined.db == this) {
    RunJoined(fn);
    return;
  }
  Request req(fn);
  bool lead = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(&req);
    if (!leader_active_) lead = leader_active_ = true;
    if (leader_waiting_ && queue_.size() >= last_batch_) refill_cv_.notify_one();
  }
  if (lead || req.Await() == Request::kLead) {
    LeadCommits(req);
  } else {
    req.WakeBelow();
  }
  if (req.error) std::rethrow_exception(req.error);
}

void BoltDB::LeadCommits(Request& own) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto batch = std::make_shared<Request::Batch>();
    {
      std::unique_lock lock(queue_mu_);
      // After a slow commit (a disk flush) the callers of the last batch are still on their way
      // back: waiting for them, half a commit at most, makes fewer and fuller commits.
      if (last_commit_ >= kSlowCommit && queue_.size() < last_batch_) {
        leader_waiting_ = true;
        refill_cv_.wait_for(lock, last_commit_ / 2, [&] { return queue_.size() >= last_batch_; });
        leader_waiting_ = false;
      }
      while (!queue_.empty() && batch->size() < opts_.maxGroupCommit) {
        batch->push_back(queue_.front());
        queue_.pop_front();
      }
    }
    const auto commit_start = std::chrono::steady_clock::now();
    CommitBatch(*batch);
    const auto commit_end = std::chrono::steady_clock::now();
    // Go on leading while callers are queued and the time limit allows (no hand-over wake-up
    // between batches); otherwise pass the role to the caller at the front of the queue.
    Request* next = nullptr;
    bool stop = true;
    {
      std::lock_guard lock(queue_mu_);
      last_batch_ = batch->size();
      last_commit_ = std::chrono::duration_cast<Duration>(commit_end - commit_start);
      if (queue_.empty()) {
        leader_active_ = false;
      } else if (commit_end - start >= opts_.leaderTimeLimit) {
        next = queue_.front();
      } else {
        stop = false;
      }
    }
    if (next) next->Signal(Request::kLead);
    // own is the first request of the first batch; the rest of a batch is woken as a tree.
    std::shared_ptr<const Request::Batch> woken = std::move(batch);
    const size_t first = woken->front() == &own ? 1 : 0;
    if (first < woken->size()) Request::Wake(woken, first, first);
    if (stop) return;
  }
}

void BoltDB::CommitBatch(std::vector<Request*>& batch) {
  std::exception_ptr batch_error;
  try {
    bool isolate = false;
    for (;;) {
      Enter();
      BatchResult result;
      try {
        result = ApplyBatch(batch, isolate, batch_error);
      } catch (...) {
        Leave();
        throw;
      }
      Leave();
      if (result == BatchResult::kCommitted) break;
      if (result == BatchResult::kNeedsIsolation) {
        isolate = true;
      } else {
        GrowMap();
      }
    }
  } catch (...) {
    batch_error = std::current_exception();
  }

  for (Request* r : batch) {
    if (batch_error && !r->error) r->error = batch_error;
  }
}

// An Update from inside an Update callback: a nested transaction of the callback's, so a
// failure undoes this call's writes only. A full map ends the whole batch (ApplyBatch retries
// it after growing the map).
void BoltDB::RunJoined(const std::function<void(WriteTxn&)>& fn) {
  Joined outer = t_joined;
  MDB_txn* child = nullptr;
  int rc = mdb_txn_begin(env_, outer.txn, 0, &child);
  if (rc != 0) throw MdbError("begin write transaction", rc);
  {
    JoinScope scope(this, child, outer.map_full, outer.wrote);
    WriteTxn t(*this, child, outer.wrote);
    try {
      fn(t);
    } catch (const MapFull&) {
      mdb_txn_abort(child);
      *outer.map_full = true;
      throw;
    } catch (...) {
      mdb_txn_abort(child);
      throw;
    }
  }
  rc = mdb_txn_commit(child);
  if (rc == MDB_MAP_FULL) {
    *outer.map_full = true;
    throw MapFull{};
  }
  if (rc != 0) throw MdbError("commit", rc);
}

// Callbacks run straight in the batch's transaction (kept cheap: no per-caller nested
// transaction). A callback that fails before changing anything needs no undo; one that fails
// after a change makes the batch kNeedsIsolation, and it is run again with each callback in its
// own nested transaction, so a failure undoes that callback's writes only.
BoltDB::BatchResult BoltDB::ApplyBatch(std::vector<Request*>& batch, bool isolate,
                                       std::exception_ptr& batch_error) {
  MDB_txn* parent = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &parent);
  if (rc != 0) {
    batch_error = std::make_exception_ptr(MdbError("begin write transaction", rc));
    return BatchResult::kCommitted;
  }
  for (Request* r : batch) {
    r->error = nullptr;
    MDB_txn* txn = parent;
    if (isolate) {
      rc = mdb_txn_begin(env_, parent, 0, &txn);
      if (rc != 0) {
        r->error = std::make_exception_ptr(MdbError("begin write transaction", rc));
        continue;
      }
    }
    bool map_full = false, wrote = false;
    WriteTxn t(*this, txn, &wrote);
    try {
      {
        JoinScope scope(this, txn, &map_full, &wrote);
        r->fn(t);
      }
      if (map_full) throw MapFull{};
      if (isolate) {
        rc = mdb_txn_commit(txn);
        if (rc == MDB_MAP_FULL) {
          mdb_txn_abort(parent);
          return BatchResult::kMapFull;
        }
        if (rc != 0) r->error = std::make_exception_ptr(MdbError("commit", rc));
      }
    } catch (const MapFull&) {
      if (isolate) mdb_txn_abort(txn);
      mdb_txn_abort(parent);
      return BatchResult::kMapFull;
    } catch (...) {
      if (isolate) {
        mdb_txn_abort(txn);
      } else if (wrote) {
        mdb_txn_abort(parent);
        return BatchResult::kNeedsIsolation;
      }
      r->error = std::current_exception();
    }
  }
  rc = mdb_txn_commit(parent);
  if (rc == MDB_MAP_FULL) return BatchResult::kMapFull;
  if (rc != 0) batch_error = std::make_exception_ptr(MdbError("commit", rc));
  return BatchResult::kCommitted;
}

void BoltDB::GrowMap() {
  std::unique_lock lock(gate_mu_);
  gate_cv_.wait(lock, [&] { return !resizing_ || closing_; });
  if (closing_) throw Error::FailedPrecondition("bolt: database is closed");
  resizing_ = true;
  gate_cv_.wait(lock, [&] { return active_ == 0; });
  size_t next = map_size_ * 2;
  int rc = mdb_env_set_mapsize(env_, next);
  if (rc == 0) {
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    map_size_ = info.me_mapsize;
  }
  resizing_ = false;
  gate_cv_.notify_all();
  if (rc != 0) throw MdbError("grow map", rc);
}

}  // namespace dovretan::store::bolt
