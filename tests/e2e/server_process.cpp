/*
 * Runs the server binary as a child process for end-to-end tests and prepares what it needs: a
 * temporary directory, certificates, a config and free ports. Two threads drain the child's stdout
 * and stderr into buffers guarded by mu_, and output_cv_ wakes tests waiting for some text.
 * status_ is negative until the child has been reaped, then holds its exit code or 128 plus the
 * signal number. The config and certificates must be written before a ServerProcess is built,
 * because its constructor starts the child at once. Output read after Wait is complete, since Wait
 * joins the reader threads.
 */
#include "tests/e2e/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tools/agentsim/pki.h"

namespace dovretan::e2e {

TempDir::TempDir() {
  std::random_device rd;
  // The process id and a random number together keep test processes that run side by side out of
  // each other's directories.
  path_ = std::filesystem::temp_directory_path() /
          ("dovretan-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that can't be removed
  // is left behind.
  std::filesystem::remove_all(path_, ec);
}

// Creates the parent folders, so callers can name nested paths in an empty directory, and replaces
// a file that is already there.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

// A figure of /proc/<pid>/status in KiB, named by its key ("VmRSS:"), or -1.
long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the key and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

// The kernel's high-water mark covers the whole life of the process, so it doesn't fall when
// memory is given back.
long PeakRSSKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

long RSSKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

// Leaves out file-backed and shared pages, such as the mapped binary.
long AnonymousRSSKiB(pid_t pid) { return StatusKiB(pid, "RssAnon:"); }

// Runs fn(0) to fn(n-1) at the same time on n threads and returns how far the resident size of pid
// rose above its starting value. fn must tolerate concurrent calls. Sampling happens every 5 ms,
// so a shorter spike can be missed.
long PeakGrowthKiB(pid_t pid, int n, const std::function<void(int)>& fn) {
  const long before = RSSKiB(pid);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is copied because the loop goes on changing it. The other captures can be references, as
    // the threads are joined before the function returns.
    threads.emplace_back([&, i] {
      fn(i);
      ++done;
    });
  }
  long peak = before;
  // This limits the sampling, not the work: the joins below still wait for every fn to return.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (done.load() < n && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, RSSKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : threads) t.join();
  return std::max(peak, RSSKiB(pid)) - before;
}

// AddressSanitizer keeps freed memory in a quarantine that counts towards the resident size, so a
// small cap keeps memory measurements meaningful. The cap goes last, where it overrides an earlier
// setting: detect_leaks=0 becomes detect_leaks=0:quarantine_size_mb=16.
std::map<std::string, std::string> SmallSanitizerQuarantine() {
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string options = own != nullptr && *own != '\0' ? std::string(own) + ":" : "";
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=16"}};
}

// Tries for about a minute, 1200 times with 50 ms between. Each try takes a new socket, since one
// whose connect failed can't be reused portably.
bool WaitListening(int port) {
  for (int i = 0; i < 1200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {
// Binding to all interfaces also catches a port that is in use on just one address. The probe is
// closed at once, so the answer holds for that moment and Claim has to cover the time after it.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
// Claims port for this test process until it exits: test processes running side by side each
// hold a lock on a file named after the port, so two of them never hand out the same port in the
// time between the check and their server's start. The lock goes with the process.
bool Claim(int port) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "dovretan-test-ports";
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::string path = (dir / std::to_string(port)).string();
  // An flock lock belongs to the open file and would pass to a forked child. O_CLOEXEC drops the
  // child's copy at exec, so a server that outlives the test doesn't keep the port claimed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Doesn't wait for the lock. A second open of the same file conflicts even within one process,
  // so this process can't claim a port twice either.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, holding the claim
}
// Ports are drawn below the kernel's ephemeral range (32768 and up), so no outgoing connection of
// a test running beside this one takes the port between this check and the server's start.
int PickPort(int lo, int hi, int step) {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  // Drawing in units of step keeps pairs even: 20000 to 31998 with step 2 draws 10000 to 15999 and
  // doubles it.
  std::uniform_int_distribution<int> pick(lo / step, hi / step);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(rng) * step;
    if (!Bindable(port) || (step == 2 && !Bindable(port + 1))) continue;
    // A pair is claimed by its first port: pairs are even and single ports lie below them.
    if (Claim(port)) return port;
  }
  throw std::runtime_error("no free port");
}
}  // namespace

int FreePort() { return PickPort(12000, 19999, 1); }

// The highest pair is 31998 and 31999, so the second port also stays below the ephemeral range.
int FreePortPair() { return PickPort(20000, 31998, 2); }

// The environment variable takes precedence over the path compiled in through the macro of the
// same name.
std::string ServerBinary() {
  if (const char* p = std::getenv("DOVRETAN_SERVER_BINARY")) return p;
  return DOVRETAN_SERVER_BINARY;
}

namespace {

// The address of the MongoDB-wire test server, or "" when none runs.
std::string TestMongoAddress() {
  const char* dir = std::getenv("DOVRETAN_E2E_MONGO_DIR");
  if (dir == nullptr) return "";
  // A missing file leaves uri empty, and >> stops at white space, so a trailing newline doesn't
  // end up in the address.
  std::ifstream in(std::string(dir) + "/uri");
  std::string uri;
  in >> uri;
  return uri;
}

// With the MongoDB store selected, the environment that puts the server of dir on it (entries
// the caller set win).
std::map<std::string, std::string> WithE2EStore(const std::filesystem::path& dir,
                                                std::map<std::string, std::string> env) {
  if (!E2EOnMongo()) return env;
  env.emplace("DOVRETAN_STORAGE_BACKEND", "mongodb");
  env.emplace("DOVRETAN_DATABASE_URI", E2EMongoURI(dir));
  return env;
}

}  // namespace

// With the directory set but no address in it, a local run falls back to the default store. Under
// CI=true that throws, because a silent fallback would let the tests pass without touching
// MongoDB.
bool E2EOnMongo() {
  if (std::getenv("DOVRETAN_E2E_MONGO_DIR") == nullptr) return false;
  if (!TestMongoAddress().empty()) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    throw std::runtime_error("DOVRETAN_E2E_MONGO_DIR without the MongoDB test server (CI)");
  }
  return false;
}

std::string E2EMongoURI(const std::filesystem::path& dir) {
  // The canonical path gives one database name for every spelling of a directory, so a server
  // restarted on it by the same test process finds its data again. The name is appended directly,
  // so the address must end where a database name can follow.
  const std::string path = std::filesystem::weakly_canonical(dir).string();
  return TestMongoAddress() + "e2e_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::hash<std::string>{}(path) % 1000000007ULL);
}

ServerProcess::ServerProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                             std::map<std::string, std::string> env)
    : ServerProcess(Binary{ServerBinary()}, dir, std::move(args),
                    WithE2EStore(dir, std::move(env))) {}

// Starts the child without adding the store settings, which the other constructor merges into env
// first.
ServerProcess::ServerProcess(const Binary& binary, const std::filesystem::path& dir,
                             std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children that are started meanwhile; a
  // stray write end would hold back end of file. The dup2 copies on 1 and 2 don't inherit the flag
  // and survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string bin = binary.path;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Relative paths of the server then resolve inside dir. An exit code of 127 means that either
    // chdir or exec failed.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // The test runner blocks no signals for the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now. If they stayed open, read would never report end of
  // file and the joins would hang.
  readers_.emplace_back([this, fd = out[0]] { Reader(fd, &stdout_); });
  readers_.emplace_back([this, fd = err[0]] { Reader(fd, &stderr_); });
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

// Adds each chunk to output_, where both streams mix in order of arrival, and to the stream's own
// buffer. The read happens outside the lock, so a quiet stream doesn't block the other.
void ServerProcess::Reader(int fd, std::string* own) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    own->append(buf, static_cast<size_t>(n));
    output_cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Lets waiters give up as soon as both streams have ended instead of sitting out their timeout.
  --open_streams_;
  output_cv_.notify_all();
}

// Searches from the start of the output, so text printed before the call counts. The second search
// tells a real match from a wake-up caused by both streams closing.
bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return output_cv_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || open_streams_ == 0;
  }) && output_.find(text) != std::string::npos;
}

bool ServerProcess::WaitForCount(const std::string& text, size_t count,
                                 std::chrono::milliseconds timeout) {
  auto enough = [&] {
    size_t n = 0;
    // Stops once count is reached. Advancing by one character counts overlapping matches, so "aa"
    // occurs twice in "aaa".
    for (size_t at = output_.find(text); at != std::string::npos && n < count;
         at = output_.find(text, at + 1)) {
      ++n;
    }
    return n >= count;
  };
  std::unique_lock lock(mu_);
  return output_cv_.wait_for(lock, timeout, [&] { return enough() || open_streams_ == 0; }) &&
         enough();
}

void ServerProcess::Signal(int sig) { ::kill(pid_, sig); }

bool ServerProcess::Running() {
  // A child can be reaped once, so a known status must be answered before waitpid is asked again.
  if (status_ >= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3, and death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// A child still running at the timeout is killed and reported as 137, so the call returns a status
// either way.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      status_ = 128 + SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The joinable check allows a second Wait, and the destructor's own joins after this one.
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  return status_;
}

std::string ServerProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

std::string ServerProcess::StdOut() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ServerProcess::StdErr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::pair<int, std::string> RunServerCommand(const std::filesystem::path& dir,
                                             std::vector<std::string> args,
                                             std::map<std::string, std::string> env) {
  ServerProcess p(dir, std::move(args), std::move(env));
  int status = p.Wait();
  return {status, p.Output()};
}

CommandResult RunServerCommandStreams(const std::filesystem::path& dir,
                                      std::vector<std::string> args,
                                      std::map<std::string, std::string> env) {
  auto started = std::chrono::steady_clock::now();
  ServerProcess p(dir, std::move(args), std::move(env));
  CommandResult r;
  r.status = p.Wait();
  // Taken after Wait, so it includes the draining of both streams and up to about 10 ms of
  // polling.
  r.took = std::chrono::steady_clock::now() - started;
  r.out = p.StdOut();
  r.err = p.StdErr();
  return r;
}

// The file names must match the default paths that ServerConfig writes.
void WriteTestCerts(const std::filesystem::path& dir) {
  auto& pki = agentsim::TestPKI::Shared();
  auto server = pki.Server();
  WriteFile(dir / "grpc/server.crt", server.certPEM);
  WriteFile(dir / "grpc/server.key", server.keyPEM);
  WriteFile(dir / "grpc/ca.crt", pki.caPEM());
}

// clang-format off
std::string ServerConfig(const std::filesystem::path& dir, const ConfigOptions& o) {
  // A port of 0 draws a free one, and the gRPC pair is drawn anew on each call, so two configs for
  // one directory differ. A test that has to know the HTTP port passes it in. extra is appended as
  // it stands after the git section, so it brings its own indentation and newlines.
  return "environment: production\n"
         "port: " + std::to_string(o.port != 0 ? o.port : FreePort()) + "\n"
         "storage:\n  boltPath: " + (dir / "data/state.db").string() + "\n"
         "jwt:\n  secret: \"" + o.secret + "\"\n"
         "grpc:\n  port: " + std::to_string(FreePortPair()) + "\n"
         "  certFile: \"" + o.cert_file.value_or((dir / "grpc/server.crt").string()) + "\"\n"
         "  keyFile: " + (dir / "grpc/server.key").string() + "\n"
         "  caFile: " + (dir / "grpc/ca.crt").string() + "\n" +
         (o.insecure_proxy ? "  insecureProxy: true\n" : "") +
         "git:\n  workingClonePath: " + (dir / "repo/working").string() + "\n"
         "  productionClonePath: " + (dir / "repo/production").string() + "\n" + o.extra;
}
// clang-format on

std::vector<std::string> LogMessages(const std::string& output) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // Without a final newline nl is npos, and substr cuts the oversized length down to the rest of
    // the text.
    std::string line = output.substr(start, nl - start);
    start = nl == std::string::npos ? output.size() : nl + 1;
    // Lines that aren't JSON, such as sanitizer reports, parse to a discarded value and are
    // skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string()) out.push_back(j["msg"]);
  }
  return out;
}

}  // namespace dovretan::e2e
