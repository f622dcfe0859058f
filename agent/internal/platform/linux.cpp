// The Linux implementation of the agent's operating-system layer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/internal/platform/platform.h"
#include "common/agent_unit.h"
#include "common/error.h"
#include "common/stop_signals.h"

// The agent's own environment, which RunTool hands on to the tools it starts.
extern char** environ;

namespace dovretan::agent::platform {
namespace {

// Each reading opens its /proc file anew or makes one system call and keeps nothing in the object,
// so calls from several threads do not meet. The CPU and network numbers are running totals; a
// rate comes from the difference of two readings.
class LinuxHostStats final : public HostStats {
 public:
  std::optional<CPUTimes> CPU() override {
    std::ifstream in("/proc/stat");
    std::string label;
    // The first line sums all processors and is labelled exactly "cpu"; the lines for single
    // processors ("cpu0", "cpu1") follow it and are not read.
    if (!(in >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already inside user/nice).
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && in >> v[n]) ++n;
    // The first four numbers are needed because idle is the fourth; later ones that are absent
    // stay 0.
    if (n < 4) return std::nullopt;
    CPUTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    // For "cpu 100 0 50 800 50 0 0 0" the total is 1000 and busy is 1000 - 800 - 50 = 150.
    t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
    return t;
  }

  std::optional<MemoryInfo> Memory() override {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    MemoryInfo m;
    bool total = false, available = false;
    while (in >> key >> value) {
      // Takes the rest of the line, so that the next key starts on a new line whether or not this
      // one has a unit.
      std::getline(in, unit);
      if (key == "MemTotal:") {
        // The file counts in units of 1024 bytes: a value of 16384 becomes 16777216 bytes.
        m.total = value * 1024;
        total = true;
      } else if (key == "MemAvailable:") {
        m.available = value * 1024;
        available = true;
      }
      if (total && available) break;
    }
    // A zero total counts as a failed reading, so a caller that gets a value can divide by the
    // total.
    if (!total || !available || m.total == 0) return std::nullopt;
    return m;
  }

  std::optional<uint64_t> UsedDiskBytes(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Free blocks include those reserved for root, so the reserve is not counted as used. With
    // 1000 blocks, 400 of them free, and a fragment size of 4096 the result is 600 * 4096 =
    // 2457600.
    return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  }

  std::optional<NetworkCounters> Network() override {
    std::ifstream in("/proc/net/dev");
    std::string line;
    NetworkCounters c;
    bool any = false;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;  // the two header lines
      // Parsing starts behind the colon because the interface name in front of it is not a number
      // and the first counter may follow the colon without a space.
      std::istringstream fields(line.substr(colon + 1));
      // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
      uint64_t v[9] = {};
      int n = 0;
      while (n < 9 && fields >> v[n]) ++n;
      // Sent bytes are the ninth field (v[8]), after the eight receive fields, so a shorter line
      // is left out of both sums.
      if (n < 9) continue;
      c.received += v[0];
      c.sent += v[8];
      any = true;
    }
    if (!any) return std::nullopt;
    return c;
  }
};

}  // namespace

// localtime_r fills the caller's own buffer, where localtime would share one between threads.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is kept out of the call, so the name ends with a zero byte
  // even if the system cuts it off.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::string RootVolume() { return "/"; }

std::string SystemRootCertificatesPEM() {
  // Debian's bundle of the system's trusted roots (ca-certificates).
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool UnderServiceManager() { return false; }

void RunAsService(const std::string& name, const std::function<void()>&,
                  const std::function<void()>&) {
  throw Error::Unimplemented("no service protocol on this system (service " + name + ")");
}

void BlockStopSignals() { dovretan::BlockStopSignals(); }

std::string WaitForStopSignal() { return dovretan::WaitForStopSignal(); }

std::unique_ptr<HostStats> NewHostStats() { return std::make_unique<LinuxHostStats>(); }

// Starts the tool with its outputs on a pipe, collects them until the pipe ends or the limit
// passes, then reaps the process. One deadline covers both the reading and the wait for the exit.
// A tool that fails or times out is reported in the result; only a failure to start it throws.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the tool and out of programs that other threads
  // start meanwhile. The copies made by adddup2 below do not carry the flag and so survive the
  // exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw ErrnoError("running " + path + ": pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The entries point into path and args without copying, so both must stay unchanged until the
  // spawn returns. The path itself is the tool's argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The agent blocks its stop signals; the tool gets the default mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  // The write end is closed here as well: while the agent held it open, read could not report the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error number instead of setting errno.
    throw ErrnoError("running " + path, rc);
  }
  ToolResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    // Computed anew in each round, so interrupted waits do not lengthen the limit. The cast drops
    // fractions, so less than 1 ms left counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The kill reaches the tool's own process only. Leaving the loop without waiting for the end
      // of the pipe keeps a child of the tool that still holds it from holding up the agent.
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline check above ends the wait
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the tool ended (or closed its outputs)
    r.output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  // The end of the output does not prove the exit. WNOHANG makes waitpid return 0 while the tool
  // runs, so its state is looked at every 10 ms.
  if (!r.timedOut) {
    // Outputs closed; wait for the exit within what is left of the limit.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      ::poll(nullptr, 0, 10);
    }
  }
  // A killed tool must still be reaped or it stays as a zombie. The result keeps the output read
  // so far and the exit code -1.
  if (r.timedOut) {
    ::waitpid(pid, &status, 0);
    return r;
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

// Turns each operation into one systemctl run through RunTool. The fields are constant after
// construction and each call has its own process and pipe, so calls may overlap.
class Systemd final : public ServiceControl {
 public:
  Systemd(std::chrono::milliseconds limit, std::string tool)
      : limit_(limit), tool_(std::move(tool)) {}
  void Start(const std::string& name) override { Run("start", name); }
  void Stop(const std::string& name) override { Run("stop", name); }
  void Restart(const std::string& name) override { Run("restart", name); }
  void Kill(const std::string& name) override { Run("kill", name, {"--signal=SIGKILL"}); }
  // Calls RunTool directly because a nonzero exit status is an answer here, while Run would throw
  // for it. A run that timed out has exit code -1 and so counts as not running.
  bool IsRunning(const std::string& name) override {
    try {
      return RunTool(tool_, {"is-active", "--quiet", "--", name}, limit_).exitCode == 0;
    } catch (const Error&) {
      return false;
    }
  }

 private:
  void Run(const char* verb, const std::string& name, std::vector<std::string> options = {}) {
    // "--" keeps a name that begins with "-" from being read as an option.
    std::vector<std::string> args{verb};
    // Options must stand before "--", as in "kill --signal=SIGKILL -- alloy"; behind it systemctl
    // would take them for unit names.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(name);
    const ToolResult r = RunTool(tool_, args, limit_);
    const std::string what = std::string("systemctl ") + verb + " " + name;
    // Tested before the exit code, which is -1 after a timeout and would otherwise be reported as
    // a refusal.
    if (r.timedOut) {
      throw Error::DeadlineExceeded(what + ": no answer within " + std::to_string(limit_.count()) +
                                    " ms");
    }
    if (r.exitCode != 0) {
      // Trailing line breaks and spaces of the tool's output are cut so that the message ends
      // cleanly; without any output it ends after the status number.
      std::string why = r.output;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      throw Error::Unavailable(what + ": exit status " + std::to_string(r.exitCode) +
                               (why.empty() ? "" : ": " + why));
    }
  }
  const std::chrono::milliseconds limit_;
  const std::string tool_;
};

}  // namespace

std::unique_ptr<ServiceControl> NewServiceControl(std::chrono::milliseconds limit,
                                                  const std::string& tool) {
  return std::make_unique<Systemd>(limit, tool);
}

// The list is built at the first call and lives until the process ends, so callers may keep
// references into it.
const std::vector<KnownCollector>& KnownCollectors() {
  // The upstream packages' layout (Grafana's alloy, the OpenTelemetry Collector's
  // otelcol-contrib and otelcol .deb/.rpm packages).
  static const std::vector<KnownCollector> known = {
      {"alloy", {"/usr/bin/alloy"}, {"/etc/alloy/config.alloy"}, "alloy"},
      {"otelcol-contrib",
       {"/usr/bin/otelcol-contrib"},
       {"/etc/otelcol-contrib/config.yaml"},
       "otelcol-contrib"},
      {"otelcol", {"/usr/bin/otelcol"}, {"/etc/otelcol/config.yaml"}, "otelcol"},
  };
  return known;
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) throw ErrnoError("readlink /proc/self/exe", errno);
  // readlink writes no terminating zero, so the returned length sets the end of the text.
  return std::string(buf, static_cast<size_t>(n));
}

// rename cannot cross file systems, so all three paths must lie on the same one. A running program
// can be moved this way, since the process holds on to the file and not to its name.
void SwapExecutable(const std::string& current, const std::string& replacement,
                    const std::string& backup) {
  if (::rename(current.c_str(), backup.c_str()) != 0) {
    throw ErrnoError("rename " + current + " " + backup, errno);
  }
  if (::rename(replacement.c_str(), current.c_str()) != 0) {
    // Saved first because the rename that puts the old program back may overwrite errno.
    const int err = errno;
    ::rename(backup.c_str(), current.c_str());
    throw ErrnoError("rename " + replacement + " " + current, err);
  }
}

std::string QuoteArgument(const std::string& arg) { return arg; }

// execv keeps the process id, the environment and the signal mask. The mask must therefore be
// changed before the call, or the new program would start with its stop signals blocked.
void ReplaceProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new program gets the stop signals as a freshly started one does.
  const sigset_t set = dovretan::StopSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_UNBLOCK, &set, &old);
  ::execv(path.c_str(), argv.data());
  // Reached only when execv failed. The old mask is put back so that WaitForStopSignal can go on
  // taking the signals in this process.
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  throw ErrnoError("exec " + path, err);
}

bool RestartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

void EndForServiceRestart() { std::_Exit(0); }

// ---- The agent's own service (a systemd unit)
// ----------------------------------------------------

namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";
// The timeout message in Systemctl spells this limit out as "30s", so the two must be changed
// together.
constexpr auto kSystemctlLimit = std::chrono::seconds(30);

// Runs systemctl with args; throws kUnavailable with its own words unless it succeeds.
void Systemctl(const std::vector<std::string>& args) {
  const ToolResult r = RunTool(kSystemctl, args, kSystemctlLimit);
  std::string what = "systemctl";
  for (const auto& a : args) {
    // The separator is left out of the message: {"enable", "--", "dovretan-agent"} reads
    // "systemctl enable dovretan-agent".
    if (a != "--") what += " " + a;
  }
  if (r.timedOut) throw Error::DeadlineExceeded(what + ": no answer within 30s");
  if (r.exitCode != 0) {
    std::string why = r.output;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw Error::Unavailable(what + ": exit status " + std::to_string(r.exitCode) +
                             (why.empty() ? "" : ": " + why));
  }
}

// Called first by both install and uninstall, so that a caller without root is refused before a
// file or a service is touched.
void CheckRoot() {
  if (::geteuid() != 0) {
    throw Error::PermissionDenied(std::string("writing ") + kAgentServiceUnitPath + " needs root");
  }
}

}  // namespace

std::string AgentServiceName() { return kAgentServiceName; }

std::string ServiceManagerText() { return "systemd (run as root)"; }

std::string AgentServiceStartHint() {
  return std::string("Start with: systemctl start ") + kAgentServiceName;
}

// Writes the unit file, has systemd read it and enables it for boot. It does not start the
// service; that is left to the operator, whom AgentServiceStartHint tells how.
void InstallAgentService(const std::string& program, const std::string& config_path) {
  CheckRoot();
  const std::string unit = AgentServiceUnit(program, config_path);  // refuses relative paths
  // O_EXCL makes the check for an existing unit and the creation one step. This failure is thrown
  // outside the try block below, whose clean-up would otherwise delete a unit file that this call
  // did not make.
  const int fd = ::open(kAgentServiceUnitPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) throw Error::Duplicate(std::string(kAgentServiceUnitPath) + " exists");
    throw ErrnoError(std::string("creating ") + kAgentServiceUnitPath, err);
  }
  size_t done = 0;
  int err = 0;
  // write may take only part of the text, so each round goes on from done. An error is kept in err
  // instead of thrown, so that the descriptor is closed first.
  while (done < unit.size()) {
    const ssize_t n = ::write(fd, unit.data() + done, unit.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Forces the unit to disk before systemd is told of it; some write errors show up only here.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  try {
    // Thrown inside the try block so that a partly written file gets the same clean-up as a
    // refused registration.
    if (err != 0) throw ErrnoError(std::string("writing ") + kAgentServiceUnitPath, err);
    Systemctl({"daemon-reload"});
    Systemctl({"enable", "--", kAgentServiceName});
  } catch (const Error&) {
    // A service that cannot be registered whole is not left half there.
    ::unlink(kAgentServiceUnitPath);
    // Lets systemd forget the deleted unit. A failure here is swallowed so that the caller gets
    // the error that caused the clean-up.
    try {
      Systemctl({"daemon-reload"});
    } catch (const Error&) {
    }
    throw;
  }
}

void UninstallAgentService() {
  CheckRoot();
  struct stat st {};
  // lstat does not follow links, so a unit path that is a dangling symbolic link still counts as
  // present and can be removed.
  if (::lstat(kAgentServiceUnitPath, &st) != 0) {
    throw ErrnoError(std::string("stat ") + kAgentServiceUnitPath, errno);
  }
  // Neither waits for the service nor depends on it running or being enabled.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stop", "--no-block", "--", kAgentServiceName},
        std::vector<std::string>{"disable", "--", kAgentServiceName}}) {
    try {
      Systemctl(args);
    } catch (const Error&) {
    }
  }
  // A failed removal is reported because the unit would still be registered; a failed reload after
  // it is not, as the file is gone by then.
  if (::unlink(kAgentServiceUnitPath) != 0) {
    throw ErrnoError(std::string("removing ") + kAgentServiceUnitPath, errno);
  }
  try {
    Systemctl({"daemon-reload"});
  } catch (const Error&) {
  }
}

// ---- The local query channel (a Unix-domain socket)
// ----------------------------------------------

namespace {

// The path must leave room for a terminating zero, which the zeroed structure supplies. With the
// 108 bytes of sun_path on Linux, 107 characters fit and 108 are refused.
sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw Error::InvalidArgument("socket path " + path + " is empty or too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits until fd is ready for events or deadline passes (kDeadlineExceeded "i/o timeout").
void WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error::DeadlineExceeded("i/o timeout");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("poll", errno);
    // poll also returns for an error or a hang-up. The caller then repeats its own call, which
    // gives the actual reason.
    if (n > 0) return;
  }
}

// Owns the descriptor, which must be non-blocking: the transfers try the call first and go to
// WaitReady only on EAGAIN. On a blocking socket they would hang in the call and not see the
// deadline.
class UnixStream final : public LocalStream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream() override { ::close(fd_); }

  void Write(const std::string& data, std::chrono::steady_clock::time_point deadline) override {
    size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
      // whole agent.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw ErrnoError("write", errno);
      WaitReady(fd_, POLLOUT, deadline);
    }
  }

  // Only the writing half is shut, so a reply can still be read with ReadAll.
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  std::string ReadAll(std::chrono::steady_clock::time_point deadline, size_t limit) override {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        // Exactly limit bytes are accepted. With a limit of 5000, reads of 4096 and 904 bytes
        // pass, and one more byte makes this throw.
        if (out.size() > limit) {
          throw Error::InvalidArgument("more than " + std::to_string(limit) + " bytes");
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw ErrnoError("read", errno);
      WaitReady(fd_, POLLIN, deadline);
    }
  }

 private:
  const int fd_;
};

// A non-blocking Unix stream socket connected to path before deadline.
int ConnectUnix(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  // Done before the socket is created, so a bad path throws with no descriptor to close.
  const sockaddr_un addr = SocketAddress(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw ErrnoError("socket", errno);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EINPROGRESS) {
      // A full backlog: wait for room within the limit, then try again.
      try {
        WaitReady(fd, POLLOUT, deadline);
      } catch (const Error&) {
        ::close(fd);
        throw;
      }
      continue;
    }
    ::close(fd);
    throw ErrnoError("dial unix " + path, err);
  }
  return fd;
}

// Accept waits on the socket and on a wake-up pipe together, so that Close can end it from another
// thread. The descriptors stay open until the destructor, so a running Accept cannot meet a reused
// number; it must have returned before the object is destroyed.
class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, std::string path, ino_t inode,
               std::function<void(const std::string&)> refused)
      : fd_(fd), path_(std::move(path)), inode_(inode), refused_(std::move(refused)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      // The destructor does not run when a constructor throws, so the descriptor taken over from
      // ListenLocal is closed here.
      const int err = errno;
      ::close(fd_);
      throw ErrnoError("pipe", err);
    }
  }
  ~UnixListener() override {
    Close();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::unique_ptr<LocalStream> Accept() override {
    while (!closed_.load()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw ErrnoError("poll", errno);
      }
      // The wake-up is looked at before the socket, so a connection that is waiting when Close
      // comes is not handed out.
      if (p[1].revents != 0 || closed_.load()) break;
      // A client may give up between poll and accept4. Since the listening socket is non-blocking,
      // that shows as an error to skip and not as a hang. The new socket gets its own non-blocking
      // flag, which UnixStream needs.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // The connection stays queued, so poll would return at once again; the pause keeps this
        // from becoming a busy loop.
        if (errno == EMFILE || errno == ENFILE) {
          ::poll(nullptr, 0, 100);  // out of descriptors: let some close
          continue;
        }
        throw ErrnoError("accept", errno);
      }
      // The kernel supplies the peer's identity, not the peer. An agent with effective uid 1000
      // accepts uids 0 and 1000; uid 1001 is closed and reported, and the loop goes on to the next
      // connection.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          (cred.uid != 0 && cred.uid != ::geteuid())) {
        ::close(c);
        if (refused_)
          refused_("uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid));
        continue;
      }
      return std::make_unique<UnixStream>(c);
    }
    return nullptr;
  }

  void Close() override {
    // Only the first call does the work, so the destructor may call Close again after an explicit
    // one. The flag is set before the byte is written, so a woken Accept finds it set.
    if (closed_.exchange(true)) return;
    const char b = 1;
    // The byte is never read, so the pipe stays readable and wakes every thread waiting in Accept.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
    // Only the file this listener made: a successor's socket at the same path stays.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

 private:
  const int fd_;
  const std::string path_;
  // The socket file's inode number, by which Close tells this listener's file from a later one at
  // the same path.
  const ino_t inode_;
  const std::function<void(const std::string&)> refused_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<LocalStream> ConnectLocal(const std::string& path,
                                          std::chrono::milliseconds limit) {
  return std::make_unique<UnixStream>(ConnectUnix(path, std::chrono::steady_clock::now() + limit));
}

// Clears away a dead socket file, binds a new one, restricts its mode and only then listens. Until
// the listener object exists, each failure must close the descriptor itself and, once bind has
// succeeded, remove the file too.
std::unique_ptr<LocalListener> ListenLocal(const std::string& path,
                                           std::function<void(const std::string&)> refused) {
  const sockaddr_un addr = SocketAddress(path);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused as not a socket, even one that
  // leads to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Error::FailedPrecondition(path + " is not a socket");
    try {
      ::close(ConnectUnix(path, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      throw Error::Duplicate(path + " is in use");
    } catch (const Error& e) {
      // The Duplicate thrown after a successful connection lands in this same handler and must go
      // on to the caller; a failed connection continues with the removal.
      if (e.IsDuplicate()) throw;
    }
    // Left by an ended process.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw ErrnoError("removing " + path, errno);
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw ErrnoError("socket", errno);
  // Saves errno before close can change it. It does not remove the file, so it suits only failures
  // up to bind, when the path is not yet this call's own.
  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::close(fd);
    throw ErrnoError(what + " " + path, err);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  // Nobody can connect before listen: the mode is set while the socket still refuses.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw ErrnoError("chmod " + path, err);
  }
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw ErrnoError("listen " + path, err);
  }
  // st was filled again after bind, so its inode is that of the new file and not of the one
  // removed above. The listener owns fd from here on.
  return std::make_unique<UnixListener>(fd, path, st.st_ino, std::move(refused));
}

}  // namespace dovretan::agent::platform
