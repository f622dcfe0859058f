#include "server/internal/store/bolt/file_check.h"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/store/bolt/bolt_db.h"

namespace dovretan::store::bolt {
namespace {

namespace fs = std::filesystem;

// A finding of the child: the text that ends up in the open's error.
struct Damage {
  std::string what;
};

void Require(int rc, const std::string& step) {
  if (rc != 0) throw Damage{step + ": " + mdb_strerror(rc)};
}

// Reads every byte of v so that a page beyond the file or the map faults here.
uint8_t Touch(const MDB_val& v) {
  uint8_t sum = 0;
  const auto* p = static_cast<const volatile uint8_t*>(v.mv_data);
  for (size_t i = 0; i < v.mv_size; ++i) sum ^= p[i];
  return sum;
}

class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi, const std::string& name) {
    Require(mdb_cursor_open(txn, dbi, &c_), "reading " + name);
  }
  ~Cursor() { mdb_cursor_close(c_); }
  MDB_cursor* get() const { return c_; }

 private:
  MDB_cursor* c_ = nullptr;
};

// Visits every entry of the database in key order, touching keys and values.
template <typename Fn>
void ScanAll(MDB_txn* txn, MDB_dbi dbi, const std::string& name, Fn fn) {
  Cursor cursor(txn, dbi, name);
  MDB_val k{}, v{};
  volatile uint8_t sink = 0;
  int rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_FIRST);
  while (rc == 0) {
    sink = sink ^ Touch(k) ^ Touch(v);
    fn(k, v);
    rc = mdb_cursor_get(cursor.get(), &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) Require(rc, "reading " + name);
}

// The child's work; throws Damage.
void CheckInChild(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Damage{std::string("stat: ") + strerror(errno)};
  const auto file_size = static_cast<uint64_t>(st.st_size);

  MDB_env* env = nullptr;
  Require(mdb_env_create(&env), "opening");
  Require(mdb_env_set_maxdbs(env, 1024), "opening");
  // Room for the probe writes; never committed, so the file does not grow.
  Require(mdb_env_set_mapsize(env, static_cast<size_t>(file_size) + (size_t{64} << 20)), "opening");
  Require(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600), "opening");

  MDB_envinfo info{};
  Require(mdb_env_info(env, &info), "opening");
  MDB_stat env_stat{};
  Require(mdb_env_stat(env, &env_stat), "opening");
  const uint64_t page_size = env_stat.ms_psize;
  const uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * page_size;
  if (file_size < needed) {
    throw Damage{"the file has " + std::to_string(file_size) + " bytes, its meta page names " +
                 std::to_string(info.me_last_pgno + 1) + " pages of " + std::to_string(page_size) +
                 " bytes (" + std::to_string(needed) + "): it was cut short"};
  }

  // The free-page list (readable in a read-only transaction only): records of page numbers, a
  // count first.
  MDB_txn* txn = nullptr;
  Require(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "opening");
  ScanAll(txn, 0, "the free-page list", [&](const MDB_val&, const MDB_val& v) {
    if (v.mv_size < sizeof(uint64_t) || v.mv_size % sizeof(uint64_t) != 0) {
      throw Damage{"the free-page list holds a record of " + std::to_string(v.mv_size) + " bytes"};
    }
    std::vector<uint64_t> ids(v.mv_size / sizeof(uint64_t));
    memcpy(ids.data(), v.mv_data, v.mv_size);
    if (ids[0] > ids.size() - 1) throw Damage{"the free-page list holds a bad record"};
    for (size_t i = 1; i <= ids[0]; ++i) {
      if (ids[i] < 2 || ids[i] > info.me_last_pgno) {
        throw Damage{"the free-page list names page " + std::to_string(ids[i]) +
                     ", outside the file"};
      }
    }
  });

  mdb_txn_abort(txn);

  // The main database names the buckets; each is read whole, then written to and not committed.
  Require(mdb_txn_begin(env, nullptr, 0, &txn), "opening");
  std::vector<std::string> names;
  ScanAll(txn, 1, "the bucket list", [&](const MDB_val& k, const MDB_val&) {
    names.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
  });
  for (const std::string& name : names) {
    if (name.find('\0') != std::string::npos) throw Damage{"the bucket list holds a bad name"};
    MDB_dbi dbi = 0;
    Require(mdb_dbi_open(txn, name.c_str(), 0, &dbi), "opening bucket " + name);
    ScanAll(txn, dbi, "bucket " + name, [](const MDB_val&, const MDB_val&) {});
    // A write that is never committed: adds past the last key, removes the first one.
    std::string probe_key(kMaxKeySize, '\xff');
    MDB_val k{probe_key.size(), probe_key.data()};
    std::string probe_value(64, 'p');
    MDB_val v{probe_value.size(), probe_value.data()};
    int rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc != 0 && rc != MDB_MAP_FULL) Require(rc, "writing bucket " + name);
    Cursor cursor(txn, dbi, "bucket " + name);
    MDB_val fk{}, fv{};
    rc = mdb_cursor_get(cursor.get(), &fk, &fv, MDB_FIRST);
    if (rc == 0) rc = mdb_cursor_del(cursor.get(), 0);
    if (rc != 0 && rc != MDB_NOTFOUND && rc != MDB_MAP_FULL) Require(rc, "writing bucket " + name);
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

// Runs CheckInChild in a child process; "" when the file passed, else what went wrong.
std::string RunCheck(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ErrnoError("check store file: pipe", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw ErrnoError("check store file: fork", err);
  }
  if (pid == 0) {
    // A fault or an assertion ends the child with its signal, whatever handlers the parent has.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
    ::close(fds[0]);
    // What LMDB prints before an assertion ends it becomes part of the error.
    ::dup2(fds[1], STDERR_FILENO);
    int code = 0;
    std::string message;
    try {
      CheckInChild(path);
    } catch (const Damage& d) {
      message = d.what;
      code = 2;
    } catch (...) {
      message = "the check failed";
      code = 3;
    }
    for (size_t off = 0; off < message.size();) {
      ssize_t n = ::write(fds[1], message.data() + off, message.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ErrnoError("check store file: wait", errno);
  }
  // The first line of what the child said, bounded.
  message = message.substr(0, std::min(message.find('\n'), size_t{300}));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return std::string("reading it ended with signal ") +
           (name ? std::string("SIG") + name : std::to_string(sig)) +
           " (pages missing or overwritten)" + (message.empty() ? "" : ": " + message);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (!message.empty()) return message;
  return "the check ended with exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void CreateStoreFile(const std::string& path) {
  const fs::path target(path);
  const std::string leftover_prefix = target.filename().string() + ".new-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(leftover_prefix, 0) == 0) {
      fs::remove(entry.path(), ec);
    }
  }
  const std::string tmp = path + ".new-" + RandomHex(6);
  auto fail = [&](const std::string& what, int rc) {
    fs::remove(tmp, ec);
    if (rc > 0) return ErrnoError("open bolt db: create " + path + ": " + what, rc);
    return Error::Internal("open bolt db: create " + path + ": " + what + ": " + mdb_strerror(rc));
  };
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) throw fail("open", rc);
  struct EnvCloser {
    MDB_env*& env;
    ~EnvCloser() {
      if (env != nullptr) mdb_env_close(env);
    }
  } closer{env};
  if ((rc = mdb_env_set_maxdbs(env, 64)) != 0 ||
      (rc = mdb_env_open(env, tmp.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600)) != 0) {
    throw fail("open", rc);
  }
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0) throw fail("buckets", rc);
  for (int i = 0; i < kBucketCount; ++i) {
    MDB_dbi dbi = 0;
    const std::string name(BucketName(static_cast<Bucket>(i)));
    if ((rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbi)) != 0) {
      mdb_txn_abort(txn);
      throw fail("bucket " + name, rc);
    }
  }
  if ((rc = mdb_txn_commit(txn)) != 0) throw fail("buckets", rc);
  mdb_env_close(env);
  env = nullptr;
  // link, unlike rename, never replaces a file another process put there first.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) throw fail("link", errno);
  fs::remove(tmp, ec);
}

void CheckStoreFile(const std::string& path) {
  std::string damage = RunCheck(path);
  if (!damage.empty()) {
    throw Error::FailedPrecondition("store file " + path + " is damaged: " + damage);
  }
}

}  // namespace dovretan::store::bolt
