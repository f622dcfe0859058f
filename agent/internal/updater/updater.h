// The agent's self-update: a newer executable downloaded over https next to the running one,
// checked against its SHA-256, swapped in with the running one kept as "<executable>.prev", and
// started in place of this process; a watchdog marker beside it names the backup until the new
// build has proven itself.
//
// The marker ".pelistrand-update-pending" (mode 0600) holds the backup's path. The new build
// marks it "started" at its first start-up and removes it after its first heartbeat on a
// registered stream; a start-up that finds it already marked is a later start of a build that
// never got that far, and rolls back to the backup. How the next process starts: in place of
// this one (console mode), or, when a service manager runs the agent and starts it again when it
// ends (platform::RestartedByServiceManager), this process ends and the service manager starts
// the executable now in place.
//
// Start-up uses it before any task runs, then only the receive task (self-update) and the
// heartbeat task (Confirm, which touches only the marker and its own flag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"

namespace dovretan::agent::updater {

inline constexpr char kBackupSuffix[] = ".prev";
inline constexpr char kMarkerName[] = ".pelistrand-update-pending";

class Updater {
 public:
  struct Options {
    uint64_t max_bytes = uint64_t{256} << 20;  // a larger download is refused
    std::chrono::milliseconds time_limit = std::chrono::minutes(10);  // for the whole download
  };

  // The running executable (symbolic links resolved); args are the agent's own command-line
  // arguments (without the program name), given to every process it starts. Throws
  // dovretan::Error "resolving executable path: …" or "resolving symlinks: …".
  static std::unique_ptr<Updater> New(std::vector<std::string> args);
  Updater(std::string currentBinary, std::vector<std::string> args, bool restartedByManager,
          Options options);

  const std::string& CurrentBinary() const { return current_; }
  std::string BackupPath() const { return current_ + kBackupSuffix; }
  std::string MarkerPath() const { return data_dir_ + "/" + kMarkerName; }

  // Downloads url (https only, also on redirects; at most max_bytes within time_limit; ctx ends
  // it early), checks its SHA-256 against checksum (64 lowercase hex characters, required),
  // keeps the running executable as the backup, writes the marker, puts the download in place
  // and starts it. Returns only on failure: throws dovretan::Error "a SHA-256 checksum is
  // required for self-update", "download failed: …", "checksum verification: expected …, got
  // …", "setting executable permission: …", "backup current binary: …", "writing watchdog
  // marker: …", "replacing binary: …" (the backup put back, no marker), "exec failed: …" (the
  // same). No downloaded file is left behind on any of these.
  void SelfUpdate(const std::string& url, const std::string& checksum, const Context& ctx);

  // Start-up's look at the marker. Without one (or an unreadable one): empty. A marker not yet
  // marked is this build's first start: it is marked "started" (the backup path is kept) and
  // the result is empty; Confirm later removes it. A marker already marked: the backup path it
  // names, for Rollback.
  std::string CheckWatchdog();
  // Start-up's look at a pending update: CheckWatchdog, and for a failed update a Rollback
  // (which starts the restored build), logging "Previous self-update failed — rolling back from
  // <backup>" and, when the rollback fails, "CRITICAL: rollback failed: <cause> — manual
  // intervention required" (start-up then goes on).
  void CheckPendingUpdate();
  // Whether CheckWatchdog found this build on its first start after an update.
  bool Unconfirmed() const { return unconfirmed_.load(); }
  // After the first heartbeat of an unconfirmed build: the marker goes.
  void Confirm();

  // Removes the marker; a missing one is fine, another failure is logged.
  void ClearWatchdog();

  // Puts backupPath over the running executable, removes the marker and starts the restored
  // executable. Returns only on failure: "backup not found at <path>", "restoring backup: …",
  // "exec after rollback failed: …". The backup stays.
  void Rollback(const std::string& backupPath);

 private:
  std::string Download(const std::string& url, const Context& ctx);
  // Starts path in place of this process, or ends this process for the service manager.
  void Restart(const std::string& path);

  const std::string current_;
  const std::string data_dir_;
  const std::vector<std::string> args_;
  const bool restarted_by_manager_;
  const Options options_;
  std::atomic<bool> unconfirmed_{false};  // Confirm runs on the heartbeat task
};

// Throws dovretan::Error "expected <expected>, got <sha256>" unless the SHA-256 of the file at
// path, in lowercase hex, equals expected exactly (other read failures as they come).
void VerifyChecksum(const std::string& path, const std::string& expected);

// Copies source over target through a temporary ".copy-<random>.tmp" beside target, with
// source's permission bits, then a rename; target is unchanged on failure. Throws
// dovretan::Error.
void CopyFile(const std::string& source, const std::string& target);

}  // namespace dovretan::agent::updater
