// The real server binary under kills, damaged files and hostile configuration: it refuses what
// it cannot trust with an error, and never ends with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/unicode.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;

void WriteCerts(const fs::path& dir) { WriteTestCerts(dir); }

// A directory with config.yaml and certificate files, ready to serve.
void Prepare(const fs::path& dir, const std::string& extra = "") {
  WriteFile(dir / "config.yaml", ServerConfig(dir, {.extra = extra}));
  WriteCerts(dir);
}

// Starts the server, waits until it serves, stops it; returns the whole output.
std::string StartAndStop(const fs::path& dir) {
  ServerProcess server(dir);
  EXPECT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  return server.Output();
}

// True when git finds a commit at HEAD of the repository at dir.
bool HeadIsACommit(const fs::path& dir) {
  const std::string cmd =
      "git -C '" + dir.string() + "' rev-parse -q --verify 'HEAD^{commit}' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The stored GitOps settings status of a stopped server ("" when there are none).
std::string GitStatus(const fs::path& dir) {
  auto store = store::bolt::NewBoltStore((dir / "data/state.db").string());
  std::string status;
  try {
    status = store->GitSettings().Get(Context::Background()).status;
  } catch (const Error& e) {
    if (!e.IsNotFound()) throw;
  }
  store->Close(Context::Background());
  return status;
}

// ---- Git auto-initialisation --------------------------------------------------------------------

// Kills during the first start, at spread points, a bounded number of times. After every kill
// the stored settings are "ready" only when both clones have a commit; the next full start
// completes the clones.
TEST(CrashE2E, KillDuringFirstStartNeverLeavesReadySettingsOverBrokenClones) {
  TempDir dir;
  Prepare(dir.path());
  const fs::path working = dir.path() / "repo/working";
  const fs::path production = dir.path() / "repo/production";
  constexpr int kKills = 10;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    ServerProcess server(dir.path());
    // The first kill lands as the store opens, the others at growing delays into the making of
    // the clones (until a start gets through it; later starts find "ready").
    if (i == 0) {
      server.WaitForOutput("Using embedded bolt storage");
    } else {
      server.WaitForOutput("auto-initializing local repositories");
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * (i - 1)));
    }
    server.Signal(SIGKILL);
    const int status = server.Wait();
    if (status != 128 + SIGKILL) {
      ADD_FAILURE() << "ended before the kill: " << status << "\n" << server.Output();
      continue;
    }
    if (!fs::exists(dir.path() / "data/state.db")) continue;
    if (GitStatus(dir.path()) == "ready") {
      EXPECT_TRUE(HeadIsACommit(working));
      EXPECT_TRUE(HeadIsACommit(production));
      break;  // later starts leave the clones alone
    }
  }
  const std::string out = StartAndStop(dir.path());
  EXPECT_EQ(out.find("GitOps auto-init failed"), std::string::npos) << out;
  EXPECT_EQ(GitStatus(dir.path()), "ready");
  EXPECT_TRUE(HeadIsACommit(working));
  EXPECT_TRUE(HeadIsACommit(production));
}

// What a kill during initialisation, or an operator, can leave at the working clone path: each
// is refused with a warning naming it (or, for a half-made repository of our own, completed),
// the settings are not "ready" over it, and what the path points at is left as it was.
TEST(CrashE2E, UnsoundOrForeignClonePathsAreNeverReady) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& working, const fs::path& other)> make;
    const char* warning;  // nullptr: start-up completes the repository
  };
  auto foreign = [](const fs::path& d) {
    fs::create_directories(d);
    WriteFile(d / "mine.txt", "mine\n");
    const std::string g = "git -C '" + d.string() + "' ";
    ASSERT_EQ(std::system((g + "init -q && " + g + "add mine.txt && " + g +
                           "-c user.name=S -c user.email=s@example.com commit -q -m mine")
                              .c_str()),
              0);
  };
  const std::vector<Case> cases = {
      {"git init without commit",
       [](const fs::path& w, const fs::path&) {
         fs::create_directories(w);
         ASSERT_EQ(std::system(("git -C '" + w.string() + "' init -q").c_str()), 0);
       },
       "holds a repository whose HEAD is no commit"},
      {".git without HEAD",
       [](const fs::path& w, const fs::path&) {
         fs::create_directories(w / ".git/objects");
         fs::create_directories(w / ".git/refs");
       },
       "holds a .git that is no sound repository"},
      {"link to a foreign repository",
       [&](const fs::path& w, const fs::path& o) {
         foreign(o);
         fs::create_directories(w.parent_path());
         fs::create_directory_symlink(o, w);
       },
       "is a symbolic link"},
      {"gitfile to a foreign repository",
       [&](const fs::path& w, const fs::path& o) {
         foreign(o);
         WriteFile(w / ".git", "gitdir: " + (o / ".git").string() + "\n");
       },
       "holds a .git that is not a directory"},
      {"foreign repository", [&](const fs::path& w, const fs::path&) { foreign(w); },
       "holds a repository this server did not create"},
      {"half-made repository of an interrupted start",
       [](const fs::path& w, const fs::path&) {
         fs::create_directories(w / ".dovretan-init.tmp-0a1b2c/.git/objects");
         WriteFile(w / ".gitkeep", "");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Prepare(dir.path());
    const fs::path working = dir.path() / "repo/working";
    const fs::path other = dir.path() / "other";
    c.make(working, other);
    std::vector<std::string> other_files;
    if (fs::exists(other)) {
      for (auto& e : fs::recursive_directory_iterator(other)) other_files.push_back(e.path());
    }

    const std::string out = StartAndStop(dir.path());
    if (c.warning == nullptr) {
      EXPECT_EQ(out.find("GitOps auto-init failed"), std::string::npos) << out;
      EXPECT_EQ(GitStatus(dir.path()), "ready");
      EXPECT_TRUE(HeadIsACommit(working));
      EXPECT_FALSE(fs::exists(working / ".dovretan-init.tmp-0a1b2c"));
      continue;
    }
    EXPECT_NE(out.find("GitOps auto-init failed"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("repository path ") + working.string() + " " + c.warning),
              std::string::npos)
        << out;
    EXPECT_NE(GitStatus(dir.path()), "ready");
    std::vector<std::string> other_after;
    if (fs::exists(other)) {
      for (auto& e : fs::recursive_directory_iterator(other)) other_after.push_back(e.path());
    }
    std::sort(other_files.begin(), other_files.end());
    std::sort(other_after.begin(), other_after.end());
    EXPECT_EQ(other_after, other_files) << "files were written where the link points";
  }
}

// ---- Store file ---------------------------------------------------------------------------------

class DamagedStoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare(dir_.path());
    StartAndStop(dir_.path());  // a seeded store
    store_ = dir_.path() / "data/state.db";
    saved_ = dir_.path() / "state.saved";
    fs::copy_file(store_, saved_);
  }
  void Restore() {
    fs::remove(store_);
    fs::copy_file(saved_, store_);
  }

  TempDir dir_;
  fs::path store_, saved_;
};

// Cut short, emptied: start-up ends with exit status 1 and the reason, and the file stays.
TEST_F(DamagedStoreE2E, TruncatedOrEmptyStoreFileEndsStartUpWithAnError) {
  const auto size = fs::file_size(saved_);
  const auto page = static_cast<uintmax_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    uintmax_t size;
    const char* reason;
  };
  for (const Case& c : {Case{size - page, "it was cut short"}, Case{size / 2, "it was cut short"},
                        Case{0, "is empty but was not created by this start"}}) {
    SCOPED_TRACE(c.size);
    Restore();
    fs::resize_file(store_, c.size);
    auto r = RunServerCommandStreams(dir_.path(), {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\"msg\":\"Failed to open bolt database\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(store_), c.size);
  }
}

// Pages overwritten with random bytes, spread over the file: every start either serves or ends
// with exit status 1, never with a signal.
TEST_F(DamagedStoreE2E, OverwrittenPagesNeverEndTheServerWithASignal) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = fs::file_size(saved_) / page;
  constexpr size_t kSamples = 10;
  std::mt19937 rng(1812);
  int refused = 0;
  for (size_t n = 0; n < kSamples; ++n) {
    const size_t p = n * pages / kSamples;
    SCOPED_TRACE("page " + std::to_string(p));
    Restore();
    {
      std::string bytes(page - 16, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      std::fstream f(store_, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(p * page + 16));  // the page header stays
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ServerProcess server(dir_.path());
    if (server.WaitForOutput("Dovretan Server started")) server.Signal(SIGTERM);
    const int status = server.Wait();
    EXPECT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << server.Output();
    if (status == 1) ++refused;
  }
  EXPECT_GT(refused, 0);
}

// ---- Kills during configuration writes ----------------------------------------------------------

// Kills the process with SIGKILL the moment a git index lock appears in one of the clones (that
// is, while a tree write, a commit or a publish holds it), or at the deadline. True when the kill
// was set off by a lock.
bool KillWhenALockAppears(pid_t pid, const std::vector<fs::path>& git_dirs,
                          std::chrono::milliseconds deadline) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    ::kill(pid, SIGKILL);
    return false;
  }
  for (const auto& d : git_dirs) ::inotify_add_watch(fd, d.c_str(), IN_CREATE);
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool by_lock = false;
  alignas(struct inotify_event) char buf[4096];
  while (!by_lock && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name) == "index.lock") by_lock = true;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  ::kill(pid, SIGKILL);
  ::close(fd);
  return by_lock;
}

// Leftovers of killed writes in a clone: its git lock files and the tree's temporary files.
std::vector<std::string> Leftovers(const fs::path& clone) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(clone, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "objects") it.disable_recursion_pending();
    if (name.ends_with(".lock") || name.find(".tmp-") != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// SIGKILL while collectors are created and published, a bounded number of times, each kill set
// off by a held git index lock. After the last one the server starts, says what it removed, and a
// commit and a publish succeed on a status free of temporary files.
TEST(CrashE2E, KillsDuringPublishesLeaveNoLockThatBlocksTheNextStart) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  WriteCerts(dir.path());
  const fs::path working = dir.path() / "repo/working";
  const fs::path production = dir.path() / "repo/production";
  std::string admin;
  {
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    admin = LoginAsAdmin(dir.path(), port);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Output();
  }
  const Api api{port, admin};
  constexpr int kMaxKills = 8;
  constexpr int kWantLeftBehind = 2;
  int made = 0;
  int left_behind = 0;
  std::vector<std::string> last_left;  // what the last kill left
  for (int round = 0; round < kMaxKills && left_behind < kWantLeftBehind; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    std::atomic<bool> stop{false};
    std::thread load([&] {
      // Each collector writes its default files into the working tree; each publish commits
      // them and resets the production clone.
      for (int i = 0; !stop.load() && i < 10000; ++i) {
        try {
          if (i % 3 == 2) {
            api.Call("POST", "/api/v1/config-as-code/publish");
          } else {
            api.Call("POST", "/api/v1/collectors",
                     "{\"name\":\"k" + std::to_string(made++) + "\"}");
          }
        } catch (const std::exception&) {
          return;  // the server is gone
        }
      }
    });
    KillWhenALockAppears(server.Pid(), {working / ".git", production / ".git"},
                         std::chrono::seconds(20));
    EXPECT_EQ(server.Wait(), 128 + SIGKILL);
    stop = true;
    load.join();
    last_left = Leftovers(working);
    for (auto& f : Leftovers(production)) last_left.push_back(std::move(f));
    if (!last_left.empty()) ++left_behind;
  }
  ASSERT_GT(left_behind, 0) << "no kill landed while a lock was held";

  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const bool locks_left = std::any_of(last_left.begin(), last_left.end(),
                                      [](const std::string& f) { return f.ends_with(".lock"); });
  const bool temps_left = std::any_of(last_left.begin(), last_left.end(), [](const std::string& f) {
    return f.find(".tmp-") != std::string::npos;
  });
  EXPECT_EQ(server.Output().find("\"msg\":\"Removed stale git lock files\"") != std::string::npos,
            locks_left)
      << server.Output();
  EXPECT_EQ(
      server.Output().find("\"msg\":\"Removed orphaned temporary files\"") != std::string::npos,
      temps_left)
      << server.Output();
  EXPECT_TRUE(Leftovers(working).empty()) << Leftovers(working).front();
  EXPECT_TRUE(Leftovers(production).empty()) << Leftovers(production).front();
  ASSERT_EQ(api.Call("POST", "/api/v1/collectors", R"({"name":"after"})").status, 201);
  HttpAnswer status = api.Call("GET", "/api/v1/config-as-code/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find(".tmp-"), std::string::npos) << status.body;
  HttpAnswer commit =
      api.Call("POST", "/api/v1/config-as-code/commit", R"({"message":"after the kills"})");
  EXPECT_EQ(commit.status, 200) << commit.body;
  HttpAnswer publish = api.Call("POST", "/api/v1/config-as-code/publish");
  EXPECT_EQ(publish.status, 200) << publish.body;
  EXPECT_TRUE(server.WaitForOutput("\"msg\":\"Publish complete\"")) << server.Output();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
  for (const auto& clone : {working, production}) {
    EXPECT_EQ(
        std::system(("git -C '" + clone.string() + "' fsck --no-progress >/dev/null 2>&1").c_str()),
        0)
        << clone;
  }
}

// ---- Standard output, configuration -------------------------------------------------------------

// Standard output closed by its reader while the server runs: the server keeps serving and stops
// cleanly on SIGTERM (its log lines after that are lost, not fatal).
TEST(CrashE2E, ClosedStandardOutputDoesNotEndTheServer) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  WriteCerts(dir.path());
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string bin = ServerBinary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  while (seen.find("Dovretan Server started") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("Dovretan Server started"), std::string::npos) << seen;
  ::close(out[0]);  // the reader goes away

  // A request makes the server log; the listener still answers afterwards.
  for (int i = 0; i < 2; ++i) {
    const std::string cmd =
        "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
        "/api/v1/nope";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char code[8] = {};
    size_t got = std::fread(code, 1, sizeof code - 1, f);
    ::pclose(f);
    EXPECT_EQ(std::string(code, got).size(), 3u) << "no HTTP answer";
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

// A config.yaml that is a directory, a dangling link or a FIFO ends every invocation with the
// reason instead of running on built-in defaults.
TEST(CrashE2E, ConfigurationThatIsNoRegularFileEndsStartUp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "is a directory"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing.yaml", p); },
       "is a symbolic link to nothing"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
  };
  for (const auto& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"list-users"}}) {
      SCOPED_TRACE(std::string(c.what) + (args.empty() ? " serve" : " list-users"));
      TempDir dir;
      c.make(dir.path() / "config.yaml");
      auto r = RunServerCommandStreams(dir.path(), args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("Failed to load config: reading config: ./config.yaml", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir.path() / "data")) << "something was written";
    }
  }
}

// ---- Administrator e-mail, list-users, password reset -------------------------------------------

// A configured administrator e-mail with a byte that is not UTF-8 ends start-up; a non-ASCII
// one is stored as given, only once over restarts, and list-users lines its columns up by
// characters. A reset through the command leaves its audit record in the store.
TEST(CrashE2E, AdministratorEmailsBeyondASCII) {
  TempDir bad;
  Prepare(bad.path(),
          "auth:\n  local:\n    adminEmail: \"adm\xff"
          "in@example.com\"\n");
  auto r = RunServerCommandStreams(bad.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("auth.local.adminEmail: value is not valid UTF-8"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(bad.path() / "data/state.db"));

  TempDir dir;
  const std::string email = "åsa.öberg@exämple.com";
  Prepare(dir.path(), "auth:\n  local:\n    adminEmail: \"" + email + "\"\n");
  StartAndStop(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  auto users = RunServerCommandStreams(dir.path(), {"list-users"});
  ASSERT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.out.find("Total: 1 users"), std::string::npos) << users.out;
  // Header and row: the second column starts at the same character.
  std::vector<std::string> lines;
  for (size_t start = 0; start < users.out.size();) {
    size_t nl = users.out.find('\n', start);
    lines.push_back(users.out.substr(start, nl - start));
    start = nl == std::string::npos ? users.out.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 3u) << users.out;
  ASSERT_EQ(lines[2].rfind(email, 0), 0u) << users.out;
  auto column = [](const std::string& line, const std::string& text) {
    return CountCodePoints(line.substr(0, line.find(text)));
  };
  EXPECT_EQ(column(lines[2], " Admin ") + 1, column(lines[0], "NAME")) << users.out;
  EXPECT_EQ(column(lines[2], " admin ") + 1, column(lines[0], "ROLE")) << users.out;
  EXPECT_EQ(column(lines[2], " yes"), column(lines[0], " ACTIVE")) << users.out;

  auto reset = RunServerCommandStreams(dir.path(), {"reset-password", "--email", email});
  EXPECT_EQ(reset.status, 0) << reset.err;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  auto store = store::bolt::NewBoltStore((dir.path() / "data/state.db").string());
  const Context ctx = Context::Background();
  EXPECT_EQ(store->Users().Count(ctx), 1);
  auto page = store->AuditLogs().List(ctx, {.action = "user_password_reset"});
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.entries[0].resourceId, store->Users().GetByEmail(ctx, email).id.Hex());
  store->Close(ctx);
}

}  // namespace
}  // namespace dovretan::e2e
