/*
 * Converts between instants, civil dates, RFC 3339 text and duration strings. An instant is whole
 * seconds since the Unix epoch plus a nanosecond part that never goes negative, even before 1970.
 * FromUnix establishes that form, and the other factories, Add and Truncate build new values
 * through it. Calendar fields come from two inverse day-count helpers, which the parser and the
 * formatter reach through FromCivil and Civil. Each Try parser reports bad text as nullopt, and
 * its throwing twin turns that into InvalidArgument.
 */
#include "common/time.h"

#include <cstdio>
#include <limits>

#include "common/error.h"

namespace dovretan {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the previous year, which puts the leap day
  // at the end of the shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within a year that starts on 1 March: 1 January is month 10, so (1530 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: on an era's last day, (146096 - 100 + 4 - 1) /
  // 365 gives 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs
  // steps down: -1 / 86400 gives -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // The carry must be taken before nsec is reduced: (0, -1) becomes second -1 with 999999999
  // nanoseconds.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

// Does not check ranges: hour 24 carries into the next day, but month must be 1..12 for the day
// count to hold.
Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int nanosecond) {
  int64_t days = DaysFromCivil(year, month, day);
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nanosecond);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The one-second margin leaves room for nsec_ in the sum below, so sec_ = 9223372036 already
  // saturates.
  if (sec_ > kMax / kNanosPerSecond - 1) return kMax;
  if (sec_ < kMin / kNanosPerSecond + 1) return kMin;
  return sec_ * kNanosPerSecond + nsec_;
}

CivilTime Time::Civil() const {
  CivilTime c;
  // Rounding down keeps rem in 0..86399 before 1970 too: sec_ = -1 is day -1 at 23:59:59.
  int64_t days = FloorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Splitting ns first keeps the nanosecond sum small. Both parts carry the sign of d, and
  // FromUnix borrows a second when the sum is negative.
  return FromUnix(sec_ + ns / kNanosPerSecond, nsec_ + ns % kNanosPerSecond);
}

Duration Time::Sub(Time other) const {
  // Needs 128 bits: instants more than about 292 years apart differ by more nanoseconds than
  // int64_t holds, and are clamped below.
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond +
                  (static_cast<__int128>(nsec_) - other.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Nanoseconds from year 1 to the present exceed int64_t. Counting from the zero time, a Monday,
  // makes a seven-day d cut present-day instants to Mondays, not to the epoch's Thursday.
  __int128 since_zero = (static_cast<__int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 rem = since_zero % d.count();
  __int128 truncated = since_zero - rem;
  int64_t secs = static_cast<int64_t>(truncated / kNanosPerSecond) + kZeroUnix;
  int64_t nanos = static_cast<int64_t>(truncated % kNanosPerSecond);
  return FromUnix(secs, nanos);
}

std::string Time::RFC3339() const { return RFC3339In(0); }

std::string Time::RFC3339In(int offset_minutes) const {
  // Shifts the instant so that its UTC fields read as local time: 10:15Z with offset 120 prints as
  // 12:15+02:00.
  const Time local = Add(std::chrono::minutes(offset_minutes));
  CivilTime c = local.Civil();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, n);
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset_minutes == 0) return out + 'Z';
  // The sign is printed separately, so -330 splits into 5 and 30 and gives "-05:30".
  const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  out.append(buf, n);
  return out;
}

std::optional<Time> Time::TryParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The size test must precede the direct indexing. Twenty characters is the shortest form: 19 up
  // to the seconds, then "Z".
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before DaysInMonth uses it as a table index. Second 60 is refused, so
  // leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding; ".25" adds 200000000
      // and 50000000.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The text holds local time, so the offset is subtracted: 12:15+02:00 becomes 10:15Z.
  return FromCivil(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                   static_cast<int>(minute), static_cast<int>(second), static_cast<int>(nanos))
      .Add(std::chrono::seconds(-offset));
}

Time Time::ParseRFC3339(std::string_view text) {
  auto t = TryParseRFC3339(text);
  if (!t) {
    throw Error::InvalidArgument("parsing time \"" + std::string(text) + "\" as RFC 3339");
  }
  return *t;
}

std::optional<Duration> TryParseDuration(std::string_view s) {
  // Exact integer arithmetic, as Go's time.ParseDuration.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  // The magnitude of the smallest int64_t, one above the largest. It is accepted only with a minus
  // sign, which the check after the loop enforces.
  constexpr __int128 kLimit = static_cast<__int128>(1) << 63;
  __int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    __int128 whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kLimit) return std::nullopt;
      ++i;
      any = true;
    }
    __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < static_cast<__int128>(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    // A unit runs to the next digit or dot, so "1m30s" splits into two terms, while "1h-2m" yields
    // the unknown unit "h-" and fails.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    int64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60LL * 1000000000;
    else if (unit == "h")
      mult = 3600LL * 1000000000;
    else
      return std::nullopt;
    // Multiplying before dividing keeps fractions exact down to the nanosecond: "1.5h" adds
    // 3600000000000 and 5 * 3600000000000 / 10.
    total += whole * mult + frac * mult / scale;
    if (total > kLimit) return std::nullopt;
    s.remove_prefix(u);
  }
  if (!neg && total == kLimit) return std::nullopt;
  int64_t ns = static_cast<int64_t>(neg ? -total : total);
  return Duration(ns);
}

Duration ParseDuration(std::string_view text) {
  auto d = TryParseDuration(text);
  if (!d) throw Error::InvalidArgument("time: invalid duration \"" + std::string(text) + "\"");
  return *d;
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating as unsigned also handles the smallest int64_t, whose magnitude has no signed
  // counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t value, int prec, std::string& dst) {
    // Writes value/10^prec with trailing zeros of the fraction dropped.
    std::string digits = std::to_string(value);
    while (static_cast<int>(digits.size()) <= prec) digits.insert(digits.begin(), '0');
    // The zero padding above leaves at least one digit here: half a second with prec 9 gives
    // "0.5".
    std::string ip = digits.substr(0, digits.size() - prec);
    std::string fp = digits.substr(digits.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    dst += ip;
    if (!fp.empty()) dst += "." + fp;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, out);
      out += "\xC2\xB5s";
    } else {
      frac(u, 6, out);
      out += "ms";
    }
  } else {
    uint64_t secs_total = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t hours = secs_total / 3600;
    uint64_t mins = secs_total / 60 % 60;
    uint64_t secs = secs_total % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes appear whenever hours do, even when zero, so 3600 seconds prints as "1h0m0s".
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    frac(secs * 1000000000ULL + nanos, 9, out);
    out += "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace dovretan
