// The Linux implementation of the agent's operating-system layer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/internal/platform/platform.h"
#include "common/error.h"

extern char** environ;

namespace dovretan::agent::platform {
namespace {

class LinuxHostStats final : public HostStats {
 public:
  std::optional<CPUTimes> CPU() override {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already inside user/nice).
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && in >> v[n]) ++n;
    if (n < 4) return std::nullopt;
    CPUTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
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
      std::getline(in, unit);
      if (key == "MemTotal:") {
        m.total = value * 1024;
        total = true;
      } else if (key == "MemAvailable:") {
        m.available = value * 1024;
        available = true;
      }
      if (total && available) break;
    }
    if (!total || !available || m.total == 0) return std::nullopt;
    return m;
  }

  std::optional<uint64_t> UsedDiskBytes(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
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
      std::istringstream fields(line.substr(colon + 1));
      // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
      uint64_t v[9] = {};
      int n = 0;
      while (n < 9 && fields >> v[n]) ++n;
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

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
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

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "interrupt" : "terminated";
}

std::unique_ptr<HostStats> NewHostStats() { return std::make_unique<LinuxHostStats>(); }

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw ErrnoError("running " + path + ": pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw ErrnoError("running " + path, rc);
  }
  ToolResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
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
  if (r.timedOut) {
    ::waitpid(pid, &status, 0);
    return r;
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

class Systemd final : public ServiceControl {
 public:
  Systemd(std::chrono::milliseconds limit, std::string tool)
      : limit_(limit), tool_(std::move(tool)) {}
  void Start(const std::string& name) override { Run("start", name); }
  void Stop(const std::string& name) override { Run("stop", name); }
  void Restart(const std::string& name) override { Run("restart", name); }
  void Kill(const std::string& name) override { Run("kill", name, {"--signal=SIGKILL"}); }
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
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(name);
    const ToolResult r = RunTool(tool_, args, limit_);
    const std::string what = std::string("systemctl ") + verb + " " + name;
    if (r.timedOut) {
      throw Error::DeadlineExceeded(what + ": no answer within " + std::to_string(limit_.count()) +
                                    " ms");
    }
    if (r.exitCode != 0) {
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
  return std::string(buf, static_cast<size_t>(n));
}

void SwapExecutable(const std::string& current, const std::string& replacement,
                    const std::string& backup) {
  if (::rename(current.c_str(), backup.c_str()) != 0) {
    throw ErrnoError("rename " + current + " " + backup, errno);
  }
  if (::rename(replacement.c_str(), current.c_str()) != 0) {
    const int err = errno;
    ::rename(backup.c_str(), current.c_str());
    throw ErrnoError("rename " + replacement + " " + current, err);
  }
}

}  // namespace dovretan::agent::platform
