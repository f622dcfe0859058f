/*
 * Turns configuration values and names into the text of a generated configuration and refuses
 * names that may not stand there unquoted. A table of 256 entries, built at compile time, gives
 * the classes of a byte; the name checks and the quoting both run on it, and quoting hands the
 * whole text to GoQuote once a byte falls outside printable ASCII. The signal tables are built on
 * first use and only read afterwards, so callers may keep the references and pointers they get.
 */
#include "server/internal/configgen/text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "common/error.h"
#include "common/gofmt.h"

namespace dovretan::configgen {

namespace {

// Byte classes, one table lookup per byte on the hot paths of writing a configuration.
enum : uint8_t {
  // One bit per class, as a byte can be in several: 'a' is kTypeChar and kPlain (1 + 4 = 5), '/'
  // is kSlash and kPlain (2 + 4 = 6).
  kTypeChar = 1,  // [A-Za-z0-9_.-]
  kSlash = 2,     // "/"
  kPlain = 4,     // printable ASCII other than quote and backslash: quoted as is
  kEscaped = 8,   // quote and backslash: quoted with a backslash
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = kPlain;
  // Replaces the kPlain just set, so no byte is both plain and escaped. The lines below must add
  // their bits with |=, or letters would lose kPlain and take the slow path.
  t['"'] = t['\\'] = kEscaped;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTypeChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTypeChar;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTypeChar;
  t['_'] |= kTypeChar;
  t['.'] |= kTypeChar;
  t['-'] |= kTypeChar;
  t['/'] |= kSlash;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// The cast keeps the index in 0..255: where char is signed, a UTF-8 byte such as 0xC3 would
// otherwise give a negative index.
uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// An empty text fails, so no caller has to test for it. "otlp/main" passes with allow_slash and
// fails without.
bool AllChars(std::string_view s, bool allow_slash) {
  if (s.empty()) return false;
  const uint8_t allowed = allow_slash ? (kTypeChar | kSlash) : kTypeChar;
  for (char c : s) {
    if ((ClassOf(c) & allowed) == 0) return false;
  }
  return true;
}

// Recurses into lists and maps, appending to one buffer: [1, "a", null] gives "[1 a <nil>]" and an
// empty map "map[]".
void AppendDefault(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "<nil>";
      break;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    // Read as uint64_t, since values above the int64_t maximum would turn negative if read like
    // the case above.
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out += GoFormatFloat(v.get<double>());
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendDefault(out, it.value());
      }
      out += ']';
      break;
    }
    default:
      break;
  }
}

}  // namespace

const std::vector<std::string>& AllSignals() {
  static const std::vector<std::string> kAll = {"logs", "metrics", "traces"};
  return kAll;
}

std::string DefaultText(const Value& v) {
  std::string out;
  AppendDefault(out, v);
  return out;
}

// s must not view the text of out, because the resize below may move that buffer.
void AppendQuoted(std::string& out, std::string_view s) {
  // Fast path for the common case, printable ASCII: written as is but for quote and backslash,
  // which get a backslash (what GoQuote gives for such texts).
  size_t escapes = 0;
  for (char c : s) {
    const uint8_t cls = ClassOf(c);
    // Nothing has been appended yet at this point, so GoQuote can write the whole text without
    // undoing a part.
    if ((cls & (kPlain | kEscaped)) == 0) {
      out += GoQuote(s);
      return;
    }
    escapes += (cls & kEscaped) != 0;
  }
  const size_t start = out.size();
  // Grows out once to the exact length: for a"b that is 3 bytes, 1 backslash and 2 quotes, 6 in
  // all.
  out.resize(start + s.size() + escapes + 2);
  char* w = out.data() + start;
  *w++ = '"';
  if (escapes == 0) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  } else {
    for (char c : s) {
      if (ClassOf(c) & kEscaped) *w++ = '\\';
      *w++ = c;
    }
  }
  *w = '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Counts bytes: "0123456789ab" has 12, so the text from index 4 on is returned, "456789ab".
std::string ShortID(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  return std::string(id.substr(id.size() - 8));
}

bool IsSafeKey(std::string_view s) { return AllChars(s, true); }
bool IsSafeType(std::string_view s) { return AllChars(s, false); }

bool IsActivationID(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The refused name is quoted in the message, so control characters in it show up as escapes.
void CheckKey(std::string_view s, std::string_view what) {
  if (!IsSafeKey(s)) {
    throw Error::InvalidArgument(std::string(what) + " " + GoQuote(s) +
                                 " is not allowed: use only letters, digits and _ . / -");
  }
}

void CheckType(std::string_view s, std::string_view what) {
  if (!IsSafeType(s)) {
    throw Error::InvalidArgument(std::string(what) + " " + GoQuote(s) +
                                 " is not allowed: use only letters, digits and _ . -");
  }
}

// The fallback looks the same as a real logs-only row; a caller that must tell them apart uses
// KnownReceiverSignals.
const std::vector<std::string>& ReceiverSignals(std::string_view receiver_type) {
  static const std::vector<std::string> kLogs = {"logs"};
  const std::vector<std::string>* known = KnownReceiverSignals(receiver_type);
  return known != nullptr ? *known : kLogs;
}

const std::vector<std::string>* KnownReceiverSignals(std::string_view receiver_type) {
  static const std::vector<std::string> kLogs = {"logs"};
  static const std::vector<std::string> kMetrics = {"metrics"};
  // std::less<> lets find take the string_view without building a string. Keys match exactly, so a
  // full id such as "otlp/main" finds no row.
  static const std::map<std::string, const std::vector<std::string>*, std::less<>> kTable = {
      {"filelog", &kLogs},       {"syslog", &kLogs},          {"tcplog", &kLogs},
      {"udplog", &kLogs},        {"windowseventlog", &kLogs}, {"journald", &kLogs},
      {"fluentforward", &kLogs}, {"prometheus", &kMetrics},   {"hostmetrics", &kMetrics},
      {"statsd", &kMetrics},     {"docker_stats", &kMetrics}, {"otlp", &AllSignals()},
  };
  auto it = kTable.find(receiver_type);
  return it == kTable.end() ? nullptr : it->second;
}

const std::vector<std::string>* ExporterSignals(std::string_view exporter_type) {
  static const std::vector<std::string> kMetrics = {"metrics"};
  static const std::vector<std::string> kLogs = {"logs"};
  static const std::vector<std::string> kLogsMetrics = {"logs", "metrics"};
  static const std::vector<std::string> kLogsTraces = {"logs", "traces"};
  static const std::map<std::string, const std::vector<std::string>*, std::less<>> kTable = {
      {"otlp", &AllSignals()},
      {"otlphttp", &AllSignals()},
      {"grafanacloud", &AllSignals()},
      {"datadog", &AllSignals()},
      {"kafka", &AllSignals()},
      {"file", &AllSignals()},
      {"debug", &AllSignals()},
      {"prometheusremotewrite", &kMetrics},
      {"loki", &kLogs},
      {"splunk_hec", &kLogsMetrics},
      {"elasticsearch", &kLogsTraces},
  };
  auto it = kTable.find(exporter_type);
  return it == kTable.end() ? nullptr : it->second;
}

std::string CommentText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Compared as unsigned, so bytes of 0x80 and above, the parts of UTF-8 characters, are kept
    // and not taken for control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// A value that is not a map, a missing key, a value of another type and an empty text all give the
// fallback.
std::string StringOr(const Value& map, std::string_view key, std::string_view fallback) {
  if (map.is_object()) {
    auto it = map.find(key);
    if (it != map.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(fallback);
}

}  // namespace dovretan::configgen
