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
    "component_throughput_blocks",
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

// While it waits, the leader is woken to run the callbacks of this many newly queued callers.
constexpr size_t kRefillStep = 16;

// After a commit this short (the file on fast storage, such as a tmpfs) the first kSpinners
// callers of a batch wait for it without sleeping, for at most kSpinCommits commits as long as the
// last: waking a sleeping thread takes longer than such a commit. The others sleep at once, so
// the spinners leave processors to the leader.
constexpr Duration kSpinCommit = std::chrono::microseconds(100);
constexpr size_t kSpinners = 8;
constexpr int kSpinCommits = 4;

// Tells the processor that the caller is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

void Txn::ScanReverse(Bucket b, const std::function<bool(std::string_view, std::string_view)>& fn,
                      std::string_view from) const {
  CursorGuard cursor(txn_, db_.Dbi(b));
  MDB_val k{}, v{};
  int rc;
  if (from.empty()) {
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_LAST);
  } else {
    if (from.size() > kMaxKeySize) from = from.substr(0, kMaxKeySize);
    k = Val(from);
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_SET_RANGE);
    if (rc == MDB_NOTFOUND) {
      rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_LAST);  // every key is below from
    } else if (rc == 0 && View(k) > from) {
      rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_PREV);
    }
  }
  while (rc == 0) {
    if (!fn(View(k), View(v))) return;
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_PREV);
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

size_t Txn::PageBytes(Bucket b) const {
  MDB_stat st{};
  int rc = mdb_stat(txn_, db_.Dbi(b), &st);
  if (rc != 0) throw MdbError("stat", rc);
  return static_cast<size_t>(st.ms_psize) *
         (st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages);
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

// Blocks while word == expected, until a wake-up whose bits meet mask (a futex wait; may return
// spuriously).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, uint32_t mask) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
          nullptr, nullptr, mask);
}
// Wakes at most n of word's waiters whose mask meets bits, in one call.
void FutexWake(std::atomic<uint32_t>& word, int n, uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, n, nullptr,
          nullptr, bits);
}
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

// One queued Update call.
struct BoltDB::Request {
  explicit Request(const std::function<void(WriteTxn&)>& f) : fn(f) {}

  const std::function<void(WriteTxn&)>& fn;
  std::exception_ptr error;  // written by the leader before the batch is marked kDone
};

// The callers of one group commit. A caller joins the batch at the back of the queue (a new one
// once that holds maxGroupCommit callers), so it knows its batch while it waits: the whole batch
// sleeps on one futex word. Once the batch is committed the leader wakes kLeaderWakes of its
// callers with one call, and in a batch of more callers each caller back wakes one more
// (WakeMore) until all are awake. On a virtual machine a wake-up costs the waker most (the call
// pays for the host), so that work is spread over all the callers, one call each: wakers of eight
// each, or one call waking all, kept the last callers of each call, and the wakers' own return,
// waiting behind the other wake-ups. (A tree of single wake-ups, each caller on its own word,
// was slower on such a machine.) The batch's first caller also wakes for kLead, set when the
// leader role is passed to it.
struct BoltDB::Batch {
  static constexpr uint32_t kDone = 1;  // committed; every request has its result
  static constexpr uint32_t kLead = 2;  // the first caller is the leader now
  static constexpr int kLeaderWakes = 32;

  // Sets bit and wakes at most n of the waiters that wait for it.
  void Mark(uint32_t bit, int n) {
    word.fetch_or(bit, std::memory_order_release);
    if (n > 0) FutexWake(word, n, bit);
  }
  // Waits until one of the bits of mask is set, spinning for at most spin before it sleeps;
  // returns the word. The waker holds its own reference to the batch while it wakes.
  uint32_t Await(uint32_t mask, Duration spin) {
    bool spinning = spin > Duration::zero();
    const auto until = spinning ? std::chrono::steady_clock::now() + spin
                                : std::chrono::steady_clock::time_point{};
    for (int i = 1;; ++i) {
      const uint32_t v = word.load(std::memory_order_acquire);
      if (v & mask) return v;
      if (spinning && i % 64 == 0) spinning = std::chrono::steady_clock::now() < until;
      if (spinning) {
        CpuRelax();
      } else {
        FutexWait(word, v, mask);
      }
    }
  }

  // Called by each caller once its batch is committed: in a batch of more callers than the
  // leader's call wakes, the first callers back wake one more each, as many as it takes to wake
  // all (every caller woken comes back, so each wakes the next). The last make no call: a call
  // takes the lock of the word's wait queue, and calls from every caller of a full batch kept
  // that lock contended for most of the wake-ups.
  void WakeMore() {
    const size_t n = requests.size();
    if (n <= kLeaderWakes) return;
    if (kLeaderWakes + wakers.fetch_add(1, std::memory_order_relaxed) < n) {
      FutexWake(word, 1, kDone);
    }
  }

  std::vector<Request*> requests;  // guarded by queue_mu_ while queued; the leader's after
  std::atomic<uint32_t> word{0};
  std::atomic<size_t> wakers{0};  // callers back from a committed batch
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
// role is passed to them. The role always goes to the first caller of the front batch, so a
// leader's own request is in the first batch it commits; it goes on committing batches only
// while within opts_.leaderTimeLimit, which bounds the extra wait of its own caller.
void BoltDB::RunUpdate(const std::function<void(WriteTxn&)>& fn) {
  if (t_joined.db == this) {
    RunJoined(fn);
    return;
  }
  Request req(fn);
  std::shared_ptr<Batch> batch;
  bool first = false, lead = false;
  Duration spin{0};
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.empty() || queue_.back()->requests.size() >= opts_.maxGroupCommit) {
      queue_.push_back(std::make_shared<Batch>());
    }
    batch = queue_.back();
    first = batch->requests.empty();
    if (last_commit_ <= kSpinCommit && batch->requests.size() < kSpinners) {
      spin = kSpinCommits * last_commit_;
    }
    batch->requests.push_back(&req);
    if (!leader_active_) lead = leader_active_ = true;
    if (leader_waiting_ && queue_.front()->requests.size() >= refill_notify_at_) {
      refill_cv_.notify_one();
    }
  }
  if (!lead) {
    lead = (batch->Await(first ? Batch::kDone | Batch::kLead : Batch::kDone, spin) &
            Batch::kDone) == 0;
    if (!lead) batch->WakeMore();
  }
  if (lead) LeadCommits();
  if (req.error) std::rethrow_exception(req.error);
}

void BoltDB::LeadCommits() {
  const auto start = std::chrono::steady_clock::now();
  for (bool own_batch = true;; own_batch = false) {
    MDB_txn* txn = nullptr;
    std::shared_ptr<Batch> batch = TakeBatch(txn);
    const auto commit_start = std::chrono::steady_clock::now();
    if (txn != nullptr) {
      CommitTaken(batch->requests, txn);
    } else {
      CommitBatch(batch->requests);
    }
    const auto commit_end = std::chrono::steady_clock::now();
    // Go on leading while callers are queued and the time limit allows (no hand-over wake-up
    // between batches); otherwise pass the role to the first caller of the front batch.
    std::shared_ptr<Batch> next;
    bool stop = true;
    {
      std::lock_guard lock(queue_mu_);
      last_commit_ = std::chrono::duration_cast<Duration>(commit_end - commit_start);
      if (queue_.empty()) {
        leader_active_ = false;
      } else if (commit_end - start >= opts_.leaderTimeLimit) {
        next = queue_.front();
      } else {
        stop = false;
      }
      // The batch's callers may come back, except a leader's own while it goes on leading.
      const size_t returning = batch->requests.size() - (!stop && own_batch ? 1 : 0);
      const size_t queued = queue_.empty() ? 0 : queue_.front()->requests.size();
      refill_target_ = std::min(queued + returning, opts_.maxGroupCommit);
    }
    if (next) next->Mark(Batch::kLead, 1);
    // A leader alone in its batch has nobody to wake.
    batch->Mark(Batch::kDone, own_batch && batch->requests.size() == 1 ? 0 : Batch::kLeaderWakes);
    if (stop) return;
  }
}

// After a slow commit (a disk flush) the callers of the last batch are still on their way back:
// waiting for them, as long as that commit took at most, makes fewer and fuller commits. Those
// already queued count too, so the wait aims at both together; otherwise two half-full batches
// would go on alternating, each paying a whole flush. Meanwhile the callbacks of the callers that
// have come run in a write transaction opened for the batch, so the wait also covers their work.
// The wait ends early once callers come slower than the batch's own pace (its wait so far plus
// one commit, per caller taken): the last few of a large batch can straggle for longer than a
// commit, and committing without them then serves more callers per second; they lead the next
// batch.
std::shared_ptr<BoltDB::Batch> BoltDB::TakeBatch(MDB_txn*& txn) {
  txn = nullptr;
  std::vector<Request*> arrived;  // taken from the batch but not yet run
  std::unique_lock lock(queue_mu_);
  Batch& front = *queue_.front();  // only the leader takes batches off the queue
  if (last_commit_ >= opts_.slowCommit && front.requests.size() < refill_target_) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + last_commit_;
    lock.unlock();
    txn = BeginTaken();
    arrived.reserve(opts_.maxGroupCommit);
    size_t taken = 0;
    lock.lock();
    bool slow = false;  // the last wait ran out before its callers came
    for (;;) {
      const bool done = slow || front.requests.size() >= refill_target_ ||
                        std::chrono::steady_clock::now() >= deadline;
      arrived.assign(front.requests.begin() + static_cast<std::ptrdiff_t>(taken),
                     front.requests.end());
      taken = front.requests.size();
      if (done) break;
      if (arrived.empty()) {
        const size_t want = std::min(refill_target_, taken + kRefillStep);
        const auto now = std::chrono::steady_clock::now();
        const auto pace =
            (now - start + last_commit_) / static_cast<int64_t>(std::max<size_t>(taken, 1));
        const auto until = std::min(deadline, now + pace * static_cast<int64_t>(want - taken));
        leader_waiting_ = true;
        refill_notify_at_ = want;
        slow = !refill_cv_.wait_until(lock, until, [&] { return front.requests.size() >= want; });
        leader_waiting_ = false;
        continue;
      }
      lock.unlock();
      ApplyTaken(arrived, txn);
      lock.lock();
    }
  }
  std::shared_ptr<Batch> batch = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  ApplyTaken(arrived, txn);
  return batch;
}

MDB_txn* BoltDB::BeginTaken() {
  try {
    Enter();
  } catch (...) {
    return nullptr;  // CommitBatch reports it
  }
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) {
    Leave();
    return nullptr;
  }
  return txn;
}

void BoltDB::ApplyTaken(const std::vector<Request*>& requests, MDB_txn*& txn) {
  if (txn == nullptr) return;
  for (Request* r : requests) {
    if (ApplyOne(*r, txn, /*isolate=*/false) != BatchResult::kCommitted) {
      mdb_txn_abort(txn);  // CommitBatch runs the whole batch again
      txn = nullptr;
      Leave();
      return;
    }
  }
}

void BoltDB::CommitTaken(std::vector<Request*>& batch, MDB_txn* txn) {
  const int rc = mdb_txn_commit(txn);
  Leave();
  if (rc == 0) return;
  if (rc == MDB_MAP_FULL) {  // undone: CommitBatch grows the map and runs the batch again
    CommitBatch(batch);
    return;
  }
  const auto error = std::make_exception_ptr(MdbError("commit", rc));
  for (Request* r : batch) {
    if (!r->error) r->error = error;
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
    const BatchResult result = ApplyOne(*r, parent, isolate);
    if (result != BatchResult::kCommitted) {
      mdb_txn_abort(parent);
      return result;
    }
  }
  rc = mdb_txn_commit(parent);
  if (rc == MDB_MAP_FULL) return BatchResult::kMapFull;
  if (rc != 0) batch_error = std::make_exception_ptr(MdbError("commit", rc));
  return BatchResult::kCommitted;
}

BoltDB::BatchResult BoltDB::ApplyOne(Request& r, MDB_txn* parent, bool isolate) {
  r.error = nullptr;
  MDB_txn* txn = parent;
  if (isolate) {
    const int rc = mdb_txn_begin(env_, parent, 0, &txn);
    if (rc != 0) {
      r.error = std::make_exception_ptr(MdbError("begin write transaction", rc));
      return BatchResult::kCommitted;
    }
  }
  bool map_full = false, wrote = false;
  WriteTxn t(*this, txn, &wrote);
  try {
    {
      JoinScope scope(this, txn, &map_full, &wrote);
      r.fn(t);
    }
    if (map_full) throw MapFull{};
    if (isolate) {
      const int rc = mdb_txn_commit(txn);
      if (rc == MDB_MAP_FULL) return BatchResult::kMapFull;
      if (rc != 0) r.error = std::make_exception_ptr(MdbError("commit", rc));
    }
  } catch (const MapFull&) {
    if (isolate) mdb_txn_abort(txn);
    return BatchResult::kMapFull;
  } catch (...) {
    if (isolate) {
      mdb_txn_abort(txn);
    } else if (wrote) {
      return BatchResult::kNeedsIsolation;
    }
    r.error = std::current_exception();
  }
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
