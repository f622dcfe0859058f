// Wall-clock instants and Go-compatible durations.
//
// Time can hold every instant from year 1 on (std::chrono::sys_time<nanoseconds> cannot), so
// the zero time "0001-01-01T00:00:00Z" round-trips. A default-constructed Time is the zero time.
// Values are immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovretan {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearday = 1;  // 1..366
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time FromCivil(int64_t year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int nanosecond = 0);
  // The current instant of the system clock. Prefer an injected Clock in code that tests time.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  // Nanoseconds since the Unix epoch; saturates outside the years 1678..2262.
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  CivilTime Civil() const;  // in UTC

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturating
  // Rounds down to a multiple of d since the zero time (as Go's Time.Truncate); d <= 0 is a no-op.
  Time Truncate(Duration d) const;

  // RFC 3339 in UTC with up to nine fraction digits, trailing zeros trimmed:
  // "2025-03-01T10:15:30.25Z", "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  // The same instant as local time in the given offset from UTC, with that offset:
  // "2025-03-01T12:15:30.25+02:00", "-05:30"; "Z" for offset 0 (as RFC3339()).
  std::string RFC3339In(int offset_minutes) const;
  // Accepts any offset ("Z", "+02:00") and 0..9 fraction digits. Throws InvalidArgument.
  static Time ParseRFC3339(std::string_view text);
  static std::optional<Time> TryParseRFC3339(std::string_view text);

  friend Time operator+(Time t, Duration d) { return t.Add(d); }
  friend Time operator-(Time t, Duration d) { return t.Add(-d); }
  friend Duration operator-(Time a, Time b) { return a.Sub(b); }
  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec_ = 0;         // 0..999999999
};

// Parses Go's duration syntax: "24h", "1m30s", "1.5h", "-2ms", "300us", "0". Units: ns, us, µs,
// ms, s, m, h. Throws InvalidArgument ("time: invalid duration \"x\"").
Duration ParseDuration(std::string_view text);
std::optional<Duration> TryParseDuration(std::string_view text);
// Go's Duration.String(): "1h0m0s", "1m30s", "1.5s", "100ms", "1µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace dovretan
