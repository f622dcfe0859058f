/*
 * Builds quoted strings and float text in Go's style. Quoting walks the input one decoded rune at
 * a time and either copies the original bytes or writes an escape; a byte that does not decode is
 * escaped on its own. Float formatting takes the shortest digits and the exponent from
 * std::to_chars, then lays them out again in plain or exponent notation.
 */
#include "common/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dovretan {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or rune -1 (length 1)
// for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | at(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Overlong forms and UTF-16 surrogates fall through to the invalid result. E2 82 AC gives
    // 0x2000 | 0x80 | 0x2C = 0x20AC and passes.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

// Approximates Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space; other spaces, controls, format characters and private use are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // DEL, C1 controls, no-break space
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches the last two code points of a plane, such as U+FFFE and U+1FFFF, which are
  // noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // Prints the raw byte, as r is only -1 here. Moving on by one byte lets decoding resume at
      // the next.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          }
          out += buf;
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string GoFormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  // The exponent decides the layout: 123456 has exponent 5 and stays plain, while 1234567 has 6
  // and becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
    return out;
  }
  // May be zero or negative. 0.00012 has digits "12" and exponent -4, so dp is -3 and three zeros
  // follow "0."; 300 has the digit "3" and dp 3, so two zeros are appended; 2.5 has dp 1 and
  // splits into "2" and "5".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

}  // namespace dovretan
