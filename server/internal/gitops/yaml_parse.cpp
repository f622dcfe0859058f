#include "server/internal/gitops/yaml_parse.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"

namespace dovretan::gitops {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers: [-+]? then decimal digits, or 0x / 0o / 0b followed by digits of that base.
// Decimal values beyond int64 fall through to the float reader; prefixed ones stay texts.
enum class IntResult { kNotInt, kInt, kOverflow };
IntResult ParseIntText(std::string_view s, int64_t* out) {
  if (s.empty()) return IntResult::kNotInt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  if (body.empty()) return IntResult::kNotInt;
  // Every character must be a digit of the base (from_chars would accept a prefix only).
  for (char c : body) {
    int d = IsDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return IntResult::kNotInt;
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec != std::errc() || ptr != body.data() + body.size()) return IntResult::kOverflow;
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return IntResult::kOverflow;
    *out = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return IntResult::kOverflow;
    *out = static_cast<int64_t>(mag);
  }
  return IntResult::kInt;
}

// Floats: [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?, and the YAML specials.
std::optional<double> ParseFloatText(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no leading '+' and wants "0.5" rather than ".5" only in some versions:
  // build a normalised copy.
  std::string norm;
  norm.reserve(body.size() + 2);
  if (neg) norm.push_back('-');
  if (body[0] == '.') norm.push_back('0');
  norm.append(body);
  double d = 0;
  auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity, underflow zero, as the text's magnitude says.
    bool big = false;
    size_t e = norm.find_first_of("eE");
    if (e != std::string::npos)
      big = norm[e + 1] != '-';
    else
      big = true;
    d = big ? std::numeric_limits<double>::infinity() : 0.0;
    if (neg) d = -d;
    return d;
  }
  if (ec != std::errc() || ptr != norm.data() + norm.size()) return std::nullopt;
  return d;
}

int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// RFC 3339 date-time: YYYY-MM-DD(T|t)hh:mm:ss(.f{1,9})?(Z|z|(+|-)hh:mm).
std::optional<Timestamp> ParseTimestampText(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  if (Digits(s, 0, 4) < 0 || s[4] != '-' || Digits(s, 5, 2) < 0 || s[7] != '-' ||
      Digits(s, 8, 2) < 0 || (s[10] != 'T' && s[10] != 't') || Digits(s, 11, 2) < 0 ||
      s[13] != ':' || Digits(s, 14, 2) < 0 || s[16] != ':' || Digits(s, 17, 2) < 0) {
    return std::nullopt;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start || i - start > 9) return std::nullopt;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string norm(s);
  norm[10] = 'T';
  if (norm.back() == 'z') norm.back() = 'Z';
  std::optional<Time> t = Time::TryParseRFC3339(norm);
  if (!t) return std::nullopt;
  return Timestamp{*t, offset};
}

std::string MarkText(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

Error ParseError(const YAML::Mark& mark, const std::string& msg) {
  std::string where = MarkText(mark);
  return Error::InvalidArgument("yaml: " + (where.empty() ? "" : where + ": ") + msg);
}

// Resolves a scalar with an explicit core tag ("tag:yaml.org,2002:<name>").
Value ResolveTagged(const YAML::Mark& mark, std::string_view name, const std::string& text) {
  if (name == "str" || name == "binary") return Value(text);
  if (name == "null") {
    if (!IsNullText(text)) throw ParseError(mark, "cannot decode " + text + " as !!null");
    return Value();
  }
  if (name == "bool") {
    if (auto b = ParseBoolText(text)) return Value(*b);
    throw ParseError(mark, "cannot decode " + text + " as !!bool");
  }
  if (name == "int") {
    int64_t i = 0;
    if (ParseIntText(text, &i) == IntResult::kInt) return Value(i);
    throw ParseError(mark, "cannot decode " + text + " as !!int");
  }
  if (name == "float") {
    int64_t i = 0;
    if (ParseIntText(text, &i) == IntResult::kInt) return Value(static_cast<double>(i));
    if (auto d = ParseFloatText(text)) return Value(*d);
    throw ParseError(mark, "cannot decode " + text + " as !!float");
  }
  if (name == "timestamp") {
    if (auto t = ParseTimestampText(text)) return Value(*t);
    throw ParseError(mark, "cannot decode " + text + " as !!timestamp");
  }
  return Value(text);  // other core tags (!!set, !!omap, ...) are not scalars we model
}

// Builds Values from the parser's events.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}

  std::optional<Value> TakeResult() { return std::move(result_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (ExpectingKey()) throw ParseError(mark, "mapping key is null");
    AddNodes(mark, 1);
    Add(mark, Value(), anchor, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw ParseError(mark, "alias refers to an unfinished or unknown node");
    AddNodes(mark, it->second.nodes);
    if (ExpectingKey()) {
      const std::string* s = it->second.value.AsString();
      if (s == nullptr) throw ParseError(mark, "mapping key must be a text");
      frames_.back().key = *s;
      frames_.back().key_plain = false;
      frames_.back().has_key = true;
      return;
    }
    Add(mark, it->second.value, 0, it->second.nodes);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    AddNodes(mark, 1);
    if (ExpectingKey()) {
      Frame& f = frames_.back();
      f.key = value;
      f.key_plain = tag == "?";
      f.has_key = true;
      if (anchor != 0) anchors_[anchor] = Anchored{Value(value), 1};
      return;
    }
    Value v;
    if (tag == "?") {
      v = ResolvePlainScalar(value);
    } else if (tag.compare(0, kCoreTagPrefix.size(), kCoreTagPrefix) == 0) {
      v = ResolveTagged(mark, std::string_view(tag).substr(kCoreTagPrefix.size()), value);
    } else {
      v = Value(value);  // quoted, block, or a tag of its own: a text
    }
    Add(mark, std::move(v), anchor, 1);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, Value(Value::List{}), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, Value(Value::Map{}), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    size_t nodes_before = 0;
    YAML::Mark mark;
    // Mapping state: the pending key, and the "<<" merges to apply at the end.
    bool has_key = false;
    bool key_plain = false;
    std::string key;
    std::vector<Value> merges;
  };
  struct Anchored {
    Value value;
    size_t nodes = 1;
  };

  bool ExpectingKey() const {
    return !frames_.empty() && frames_.back().value.IsMap() && !frames_.back().has_key;
  }

  void AddNodes(const YAML::Mark& mark, size_t n) {
    nodes_ += n;
    if (nodes_ > options_.max_nodes) {
      throw ParseError(mark,
                       "document has more than " + std::to_string(options_.max_nodes) + " values");
    }
  }

  void Open(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
    if (ExpectingKey()) throw ParseError(mark, "mapping key must be a text");
    if (frames_.size() >= options_.max_depth) {
      throw ParseError(mark,
                       "nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    AddNodes(mark, 1);
    frames_.push_back(Frame{std::move(v), anchor, nodes_, mark, false, false, {}, {}});
  }

  void Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (Value::Map* m = f.value.AsMap()) {
      // Merged entries never override keys given in the mapping itself; earlier merges win.
      for (const Value& src : f.merges) {
        for (const auto& [k, v] : *src.AsMap()) m->emplace(k, v);
      }
    }
    size_t nodes = nodes_ - f.nodes_before + 1;
    Add(f.mark, std::move(f.value), f.anchor, nodes);
  }

  void Add(const YAML::Mark& mark, Value v, YAML::anchor_t anchor, size_t nodes) {
    if (anchor != 0) anchors_[anchor] = Anchored{v, nodes};
    if (frames_.empty()) {
      if (!done_) result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& f = frames_.back();
    if (Value::List* l = f.value.AsList()) {
      l->push_back(std::move(v));
      return;
    }
    Value::Map* m = f.value.AsMap();
    f.has_key = false;
    if (f.key_plain && f.key == "<<") {
      if (v.IsMap()) {
        f.merges.push_back(std::move(v));
        return;
      }
      if (const Value::List* l = v.AsList()) {
        bool all_maps = true;
        for (const Value& item : *l) all_maps = all_maps && item.IsMap();
        if (all_maps) {
          for (const Value& item : *l) f.merges.push_back(item);
          return;
        }
      }
      throw ParseError(mark, "map merge requires a mapping or a list of mappings");
    }
    if (!m->emplace(f.key, std::move(v)).second) {
      throw ParseError(mark, "mapping key \"" + f.key + "\" already defined");
    }
  }

  const ParseOptions& options_;
  std::vector<Frame> frames_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  size_t nodes_ = 0;
  bool done_ = false;
  std::optional<Value> result_;
};

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (IsNullText(text)) return Value();
  if (auto b = ParseBoolText(text)) return Value(*b);
  char c = text[0];
  if (IsDigit(c) || c == '-' || c == '+' || c == '.') {
    int64_t i = 0;
    IntResult r = ParseIntText(text, &i);
    if (r == IntResult::kInt) return Value(i);
    bool prefixed = text.find("0x") != std::string_view::npos ||
                    text.find("0o") != std::string_view::npos ||
                    text.find("0b") != std::string_view::npos;
    if (r == IntResult::kOverflow && prefixed) return Value(std::string(text));
    if (auto d = ParseFloatText(text)) return Value(*d);
    if (auto t = ParseTimestampText(text)) return Value(*t);
  }
  return Value(std::string(text));
}

std::optional<Value> internal::ParseGeneral(std::string_view text, const ParseOptions& options) {
  std::istringstream in{std::string(text)};
  Builder builder(options);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return std::nullopt;
  } catch (const Error&) {
    throw;
  } catch (const YAML::Exception& e) {
    throw ParseError(e.mark, e.msg);
  } catch (const std::exception& e) {
    throw Error::InvalidArgument(std::string("yaml: ") + e.what());
  }
  std::optional<Value> v = builder.TakeResult();
  if (v && v->IsNull()) return std::nullopt;
  return v;
}

namespace {

// Reads the block subset of YAML the tree writer produces; declines (returns false) at the
// first thing outside it, leaving the text to the general reader. The subset: lines indented
// by spaces; blank and comment-only lines; block mappings whose keys are plain ([A-Za-z0-9_./]
// then [A-Za-z0-9_./-]*) or double-quoted; block sequences ("- " items, an item may start a
// mapping); values that are [] or {}, double-quoted texts with the writer's escapes, or plain
// scalars that end at the line's end and hold no ": " or " #". No tabs, carriage returns,
// non-ASCII bytes, document markers, directives, anchors, aliases, tags or flow collections.
class BlockReader {
 public:
  BlockReader(std::string_view text, const ParseOptions& options) : options_(options) {
    Split(text);
  }

  std::optional<Value> Read() {
    if (!ok_ || lines_.empty() || lines_[0].indent != 0) return std::nullopt;
    Value::Map root;
    if (!ReadMap(0, 1, root) || pos_ != lines_.size()) return std::nullopt;
    return Value(std::move(root));
  }

 private:
  struct Line {
    size_t indent;
    std::string_view body;  // after the indentation, never empty
  };

  void Split(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
      for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {  // tabs, carriage returns, controls, non-ASCII
          ok_ = false;
          return;
        }
      }
      size_t indent = line.find_first_not_of(' ');
      if (indent == std::string_view::npos) continue;  // blank
      std::string_view body = line.substr(indent);
      if (body[0] == '#') continue;  // a comment line
      if (body[0] == '%' || body.substr(0, 3) == "---" || body.substr(0, 3) == "...") {
        ok_ = false;
        return;
      }
      lines_.push_back(Line{indent, body});
    }
  }

  bool Count() { return ++nodes_ <= options_.max_nodes; }

  // True for a text that stands as a plain scalar on one line with the same text: no
  // indicator first (a sign only before a digit or '.'), no ": " or " #", no space or ':' last,
  // and no document marker.
  static bool PlainText(std::string_view s) {
    char c = s[0];
    if (std::string_view("?:,[]{}#&*!|>'\"%@`~ ").find(c) != std::string_view::npos) {
      return false;
    }
    if ((c == '-' || c == '+') && (s.size() < 2 || !(IsDigit(s[1]) || s[1] == '.'))) return false;
    if (s.back() == ' ' || s.back() == ':' || s.substr(0, 3) == "..." || s.substr(0, 3) == "---") {
      return false;
    }
    return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
  }

  // A double-quoted text at the start of s; sets *used to the characters taken.
  static bool Quoted(std::string_view s, std::string& out, size_t* used) {
    out.clear();
    size_t i = 1;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        *used = i + 1;
        return true;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '0':
          out.push_back('\0');
          break;
        case 'x': {
          if (i + 2 > s.size()) return false;
          int v = 0;
          for (size_t k = i; k < i + 2; ++k) {
            char h = s[k];
            int d = IsDigit(h)               ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + d;
          }
          if (v >= 0x80) return false;
          out.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        default:
          return false;
      }
    }
    return false;  // unterminated on this line
  }

  // "key:" or "key: rest" at the start of body; rest is empty after a bare "key:".
  bool Key(std::string_view body, std::string& key, std::string_view& rest) {
    size_t i = 0;
    if (body[0] == '"') {
      if (!Quoted(body, key, &i)) return false;
    } else {
      // A plain key ends at the first ": " (or a ':' ending the line).
      size_t colon = body.find(": ");
      if (colon == std::string_view::npos) {
        if (body.back() != ':') return false;
        colon = body.size() - 1;
      }
      std::string_view k = body.substr(0, colon);
      if (k.empty() || !PlainText(k)) return false;
      key.assign(k);
      i = colon;
    }
    if (i >= body.size() || body[i] != ':') return false;
    ++i;
    if (i == body.size()) {
      rest = {};
      return true;
    }
    if (body[i] != ' ' || i + 1 >= body.size() || body[i + 1] == ' ') return false;
    rest = body.substr(i + 1);
    return true;
  }

  // A value written on its key's (or item's) line, inside depth nested collections.
  bool Scalar(std::string_view s, size_t depth, Value& out) {
    if (!Count()) return false;
    if ((s == "[]" || s == "{}") && depth >= options_.max_depth) return false;
    if (s == "[]") {
      out = Value(Value::List{});
      return true;
    }
    if (s == "{}") {
      out = Value(Value::Map{});
      return true;
    }
    if (s[0] == '"') {
      std::string text;
      size_t used = 0;
      if (!Quoted(s, text, &used) || used != s.size()) return false;
      out = Value(std::move(text));
      return true;
    }
    if (s != "~" && !PlainText(s)) return false;
    out = ResolvePlainScalar(s);
    return true;
  }

  // The value after "key:" (rest empty) or "- " at indentation indent: a nested block on the
  // following lines, or null.
  bool Nested(size_t indent, size_t depth, Value& out) {
    if (pos_ < lines_.size() && lines_[pos_].indent > indent) {
      if (depth >= options_.max_depth) return false;
      const Line& next = lines_[pos_];
      if (next.body[0] == '-' && (next.body.size() == 1 || next.body[1] == ' ')) {
        Value::List list;
        if (!ReadSeq(next.indent, depth + 1, list)) return false;
        out = Value(std::move(list));
      } else {
        Value::Map map;
        if (!ReadMap(next.indent, depth + 1, map)) return false;
        out = Value(std::move(map));
      }
      return true;
    }
    // A sequence at the key's own indentation is valid YAML, but not the writer's form.
    if (pos_ < lines_.size() && lines_[pos_].indent == indent && lines_[pos_].body[0] == '-') {
      return false;
    }
    if (!Count()) return false;
    out = Value();
    return true;
  }

  // The entries of a mapping whose keys stand at indent (the current line is its first).
  bool ReadMap(size_t indent, size_t depth, Value::Map& map) {
    if (!Count()) return false;
    std::string key;
    std::string_view rest;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent) {
      if (!Key(lines_[pos_].body, key, rest) || !Count()) return false;
      // The tree writer puts keys in the map's order, so a key usually goes last: past the
      // last key it is new, and needs no search.
      const bool last = map.empty() || map.key_comp()(map.rbegin()->first, key);
      // A merge, a repeated key and a plain null key are left to the general reader.
      if (key == "<<" || (!last && map.count(key) != 0)) return false;
      if (lines_[pos_].body[0] != '"' && IsNullText(key)) return false;
      ++pos_;
      Value v;
      if (rest.empty()) {
        if (!Nested(indent, depth, v)) return false;
      } else {
        if (!Scalar(rest, depth, v)) return false;
        if (pos_ < lines_.size() && lines_[pos_].indent > indent) return false;  // continued
      }
      if (last) {
        map.emplace_hint(map.end(), std::move(key), std::move(v));
      } else {
        map.emplace(std::move(key), std::move(v));
      }
    }
    return pos_ == lines_.size() || lines_[pos_].indent < indent;
  }

  // The items of a sequence whose "- " stand at indent.
  bool ReadSeq(size_t indent, size_t depth, Value::List& list) {
    if (!Count()) return false;
    while (pos_ < lines_.size() && lines_[pos_].indent == indent) {
      std::string_view body = lines_[pos_].body;
      if (body.size() < 3 || body[0] != '-' || body[1] != ' ' || body[2] == ' ') return false;
      std::string_view item = body.substr(2);
      if (item[0] == '-' && (item.size() == 1 || item[1] == ' ')) {
        // A sequence that starts on the item's line; its items stand two columns further in.
        if (depth >= options_.max_depth) return false;
        lines_[pos_] = Line{indent + 2, item};
        Value::List inner;
        if (!ReadSeq(indent + 2, depth + 1, inner)) return false;
        list.push_back(Value(std::move(inner)));
        continue;
      }
      std::string key;
      std::string_view rest;
      if (Key(item, key, rest)) {
        // A mapping that starts on the item's line; its keys stand two columns further in.
        if (depth >= options_.max_depth) return false;
        lines_[pos_] = Line{indent + 2, item};
        Value::Map map;
        if (!ReadMap(indent + 2, depth + 1, map)) return false;
        list.push_back(Value(std::move(map)));
        continue;
      }
      ++pos_;
      Value v;
      if (!Scalar(item, depth, v)) return false;
      if (pos_ < lines_.size() && lines_[pos_].indent > indent) return false;  // continued
      list.push_back(std::move(v));
    }
    return pos_ == lines_.size() || lines_[pos_].indent < indent;
  }

  const ParseOptions& options_;
  std::vector<Line> lines_;
  size_t pos_ = 0;
  size_t nodes_ = 0;
  bool ok_ = true;
};

}  // namespace

std::optional<std::optional<Value>> internal::ParseBlockSubset(std::string_view text,
                                                               const ParseOptions& options) {
  BlockReader reader(text, options);
  std::optional<Value> v = reader.Read();
  if (!v) return std::nullopt;
  return std::optional<Value>(std::move(v));
}

std::optional<Value> ParseYAML(std::string_view text, const ParseOptions& options) {
  if (auto v = internal::ParseBlockSubset(text, options)) return std::move(*v);
  return internal::ParseGeneral(text, options);
}

}  // namespace dovretan::gitops
