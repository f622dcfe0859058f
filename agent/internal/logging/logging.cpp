/*
 * Writes time-stamped lines to standard error, or to a file once SetOutputFile has opened one. The
 * mutex guards the file pointer and the writing, so lines from several threads do not mix and the
 * file cannot be closed in the middle of one.
 */
#include "agent/internal/logging/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/internal/platform/platform.h"
#include "common/error.h"

namespace dovretan::agent::logging {
namespace {

std::mutex mu;
std::FILE* file = nullptr;  // guarded by mu; nullptr writes to standard error

}  // namespace

std::string Prefix(std::time_t t) {
  const std::tm tm = platform::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view line) {
  std::string text = Prefix(std::time(nullptr));
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(mu);
  std::FILE* out = file ? file : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void Fatal(std::string_view line) {
  Log(line);
  std::exit(1);
}

void SetOutputFile(const std::string& path) {
  std::error_code ec;
  // Asked before fopen, which creates the file; only a new file gets mode 0644, an existing one
  // keeps its own.
  const bool existed = std::filesystem::exists(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) throw ErrnoError("open " + path, errno);
  if (!existed) {
    namespace fs = std::filesystem;
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace, ec);
  }
  // The old file is closed only after the new one has opened, so a failed open leaves logging as
  // it was.
  std::lock_guard lock(mu);
  if (file != nullptr) std::fclose(file);
  file = f;
}

void CloseOutputFile() {
  std::lock_guard lock(mu);
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

}  // namespace dovretan::agent::logging
