// The agent's one process-wide logger: plain text lines, each prefixed by the local date and time
// ("2026/05/05 17:22:11 "), without levels. Lines go to standard error until SetOutputFile opens
// the log file, which is then the only output.
//
// Thread-safe: every line is written whole with one write call under the logger's lock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dovretan::agent::logging {

// Writes one line (a line break is added).
void Log(std::string_view line);

// Writes the line as Log does, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

// Opens path for appending (created with mode 0644 when missing) and makes it the only output.
// Throws dovretan::Error (the open's errno, for example "open <path>: Permission denied").
void SetOutputFile(const std::string& path);

// Closes the log file, if one is open; later lines go to standard error again.
void CloseOutputFile();

// The prefix of a line written at the given time: local "YYYY/MM/DD hh:mm:ss ".
std::string Prefix(std::time_t t);

}  // namespace dovretan::agent::logging
