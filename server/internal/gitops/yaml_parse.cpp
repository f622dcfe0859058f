#include "server/internal/gitops/yaml_parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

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
    int d = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) return IntResult::kNotInt;
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec != std::errc() || ptr != body.data() + body.size()) return IntResult::kOverflow;
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return IntResult::kOverflow;
    *out = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return IntResult::kOverflow;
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
    if (e != std::string::npos) big = norm[e + 1] != '-';
    else big = true;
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
    if (it == anchors_.end()) throw ParseError(mark, "alias refers to an unfinished or unknown node");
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
      throw ParseError(mark, "document has more than " + std::to_string(options_.max_nodes) +
                                 " values");
    }
  }

  void Open(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
    if (ExpectingKey()) throw ParseError(mark, "mapping key must be a text");
    if (frames_.size() >= options_.max_depth) {
      throw ParseError(mark, "nesting deeper than " + std::to_string(options_.max_depth) + " levels");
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

std::optional<Value> ParseYAML(std::string_view text, const ParseOptions& options) {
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

}  // namespace dovretan::gitops
