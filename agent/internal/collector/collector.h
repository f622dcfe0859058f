// The local collector: detection of an installed one, the configuration manager that writes
// pushed configurations into its directory, and the lifecycle manager that starts, stops,
// restarts, upgrades and rolls back its service. Every action on the service goes through the
// platform's ServiceControl.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/config/config.h"
#include "agent/internal/platform/platform.h"
#include "common/context.h"

namespace dovretan::agent::collector {

// ---- Detection ------------------------------------------------------------------------------

// Looks for an installed collector among the platform's known kinds (in their order), with
// every candidate path taken below root ("/" on a real host, a scratch tree in tests): the
// first kind with an existing executable candidate wins, with the first existing configuration
// candidate (or, logged, the first one when none exists). Logs the detected collector; an
// empty optional when no kind is installed.
std::optional<config::DetectedCollector> Detect(
    const std::string& root = "/",
    const std::vector<platform::KnownCollector>& known = platform::KnownCollectors());

// ---- Configuration apply --------------------------------------------------------------------

using FileSet = std::map<std::string, std::string>;

// 64 lowercase hex characters of the SHA-256 of a single configuration text.
std::string HashContent(std::string_view config);
// The SHA-256 over every file in ascending byte order of the names: name, ":", content, "\n".
std::string HashFiles(const FileSet& files);

// Whether a file of the configuration directory is one the server generates (and a later set
// may therefore remove): the prefixes "input_src_", "output_dst_", "output_out_",
// "internal_stream_", "external_stream_", "processor_", "pipeline_", "src_", "dst_", "output_",
// "meter_", "stream_", "external_", "source_", "destination_", "routing", "route_", or exactly
// "base.alloy", "config.alloy", "main.alloy". Case-sensitive; "config.yaml" is not one.
bool IsGeneratedName(std::string_view name);

// Throws Error::InvalidArgument naming the file unless name is a plain file name: not empty,
// not "." or "..", no "/", "\", ":", NUL or control character, at most 255 bytes.
void CheckFileName(const std::string& name);

// Replaces path whole through a temporary file ".config-<random>.tmp" in its directory, then a
// rename. A replaced file's mode, owner and group are kept; a new file gets mode 0640. Throws
// dovretan::Error (errno); the temporary file is removed on failure and path is unchanged.
void WriteFileAtomic(const std::string& path, std::string_view data);

// Deletes the generated files (IsGeneratedName) of directory that are not in written, keeping
// directories, names ending in ".bak" or ".tmp" and every other file. Failures are logged.
void CleanStaleFiles(const std::string& directory, const FileSet& written);

// Writes pushed configurations into the collector's configuration directory. Not thread-safe:
// only the configuration-push handler calls it, one push at a time (Init runs before).
class ConfigManager {
 public:
  // restart restarts the collector's service once after an applied push (the agent passes the
  // lifecycle manager's restart, with its health check); it throws dovretan::Error when that
  // fails. Without a service name or a restart function nothing is restarted.
  ConfigManager(std::string configPath, std::string backupPath, std::string serviceName,
                std::function<void()> restart);

  // Hashes the configuration file as it is now. A missing file leaves the hash empty; another
  // read failure is thrown (the hash stays empty).
  void Init();

  // Applies a push: a non-empty file set is written beside configPath (config is then
  // ignored), else config over configPath. Returns "applied" (written, stale generated files
  // of a set removed, the service restarted once; a failed restart is only logged) or
  // "no_change" (the same content as the last apply: nothing written or restarted). Throws
  // dovretan::Error for the "error" outcome: kFailedPrecondition "no collector configuration
  // path configured" and kInvalidArgument for a file name that is not plain (nothing touched
  // in both), "creating config directory: …", "writing config: …", "writing file <name>: …".
  std::string ApplyWithFiles(const std::string& config, const FileSet& files);

  const std::string& CurrentHash() const { return currentHash_; }

 private:
  void RestartCollectorService();

  const std::string configPath_;
  const std::string backupPath_;
  const std::string serviceName_;
  const std::function<void()> restart_;
  std::string currentHash_;
};

// ---- Lifecycle ------------------------------------------------------------------------------

// "stopped", "starting", "running", "stopping", "upgrading", "error".
using LifecycleState = std::string;

// An upgrade's progress: (stage, message, success).
using ProgressFunc = std::function<void(const std::string&, const std::string&, bool)>;

// Throws Error (kInvalidArgument) "checksum mismatch: expected <e>, got <sha256>" unless the
// file's SHA-256 in lowercase hex equals expected exactly; an empty expected passes unread.
// "opening file: …" and "computing hash: …" when the file cannot be read.
void VerifyChecksum(const std::string& path, const std::string& expected);
// Runs path with the single argument "--version" (at most limit); throws
// "binary at <path> is not executable: <cause>" unless it exits with status 0.
void VerifyExecutable(const std::string& path,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
// Copies source over target through ".upgrade-<random>.tmp" beside target and a rename; the
// copy gets source's permission bits. Throws dovretan::Error (errno); target is then unchanged.
void CopyFile(const std::string& source, const std::string& target);

// Starts, stops, restarts, upgrades and rolls back the collector's service. The state is the
// outcome of this manager's last action, never a query of the service.
//
// Thread-safe as far as the state goes (mu_, a reader/writer lock that guards it alone). The
// actions run on the caller's thread (the stream's receive task, one command at a time) and
// block until the service tool ends. The health checks after a restart and an upgrade run on
// tasks of their own after options.health_wait; they log, set the state, report progress and,
// for an upgrade, delete the backup or roll back. The destructor ends their waits and joins
// them.
class LifecycleManager {
 public:
  struct Options {
    std::chrono::milliseconds health_wait = std::chrono::seconds(30);
  };

  // service must outlive the manager; healthCheck answers whether the collector is healthy
  // (it runs on a health task).
  LifecycleManager(std::string binaryPath, std::string serviceName,
                   std::function<bool()> healthCheck, platform::ServiceControl& service);
  LifecycleManager(std::string binaryPath, std::string serviceName,
                   std::function<bool()> healthCheck, platform::ServiceControl& service,
                   Options options);
  LifecycleManager(const LifecycleManager&) = delete;
  LifecycleManager& operator=(const LifecycleManager&) = delete;
  ~LifecycleManager();

  LifecycleState State() const;

  // Throws "starting collector: <cause>" (state "error"); a service that already runs is
  // success.
  void Start();
  // Never fails: a refused stop falls back to a kill (whose outcome is ignored); "stopped".
  void Stop();
  // Throws "restarting collector: <cause>" (state "error"); on success the health check follows
  // after health_wait ("WARNING: Collector unhealthy after restart" and state "error").
  void Restart();
  // Replaces the executable with newBinaryPath after checking its checksum (when given) and
  // that it runs; the old one is kept as binaryPath + ".prev". Reports "verifying",
  // "applying", "health_check", then from the health task "completed" (success, the backup is
  // deleted) or "failed" and a rollback. Throws "checksum verification failed: …", "binary
  // validation failed: …" (nothing touched), "binary swap failed: …", "start after upgrade
  // failed: …" (after a rollback).
  void Upgrade(const std::string& newBinaryPath, const std::string& checksum,
               ProgressFunc progress = nullptr);
  // Puts binaryPath + ".prev" back; throws "no backup binary found at <path>" when there is
  // none. The backup stays.
  void Rollback();

  // Ends the health checks' waits, joins them and starts no further ones (the agent's stop,
  // before the stream their reports go through is gone). Repeated calls are harmless.
  void EndHealthChecks();

  // Waits until no health task runs (tests).
  void WaitForHealthTasksForTest();

 private:
  void SetState(const LifecycleState& s);
  void RollbackBinary(const std::string& backupPath);
  void StartTask(std::function<void(const Context&)> fn);

  // Fixed after construction.
  const std::string binaryPath_;
  const std::string serviceName_;
  const std::function<bool()> healthCheck_;
  platform::ServiceControl& service_;
  const Options options_;

  mutable std::shared_mutex mu_;
  LifecycleState state_ = "stopped";  // guarded by mu_

  CancelSource tasks_cancel_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_
  bool tasks_closed_ = false;       // guarded by tasks_mu_
};

}  // namespace dovretan::agent::collector
