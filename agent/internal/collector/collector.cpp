/*
 * Finds an installed collector, writes its configuration and controls its service and binary.
 * ConfigManager compares the hash of a pushed configuration with the last one, backs up the old
 * file, replaces files by rename and then restarts the service. LifecycleManager drives the
 * service through start, stop, restart and upgrade, and keeps a ".prev" copy of the binary for
 * rollback. Health checks after a restart or an upgrade run later on threads of its own, which
 * share the state under mu_ and must be joined before the object goes away.
 */
#include "agent/internal/collector/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/internal/logging/logging.h"
#include "common/error.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/time.h"

namespace dovretan::agent::collector {
namespace {

using logging::Log;

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target cannot
  // be resolved, as with an absolute link seen below another root.
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts an absolute path below another root: "/host/" and "/usr/bin/x" give "/host/usr/bin/x". An
// empty root or "/" leaves the path as it is.
std::string Below(const std::string& root, const std::string& path) {
  if (root.empty() || root == "/") return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + path;
}

// "/etc/x/config.alloy" gives "/etc/x", "/config.alloy" gives "/", and a bare "config.alloy" gives
// ".", so the result can be opened as a directory in each case.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads a whole file; nullopt with errno set when it cannot be opened or read.
std::optional<std::string> ReadWhole(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The cause is stored in err before close runs, since close may change errno.
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteAll(int fd, std::string_view data, const std::string& what) {
  // write may accept only part of the data, so the loop drops what was taken and goes on with the
  // rest. A signal's interruption is simply tried again.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("write " + what, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A fresh temporary file "<dir>/<prefix><random>.tmp", opened for writing with mode 0600.
std::pair<int, std::string> CreateTemp(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXXXXXXXX.tmp";
  // mkostemps fills in the name in place, so it needs a writable buffer with a terminating zero.
  // The 4 is the length of ".tmp", which stays behind the random part.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  const int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) throw ErrnoError("create temporary file in " + dir, errno);
  return {fd, std::string(buf.data())};
}

// IsGeneratedName matches these at the start of a name, and CleanStaleFiles may delete what
// matches. A prefix added here therefore also allows removal of such files from the configuration
// directory.
constexpr std::array<std::string_view, 17> kGeneratedPrefixes = {"input_src_",
                                                                 "output_dst_",
                                                                 "output_out_",
                                                                 "internal_stream_",
                                                                 "external_stream_",
                                                                 "processor_",
                                                                 "pipeline_",
                                                                 "src_",
                                                                 "dst_",
                                                                 "output_",
                                                                 "meter_",
                                                                 "stream_",
                                                                 "external_",
                                                                 "source_",
                                                                 "destination_",
                                                                 "routing",
                                                                 "route_"};

}  // namespace

// ---- Detection ------------------------------------------------------------------------------

std::optional<config::DetectedCollector> Detect(
    const std::string& root, const std::vector<platform::KnownCollector>& known) {
  // The order of known decides when several collectors are installed: the first one with an
  // existing binary wins. Within an entry the first existing binary and the first existing
  // configuration are taken.
  for (const auto& k : known) {
    std::string binary;
    for (const auto& b : k.binaries) {
      if (Exists(Below(root, b))) {
        binary = Below(root, b);
        break;
      }
    }
    if (binary.empty()) continue;
    std::string config;
    for (const auto& c : k.configs) {
      if (Exists(Below(root, c))) {
        config = Below(root, c);
        break;
      }
    }
    // A collector without a configuration file is still reported, with the first path of its list
    // as the place to write one. An entry that lists no paths gives an empty path.
    if (config.empty() && !k.configs.empty()) {
      config = Below(root, k.configs.front());
      Log("No existing config found for " + k.name + ", defaulting to " + config);
    }
    Log("Auto-detected collector: " + k.name + " (binary=" + binary + ", config=" + config +
        ", service=" + k.serviceName + ")");
    return config::DetectedCollector{binary, config, k.serviceName, k.name};
  }
  return std::nullopt;
}

// ---- Configuration apply --------------------------------------------------------------------

std::string HashContent(std::string_view config) { return Sha256Hex(config); }

// Hashes the files as one stream of "<name>:<content>" and a newline for each. {"a.alloy": "x",
// "b.alloy": "y"} is hashed as "a.alloy:x\nb.alloy:y\n", so renaming a file changes the hash as
// much as editing it.
std::string HashFiles(const FileSet& files) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error::Internal("sha256: cannot initialise");
  }
  // std::map orders its keys by byte value, as the hash wants.
  for (const auto& [name, content] : files) {
    EVP_DigestUpdate(ctx.get(), name.data(), name.size());
    EVP_DigestUpdate(ctx.get(), ":", 1);
    EVP_DigestUpdate(ctx.get(), content.data(), content.size());
    EVP_DigestUpdate(ctx.get(), "\n", 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool IsGeneratedName(std::string_view name) {
  if (name == "base.alloy" || name == "config.alloy" || name == "main.alloy") return true;
  for (auto p : kGeneratedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Names are joined to the configuration directory, so one with a separator or ".." could lead out
// of it. The colon is refused too, which keeps it free as the mark that ends a name in HashFiles.
void CheckFileName(const std::string& name) {
  auto refuse = [&](const std::string& why) {
    throw Error::InvalidArgument("invalid file name \"" + name + "\": " + why);
  };
  if (name.empty()) refuse("empty");
  if (name == "." || name == "..") refuse("not a file name");
  if (name.size() > 255) refuse("longer than 255 bytes");
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':') refuse("holds a path separator");
    if (c < 0x20 || c == 0x7f) refuse("holds a control character");
  }
}

// The data goes to a temporary file in the same directory, which then takes the target's name by
// rename. A reader sees the old file or the new one, never a half-written one, and a failure
// leaves the old file as it was.
void WriteFileAtomic(const std::string& path, std::string_view data) {
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto [fd, tmp] = CreateTemp(DirOf(path), ".config-");
  try {
    WriteAll(fd, data, tmp);
    // The replaced file's owner, group and mode carry over; a new file is 0640.
    if (replacing) {
      // Changing the owner needs privileges, so a refusal with EPERM is accepted and the file
      // keeps the agent's own user. Mode bits are set afterwards because a change of owner can
      // clear the setuid and setgid bits.
      if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
        throw ErrnoError("chown " + tmp, errno);
      }
    }
    const mode_t mode = replacing ? (old.st_mode & 07777) : 0640;
    if (::fchmod(fd, mode) != 0) throw ErrnoError("chmod " + tmp, errno);
    if (::close(fd) != 0) {
      // After a failed close the descriptor must not be closed again, as its number may already
      // belong to another file; -1 tells the handler below to skip it.
      fd = -1;
      throw ErrnoError("close " + tmp, errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw ErrnoError("rename " + path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

// Removes generated files that the new set no longer contains. With {config.alloy, route_a.alloy}
// written, an old route_b.alloy goes, while notes.txt and route_b.alloy.bak stay. Problems are
// logged and not thrown, so leftovers do not stop an apply.
void CleanStaleFiles(const std::string& directory, const FileSet& written) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(directory.c_str()));
  if (!dir) {
    Log("Warning: could not read config directory for cleanup: " +
        ErrnoError("open " + directory, errno).message());
    return;
  }
  // Names are collected first and removed afterwards, so the directory does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed: a link to a directory counts as a plain entry and, if stale, only
    // the link is removed.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (!IsGeneratedName(name) || name.ends_with(".bak") || name.ends_with(".tmp") ||
        written.count(name) != 0) {
      continue;
    }
    stale.push_back(name);
  }
  for (const auto& name : stale) {
    if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) != 0) {
      Log("Warning: failed to remove stale config file " + name + ": " +
          ErrnoError("remove " + directory + "/" + name, errno).message());
      continue;
    }
    Log("Removed stale config file: " + name);
  }
}

ConfigManager::ConfigManager(std::string configPath, std::string backupPath,
                             std::string serviceName, std::function<void()> restart)
    : configPath_(std::move(configPath)),
      backupPath_(std::move(backupPath)),
      serviceName_(std::move(serviceName)),
      restart_(std::move(restart)) {}

// Takes the file on disk as the current configuration. A missing file is no error and leaves the
// hash empty, which means to ApplyWithFiles that there is nothing to back up. Any other read
// failure is thrown.
void ConfigManager::Init() {
  currentHash_.clear();
  if (configPath_.empty()) return;
  int err = 0;
  auto text = ReadWhole(configPath_, &err);
  if (!text) {
    if (err == ENOENT) return;
    throw ErrnoError("open " + configPath_, err);
  }
  currentHash_ = HashContent(*text);
}

// Writes either the single text or the file set; when files is not empty, config is ignored. The
// answer is "no_change" or "applied", and failures before the restart step are thrown with the
// step named.
std::string ConfigManager::ApplyWithFiles(const std::string& config, const FileSet& files) {
  // Without a configured file there is no directory to write into; nothing is touched.
  if (configPath_.empty()) {
    throw Error::FailedPrecondition("no collector configuration path configured");
  }
  const bool set = !files.empty();
  if (set) {
    // Every name is checked before the first write, so one bad name refuses the set while the
    // directory is untouched.
    for (const auto& [name, content] : files) CheckFileName(name);
  }
  const std::string hash = set ? HashFiles(files) : HashContent(config);
  // The comparison uses the remembered hash and does not read the disk again, so a file edited by
  // hand since then does not count as a change.
  if (hash == currentHash_) return "no_change";

  const std::string dir = DirOf(configPath_);
  try {
    MakeDirs(dir);
  } catch (const Error& e) {
    throw e.Wrap("creating config directory");
  }
  // Only the main file is backed up, not the others of a set. A failed backup is logged and the
  // apply goes on.
  if (!currentHash_.empty()) {
    int err = 0;
    if (auto old = ReadWhole(configPath_, &err)) {
      try {
        // The backup holds the old configuration whole, readable by the agent alone.
        auto [fd, tmp] = CreateTemp(DirOf(backupPath_), ".config-");
        try {
          WriteAll(fd, *old, tmp);
          ::close(fd);
          // Marks the descriptor as closed, so that a failing rename does not close it a second
          // time in the handler.
          fd = -1;
          if (::rename(tmp.c_str(), backupPath_.c_str()) != 0) {
            throw ErrnoError("rename " + backupPath_, errno);
          }
        } catch (...) {
          if (fd >= 0) ::close(fd);
          ::unlink(tmp.c_str());
          throw;
        }
      } catch (const Error& e) {
        Log(std::string("Warning: failed to backup config: ") + e.what());
      }
    }
  }
  if (!set) {
    try {
      WriteFileAtomic(configPath_, config);
    } catch (const Error& e) {
      throw e.Wrap("writing config");
    }
  } else {
    // Each file is replaced atomically, but the set as a whole is not. If the third write fails,
    // the first two stay new; the hash is still the old one, so the same push is not taken for
    // "no_change" and writes the whole set again.
    for (const auto& [name, content] : files) {
      const std::string path = dir + "/" + name;
      try {
        WriteFileAtomic(path, content);
      } catch (const Error& e) {
        throw e.Wrap("writing file " + name);
      }
      Log("Wrote config file: " + path);
    }
    // Cleanup waits until the whole set is written, so a failed write removes none of the old
    // files.
    CleanStaleFiles(dir, files);
  }
  RestartCollectorService();
  currentHash_ = hash;
  return "applied";
}

// A failed restart is logged and not thrown. ApplyWithFiles then still stores the hash and answers
// "applied", and the same push sent again gives "no_change" without another restart.
void ConfigManager::RestartCollectorService() {
  if (serviceName_.empty() || !restart_) {
    Log("Cannot restart collector: no service name configured");
    return;
  }
  try {
    restart_();
    Log("Collector service " + serviceName_ + " restarted successfully");
  } catch (const Error& e) {
    Log("Failed to restart collector service " + serviceName_ + ": " + e.what());
  }
}

// ---- Lifecycle ------------------------------------------------------------------------------

void VerifyChecksum(const std::string& path, const std::string& expected) {
  // Without an expected checksum the check is skipped and the file is not even opened.
  if (expected.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ErrnoError("opening file: open " + path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw ErrnoError("computing hash: read " + path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  const std::string got = HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  // The digests are compared as text, so expected must be written in the same letter case as
  // HexEncode's output.
  if (got != expected) {
    throw Error::InvalidArgument("checksum mismatch: expected " + expected + ", got " + got);
  }
}

// Proves that the file runs on this machine by asking for its version. A file that cannot be
// started, one that gives no answer within the limit and one with a nonzero exit status each give
// a different error.
void VerifyExecutable(const std::string& path, std::chrono::milliseconds limit) {
  const std::string what = "binary at " + path + " is not executable";
  platform::ToolResult r;
  try {
    r = platform::RunTool(path, {"--version"}, limit);
  } catch (const Error& e) {
    throw e.Wrap(what);
  }
  if (r.timedOut) throw Error::DeadlineExceeded(what + ": no answer to --version in time");
  if (r.exitCode != 0) {
    throw Error::FailedPrecondition(what + ": exit status " + std::to_string(r.exitCode));
  }
}

// Copies through a temporary file beside the target and a rename. The old file's content is never
// written to, so a binary that is still running can be replaced. The source's permission bits are
// carried over, its owner is not.
void CopyFile(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw ErrnoError("open " + source, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    throw ErrnoError("stat " + source, err);
  }
  // -1 and the empty name mean that nothing was created yet, so the handler cleans up only what
  // exists.
  int out = -1;
  std::string tmp;
  try {
    std::tie(out, tmp) = CreateTemp(DirOf(target), ".upgrade-");
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ErrnoError("read " + source, errno);
      if (n == 0) break;
      WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), tmp);
    }
    if (::fchmod(out, st.st_mode & 07777) != 0) throw ErrnoError("chmod " + tmp, errno);
    if (::close(out) != 0) {
      out = -1;
      throw ErrnoError("close " + tmp, errno);
    }
    out = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw ErrnoError("rename " + target, errno);
  } catch (...) {
    if (out >= 0) ::close(out);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    ::close(in);
    throw;
  }
  ::close(in);
}

LifecycleManager::LifecycleManager(std::string binaryPath, std::string serviceName,
                                   std::function<bool()> healthCheck,
                                   platform::ServiceControl& service)
    : LifecycleManager(std::move(binaryPath), std::move(serviceName), std::move(healthCheck),
                       service, Options{}) {}

LifecycleManager::LifecycleManager(std::string binaryPath, std::string serviceName,
                                   std::function<bool()> healthCheck,
                                   platform::ServiceControl& service, Options options)
    : binaryPath_(std::move(binaryPath)),
      serviceName_(std::move(serviceName)),
      healthCheck_(std::move(healthCheck)),
      service_(service),
      options_(options) {}

// The tasks hold a pointer to this object, so they must have ended before its members are
// destroyed.
LifecycleManager::~LifecycleManager() { EndHealthChecks(); }

// The order matters: closing first keeps StartTask from adding a thread after the final join, and
// cancelling cuts the pending waits short. The closing is permanent; a later Restart or Upgrade
// does its work but gets no health check.
void LifecycleManager::EndHealthChecks() {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
  }
  tasks_cancel_.Cancel();
  WaitForHealthTasksForTest();
}

void LifecycleManager::WaitForHealthTasksForTest() {
  while (true) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      // The threads are taken out under the lock and joined outside it, so StartTask is not
      // blocked for the length of a health wait. The loop repeats to catch tasks added meanwhile.
      // A task must not call this, since it would join itself.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.join();
  }
}

void LifecycleManager::StartTask(std::function<void(const Context&)> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return;
  tasks_.emplace_back([fn = std::move(fn), ctx = tasks_cancel_.context()] { fn(ctx); });
}

LifecycleState LifecycleManager::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void LifecycleManager::SetState(const LifecycleState& s) {
  std::unique_lock lock(mu_);
  state_ = s;
}

void LifecycleManager::Start() {
  SetState("starting");
  try {
    service_.Start(serviceName_);
  } catch (const Error& e) {
    SetState("error");
    throw e.Wrap("starting collector");
  }
  SetState("running");
  Log("Collector service " + serviceName_ + " started");
}

// Falls back to a kill when the normal stop fails. A failure of the kill is dropped, so callers
// get no Error from the service, and the state ends as "stopped" either way.
void LifecycleManager::Stop() {
  SetState("stopping");
  try {
    service_.Stop(serviceName_);
  } catch (const Error& e) {
    Log(std::string("Graceful stop failed, attempting force kill: ") + e.what());
    try {
      service_.Kill(serviceName_);
    } catch (const Error&) {
    }
  }
  SetState("stopped");
  Log("Collector service " + serviceName_ + " stopped");
}

void LifecycleManager::Restart() {
  SetState("stopping");
  try {
    service_.Restart(serviceName_);
  } catch (const Error& e) {
    SetState("error");
    throw e.Wrap("restarting collector");
  }
  SetState("running");
  Log("Collector service " + serviceName_ + " restarted");
  // Restart returns as soon as the service control does; the verdict on health comes later, after
  // health_wait. An unhealthy collector changes the state to "error" but is not restarted again.
  StartTask([this](const Context& ctx) {
    if (!ctx.SleepFor(options_.health_wait)) return;
    // Without a health check function the result counts as unhealthy.
    if (healthCheck_ && healthCheck_()) {
      Log("Collector healthy after restart");
    } else {
      Log("WARNING: Collector unhealthy after restart");
      SetState("error");
    }
  });
}

// Verifies the new binary, stops the service, keeps the old binary as ".prev", swaps and starts. A
// successful return means that the new binary was started, not that it is healthy: the task at the
// end decides that later and may roll back. The progress function is then called from that task's
// thread.
void LifecycleManager::Upgrade(const std::string& newBinaryPath, const std::string& checksum,
                               ProgressFunc progress) {
  // progress is captured by value because the health task uses it after Upgrade has returned.
  auto report = [progress](const std::string& stage, const std::string& msg, bool ok = false) {
    if (progress) progress(stage, msg, ok);
  };
  SetState("upgrading");
  report("verifying", "Verifying binary checksum");
  try {
    // Both checks come before the service is stopped, so a refused binary causes no downtime and
    // leaves the installed one untouched.
    VerifyChecksum(newBinaryPath, checksum);
  } catch (const Error& e) {
    SetState("running");
    report("failed", std::string("Checksum verification failed: ") + e.what());
    throw e.Wrap("checksum verification failed");
  }
  try {
    VerifyExecutable(newBinaryPath);
  } catch (const Error& e) {
    SetState("running");
    report("failed", std::string("Binary validation failed: ") + e.what());
    throw e.Wrap("binary validation failed");
  }
  report("applying", "Stopping collector for binary swap");
  try {
    // A failed stop does not end the upgrade, since CopyFile replaces the binary by rename even
    // while it is in use.
    service_.Stop(serviceName_);
  } catch (const Error& e) {
    Log(std::string("Warning: stop before upgrade returned error: ") + e.what());
  }
  const std::string backup = binaryPath_ + ".prev";
  try {
    CopyFile(binaryPath_, backup);
  } catch (const Error& e) {
    Log(std::string("Warning: failed to backup current binary: ") + e.what());
  }
  try {
    CopyFile(newBinaryPath, binaryPath_);
  } catch (const Error& e) {
    // The restore and the start are best effort: their own errors are dropped, so the caller gets
    // the error of the swap. The state is "error" even if the old collector runs again.
    Log(std::string("Binary swap failed: ") + e.what() + " — restoring backup");
    try {
      CopyFile(backup, binaryPath_);
    } catch (const Error&) {
    }
    try {
      service_.Start(serviceName_);
    } catch (const Error&) {
    }
    SetState("error");
    report("failed", std::string("Binary swap failed: ") + e.what());
    throw e.Wrap("binary swap failed");
  }
  // The copy took its mode from the delivered file, which may be closed to the user the service
  // runs as; 0755 lets every user execute it.
  if (::chmod(binaryPath_.c_str(), 0755) != 0) {
    Log("Warning: failed to set executable permissions: " +
        ErrnoError("chmod " + binaryPath_, errno).message());
  }
  try {
    service_.Start(serviceName_);
  } catch (const Error& e) {
    Log(std::string("Failed to start upgraded collector: ") + e.what() + " — rolling back");
    // The rollback sets the state itself, to "running" or "error". The exception follows in both
    // cases, so a caller can see a failed upgrade with the old collector running.
    RollbackBinary(backup);
    report("failed", std::string("Start after upgrade failed: ") + e.what());
    throw e.Wrap("start after upgrade failed");
  }
  SetState("running");
  Log("Collector binary upgraded, verifying health...");
  report("health_check", "Waiting for health verification");
  StartTask([this, backup, report](const Context& ctx) {
    // If the wait is cancelled at shutdown, no verdict is given and the ".prev" file stays, so
    // Rollback remains possible.
    if (!ctx.SleepFor(options_.health_wait)) return;
    if (healthCheck_ && healthCheck_()) {
      const std::string msg =
          "Upgrade verified — collector healthy after " + FormatDuration(options_.health_wait);
      Log(msg);
      ::unlink(backup.c_str());
      // Sent after the backup is deleted: from here on Rollback finds no ".prev" file and throws
      // NotFound.
      report("completed", msg, true);
    } else {
      Log("Collector unhealthy after upgrade — rolling back");
      report("failed", "Collector unhealthy after upgrade — rolling back");
      RollbackBinary(backup);
    }
  });
}

void LifecycleManager::Rollback() {
  const std::string backup = binaryPath_ + ".prev";
  // Checked here because RollbackBinary reports its failures through the log and the state, not to
  // its caller.
  if (!Exists(backup)) throw Error::NotFound("no backup binary found at " + backup);
  RollbackBinary(backup);
}

// Shared by Rollback, a failed start in Upgrade and the health task. Service and copy errors end
// in state "error" and are not thrown, since on the task's thread nobody could catch them. The
// backup is copied, not moved, so it is still there afterwards.
void LifecycleManager::RollbackBinary(const std::string& backupPath) {
  Log("Rolling back collector binary from " + backupPath);
  try {
    // The service may already be down, for example after a failed start, so an error from this
    // stop is ignored.
    service_.Stop(serviceName_);
  } catch (const Error&) {
  }
  try {
    CopyFile(backupPath, binaryPath_);
  } catch (const Error& e) {
    Log(std::string("CRITICAL: binary rollback failed: ") + e.what());
    SetState("error");
    return;
  }
  if (::chmod(binaryPath_.c_str(), 0755) != 0) {
    Log("Warning: failed to set permissions on rolled-back binary: " +
        ErrnoError("chmod " + binaryPath_, errno).message());
  }
  try {
    service_.Start(serviceName_);
  } catch (const Error& e) {
    Log(std::string("CRITICAL: failed to start rolled-back collector: ") + e.what());
    SetState("error");
    return;
  }
  SetState("running");
  Log("Collector binary rolled back successfully");
}

}  // namespace dovretan::agent::collector
