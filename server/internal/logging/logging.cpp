/*
 * Turns log records into single lines and writes them to a sink, standard error or standard
 * output. The output settings share one mutex, while the level is a separate atomic, so a record
 * below the threshold is dropped without locking. Log copies the text flag under the lock, formats
 * the line unlocked, then locks again to write it whole. Before Init is called, records come out
 * as JSON from info level up.
 */
#include "server/internal/logging/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/ascii.h"
#include "common/gofmt.h"
#include "common/time.h"

namespace dovretan::logging {
namespace {

struct LoggerState {
  std::mutex mu;
  bool text = false;                                // guarded by mu
  bool to_stderr = false;                           // guarded by mu
  std::function<void(std::string_view line)> sink;  // guarded by mu
};

// A function-local static is built on first use, so logging also works from the initialisers of
// other globals.
LoggerState& State() {
  static LoggerState state;
  return state;
}

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Log time: RFC 3339 in UTC with millisecond precision.
std::string LogTime() {
  Time now = Time::Now();
  CivilTime c = now.Civil();
  char buf[40];
  // Milliseconds are cut off, not rounded: 7900000 ns gives ".007".
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanosecond / 1000000);
  return buf;
}

// An empty text is quoted so that "key=" never stands without a value. Blanks, '=' and quotes
// would blur where a pair ends; control and non-ASCII bytes are quoted too.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char ch : s) {
    if (ch <= ' ' || ch == '=' || ch == '"' || ch == 0x7f || ch >= 0x80) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, const nlohmann::ordered_json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    out += NeedsQuoting(s) ? GoQuote(s) : s;
  } else if (v.is_number_float()) {
    out += GoFormatFloat(v.get<double>());
  } else if (v.is_null()) {
    out += "<nil>";
  } else {
    // Lists and objects become compact JSON, quoted as a whole if needed: [1,2] stays bare, while
    // {"a":1} contains quotes and goes through GoQuote.
    std::string dumped = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += v.is_primitive() ? dumped : (NeedsQuoting(dumped) ? GoQuote(dumped) : dumped);
  }
}

}  // namespace

Level ParseLevel(std::string_view text) {
  const std::string lower = AsciiLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

void Init(std::string_view environment, std::string_view level) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.text = environment == "development";
  g_level.store(static_cast<int>(ParseLevel(level)));
}

void UseStandardError(bool on) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.to_stderr = on;
}

void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

// Compares the enum's numbers: with a threshold of warn (4), info (0) is dropped and error (8)
// passes.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void Log(Level level, std::string_view msg, const Attrs& attrs) {
  if (!Enabled(level)) return;
  auto& s = State();
  bool text;
  {
    std::lock_guard lock(s.mu);
    text = s.text;
  }
  std::string line;
  if (text) {
    line = "time=" + LogTime() + " level=" + LevelName(level) + " msg=";
    AppendTextValue(line, nlohmann::ordered_json(std::string(msg)));
    for (const auto& a : attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      AppendTextValue(line, a.value);
    }
  } else {
    nlohmann::ordered_json obj;
    obj["time"] = LogTime();
    obj["level"] = LevelName(level);
    obj["msg"] = std::string(msg);
    // An attribute named like an earlier key replaces its value but keeps its place; the text form
    // above would print both.
    for (const auto& a : attrs) obj[a.key] = a.value;
    // Invalid UTF-8 is replaced; the default handler would throw out of the logging call.
    line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  line += '\n';
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // The sink runs with the mutex held, so it must not log or call SetSinkForTest itself: the
    // mutex is not recursive.
    s.sink(line);
  } else {
    FILE* out = s.to_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

}  // namespace dovretan::logging
