// Tests of the embedded store's core: file and lock, buckets, keys, transactions, close gate,
// map growth, group commit and expiry.
#include "server/internal/store/bolt/bolt_db.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {
namespace {

namespace fs = std::filesystem;

// Owns one directory for the length of a test and deletes it with all its contents at the end. The
// tests declare it before the database, so that the database is destroyed first and its files are
// closed by the time they are removed.
class TempDir {
 public:
  // A new directory in base (a tmpfs such as /dev/shm makes commits take microseconds).
  explicit TempDir(const std::string& base = "/tmp") {
    // mkdtemp replaces the six X characters in place and returns the same buffer, so it needs a
    // writable string and not the literal itself.
    std::string tmpl = base + "/bolt_test_XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the bucket names through plain LMDB calls and not through BoltDB, so that the check does
// not rest on the code under test. LMDB keeps each named database as a key of the unnamed main
// database, so walking that one lists them all. The file must not be open elsewhere in this
// process, because LMDB does not allow one process to open the same environment twice.
std::set<std::string> BucketsInFile(const std::string& path) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 64);
  // MDB_NOSUBDIR makes the path the data file itself instead of a directory holding it. The check
  // is an EXPECT because ASSERT macros need a function returning void.
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi main_db;
  // A null name opens the main database.
  mdb_dbi_open(txn, nullptr, 0, &main_db);
  MDB_cursor* cur = nullptr;
  mdb_cursor_open(txn, main_db, &cur);
  std::set<std::string> names;
  MDB_val k, v;
  // Any non-zero code ends the walk, in the normal case MDB_NOTFOUND after the last key.
  for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    // The key points into memory that is valid only during the transaction, so its bytes are
    // copied into the set.
    names.emplace(static_cast<const char*>(k.mv_data), k.mv_size);
  }
  // Ending a read-only transaction does not free its cursors, so this one is closed by hand.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return names;
}

// Opens a path two missing directories deep, checks the modes of what was made, and then looks at
// the closed file from outside before opening it again.
TEST(BoltFileTest, CreatesDirectoryFileAndEveryBucket) {
  TempDir tmp;
  // The umask decides the mode of new directories, so it is fixed here: 0777 without 022 gives the
  // 0755 expected below. It belongs to the whole process and is therefore put back right after the
  // database is closed.
  mode_t old_mask = umask(022);
  std::string path = tmp.path() + "/a/b/state.db";
  {
    auto db = BoltDB::Open(path);
    // This record is what the reopened database has to find at the end of the test.
    db->Update([](WriteTxn& t) { t.Put(Bucket::kRoles, "admin", "{}"); });
  }
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(fs::exists(path + "-lock"));

  // The block above has already closed the database, which BucketsInFile needs.
  auto names = BucketsInFile(path);
  EXPECT_EQ(names.size(), static_cast<size_t>(kBucketCount));
  // With the sizes equal, finding each declared name also proves that the file holds no extra
  // ones.
  for (int i = 0; i < kBucketCount; ++i) {
    EXPECT_TRUE(names.count(std::string(BucketName(static_cast<Bucket>(i)))))
        << BucketName(static_cast<Bucket>(i));
  }

  // Reopening keeps the data.
  auto db = BoltDB::Open(path);
  EXPECT_EQ(db->View([](const Txn& t) { return std::string(*t.Get(Bucket::kRoles, "admin")); }),
            "{}");
}

// The path runs through "plain", which is a regular file, so the directory "plain/sub" cannot be
// made. The error must name the failing step, and the plain file must still be there afterwards.
TEST(BoltFileTest, AFileWhereADirectoryBelongsFailsWithoutCreatingAnything) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/plain") << "x";
  try {
    BoltDB::Open(tmp.path() + "/plain/sub/state.db");
    FAIL() << "opened below a plain file";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kIO);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the message may vary.
    EXPECT_EQ(std::string(e.what()).rfind("create db directory: mkdir ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_regular_file(tmp.path() + "/plain"));
}

// LMDB's own tool reads a freshly created store file and finds exactly the store's buckets.
TEST(BoltFileTest, MdbStatListsEveryBucketOfAFreshStoreFile) {
  const char* kMdbStat = "/usr/bin/mdb_stat";
  // The tool is an optional package, so a machine without it skips the test instead of failing it.
  if (access(kMdbStat, X_OK) != 0) GTEST_SKIP() << kMdbStat << " (lmdb-utils) is not installed";
  TempDir tmp;
  std::string path = tmp.path() + "/state.db";
  // Opens and closes the store without writing a record, so the buckets must come from opening
  // alone. Closing it first means that mdb_stat reads a file nobody is working on.
  NewBoltStore(path, {WithExpiryInterval(Duration::zero())})->Close(Context::Background());

  // -n: the environment is the file itself (no subdirectory); -a: every named database.
  std::string command = std::string(kMdbStat) + " -a -n '" + path + "' 2>&1";
  // popen runs the command through a shell, and 2>&1 sends the tool's error text down the same
  // pipe, so a failure below can print it.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;

  // Each named database is reported under a line "Status of <name>".
  std::set<std::string> listed;
  const std::string kHead = "Status of ";
  // Each round moves pos past the heading, which is 10 characters long, and takes the text up to
  // the line's end. For "Status of Main DB" that yields "Main DB".
  for (size_t pos = 0; (pos = out.find(kHead, pos)) != std::string::npos;) {
    pos += kHead.size();
    size_t end = out.find('\n', pos);
    listed.insert(out.substr(pos, end - pos));
  }
  // The tool also reports the unnamed main database, which is no bucket.
  listed.erase("Main DB");
  std::set<std::string> declared;
  for (int i = 0; i < kBucketCount; ++i) {
    declared.emplace(BucketName(static_cast<Bucket>(i)));
  }
  // A set drops duplicates, so a smaller size here would mean that two buckets share one name.
  EXPECT_EQ(declared.size(), static_cast<size_t>(kBucketCount));
  EXPECT_EQ(listed, declared) << out;
}

// The parent keeps the store open while a forked child tries to open the same file. The child
// reports how long it waited through a pipe, and how the attempt ended through its exit code.
TEST(BoltFileTest, SecondProcessFailsAfterTheLockWaitAndFirstKeepsWorking) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.db";
  // With a zero interval no expiry thread is running at the fork, which copies only the calling
  // thread into the child.
  auto store = NewBoltStore(path, {WithExpiryInterval(Duration::zero())});

  int pipefd[2];
  // The pipe has to exist before the fork, so that both processes inherit its ends.
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: a second "server" on the same file, with the default 5-second wait.
    close(pipefd[0]);
    // A steady clock is used because a change of the system time must not alter the measured wait.
    auto start = std::chrono::steady_clock::now();
    int code = 0;
    try {
      auto second = BoltDB::Open(path);
      code = 1;  // must not open
    } catch (const Error& e) {
      // Exit code 0 means the expected kUnavailable, 1 that the file was opened, and 2 that
      // another error came.
      code = e.code() == Code::kUnavailable ? 0 : 2;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!write(pipefd[1], &secs, sizeof secs);
    // _exit skips destructors and exit handlers, so the child neither closes its inherited copy of
    // the parent's store nor runs the rest of the test program.
    _exit(code);
  }
  // The parent drops its own write end; otherwise the read below would block for good if the child
  // died without writing, instead of meeting the end of the pipe.
  close(pipefd[1]);
  double waited = 0;
  ASSERT_EQ(read(pipefd[0], &waited, sizeof waited), static_cast<ssize_t>(sizeof waited));
  close(pipefd[0]);
  int status = 0;
  // Collects the child, whose exit status is needed for the next checks.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "second open did not fail with the lock time-out";
  // The lower bound leaves a tenth of a second for timing error under the 5-second wait, the upper
  // one three seconds for a busy machine.
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 8.0);

  // The failed attempt of the child must not have disturbed the parent, which still has to write
  // and read.
  store->db().Update([](WriteTxn& t) { t.Put(Bucket::kUsers, "k", "v"); });
  EXPECT_TRUE(
      store->db().View([](const Txn& t) { return t.Get(Bucket::kUsers, "k").has_value(); }));
}

// Tries lengths on both sides of the limits: an empty key and 512 bytes are refused, 1 and 511
// bytes are stored. 511 is LMDB's default maximum key size.
TEST(BoltTxnTest, KeysAreCheckedAgainstTheLimit) {
  TempDir tmp;
  auto db = BoltDB::Open(tmp.path() + "/state.db");
  struct Row {
    size_t len;
    bool ok;
  } rows[] = {{0, false}, {1, true}, {511, true}, {512, false}, {4096, false}};
  for (const auto& row : rows) {
    std::string key(row.len, 'k');
    // Both ways out are checked: a Put that returns must belong to an accepted length, and one
    // that throws to a refused length.
    try {
      db->Update([&](WriteTxn& t) { t.Put(Bucket::kCollectors, key, "{}"); });
      EXPECT_TRUE(row.ok) << row.len;
    } catch (const Error& e) {
      EXPECT_FALSE(row.ok) << row.len;
      EXPECT_TRUE(e.IsInvalidArgument()) << e.what();
    }
    // Reads of any key length answer "absent" instead of failing.
    bool present =
        db->View([&](const Txn& t) { return t.Get(Bucket::kCollectors, key).has_value(); });
    EXPECT_EQ(present, row.ok) << row.len;
  }
}

TEST(BoltTxnTest, ScanPrefixAndOrder) {
  TempDir tmp;
  auto db = BoltDB::Open(tmp.path() + "/state.db");
  db->Update([](WriteTxn& t) {
    // The keys go in unsorted, so the order seen below must come from the store. Sorted by bytes
    // they are a|1, b, b|1, b|2, c|0.
    for (const char* k : {"b|2", "a|1", "b|1", "c|0", "b"})
      t.Put(Bucket::kComponentThroughput, k, k);
  });
  std::vector<std::string> seen;
  db->View([&](const Txn& t) {
    // "b" lies right before the wanted range but is shorter than the prefix "b|", so it must not
    // be reported; "c|0" lies right after it.
    t.ScanPrefix(Bucket::kComponentThroughput, "b|", [&](std::string_view k, std::string_view) {
      seen.emplace_back(k);
      // Returning true asks for the next key.
      return true;
    });
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b|1", "b|2"}));
  EXPECT_EQ(db->View([](const Txn& t) { return t.Count(Bucket::kComponentThroughput); }), 5u);
}

// Sixteen threads write at once, so their updates may share a commit. The eight with an even
// number throw, and this must undo their own write without touching the other eight.
TEST(BoltTxnTest, FailedUpdateLeavesNothingAndOthersInTheCommitSucceed) {
  TempDir tmp;
  auto db = BoltDB::Open(tmp.path() + "/state.db");
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        db->Update([&](WriteTxn& t) {
          t.Put(Bucket::kUsers, "k" + std::to_string(i), "v");
          // The throw comes after the Put on purpose: there is then a change to undo.
          if (i % 2 == 0) throw Error::Conflict("refused");
        });
      } catch (const Error& e) {
        EXPECT_TRUE(e.IsConflict());
        ++failures;
      }
    });
  }
  // The counter and the stored keys are final only when all threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), kThreads / 2);
  db->View([&](const Txn& t) {
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(t.Get(Bucket::kUsers, "k" + std::to_string(i)).has_value(), i % 2 == 1) << i;
    }
  });
}

// 48 threads of 40 counting updates each, some failing before and some after their write: every
// caller gets its own result and the store holds exactly the successful ones.
void RunManyWriters(size_t max_group_commit, Duration leader_time_limit, Duration slow_commit,
                    const std::string& base) {
  TempDir tmp(base);
  BoltDBOptions opts;
  opts.maxGroupCommit = max_group_commit;
  opts.leaderTimeLimit = leader_time_limit;
  opts.slowCommit = slow_commit;
  auto db = BoltDB::Open(tmp.path() + "/state.db", opts);
  constexpr int kThreads = 48;
  constexpr int kCalls = 40;
  // Each thread writes just its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> stored_ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // One key per thread keeps the counters apart; a wrong count then points to a lost, doubled
      // or wrongly undone update of that very thread.
      const std::string key = "w" + std::to_string(i);
      int ok = 0;
      for (int n = 0; n < kCalls; ++n) {
        const bool refuse_before = n % 5 == 1;  // fails before changing anything
        const bool refuse_after = n % 7 == 3;   // fails after a write, which must be undone
        try {
          int got = db->Update([&](WriteTxn& t) {
            auto v = t.Get(Bucket::kUsers, key);
            // The count is read from the store on each run of the callback and not kept in a
            // captured variable, so running the callback again after an undo does not count twice.
            int count = v ? std::stoi(std::string(*v)) : 0;
            if (refuse_before) throw Error::Conflict("before");
            t.Put(Bucket::kUsers, key, std::to_string(count + 1));
            if (refuse_after) throw Error::Conflict("after");
            return count + 1;
          });
          EXPECT_FALSE(refuse_before || refuse_after) << key << " call " << n;
          // ok grows only after an Update that returned, so got must be the next number. If an
          // earlier refused write had survived, got would be too high.
          EXPECT_EQ(got, ++ok) << key << " call " << n;
        } catch (const Error& e) {
          EXPECT_TRUE(e.IsConflict());
          EXPECT_TRUE(refuse_before || refuse_after) << key << " call " << n;
        }
      }
      // Published once at the end; the main thread compares it with the stored counter.
      stored_ok[i] = ok;
    });
  }
  for (auto& th : threads) th.join();
  db->View([&](const Txn& t) {
    for (int i = 0; i < kThreads; ++i) {
      auto v = t.Get(Bucket::kUsers, "w" + std::to_string(i));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(std::stoi(std::string(*v)), stored_ok[i]);
      EXPECT_EQ(stored_ok[i], 27);  // 40 calls less 8 + 6 refused, call 31 being both
    }
  });
}

// Runs the same load under settings that each push the group commit down a different path. The
// expected result is the same for all of them, as batching must not be visible to callers.
TEST(BoltTxnTest, ManyWritersEachGetTheirOwnResultAcrossBatches) {
  struct Case {
    const char* name;
    size_t max_group_commit;
    Duration leader_time_limit;
    Duration slow_commit;
    // The default lets the cases that run on ordinary storage leave out the last value.
    std::string base = "/tmp";
  };
  // An hour is far longer than a round takes, so a limit of this size is not reached during the
  // test.
  constexpr Duration kNever = std::chrono::hours(1);
  // On a tmpfs a commit takes microseconds, so the first callers of each batch wait for it
  // without sleeping.
  const std::string fast = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  // Many batches per round, each woken by the leader and then by its own callers; full batches of
  // a leader that goes on leading, whose callers all wait to be woken; with no time to lead, the
  // leader role passed on after every commit; and every batch filling while its first callbacks
  // already run (the failures after a write then undo what ran so far).
  for (const Case& c :
       {Case{"batches of 20", 20, std::chrono::milliseconds(1), kNever},
        Case{"full batches of 33 that the leader is not in", 33, kNever, kNever},
        Case{"leader hand-off after every commit", 7, Duration::zero(), kNever},
        Case{"callbacks run while the batch fills", 20, std::chrono::milliseconds(1),
             Duration::zero()},
        Case{"one batch filling for all", 256, std::chrono::milliseconds(1), Duration::zero()},
        Case{"fast storage, batches of 20", 20, std::chrono::milliseconds(1), kNever, fast},
        Case{"fast storage, leader hand-off after every commit", 7, Duration::zero(), kNever,
             fast}}) {
    // Adds the case's name to each failure reported from inside RunManyWriters.
    SCOPED_TRACE(c.name);
    RunManyWriters(c.max_group_commit, c.leader_time_limit, c.slow_commit, c.base);
  }
}

// Covers calls made on the database from within an Update callback, first their visibility and
// undo, then what happens when such a call fills the map.
TEST(BoltTxnTest, CallsFromInsideAnUpdateJoinItsTransaction) {
  TempDir tmp;
  auto db = BoltDB::Open(tmp.path() + "/state.db");
  bool outer_saw_inner_write = false;
  db->Update([&](WriteTxn& t) {
    t.Put(Bucket::kUsers, "outer", "1");
    // An inner Update runs in a nested transaction: it sees the outer write, and a failing one
    // is undone alone.
    db->Update([&](WriteTxn& inner) {
      EXPECT_TRUE(inner.Get(Bucket::kUsers, "outer").has_value());
      inner.Put(Bucket::kUsers, "kept", "2");
    });
    EXPECT_THROW(db->Update([&](WriteTxn& inner) {
      inner.Put(Bucket::kUsers, "undone", "3");
      throw Error::Conflict("refused");
    }),
                 Error);
    // A View reads the same transaction.
    outer_saw_inner_write = db->View([](const Txn& r) {
      return r.Get(Bucket::kUsers, "kept").has_value() && !r.Get(Bucket::kUsers, "undone");
    });
  });
  EXPECT_TRUE(outer_saw_inner_write);
  // A new transaction after the commit must show the same picture: the outer write and the
  // successful inner one are stored, the refused one is not.
  db->View([](const Txn& t) {
    EXPECT_TRUE(t.Get(Bucket::kUsers, "outer").has_value());
    EXPECT_TRUE(t.Get(Bucket::kUsers, "kept").has_value());
    EXPECT_FALSE(t.Get(Bucket::kUsers, "undone").has_value());
  });

  // A full map met by an inner call, even one the callback swallows, grows the map and runs the
  // outer callback again: nothing is lost.
  BoltDBOptions small;
  // The map starts at 1 MiB (1,048,576 bytes), while the loop below writes 100 values of 20,000
  // bytes, 2,000,000 in all, so it must grow during the outer update.
  small.initialMapSize = 1 << 20;
  TempDir tmp2;
  auto grown = BoltDB::Open(tmp2.path() + "/state.db", small);
  std::string value(20000, 'x');
  grown->Update([&](WriteTxn&) {
    // The loop writes the same keys and values on each run, which makes repeating the whole
    // callback harmless.
    for (int i = 0; i < 100; ++i) {
      try {
        grown->Update(
            [&](WriteTxn& t) { t.Put(Bucket::kAuditLogs, "k" + std::to_string(i), value); });
      } catch (...) {
      }
    }
  });
  EXPECT_GT(grown->MapSizeForTest(), small.initialMapSize);
  // The exact count shows that the writes made before the map filled up are there too, although
  // their first run was undone.
  EXPECT_EQ(grown->View([](const Txn& t) { return t.Count(Bucket::kAuditLogs); }), 100u);
}

// Here each value has its own top-level Update, unlike the nested case above. 300 values of 20,000
// bytes make 6,000,000 bytes, more than five times the initial 1 MiB, and callers must not notice
// the growth.
TEST(BoltTxnTest, MapGrowsWhenFull) {
  TempDir tmp;
  BoltDBOptions opts;
  opts.initialMapSize = 1 << 20;
  auto db = BoltDB::Open(tmp.path() + "/state.db", opts);
  size_t initial = db->MapSizeForTest();
  std::string value(20000, 'x');
  for (int i = 0; i < 300; ++i) {
    db->Update([&](WriteTxn& t) { t.Put(Bucket::kAuditLogs, "k" + std::to_string(i), value); });
  }
  EXPECT_GT(db->MapSizeForTest(), initial);
  EXPECT_EQ(db->View([](const Txn& t) { return t.Count(Bucket::kAuditLogs); }), 300u);
}

// Threads call the database without pause while it is closed. Each must end with
// kFailedPrecondition, and not hang or meet some other error.
TEST(BoltCloseTest, CloseDuringConcurrentReadsFailsLaterCallsCleanly) {
  TempDir tmp;
  auto store = NewBoltStore(tmp.path() + "/state.db", {WithExpiryInterval(Duration::zero())});
  // The reference stays valid after Close, since the store object lives until the end of the test.
  BoltDB& db = store->db();
  db.Update([](WriteTxn& t) { t.Put(Bucket::kCollectors, "c1", R"({"collectorId":"c1"})"); });

  constexpr int kReaders = 8;
  std::atomic<int> reads{0};
  std::atomic<int> closed_errors{0};
  std::atomic<int> other_errors{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // The loop has no other exit than an error, so each thread stops at its first failed call.
      for (;;) {
        try {
          // Half of the threads read and half write, so closing is tested against both kinds of
          // call; reads counts the successes of both.
          if (i % 2 == 0) {
            db.View([](const Txn& t) { return t.Get(Bucket::kCollectors, "c1").has_value(); });
          } else {
            db.Update([](WriteTxn& t) { t.Put(Bucket::kCollectorEvents, "e", "{}"); });
          }
          ++reads;
        } catch (const Error& e) {
          if (e.code() == Code::kFailedPrecondition) {
            ++closed_errors;
          } else {
            ++other_errors;
          }
          return;
        }
      }
    });
  }
  while (reads.load() < 200) std::this_thread::yield();
  // By now 200 calls have succeeded, so the threads are well into their loops when the close
  // arrives.
  store->Close(Context::Background());
  // These joins return only because calls after the close throw; a call left waiting would hang
  // the test here.
  for (auto& th : readers) th.join();
  // A thread adds to just one of the two error counters before it returns, so eight closed errors
  // account for all eight threads.
  EXPECT_EQ(closed_errors.load(), kReaders);
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_THROW(store->Ping(Context::Background()), Error);
  store->Close(Context::Background());  // a second close does nothing
}

// Writes a throughput-like record with the given timestamp directly.
void PutSample(BoltDB& db, int i, Time ts) {
  models::ComponentThroughput s;
  s.collectorId = "c" + std::to_string(i % 7);
  s.componentKey = "otlp";
  s.timestamp = ts;
  char key[128];
  // The time is padded with zeros to 20 digits, so that byte order equals time order within one
  // collector. For i = 9999 and the cutoff used below, the key is
  // "c3|01749913600000000000|otlp-9999". The trailing number keeps samples of the same moment
  // apart.
  std::snprintf(key, sizeof key, "%s|%020lld|%s-%d", s.collectorId.c_str(),
                static_cast<long long>(ts.UnixNano()), s.componentKey.c_str(), i);
  db.Update([&](WriteTxn& t) { PutRecord(t, Bucket::kComponentThroughput, key, s); });
}

// A pass removes every expired record (in write transactions of at most a thousand), so the
// sweep keeps up with a fleet's writes; the sample at the cutoff stays.
TEST(BoltExpiryTest, PassRemovesEveryExpiredRecordAndKeepsTheCutoffSample) {
  TempDir tmp;
  // The fixed clock makes the cutoff an exact value, so a difference of one nanosecond can be
  // tested.
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'750'000'000));
  auto store = NewBoltStore(tmp.path() + "/state.db",
                            {WithClock(clock), WithExpiryInterval(Duration::zero())});
  // 24 hours is the age limit that RunExpiryPass applies to the throughput bucket.
  Time cutoff = clock->Now() - std::chrono::hours(24);
  BoltDB& db = store->db();
  // 2,500 expired samples (the newest one nanosecond before the cutoff), one exactly at the
  // cutoff, and one record without any time, which never expires.
  db.Update([&](WriteTxn& t) {
    for (int i = 0; i < 2500; ++i) {
      models::ComponentThroughput s;
      s.collectorId = "c" + std::to_string(i % 7);
      // Sample 0 lies one nanosecond before the cutoff, and sample i lies i seconds before it, so
      // all 2,500 are strictly older.
      s.timestamp = i == 0 ? cutoff - Duration(1) : cutoff - std::chrono::seconds(i);
      PutRecord(
          t, Bucket::kComponentThroughput,
          s.collectorId + "|" + std::to_string(s.timestamp.UnixNano()) + "|k" + std::to_string(i),
          s);
    }
    t.Put(Bucket::kComponentThroughput, "zz-no-time", R"({"collectorId":"x"})");
    // A value that does not parse has no readable time and must survive the pass like the one
    // without a time.
    t.Put(Bucket::kComponentThroughput, "zz-garbage", "not json");
  });
  PutSample(db, 9999, cutoff);

  std::vector<std::string> logs;
  logging::SetSinkForTest([&](std::string_view line) { logs.emplace_back(line); });
  std::vector<int64_t> passes;
  // Taken after all the setup writes, so that the difference counts the commits of the two passes
  // alone.
  const uint64_t commits = db.LastCommitForTest();
  for (int i = 0; i < 2; ++i) {
    passes.push_back(store->RunExpiryPass()["component_throughput"]);
  }
  // The sink refers to the local vector and must be removed before that goes out of scope.
  logging::SetSinkForTest(nullptr);
  // The zero of the second pass shows that the first one left nothing expired behind.
  EXPECT_EQ(passes, (std::vector<int64_t>{2500, 0}));
  // Three deletion transactions, plus one enrollment-token sweep per pass.
  EXPECT_LE(db.LastCommitForTest() - commits, 3u + 2u);
  // The deletions take batches of 1,000, 1,000 and 500. Fewer than three commits would mean that a
  // batch was larger than allowed.
  EXPECT_GE(db.LastCommitForTest() - commits, 3u);
  // What remains is the sample at the cutoff, "zz-no-time" and "zz-garbage".
  EXPECT_EQ(db.View([](const Txn& t) { return t.Count(Bucket::kComponentThroughput); }), 3u);

  int reaped_logs = 0;
  for (const auto& line : logs) {
    if (line.find("TTL reaped") != std::string::npos &&
        line.find("component_throughput") != std::string::npos) {
      ++reaped_logs;
    }
  }
  // Only a pass that removed something writes this line, so the second pass adds none.
  EXPECT_EQ(reaped_logs, 1);
}

TEST(BoltExpiryTest, EachBucketUsesItsAgeAndEnrollmentTokensExpireAtExpiresAt) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'750'000'000));
  Time now = clock->Now();
  auto store = NewBoltStore(tmp.path() + "/state.db",
                            {WithClock(clock), WithExpiryInterval(Duration::zero()),
                             WithAuditLogRetention(std::chrono::hours(48))});
  EXPECT_EQ(store->auditLogRetention(), std::chrono::hours(48));
  auto day = std::chrono::hours(24);
  // Each row is one record and whether the pass must remove it. Events live 30 days, so one of 29
  // days stays and one of 31 goes; audit logs are set to 48 hours here, so 3 days is too old and 1
  // day is not. The year 0001 stands for "no time" and keeps its record, and a token goes by
  // expiresAt whatever its "used" field says.
  struct Row {
    Bucket bucket;
    std::string value;
    bool removed;
  } rows[] = {
      {Bucket::kCollectorMetrics, R"({"timestamp":")" + (now - day - Duration(1)).RFC3339() + "\"}",
       true},
      {Bucket::kCollectorMetrics, R"({"timestamp":")" + (now - day + Duration(1)).RFC3339() + "\"}",
       false},
      {Bucket::kCollectorEvents, R"({"createdAt":")" + (now - 29 * day).RFC3339() + "\"}", false},
      {Bucket::kCollectorEvents, R"({"createdAt":")" + (now - 31 * day).RFC3339() + "\"}", true},
      {Bucket::kAlertNotifications, R"({"createdAt":")" + (now - 91 * day).RFC3339() + "\"}", true},
      {Bucket::kAuditLogs, R"({"createdAt":")" + (now - 3 * day).RFC3339() + "\"}", true},
      {Bucket::kAuditLogs, R"({"createdAt":")" + (now - day).RFC3339() + "\"}", false},
      {Bucket::kAuditLogs, R"({"createdAt":"0001-01-01T00:00:00Z"})", false},
      {Bucket::kEnrollmentTokens,
       R"({"used":true,"expiresAt":")" + (now - Duration(1)).RFC3339() + "\"}", true},
      {Bucket::kEnrollmentTokens, R"({"expiresAt":")" + (now + day).RFC3339() + "\"}", false},
      {Bucket::kEnrollmentTokens, R"({"expiresAt":"0001-01-01T00:00:00Z"})", false},
      {Bucket::kUsers, R"({"createdAt":"2000-01-01T00:00:00Z"})", false},  // no expiry
  };
  store->db().Update([&](WriteTxn& t) {
    // The row number serves as key, so rows of the same bucket do not overwrite each other.
    for (size_t i = 0; i < std::size(rows); ++i)
      t.Put(rows[i].bucket, "k" + std::to_string(i), rows[i].value);
  });
  store->RunExpiryPass();
  store->db().View([&](const Txn& t) {
    for (size_t i = 0; i < std::size(rows); ++i) {
      // A missing key counts as removed, so rows that vanish wrongly fail just like rows that stay
      // wrongly.
      EXPECT_EQ(!t.Get(rows[i].bucket, "k" + std::to_string(i)).has_value(), rows[i].removed)
          << "row " << i << " " << BucketName(rows[i].bucket);
    }
  });
}

TEST(BoltStoreTest, RetentionOptionIgnoresZeroAndNegative) {
  TempDir tmp;
  // Both rounds use the same file, which works because each one closes its store at the end.
  for (Duration d : {Duration::zero(), -Duration(std::chrono::hours(1))}) {
    auto store = NewBoltStore(tmp.path() + "/state.db",
                              {WithAuditLogRetention(d), WithExpiryInterval(Duration::zero())});
    EXPECT_EQ(store->auditLogRetention(), kDefaultAuditLogRetention);
    EXPECT_EQ(store->BackendName(), "bolt");
    store->Ping(Context::Background());
    store->Close(Context::Background());
  }
}

// Here the task's own thread runs the passes, and the observer hands their results to the test.
TEST(BoltStoreTest, BackgroundTaskRunsPassesOnItsInterval) {
  TempDir tmp;
  // The fake clock only fixes the cutoff. The pauses between passes are measured in real time.
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1'750'000'000));
  // The mutex, the condition variable and the vector are declared before the store, so they
  // outlive its thread, whose observer uses them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> throughput_removed;  // per background pass, guarded by mu
  auto store =
      NewBoltStore(tmp.path() + "/state.db",
                   {WithClock(clock), WithExpiryInterval(std::chrono::milliseconds(1)),
                    WithExpiryPassObserver([&](const std::map<std::string, int64_t>& removed) {
                      std::lock_guard lock(mu);
                      auto it = removed.find("component_throughput");
                      // RunExpiryPass leaves out a bucket whose reaping failed; -1 records this,
                      // so that it is not mistaken for a pass that removed nothing.
                      throughput_removed.push_back(it == removed.end() ? -1 : it->second);
                      cv.notify_all();
                    })});
  // The sample is 25 hours old and the limit is 24, so the next pass that sees it removes it.
  PutSample(store->db(), 1, clock->Now() - std::chrono::hours(25));
  {
    // Passes keep coming on the task's own thread; one of them removes the stale row. The
    // bound only ends a broken task's test instead of hanging it.
    std::unique_lock lock(mu);
    // Waits until just one pass has reported one removal and at least two passes have run, which
    // proves that the task goes on after its first pass.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] {
                              return std::count(throughput_removed.begin(),
                                                throughput_removed.end(), 1) == 1 &&
                                     throughput_removed.size() >= 2;
                            }))
        << "passes seen: " << throughput_removed.size();
    EXPECT_EQ(std::count(throughput_removed.begin(), throughput_removed.end(), -1), 0);
  }
  EXPECT_EQ(store->db().View([](const Txn& t) { return t.Count(Bucket::kComponentThroughput); }),
            0u);
  // Closing joins the expiry thread. The lock on mu has been released by now; if it were still
  // held, the observer would block on it and the join would not return.
  store->Close(Context::Background());
}

}  // namespace
}  // namespace dovretan::store::bolt
