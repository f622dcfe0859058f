#include "server/internal/gitops/yaml_emit.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/ascii.h"
#include "common/error.h"
#include "server/internal/gitops/yaml_parse.h"

namespace dovretan::gitops {
namespace {

constexpr int kIndent = 4;
constexpr size_t kMaxSimpleKey = 1000;

// Validates UTF-8 and reports whether the text holds characters that YAML readers may treat
// as line breaks or byte-order marks (U+0085, U+2028, U+2029, U+FEFF).
bool CheckUTF8(std::string_view s, bool* has_special) {
  *has_special = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) *has_special = true;
    i += len;
  }
  return true;
}

bool HasControl(std::string_view s, bool allow_newline_tab) {
  for (unsigned char c : s) {
    if (allow_newline_tab && (c == '\n' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// True when s can be written as a plain scalar and reads back as the same text, also for
// readers that follow YAML 1.1 (yes/no/on/off booleans, sexagesimal numbers, dates).
bool CanBePlain(std::string_view s, bool special_chars) {
  if (s.empty() || special_chars || HasControl(s, false)) return false;
  if (!ResolvePlainScalar(s).IsString()) return false;
  std::string low = AsciiLower(s);
  if (low == "y" || low == "n" || low == "yes" || low == "no" || low == "on" || low == "off" ||
      s == "<<" || s == "=") {
    return false;
  }
  unsigned char first = s[0];
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`+. \t").find(static_cast<char>(first)) !=
      std::string_view::npos) {
    return false;
  }
  // A text starting with a digit is also quoted when YAML 1.1 readers could take it for a
  // number or time: digits with "_" separators, dates ("2024-01-01", "2024-1-2 10:00"), and
  // sexagesimal numbers ("1:20", "190:20:30.15").
  if (first >= '0' && first <= '9') {
    std::string no_sep;
    for (char c : s) {
      if (c != '_') no_sep.push_back(c);
    }
    if (no_sep.empty() || !ResolvePlainScalar(no_sep).IsString()) return false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 4 && i + 1 < s.size() && s[i] == '-' && s[i + 1] >= '0' && s[i + 1] <= '9')
      return false;
    if (s.find(':') != std::string_view::npos &&
        s.find_first_not_of("0123456789_:.") == std::string_view::npos) {
      return false;
    }
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) {
    return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    // U+0085 (C2 85), U+2028/U+2029 (E2 80 A8/A9), U+FEFF (EF BB BF) as escapes.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\N";
      i += 2;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\L" : "\\P";
      i += 3;
      continue;
    }
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
        static_cast<unsigned char>(s[i + 2]) == 0xBF) {
      out += "\\uFEFF";
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out += "\"";
  return out;
}

// A literal block keeps multi-line texts readable in diffs. Used only where it is exact: the
// text has a line break, no other control characters, does not begin with white space or a
// line break (block indentation is detected from the first line), and ends with at most one
// line break.
bool CanBeLiteral(std::string_view s, bool special_chars) {
  if (special_chars || s.find('\n') == std::string_view::npos) return false;
  if (HasControl(s, true)) return false;
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  if (s.size() >= 2 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') return false;
  return true;
}

// `indent` is the column of a literal block's content lines.
std::string Text(std::string_view s, int indent, bool is_key) {
  bool special = false;
  if (!CheckUTF8(s, &special)) throw Error::InvalidArgument("yaml: text is not valid UTF-8");
  if (CanBePlain(s, special)) return std::string(s);
  if (!is_key && CanBeLiteral(s, special)) {
    bool ends_nl = s.back() == '\n';
    std::string_view body = ends_nl ? s.substr(0, s.size() - 1) : s;
    std::string out = ends_nl ? "|" : "|-";
    std::string pad(indent, ' ');
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string_view line =
          body.substr(start, nl == std::string_view::npos ? body.size() - start : nl - start);
      out += "\n";
      if (!line.empty()) out += pad + std::string(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return out;
  }
  return DoubleQuoted(s);
}

std::string Double(double d) {
  if (const char* special = NonFiniteYAML(d)) return special;
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? ptr : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool IsInline(const Value& v) {
  if (const Value::List* l = v.AsList()) return l->empty();
  if (const Value::Map* m = v.AsMap()) return m->empty();
  return true;
}

// One value that fits after "key: " or "- " (scalars and empty containers). Literal blocks
// continue on following lines indented from `indent`.
std::string Inline(const Value& v, int indent) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return *v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(*v.AsInt());
    case Value::Kind::kDouble:
      return Double(*v.AsDouble());
    case Value::Kind::kString:
      return Text(*v.AsString(), indent, false);
    case Value::Kind::kTimestamp:
      return v.AsTimestamp()->Format();
    case Value::Kind::kList:
      return "[]";
    case Value::Kind::kMap:
      return "{}";
  }
  return "null";
}

void EmitList(const Value::List& list, int indent, std::string* out);

// Keys at key_indent; nested content at child_indent (key_indent + 4, except for a mapping that
// starts on a list item's dash line, whose nested content is indented from the dash).
void EmitMap(const Value::Map& map, int key_indent, int child_indent, std::string* out) {
  for (const auto& [key, v] : map) {
    out->append(key_indent, ' ');
    std::string k = Text(key, child_indent, true);
    if (k.size() > kMaxSimpleKey) {
      // Readers limit implicit keys to 1024 characters; longer keys use the explicit form.
      out->append("? ");
      out->append(k);
      out->push_back('\n');
      out->append(key_indent, ' ');
    } else {
      out->append(k);
    }
    out->push_back(':');
    if (IsInline(v)) {
      out->push_back(' ');
      out->append(Inline(v, child_indent));
      out->push_back('\n');
    } else if (const Value::Map* m = v.AsMap()) {
      out->push_back('\n');
      EmitMap(*m, child_indent, child_indent + kIndent, out);
    } else {
      out->push_back('\n');
      EmitList(*v.AsList(), child_indent, out);
    }
  }
}

// Dashes at `indent`.
void EmitList(const Value::List& list, int indent, std::string* out) {
  for (const Value& item : list) {
    if (IsInline(item)) {
      out->append(indent, ' ');
      out->append("- ");
      out->append(Inline(item, indent + kIndent));
      out->push_back('\n');
      continue;
    }
    // A nested mapping or list starts on the dash's line; its other lines align after "- ".
    std::string nested;
    if (const Value::Map* m = item.AsMap()) {
      EmitMap(*m, indent + 2, indent + kIndent, &nested);
    } else {
      EmitList(*item.AsList(), indent + 2, &nested);
    }
    nested.replace(indent, 2, "- ");
    out->append(nested);
  }
}

}  // namespace

const char* NonFiniteYAML(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return nullptr;
}

std::string EncodeYAML(const Value& v) {
  std::string out;
  if (IsInline(v)) {
    out = Inline(v, kIndent);
    out.push_back('\n');
  } else if (const Value::Map* m = v.AsMap()) {
    EmitMap(*m, 0, kIndent, &out);
  } else {
    EmitList(*v.AsList(), 0, &out);
  }
  return out;
}

}  // namespace dovretan::gitops
