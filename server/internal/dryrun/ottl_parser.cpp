// Lexer, parser and expression nodes of the transformation language.
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/hash.h"
#include "server/internal/dryrun/ottl_internal.h"

namespace dovretan::dryrun::ottl {

// ---- value helpers ----

void EvalFail(std::string msg) { throw Error::InvalidArgument(std::move(msg)); }

// Nil is the variant's first alternative, so a default-constructed Value is nil. The index-based
// switches below rely on the same order of alternatives and must change together with it.
bool IsNil(const Value& v) { return v.index() == 0; }

// Gives the kind name used in error messages. kNames is indexed by the variant index, so its order
// has to follow the alternatives of Value.
std::string_view TypeName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "nil",    "string",        "bool",        "int64",     "float64",
      "[]byte", "pcommon.Slice", "pcommon.Map", "time.Time", "time.Duration"};
  // Ids come first because kNames ends at index 9 and an id has index 10. Their name also depends
  // on the length: 16 bytes read as a trace id, any other length as a span id.
  if (auto* id = std::get_if<IdValue>(&v))
    return id->bytes.size() == 16 ? "pcommon.TraceID" : "pcommon.SpanID";
  return kNames[v.index()];
}

// Writes the shortest digits that read back as the same double, without an exponent: 1.0 gives
// "1", 0.1 gives "0.1" and 1e21 gives "1" followed by 21 zeros.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones have over 300 zeros after it. A shorter buffer would make to_chars fail, and its
  // result is not checked.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::optional<std::string> StringLike(const Value& v) {
  switch (v.index()) {
    case 0:
      return std::nullopt;
    case 1:
      return std::get<std::string>(v);
    case 2:
      return std::get<bool>(v) ? "true" : "false";
    case 3:
      return std::to_string(std::get<int64_t>(v));
    case 4:
      return FormatFloat(std::get<double>(v));
    case 5:
      return HexEncode(std::get<pdata::Bytes>(v).data);
    case 6:
    case 7:
      // Nested values go through ToPdata first, so lists and maps share one JSON path.
      return pdata::ToPlainJson(ToPdata(v)).dump();
    case 8:
      return std::to_string(std::get<TimeValue>(v).unix_nano);
    case 9:
      return std::to_string(std::get<DurationValue>(v).ns);
    case 10: {
      // A fixed-size byte array marshals as a JSON array of numbers, not as hex.
      std::string out = "[";
      // The bytes are read as unsigned so that 0xFF prints as 255 and not as -1. An id starting 01
      // FF gives "[1,255,...".
      for (unsigned char b : std::get<IdValue>(v).bytes) {
        if (out.size() > 1) out += ',';
        out += std::to_string(b);
      }
      return out + "]";
    }
  }
  return std::nullopt;
}

// Stores a language value as telemetry data. Times and durations become plain int64 nanoseconds
// and ids become bytes, so FromPdata does not restore those three kinds: a time put into a list or
// map literal reads back as an int64.
pdata::Value ToPdata(const Value& v) {
  switch (v.index()) {
    case 0:
      return pdata::Value{};
    case 1:
      return pdata::Value(std::get<std::string>(v));
    case 2:
      return pdata::Value(std::get<bool>(v));
    case 3:
      return pdata::Value(std::get<int64_t>(v));
    case 4:
      return pdata::Value(std::get<double>(v));
    case 5:
      return pdata::Value(std::get<pdata::Bytes>(v));
    case 6:
      return pdata::Value(std::get<pdata::Array>(v));
    case 7:
      return pdata::Value(std::get<pdata::Map>(v));
    case 8:
      return pdata::Value(std::get<TimeValue>(v).unix_nano);
    case 9:
      return pdata::Value(std::get<DurationValue>(v).ns);
    case 10:
      return pdata::Value(pdata::Bytes{std::get<IdValue>(v).bytes});
  }
  return pdata::Value{};
}

// Copies the stored value out, including whole lists and maps, so the result stays valid when the
// record is edited later. An empty value becomes nil.
Value FromPdata(const pdata::Value& v) {
  switch (v.type()) {
    case pdata::Value::Type::kEmpty:
      return Value{};
    case pdata::Value::Type::kStr:
      return std::get<std::string>(v.v);
    case pdata::Value::Type::kBool:
      return std::get<bool>(v.v);
    case pdata::Value::Type::kInt:
      return std::get<int64_t>(v.v);
    case pdata::Value::Type::kDouble:
      return std::get<double>(v.v);
    case pdata::Value::Type::kBytes:
      return std::get<pdata::Bytes>(v.v);
    case pdata::Value::Type::kSlice:
      return std::get<pdata::Array>(v.v);
    case pdata::Value::Type::kMap:
      return std::get<pdata::Map>(v.v);
  }
  return Value{};
}

// Comparison with the language's cross-type rules: nil equals only nil (so nil == nil, nil <= nil
// and nil >= nil hold); ints and doubles compare numerically; texts, bytes, bools (false < true),
// times and durations compare among themselves; lists, maps and ids only for (in)equality (an id
// never equals bytes); values of
// unrelated kinds are unequal and never ordered.
std::optional<bool> CompareValues(const Value& a, const Value& b, std::string_view op) {
  // Turns a three-way result into the answer for op. Any text other than the five tested here is
  // treated as ">=", so callers must pass one of the six operators.
  auto ordered = [&](auto cmp) -> bool {  // cmp < 0, == 0, > 0
    if (op == "==") return cmp == 0;
    if (op == "!=") return cmp != 0;
    if (op == "<") return cmp < 0;
    if (op == "<=") return cmp <= 0;
    if (op == ">") return cmp > 0;
    return cmp >= 0;
  };
  // For pairs that have no order: "<", "<=", ">" and ">=" are false whichever way the operands
  // stand.
  auto eq_only = [&](bool equal) -> bool {
    if (op == "==") return equal;
    if (op == "!=") return !equal;
    return false;
  };
  auto num = [](const Value& v, double& out) {
    if (auto* i = std::get_if<int64_t>(&v)) {
      out = double(*i);
      return true;
    }
    if (auto* d = std::get_if<double>(&v)) {
      out = *d;
      return true;
    }
    return false;
  };
  if (IsNil(a) && IsNil(b)) return ordered(0);
  if (IsNil(a) || IsNil(b)) return eq_only(false);
  // Two ints are compared as ints, before the double path. Above 2^53 a double cannot hold every
  // int, so 9007199254740993 and 9007199254740992 would compare equal there.
  if (a.index() == 3 && b.index() == 3) {
    int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
    return ordered(x < y ? -1 : (x > y ? 1 : 0));
  }
  double x, y;
  // Reached for numeric pairs with at least one double. The int side is converted, so 1 == 1.0
  // holds.
  if (num(a, x) && num(b, y)) {
    // NaN must be caught here: both tests in the next line would be false for it and it would come
    // out equal to every number.
    if (std::isnan(x) || std::isnan(y)) return op == "!=";
    return ordered(x < y ? -1 : (x > y ? 1 : 0));
  }
  // From here on both sides have the same kind, which the std::get calls on b below depend on.
  if (a.index() != b.index()) return eq_only(false);
  switch (a.index()) {
    case 1:
      // Texts are ordered by their bytes, without locale or case folding: "Z" sorts before "a".
      return ordered(std::get<std::string>(a).compare(std::get<std::string>(b)));
    case 2:
      return ordered(int(std::get<bool>(a)) - int(std::get<bool>(b)));
    case 5:
      return ordered(std::get<pdata::Bytes>(a).data.compare(std::get<pdata::Bytes>(b).data));
    case 6:
      return eq_only(std::get<pdata::Array>(a) == std::get<pdata::Array>(b));
    case 7:
      return eq_only(std::get<pdata::Map>(a) == std::get<pdata::Map>(b));
    case 8: {
      int64_t p = std::get<TimeValue>(a).unix_nano, q = std::get<TimeValue>(b).unix_nano;
      return ordered(p < q ? -1 : (p > q ? 1 : 0));
    }
    case 9: {
      int64_t p = std::get<DurationValue>(a).ns, q = std::get<DurationValue>(b).ns;
      return ordered(p < q ? -1 : (p > q ? 1 : 0));
    }
    case 10:
      return eq_only(std::get<IdValue>(a) == std::get<IdValue>(b));
  }
  return eq_only(false);
}

// A literal key is returned without evaluation. A computed key is evaluated against ctx on each
// call, so its kind can only be checked here and not while parsing.
std::variant<std::string, int64_t> ResolveKey(const Key& key, EvalContext& ctx) {
  if (!key.expr) {
    if (key.is_int) return key.index;
    return key.str;
  }
  Value v = key.expr->Eval(ctx);
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  EvalFail("invalid key type " + std::string(TypeName(v)) + ": keys must be string or int64");
}

// Walks the keys from left to right, replacing v by the element found at each step. For {"a": [5,
// 6]} with keys "a" and 1, v becomes the list and then 6. With no keys v is returned unchanged.
Value ApplyKeys(Value v, const std::vector<Key>& keys, EvalContext& ctx) {
  for (const Key& key : keys) {
    // The key is resolved before the nil test, so a key of the wrong kind fails even when there is
    // nothing left to index.
    auto k = ResolveKey(key, ctx);
    if (IsNil(v)) return Value{};
    if (auto* s = std::get_if<std::string>(&k)) {
      auto* m = std::get_if<pdata::Map>(&v);
      if (!m) EvalFail("type " + std::string(TypeName(v)) + " does not support string indexing");
      const pdata::Value* e = m->Find(*s);
      // A missing map entry ends the walk with nil and leaves the remaining keys unevaluated. A
      // list position outside the bounds, below, throws instead.
      if (!e) return Value{};
      // e points into the map held by v, so the element is copied out before v is overwritten.
      Value next = FromPdata(*e);
      v = std::move(next);
    } else {
      int64_t i = std::get<int64_t>(k);
      auto* a = std::get_if<pdata::Array>(&v);
      if (!a) EvalFail("type " + std::string(TypeName(v)) + " does not support int indexing");
      // Negative positions do not count from the end. A list of 3 accepts 0 to 2.
      if (i < 0 || i >= int64_t(a->size()))
        EvalFail("index " + std::to_string(i) + " out of bounds");
      Value next = FromPdata((*a)[size_t(i)]);
      v = std::move(next);
    }
  }
  return v;
}

namespace {

// ---- expression nodes ----

class Literal : public Expr {
 public:
  explicit Literal(Value v) : v_(std::move(v)) {}
  Value Eval(EvalContext&) const override { return v_; }
  // The pointer is to this node's own value and is valid as long as the node lives.
  const Value* Constant() const override { return &v_; }

 private:
  Value v_;
};

// A list with at least one item that is not constant. ParseList replaces fully constant lists by a
// Literal, so this node leaves Constant() at its default of nullptr.
class ListExpr : public Expr {
 public:
  std::vector<ExprPtr> items;
  Value Eval(EvalContext& ctx) const override {
    pdata::Array out;
    out.reserve(items.size());
    // Items are evaluated in source order on every Eval, and an item that throws abandons the
    // whole list.
    for (const auto& e : items) out.push_back(ToPdata(e->Eval(ctx)));
    return out;
  }
};

// Builds a fresh map on each Eval. It offers no Constant() even when its values are literals, so a
// list that contains a map literal is not folded either.
class MapExpr : public Expr {
 public:
  std::vector<std::pair<std::string, ExprPtr>> items;
  Value Eval(EvalContext& ctx) const override {
    pdata::Map out;
    for (const auto& [k, e] : items) out.Put(k, ToPdata(e->Eval(ctx)));
    return out;
  }
};

class NotExpr : public Expr {
 public:
  ExprPtr inner;
  Value Eval(EvalContext& ctx) const override {
    Value v = inner->Eval(ctx);
    auto* b = std::get_if<bool>(&v);
    // There is no truthiness: nil, 0 and an empty text are errors here, not false.
    if (!b) EvalFail("not: expected a boolean, got " + std::string(TypeName(v)));
    return !*b;
  }
};

// Joins two or more terms with one operator. A run such as "x or y or z" becomes a single node
// with three terms, so long runs do not deepen the tree.
class LogicExpr : public Expr {
 public:
  bool is_and = false;
  std::vector<ExprPtr> terms;
  Value Eval(EvalContext& ctx) const override {
    for (const auto& t : terms) {
      Value v = t->Eval(ctx);
      auto* b = std::get_if<bool>(&v);
      if (!b)
        EvalFail(std::string(is_and ? "and" : "or") + ": expected a boolean, got " +
                 std::string(TypeName(v)));
      // The first deciding term ends the evaluation. Later terms are not run, so an error in them
      // does not surface: in "false and X", X is not evaluated.
      if (is_and && !*b) return false;
      if (!is_and && *b) return true;
    }
    // No term decided the result: for "and" all were true, for "or" all were false, which in both
    // cases equals is_and.
    return is_and;
  }
};

class CompareExpr : public Expr {
 public:
  std::string op;
  ExprPtr lhs, rhs;
  Value Eval(EvalContext& ctx) const override {
    Value a = lhs->Eval(ctx);
    Value b = rhs->Eval(ctx);
    // CompareValues gives a value on every path, so the optional can be dereferenced. Both sides
    // are evaluated first, which means an error in either one surfaces.
    return *CompareValues(a, b, op);
  }
};

class MathExpr : public Expr {
 public:
  char op = '+';
  ExprPtr lhs, rhs;
  Value Eval(EvalContext& ctx) const override {
    Value a = lhs->Eval(ctx);
    Value b = rhs->Eval(ctx);
    return Apply(op, a, b);
  }

  // Picks the rule by operand kinds: two ints stay int, a mix with a double becomes double, then
  // times and durations. Any other pair, such as two texts or an int and a duration, fails.
  static Value Apply(char op, const Value& a, const Value& b) {
    // Declared to return Value so that branches can write "return fail()", though EvalFail throws
    // and nothing is returned.
    auto fail = [&]() -> Value {
      EvalFail("unsupported math operation '" + std::string(1, op) + "' on " +
               std::string(TypeName(a)) + " and " + std::string(TypeName(b)));
    };
    if (a.index() == 3 && b.index() == 3) {
      int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
      switch (op) {
        case '+':
          // Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined
          // behaviour: INT64_MAX + 1 gives INT64_MIN.
          return int64_t(uint64_t(x) + uint64_t(y));
        case '-':
          return int64_t(uint64_t(x) - uint64_t(y));
        case '*':
          return int64_t(uint64_t(x) * uint64_t(y));
        default:
          if (y == 0) EvalFail("attempted to divide by 0");
          // This quotient does not fit an int64 and the division itself would be undefined
          // behaviour, so the wrapped result, x, is returned directly.
          if (x == INT64_MIN && y == -1) return x;
          // Integer division truncates towards zero: 7 / 2 is 3 and -7 / 2 is -3. With a double on
          // either side the branch below gives 3.5.
          return x / y;
      }
    }
    auto num = [](const Value& v, double& out) {
      if (auto* i = std::get_if<int64_t>(&v)) return out = double(*i), true;
      if (auto* d = std::get_if<double>(&v)) return out = *d, true;
      return false;
    };
    double x, y;
    if (num(a, x) && num(b, y)) {
      switch (op) {
        case '+':
          return x + y;
        case '-':
          return x - y;
        case '*':
          return x * y;
        default:
          // Division by zero is an error for doubles too and does not yield an infinity. The test
          // also matches -0.0.
          if (y == 0) EvalFail("attempted to divide by 0");
          return x / y;
      }
    }
    // Times and durations are int64 nanoseconds; a result outside that range fails.
    auto sum = [](int64_t x, int64_t y, char op, const char* what) {
      int64_t out = 0;
      if (op == '+' ? __builtin_add_overflow(x, y, &out) : __builtin_sub_overflow(x, y, &out))
        EvalFail(std::string(what) + " out of range");
      return out;
    };
    // Time plus or minus a duration gives a time, and time minus time gives a duration. Adding two
    // times fails.
    if (auto* t = std::get_if<TimeValue>(&a)) {
      if (auto* d = std::get_if<DurationValue>(&b); d && (op == '+' || op == '-'))
        return TimeValue{sum(t->unix_nano, d->ns, op, "time")};
      if (auto* t2 = std::get_if<TimeValue>(&b); t2 && op == '-')
        return DurationValue{sum(t->unix_nano, t2->unix_nano, op, "duration")};
      return fail();
    }
    if (auto* d = std::get_if<DurationValue>(&a)) {
      if (auto* d2 = std::get_if<DurationValue>(&b); d2 && (op == '+' || op == '-'))
        return DurationValue{sum(d->ns, d2->ns, op, "duration")};
      // Addition works with the duration first as well, but a duration minus a time has no meaning
      // and falls through to fail().
      if (auto* t = std::get_if<TimeValue>(&b); t && op == '+')
        return TimeValue{sum(t->unix_nano, d->ns, op, "time")};
      return fail();
    }
    return fail();
  }
};

class NegExpr : public Expr {
 public:
  ExprPtr inner;
  Value Eval(EvalContext& ctx) const override {
    Value v = inner->Eval(ctx);
    // Negating through unsigned lets INT64_MIN wrap to itself without undefined behaviour.
    // Durations, below, refuse that value instead.
    if (auto* i = std::get_if<int64_t>(&v)) return int64_t(0 - uint64_t(*i));
    if (auto* d = std::get_if<double>(&v)) return -*d;
    if (auto* du = std::get_if<DurationValue>(&v)) {
      if (du->ns == INT64_MIN) EvalFail("duration out of range");
      return DurationValue{-du->ns};
    }
    EvalFail("cannot negate " + std::string(TypeName(v)));
  }
};

class CallExpr : public Expr {
 public:
  // fn may refer to args, so args has to live in the same node and stay put. It is declared before
  // fn, which means fn is destroyed first.
  BoundArgs args;
  Fn fn;
  std::vector<Key> keys;
  Value Eval(EvalContext& ctx) const override {
    if (keys.empty()) return fn(ctx);
    // Keys written after a converter call index its result, so the call is made in full before the
    // first key is resolved.
    return ApplyKeys(fn(ctx), keys, ctx);
  }
};

// A converter name written without a call (an argument of kind kFunction).
class FuncRefExpr : public Expr {
 public:
  std::string name;
  Value Eval(EvalContext&) const override { EvalFail("function " + name + " used as a value"); }
};

// ---- lexer ----

enum class Tok { kEnd, kIdent, kString, kInt, kFloat, kBytes, kPunct };

// kind tells which of the other fields hold data. Numbers also keep their source spelling in text,
// for messages.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, punctuation, or the decoded string literal
  // Zero-based byte offset into the source text. For the end token it is the length of the text.
  size_t pos = 0;
  int64_t int_value = 0;
  double float_value = 0;
};

// Reports a one-based byte column: offset 0 prints as "1:1: ". The line part is fixed at 1, so a
// newline in the text merely counts as one more column.
[[noreturn]] void SyntaxFail(size_t pos, const std::string& msg) {
  throw Error::InvalidArgument("1:" + std::to_string(pos + 1) + ": " + msg);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // The unsafe macro does not validate cp. LexEscape has already refused surrogates and values
  // above 0x10FFFF.
  U8_APPEND_UNSAFE(buf, n, cp);
  out.append(buf, size_t(n));
}

// Reads the escape sequence after a backslash at s[i] (i past the backslash) into val; returns the
// index after it. `start` is the literal's position for error messages.
size_t LexEscape(std::string_view s, size_t i, size_t start, std::string& val) {
  // Escapes that stand for one character: the letter, then the character.
  static constexpr std::string_view kSingle[] = {"a\a", "b\b", "f\f",  "n\n",  "r\r",
                                                 "t\t", "v\v", "\\\\", "\"\"", "''"};
  // The caller guarantees that a character follows the backslash.
  char e = s[i++];
  for (std::string_view single : kSingle) {
    if (single[0] == e) {
      val.push_back(single[1]);
      return i;
    }
  }
  switch (e) {
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      std::optional<std::string> raw;
      // The length is tested first because substr would quietly shorten a sequence cut off by the
      // end of the text.
      if (i + n <= s.size()) raw = HexDecode(s.substr(i, n));
      if (!raw) SyntaxFail(start, "invalid escape in string literal");
      uint32_t cp = 0;
      for (char byte : *raw) cp = (cp << 8) | uint8_t(byte);
      if (e == 'x')
        val.push_back(char(cp));
      else if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        SyntaxFail(start, "invalid escape in string literal");
      else
        AppendUtf8(val, cp);
      return i + n;
    }
    default:
      if (e >= '0' && e <= '7' && i + 1 < s.size()) {
        // Octal escapes need exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A. The
        // largest is \377, or 255; \400 would be 256 and is refused.
        int v = (e - '0') * 64 + (s[i] - '0') * 8 + (s[i + 1] - '0');
        if (s[i] < '0' || s[i] > '7' || s[i + 1] < '0' || s[i + 1] > '7' || v > 255)
          SyntaxFail(start, "invalid escape in string literal");
        val.push_back(char(v));
        return i + 2;
      }
      SyntaxFail(start, std::string("invalid escape \\") + e + " in string literal");
  }
}

// A double-quoted text literal starting at s[t.pos]; returns the index after it.
size_t LexString(std::string_view s, Token& t) {
  // Skips the opening quote. A quote inside the text has to be escaped, and LexEscape consumes it
  // so that it does not end the literal; raw newlines are kept as they are.
  size_t i = t.pos + 1;
  std::string val;
  while (i < s.size()) {
    char d = s[i++];
    if (d == '"') {
      t.kind = Tok::kString;
      t.text = std::move(val);
      return i;
    }
    if (d != '\\') {
      val.push_back(d);
      continue;
    }
    // A backslash as the last character has nothing to escape, so it is reported as an
    // unterminated literal.
    if (i >= s.size()) break;
    i = LexEscape(s, i, t.pos, val);
  }
  SyntaxFail(t.pos, "unterminated string literal");
}

// A bytes literal "0x…" (an even number of hex digits) starting at s[t.pos].
size_t LexBytes(std::string_view s, Token& t) {
  // Skips the two-character prefix, which Lex has already checked.
  size_t j = t.pos + 2;
  while (j < s.size() && std::isxdigit(uint8_t(s[j]))) ++j;
  std::string_view hex = s.substr(t.pos + 2, j - t.pos - 2);
  std::optional<std::string> bytes;
  // The prefix alone, without digits, is refused and does not stand for empty bytes.
  if (!hex.empty()) bytes = HexDecode(hex);
  if (!bytes) SyntaxFail(t.pos, "invalid bytes literal");
  t.kind = Tok::kBytes;
  t.text = std::move(*bytes);
  return j;
}

// The cast matters for bytes from 0x80 up: a negative char passed to isalnum is undefined
// behaviour.
bool IsIdentChar(char c) { return std::isalnum(uint8_t(c)) || c == '_'; }

// An integer or float literal starting at s[t.pos].
size_t LexNumber(std::string_view s, Token& t) {
  size_t i = t.pos;
  size_t j = i;
  bool is_float = false;
  while (j < s.size() && std::isdigit(uint8_t(s[j]))) ++j;
  // A point alone makes the number a float, so "5." is 5.0 and not the int 5.
  if (j < s.size() && s[j] == '.') {
    is_float = true;
    ++j;
    while (j < s.size() && std::isdigit(uint8_t(s[j]))) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // The exponent is taken only when a digit follows, as in "2.5e-3". For "1e" the scan stays
    // before the "e", and the identifier check below then refuses the literal.
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && std::isdigit(uint8_t(s[k]))) {
      is_float = true;
      j = k;
      while (j < s.size() && std::isdigit(uint8_t(s[j]))) ++j;
    }
  }
  std::string num(s.substr(i, j - i));
  // A letter, digit or underscore directly after the number is an error, so "10ms" is not split
  // into a number and a name.
  if (j < s.size() && IsIdentChar(s[j])) SyntaxFail(i, "invalid number \"" + num + s[j] + "\"");
  if (is_float) {
    t.kind = Tok::kFloat;
    t.float_value = std::strtod(num.c_str(), nullptr);
  } else {
    t.kind = Tok::kInt;
    // Literals are decimal, leading zeros included, and can be at most 9223372036854775807. A sign
    // is a separate token that ParseUnary handles.
    auto res = std::from_chars(num.data(), num.data() + num.size(), t.int_value);
    if (res.ec != std::errc()) SyntaxFail(i, "integer literal out of range");
  }
  t.text = std::move(num);
  return j;
}

// An operator or punctuation mark starting at s[t.pos].
size_t LexPunct(std::string_view s, Token& t) {
  static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">="};
  size_t i = t.pos;
  char c = s[i];
  t.kind = Tok::kPunct;
  // Two-character operators are tried first. Otherwise "<=" would be read as "<" and "=", and "=="
  // as two named-argument signs.
  for (auto p : kTwo) {
    if (s.substr(i, 2) == p) {
      t.text = std::string(p);
      return i + 2;
    }
  }
  // strchr also matches the terminator of its own list, so a zero byte in the text needs the
  // separate test. A lone "!" is refused here, since it is only known as part of "!=".
  if (std::strchr("()[]{},.:=<>+-*/", c) == nullptr || c == '\0')
    SyntaxFail(i, std::string("unexpected character '") + c + "'");
  t.text = std::string(1, c);
  return i + 1;
}

// Splits the whole text before parsing starts. The first character picks the scanner, and each
// scanner returns the index after its token.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (c == '"') {
      i = LexString(s, t);
    } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      i = LexBytes(s, t);
    } else if (std::isdigit(uint8_t(c)) ||
               (c == '.' && i + 1 < s.size() && std::isdigit(uint8_t(s[i + 1])))) {
      i = LexNumber(s, t);
    } else if (std::isalpha(uint8_t(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.kind = Tok::kIdent;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else {
      i = LexPunct(s, t);
    }
    out.push_back(std::move(t));
  }
  // The closing end token means the vector is never empty, which the parser's lookahead depends
  // on.
  Token end;
  end.pos = s.size();
  out.push_back(end);
  return out;
}

// Case separates the two kinds of function names: the parser reads an upper-case start as a
// converter or enum symbol and any other start as an editor or path.
bool IsUpperStart(const std::string& s) { return !s.empty() && std::isupper(uint8_t(s[0])); }

// Accepts upper-case letters, digits and underscores, starting with a letter. A converter name
// such as SHA256 has that shape too, so callers check the function table first.
bool IsEnumName(const std::string& s) {
  if (s.empty() || !std::isupper(uint8_t(s[0]))) return false;
  for (char c : s)
    if (!(std::isupper(uint8_t(c)) || std::isdigit(uint8_t(c)) || c == '_')) return false;
  return true;
}

// ---- parser ----

class Parser {
 public:
  // All tokens are read here and toks_ is not changed afterwards, so the references that the parse
  // methods take from Peek and Next stay valid while pos_ moves.
  Parser(std::string_view text, ContextKind kind) : toks_(Lex(text)), kind_(kind) {}

  ExprPtr ParseStatementEditor() {
    const Token& t = Peek();
    if (t.kind != Tok::kIdent || IsUpperStart(t.text) || Peek(1).text != "(")
      SyntaxFail(t.pos, "a statement must start with an editor call, got \"" + t.text + "\"");
    // t still refers to the name after Next has moved on, so its position can be used for the
    // errors below. ParseCall starts at the opening parenthesis.
    std::string name = Next().text;
    const FunctionSpec* spec = LookupFunction(name);
    if (!spec) SyntaxFail(t.pos, "undefined function \"" + name + "\"");
    if (!spec->editor) SyntaxFail(t.pos, "\"" + name + "\" is a converter, not an editor");
    return ParseCall(*spec, t.pos);
  }

  // A condition: a where clause or a filter condition.
  ExprPtr ParseBool() { return ParseBooleanTerm(&Parser::ParseOr); }

  bool AtKeyword(std::string_view kw) const {
    // The kind is checked as well, so a text literal "and" is not taken for the keyword.
    return Peek().kind == Tok::kIdent && Peek().text == kw;
  }
  void ExpectKeyword(std::string_view kw) {
    if (!AtKeyword(kw)) SyntaxFail(Peek().pos, "expected \"" + std::string(kw) + "\"");
    Next();
  }
  void ExpectEnd() {
    if (Peek().kind != Tok::kEnd)
      SyntaxFail(Peek().pos, "unexpected token \"" + Peek().text + "\"");
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    // Looking past the end gives the end token, so callers can peek ahead without testing the
    // length.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  const Token& Next() {
    const Token& t = toks_[pos_];
    // The end token is not consumed, and repeated calls at the end keep returning it.
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool AtPunct(std::string_view p) const { return Peek().kind == Tok::kPunct && Peek().text == p; }
  void Expect(std::string_view p) {
    if (!AtPunct(p)) {
      const Token& t = Peek();
      SyntaxFail(t.pos,
                 "expected \"" + std::string(p) + "\", got " +
                     (t.kind == Tok::kEnd ? std::string("end of input") : "\"" + t.text + "\""));
    }
    Next();
  }

  // A term of a condition: a comparison, a boolean literal, a converter call, or such terms joined
  // by "and", "or" and "not". A bare path or any other value is not a condition.
  static bool IsBooleanTerm(const Expr& e) {
    // A call is accepted by its node type alone, because its result kind is not known while
    // parsing. Evaluation checks that it is a bool. Parentheses add no node, so "(a == b)" passes
    // as the comparison inside.
    if (dynamic_cast<const CompareExpr*>(&e) || dynamic_cast<const LogicExpr*>(&e) ||
        dynamic_cast<const NotExpr*>(&e) || dynamic_cast<const CallExpr*>(&e))
      return true;
    const Value* constant = dynamic_cast<const Literal*>(&e) ? e.Constant() : nullptr;
    return constant && std::holds_alternative<bool>(*constant);
  }

  // Fails unless e, which starts at token tok_index, is a boolean term.
  void RequireBooleanTerm(const Expr& e, size_t tok_index) const {
    if (IsBooleanTerm(e)) return;
    const Token& t = toks_[tok_index];
    SyntaxFail(t.pos, "expected a condition (a comparison, true, false or a converter call) at \"" +
                          t.text + "\"");
  }

  // Parses a term with `parse` and refuses it unless it is a boolean term.
  ExprPtr ParseBooleanTerm(ExprPtr (Parser::*parse)()) {
    // The start is remembered because an error should point at the first token of the term, while
    // pos_ is already past it.
    size_t start = pos_;
    ExprPtr term = (this->*parse)();
    RequireBooleanTerm(*term, start);
    return term;
  }

  ExprPtr ParseOr() {
    // Precedence rises from "or" through "and" and "not" to comparison, each level calling the
    // next. "a == 1 or b == 2 and c == 3" becomes an "or" of the first comparison and an "and" of
    // the other two.
    size_t start = pos_;
    ExprPtr first = ParseAnd();
    // Without an "or" the result may be any value, since call arguments and parentheses are parsed
    // through here too, as in "(x.y + 1) * 2". The first term has to be a condition only once an
    // operator follows it.
    if (!AtKeyword("or")) return first;
    RequireBooleanTerm(*first, start);
    auto node = std::make_unique<LogicExpr>();
    node->terms.push_back(std::move(first));
    while (AtKeyword("or")) {
      Next();
      node->terms.push_back(ParseBooleanTerm(&Parser::ParseAnd));
    }
    return node;
  }

  ExprPtr ParseAnd() {
    size_t start = pos_;
    ExprPtr first = ParseNot();
    // As in ParseOr, a single operand passes through unchecked.
    if (!AtKeyword("and")) return first;
    RequireBooleanTerm(*first, start);
    auto node = std::make_unique<LogicExpr>();
    node->is_and = true;
    node->terms.push_back(std::move(first));
    while (AtKeyword("and")) {
      Next();
      node->terms.push_back(ParseBooleanTerm(&Parser::ParseNot));
    }
    return node;
  }

  ExprPtr ParseNot() {
    // "not not not ..." recurses here without reaching ParsePrimary, so this method needs its own
    // guard.
    DepthGuard guard(*this);
    if (AtKeyword("not")) {
      Next();
      auto node = std::make_unique<NotExpr>();
      // "not" takes the whole comparison that follows: "not a == 1" means "not (a == 1)".
      node->inner = ParseBooleanTerm(&Parser::ParseNot);
      return node;
    }
    return ParseCompare();
  }

  ExprPtr ParseCompare() {
    ExprPtr lhs = ParseAdd();
    // The order of this list is free, because the lexer has already made "<" and "<=" distinct
    // tokens.
    static constexpr std::string_view kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    for (auto op : kOps) {
      if (AtPunct(op)) {
        Next();
        auto node = std::make_unique<CompareExpr>();
        node->op = std::string(op);
        node->lhs = std::move(lhs);
        // Comparisons do not chain. In "a == b == c" the second "==" is left unread and the caller
        // reports it as unexpected.
        node->rhs = ParseAdd();
        return node;
      }
    }
    return lhs;
  }

  ExprPtr ParseAdd() { return ParseMathLevel('+', '-', &Parser::ParseMul); }
  ExprPtr ParseMul() { return ParseMathLevel('*', '/', &Parser::ParseUnary); }

  // One left-associative level of arithmetic: operands read by `operand`, joined by op_a or op_b.
  ExprPtr ParseMathLevel(char op_a, char op_b, ExprPtr (Parser::*operand)()) {
    // Each operator takes the tree built so far as its left side, so "10 - 3 - 2" is (10 - 3) - 2
    // = 5.
    ExprPtr lhs = (this->*operand)();
    int chain = 0;
    while (AtPunct(std::string_view(&op_a, 1)) || AtPunct(std::string_view(&op_b, 1))) {
      // This loop does not recurse, so DepthGuard does not see it, yet each operator makes the
      // tree one level deeper and Eval recurses through it. One run may hold 100 operators, and
      // the next one is refused.
      if (++chain > kMaxNesting) SyntaxFail(Peek().pos, "expression nested too deeply");
      char op = Next().text[0];
      auto node = std::make_unique<MathExpr>();
      node->op = op;
      node->lhs = std::move(lhs);
      node->rhs = (this->*operand)();
      lhs = std::move(node);
    }
    return lhs;
  }

  ExprPtr ParseUnary() {
    if (AtPunct("-") || AtPunct("+")) {
      bool neg = Next().text == "-";
      const Token& t = Peek();
      if (t.kind == Tok::kInt) {
        Next();
        // A signed number is folded into a literal, so "-5" still counts as constant where
        // Constant() is asked for, for instance in ParseList.
        return std::make_unique<Literal>(neg ? int64_t(0 - uint64_t(t.int_value)) : t.int_value);
      }
      if (t.kind == Tok::kFloat) {
        Next();
        return std::make_unique<Literal>(neg ? -t.float_value : t.float_value);
      }
      // One sign is allowed per operand, since ParsePrimary accepts none. A plus leaves the
      // operand as it is and does not check that it is a number.
      ExprPtr inner = ParsePrimary();
      if (!neg) return inner;
      auto node = std::make_unique<NegExpr>();
      node->inner = std::move(inner);
      return node;
    }
    return ParsePrimary();
  }

  // Guards the recursive descent against deeply nested input.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      // When this throws, the destructor does not run and depth_ stays raised. That is harmless
      // because the error ends the whole parse.
      if (++p_.depth_ > kMaxNesting) SyntaxFail(p_.Peek().pos, "expression nested too deeply");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };
  // Each parenthesis passes both ParseNot and ParsePrimary and so costs two levels: a condition
  // with 49 nested ones reaches 100, and a fiftieth is refused.
  static constexpr int kMaxNesting = 100;

  ExprPtr ParsePrimary() {
    DepthGuard guard(*this);
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kString:
        Next();
        return std::make_unique<Literal>(t.text);
      case Tok::kInt:
        Next();
        return std::make_unique<Literal>(t.int_value);
      case Tok::kFloat:
        Next();
        return std::make_unique<Literal>(t.float_value);
      case Tok::kBytes:
        Next();
        return std::make_unique<Literal>(pdata::Bytes{t.text});
      case Tok::kEnd:
        SyntaxFail(t.pos, "unexpected end of input");
      case Tok::kPunct:
        if (t.text == "(") {
          Next();
          // Starting again at the lowest precedence lets a full condition or sum stand in
          // parentheses, and the inner node is returned without a wrapper.
          ExprPtr inner = ParseOr();
          Expect(")");
          return inner;
        }
        if (t.text == "[") return ParseList();
        if (t.text == "{") return ParseMap();
        SyntaxFail(t.pos, "unexpected token \"" + t.text + "\"");
      case Tok::kIdent:
        break;
    }
    if (t.text == "true" || t.text == "false") {
      Next();
      return std::make_unique<Literal>(t.text == "true");
    }
    if (t.text == "nil") {
      Next();
      return std::make_unique<Literal>(Value{});
    }
    // These words cannot begin a path, but ParsePath accepts them as later segments after a dot.
    if (t.text == "and" || t.text == "or" || t.text == "not" || t.text == "where")
      SyntaxFail(t.pos, "unexpected keyword \"" + t.text + "\"");
    if (IsUpperStart(t.text)) {
      if (Peek(1).text == "(" && Peek(1).kind == Tok::kPunct) {
        size_t pos = t.pos;
        std::string name = Next().text;
        const FunctionSpec* spec = LookupFunction(name);
        if (!spec) SyntaxFail(pos, "undefined function \"" + name + "\"");
        if (spec->editor) SyntaxFail(pos, "\"" + name + "\" is an editor, not a converter");
        return ParseCall(*spec, pos);
      }
      // A function of the same shape wins over an enum symbol, so it can still be passed by name.
      // Enum symbols are resolved at once for this context and become int64 constants.
      if (IsEnumName(t.text) && !LookupFunction(t.text)) {
        auto v = LookupEnum(t.text, kind_);
        if (!v) SyntaxFail(t.pos, "enum symbol \"" + t.text + "\" not found");
        Next();
        return std::make_unique<Literal>(*v);
      }
      // A bare converter name is accepted here and judged later: ParseCall allows it for a
      // kFunction parameter and refuses it for the others. Anywhere else it fails when evaluated.
      auto ref = std::make_unique<FuncRefExpr>();
      ref->name = Next().text;
      return ref;
    }
    if (Peek(1).kind == Tok::kPunct && Peek(1).text == "(")
      SyntaxFail(t.pos, "editor \"" + t.text + "\" cannot be used as a value");
    return ParsePath();
  }

  ExprPtr ParseList() {
    Expect("[");
    auto node = std::make_unique<ListExpr>();
    bool constant = true;
    while (!AtPunct("]")) {
      // Items are arithmetic expressions, so a comparison inside a list needs parentheses.
      node->items.push_back(ParseAdd());
      constant = constant && node->items.back()->Constant();
      // The comma is required between items and allowed after the last one. Maps and argument
      // lists follow the same pattern.
      if (!AtPunct("]")) Expect(",");
    }
    Expect("]");
    if (constant) {
      // Constant items do not read the context, so an empty one is enough. Folding builds the list
      // once and lets Constant() return it; "[]" counts as constant as well.
      EvalContext empty;
      return std::make_unique<Literal>(node->Eval(empty));
    }
    return node;
  }

  ExprPtr ParseMap() {
    Expect("{");
    auto node = std::make_unique<MapExpr>();
    while (!AtPunct("}")) {
      const Token& k = Peek();
      // Names without quotes and computed keys are refused, so the keys of a map literal are fixed
      // while parsing.
      if (k.kind != Tok::kString) SyntaxFail(k.pos, "map keys must be string literals");
      Next();
      Expect(":");
      node->items.emplace_back(k.text, ParseAdd());
      if (!AtPunct("}")) Expect(",");
    }
    Expect("}");
    return node;
  }

  std::vector<Key> ParseKeys() {
    std::vector<Key> keys;
    while (AtPunct("[")) {
      Next();
      Key key;
      const Token& t = Peek();
      // The closing bracket has to follow directly for a literal key. In "[1 + 1]" the key starts
      // with an int too, but goes through ParseAdd and is computed on each evaluation. So does
      // "[-1]", which starts with a sign.
      if (t.kind == Tok::kString && Peek(1).text == "]") {
        key.str = t.text;
        Next();
      } else if (t.kind == Tok::kInt && Peek(1).text == "]") {
        key.is_int = true;
        key.index = t.int_value;
        Next();
      } else {
        key.expr = ParseAdd();
      }
      Expect("]");
      keys.push_back(std::move(key));
    }
    return keys;
  }

  ExprPtr ParsePath() {
    std::vector<PathSegment> segs;
    size_t pos = Peek().pos;
    while (true) {
      const Token& t = Peek();
      if (t.kind != Tok::kIdent) SyntaxFail(t.pos, "expected a path segment");
      PathSegment seg;
      seg.name = Next().text;
      seg.keys = ParseKeys();
      segs.push_back(std::move(seg));
      if (!AtPunct(".")) break;
      Next();
    }
    try {
      // Unknown paths are reported with the position of their first segment, which CompilePath
      // does not know.
      return CompilePath(std::move(segs), kind_);
    } catch (const Error& e) {
      SyntaxFail(pos, e.what());
    }
  }

  ExprPtr ParseCall(const FunctionSpec& spec, size_t pos) {
    Expect("(");
    BoundArgs args;
    args.exprs.resize(spec.params.size());
    args.functions.resize(spec.params.size());
    // Tracked apart from args, because it has to be known for both expression and function-name
    // arguments whether a parameter was set.
    std::vector<bool> given(spec.params.size(), false);
    size_t positional = 0;
    bool named_seen = false;
    while (!AtPunct(")")) {
      size_t idx;
      const Token& t = Peek();
      // A name followed by "=" is a named argument. "==" is a single token, so a condition such as
      // "a == b" is not mistaken for one.
      if (t.kind == Tok::kIdent && Peek(1).kind == Tok::kPunct && Peek(1).text == "=") {
        named_seen = true;
        // The parameter count serves as "not found", since valid indexes are below it.
        idx = spec.params.size();
        for (size_t i = 0; i < spec.params.size(); ++i)
          if (spec.params[i].name == t.text) idx = i;
        if (idx == spec.params.size())
          SyntaxFail(t.pos, "no such parameter \"" + t.text + "\" of " + spec.name);
        // Catches a repeated name and also a name whose place a positional argument has taken.
        // Positional arguments need no such test, as they may not follow named ones.
        if (given[idx]) SyntaxFail(t.pos, "parameter \"" + t.text + "\" given twice");
        Next();
        Next();
      } else {
        if (named_seen) SyntaxFail(t.pos, "positional argument after a named argument");
        idx = positional++;
        if (idx >= spec.params.size())
          SyntaxFail(t.pos, spec.name + " takes at most " + std::to_string(spec.params.size()) +
                                " arguments");
      }
      given[idx] = true;
      const ParamSpec& param = spec.params[idx];
      size_t arg_pos = Peek().pos;
      ExprPtr arg = ParseOr();
      if (param.kind == ParamKind::kFunction) {
        auto* ref = dynamic_cast<FuncRefExpr*>(arg.get());
        if (!ref)
          SyntaxFail(arg_pos,
                     "argument \"" + param.name + "\" of " + spec.name + " must name a function");
        const FunctionSpec* f = LookupFunction(ref->name);
        if (!f || f->editor) SyntaxFail(arg_pos, "undefined function \"" + ref->name + "\"");
        // The name is stored and the expression slot stays null.
        args.functions[idx] = ref->name;
      } else {
        if (dynamic_cast<FuncRefExpr*>(arg.get()))
          SyntaxFail(arg_pos,
                     "undefined function \"" + static_cast<FuncRefExpr*>(arg.get())->name + "\"");
        // BoundArgs::Path casts without a check and relies on this test.
        if (param.kind == ParamKind::kPath && !dynamic_cast<PathExpr*>(arg.get()))
          SyntaxFail(arg_pos,
                     "argument \"" + param.name + "\" of " + spec.name + " must be a path");
        args.exprs[idx] = std::move(arg);
      }
      if (!AtPunct(")")) Expect(",");
    }
    Expect(")");
    for (size_t i = 0; i < spec.params.size(); ++i) {
      if (!given[i] && !spec.params[i].optional)
        SyntaxFail(pos, spec.name + ": missing argument \"" + spec.params[i].name + "\"");
    }
    auto node = std::make_unique<CallExpr>();
    // The arguments move to their final place in the heap node before build runs, because the
    // function it returns may keep references to them. Building from the local variable would
    // leave those dangling.
    node->args = std::move(args);
    try {
      // build runs once per call while parsing, so invalid constant arguments are reported with
      // the position of the call.
      node->fn = spec.build(node->args);
    } catch (const Error& e) {
      SyntaxFail(pos, spec.name + ": " + e.what());
    }
    // Keys index a returned value, as in a converter call followed by [0]. After an editor they
    // are left unread and fail as unexpected tokens.
    if (!spec.editor) node->keys = ParseKeys();
    return node;
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  ContextKind kind_;
};

}  // namespace

// A list made up of constants has already been folded into a Literal, so it gives nullptr here and
// its items are reached through Constant().
const std::vector<ExprPtr>* ListItems(const Expr* e) {
  auto* list = dynamic_cast<const ListExpr*>(e);
  return list ? &list->items : nullptr;
}

// The inverse of ContextName, except that two spellings lead to kScope. Matching is exact and
// case-sensitive.
std::optional<ContextKind> ContextFromName(std::string_view name) {
  if (name == "resource") return ContextKind::kResource;
  if (name == "scope" || name == "instrumentation_scope") return ContextKind::kScope;
  if (name == "log") return ContextKind::kLog;
  if (name == "span") return ContextKind::kSpan;
  if (name == "spanevent") return ContextKind::kSpanEvent;
  if (name == "metric") return ContextKind::kMetric;
  if (name == "datapoint") return ContextKind::kDataPoint;
  return std::nullopt;
}

std::string_view ContextName(ContextKind kind) {
  switch (kind) {
    case ContextKind::kResource:
      return "resource";
    case ContextKind::kScope:
      return "scope";
    case ContextKind::kLog:
      return "log";
    case ContextKind::kSpan:
      return "span";
    case ContextKind::kSpanEvent:
      return "spanevent";
    case ContextKind::kMetric:
      return "metric";
    case ContextKind::kDataPoint:
      return "datapoint";
  }
  return "";
}

Condition ParseCondition(std::string_view text, ContextKind kind) {
  try {
    Parser p(text, kind);
    Condition c;
    c.text_ = std::string(text);
    c.expr_ = p.ParseBool();
    // Without this check, text after a complete condition would be ignored silently.
    p.ExpectEnd();
    return c;
  } catch (const Error& e) {
    throw Error::InvalidArgument("unable to parse OTTL condition \"" + std::string(text) +
                                 "\": " + e.what());
  }
}

Statement ParseStatement(std::string_view text, ContextKind kind) {
  try {
    Parser p(text, kind);
    Statement s;
    s.text_ = std::string(text);
    s.editor_ = p.ParseStatementEditor();
    // The where clause is optional. Without one where_ stays empty, and Execute runs the editor
    // for each context it is given.
    if (p.AtKeyword("where")) {
      p.ExpectKeyword("where");
      s.where_ = p.ParseBool();
    }
    p.ExpectEnd();
    return s;
  } catch (const Error& e) {
    throw Error::InvalidArgument("unable to parse OTTL statement \"" + std::string(text) +
                                 "\": " + e.what());
  }
}

std::optional<ContextKind> InferContext(std::string_view text) {
  std::vector<Token> toks;
  try {
    toks = Lex(text);
  } catch (const Error&) {
    // Text that cannot be split into tokens gives no context and no error. Parsing the same text
    // reports the problem with its position.
    return std::nullopt;
  }
  std::optional<ContextKind> best;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    // Only a name directly followed by a dot counts, so a context name inside a text literal or
    // standing alone is passed over.
    if (toks[i].kind != Tok::kIdent || toks[i + 1].text != "." || toks[i + 1].kind != Tok::kPunct)
      continue;
    // A name after a dot is a field of the path before it: in "span.resource.x", "resource" does
    // not count.
    if (i > 0 && toks[i - 1].kind == Tok::kPunct && toks[i - 1].text == ".") continue;
    auto kind = ContextFromName(toks[i].text);
    if (!kind) continue;
    // When several contexts appear, the one with the greatest enum value wins, so the result
    // depends on the order in which ContextKind declares them.
    if (!best || int(*kind) > int(*best)) best = kind;
  }
  return best;
}

bool Condition::Evaluate(EvalContext& ctx) const {
  Value v = expr_->Eval(ctx);
  // The parser lets any converter call stand as a condition, so a result that is not a bool can
  // still turn up here.
  if (auto* b = std::get_if<bool>(&v)) return *b;
  EvalFail("condition \"" + text_ + "\" did not evaluate to a boolean (got " +
           std::string(TypeName(v)) + ")");
}

bool Statement::Execute(EvalContext& ctx) const {
  if (where_) {
    Value v = where_->Eval(ctx);
    auto* b = std::get_if<bool>(&v);
    if (!b)
      EvalFail("where clause did not evaluate to a boolean (got " + std::string(TypeName(v)) + ")");
    // False tells the caller that the where clause did not match and the editor was not run. True
    // means that it ran, whether or not it changed anything.
    if (!*b) return false;
  }
  editor_->Eval(ctx);
  return true;
}

bool EvaluateAny(const std::vector<Condition>& conditions, ErrorMode mode, EvalContext& ctx) {
  for (const auto& c : conditions) {
    try {
      // Stops at the first match, so later conditions are not evaluated and cannot fail. An empty
      // list matches nothing.
      if (c.Evaluate(ctx)) return true;
    } catch (const Error& e) {
      // In the other modes a failing condition counts as not matching and the next one is tried.
      if (mode == ErrorMode::kPropagate) throw e.Wrap("failed to eval condition: " + c.text());
    }
  }
  return false;
}

}  // namespace dovretan::dryrun::ottl
