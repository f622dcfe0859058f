// The process-wide structured logger.
//
// A record is a message plus key/value attributes in the order the caller gives them, written
// as one line to standard output: JSON ({"time":...,"level":"INFO","msg":...,<attrs>}) or, when
// the environment is "development", text (time=... level=INFO msg="..." key=value ...).
// Thread-safe: each record is written whole.
//
//   logging::Info("HTTP server listening", {{"port", 8080}});
//   logging::Error("Failed to open bolt database", {{"error", e.what()}});
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovretan::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute. The value is any JSON value: texts, numbers, booleans, lists, objects.
struct Attr {
  std::string key;
  nlohmann::ordered_json value;
};
using Attrs = std::vector<Attr>;

// Maps a level text to a level: "debug" -> debug, "warn"/"warning" -> warn, "error" -> error,
// anything else -> info; case-insensitive.
Level ParseLevel(std::string_view text);

// Builds the logger from environment and level text and makes it the process-wide default.
// Safe to call again (tests do); cannot fail.
void Init(std::string_view environment, std::string_view level);

// Sends records to standard error instead of standard output (the maintenance commands keep
// standard output for their own results).
void UseStandardError(bool on);

// Redirects output (each complete line, with its trailing "\n") to sink; nullptr restores
// standard output. For tests.
void SetSinkForTest(std::function<void(std::string_view line)> sink);

bool Enabled(Level level);
void Log(Level level, std::string_view msg, const Attrs& attrs);

inline void Debug(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, const Attrs& attrs = {}) { Log(Level::kError, msg, attrs); }

}  // namespace dovretan::logging
