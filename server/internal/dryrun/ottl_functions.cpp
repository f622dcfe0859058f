// Editors and converters of the transformation language.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "common/ascii.h"
#include "common/hash.h"
#include "common/time.h"
#include "common/unicode.h"
#include "server/internal/dryrun/ottl_internal.h"

namespace dovretan::dryrun::ottl {
namespace {

using pdata::Map;

// ---- argument access ----

Value Arg(const BoundArgs& a, size_t i, EvalContext& c) {
  // An omitted optional argument has a null expression and reads as nil here. A function that must
  // tell "omitted" from "given but nil", or that has a default, tests a.exprs[i] itself before
  // calling this.
  return a.exprs[i] ? a.exprs[i]->Eval(c) : Value{};
}

// Null means either that the argument was omitted or that its value is not known before
// evaluation; callers treat both as "no literal".
const Value* ConstArg(const BoundArgs& a, size_t i) {
  return a.exprs[i] ? a.exprs[i]->Constant() : nullptr;
}

// Used while a function is being built, so a wrong or computed argument surfaces as an
// InvalidArgument error before any item is evaluated, in contrast to the Need helpers below, which
// fail during evaluation.
std::string ConstString(const BoundArgs& a, size_t i, const std::string& what) {
  const Value* v = ConstArg(a, i);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s) throw Error::InvalidArgument(what + " must be a string literal");
  return *s;
}

// Strict by design of the check: no other kind is converted to text, and nil fails too. Functions
// that let nil through, such as ConvertCase and Split, test IsNil before they come here.
std::string NeedString(const Value& v, std::string_view fn) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  EvalFail(std::string(fn) + ": expected string but got " + std::string(TypeName(v)));
}

// A double is refused even when it holds a whole number, and so is numeric text; a statement has
// to convert with Int() first.
int64_t NeedInt(const Value& v, std::string_view fn) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  EvalFail(std::string(fn) + ": expected int64 but got " + std::string(TypeName(v)));
}

TimeValue NeedTime(const Value& v, std::string_view fn) {
  if (auto* t = std::get_if<TimeValue>(&v)) return *t;
  EvalFail(std::string(fn) + ": expected time.Time but got " + std::string(TypeName(v)));
}

DurationValue NeedDuration(const Value& v, std::string_view fn) {
  if (auto* d = std::get_if<DurationValue>(&v)) return *d;
  EvalFail(std::string(fn) + ": expected time.Duration but got " + std::string(TypeName(v)));
}

// One element that is not text fails the whole list, so callers never work with a partly read one.
// An empty list is valid and gives an empty vector.
std::vector<std::string> NeedStringList(const Value& v, std::string_view fn) {
  std::vector<std::string> out;
  if (auto* a = std::get_if<pdata::Array>(&v)) {
    for (const auto& e : *a) {
      const std::string* s = e.Str();
      if (!s) EvalFail(std::string(fn) + ": expected a list of strings");
      out.push_back(*s);
    }
    return out;
  }
  EvalFail(std::string(fn) + ": expected a list of strings but got " + std::string(TypeName(v)));
}

// A regular expression argument: compiled once when it is a literal, per call otherwise.
class RegexArg {
 public:
  // Compiling a literal here reports a bad pattern when the function is built. The argument must
  // be present, because the expression is dereferenced at once; all uses in this table pass a
  // required parameter.
  RegexArg(const BoundArgs& a, size_t i, std::string_view fn) : expr_(a.exprs[i].get()), fn_(fn) {
    if (const Value* v = expr_->Constant()) {
      const std::string* s = std::get_if<std::string>(v);
      if (!s) throw Error::InvalidArgument("the pattern must be a string");
      fixed_ = Compile(*s);
    }
  }
  // Null when the pattern is computed per item, so a check made at build time, like the one for
  // named groups in ExtractPatterns, can cover literal patterns only.
  const RE2* Fixed() const { return fixed_.get(); }
  // Returns shared ownership because a computed pattern is compiled just for this call and nothing
  // else keeps it alive. The caller has to hold the pointer for as long as it uses the RE2.
  std::shared_ptr<const RE2> Get(EvalContext& c) const {
    if (fixed_) return fixed_;
    return Compile(NeedString(expr_->Eval(c), fn_));
  }

 private:
  std::shared_ptr<const RE2> Compile(const std::string& pattern) const {
    RE2::Options opts;
    // RE2 would otherwise write a bad pattern to its own log; the thrown message below already
    // carries the reason.
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok())
      throw Error::InvalidArgument("the pattern supplied to " + fn_ +
                                   " is not a valid regexp pattern: " + re->error());
    return re;
  }
  // Not owned: it points into the BoundArgs the object was built from, so those arguments must
  // outlive this object.
  const Expr* expr_;
  std::string fn_;
  std::shared_ptr<const RE2> fixed_;
};

// Expands $1, ${1}, $name, ${name} and $$ in a replacement template (Go's regexp.Expand).
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const re2::StringPiece* groups,
            int ngroups) {
  // This maps group names to group numbers. Numbered references do not need it and index groups
  // directly, where 0 is the whole match.
  const auto& names = re.NamedCapturingGroups();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    // A '$' that is the last character of the template has nothing to refer to and is copied as it
    // is.
    if (c != '$' || i + 1 >= tmpl.size()) {
      out.push_back(c);
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string name;
    // The name takes the longest run of letters, digits and underscores. "$1x" therefore asks for
    // a group called "1x", which is not a number and normally not a group either, and expands to
    // nothing; "${1}x" gives group 1 followed by "x".
    size_t j = i + 1;
    bool braced = tmpl[j] == '{';
    if (braced) ++j;
    size_t start = j;
    while (j < tmpl.size() && (std::isalnum(uint8_t(tmpl[j])) || tmpl[j] == '_')) ++j;
    name = std::string(tmpl.substr(start, j - start));
    // With no name, or a brace that is not closed right after the name, just the '$' is copied.
    // The index i stays where it was, so the loop goes on to copy the rest of the malformed
    // reference as plain text.
    if (name.empty() || (braced && (j >= tmpl.size() || tmpl[j] != '}'))) {
      out.push_back(c);
      continue;
    }
    if (braced) ++j;
    // The loop's own ++i then lands on the first character after the reference.
    i = j - 1;
    int idx = -1;
    if (std::all_of(name.begin(), name.end(), [](char x) { return std::isdigit(uint8_t(x)); })) {
      // Nine or more digits keep idx at -1, which spares std::stoi from throwing on a number that
      // does not fit an int. No pattern has that many groups, so the result is the same as for an
      // unknown group.
      if (name.size() < 9) idx = std::stoi(name);
    } else if (auto it = names.find(name); it != names.end()) {
      idx = it->second;
    }
    // An unknown group, or one that took no part in the match (its data pointer is null),
    // contributes no text and raises no error.
    if (idx >= 0 && idx < ngroups && groups[idx].data() != nullptr)
      out.append(groups[idx].data(), groups[idx].size());
  }
}

// Replaces every match of re in s by the expanded template (Go's Regexp.ReplaceAllString);
// returns whether anything matched.
bool ReplaceAllRegex(std::string& s, const RE2& re, std::string_view tmpl) {
  // One more than the capture groups, since slot 0 receives the whole match.
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  re2::StringPiece text(s);
  std::string out;
  // last_match_end marks how much of s is already copied or replaced, while search_pos is where
  // the next search starts. They differ after an empty match, when the search has to move on
  // although the character it skips is not copied yet.
  size_t last_match_end = 0, search_pos = 0;
  bool any = false;
  // The condition includes search_pos == s.size(), so a pattern that can match nothing also
  // matches at the end of the text. Replacing "a*" by "x" in "baaac" gives "xbxcx": empty at 0,
  // "aaa" at 1 to 4, an empty match at 4 that is skipped because it touches the previous one, and
  // empty at 5.
  while (search_pos <= s.size()) {
    if (!re.Match(text, search_pos, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t a0 = size_t(groups[0].data() - s.data());
    size_t a1 = a0 + groups[0].size();
    any = true;
    // Copies the text between the previous match and this one. The min keeps the length at zero
    // instead of letting the unsigned subtraction wrap.
    out.append(s, last_match_end, a0 - std::min(a0, last_match_end));
    // No replacement for an empty match right after another match.
    if (a1 > last_match_end || a0 == 0) Expand(out, tmpl, re, groups.data(), ngroups);
    last_match_end = a1;
    size_t width = 1;
    // The width of the UTF-8 character at search_pos, read from its lead byte, so that after an
    // empty match the next search does not begin in the middle of a character. Stray continuation
    // bytes and the end of the text count as one.
    if (search_pos < s.size()) {
      unsigned char ch = uint8_t(s[search_pos]);
      width = ch < 0x80 ? 1 : ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
    }
    // An empty match ends where the search began, so the search moves one character forward and
    // the loop is sure to end. After a longer match the search resumes at the end of that match.
    if (search_pos + width > a1)
      search_pos += width;
    else if (search_pos + 1 > a1)
      search_pos += 1;
    else
      search_pos = a1;
  }
  // Nothing matched, so s is left untouched and the caller can skip writing it back.
  if (!any) return false;
  if (last_match_end < s.size()) out.append(s, last_match_end, std::string::npos);
  // s is replaced only now because the match groups point into its buffer during the loop.
  s = std::move(out);
  return true;
}

// Translates a shell-style glob (* any run, ? one character, [abc], [a-z], [!a], {a,b}, \x) into
// an anchored RE2 pattern, so matching stays linear whatever the pattern.
std::string GlobToRegex(std::string_view p) {
  // The (?s:...) group lets the dots written for '*' and '?' match line breaks as well, and the
  // anchors make the glob cover the whole text. For example "a{b,c}*" becomes "^(?s:a(?:b|c).*)$".
  std::string out = "^(?s:";
  int braces = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += ".";
        break;
      case '[': {
        // Searching from i + 2 means a class holds at least one character, so a ']' directly after
        // the '[' belongs to the class. Without a closing bracket the '[' stands for itself.
        size_t close = p.find(']', i + 2);
        if (close == std::string_view::npos) {
          out += "\\[";
          break;
        }
        std::string_view cls = p.substr(i + 1, close - i - 1);
        out += '[';
        // Both '!' and '^' negate at the start of a class: "[!a-c]" becomes "[^a-c]". A '^'
        // further in is escaped by the loop below, while '-' is left alone so that ranges keep
        // working.
        if (!cls.empty() && (cls[0] == '!' || cls[0] == '^')) {
          out += '^';
          cls.remove_prefix(1);
        }
        for (char x : cls) {
          if (x == '\\' || x == '[' || x == ']' || x == '^') out += '\\';
          out += x;
        }
        out += ']';
        // Jumps to the closing bracket, since the loop above has already written the class.
        i = close;
        break;
      }
      case '{':
        ++braces;
        out += "(?:";
        break;
      case '}':
        // A '}' with no open brace is plain text; writing ")" for it would unbalance the pattern.
        if (braces > 0) {
          --braces;
          out += ')';
        } else {
          out += "\\}";
        }
        break;
      case ',':
        // A comma separates alternatives only inside braces, so "a,b" matches that very text while
        // "{a,b}" matches either letter.
        out += braces > 0 ? "|" : ",";
        break;
      case '\\':
        // The backslash makes the next character literal, so "\*" matches a star. At the very end
        // of the glob there is no next character and the backslash matches itself.
        if (i + 1 < p.size()) ++i;
        out += RE2::QuoteMeta(std::string(1, p[i]));
        break;
      default:
        out += RE2::QuoteMeta(std::string(1, c));
    }
  }
  while (braces-- > 0) out += ')';
  // Braces still open at the end of the glob were closed just above, so the group opened at the
  // start is the last one this parenthesis closes.
  return out + ")$";
}

bool GlobMatch(std::string_view pattern, std::string_view s) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(GlobToRegex(pattern), opts);
  // The translation can still give a pattern RE2 refuses, for instance a reversed range such as
  // "[z-a]". That is an evaluation error, because globs are compiled at each call rather than when
  // the statement is parsed.
  if (!re.ok()) EvalFail("invalid glob pattern \"" + std::string(pattern) + "\"");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Applies an optional hashing function and format to a replacement.
std::string FinishReplacement(const BoundArgs& a, size_t fn_idx, size_t fmt_idx, std::string value,
                              EvalContext& c);

// ---- time helpers ----

// Seconds and nanoseconds since the epoch as a time value; fails when the instant lies outside
// what a time value holds (about the years 1678 to 2262).
TimeValue TimeFromUnix(int64_t secs, int64_t nanos, std::string_view fn) {
  // The product is formed in 128 bits because seconds near the int64_t limits times a billion
  // would overflow 64 bits before the range check could see it.
  __int128 ns = __int128(secs) * 1000000000 + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
    EvalFail(std::string(fn) + ": time out of range");
  return TimeValue{int64_t(ns)};
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, negative before it. Years
// are counted from March so that the leap day falls at the end; January and February therefore
// belong to the previous year. 1970-01-01 gives year 1969, era 4, year of era 369, day of year 306
// and day of era 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Shifting negative years by 399 before dividing turns C++'s rounding towards zero into rounding
  // down, which keeps the year of the era within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// A UTC calendar time. month and day count from 1, and nanos is the part below a second, from 0 to
// 999999999 even for times before 1970.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

// Inverse of DaysFromCivil for the date part. Both divisions are corrected to round down, so -1 ns
// becomes second -1 with 999999999 ns, then day -1 with second 86399, that is 1969-12-31
// 23:59:59.999999999.
Civil ToCivil(int64_t unix_nano) {
  int64_t secs = unix_nano / 1000000000, ns = unix_nano % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here (0 is March, 11 is February). The lines below turn that back into
  // 1 to 12, and January and February move on to the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2),         int(m),        int(d), int(rem / 3600),
               int(rem % 3600 / 60), int(rem % 60), ns};
}

// Lower case and in calendar order: the reader compares without regard to case and stores index +
// 1 as the month, and the formatter capitalizes the first letter. The first three letters of each
// entry must stay distinct, as they serve as its short form.
constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
// Starts with Sunday because the weekday computed in FormatStrptime uses 0 for Sunday.
constexpr std::string_view kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                      "thursday", "friday", "saturday"};

// Replaces the composite directives %T, %D and %F by what they stand for.
std::string ExpandCompositeDirectives(std::string_view fmt) {
  std::string expanded;
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (fmt[k] != '%' || k + 1 >= fmt.size()) {
      expanded.push_back(fmt[k]);
      continue;
    }
    // Taking the directive letter together with its '%' keeps "%%T" intact: the pair "%%" is
    // copied whole and the T after it is plain text. Both the parser and the formatter rely on
    // this, so neither has to know the composite forms.
    char d = fmt[++k];
    if (d == 'T')
      expanded += "%H:%M:%S";
    else if (d == 'D')
      expanded += "%m/%d/%y";
    else if (d == 'F')
      expanded += "%Y-%m-%d";
    else
      expanded += {'%', d};
  }
  return expanded;
}

// Reads one text against a strptime-style format, directive by directive, collecting the
// fields of the time; `Time` assembles them.
class StrptimeReader {
 public:
  // Holds a view only, so the text must outlive the reader. The caller feeds it directive by
  // directive, stops at the first false, and calls Time once at the end.
  explicit StrptimeReader(std::string_view text) : text_(text) {}

  // Consumes what directive d matches at the current position; false when it does not match.
  // Throws for directives and zones that are not supported.
  bool Directive(char d) {
    int64_t v = 0;
    int idx = 0;
    switch (d) {
      case 'Y':
        // Up to four digits with an optional sign. Like the other numeric directives it takes as
        // many digits as it may, so a format without separators needs zero-padded input: "%H%M" on
        // "930" reads hour 93, which Time then rejects.
        return Digits(4, year_, true);
      case 'y':
        if (!Digits(2, v)) return false;
        // Two-digit years split at 69: 68 means 2068 and 69 means 1969.
        year_ = v < 69 ? 2000 + v : 1900 + v;
        return true;
      case 'm':
        return Field(2, month_);
      case 'e':
        while (i_ < text_.size() && text_[i_] == ' ') ++i_;
        return Field(2, day_);
      case 'd':
        return Field(2, day_);
      case 'H':
        return Field(2, hour_);
      case 'I':
        if (!Field(2, hour_)) return false;
        // Maps 12 to 0, so "12 AM" is hour 0 and "12 PM" becomes 12 once Time adds the twelve
        // hours for PM.
        hour_ %= 12;
        return true;
      case 'M':
        return Field(2, minute_);
      case 'S':
        return Field(2, second_);
      case 'j':
        return Field(3, yday_);
      case 'L':
      case 'f':
        return Fraction();
      case 's':
        // Nineteen digits are the most an int64_t can need; the overflow check in Digits handles
        // the ones that are still too large.
        if (!Digits(19, v, true)) return false;
        epoch_ = v;
        return true;
      case 'p':
        return AmPm();
      case 'b':
      case 'h':
      case 'B':
        if (!Name(kMonths, idx)) return false;
        month_ = idx + 1;
        return true;
      case 'a':
      case 'A':
        // The weekday has to be a valid name, but its index is dropped: it is not compared with
        // the date.
        return Name(kDays, idx);
      case 'z':
        return Offset();
      case 'Z':
        Zone();
        return true;
      case '%':
        return Literal('%');
      default:
        EvalFail(std::string("unsupported format directive %") + d);
    }
  }

  // Consumes c; false when the text does not continue with it.
  bool Literal(char c) {
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }

  // The time read, or nullopt when text is left over or a field is out of range.
  std::optional<TimeValue> Time() const {
    // Text after the last directive makes the parse fail, even if everything before it was read
    // properly.
    if (i_ != text_.size()) return std::nullopt;
    // A Unix timestamp decides the instant alone: date, clock and offset fields are ignored, and
    // just the fraction is added.
    if (epoch_) return TimeFromUnix(*epoch_, nanos_, "Time");
    // AM and PM are applied here rather than when they are read, so "%p" may stand before or after
    // the hour in the format. A PM added to an hour above 11 passes 23 and is rejected below.
    int hour = has_ampm_ && pm_ ? hour_ + 12 : hour_;
    if (month_ < 1 || month_ > 12 || day_ < 1 || day_ > 31 || hour > 23 || minute_ > 59 ||
        second_ > 60)
      return std::nullopt;
    // A day of the year takes precedence over month and day: day 32 of 1970 is January 1 plus 31
    // days, which is February 1.
    int64_t days = yday_ > 0 ? DaysFromCivil(year_, 1, 1) + yday_ - 1
                             : DaysFromCivil(year_, unsigned(month_), unsigned(day_));
    // The offset is subtracted to reach UTC, so 12:00 at +02:00 becomes 10:00. Second 60 is
    // accepted for leap seconds and simply runs over into the next minute.
    int64_t secs = days * 86400 + hour * 3600 + minute_ * 60 + second_ - offset_;
    return TimeFromUnix(secs, nanos_, "Time");
  }

 private:
  // Up to max digits (with an optional sign) into out; on failure nothing is consumed.
  bool Digits(size_t max, int64_t& out, bool allow_sign = false) {
    size_t start = i_;
    bool neg = false;
    if (allow_sign && i_ < text_.size() && (text_[i_] == '-' || text_[i_] == '+'))
      neg = text_[i_++] == '-';
    // The digit limit counts from here, so a sign does not use up one of the max places.
    size_t ds = i_;
    out = 0;
    while (i_ < text_.size() && i_ - ds < max && std::isdigit(uint8_t(text_[i_]))) {
      int digit = text_[i_++] - '0';
      // Tests whether out * 10 + digit would pass the int64_t maximum before computing it, because
      // signed overflow is undefined.
      if (out > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        i_ = start;
        return false;
      }
      out = out * 10 + digit;
    }
    if (i_ == ds) {
      i_ = start;
      return false;
    }
    if (neg) out = -out;
    return true;
  }

  bool Field(size_t max, int& out) {
    int64_t v = 0;
    if (!Digits(max, v)) return false;
    out = int(v);
    return true;
  }

  // Fractional seconds of up to nine digits.
  bool Fraction() {
    size_t start = i_;
    int64_t v = 0;
    if (!Digits(9, v)) return false;
    // Scales to nanoseconds by the number of digits read: "5" is multiplied by ten eight times and
    // gives 500000000, while "000000005" stays 5.
    for (size_t n = i_ - start; n < 9; ++n) v *= 10;
    nanos_ = v;
    return true;
  }

  bool AmPm() {
    if (i_ + 2 > text_.size()) return false;
    // pm_ is set for PM alone, and has_ampm_ for both, so a plain 24-hour time is left as it was
    // read.
    if (EqualFoldAscii(text_.substr(i_, 2), "PM"))
      pm_ = true;
    else if (!EqualFoldAscii(text_.substr(i_, 2), "AM"))
      return false;
    has_ampm_ = true;
    i_ += 2;
    return true;
  }

  // A full or three-letter name from table (any case); its index into out.
  template <size_t N>
  bool Name(const std::string_view (&table)[N], int& out) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view full = table[k];
      // The full name is tried before the short form; otherwise "January" would match as "Jan" and
      // leave "uary" behind for the next directive to fail on.
      if (i_ + full.size() <= text_.size() && EqualFoldAscii(text_.substr(i_, full.size()), full)) {
        i_ += full.size();
        out = int(k);
        return true;
      }
      if (i_ + 3 <= text_.size() && EqualFoldAscii(text_.substr(i_, 3), full.substr(0, 3))) {
        i_ += 3;
        out = int(k);
        return true;
      }
    }
    return false;
  }

  // "Z" or ±hh[[:]mm].
  bool Offset() {
    if (i_ < text_.size() && (text_[i_] == 'Z' || text_[i_] == 'z')) {
      ++i_;
      return true;
    }
    if (i_ >= text_.size() || (text_[i_] != '+' && text_[i_] != '-')) return false;
    bool neg = text_[i_++] == '-';
    int64_t hh = 0, mm = 0;
    if (!Digits(2, hh)) return false;
    if (i_ < text_.size() && text_[i_] == ':') ++i_;
    // The result is ignored because the minutes may be missing; mm is then 0. "+0530" and "+05:30"
    // both give 19800 seconds, and "+05" gives 18000.
    Digits(2, mm);
    offset_ = (hh * 3600 + mm * 60) * (neg ? -1 : 1);
    return true;
  }

  // A zone name; only the UTC names are known.
  void Zone() {
    size_t start = i_;
    while (i_ < text_.size() && std::isalpha(uint8_t(text_[i_]))) ++i_;
    std::string_view zone = text_.substr(start, i_ - start);
    // A name that is not listed throws instead of returning false, so the message can name the
    // zone. The comparison is case-sensitive, and since the accepted names mean UTC, offset_ stays
    // as it is.
    if (zone != "UTC" && zone != "GMT" && zone != "Z")
      EvalFail("unsupported time zone \"" + std::string(zone) + "\"");
  }

  std::string_view text_;
  size_t i_ = 0;
  // The defaults stand for fields the format leaves out: without a date the result falls on
  // 1970-01-01, and without a clock at midnight. yday_ at -1 means that no day of the year was
  // read.
  int64_t year_ = 1970;
  int month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, yday_ = -1;
  int64_t nanos_ = 0, offset_ = 0;
  bool pm_ = false, has_ampm_ = false;
  std::optional<int64_t> epoch_;
};

// Parses text with strptime-style directives (%Y %y %m %d %e %H %I %p %M %S %L %f %s %z %Z %b %h
// %B %a %A %j %T %D %F %%). Times without an offset are UTC.
TimeValue ParseStrptime(std::string_view text, std::string_view fmt) {
  // All mismatches end in the same message with the original format, not the expanded one, so
  // users see what they wrote.
  auto fail = [&]() -> TimeValue {
    EvalFail("unable to parse \"" + std::string(text) + "\" with format \"" + std::string(fmt) +
             "\"");
  };
  StrptimeReader reader(text);
  // Expanded first, so that the reader meets single directives only.
  std::string expanded = ExpandCompositeDirectives(fmt);
  for (size_t k = 0; k < expanded.size(); ++k) {
    // A '%' at the very end of the format has no directive letter and is matched as plain text.
    // Otherwise ++k steps onto the letter, which the loop then skips.
    bool matched = expanded[k] != '%' || k + 1 >= expanded.size() ? reader.Literal(expanded[k])
                                                                  : reader.Directive(expanded[++k]);
    if (!matched) return fail();
  }
  std::optional<TimeValue> t = reader.Time();
  if (!t) return fail();
  return *t;
}

// Formats a time (UTC) with strptime-style directives: %Y %y %m %d %e %H %I %p %M %S %b %h %B
// %a %A %Z %T %D %F %%. Other text is copied as it is.
std::string FormatStrptime(int64_t unix_nano, std::string_view fmt) {
  Civil t = ToCivil(unix_nano);
  // Rounds down to whole days, so a moment before 1970 counts for the day it lies in: -1 ns is day
  // -1, not day 0.
  int64_t days = unix_nano / 86400000000000 - (unix_nano < 0 && unix_nano % 86400000000000 ? 1 : 0);
  // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive and moves day 0 to 4. Day
  // 0 gives 11 % 7 = 4 (Thursday) and day -1 gives 10 % 7 = 3 (Wednesday).
  size_t weekday = size_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // The sign is put in front after padding and does not count towards the width, so -5 at width 4
  // would be "-0005".
  auto pad = [](int64_t v, int width, char fill = '0') {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (digits.size() < size_t(width)) digits.insert(0, size_t(width) - digits.size(), fill);
    return v < 0 ? "-" + digits : digits;
  };
  auto title = [](std::string_view name, size_t len) {
    std::string out(name.substr(0, len));
    out[0] = char(std::toupper(uint8_t(out[0])));
    return out;
  };
  std::string expanded = ExpandCompositeDirectives(fmt), out;
  for (size_t k = 0; k < expanded.size(); ++k) {
    if (expanded[k] != '%' || k + 1 >= expanded.size()) {
      out.push_back(expanded[k]);
      continue;
    }
    char d = expanded[++k];
    switch (d) {
      case 'Y':
        out += pad(t.year, 4);
        break;
      case 'y':
        out += pad(((t.year % 100) + 100) % 100, 2);
        break;
      case 'm':
        out += pad(t.month, 2);
        break;
      case 'd':
        out += pad(t.day, 2);
        break;
      case 'e':
        out += pad(t.day, 2, ' ');
        break;
      case 'H':
        out += pad(t.hour, 2);
        break;
      case 'I':
        // The 12-hour clock has no hour 0: hours 0 and 12 are both written as 12, and 13 as 01.
        out += pad(t.hour % 12 == 0 ? 12 : t.hour % 12, 2);
        break;
      case 'p':
        out += t.hour < 12 ? "AM" : "PM";
        break;
      case 'M':
        out += pad(t.minute, 2);
        break;
      case 'S':
        out += pad(t.second, 2);
        break;
      case 'b':
      case 'h':
        // Month names are indexed from 0 while Civil counts months from 1. The short form is the
        // first three letters.
        out += title(kMonths[size_t(t.month - 1)], 3);
        break;
      case 'B':
        out += title(kMonths[size_t(t.month - 1)], std::string_view::npos);
        break;
      case 'a':
        out += title(kDays[weekday], 3);
        break;
      case 'A':
        out += title(kDays[weekday], std::string_view::npos);
        break;
      case 'Z':
        out += "UTC";
        break;
      case '%':
        out += '%';
        break;
      default:
        // The set of directives is smaller than the parser's; "%f", "%s", "%z" and "%j", for
        // instance, can be read but not written, and fail here at evaluation.
        EvalFail(std::string("unsupported format directive %") + d);
    }
  }
  return out;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest does the whole digest in one call and returns 1 on success; len receives the actual
  // size, which depends on the algorithm.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) EvalFail("digest failed");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// ---- function table ----

ParamSpec P(std::string name, ParamKind kind = ParamKind::kAny) {
  // The last field marks whether the parameter may be omitted: false here, true in Opt below. An
  // omitted one reaches the function as a null entry in exprs.
  return ParamSpec{std::move(name), kind, false};
}
ParamSpec Opt(std::string name, ParamKind kind = ParamKind::kAny) {
  return ParamSpec{std::move(name), kind, true};
}

// Declared ahead because Table needs it, while its definition has to follow the Register functions
// at the end of the file.
std::vector<FunctionSpec> BuildTable();

// Built on first use; the language makes the initialization of a local static thread-safe. The map
// is not destroyed at exit and not changed after it is built, so pointers to its entries stay
// valid. std::less<> lets a string_view be looked up without making a string of it.
const std::map<std::string, FunctionSpec, std::less<>>& Table() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, FunctionSpec, std::less<>>();
    for (auto& f : BuildTable()) {
      // The name is copied out first, since f, and its name with it, is moved into the map on the
      // next line. emplace keeps the first entry if a name were registered twice.
      std::string name = f.name;
      m->emplace(std::move(name), std::move(f));
    }
    return m;
  }();
  return *table;
}

// Runs a converter by name on a value that is already computed. The name must be in the table and
// the converter must take at least one parameter; further parameters stay null and count as
// omitted.
Value CallConverter(const std::string& name, Value arg, EvalContext& c) {
  const FunctionSpec* spec = LookupFunction(name);
  BoundArgs args;
  args.exprs.resize(spec->params.size());
  args.functions.resize(spec->params.size());
  // Wraps the value as an expression. It also answers Constant, so a converter that wants a
  // literal in its first place sees this value as one.
  struct Holder : Expr {
    Value v;
    Value Eval(EvalContext&) const override { return v; }
    const Value* Constant() const override { return &v; }
  };
  auto h = std::make_unique<Holder>();
  h->v = std::move(arg);
  args.exprs[0] = std::move(h);
  // The function returned by build refers to args, a local, so it has to be called before this
  // function returns and must not be kept.
  return spec->build(args)(c);
}

std::string FinishReplacement(const BoundArgs& a, size_t fn_idx, size_t fmt_idx, std::string value,
                              EvalContext& c) {
  // Without a hashing function the replacement goes back unchanged, and the format is not looked
  // at either.
  if (fn_idx >= a.functions.size() || a.functions[fn_idx].empty()) return value;
  Value hashed = CallConverter(a.functions[fn_idx], value, c);
  std::string out = StringLike(hashed).value_or("");
  if (fmt_idx < a.exprs.size() && a.exprs[fmt_idx]) {
    std::string fmt = NeedString(Arg(a, fmt_idx, c), "replacementFormat");
    // Only the first "%s" is filled in, so format "h(%s)" and hash "ab" give "h(ab)". Later ones
    // stay as plain text.
    size_t p = fmt.find("%s");
    if (p == std::string::npos) EvalFail("replacementFormat must contain %s");
    out = fmt.substr(0, p) + out + fmt.substr(p + 2);
  }
  return out;
}

// Flattens the map at the target into one level of dotted keys, down to `depth` levels of maps
// and lists. Without conflict resolution a later key replaces an earlier equal one. With it,
// list elements keep their list's key instead of taking their index, and a key met again gets
// the next free numeric suffix (".0", ".1", ...), so no value is lost.
Fn Flatten(const BoundArgs& a) {
  return [&a](EvalContext& c) -> Value {
    // The result is collected in a separate map and moved over the target at the end, because the
    // walk is still reading the target's entries.
    Map* m = a.Path(0)->MutableMap(c);
    std::string prefix = a.exprs[1] ? NeedString(Arg(a, 1, c), "flatten") : "";
    // An omitted depth means no limit in practice. Depth 0 leaves nested values as they are and
    // merely applies the prefix.
    int64_t depth = a.exprs[2] ? NeedInt(Arg(a, 2, c), "flatten") : INT64_MAX;
    if (depth < 0) EvalFail("flatten: depth must be >= 0");
    bool resolve = false;
    if (a.exprs[3]) {
      Value rv = Arg(a, 3, c);
      auto* b = std::get_if<bool>(&rv);
      if (!b)
        EvalFail("flatten: resolveConflicts must be a bool but got " + std::string(TypeName(rv)));
      resolve = *b;
    }
    Map out;
    // Remembers the next suffix to try for each key, so many repeats of one key do not start
    // counting from 0 each time.
    std::map<std::string, int64_t> next_suffix;
    auto put = [&](const std::string& key, const pdata::Value& v) {
      if (!resolve || !out.Find(key)) {
        out.Put(key, v);
        return;
      }
      int64_t& n = next_suffix[key];
      std::string candidate;
      // The loop is still needed beside the counter, since a generated name such as "a.0" may
      // already exist as a key of its own.
      do candidate = key + "." + std::to_string(n++);
      while (out.Find(candidate));
      out.Put(candidate, v);
    };
    // A std::function, because the lambda calls itself. Take {"a": {"b": 1, "c": [2, 3]}}: without
    // conflict resolution it gives a.b = 1, a.c.0 = 2 and a.c.1 = 3; with it, a.b = 1, a.c = 2 and
    // a.c.0 = 3. With depth 1 the list stays whole under a.c. An empty map or list above the depth
    // limit leaves no key.
    std::function<void(const std::string&, const pdata::Value&, int64_t)> walk =
        [&](const std::string& key, const pdata::Value& v, int64_t level) {
          if (const Map* sub = v.MapPtr(); sub && level < depth) {
            for (const auto& kv : sub->items()) walk(key + "." + kv.key, kv.value, level + 1);
          } else if (const pdata::Array* arr = v.SlicePtr(); arr && level < depth) {
            for (size_t k = 0; k < arr->size(); ++k)
              walk(resolve ? key : key + "." + std::to_string(k), (*arr)[k], level + 1);
          } else {
            put(key, v);
          }
        };
    for (const auto& kv : m->items())
      walk(prefix.empty() ? kv.key : prefix + "." + kv.key, kv.value, 0);
    *m = std::move(out);
    return Value{};
  };
}

// Collects the function table; each family below adds its functions to it.
class Registrar {
 public:
  void Editor(std::string name, std::vector<ParamSpec> params,
              std::function<Fn(BoundArgs&)> build) {
    table_.push_back(FunctionSpec{std::move(name), true, std::move(params), std::move(build)});
  }
  void Converter(std::string name, std::vector<ParamSpec> params,
                 std::function<Fn(BoundArgs&)> build) {
    table_.push_back(FunctionSpec{std::move(name), false, std::move(params), std::move(build)});
  }
  // Moves the entries out, so it is meant to be called once, after all families have registered.
  std::vector<FunctionSpec> Take() { return std::move(table_); }

 private:
  std::vector<FunctionSpec> table_;
};

// Edits of attribute maps: setting, deleting, keeping, limiting and merging keys.
void RegisterMapEditors(Registrar& r) {
  r.Editor("set", {P("target", ParamKind::kPath), P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      Value v = Arg(a, 1, c);
      // A nil value leaves the target alone, so a statement that copies a missing attribute does
      // not overwrite what is there.
      if (!IsNil(v)) a.Path(0)->Set(c, v);
      return Value{};
    };
  });
  r.Editor("delete_key", {P("target", ParamKind::kPath), P("key")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      // The key is evaluated and checked before the map is asked for, so a wrong key type fails
      // with the target unchanged.
      std::string key = NeedString(Arg(a, 1, c), "delete_key");
      a.Path(0)->MutableMap(c)->Remove(key);
      return Value{};
    };
  });
  r.Editor("delete_matching_keys", {P("target", ParamKind::kPath), P("pattern")},
           [](BoundArgs& a) -> Fn {
             // Held in a shared_ptr because the returned function is copyable and its copies share
             // one compiled pattern.
             auto re = std::make_shared<RegexArg>(a, 1, "delete_matching_keys");
             return [&a, re](EvalContext& c) -> Value {
               auto r = re->Get(c);
               a.Path(0)->MutableMap(c)->RemoveIf([&](const std::string& k, const pdata::Value&) {
                 // An unanchored search: the pattern "id" also removes "user_id" and "idle". A
                 // pattern has to bring its own ^ and $ to name whole keys.
                 return RE2::PartialMatch(k, *r);
               });
               return Value{};
             };
           });
  r.Editor("keep_keys", {P("target", ParamKind::kPath), P("keys")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      auto keys = NeedStringList(Arg(a, 1, c), "keep_keys");
      a.Path(0)->MutableMap(c)->RemoveIf([&](const std::string& k, const pdata::Value&) {
        // Keys are compared exactly and case-sensitively. An empty list keeps nothing and so
        // empties the map.
        return std::find(keys.begin(), keys.end(), k) == keys.end();
      });
      return Value{};
    };
  });
  r.Editor(
      "keep_matching_keys", {P("target", ParamKind::kPath), P("pattern")}, [](BoundArgs& a) -> Fn {
        auto re = std::make_shared<RegexArg>(a, 1, "keep_matching_keys");
        return [&a, re](EvalContext& c) -> Value {
          auto r = re->Get(c);
          // The negation of delete_matching_keys with the same unanchored search: a key stays if
          // the pattern occurs anywhere in it.
          a.Path(0)->MutableMap(c)->RemoveIf(
              [&](const std::string& k, const pdata::Value&) { return !RE2::PartialMatch(k, *r); });
          return Value{};
        };
      });
  r.Editor("limit", {P("target", ParamKind::kPath), P("limit"), Opt("priority_keys")},
           [](BoundArgs& a) -> Fn {
             return [&a](EvalContext& c) -> Value {
               int64_t limit = NeedInt(Arg(a, 1, c), "limit");
               if (limit < 0) EvalFail("limit: invalid limit " + std::to_string(limit));
               std::vector<std::string> prio;
               if (a.exprs[2]) prio = NeedStringList(Arg(a, 2, c), "limit");
               Map* m = a.Path(0)->MutableMap(c);
               // A map within the limit is left alone, whatever the priority keys say.
               if (int64_t(m->size()) <= limit) return Value{};
               int64_t kept = 0;
               std::vector<bool> keep(m->size(), false);
               // Priority keys claim places first, in the order of the list, so when the limit is
               // too small the later ones lose. With keys a, b, c, limit 2 and priority [c], c is
               // marked first, then a, and b is dropped.
               for (const auto& p : prio) {
                 for (size_t k = 0; k < m->items().size() && kept < limit; ++k)
                   if (!keep[k] && m->items()[k].key == p) keep[k] = true, ++kept;
               }
               // The places left go to the remaining keys in map order.
               for (size_t k = 0; k < m->items().size() && kept < limit; ++k)
                 if (!keep[k]) keep[k] = true, ++kept;
               size_t idx = 0;
               // idx follows the items, which relies on the predicate being called once per item
               // from front to back. Survivors keep their relative order.
               std::erase_if(m->items(), [&](const pdata::KeyValue&) { return !keep[idx++]; });
               return Value{};
             };
           });
  r.Editor("truncate_all", {P("target", ParamKind::kPath), P("limit")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      int64_t limit = NeedInt(Arg(a, 1, c), "truncate_all");
      if (limit < 0) EvalFail("truncate_all: invalid limit " + std::to_string(limit));
      for (auto& kv : a.Path(0)->MutableMap(c)->items()) {
        // The limit counts bytes. Only text values directly in the map are cut; numbers, lists and
        // nested maps are passed over.
        if (auto* s = std::get_if<std::string>(&kv.value.v); s && int64_t(s->size()) > limit)
          s->resize(size_t(limit));
      }
      return Value{};
    };
  });
  r.Editor("merge_maps", {P("target", ParamKind::kPath), P("source"), P("strategy")},
           [](BoundArgs& a) -> Fn {
             // The strategy has to be a literal, so a misspelled one is refused when the statement
             // is parsed and the per-item code need not check it again.
             std::string strategy = ConstString(a, 2, "strategy");
             if (strategy != "insert" && strategy != "update" && strategy != "upsert")
               throw Error::InvalidArgument("invalid value for strategy, " + strategy +
                                            ", must be 'insert', 'update' or 'upsert'");
             return [&a, strategy](EvalContext& c) -> Value {
               // The source is held as a value of its own while the target changes.
               Value src = Arg(a, 1, c);
               auto* sm = std::get_if<Map>(&src);
               if (!sm)
                 EvalFail("merge_maps: expected pcommon.Map but got " + std::string(TypeName(src)));
               Map* m = a.Path(0)->MutableMap(c);
               for (const auto& kv : sm->items()) {
                 pdata::Value* existing = m->Find(kv.key);
                 // The two tests cover the three strategies: "insert" adds missing keys only,
                 // "update" overwrites existing keys only, and "upsert" does both.
                 if (existing && strategy != "insert") *existing = kv.value;
                 if (!existing && strategy != "update") m->Put(kv.key, kv.value);
               }
               return Value{};
             };
           });
}

// Pattern replacement in texts and in the values or keys of maps.
void RegisterReplaceEditors(Registrar& r) {
  r.Editor("replace_pattern",
           {P("target", ParamKind::kPath), P("regex"), P("replacement"),
            Opt("function", ParamKind::kFunction), Opt("replacementFormat")},
           [](BoundArgs& a) -> Fn {
             auto re = std::make_shared<RegexArg>(a, 1, "replace_pattern");
             return [&a, re](EvalContext& c) -> Value {
               Value v = a.Path(0)->Eval(c);
               auto* s = std::get_if<std::string>(&v);
               // A target that is missing or not text is passed over without an error, before the
               // replacement is even evaluated.
               if (!s) return Value{};
               std::string repl = NeedString(Arg(a, 2, c), "replace_pattern");
               repl = FinishReplacement(a, 3, 4, repl, c);
               std::string text = *s;
               // Works on a copy and writes it back only when something matched, so a statement
               // without a match does not touch the item.
               if (ReplaceAllRegex(text, *re->Get(c), repl)) a.Path(0)->Set(c, text);
               return Value{};
             };
           });
  r.Editor("replace_all_patterns",
           {P("target", ParamKind::kPath), P("mode"), P("regex"), P("replacement"),
            Opt("function", ParamKind::kFunction), Opt("replacementFormat")},
           [](BoundArgs& a) -> Fn {
             // The mode is fixed when the statement is parsed, as with the strategy of merge_maps.
             std::string mode = ConstString(a, 1, "mode");
             if (mode != "key" && mode != "value")
               throw Error::InvalidArgument("invalid mode " + mode + ", must be 'key' or 'value'");
             auto re = std::make_shared<RegexArg>(a, 2, "replace_all_patterns");
             return [&a, re, mode](EvalContext& c) -> Value {
               // Evaluated once for the whole map, ahead of the loop, so a replacement of the
               // wrong type fails before any entry is changed.
               std::string repl =
                   FinishReplacement(a, 4, 5, NeedString(Arg(a, 3, c), "replace_all_patterns"), c);
               auto r = re->Get(c);
               Map* m = a.Path(0)->MutableMap(c);
               if (mode == "value") {
                 for (auto& kv : m->items())
                   if (auto* s = std::get_if<std::string>(&kv.value.v))
                     ReplaceAllRegex(*s, *r, repl);
               } else {
                 // Changed keys need a new map, because renaming in place could leave two entries
                 // with the same key; Put settles such collisions. The values can be moved out,
                 // since the old map is replaced right after.
                 Map out;
                 for (auto& kv : m->items()) {
                   std::string key = kv.key;
                   ReplaceAllRegex(key, *r, repl);
                   out.Put(key, std::move(kv.value));
                 }
                 *m = std::move(out);
               }
               return Value{};
             };
           });
  r.Editor("replace_match",
           {P("target", ParamKind::kPath), P("pattern"), P("replacement"),
            Opt("function", ParamKind::kFunction), Opt("replacementFormat")},
           [](BoundArgs& a) -> Fn {
             return [&a](EvalContext& c) -> Value {
               Value v = a.Path(0)->Eval(c);
               auto* s = std::get_if<std::string>(&v);
               if (!s) return Value{};
               std::string pattern = NeedString(Arg(a, 1, c), "replace_match");
               // The glob has to cover the entire text, and the entire text is then replaced;
               // there are no groups to refer to. The replacement is evaluated after the match, so
               // a text that does not match costs no hashing.
               if (GlobMatch(pattern, *s))
                 a.Path(0)->Set(
                     c, FinishReplacement(a, 3, 4, NeedString(Arg(a, 2, c), "replace_match"), c));
               return Value{};
             };
           });
  r.Editor("replace_all_matches",
           {P("target", ParamKind::kPath), P("pattern"), P("replacement"),
            Opt("function", ParamKind::kFunction), Opt("replacementFormat")},
           [](BoundArgs& a) -> Fn {
             return [&a](EvalContext& c) -> Value {
               std::string pattern = NeedString(Arg(a, 1, c), "replace_all_matches");
               // Evaluated and, if asked for, hashed once; every matching value receives the same
               // text.
               std::string repl =
                   FinishReplacement(a, 3, 4, NeedString(Arg(a, 2, c), "replace_all_matches"), c);
               for (auto& kv : a.Path(0)->MutableMap(c)->items())
                 if (auto* s = std::get_if<std::string>(&kv.value.v); s && GlobMatch(pattern, *s))
                   *s = repl;
               return Value{};
             };
           });
}

// Appending to lists and flattening maps.
void RegisterListEditors(Registrar& r) {
  r.Editor("append", {P("target", ParamKind::kPath), Opt("value"), Opt("values")},
           [](BoundArgs& a) -> Fn {
             // Both arguments are optional on their own, so the parser cannot demand one of them;
             // this check does so at build time.
             if (!a.exprs[1] && !a.exprs[2])
               throw Error::InvalidArgument(
                   "at least one of the optional arguments (value or values) must be provided");
             return [&a](EvalContext& c) -> Value {
               Value cur = a.Path(0)->Eval(c);
               pdata::Array out;
               // A target that is a list is extended, a nil one starts a new list, and any other
               // value becomes the first element. Appending value "b" and values ["c"] to the text
               // "a" gives ["a", "b", "c"].
               if (auto* arr = std::get_if<pdata::Array>(&cur))
                 out = std::move(*arr);
               else if (!IsNil(cur))
                 out.push_back(ToPdata(cur));
               if (a.exprs[1]) {
                 Value v = Arg(a, 1, c);
                 // A nil value adds nothing, so appending a missing attribute does not leave an
                 // empty element behind.
                 if (!IsNil(v)) out.push_back(ToPdata(v));
               }
               if (a.exprs[2]) {
                 Value vs = Arg(a, 2, c);
                 auto* arr = std::get_if<pdata::Array>(&vs);
                 if (!arr) EvalFail("append: values must be a list");
                 for (auto& e : *arr) out.push_back(e);
               }
               // The complete list goes back through Set, which also covers a target that did not
               // exist or was not a list.
               a.Path(0)->Set(c, std::move(out));
               return Value{};
             };
           });
  r.Editor("flatten",
           {P("target", ParamKind::kPath), Opt("prefix"), Opt("depth"), Opt("resolveConflicts")},
           Flatten);
}

// Converters over texts: joining, case, splitting, substrings, lengths, matching.
void RegisterTextConverters(Registrar& r) {
  r.Converter("Concat", {P("vals"), P("delimiter")}, [](BoundArgs& a) -> Fn {
    // A list literal's elements are taken one by one, so each keeps its own kind (an id its
    // array form) rather than the kind it would have as a list element.
    const std::vector<ExprPtr>* items = ListItems(a.exprs[0].get());
    // items points into the expression that a owns, which is another reason why a has to outlive
    // the function. It is null when the argument is not a list literal.
    return [&a, items](EvalContext& c) -> Value {
      if (items) {
        std::string delim = NeedString(Arg(a, 1, c), "Concat"), out;
        for (size_t k = 0; k < items->size(); ++k) {
          if (k) out += delim;
          Value e = (*items)[k]->Eval(c);
          // Nil is written as "<nil>" rather than left out, so ["a", nil] joined by "-" gives
          // "a-<nil>".
          out += IsNil(e) ? "<nil>" : *StringLike(e);
        }
        return out;
      }
      Value vals = Arg(a, 0, c);
      std::string delim = NeedString(Arg(a, 1, c), "Concat");
      auto* arr = std::get_if<pdata::Array>(&vals);
      if (!arr) EvalFail("Concat: vals must be a list");
      std::string out;
      for (size_t k = 0; k < arr->size(); ++k) {
        if (k) out += delim;
        // Elements of a computed list are stored as pdata values and are converted back, so that
        // both branches share the same text rules.
        Value e = FromPdata((*arr)[k]);
        out += IsNil(e) ? "<nil>" : *StringLike(e);
      }
      return out;
    };
  });
  r.Converter("ConvertCase", {P("target"), P("toCase")}, [](BoundArgs& a) -> Fn {
    // The case has to be a literal and is checked here, which lets the last branch below assume
    // "camel".
    std::string to = ConstString(a, 1, "toCase");
    if (to != "lower" && to != "upper" && to != "snake" && to != "camel")
      throw Error::InvalidArgument("invalid case: " + to +
                                   ", allowed cases are: lower, upper, snake, camel");
    return [&a, to](EvalContext& c) -> Value {
      Value v = Arg(a, 0, c);
      if (IsNil(v)) return Value{};
      std::string s = NeedString(v, "ConvertCase"), out;
      if (to == "lower" || to == "upper") {
        out = to == "lower" ? ToLowerUTF8(s) : ToUpperUTF8(s);
      } else if (to == "snake") {
        for (size_t k = 0; k < s.size(); ++k) {
          char ch = s[k];
          if (std::isupper(uint8_t(ch))) {
            if (k > 0 && out.back() != '_') out.push_back('_');
            out.push_back(char(std::tolower(uint8_t(ch))));
          } else if (ch == ' ' || ch == '-') {
            if (!out.empty() && out.back() != '_') out.push_back('_');
          } else {
            out.push_back(ch);
          }
        }
      } else {
        // Starting with true capitalizes the first letter too: "foo_bar" becomes "FooBar".
        // Separators are dropped, and letters that do not follow one keep their case.
        bool up = true;
        for (char ch : s) {
          if (ch == '_' || ch == ' ' || ch == '-') {
            up = true;
            continue;
          }
          out.push_back(up ? char(std::toupper(uint8_t(ch))) : ch);
          up = false;
        }
      }
      return out;
    };
  });
  r.Converter("Split", {P("target"), P("delimiter")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      Value v = Arg(a, 0, c);
      if (IsNil(v)) return Value{};
      std::string s = NeedString(v, "Split"), d = NeedString(Arg(a, 1, c), "Split");
      pdata::Array out;
      if (d.empty()) {
        for (char ch : s) out.push_back(pdata::Value(std::string(1, ch)));
        return out;
      }
      size_t start = 0;
      // Runs at least once and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text
      // gives one empty element. The last piece is the one for which no further delimiter is
      // found.
      while (true) {
        size_t p = s.find(d, start);
        out.push_back(
            pdata::Value(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
        if (p == std::string::npos) break;
        start = p + d.size();
      }
      return out;
    };
  });
  r.Converter("Substring", {P("target"), P("start"), P("length")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      // Start and length count bytes, and the range has to lie wholly inside the text: on "hello",
      // start 1 and length 3 give "ell", while start 3 and length 3 end at 6 and fail instead of
      // being shortened.
      std::string s = NeedString(Arg(a, 0, c), "Substring");
      int64_t start = NeedInt(Arg(a, 1, c), "Substring"), len = NeedInt(Arg(a, 2, c), "Substring");
      if (start < 0)
        EvalFail("invalid start for substring function, " + std::to_string(start) +
                 " cannot be negative");
      if (len <= 0)
        EvalFail("invalid length for substring function, " + std::to_string(len) +
                 " cannot be negative or zero");
      // start >= 0 and len > 0 here, so their sum fits uint64_t.
      uint64_t end = uint64_t(start) + uint64_t(len);
      if (end > s.size())
        EvalFail("invalid range for substring function, " + std::to_string(end) +
                 " cannot be greater than the length of target string(" + std::to_string(s.size()) +
                 ")");
      return s.substr(size_t(start), size_t(len));
    };
  });
  r.Converter("Len", {P("target")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      Value v = Arg(a, 0, c);
      if (auto* s = std::get_if<std::string>(&v)) {
        int64_t n = 0;  // runes
        // Counts the bytes that are not UTF-8 continuation bytes, which is one per character: "é"
        // has the bytes C3 A9, and only C3 counts.
        for (unsigned char ch : *s) n += (ch & 0xC0) != 0x80;
        return n;
      }
      if (auto* arr = std::get_if<pdata::Array>(&v)) return int64_t(arr->size());
      if (auto* m = std::get_if<Map>(&v)) return int64_t(m->size());
      if (auto* b = std::get_if<pdata::Bytes>(&v)) return int64_t(b->data.size());
      if (auto* id = std::get_if<IdValue>(&v)) return int64_t(id->bytes.size());
      EvalFail("Len: unsupported type " + std::string(TypeName(v)));
    };
  });
  r.Converter("IsMatch", {P("target"), P("pattern")}, [](BoundArgs& a) -> Fn {
    auto re = std::make_shared<RegexArg>(a, 1, "IsMatch");
    return [&a, re](EvalContext& c) -> Value {
      auto s = StringLike(Arg(a, 0, c));
      // A value without a text form is simply no match, so a missing attribute does not turn a
      // condition into an error.
      if (!s) return false;
      // An unanchored search. The compiled pattern that Get returns stays alive until the end of
      // this expression, which is as long as it is needed.
      return RE2::PartialMatch(*s, *re->Get(c));
    };
  });
  r.Converter("ToLowerCase", {P("target")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      return ToLowerUTF8(NeedString(Arg(a, 0, c), "ToLowerCase"));
    };
  });
  r.Converter("ToUpperCase", {P("target")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      return ToUpperUTF8(NeedString(Arg(a, 0, c), "ToUpperCase"));
    };
  });
}

// Type conversions and type tests.
void RegisterTypeConverters(Registrar& r) {
  r.Converter("Double", {P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      Value v = Arg(a, 0, c);
      if (auto* d = std::get_if<double>(&v)) return *d;
      if (auto* i = std::get_if<int64_t>(&v)) return double(*i);
      if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
      if (auto* s = std::get_if<std::string>(&v)) {
        double d = 0;
        auto res = std::from_chars(s->data(), s->data() + s->size(), d);
        // The number has to use up the whole text: "12x" stops early and gives nil, as do text
        // with spaces around the number and an empty text. Failure to convert is nil here, not an
        // error.
        if (res.ec == std::errc() && res.ptr == s->data() + s->size()) return d;
      }
      return Value{};
    };
  });
  r.Converter("Int", {P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      Value v = Arg(a, 0, c);
      if (auto* i = std::get_if<int64_t>(&v)) return *i;
      if (auto* d = std::get_if<double>(&v)) {
        // Casting a double outside the int64_t range is undefined, so NaN and magnitudes from
        // 9.2e18 up give nil, a little short of the true limit. Other fractions are cut towards
        // zero: -1.9 becomes -1.
        if (std::isnan(*d) || std::fabs(*d) >= 9.2e18) return Value{};
        return int64_t(*d);
      }
      if (auto* b = std::get_if<bool>(&v)) return int64_t(*b ? 1 : 0);
      if (auto* s = std::get_if<std::string>(&v)) {
        int64_t i = 0;
        // std::from_chars accepts a minus sign but not a plus, so a leading '+' is stepped over by
        // hand.
        const char* begin = s->data() + (!s->empty() && (*s)[0] == '+' ? 1 : 0);
        auto res = std::from_chars(begin, s->data() + s->size(), i);
        if (res.ec == std::errc() && res.ptr == s->data() + s->size()) return i;
      }
      return Value{};
    };
  });
  r.Converter("String", {P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      auto s = StringLike(Arg(a, 0, c));
      if (!s) return Value{};
      return *s;
    };
  });
  // index is the position of the kind in the Value variant, so the numbers below have to follow
  // any change in the order of its alternatives. It is captured by value because the registered
  // functions outlive this one.
  auto type_check = [&](std::string name, size_t index) {
    r.Converter(std::move(name), {P("value")}, [index](BoundArgs& a) -> Fn {
      return [&a, index](EvalContext& c) -> Value { return Arg(a, 0, c).index() == index; };
    });
  };
  type_check("IsString", 1);
  type_check("IsBool", 2);
  type_check("IsInt", 3);
  type_check("IsDouble", 4);
  type_check("IsList", 6);
  type_check("IsMap", 7);
}

// Parsers of JSON, key-value text and named regex captures.
void RegisterParseConverters(Registrar& r) {
  r.Converter("ParseJSON", {P("target")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      std::string s = NeedString(Arg(a, 0, c), "ParseJSON");
      // The false turns exceptions off: invalid input comes back as a discarded document, which
      // the next line reports as an evaluation error. ordered_json keeps the keys in the order of
      // the text.
      auto doc = nlohmann::ordered_json::parse(s, nullptr, false);
      if (doc.is_discarded()) EvalFail("ParseJSON: invalid JSON");
      // A bare number, text or null is valid JSON but is refused, since the result is meant to be
      // a map or a list.
      if (!doc.is_object() && !doc.is_array())
        EvalFail("ParseJSON: could only parse a JSON object or array");
      return FromPdata(pdata::FromPlainJson(doc));
    };
  });
  r.Converter(
      "ParseKeyValue", {P("target"), Opt("delimiter"), Opt("pair_delimiter")},
      [](BoundArgs& a) -> Fn {
        return [&a](EvalContext& c) -> Value {
          std::string s = NeedString(Arg(a, 0, c), "ParseKeyValue");
          std::string delim = a.exprs[1] ? NeedString(Arg(a, 1, c), "ParseKeyValue") : "=";
          std::string pair = a.exprs[2] ? NeedString(Arg(a, 2, c), "ParseKeyValue") : " ";
          // An empty delimiter would be found everywhere, and for the pair delimiter the scan
          // below would not advance; equal ones could not tell a pair's end from its middle.
          if (delim.empty() || pair.empty() || delim == pair)
            EvalFail("ParseKeyValue: delimiter and pair_delimiter must differ and not be empty");
          if (s.empty()) EvalFail("cannot parse from empty target");
          // Split into pairs on pair_delimiter outside quotes.
          std::vector<std::string> pairs;
          std::string cur;
          char quote = 0;
          // There is no step in the loop header because each branch advances by its own amount,
          // the pair delimiter by its full length. For a=1 b="x y" the space inside the quotes is
          // copied, which leaves the pairs a=1 and b="x y".
          for (size_t k = 0; k < s.size();) {
            char ch = s[k];
            if (quote) {
              if (ch == quote) quote = 0;
              // The quotes stay in the piece for now; unquote takes them off after the pair has
              // been split.
              cur.push_back(ch);
              ++k;
            } else if (ch == '"' || ch == '\'') {
              quote = ch;
              cur.push_back(ch);
              ++k;
            } else if (s.compare(k, pair.size(), pair) == 0) {
              // Skipping empty pieces lets several pair delimiters in a row, or one at either end,
              // count as a single separation.
              if (!cur.empty()) pairs.push_back(cur);
              cur.clear();
              k += pair.size();
            } else {
              cur.push_back(ch);
              ++k;
            }
          }
          if (quote) EvalFail("ParseKeyValue: unclosed quotes");
          if (!cur.empty()) pairs.push_back(cur);
          auto unquote = [](std::string v) {
            auto trim = [](std::string& x) {
              while (!x.empty() && std::isspace(uint8_t(x.front()))) x.erase(x.begin());
              while (!x.empty() && std::isspace(uint8_t(x.back()))) x.pop_back();
            };
            trim(v);
            // Takes off one pair of matching quotes after trimming, so spaces inside the quotes
            // survive.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
              v = v.substr(1, v.size() - 2);
            return v;
          };
          Map out;
          for (const auto& p : pairs) {
            // Splits at the first delimiter, so "a=b=c" gives key "a" and value "b=c". Values are
            // always stored as text, whatever they look like.
            size_t d = p.find(delim);
            if (d == std::string::npos)
              EvalFail("cannot split \"" + p + "\" into 2 items, got 1 item(s)");
            out.Put(unquote(p.substr(0, d)), pdata::Value(unquote(p.substr(d + delim.size()))));
          }
          return out;
        };
      });
  r.Converter("ExtractPatterns", {P("target"), P("pattern")}, [](BoundArgs& a) -> Fn {
    auto re = std::make_shared<RegexArg>(a, 1, "ExtractPatterns");
    // A literal pattern without named groups could only ever give an empty map, so it is refused
    // at parse time. A computed pattern is not checked for this.
    if (re->Fixed() && re->Fixed()->NamedCapturingGroups().empty())
      throw Error::InvalidArgument(
          "at least 1 named capture group must be supplied in the given regex");
    return [&a, re](EvalContext& c) -> Value {
      std::string s = NeedString(Arg(a, 0, c), "ExtractPatterns");
      auto r = re->Get(c);
      int n = r->NumberOfCapturingGroups() + 1;
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
      Map out;
      // No match gives an empty map, not an error.
      if (!r->Match(s, 0, s.size(), RE2::UNANCHORED, groups.data(), n)) return out;
      std::vector<std::pair<int, std::string>> named;
      // RE2 lists the groups by name; sorting them by number puts the keys of the result in the
      // order in which the groups open in the pattern.
      for (const auto& [name, idx] : r->NamedCapturingGroups()) named.emplace_back(idx, name);
      std::sort(named.begin(), named.end());
      for (const auto& [idx, name] : named)
        out.Put(name, pdata::Value(std::string(
                          groups[size_t(idx)].data() ? std::string(groups[size_t(idx)]) : "")));
      return out;
    };
  });
}

// Digests, hashes, trace and span ids and hex text.
void RegisterHashAndIdConverters(Registrar& r) {
  // Takes the EVP function rather than its result, so the algorithm is fetched when a value is
  // hashed. Nil passes through as nil, other kinds that are not text fail, and the digest is
  // returned as hex text.
  auto hash = [&](std::string name, const EVP_MD* (*md)()) {
    r.Converter(name, {P("value")}, [md, name](BoundArgs& a) -> Fn {
      return [&a, md, name](EvalContext& c) -> Value {
        Value v = Arg(a, 0, c);
        if (IsNil(v)) return Value{};
        return Digest(md(), NeedString(v, name));
      };
    });
  };
  hash("SHA1", EVP_sha1);
  hash("SHA256", EVP_sha256);
  hash("SHA512", EVP_sha512);
  hash("MD5", EVP_md5);
  r.Converter("FNV", {P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      std::string s = NeedString(Arg(a, 0, c), "FNV");
      uint64_t h = 14695981039346656037ull;
      // The FNV-1a order: a byte is mixed in by xor before the multiplication, and swapping the
      // two would give different hashes. The unsigned product wraps modulo 2^64, as the algorithm
      // expects.
      for (unsigned char ch : s) {
        h ^= ch;
        h *= 1099511628211ull;
      }
      // The language has no unsigned integer, so the bits are read as signed and hashes with the
      // top bit set come out negative.
      return int64_t(h);
    };
  });
  // An id from bytes of its size or from hex text of twice its size (either case).
  auto id_conv = [&](std::string name, size_t size) {
    r.Converter(name, {P("target")}, [name, size](BoundArgs& a) -> Fn {
      return [&a, name, size](EvalContext& c) -> Value {
        Value v = Arg(a, 0, c);
        if (auto* s = std::get_if<std::string>(&v)) {
          // The length is checked before decoding, so a trace id needs exactly 32 characters and a
          // span id 16, and the message can state both lengths.
          if (s->size() != size * 2)
            EvalFail(name + ": expected a hex string of " + std::to_string(size * 2) +
                     " characters but got " + std::to_string(s->size()));
          auto raw = HexDecode(*s);
          if (!raw) EvalFail(name + ": \"" + *s + "\" is not a hex string");
          return IdValue{std::move(*raw)};
        }
        auto* b = std::get_if<pdata::Bytes>(&v);
        // Nil ends up here as well and is an error; an id that is already an IdValue is not
        // accepted either.
        if (!b) EvalFail(name + ": expected bytes or string but got " + std::string(TypeName(v)));
        if (b->data.size() != size)
          EvalFail(name + ": expected " + std::to_string(size) + " bytes");
        return IdValue{b->data};
      };
    });
  };
  id_conv("TraceID", 16);
  id_conv("SpanID", 8);
  r.Converter("Hex", {P("value")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      // Numbers are encoded as their 8 big-endian bytes (a double by its IEEE 754 bits), a bool
      // as one byte, a text as its bytes; any other kind gives nil.
      Value v = Arg(a, 0, c);
      auto big_endian = [](uint64_t bits) {
        std::string out(8, '\0');
        // Fills from the last byte backwards, taking the lowest eight bits each time, so 258 ends
        // in the bytes 01 02 after six zero bytes.
        for (int k = 7; k >= 0; --k, bits >>= 8) out[size_t(k)] = char(bits & 0xff);
        return out;
      };
      std::string bytes;
      if (auto* b = std::get_if<pdata::Bytes>(&v))
        bytes = b->data;
      else if (auto* id = std::get_if<IdValue>(&v))
        bytes = id->bytes;
      else if (auto* s = std::get_if<std::string>(&v))
        bytes = *s;
      else if (auto* i = std::get_if<int64_t>(&v))
        bytes = big_endian(uint64_t(*i));
      else if (auto* d = std::get_if<double>(&v))
        bytes = big_endian(std::bit_cast<uint64_t>(*d));
      else if (auto* flag = std::get_if<bool>(&v))
        bytes = std::string(1, *flag ? '\x01' : '\0');
      else
        return Value{};
      return HexEncode(bytes);
    };
  });
}

// Times and durations: parsing, building, taking apart and truncating.
void RegisterTimeConverters(Registrar& r) {
  r.Converter("Time", {P("time"), P("format"), Opt("location"), Opt("locale")},
              [](BoundArgs& a) -> Fn {
                return [&a](EvalContext& c) -> Value {
                  std::string text = NeedString(Arg(a, 0, c), "Time");
                  std::string fmt = NeedString(Arg(a, 1, c), "Time");
                  if (fmt.empty()) EvalFail("format cannot be nil");
                  if (a.exprs[2]) {
                    std::string loc = NeedString(Arg(a, 2, c), "Time");
                    // The location is only checked, not applied: the names accepted all stand for
                    // UTC, which is what ParseStrptime assumes when the text has no offset of its
                    // own.
                    if (!loc.empty() && loc != "UTC" && loc != "Etc/UTC" && loc != "GMT")
                      EvalFail("unsupported location \"" + loc + "\"");
                  }
                  return ParseStrptime(text, fmt);
                };
              });
  r.Converter("FormatTime", {P("time"), P("format")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      TimeValue t = NeedTime(Arg(a, 0, c), "FormatTime");
      std::string fmt = NeedString(Arg(a, 1, c), "FormatTime");
      if (fmt.empty()) EvalFail("format cannot be nil");
      return FormatStrptime(t.unix_nano, fmt);
    };
  });
  // Takes no arguments and so captures nothing. The clock is read at each evaluation, so two calls
  // in one statement may give different instants.
  r.Converter("Now", {}, [](BoundArgs&) -> Fn {
    return [](EvalContext&) -> Value {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      return TimeValue{int64_t(ns.count())};
    };
  });
  r.Converter("Unix", {P("seconds"), Opt("nanoseconds")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      int64_t s = NeedInt(Arg(a, 0, c), "Unix");
      // The nanoseconds need not stay below a second; TimeFromUnix adds them to the seconds and
      // checks the range of the sum.
      int64_t ns = a.exprs[1] ? NeedInt(Arg(a, 1, c), "Unix") : 0;
      return TimeFromUnix(s, ns, "Unix");
    };
  });
  // div is the number of nanoseconds in the unit. Rounding down matters before 1970: -1 ns in
  // milliseconds is -1, where plain division would give 0.
  auto unix_part = [&](std::string name, int64_t div) {
    r.Converter(name, {P("time")}, [name, div](BoundArgs& a) -> Fn {
      return [&a, name, div](EvalContext& c) -> Value {
        int64_t ns = NeedTime(Arg(a, 0, c), name).unix_nano;
        return int64_t(ns / div - (ns < 0 && ns % div != 0 ? 1 : 0));  // rounds down
      };
    });
  };
  unix_part("UnixSeconds", 1000000000);
  unix_part("UnixMilli", 1000000);
  unix_part("UnixMicro", 1000);
  unix_part("UnixNano", 1);
  r.Converter("Duration", {P("duration")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      std::string s = NeedString(Arg(a, 0, c), "Duration");
      auto d = TryParseDuration(s);
      if (!d) EvalFail("time: invalid duration \"" + s + "\"");
      return DurationValue{int64_t(d->count())};
    };
  });
  // pick chooses one field of the UTC calendar time. A plain function pointer is enough because
  // the lambdas below capture nothing.
  auto civil_part = [&](std::string name, int64_t (*pick)(const Civil&)) {
    r.Converter(name, {P("time")}, [name, pick](BoundArgs& a) -> Fn {
      return [&a, name, pick](EvalContext& c) -> Value {
        return pick(ToCivil(NeedTime(Arg(a, 0, c), name).unix_nano));
      };
    });
  };
  civil_part("Year", [](const Civil& t) { return t.year; });
  civil_part("Month", [](const Civil& t) { return int64_t(t.month); });
  civil_part("Day", [](const Civil& t) { return int64_t(t.day); });
  civil_part("Hour", [](const Civil& t) { return int64_t(t.hour); });
  civil_part("Minute", [](const Civil& t) { return int64_t(t.minute); });
  civil_part("Second", [](const Civil& t) { return int64_t(t.second); });
  civil_part("Nanosecond", [](const Civil& t) { return t.nanos; });
  r.Converter("Weekday", {P("time")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      int64_t ns = NeedTime(Arg(a, 0, c), "Weekday").unix_nano;
      // The same rounding and offset as in FormatStrptime; the result runs from 0 for Sunday to 6
      // for Saturday.
      int64_t days = ns / 86400000000000 - (ns < 0 && ns % 86400000000000 ? 1 : 0);
      return ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday (4)
    };
  });
  r.Converter("TruncateTime", {P("time"), P("duration")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      int64_t t = NeedTime(Arg(a, 0, c), "TruncateTime").unix_nano;
      int64_t d = NeedDuration(Arg(a, 1, c), "TruncateTime").ns;
      // A zero or negative duration returns the time unchanged, which also keeps the remainder
      // below from dividing by zero.
      if (d <= 0) return TimeValue{t};
      // Go truncates relative to the zero time (year 1); every whole-day multiple agrees with the
      // Unix epoch for durations dividing a day, which covers the common cases.
      constexpr int64_t kZeroToUnixSec = 62135596800;
      // Nanoseconds since year 1 exceed 64 bits, hence the 128-bit sum. With t at 90 s after the
      // epoch and a duration of 60 s, the remainder is 30 s and the result 60 s, since the shift
      // between the two epochs is a whole number of minutes.
      __int128 since_zero = __int128(t) + __int128(kZeroToUnixSec) * 1000000000;
      __int128 rem = since_zero % d;
      if (rem < 0) rem += d;
      return TimeValue{int64_t(__int128(t) - rem)};
    };
  });
  // Gives the duration as a double in the unit, fraction included: 90 minutes is 5.4e12 ns, which
  // Hours turns into 1.5.
  auto dur_part = [&](std::string name, double div) {
    r.Converter(name, {P("duration")}, [name, div](BoundArgs& a) -> Fn {
      return [&a, name, div](EvalContext& c) -> Value {
        int64_t ns = NeedDuration(Arg(a, 0, c), name).ns;
        if (div <= 1000)
          return int64_t(ns / int64_t(div));  // Milliseconds, Microseconds, Nanoseconds
        return double(ns) / div;
      };
    });
  };
  dur_part("Hours", 3.6e12);
  dur_part("Minutes", 6e10);
  dur_part("Seconds", 1e9);
  r.Converter("Milliseconds", {P("duration")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      // An integer, unlike Hours, Minutes and Seconds, and cut towards zero: -1500000 ns gives -1.
      // The conversions of times to Unix units round down instead.
      return NeedDuration(Arg(a, 0, c), "Milliseconds").ns / 1000000;
    };
  });
  r.Converter("Microseconds", {P("duration")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value {
      return NeedDuration(Arg(a, 0, c), "Microseconds").ns / 1000;
    };
  });
  r.Converter("Nanoseconds", {P("duration")}, [](BoundArgs& a) -> Fn {
    return [&a](EvalContext& c) -> Value { return NeedDuration(Arg(a, 0, c), "Nanoseconds").ns; };
  });
}

// Tests over the telemetry item in context (data points of a metric, root spans).
void RegisterTelemetryConverters(Registrar& r) {
  // Metric-level tests over the metric's data points (the filter's metric context).
  auto any_point = [](EvalContext& c, const std::function<bool(const Map&)>& pred) {
    if (!c.metric) EvalFail("no metric in context");
    const pdata::Metric& m = *c.metric;
    // The four kinds of point live in separate lists and their attributes are all the predicate
    // needs. The search stops at the first hit, and a metric without points gives false.
    for (const auto& p : m.number_points)
      if (pred(p.attributes)) return true;
    for (const auto& p : m.histogram_points)
      if (pred(p.attributes)) return true;
    for (const auto& p : m.exp_histogram_points)
      if (pred(p.attributes)) return true;
    for (const auto& p : m.summary_points)
      if (pred(p.attributes)) return true;
    return false;
  };
  r.Converter("HasAttrKeyOnDatapoint", {P("key")}, [any_point](BoundArgs& a) -> Fn {
    return [&a, any_point](EvalContext& c) -> Value {
      std::string key = NeedString(Arg(a, 0, c), "HasAttrKeyOnDatapoint");
      // The key has to exist; its value may be of any kind.
      return any_point(c, [&](const Map& m) { return m.Find(key) != nullptr; });
    };
  });
  r.Converter("HasAttrOnDatapoint", {P("key"), P("expectedVal")}, [any_point](BoundArgs& a) -> Fn {
    return [&a, any_point](EvalContext& c) -> Value {
      std::string key = NeedString(Arg(a, 0, c), "HasAttrOnDatapoint");
      std::string want = NeedString(Arg(a, 1, c), "HasAttrOnDatapoint");
      return any_point(c, [&](const Map& m) {
        const pdata::Value* v = m.Find(key);
        // Only a text value can be equal: the integer 5 does not match "5", and Str returning null
        // for it is what keeps the dereference from being reached.
        return v && v->Str() && *v->Str() == want;
      });
    };
  });
  r.Converter("IsRootSpan", {}, [](BoundArgs&) -> Fn {
    return [](EvalContext& c) -> Value {
      if (!c.span) EvalFail("IsRootSpan: no span in context");
      // A parent id that is empty and one made of eight zero bytes both count as having no parent.
      return c.span->parent_span_id.empty() || c.span->parent_span_id == std::string(8, '\0');
    };
  });
}

// The order of the families does not matter as long as names are unique, because Table sorts the
// entries by name. A new family has to be called here to become known to the parser.
std::vector<FunctionSpec> BuildTable() {
  Registrar r;
  RegisterMapEditors(r);
  RegisterReplaceEditors(r);
  RegisterListEditors(r);
  RegisterTextConverters(r);
  RegisterTypeConverters(r);
  RegisterParseConverters(r);
  RegisterHashAndIdConverters(r);
  RegisterTimeConverters(r);
  RegisterTelemetryConverters(r);
  return r.Take();
}

}  // namespace

// Finds editors and converters alike by their exact, case-sensitive name and returns null for an
// unknown one. The pointer may be kept, as the table lives until the process ends.
const FunctionSpec* LookupFunction(std::string_view name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace dovretan::dryrun::ottl
