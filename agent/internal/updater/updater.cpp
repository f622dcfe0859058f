/*
 * Replaces the agent's own executable with a downloaded one and returns to the old one if the new
 * one does not prove itself. An update is downloaded beside the binary and checked against its
 * SHA-256; then the current binary is backed up, a marker file naming the backup is written, the
 * new file takes the binary's place and the process restarts. The marker carries the state across
 * restarts: the first start adds a second line to it, Confirm deletes it, and a start that finds
 * the second line rolls back. CheckPendingUpdate therefore belongs at start-up, before Confirm can
 * be called. Files are prepared under temporary names and renamed into place, so a failure midway
 * leaves the target as it was.
 */
#include "agent/internal/updater/updater.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "agent/internal/logging/logging.h"
#include "agent/internal/platform/platform.h"
#include "common/error.h"
#include "common/file_digest.h"
#include "common/hash.h"

namespace dovretan::agent::updater {
namespace {

namespace fs = std::filesystem;
using logging::Log;

// Second line of the marker; its presence separates a later start from the first one after an
// update.
constexpr char kStarted[] = "started";

// The filesystem calls here report through an error_code instead of throwing; this turns the code
// into the Error type that the callers catch and wrap.
Error FsError(const std::string& what, const std::error_code& ec) {
  return ErrnoError(what, ec.value());
}

// A new file of dir named prefix + random + ".tmp", opened for writing; never an existing one.
std::FILE* CreateTemp(const std::string& dir, const std::string& prefix, std::string* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *path = dir + "/" + prefix + RandomHex(8) + ".tmp";
    // The x flag makes fopen fail when the name exists. Only that failure is worth another random
    // name; others, such as a missing directory, end the loop at once.
    if (std::FILE* f = std::fopen(path->c_str(), "wbx")) return f;
    if (errno != EEXIST) break;
  }
  throw ErrnoError("open " + *path, errno);
}

// Removes path when it still exists at scope end, unless released.
class TempFile {
 public:
  // Guards only the name, not the open handle: callers close the file themselves. An empty path
  // means there is nothing to remove.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Shared by Download and its two libcurl callbacks. The flags record why a callback stopped the
// transfer, because libcurl reports both cases of OnBody as the same write error.
struct Transfer {
  std::FILE* out = nullptr;
  uint64_t written = 0;
  uint64_t max = 0;
  bool too_large = false;
  bool write_failed = false;
  const Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The whole chunk is refused when it would pass the limit: with max 100 and 90 written, 10 more
  // bytes are accepted and 20 are not. Returning a count other than len makes libcurl abort the
  // transfer.
  if (t->written + len > t->max) {
    t->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, t->out) != len) {
    t->write_failed = true;
    return 0;
  }
  t->written += len;
  return len;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Download reports as
// Cancelled. libcurl also calls this while no data arrives, so a stalled download can be
// cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

void WriteMarker(const std::string& marker, const std::string& content) {
  // The temporary file shares the marker's directory so that the rename stays within one
  // filesystem and replaces the old marker in one step.
  const std::string dir = fs::path(marker).parent_path().string();
  std::string tmp;
  std::FILE* f = CreateTemp(dir, ".marker-", &tmp);
  TempFile guard(tmp);
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // Closed even after a short write, and checked because buffered bytes may reach the disk only
  // here.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw Error::IO("write " + tmp + ": short write");
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) throw FsError("chmod " + tmp, ec);
  fs::rename(tmp, marker, ec);
  if (ec) throw FsError("rename " + tmp + " " + marker, ec);
  guard.Release();
}

}  // namespace

// The strings are compared exactly, so the letter case of the hex digits counts.
void VerifyChecksum(const std::string& path, const std::string& expected) {
  const std::string got = Sha256HexOfFile(path);
  if (got != expected) throw Error::InvalidArgument("expected " + expected + ", got " + got);
}

// Builds the copy under a temporary name and renames it over the target. This matters when the
// target is the running executable: Linux refuses to open that for writing, but its name can be
// pointed at a new file.
void CopyFile(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw ErrnoError("open " + source, errno);
  std::error_code ec;
  const fs::perms mode = fs::status(source, ec).permissions();
  if (ec) throw FsError("stat " + source, ec);
  std::string dir = fs::path(target).parent_path().string();
  // A bare file name has no parent path; without the dot the temporary file would be created in
  // the root directory.
  if (dir.empty()) dir = ".";
  std::string tmp;
  std::FILE* out = CreateTemp(dir, ".copy-", &tmp);
  TempFile guard(tmp);
  std::vector<char> buf(1 << 20);
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually hits the end of the file and sets the fail state, yet gcount still
    // tells how much arrived: a file of 2.5 MiB comes as 1, 1 and 0.5 MiB.
    const size_t got = static_cast<size_t>(in.gcount());
    if (got > 0 && std::fwrite(buf.data(), 1, got, out) != got) ok = false;
  }
  // Reaching the end sets eof and fail but not bad, so only a real read error counts here.
  if (in.bad()) ok = false;
  if (std::fclose(out) != 0) ok = false;
  if (!ok) throw Error::IO("copy " + source + " to " + tmp + ": I/O error");
  // The source's mode is carried over, so a backup of the executable can itself be executed once
  // restored.
  fs::permissions(tmp, mode, ec);
  if (ec) throw FsError("chmod " + tmp, ec);
  fs::rename(tmp, target, ec);
  if (ec) throw FsError("rename " + tmp + " " + target, ec);
  guard.Release();
}

std::unique_ptr<Updater> Updater::New(std::vector<std::string> args) {
  std::string exe;
  try {
    exe = platform::ExecutablePath();
  } catch (const Error& e) {
    throw e.Wrap("resolving executable path");
  }
  std::error_code ec;
  // Resolving links makes the update replace the real file, not the link to it. If /usr/bin/agent
  // links to /opt/agent/agent, downloads go to /opt/agent.
  const fs::path real = fs::canonical(exe, ec);
  if (ec) throw FsError("resolving symlinks: " + exe, ec);
  return std::make_unique<Updater>(real.string(), std::move(args),
                                   platform::RestartedByServiceManager(), Options{});
}

// data_dir_ is computed from the member current_, so current_ has to be declared before it.
Updater::Updater(std::string currentBinary, std::vector<std::string> args, bool restartedByManager,
                 Options options)
    : current_(std::move(currentBinary)),
      data_dir_(fs::path(current_).parent_path().string()),
      args_(std::move(args)),
      restarted_by_manager_(restartedByManager),
      options_(options) {}

// Returns the path of a temporary file that the caller must rename or delete; on every error the
// file is removed here.
std::string Updater::Download(const std::string& url, const Context& ctx) {
  // Only an https address: the program that runs next comes from there.
  if (url.rfind("https://", 0) != 0) {
    throw Error::InvalidArgument("Get \"" + url + "\": only https downloads are allowed");
  }
  std::string path;
  std::FILE* out = CreateTemp(data_dir_, ".agent-update-", &path);
  TempFile guard(path);
  Transfer t;
  t.out = out;
  t.max = options_.max_bytes;
  t.ctx = &ctx;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    std::fclose(out);
    throw Error::Internal("cannot create an HTTP request");
  }
  const std::string roots = platform::SystemRootCertificatesPEM();
  // libcurl takes its own copy of the certificates, so the blob does not have to outlive the call.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The check at the top sees only the first address; this one holds for the redirects that
  // follow.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
  // Works only when the server announces the size; OnBody enforces the same limit on the bytes
  // that actually arrive.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Every answer's body is written; only a 200's is kept.
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool closed = std::fclose(out) == 0;
  const std::string get = "Get \"" + url + "\": ";
  // The causes recorded by the callbacks are tested before the general result code, which would
  // show an oversized body merely as a write error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw Error::InvalidArgument(get + "larger than " + std::to_string(options_.max_bytes) +
                                 " bytes");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error::Cancelled(get + "context canceled");
  if (t.write_failed || !closed) throw Error::IO("writing " + path + ": I/O error");
  if (rc != CURLE_OK) {
    throw Error::Unavailable(get + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // libcurl counts a completed 404 or 500 answer as success, so the status needs its own test. The
  // error page already written is removed by guard.
  if (status != 200) {
    throw Error::Unavailable("download returned HTTP " + std::to_string(status));
  }
  guard.Release();
  return path;
}

// The order of steps carries the recovery: the backup exists before the marker names it, and the
// marker exists before the new binary can start. A failure up to the marker leaves the current
// binary in place.
void Updater::SelfUpdate(const std::string& url, const std::string& checksum, const Context& ctx) {
  if (checksum.empty()) {
    throw Error::InvalidArgument("a SHA-256 checksum is required for self-update");
  }
  Log("Starting self-update: url=" + url);
  std::string downloaded;
  try {
    downloaded = Download(url, ctx);
  } catch (const Error& e) {
    throw e.Wrap("download failed");
  }
  // Takes over the file that Download released, so that a failed check or backup deletes it.
  TempFile guard(downloaded);
  try {
    VerifyChecksum(downloaded, checksum);
  } catch (const Error& e) {
    throw e.Wrap("checksum verification");
  }
  Log("Checksum verified: " + checksum);
  std::error_code ec;
  fs::permissions(downloaded, static_cast<fs::perms>(0755), ec);
  if (ec) throw FsError("setting executable permission: chmod " + downloaded, ec);
  const std::string backup = BackupPath();
  try {
    CopyFile(current_, backup);
  } catch (const Error& e) {
    throw e.Wrap("backup current binary");
  }
  Log("Current binary backed up to " + backup);
  try {
    WriteMarker(MarkerPath(), backup);
  } catch (const Error& e) {
    throw e.Wrap("writing watchdog marker");
  }
  fs::rename(downloaded, current_, ec);
  if (ec) {
    try {
      // When the rename fails, copying is tried before giving up; CopyFile builds a fresh
      // temporary file beside the binary.
      CopyFile(downloaded, current_);
    } catch (const Error& e) {
      // The old version stays in use, and a marker left behind would make its next start look like
      // the first start of an update.
      ClearWatchdog();
      try {
        CopyFile(backup, current_);
      } catch (const Error&) {
      }
      throw e.Wrap("replacing binary");
    }
  } else {
    // The downloaded name is now the binary itself, so there is nothing left to delete.
    guard.Release();
  }
  Log("Binary replaced, restarting agent via exec...");
  try {
    Restart(current_);
  } catch (const Error& e) {
    Log(std::string("Exec failed: ") + e.what() + " — rolling back");
    // This process still runs the old code while the file on disk is the new one. The marker goes
    // and the backup is copied back, so that the next start runs the old version again.
    ClearWatchdog();
    try {
      CopyFile(backup, current_);
    } catch (const Error&) {
    }
    throw e.Wrap("exec failed");
  }
}

void Updater::Restart(const std::string& path) {
  if (restarted_by_manager_) {
    Log("Exiting so that the service manager starts " + path);
    platform::EndForServiceRestart();
  }
  platform::ReplaceProcess(path, args_);
}

// Returns the backup path only if an earlier start already marked the update. A marker holding
// just B is rewritten as B, newline, started, and gives an empty result; the next start reads both
// lines and gets B. A missing, unreadable or empty marker also gives an empty result.
std::string Updater::CheckWatchdog() {
  std::ifstream in(MarkerPath(), std::ios::binary);
  if (!in) return "";
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return "";
  const auto nl = content.find('\n');
  // Without a newline nl is npos, and substr then takes the whole content.
  const std::string backup = content.substr(0, nl);
  if (backup.empty()) return "";
  if (nl != std::string::npos && content.substr(nl + 1) == kStarted) return backup;
  // This build's first start after the update: later starts that find this mark know that it
  // never reached its first heartbeat.
  try {
    WriteMarker(MarkerPath(), backup + "\n" + kStarted);
    unconfirmed_ = true;
    Log("Started after a self-update; the update counts once a heartbeat is sent");
  } catch (const Error& e) {
    Log(std::string("Warning: failed to mark watchdog marker: ") + e.what());
  }
  return "";
}

// A failed rollback is logged and not thrown, so the agent goes on starting with the binary it
// has.
void Updater::CheckPendingUpdate() {
  const std::string backup = CheckWatchdog();
  if (backup.empty()) return;
  Log("Previous self-update failed — rolling back from " + backup);
  try {
    Rollback(backup);  // returns only when it failed
  } catch (const Error& e) {
    Log(std::string("CRITICAL: rollback failed: ") + e.what() + " — manual intervention required");
  }
}

void Updater::Confirm() {
  // The exchange lets one call through after a marked start; repeated calls return at once without
  // touching the disk.
  if (!unconfirmed_.exchange(false)) return;
  ClearWatchdog();
  Log("Self-update confirmed: first heartbeat sent");
}

void Updater::ClearWatchdog() {
  std::error_code ec;
  // Removing a file that does not exist is no error, so this can be called whether or not a marker
  // was written.
  fs::remove(MarkerPath(), ec);
  if (ec) Log("Warning: failed to clear watchdog marker: " + FsError(MarkerPath(), ec).message());
}

void Updater::Rollback(const std::string& backupPath) {
  Log("Rolling back agent binary from " + backupPath);
  std::error_code ec;
  if (!fs::exists(backupPath, ec)) {
    throw Error::NotFound("backup not found at " + backupPath);
  }
  try {
    // The backup is copied, not moved, and stays on disk. If the copy fails the marker stays too,
    // and the next start tries again.
    CopyFile(backupPath, current_);
  } catch (const Error& e) {
    throw e.Wrap("restoring backup");
  }
  // Must come before the restart: the restored binary would otherwise find the started mark and
  // roll back again on each start.
  ClearWatchdog();
  unconfirmed_ = false;
  Log("Backup restored, restarting agent...");
  try {
    Restart(current_);
  } catch (const Error& e) {
    throw e.Wrap("exec after rollback failed");
  }
}

}  // namespace dovretan::agent::updater
