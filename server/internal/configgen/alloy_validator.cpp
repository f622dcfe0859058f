// Grafana Alloy configuration validator: a reader for the configuration syntax and the table of
// the components Alloy has, with their arguments, blocks and exports.
#include "server/internal/configgen/alloy_validator.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/strings.h"
#include "server/internal/configgen/text.h"
#include "server/internal/configgen/validator.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::configgen {

namespace {

// ---------------------------------------------------------------------------------------------
// Syntax tree and reader.

struct Expr {
  // The kind decides which of the members below carry meaning. A boolean keeps the word true or
  // false in the text, and null uses none of them.
  enum Kind { kString, kNumber, kBool, kNull, kList, kObject, kRef, kCall } kind = kNull;
  std::string text;         // the text's value, the number as written, the dotted name
  std::vector<Expr> items;  // list items, call arguments
  std::vector<std::pair<std::string, Expr>> fields;  // object fields
  int line = 0;
};

// Declared early because a body holds blocks and a block holds a body.
struct Block;

struct Attr {
  std::string name;
  Expr value;
  int line = 0;
};

// Attributes and blocks are kept apart: source order survives within each list, but not between
// the two. Duplicates are kept, so the checker can report them.
struct Body {
  std::vector<Attr> attrs;
  std::vector<Block> blocks;
};

// An absent label differs from an empty one: the first is reported as missing where a component
// needs it, the second as not being an identifier.
struct Block {
  std::string name;
  std::optional<std::string> label;
  Body body;
  int line = 0;
};

// Tokens own their text, so they stay valid after the source is gone. For quoted text this is the
// decoded value without its quotes.
struct Token {
  enum Kind { kEnd, kIdent, kString, kNumber, kPunct } kind = kEnd;
  std::string text;
  int line = 0;
  bool nl_before = false;  // a line feed separates it from the previous token
};

// Compares ASCII ranges directly, so the result doesn't depend on the locale and bytes above 127
// never count as letters.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Applied to component labels, because a label becomes one segment of a dotted reference: my_app1
// passes, while 1app, my-app and an empty text do not.
bool IsIdent(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsIdentStart(c) || IsDigit(c); });
}

// Encodes one code point as one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
// giving 0xC3, and the low six bits 0x29 give 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Thrown by the reader; carries the line.
struct SyntaxError {
  // Not derived from std::exception, so it needs its own catch clause, which ValidateAlloyFiles
  // has. Throwing ends the reading of that file, so a file yields at most one syntax problem.
  int line;
  std::string what;
};

// Turns source text into tokens. It keeps a view rather than a copy, so the text must outlive the
// call to Run.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    bool nl = false;
    while (true) {
      nl |= SkipSpaceAndComments();
      Token t;
      // Taken after blanks are skipped and before the token is read, so raw text that spans
      // several lines is reported at the line where it starts.
      t.line = line_;
      t.nl_before = nl;
      nl = false;
      if (pos_ >= src_.size()) {
        // The list ends with an end token, even for empty input; the parser relies on it to look
        // ahead without checking bounds.
        out.push_back(t);
        return out;
      }
      char c = src_[pos_];
      if (IsIdentStart(c)) {
        size_t b = pos_;
        while (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) ++pos_;
        t.kind = Token::kIdent;
        t.text = std::string(src_.substr(b, pos_ - b));
      } else if (IsDigit(c)) {
        t.kind = Token::kNumber;
        t.text = Number();
      } else if (c == '"') {
        t.kind = Token::kString;
        t.text = String();
      } else if (c == '`') {
        t.kind = Token::kString;
        size_t e = src_.find('`', pos_ + 1);
        if (e == std::string_view::npos) throw SyntaxError{line_, "unterminated raw text"};
        // Raw text is copied as it stands, with backslashes kept and no escapes decoded.
        t.text = std::string(src_.substr(pos_ + 1, e - pos_ - 1));
        // Line feeds inside raw text don't pass through the blank skipping, so they are counted
        // here; otherwise later tokens would report lines that are too small.
        line_ += static_cast<int>(std::count(t.text.begin(), t.text.end(), '\n'));
        pos_ = e + 1;
      } else if (std::string_view("{}[]()=,.-").find(c) != std::string_view::npos) {
        t.kind = Token::kPunct;
        t.text = std::string(1, c);
        ++pos_;
      } else {
        throw SyntaxError{line_, "unexpected character " + Quote(std::string(1, c))};
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Skips blanks and comments; true when a line feed was passed.
  bool SkipSpaceAndComments() {
    bool nl = false;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        // Remembered because a line feed ends a statement and also decides whether a list item
        // needs its comma.
        nl = true;
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (src_.substr(pos_, 2) == "//") {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (src_.substr(pos_, 2) == "/*") {
        size_t e = src_.find("*/", pos_ + 2);
        if (e == std::string_view::npos) throw SyntaxError{line_, "unterminated comment"};
        // A block comment that spans lines separates statements just as a bare line feed does,
        // while one within a single line does not.
        for (size_t i = pos_; i < e; ++i) {
          if (src_[i] == '\n') {
            ++line_;
            nl = true;
          }
        }
        pos_ = e + 2;
      } else {
        break;
      }
    }
    return nl;
  }

  std::string Number() {
    // The number is kept as written, so 1e3 and 1000 stay different texts. Scanning stops at the
    // first character that doesn't fit: in 5s the number is 5, and the s becomes a separate name.
    size_t b = pos_;
    while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      // An exponent needs at least one digit, so 1e and 1e+ are refused.
      if (pos_ >= src_.size() || !IsDigit(src_[pos_])) throw SyntaxError{line_, "bad number"};
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
    }
    return std::string(src_.substr(b, pos_ - b));
  }

  uint32_t Hex(size_t n) {
    // Checked once for all digits, so the loop can read without testing the end each time.
    if (pos_ + n > src_.size()) throw SyntaxError{line_, "short escape in text"};
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = src_[pos_++];
      // Each digit moves the earlier ones up by four bits: for 4a the value goes from 4 to 64, and
      // adding 10 gives 74.
      v <<= 4;
      if (IsDigit(c)) {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        throw SyntaxError{line_, "bad hexadecimal escape in text"};
      }
    }
    return v;
  }

  std::string String() {
    // Run calls this with the position on the opening quote.
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      // Quoted text may not cross a line, which is why the line counter needs no update in this
      // method. Raw text in backquotes is the form that may.
      if (pos_ >= src_.size() || src_[pos_] == '\n') throw SyntaxError{line_, "unterminated text"};
      char c = src_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= src_.size()) throw SyntaxError{line_, "unterminated text"};
      char e = src_[pos_++];
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'x':
          out += static_cast<char>(Hex(2));
          break;
        case 'u':
          AppendUtf8(out, Hex(4));
          break;
        case 'U':
          AppendUtf8(out, Hex(8));
          break;
        default:
          if (e >= '0' && e <= '7' && pos_ + 1 < src_.size()) {
            out += static_cast<char>(((e - '0') << 6) | ((src_[pos_] - '0') << 3) |
                                     (src_[pos_ + 1] - '0'));
            pos_ += 2;
            break;
          }
          // An unrecognised escape is an error rather than being taken literally, so a single
          // backslash in a regular expression such as \d is caught here.
          throw SyntaxError{line_, "unknown escape \\" + std::string(1, e) + " in text"};
      }
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

// A recursive-descent reader with one token of lookahead. Statements and Expression call
// themselves for nested bodies and values, and each leaves the position just after what it
// consumed, except that Statements leaves the closing brace to its caller.
class Parser {
 public:
  // The tokens must end with an end token, as those from the lexer do.
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  Body File() {
    Body b = Statements(/*nested=*/false);
    return b;
  }

 private:
  // The token list isn't changed while parsing, so this reference remains valid after Next has
  // moved on; several methods below depend on that.
  const Token& Peek() const { return t_[i_]; }
  Token Next() {
    Token t = t_[i_];
    // The position stays on the final end token, so reading on at the end of the file gives that
    // token again instead of leaving the list.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool IsPunct(const Token& t, char c) const {
    return t.kind == Token::kPunct && t.text.size() == 1 && t.text[0] == c;
  }
  // Marked as not returning, which is why Expression can end in a call to it without a return
  // value.
  [[noreturn]] void Fail(const Token& t, const std::string& what) const {
    throw SyntaxError{t.line, what};
  }
  std::string Describe(const Token& t) const {
    // Text tokens are introduced by a word, so a message can tell the name foo from the quoted
    // text "foo".
    switch (t.kind) {
      case Token::kEnd:
        return "end of file";
      case Token::kString:
        return "text " + Quote(t.text);
      default:
        return Quote(t.text);
    }
  }
  void Expect(char c) {
    const Token& t = Peek();
    // On a mismatch nothing is consumed, and the problem is reported at the line of the token that
    // was found.
    if (!IsPunct(t, c)) Fail(t, "expected " + Quote(std::string(1, c)) + ", found " + Describe(t));
    Next();
  }

  // A statement ends at a line feed, at the closing brace of its body or at the end of the file.
  void EndOfStatement(bool nested) {
    const Token& t = Peek();
    // A body on one line such as { a = 1 } passes thanks to the brace test, whereas a = 1 b = 2 on
    // one line is refused at b.
    if (t.kind == Token::kEnd || t.nl_before || (nested && IsPunct(t, '}'))) return;
    Fail(t, "expected a line feed after the statement, found " + Describe(t));
  }

  // Nesting deeper than this is refused rather than read recursively without bound.
  static constexpr int kMaxDepth = 64;
  // Counts a level for as long as the guard lives, so every way out of a method, including an
  // exception, gives the level back. When the constructor itself throws, no destructor runs, but
  // the parse ends there anyway.
  struct Deeper {
    Deeper(Parser& p, const Token& t) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.Fail(t, "nesting deeper than 64 levels");
    }
    ~Deeper() { --p_.depth_; }
    Parser& p_;
  };

  Body Statements(bool nested) {
    // Bodies and values share one counter. The file is level 1, a block in it level 2, a list set
    // there level 3 and an item of that list level 4.
    Deeper guard(*this, Peek());
    Body body;
    while (true) {
      const Token& t = Peek();
      if (t.kind == Token::kEnd) {
        // A nested body that meets the end of the file lacks its brace; for the file itself this
        // is the normal way out.
        if (nested) Fail(t, "missing \"}\" at end of file");
        return body;
      }
      if (IsPunct(t, '}')) {
        if (!nested) Fail(t, "unexpected \"}\"");
        // The brace isn't consumed here, because the caller expects it with its own check.
        return body;
      }
      if (t.kind != Token::kIdent) Fail(t, "expected an attribute or block, found " + Describe(t));
      // Saved before moving on, so problems point to the first part of the name even if the value
      // or the brace follows on a later line.
      const int line = t.line;
      std::string name = Next().text;
      // Component names such as otelcol.receiver.otlp arrive as names and dots, and are joined
      // before it is known whether a block or an attribute follows.
      while (IsPunct(Peek(), '.')) {
        Next();
        if (Peek().kind != Token::kIdent) Fail(Peek(), "expected a name after \".\"");
        name += "." + Next().text;
      }
      // The equals sign is what tells the two statement forms apart; anything else must be an
      // optional quoted label and an opening brace.
      if (IsPunct(Peek(), '=')) {
        if (name.find('.') != std::string::npos)
          Fail(Peek(), "attribute name " + Quote(name) + " may not contain \".\"");
        Next();
        Attr a;
        a.name = name;
        a.line = line;
        a.value = Expression();
        body.attrs.push_back(std::move(a));
        EndOfStatement(nested);
        continue;
      }
      Block b;
      b.name = name;
      b.line = line;
      if (Peek().kind == Token::kString) b.label = Next().text;
      Expect('{');
      b.body = Statements(/*nested=*/true);
      Expect('}');
      body.blocks.push_back(std::move(b));
      EndOfStatement(nested);
    }
  }

  // Items up to `close`, separated by commas; an item followed by a line feed needs its comma.
  template <typename F>
  void Items(char close, const char* what, F item) {
    while (true) {
      // Testing for the closing sign before each item accepts both an empty list and a comma after
      // the last item.
      if (IsPunct(Peek(), close)) {
        Next();
        return;
      }
      item();
      const Token& t = Peek();
      if (IsPunct(t, ',')) {
        Next();
        continue;
      }
      if (IsPunct(t, close)) {
        // With the closing sign on the next line the last item needs its comma: [1, 2] passes on
        // one line, but with a line feed after the 2 it must be written as 2 followed by a comma.
        if (t.nl_before) Fail(t, std::string("missing \",\" before the line feed in ") + what);
        Next();
        return;
      }
      Fail(t, std::string("expected \",\" or \"") + close + "\" in " + what + ", found " +
                  Describe(t));
    }
  }

  Expr Expression() {
    const Token& t = Peek();
    // Taken for simple values too, so each value uses one level while it is read.
    Deeper guard(*this, t);
    Expr e;
    e.line = t.line;
    if (t.kind == Token::kString) {
      e.kind = Expr::kString;
      e.text = Next().text;
      return e;
    }
    if (t.kind == Token::kNumber) {
      e.kind = Expr::kNumber;
      e.text = Next().text;
      return e;
    }
    if (IsPunct(t, '-')) {
      Next();
      // A minus is accepted before a number only; there is no arithmetic, so it can't be applied
      // to a reference or a call.
      if (Peek().kind != Token::kNumber) Fail(Peek(), "expected a number after \"-\"");
      e.kind = Expr::kNumber;
      e.text = "-" + Next().text;
      return e;
    }
    if (IsPunct(t, '[')) {
      Next();
      e.kind = Expr::kList;
      Items(']', "list", [&] { e.items.push_back(Expression()); });
      return e;
    }
    if (IsPunct(t, '{')) {
      Next();
      e.kind = Expr::kObject;
      Items('}', "object", [&] {
        const Token& k = Peek();
        // Keys may be bare names or quoted texts; the quoted form allows characters that a name
        // can't hold, such as the dash in a header name.
        if (k.kind != Token::kIdent && k.kind != Token::kString)
          Fail(k, "expected an object key, found " + Describe(k));
        std::string key = Next().text;
        Expect('=');
        // Fields are appended in source order and a repeated key isn't rejected here.
        e.fields.emplace_back(std::move(key), Expression());
      });
      return e;
    }
    if (t.kind == Token::kIdent) {
      std::string name = Next().text;
      // The fixed words are tested before a dotted name is assembled, so true, false and null
      // can't begin a reference.
      if (name == "true" || name == "false") {
        e.kind = Expr::kBool;
        e.text = name;
        return e;
      }
      if (name == "null") {
        e.kind = Expr::kNull;
        return e;
      }
      while (IsPunct(Peek(), '.')) {
        Next();
        if (Peek().kind != Token::kIdent) Fail(Peek(), "expected a name after \".\"");
        name += "." + Next().text;
      }
      e.text = name;
      // A dotted name followed by a bracket is a call, otherwise a reference. Whether the function
      // or the component exists is left to the checker.
      if (IsPunct(Peek(), '(')) {
        Next();
        e.kind = Expr::kCall;
        Items(')', "call arguments", [&] { e.items.push_back(Expression()); });
        return e;
      }
      e.kind = Expr::kRef;
      return e;
    }
    Fail(t, "expected a value, found " + Describe(t));
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The component table.

// What a reference must point at, and what an export offers.
enum class RefKind { kNone, kConsumers, kLogsReceivers, kMetricsReceivers, kAuth, kTargets };

// What is known about one attribute. Without a kind its value may be any plain value, but a
// reference in it is reported.
struct ArgSpec {
  bool required = false;
  RefKind kind = RefKind::kNone;
};

struct BlockSpec;

// The contents sit behind a shared pointer because the structure contains itself through this
// entry and isn't complete at this point.
struct BlockEntry {
  bool required = false;
  bool repeated = false;
  std::shared_ptr<const BlockSpec> spec;  // null: contents not checked
};

// The rules for one body, either a component's or a nested block's. Attributes and blocks are
// separate maps, so a name used in the wrong form can be recognised and the message can say so.
struct BlockSpec {
  std::map<std::string, ArgSpec, std::less<>> args;
  std::map<std::string, BlockEntry, std::less<>> blocks;
  std::vector<std::vector<std::string>> one_of;  // at least one of these blocks is present
};

struct ExportSpec {
  RefKind kind = RefKind::kNone;
  std::vector<std::string> signals;  // of an otelcol consumer
};

// One line of the table in parsed form: the stage word, the rules for the body and the exports
// other components may refer to.
struct ComponentSpec {
  std::string stage;
  BlockSpec body;
  std::map<std::string, ExportSpec, std::less<>> exports;
};

// The table, one component per line: name, stage, exports (or "-"), "|", body. In a body a name
// is an attribute, "name{ ... }" a block ("name{*}" one whose contents are not checked); "!"
// marks it required, "+" a block that may repeat, ":kind" what a reference there must point at;
// "@a|b" requires one of the blocks a, b. $NAME expands a shared fragment. Exports: "input:LMT"
// (an otelcol consumer of those signals), "receiver:logs|metrics", "handler:auth",
// "targets:targets".
constexpr std::string_view kTlsClient =
    "insecure insecure_skip_verify ca_file ca_pem cert_file cert_pem key_file key_pem "
    "server_name min_version max_version cipher_suites curve_preferences "
    "include_system_ca_certs_pool reload_interval tpm{*}";
constexpr std::string_view kTlsConfig =
    "ca_file ca_pem cert_file cert_pem key_file key_pem insecure_skip_verify server_name "
    "min_version";
// The output block itself is required, but none of its three signal lists is, so a component may
// leave a signal out.
constexpr std::string_view kOutput = "output!{ logs:consumers metrics:consumers traces:consumers }";
// Contains $TLS in turn, so expanding a fragment can bring in another one.
constexpr std::string_view kHttpClient =
    "compression headers timeout proxy_url read_buffer_size write_buffer_size max_idle_conns "
    "max_idle_conns_per_host max_conns_per_host idle_conn_timeout disable_keep_alives "
    "http2_read_idle_timeout http2_ping_timeout auth:auth tls{ $TLS } cookies{*} "
    "compression_params{*}";
constexpr std::string_view kExporterCommon =
    "retry_on_failure{*} sending_queue{*} debug_metrics{*}";
constexpr std::string_view kPromClient =
    "bearer_token bearer_token_file proxy_url no_proxy proxy_from_environment "
    "proxy_connect_header follow_redirects enable_http2 basic_auth{ username password "
    "password_file } authorization{*} oauth2{*} tls_config{ $TLSCFG }";

// The reader splits this text at line feeds and then at blanks, so a component must stay on one
// line and a closing brace needs blanks around it. The logging entry is here so that its body can
// be checked the same way, though it is treated separately from components everywhere else.
constexpr std::string_view kTable = R"(
logging ga - | level format write_to
otelcol.receiver.otlp ga - | grpc{ endpoint auth:auth include_metadata max_recv_msg_size max_concurrent_streams read_buffer_size write_buffer_size transport tls{*} keepalive{*} } http{ endpoint auth:auth include_metadata max_request_body_size traces_url_path metrics_url_path logs_url_path compression_algorithms cors{*} tls{*} } debug_metrics{*} $OUT
otelcol.receiver.syslog public-preview - | protocol location enable_octet_counting max_octets allow_skip_pri_header non_transparent_framing_trailer on_error tcp{ listen_address! max_log_size encoding add_attributes one_log_per_packet preserve_leading_whitespaces preserve_trailing_whitespaces multiline{*} tls{*} } udp{ listen_address! encoding add_attributes one_log_per_packet preserve_leading_whitespaces preserve_trailing_whitespaces multiline{*} async{*} } @tcp|udp retry_on_failure{*} debug_metrics{*} $OUT
otelcol.receiver.filelog public-preview - | include! exclude exclude_older_than start_at encoding operators attributes resource max_log_size max_concurrent_files max_batches poll_interval fingerprint_size include_file_name include_file_path include_file_name_resolved include_file_path_resolved include_file_owner_name include_file_owner_group_name include_file_record_number preserve_leading_whitespaces preserve_trailing_whitespaces delete_after_read acquire_fs_lock force_flush_period storage multiline{ line_start_pattern line_end_pattern omit_pattern } header{*} ordering_criteria{*} retry_on_failure{*} debug_metrics{*} $OUT
otelcol.receiver.tcplog experimental - | listen_address! add_attributes encoding max_log_size one_log_per_packet multiline{*} retry_on_failure{*} tls{*} debug_metrics{*} $OUT
otelcol.receiver.fluentforward experimental - | endpoint! debug_metrics{*} $OUT
otelcol.receiver.prometheus ga receiver:metrics | debug_metrics{*} $OUT
otelcol.receiver.loki ga receiver:logs | debug_metrics{*} $OUT
prometheus.scrape ga - | targets!:targets forward_to!:metrics job_name scrape_interval scrape_timeout metrics_path scheme params honor_labels honor_timestamps track_timestamps_staleness enable_protobuf_negotiation scrape_classic_histograms scrape_native_histograms sample_limit target_limit label_limit label_name_length_limit label_value_length_limit body_size_limit extra_metrics enable_compression $PROMCLIENT clustering{*}
prometheus.exporter.unix ga targets:targets | set_collectors enable_collectors disable_collectors include_exporter_metrics procfs_path sysfs_path rootfs_path udev_data_path bcache{*} cpu{*} disk{*} ethtool{*} filesystem{*} ipvs{*} ntp{*} netclass{*} netdev{*} netstat{*} perf{*} powersupply{*} runit{*} supervisord{*} sysctl{*} systemd{*} tapestats{*} textfile{*} vmstat{*}
loki.source.journal ga - | forward_to!:logs format_as_json labels matches max_age path relabel_rules
loki.source.windowsevent ga - | forward_to!:logs eventlog_name xpath_query bookmark_path legacy_bookmark_path poll_interval exclude_event_data exclude_event_message exclude_user_data labels locale use_incoming_timestamp
loki.source.syslog ga - | forward_to!:logs relabel_rules listener+!{ address! protocol syslog_format labels idle_timeout max_message_length use_incoming_timestamp label_structured_data use_rfc5424_message rfc3164_default_to_current_year tls_config{ $TLSCFG } }
otelcol.processor.batch ga input:LMT | timeout send_batch_size send_batch_max_size metadata_keys metadata_cardinality_limit debug_metrics{*} $OUT
otelcol.processor.filter ga input:LMT | error_mode logs{ log_record } metrics{ metric datapoint } traces{ span spanevent } log_conditions+{*} metric_conditions+{*} trace_conditions+{*} debug_metrics{*} $OUT
otelcol.processor.transform ga input:LMT | error_mode log_statements+{ context! statements! conditions error_mode } metric_statements+{ context! statements! conditions error_mode } trace_statements+{ context! statements! conditions error_mode } statements{ log metric trace } debug_metrics{*} $OUT
otelcol.processor.attributes ga input:LMT | action+{ key! action! value pattern from_attribute from_context converted_type } include{*} exclude{*} debug_metrics{*} $OUT
otelcol.processor.memory_limiter ga input:LMT | check_interval! limit spike_limit limit_percentage spike_limit_percentage debug_metrics{*} $OUT
otelcol.processor.k8sattributes ga input:LMT | auth_type passthrough wait_for_metadata wait_for_metadata_timeout watch_sync_period pod_delete_grace_period extract{ metadata otel_annotations deployment_name_from_replicaset annotation+{*} label+{*} } filter{*} pod_association+{*} exclude{*} debug_metrics{*} $OUT
otelcol.processor.resourcedetection ga input:LMT | detectors override timeout fail_on_missing_metadata akamai{*} alibaba_ecs{*} aks{*} azure{*} consul{*} digitalocean{*} docker{*} dynatrace{*} ec2{*} ecs{*} eks{*} elasticbeanstalk{*} env{*} gcp{*} heroku{*} hetzner{*} kubeadm{*} kubernetes_node{*} lambda{*} openshift{*} nova{*} oraclecloud{*} scaleway{*} tencent_cvm{*} upcloud{*} vultr{*} system{*} debug_metrics{*} $OUT
otelcol.processor.probabilistic_sampler ga input:LT | sampling_percentage hash_seed mode fail_closed sampling_precision attribute_source from_attribute sampling_priority debug_metrics{*} $OUT
otelcol.processor.tail_sampling ga input:T | decision_wait num_traces expected_new_traces_per_sec block_on_overflow sample_on_first_match decision_wait_after_root_received drop_pending_traces_on_shutdown maximum_trace_size_bytes decision_cache{*} policy+!{ name! type! status_code{ status_codes! } probabilistic{ sampling_percentage! hash_salt } latency{*} numeric_attribute{*} string_attribute{*} boolean_attribute{*} ottl_condition{*} rate_limiting{*} bytes_limiting{*} span_count{*} trace_state{*} and{*} not{*} composite{*} } debug_metrics{*} $OUT
otelcol.processor.redaction experimental input:LMT | allow_all_keys allowed_keys allowed_values blocked_key_patterns blocked_values hash_function hmac_key ignored_key_patterns ignored_keys redact_all_types summary url_sanitizer{*} db_sanitizer{*} debug_metrics{*} $OUT
otelcol.exporter.otlp ga input:LMT | timeout client!{ endpoint! auth:auth authority balancer_name compression headers read_buffer_size wait_for_ready write_buffer_size keepalive{*} tls{ $TLS } } $EXP
otelcol.exporter.otlphttp ga input:LMT | encoding logs_endpoint metrics_endpoint traces_endpoint client!{ endpoint! $HTTPCLIENT } $EXP
otelcol.exporter.loki ga input:L | forward_to!:logs
otelcol.exporter.prometheus ga input:M | forward_to!:metrics add_metric_suffixes include_target_info include_scope_info include_scope_labels resource_to_telemetry_conversion gc_frequency
loki.write ga receiver:logs | external_labels max_streams endpoint+{ url! name tenant_id headers http_headers batch_size batch_wait remote_timeout min_backoff_period max_backoff_period max_backoff_retries retry_on_http_429 $PROMCLIENT queue_config{*} } wal{*}
prometheus.remote_write ga receiver:metrics | external_labels endpoint+{ url! name headers http_headers remote_timeout send_exemplars send_native_histograms protobuf_message $PROMCLIENT sigv4{*} azuread{*} google_iam{*} queue_config{*} metadata_config{*} write_relabel_config+{*} } wal{*}
otelcol.exporter.datadog community input:LMT | hostname hostname_detection_timeout only_metadata api!{ api_key! site fail_on_invalid_key } host_metadata{ enabled hostname_source tags reporter_period } client{*} logs{*} metrics{*} traces{*} $EXP
otelcol.exporter.splunkhec community input:LMT | splunk!{ token! index source sourcetype disable_compression log_data_enabled profiling_data_enabled health_check_enabled max_content_length_logs max_content_length_metrics max_content_length_traces max_event_size split_bundle export_raw use_multi_metrics_format heartbeat{*} batcher{*} telemetry{*} otel_to_hec_fields{*} hec_metadata_to_otel_attrs{*} } client!{ endpoint! insecure_skip_verify timeout max_idle_conns max_idle_conns_per_host max_conns_per_host idle_conn_timeout disable_keep_alives proxy_url read_buffer_size write_buffer_size } otel_attrs_to_hec_metadata{*} $EXP
otelcol.exporter.kafka ga input:LMT | protocol_version! brokers client_id topic encoding partition_traces_by_id partition_metrics_by_resource_attributes partition_logs_by_resource_attributes topic_from_attribute include_metadata_keys timeout resolve_canonical_bootstrap_servers_only logs{*} metrics{*} traces{*} authentication{ sasl{ mechanism username password version aws_msk{*} } plaintext{*} kerberos{*} tls{ $TLS } } tls{ $TLS } metadata{*} producer{*} $EXP
otelcol.exporter.debug experimental input:LMT | verbosity sampling_initial sampling_thereafter use_internal_logger output_paths
otelcol.exporter.file public-preview input:LMT | path! append compression flush_interval format rotation{*} group_by{*} debug_metrics{*}
otelcol.auth.basic ga handler:auth | username password client_auth{ username password username_file password_file } htpasswd{*}
otelcol.auth.bearer ga handler:auth | token! header scheme
otelcol.auth.headers ga handler:auth | header+{ key! value from_context from_attribute action }
)";

std::string Expand(std::string s) {
  // The order matters where one name begins another: with $TLS first, $TLSCFG would turn into the
  // client fragment followed by a stray CFG.
  const std::pair<std::string_view, std::string_view> macros[] = {{"$HTTPCLIENT", kHttpClient},
                                                                  {"$PROMCLIENT", kPromClient},
                                                                  {"$TLSCFG", kTlsConfig},
                                                                  {"$TLS", kTlsClient},
                                                                  {"$OUT", kOutput},
                                                                  {"$EXP", kExporterCommon}};
  // Repeats until a pass changes nothing, so fragments nested in fragments are expanded as well,
  // wherever they stand in the list.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [name, text] : macros) {
      // The search resumes at the start of the inserted text, so that text is scanned too. A
      // fragment that contained its own name would therefore never finish.
      for (size_t p = s.find(name); p != std::string::npos; p = s.find(name, p)) {
        s.replace(p, name.size(), text);
        changed = true;
      }
    }
  }
  return s;
}

RefKind KindOf(std::string_view k) {
  if (k == "consumers") return RefKind::kConsumers;
  if (k == "logs") return RefKind::kLogsReceivers;
  if (k == "metrics") return RefKind::kMetricsReceivers;
  if (k == "auth") return RefKind::kAuth;
  if (k == "targets") return RefKind::kTargets;
  // Reaching this means a typing mistake in the table, not in a user's configuration, so it is an
  // internal error rather than a reported problem.
  throw Error::Internal("alloy component table: unknown kind " + std::string(k));
}

// Reads the body words from pos up to a "}" (nested) or the end.
BlockSpec ReadSpec(const std::vector<std::string>& words, size_t& pos, bool nested) {
  BlockSpec spec;
  while (pos < words.size()) {
    // The position is shared by reference: a nested call moves it past its own closing brace, and
    // the caller carries on from there.
    std::string w = words[pos++];
    if (w == "}") {
      if (!nested) throw Error::Internal("alloy component table: unbalanced }");
      return spec;
    }
    if (w[0] == '@') {
      std::vector<std::string> names;
      std::stringstream ss(w.substr(1));
      // The word @tcp|udp becomes one group of two names, of which at least one must be present.
      // Several such words add separate groups.
      for (std::string n; std::getline(ss, n, '|');) names.push_back(n);
      spec.one_of.push_back(names);
      continue;
    }
    // Decides whether the word opens a block and whether its contents are listed. In both cases
    // the opening is cut off first, to expose the marks behind the name.
    const bool any = w.size() > 3 && w.ends_with("{*}");
    const bool block = any || w.ends_with("{");
    if (block) {
      w.erase(w.size() - (any ? 3 : 1));
      BlockEntry e;
      // The marks may come in either order: listener+!{ loses its brace, then the exclamation mark
      // makes it required, then the plus makes it repeatable, leaving listener.
      while (!w.empty() && (w.back() == '!' || w.back() == '+')) {
        (w.back() == '!' ? e.required : e.repeated) = true;
        w.pop_back();
      }
      // For a block written with {*} the pointer stays null, which later switches off the name
      // checks inside it.
      if (!any) e.spec = std::make_shared<const BlockSpec>(ReadSpec(words, pos, true));
      spec.blocks[w] = std::move(e);
      continue;
    }
    ArgSpec a;
    // The kind is cut off before the mark is looked for, because it stands last: targets!:targets
    // gives the kind, then the required mark, then the name targets.
    if (size_t c = w.find(':'); c != std::string::npos) {
      a.kind = KindOf(w.substr(c + 1));
      w.erase(c);
    }
    if (w.ends_with("!")) {
      a.required = true;
      w.pop_back();
    }
    spec.args[w] = a;
  }
  // The words ran out inside a block, so a closing brace is missing in the table.
  if (nested) throw Error::Internal("alloy component table: unbalanced {");
  return spec;
}

using Table = std::map<std::string, ComponentSpec, std::less<>>;

const Table& Components() {
  // Built on first use and kept for the life of the program, so pointers and references into it
  // stay valid; the checker and the functions below hand them out.
  static const Table table = [] {
    Table t;
    std::stringstream lines{std::string(kTable)};
    for (std::string line; std::getline(lines, line);) {
      // The raw text starts with a line feed, which gives an empty first line.
      if (line.empty()) continue;
      // The blanks are part of the separator, so the bar inside @tcp|udp isn't mistaken for it.
      const size_t bar = line.find(" | ");
      std::stringstream head(line.substr(0, bar));
      std::string name, stage, exp;
      head >> name >> stage;
      ComponentSpec c;
      c.stage = stage;
      while (head >> exp) {
        // A dash stands for a component that exports nothing, and its map stays empty.
        if (exp == "-") continue;
        const size_t colon = exp.find(':');
        const std::string ename = exp.substr(0, colon), what = exp.substr(colon + 1);
        ExportSpec e;
        if (ename == "input") {
          e.kind = RefKind::kConsumers;
          // Each letter stands for a signal: input:LT gives logs and traces, so a metrics list
          // that names the component is reported.
          for (char s : what)
            e.signals.push_back(s == 'L' ? "logs" : s == 'M' ? "metrics" : "traces");
        } else {
          e.kind = KindOf(what);
        }
        c.exports[ename] = e;
      }
      // Fragments are expanded before splitting, because one of them stands for many words.
      std::stringstream body(Expand(line.substr(bar + 3)));
      std::vector<std::string> words;
      for (std::string w; body >> w;) words.push_back(w);
      size_t pos = 0;
      c.body = ReadSpec(words, pos, false);
      t[name] = std::move(c);
    }
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------------------------
// Checks.

struct Declared {
  // Points into the component table, which lasts as long as the program.
  const ComponentSpec* spec;
  std::string name;
};

// Works in two passes over all files: Declare registers every component, then Check resolves
// references against them. A reference may point to a component further down or in another file,
// so no Check call may come before the last Declare.
class Checker {
 public:
  explicit Checker(std::vector<std::string>& problems) : problems_(problems) {}

  void Declare(const std::string& file, const Block& b) {
    // There is one logging block without a name of its own, so it isn't registered and can't be
    // referred to.
    if (b.name == "logging") {
      if (b.label) Problem(file, b.line, "the logging block takes no label");
      return;
    }
    auto it = Components().find(b.name);
    if (it == Components().end()) {
      Problem(file, b.line, "Alloy has no component " + Quote(b.name));
      return;
    }
    if (!b.label) {
      Problem(file, b.line, "component " + b.name + " needs a label");
      return;
    }
    // A label that isn't an identifier couldn't be written in a reference, so the block isn't
    // registered either.
    if (!IsIdent(*b.label)) {
      Problem(file, b.line,
              "label " + Quote(*b.label) + " of " + b.name +
                  " is not an identifier (letters, digits and _, not starting with a digit)");
      return;
    }
    const std::string id = b.name + "." + *b.label;
    // The first declaration stays in place when the second is reported, so references continue to
    // resolve.
    if (!declared_.emplace(id, Declared{&it->second, b.name}).second) {
      Problem(file, b.line, "component " + b.name + " " + Quote(*b.label) + " is declared twice");
    }
  }

  void Check(const std::string& file, const Block& b) {
    // Lets the shorter Problem overload and the nested checks name the file without passing it
    // along; it must be set before any of them runs.
    file_ = &file;
    if (b.name == "logging") {
      CheckBody(b.body, &Components().at("logging").body, "logging", "logging");
      return;
    }
    auto it = Components().find(b.name);
    // Both cases were already reported by Declare, so this returns without repeating them. The
    // label test is also what allows CollectBinds to read the label directly.
    if (it == Components().end() || !b.label) return;
    component_ = b.name;
    CheckBody(b.body, &it->second.body, b.name, b.name);
    // These two carry expressions inside texts, which the general body check treats as plain
    // strings.
    if (b.name == "otelcol.processor.filter") CheckFilter(b.body);
    if (b.name == "otelcol.processor.transform") CheckTransform(b.body);
    CollectBinds(b);
  }

 private:
  void Problem(const std::string& file, int line, const std::string& what) {
    problems_.push_back(file + ":" + std::to_string(line) + ": " + what);
  }
  void Problem(int line, const std::string& what) { Problem(*file_, line, what); }

  void CheckBody(const Body& body, const BlockSpec* spec, const std::string& where,
                 const std::string& path) {
    // Recursively compares a body with its rules. A null spec means the contents aren't known:
    // names then pass, but repeated attributes, labels and the references inside are still
    // checked.
    std::set<std::string> seen_attrs;
    for (const Attr& a : body.attrs) {
      if (!seen_attrs.insert(a.name).second)
        Problem(a.line, "attribute " + Quote(a.name) + " is set twice in " + where);
      const ArgSpec* arg = nullptr;
      if (spec != nullptr) {
        auto it = spec->args.find(a.name);
        if (it == spec->args.end()) {
          Problem(a.line, where + " has no attribute " + Quote(a.name) +
                              (spec->blocks.count(a.name) ? " (it is a block)" : ""));
        } else {
          arg = &it->second;
        }
      }
      // Values of unknown attributes are examined too, as places where no reference is expected,
      // so a misspelled name doesn't hide a bad reference.
      CheckValue(a, arg != nullptr ? arg->kind : RefKind::kNone, path);
    }
    std::map<std::string, int> seen_blocks;
    for (const Block& b : body.blocks) {
      ++seen_blocks[b.name];
      if (b.label) Problem(b.line, "block " + b.name + " in " + where + " takes no label");
      if (spec == nullptr) {
        // The readable name is joined with blanks for messages, the path with dots; the path is
        // what later identifies an output block.
        CheckBody(b.body, nullptr, where + " " + b.name, path + "." + b.name);
        continue;
      }
      auto it = spec->blocks.find(b.name);
      if (it == spec->blocks.end()) {
        Problem(b.line, where + " has no block " + Quote(b.name) +
                            (spec->args.count(b.name) ? " (it is an attribute)" : ""));
        // An unknown block has no rules to compare its contents with, so it isn't entered.
        continue;
      }
      // Tested for exactly two, so a block that appears three times is reported once.
      if (!it->second.repeated && seen_blocks[b.name] == 2)
        Problem(b.line, "block " + b.name + " may appear only once in " + where);
      CheckBody(b.body, it->second.spec.get(), where + " " + b.name, path + "." + b.name);
    }
    // What is required can't be known without rules.
    if (spec == nullptr) return;
    // A missing item has no line of its own, so the first attribute of the body stands in for it,
    // or 0 when the body has no attributes.
    const int line = body.attrs.empty() ? 0 : body.attrs.front().line;
    for (const auto& [name, arg] : spec->args) {
      if (arg.required && !seen_attrs.count(name))
        Problem(line, where + " is missing the required attribute " + Quote(name));
    }
    for (const auto& [name, e] : spec->blocks) {
      if (e.required && !seen_blocks.count(name))
        Problem(line, where + " is missing the required block " + Quote(name));
    }
    for (const auto& names : spec->one_of) {
      // One of the group is sufficient and more than one is allowed: for syslog, tcp alone, udp
      // alone or both pass.
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return seen_blocks.count(n) > 0; })) {
        Problem(line, where + " needs one of the blocks " + Join(names, ", "));
      }
    }
  }

  // The component and export a reference names, or null (with a problem) when it names none.
  const ExportSpec* Resolve(const Expr& e, std::string* component = nullptr) {
    // The last dot separates the export and the rest must be a registered component. In
    // otelcol.processor.batch.p1.input the export is input and the id is
    // otelcol.processor.batch.p1.
    const size_t last = e.text.rfind('.');
    const size_t label_dot = last == std::string::npos ? last : e.text.rfind('.', last - 1);
    // Two dots are the minimum for name, label and export, so a plain word or a.b is reported as
    // no reference to an export.
    if (last == std::string::npos || label_dot == std::string::npos) {
      Problem(e.line, "reference " + Quote(e.text) + " names no component export");
      return nullptr;
    }
    const std::string id = e.text.substr(0, last), exp = e.text.substr(last + 1);
    auto d = declared_.find(id);
    if (d == declared_.end()) {
      Problem(e.line, "reference " + Quote(e.text) + " names a component that is not declared");
      return nullptr;
    }
    auto x = d->second.spec->exports.find(exp);
    if (x == d->second.spec->exports.end()) {
      Problem(e.line, "reference " + Quote(e.text) + ": " + d->second.name + " has no export " +
                          Quote(exp));
      return nullptr;
    }
    // Set on success only, so callers must test the returned pointer before using the name.
    if (component != nullptr) *component = d->second.name;
    return &x->second;
  }

  static const char* KindText(RefKind k) {
    switch (k) {
      case RefKind::kConsumers:
        return "otelcol consumers (an otelcol component's input)";
      case RefKind::kLogsReceivers:
        return "Loki log receivers";
      case RefKind::kMetricsReceivers:
        return "Prometheus metric receivers";
      case RefKind::kAuth:
        return "an authenticator handler";
      case RefKind::kTargets:
        return "a target list";
      default:
        return "no reference";
    }
  }

  // Checks every reference and call inside v; `want` is what a reference there must give.
  void CheckRefs(const Expr& v, RefKind want, const std::string& signal) {
    switch (v.kind) {
      case Expr::kRef: {
        std::string comp;
        const ExportSpec* x = Resolve(v, &comp);
        // Resolve has already reported the reason, so a second message about the same reference is
        // avoided.
        if (x == nullptr) return;
        if (want == RefKind::kNone) {
          Problem(v.line, "reference " + Quote(v.text) + " is not expected here");
        } else if (x->kind != want) {
          // A component of the right kind may still refuse the signal: the input of
          // otelcol.exporter.loki in a metrics list is reported as accepting logs only.
          Problem(v.line, "reference " + Quote(v.text) + " is not one of " + KindText(want));
        } else if (want == RefKind::kConsumers && !signal.empty() &&
                   std::find(x->signals.begin(), x->signals.end(), signal) == x->signals.end()) {
          Problem(v.line, "reference " + Quote(v.text) + ": " + comp + " does not accept " +
                              signal + " (" + Join(x->signals, ", ") + " only)");
        }
        return;
      }
      case Expr::kCall:
        // Environment lookups are the only calls accepted, with one literal text as the argument.
        // Their result isn't compared with what the place wants, since it isn't known here.
        if (v.text != "sys.env" && v.text != "env") {
          Problem(v.line, "Alloy has no function " + Quote(v.text));
        } else if (v.items.size() != 1 || v.items[0].kind != Expr::kString) {
          Problem(v.line, v.text + " takes one text");
        }
        return;
      case Expr::kList:
        // The items inherit what the list should hold, so each consumer in an output list is
        // tested by itself.
        for (const Expr& e : v.items) CheckRefs(e, want, signal);
        return;
      case Expr::kObject:
        // Fields of an object are plain values, whatever the surrounding attribute takes.
        for (const auto& [k, e] : v.fields) CheckRefs(e, RefKind::kNone, signal);
        return;
      default:
        return;
    }
  }

  void CheckValue(const Attr& a, RefKind kind, const std::string& path) {
    const Expr& v = a.value;
    const bool list_kind = kind == RefKind::kConsumers || kind == RefKind::kLogsReceivers ||
                           kind == RefKind::kMetricsReceivers;
    // A single consumer still has to be written in brackets, so a bare reference is refused even
    // when it names the right kind.
    if (list_kind && v.kind != Expr::kList) {
      Problem(a.line, "attribute " + Quote(a.name) + " takes a list of " + KindText(kind));
      return;
    }
    if (kind == RefKind::kAuth && v.kind != Expr::kRef) {
      Problem(a.line, "attribute " + Quote(a.name) + " takes " + KindText(kind));
      return;
    }
    if (kind == RefKind::kTargets) {
      // Targets have two accepted forms: a literal list of label maps, or a reference to another
      // component's target list. Inside the literal form a reference is reported.
      if (v.kind == Expr::kList) {
        for (const Expr& t : v.items) {
          if (t.kind != Expr::kObject)
            Problem(t.line, "attribute " + Quote(a.name) + " takes a list of label maps");
        }
        CheckRefs(v, RefKind::kNone, "");
      } else if (v.kind == Expr::kRef) {
        CheckRefs(v, kind, "");
      } else {
        Problem(a.line, "attribute " + Quote(a.name) + " takes " + KindText(kind));
      }
      return;
    }
    // Output lists send one signal each.
    const bool output = kind == RefKind::kConsumers && path.ends_with(".output");
    // Within an output block the attribute name is itself the signal, so for logs = [...] each
    // consumer must accept logs. Elsewhere the empty signal skips that test.
    CheckRefs(v, kind, output ? a.name : "");
  }

  // The texts of a list attribute; null when absent.
  static const Expr* Find(const Body& b, std::string_view attr) {
    // The first match wins if an attribute was set twice. The pointer leads into the body and is
    // valid as long as the body is.
    for (const Attr& a : b.attrs) {
      if (a.name == attr) return &a.value;
    }
    return nullptr;
  }

  void ParseOttl(const Expr* list, dryrun::ottl::ContextKind ctx, bool statements) {
    // An absent attribute is no error here, and CheckBody deals with missing required ones.
    if (list == nullptr || list->kind != Expr::kList) return;
    for (const Expr& e : list->items) {
      if (e.kind != Expr::kString) {
        Problem(e.line, "a condition or statement must be a text");
        continue;
      }
      // The parsed result is discarded, since only the exception matters. Catching it for each
      // item lets the remaining ones be checked, and the line is that of the item rather than of
      // the list.
      try {
        if (statements) {
          dryrun::ottl::ParseStatement(e.text, ctx);
        } else {
          dryrun::ottl::ParseCondition(e.text, ctx);
        }
      } catch (const std::exception& err) {
        Problem(e.line, component_ + " (" + std::string(dryrun::ottl::ContextName(ctx)) +
                            " context): " + err.what());
      }
    }
  }

  void CheckFilter(const Body& body) {
    using dryrun::ottl::ContextKind;
    // Filter blocks name the context through the attribute, so the same condition may be fine
    // under datapoint and rejected under metric.
    const std::pair<const char*, std::vector<std::pair<const char*, ContextKind>>> groups[] = {
        {"logs", {{"log_record", ContextKind::kLog}}},
        {"metrics", {{"metric", ContextKind::kMetric}, {"datapoint", ContextKind::kDataPoint}}},
        {"traces", {{"span", ContextKind::kSpan}, {"spanevent", ContextKind::kSpanEvent}}}};
    for (const Block& b : body.blocks) {
      for (const auto& [name, lists] : groups) {
        if (b.name != name) continue;
        for (const auto& [attr, ctx] : lists) ParseOttl(Find(b.body, attr), ctx, false);
      }
    }
  }

  void CheckTransform(const Body& body) {
    using dryrun::ottl::ContextKind;
    // Transform blocks name their context as a text, so it is first checked against those allowed
    // for the block: metric_statements may use datapoint, but not span.
    const std::map<std::string, std::vector<ContextKind>> groups = {
        {"log_statements", {ContextKind::kResource, ContextKind::kScope, ContextKind::kLog}},
        {"metric_statements",
         {ContextKind::kResource, ContextKind::kScope, ContextKind::kMetric,
          ContextKind::kDataPoint}},
        {"trace_statements",
         {ContextKind::kResource, ContextKind::kScope, ContextKind::kSpan,
          ContextKind::kSpanEvent}}};
    for (const Block& b : body.blocks) {
      auto g = groups.find(b.name);
      if (g == groups.end()) continue;
      const Expr* c = Find(b.body, "context");
      if (c == nullptr || c->kind != Expr::kString) continue;  // reported as missing
      auto ctx = dryrun::ottl::ContextFromName(c->text);
      if (!ctx || std::find(g->second.begin(), g->second.end(), *ctx) == g->second.end()) {
        Problem(c->line, b.name + ": context " + Quote(c->text) + " is not one of " + b.name);
        // Without a valid context there is nothing to parse the statements against, so they are
        // skipped.
        continue;
      }
      ParseOttl(Find(b.body, "statements"), *ctx, true);
      ParseOttl(Find(b.body, "conditions"), *ctx, false);
    }
  }

  // Listening addresses, checked against the earlier receivers' as they are collected.
  void AddBind(const std::string& id, const char* transport, const Expr* addr) {
    // An address read from the environment is a call rather than a text; its value isn't known
    // here, so it takes no part in the comparison.
    if (addr == nullptr || addr->kind != Expr::kString) return;
    // Puts the address in the nested form in which ReceiverBinds is given a receiver
    // configuration, with the transport as the outer key.
    const Value cfg = {{transport, {{"listen_address", addr->text}}}};
    std::vector<ReceiverBind> binds = ReceiverBinds(id, cfg);
    // Compared before being added, so a listener isn't found to clash with itself; it is added
    // even after a clash, so later ones are compared with it too.
    if (std::string why = BindCollision(binds, binds_); !why.empty()) Problem(addr->line, why);
    binds_.insert(binds_.end(), binds.begin(), binds.end());
  }

  void CollectBinds(const Block& b) {
    // The label is read without a test; Check has returned already when there is none.
    const std::string id = b.name + "." + *b.label;
    if (b.name == "otelcol.receiver.tcplog") AddBind(id, "tcp", Find(b.body, "listen_address"));
    if (b.name == "otelcol.receiver.fluentforward") AddBind(id, "tcp", Find(b.body, "endpoint"));
    for (const Block& in : b.body.blocks) {
      if (b.name == "otelcol.receiver.otlp" && (in.name == "grpc" || in.name == "http"))
        AddBind(id + "." + in.name, "tcp", Find(in.body, "endpoint"));
      if (b.name == "otelcol.receiver.syslog" && (in.name == "tcp" || in.name == "udp"))
        AddBind(id, in.name == "tcp" ? "tcp" : "udp", Find(in.body, "listen_address"));
      if (b.name == "loki.source.syslog" && in.name == "listener") {
        const Expr* p = Find(in.body, "protocol");
        // A listener without a protocol, or with one that isn't a plain text, is taken as tcp; udp
        // has to be written out.
        AddBind(id, p != nullptr && p->kind == Expr::kString && p->text == "udp" ? "udp" : "tcp",
                Find(in.body, "address"));
      }
    }
  }

  // Owned by the caller, who reads the result there, so it must outlive the checker.
  std::vector<std::string>& problems_;
  std::map<std::string, Declared> declared_;
  // Gathered across all files, since they run together on one host and two files can ask for the
  // same port.
  std::vector<ReceiverBind> binds_;
  // Null until the first Check; Declare therefore passes its file explicitly.
  const std::string* file_ = nullptr;
  std::string component_;
};

// Walks from a component's body down a dotted path: client.tls goes through two blocks, and an
// empty path gives the body itself. The result is null for an unknown component or block, and also
// for a block whose contents aren't listed.
const BlockSpec* FindBlock(std::string_view component, std::string_view path) {
  auto it = Components().find(component);
  if (it == Components().end()) return nullptr;
  const BlockSpec* spec = &it->second.body;
  std::stringstream ss{std::string(path)};
  for (std::string part; spec != nullptr && std::getline(ss, part, '.');) {
    if (part.empty()) continue;
    auto b = spec->blocks.find(part);
    spec = b == spec->blocks.end() ? nullptr : b->second.spec.get();
  }
  return spec;
}

}  // namespace

// An empty result means accepted. Files are read in name order, so the order of the problems is
// stable. Syntax problems come first, then declarations, then contents.
std::vector<std::string> ValidateAlloyFiles(const std::map<std::string, std::string>& files) {
  std::vector<std::string> problems;
  // Holds pointers to the map's keys for use in messages, which is possible because the map
  // outlives this call.
  std::vector<std::pair<const std::string*, Body>> parsed;
  for (const auto& [name, text] : files) {
    try {
      parsed.emplace_back(&name, Parser(Lexer(text).Run()).File());
    } catch (const SyntaxError& e) {
      // A file that can't be read is left out of the later passes, so its components aren't
      // declared and references to them from other files are reported as well.
      problems.push_back(name + ":" + std::to_string(e.line) + ": " + e.what);
    }
  }
  Checker checker(problems);
  for (const auto& [name, body] : parsed) {
    for (const Attr& a : body.attrs)
      problems.push_back(*name + ":" + std::to_string(a.line) + ": attribute " + Quote(a.name) +
                         " outside a block");
    for (const Block& b : body.blocks) checker.Declare(*name, b);
  }
  // A separate loop, because every file's components must be registered before the first reference
  // is resolved.
  for (const auto& [name, body] : parsed) {
    for (const Block& b : body.blocks) checker.Check(*name, b);
  }
  return problems;
}

std::vector<std::string> ValidateAlloyText(std::string_view text) {
  // The text is treated as a one-file set, so problems carry config.alloy as their file name and
  // references must resolve within the text.
  return ValidateAlloyFiles({{"config.alloy", std::string(text)}});
}

bool AlloyComponentExists(std::string_view name) {
  // The table also lists logging, which is a configuration block and not a component, so it is
  // excluded by name.
  return name != "logging" && Components().count(name) > 0;
}

std::string_view AlloyComponentStage(std::string_view name) {
  // The empty result covers unknown names and logging alike; it also guarantees that the lookup
  // below finds an entry.
  if (!AlloyComponentExists(name)) return "";
  return Components().find(name)->second.stage;
}

const std::vector<std::string>& AlloyInputSignals(std::string_view name) {
  // The function returns a reference, so the empty answer needs an object that lives on after the
  // call.
  static const std::vector<std::string> kNone;
  auto it = Components().find(name);
  if (it == Components().end()) return kNone;
  auto x = it->second.exports.find("input");
  // Components that export something else, such as the receiver of loki.write, have no otelcol
  // input and give the empty list.
  return x == it->second.exports.end() ? kNone : x->second.signals;
}

bool AlloyTakesSetting(std::string_view component, std::string_view name) {
  auto it = Components().find(component);
  if (it == Components().end()) return false;
  // Looks at the top level of the body only: for otelcol.exporter.otlp, timeout is found but
  // endpoint isn't, because it belongs to the client block.
  return it->second.body.args.count(name) > 0 || it->second.body.blocks.count(name) > 0;
}

std::vector<std::string> AlloyKnownNames(std::string_view component, std::string_view block_path) {
  std::vector<std::string> out;
  const BlockSpec* spec = FindBlock(component, block_path);
  if (spec == nullptr) return out;
  for (const auto& [n, a] : spec->args) out.push_back(n);
  for (const auto& [n, b] : spec->blocks) out.push_back(n);
  // Each map is sorted by itself, so the combined list needs sorting to mix attributes and blocks
  // in one order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dovretan::configgen
