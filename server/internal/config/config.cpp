/*
 * Builds the configuration record from built-in defaults, one optional YAML file and environment
 * variables, and derives the MongoDB connection text from it. Load flattens the file into
 * lower-cased dotted keys, copies legacy variables to the new prefix, and then walks the key
 * table. For each row it picks one raw value, in the order prefixed variable, alias, file,
 * default, and the row's assign function converts that value and stores it in the record.
 * Conversion is strict and throws an error naming the key, so a caller gets either a complete
 * record or an exception.
 */
#include "server/internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "common/ascii.h"
#include "common/error.h"
#include "common/unicode.h"

// The C library's null-terminated array of "NAME=value" entries. It is declared outside the
// namespace because inside one it would name a different variable that nothing defines.
extern char** environ;

namespace dovretan::config {
namespace {

// Where variables come from: the process environment, or a test's list.
class Env {
 public:
  // A null vars selects the process environment. Otherwise the list belongs to the caller and must
  // outlive this object, which reads and changes it in place.
  explicit Env(std::vector<std::pair<std::string, std::string>>* vars) : vars_(vars) {}

  // Returns a variable that is set to the empty text as an empty string, not as nullopt;
  // GetNonEmpty folds the two together. In a list with duplicate names the first entry decides,
  // the same one that Set overwrites.
  std::optional<std::string> Get(const std::string& name) const {
    if (vars_ != nullptr) {
      for (const auto& [k, v] : *vars_) {
        if (k == name) return v;
      }
      return std::nullopt;
    }
    // getenv returns a pointer into the environment, which a later setenv may invalidate, so the
    // text is copied at once.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  // A variable set to the empty text counts as unset.
  std::optional<std::string> GetNonEmpty(const std::string& name) const {
    auto v = Get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  // Replaces or adds a variable. Without a list this changes the environment of the whole process,
  // which getenv and setenv do not guard against concurrent use, so Load belongs before the start
  // of threads that read variables.
  void Set(const std::string& name, const std::string& value) {
    if (vars_ != nullptr) {
      for (auto& [k, v] : *vars_) {
        if (k == name) {
          v = value;
          return;
        }
      }
      vars_->emplace_back(name, value);
      return;
    }
    ::setenv(name.c_str(), value.c_str(), 1);  // a failure is ignored, as documented
  }

  // Returns a copy, not a view: Load calls Set while it walks the result, and appending to the
  // list or calling setenv could otherwise invalidate the iteration.
  std::vector<std::pair<std::string, std::string>> All() const {
    if (vars_ != nullptr) return *vars_;
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      // Only the first '=' separates name and value, so "A=b=c" gives the name "A" and the value
      // "b=c".
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>>* vars_;
};

// A raw value before conversion: a text (from the environment, a default or a YAML scalar) or a
// YAML node from the file.
struct Raw {
  // At most one of the three members is set. Keeping the form of the source lets the converters
  // tell a real YAML sequence from a comma-separated text.
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  std::optional<YAML::Node> node;
};

enum class Kind { kString, kInt, kBool, kList };

// One row of the key table. The aliases are complete variable names and are tried from left to
// right. A row with neither a default nor an alias can be set by a variable only when the file
// names the key.
struct KeyDef {
  const char* key;
  Kind kind;
  std::optional<Raw> def;  // the default, when the key has one
  std::vector<const char*> aliases;
  std::function<void(Config&, const Raw&)> assign;
};

// Dots become underscores and letters are upper-cased, but the words inside a part are not
// separated: "storage.boltPath" gives "DOVRETAN_STORAGE_BOLTPATH", not "..._BOLT_PATH".
std::string EnvName(std::string_view key) {
  std::string out = "DOVRETAN_";
  for (char c : key)
    out += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives conversion errors the prefix that config.h promises, followed by the key, for example:
// unmarshaling config: port: cannot parse "eighty" as an integer.
Error UnmarshalError(std::string_view key, std::string_view what) {
  return Error::InvalidArgument("unmarshaling config: " + std::string(key) + ": " +
                                std::string(what));
}

// Every text value, from the file or the environment, must be UTF-8: a stray byte would reach
// stored records (an administrator's e-mail, a certificate subject) in a changed form.
const std::string& RequireUTF8(const char* key, const std::string& text) {
  if (!IsValidUTF8(text)) throw UnmarshalError(key, "value is not valid UTF-8");
  return text;
}

// The common first step of the scalar converters. A YAML null (an empty value or "~") gives the
// empty text, while a sequence or mapping is refused. The result keeps the file's spelling, so it
// is the converters below, not YAML's own typing, that decide what counts as a number or a
// boolean.
std::string ScalarText(const char* key, const Raw& raw) {
  if (raw.text) return RequireUTF8(key, *raw.text);
  if (raw.node) {
    if (raw.node->IsNull()) return "";
    if (!raw.node->IsScalar()) throw UnmarshalError(key, "expected a single value");
    return RequireUTF8(key, raw.node->Scalar());
  }
  if (raw.list) throw UnmarshalError(key, "expected a single value");
  return "";
}

std::string ToString(const char* key, const Raw& raw) { return ScalarText(key, raw); }

// Accepts an optional sign followed by decimal digits; the empty text gives 0. Limits that make
// sense for a key, such as a port's range, are not checked here, so "-1" converts to -1.
int64_t ToInt(const char* key, const Raw& raw) {
  std::string s = ScalarText(key, raw);
  if (s.empty()) return 0;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i >= s.size()) throw UnmarshalError(key, "cannot parse \"" + s + "\" as an integer");
  // stoll alone would skip leading blanks and stop at the first non-digit, reading "80x" as 80.
  // Checking each character first refuses such texts, and leaves overflow as the error for stoll
  // to report.
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) {
      throw UnmarshalError(key, "cannot parse \"" + s + "\" as an integer");
    }
  }
  try {
    return std::stoll(s);
  } catch (...) {
    throw UnmarshalError(key, "integer \"" + s + "\" out of range");
  }
}

// Only the listed spellings count, and the empty text is false. YAML's "yes" and "on" throw even
// when written unquoted in the file, since the scalar's text is compared.
bool ToBool(const char* key, const Raw& raw) {
  std::string s = ScalarText(key, raw);
  if (s.empty()) return false;
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  throw UnmarshalError(key, "cannot parse \"" + s + "\" as a boolean");
}

// Keeps blanks and empty items: "a, b" gives "a" and " b", and "a," gives "a" and "". The empty
// text gives no items at all, not one empty item.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // For the last item comma is npos; the huge length that results is cut by substr to the rest
    // of the text.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes a default list as it is, a YAML sequence item by item, and anything else as one
// comma-separated text, so "methods: GET,POST" in the file equals "methods: [GET, POST]". A
// mapping ends in ScalarText's error.
std::vector<std::string> ToList(const char* key, const Raw& raw) {
  if (raw.list) return *raw.list;
  if (raw.node && raw.node->IsSequence()) {
    std::vector<std::string> out;
    for (const auto& item : *raw.node) {
      // A null item becomes an empty text; a nested list or mapping is an error.
      if (!item.IsScalar() && !item.IsNull()) throw UnmarshalError(key, "expected a list of texts");
      out.push_back(item.IsNull() ? "" : RequireUTF8(key, item.Scalar()));
    }
    return out;
  }
  return SplitComma(ScalarText(key, raw));
}

Raw Text(std::string s) { return Raw{std::move(s), std::nullopt, std::nullopt}; }
Raw List(std::vector<std::string> l) { return Raw{std::nullopt, std::move(l), std::nullopt}; }

// The macro argument is both the member path in Config and, through '#', the key shown in error
// messages. A row's key must therefore be spelled like its member path, or errors would name a
// different key than the one being read.
#define STR(field) [](Config& c, const Raw& r) { c.field = ToString(#field, r); }
#define INT(field) [](Config& c, const Raw& r) { c.field = ToInt(#field, r); }
#define BOOL(field) [](Config& c, const Raw& r) { c.field = ToBool(#field, r); }
#define LIST(field) [](Config& c, const Raw& r) { c.field = ToList(#field, r); }

// The key table, in the order the defaults are registered; keys without a default follow.
const std::vector<KeyDef>& Keys() {
  // A new setting needs a member in Config and a row here; a key in the file that has no row is
  // ignored. Text("") and nullopt differ: both can leave an empty string, but a default, even an
  // empty one, lets the prefixed variable work without the key being in the file.
  static const std::vector<KeyDef> kKeys = {
      {"app", Kind::kString, Text("dovretan-server"), {}, STR(app)},
      {"port", Kind::kInt, Text("8080"), {"PORT"}, INT(port)},
      {"environment",
       Kind::kString,
       Text("production"),
       {"ENVIRONMENT", "NODE_ENV"},
       STR(environment)},
      {"storage.backend", Kind::kString, Text("bolt"), {}, STR(storage.backend)},
      {"storage.boltPath",
       Kind::kString,
       Text("/data/dovretan/state.db"),
       {},
       STR(storage.boltPath)},
      {"storage.auditLogRetentionDays",
       Kind::kInt,
       Text("365"),
       {},
       INT(storage.auditLogRetentionDays)},
      {"database.database", Kind::kString, Text("pelistrand"), {}, STR(database.database)},
      {"jwt.secret", Kind::kString, Text(""), {"JWT_SECRET"}, STR(jwt.secret)},
      {"ca.keySize", Kind::kInt, Text("4096"), {}, INT(ca.keySize)},
      {"ca.validityYears", Kind::kInt, Text("10"), {}, INT(ca.validityYears)},
      {"ca.subject.CN", Kind::kString, Text("Dovretan Internal CA"), {}, STR(ca.subject.CN)},
      {"ca.subject.O", Kind::kString, Text("Dovretan"), {}, STR(ca.subject.O)},
      {"ca.subject.OU", Kind::kString, Text("Fleet Security"), {}, STR(ca.subject.OU)},
      {"auth.mode", Kind::kString, Text("local"), {"AUTH_MODE"}, STR(auth.mode)},
      {"auth.local.adminEmail",
       Kind::kString,
       Text("admin"),
       {"AUTH_ADMIN_EMAIL"},
       STR(auth.local.adminEmail)},
      {"auth.tokenExpiry",
       Kind::kString,
       Text("24h"),
       {"AUTH_TOKEN_EXPIRY"},
       STR(auth.tokenExpiry)},
      {"opamp.enabled", Kind::kBool, Text("true"), {}, BOOL(opamp.enabled)},
      {"opamp.requireTls", Kind::kBool, Text("false"), {}, BOOL(opamp.requireTls)},
      {"auth.external.issuer",
       Kind::kString,
       Text(""),
       {"AUTH_EXTERNAL_ISSUER"},
       STR(auth.external.issuer)},
      {"auth.external.scope",
       Kind::kString,
       Text("openid profile email"),
       {"AUTH_EXTERNAL_SCOPE"},
       STR(auth.external.scope)},
      {"auth.external.defaultRole",
       Kind::kString,
       Text(""),
       {"AUTH_EXTERNAL_DEFAULT_ROLE"},
       STR(auth.external.defaultRole)},
      {"auth.external.groupsClaim",
       Kind::kString,
       Text("groups"),
       {"AUTH_EXTERNAL_GROUPS_CLAIM"},
       STR(auth.external.groupsClaim)},
      {"grpc.port", Kind::kInt, Text("50051"), {"GRPC_PORT"}, INT(grpc.port)},
      {"grpc.certFile",
       Kind::kString,
       Text("/etc/dovretan-grpc/server.crt"),
       {"GRPC_CERT_FILE"},
       STR(grpc.certFile)},
      {"grpc.keyFile",
       Kind::kString,
       Text("/etc/dovretan-grpc/server.key"),
       {"GRPC_KEY_FILE"},
       STR(grpc.keyFile)},
      // The agent channel always verifies client certificates, so the CA file has a default.
      {"grpc.caFile",
       Kind::kString,
       Text("/etc/dovretan-grpc/ca.crt"),
       {"GRPC_CA_FILE"},
       STR(grpc.caFile)},
      {"grpc.insecureProxy", Kind::kBool, Text("false"), {}, BOOL(grpc.insecureProxy)},
      {"logging.enabled", Kind::kBool, Text("true"), {}, BOOL(logging.enabled)},
      {"logging.level", Kind::kString, Text("info"), {}, STR(logging.level)},
      {"agent.binaryDir", Kind::kString, Text("/app/agent-binaries"), {}, STR(agent.binaryDir)},
      {"git.workingClonePath",
       Kind::kString,
       Text("/data/dovretan-config/working"),
       {},
       STR(git.workingClonePath)},
      {"git.productionClonePath",
       Kind::kString,
       Text("/data/dovretan-config/production"),
       {},
       STR(git.productionClonePath)},
      {"git.autoInit", Kind::kBool, Text("true"), {}, BOOL(git.autoInit)},
      {"git.allowLocalRemotes", Kind::kBool, Text("false"), {}, BOOL(git.allowLocalRemotes)},
      {"security.rateLimit.windowMs",
       Kind::kInt,
       Text("60000"),
       {},
       INT(security.rateLimit.windowMs)},
      {"security.rateLimit.max", Kind::kInt, Text("1000"), {}, INT(security.rateLimit.max)},
      {"security.cors.credentials", Kind::kBool, Text("true"), {}, BOOL(security.cors.credentials)},
      {"security.cors.methods",
       Kind::kList,
       List({"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}),
       {},
       LIST(security.cors.methods)},
      {"security.cors.allowedHeaders",
       Kind::kList,
       List({"Content-Type", "Authorization", "X-Requested-With", "Accept", "Origin"}),
       {},
       LIST(security.cors.allowedHeaders)},
      {"http.trustedProxies", Kind::kList, List({}), {}, LIST(http.trustedProxies)},
      // Keys with alias variables but no default.
      {"database.uri",
       Kind::kString,
       std::nullopt,
       {"DATABASE_URI", "MONGODB_URI"},
       STR(database.uri)},
      {"database.server", Kind::kString, std::nullopt, {"MONGODB_SERVER"}, STR(database.server)},
      {"database.user", Kind::kString, std::nullopt, {"MONGODB_USER"}, STR(database.user)},
      {"database.password",
       Kind::kString,
       std::nullopt,
       {"MONGODB_PASSWORD"},
       STR(database.password)},
      {"ca.serverSecret", Kind::kString, std::nullopt, {"CA_SERVER_SECRET"}, STR(ca.serverSecret)},
      {"auth.local.adminPassword",
       Kind::kString,
       std::nullopt,
       {"AUTH_ADMIN_PASSWORD"},
       STR(auth.local.adminPassword)},
      {"auth.external.clientId",
       Kind::kString,
       std::nullopt,
       {"AUTH_EXTERNAL_CLIENT_ID"},
       STR(auth.external.clientId)},
      {"auth.external.clientSecret",
       Kind::kString,
       std::nullopt,
       {"AUTH_EXTERNAL_CLIENT_SECRET"},
       STR(auth.external.clientSecret)},
      {"auth.external.redirectUrl",
       Kind::kString,
       std::nullopt,
       {"AUTH_EXTERNAL_REDIRECT_URL"},
       STR(auth.external.redirectUrl)},
      {"grpc.externalUrl",
       Kind::kString,
       std::nullopt,
       {"GRPC_EXTERNAL_URL"},
       STR(grpc.externalUrl)},
      // Keys with neither: the environment reaches them only when the file names them.
      {"externalUrl", Kind::kString, std::nullopt, {}, STR(externalUrl)},
      {"auth.external.authUrl", Kind::kString, std::nullopt, {}, STR(auth.external.authUrl)},
      {"auth.external.tokenUrl", Kind::kString, std::nullopt, {}, STR(auth.external.tokenUrl)},
      {"auth.external.authApiUrl", Kind::kString, std::nullopt, {}, STR(auth.external.authApiUrl)},
      {"auth.external.frontendUrl",
       Kind::kString,
       std::nullopt,
       {},
       STR(auth.external.frontendUrl)},
      {"auth.external.requireApproval",
       Kind::kBool,
       std::nullopt,
       {},
       BOOL(auth.external.requireApproval)},
      {"security.cors.allowedOrigins",
       Kind::kList,
       std::nullopt,
       {},
       LIST(security.cors.allowedOrigins)},
      {"security.allowPrivateWebhookTargets",
       Kind::kBool,
       std::nullopt,
       {},
       BOOL(security.allowPrivateWebhookTargets)},
  };
  return kKeys;
}

#undef STR
#undef INT
#undef BOOL
#undef LIST

// Flattens the file's mappings into lower-cased dotted keys.
void Flatten(const YAML::Node& node, const std::string& prefix,
             std::map<std::string, YAML::Node>& out) {
  // Key parts are joined with dots at each level, so "storage: {boltPath: x}" and a top-level
  // "storage.boltPath: x" both end up as "storage.boltpath".
  for (const auto& kv : node) {
    std::string key = prefix.empty() ? AsciiLower(kv.first.Scalar())
                                     : prefix + "." + AsciiLower(kv.first.Scalar());
    if (kv.second.IsMap()) {
      Flatten(kv.second, key, out);
    }
    // A mapping is also stored under its own key. If the file gives a mapping where a single value
    // belongs, as in "port: {x: 1}", Load then finds "port" and the converter refuses it, instead
    // of the default silently taking over.
    out[key] = kv.second;
  }
}

// What a name that is not a regular file is, for the error.
std::string KindOf(const std::filesystem::file_status& st) {
  namespace fs = std::filesystem;
  // The caller has already seen that the name itself exists, so not_found here can only mean that
  // the target of a link is absent.
  switch (st.type()) {
    case fs::file_type::not_found:
      return "a symbolic link to nothing";
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return "not a regular file";
  }
}

// The first candidate name that exists decides: a regular file (or a link to one) is the
// configuration; a directory, FIFO, device or dangling link under a configuration name ends the
// load, so that a damaged installation never runs on built-in defaults. A plain "config"
// directory (a common project folder) is not a candidate.
std::optional<std::filesystem::path> FindConfigFile(const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  static const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                      "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  // The directory order outranks the extension order: every name in the first directory is tried
  // before the second is looked at. The extension only affects the search, as Load parses whatever
  // is found as YAML.
  for (const auto& dir : dirs) {
    std::vector<fs::path> names;
    for (const char* ext : kExtensions)
      names.push_back(fs::path(dir) / (std::string("config.") + ext));
    names.push_back(fs::path(dir) / "config");
    for (const auto& p : names) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as existing and reaches
      // the error below. Plain status would report it as absent and the search would move on.
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      const fs::file_status st = fs::status(p, ec);
      if (fs::is_regular_file(st)) return p;
      if (p.filename() == "config" && fs::is_directory(st)) continue;
      throw Error::InvalidArgument("reading config: " + p.string() + " is " + KindOf(st) +
                                   ", not a readable file");
    }
  }
  return std::nullopt;
}

// The whole file; the descriptor is checked again after opening (without blocking on a FIFO
// put in its place since the search).
std::string ReadConfigFile(const std::filesystem::path& path) {
  // O_NONBLOCK matters for a FIFO, whose open for reading would otherwise wait for a writer; for a
  // regular file it changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ErrnoError("reading config: open " + path.string(), errno);
  // Closes the descriptor on every way out, including the throws below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ErrnoError("reading config: stat " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) {
    throw Error::InvalidArgument("reading config: " + path.string() + " is not a readable file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt read before any byte arrives; that is no failure, so the call is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("reading config: read " + path.string(), errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// Uses the standard directories and the process environment, so the copied legacy variables stay
// visible to later getenv calls and to child processes that inherit the environment.
Config Load() { return Load(LoadOptions{}); }

Config Load(const LoadOptions& options) {
  Env env(options.environment);

  std::map<std::string, YAML::Node> file_keys;
  if (auto path = FindConfigFile(options.searchDirs)) {
    const std::string text = ReadConfigFile(*path);
    try {
      YAML::Node root = YAML::Load(text);
      // An empty file, or one with only comments, parses to null and counts as a file without
      // keys. A list or a single text at the top level is an error.
      if (root.IsMap()) {
        Flatten(root, "", file_keys);
      } else if (!root.IsNull()) {
        throw Error::InvalidArgument("reading config: " + path->string() +
                                     ": top level is not a mapping");
      }
    } catch (const YAML::Exception& e) {
      throw Error::InvalidArgument("reading config: " + path->string() + ": " + e.what());
    }
  }

  // Variables of the earlier product name reach the new prefix unless that one is set.
  for (const auto& [name, value] : env.All()) {
    // This must run before the key loop, which looks only for the new prefix. 11 is the length of
    // "PELISTRAND_", so "PELISTRAND_JWT_SECRET" becomes "DOVRETAN_JWT_SECRET". A target that is
    // set but empty is overwritten, in line with empty variables counting as unset.
    if (name.rfind("PELISTRAND_", 0) != 0) continue;
    std::string target = "DOVRETAN_" + name.substr(11);
    auto existing = env.Get(target);
    if (existing && !existing->empty()) continue;
    env.Set(target, value);
  }

  Config cfg;
  for (const auto& def : Keys()) {
    // Both sides are lower-cased, which makes the file's keys case-insensitive. Variable names are
    // matched exactly.
    auto in_file = file_keys.find(AsciiLower(def.key));
    const bool named_in_file = in_file != file_keys.end();
    const bool env_reaches = def.def.has_value() || !def.aliases.empty() || named_in_file;
    std::optional<Raw> value;
    if (env_reaches) {
      // The prefixed variable is asked first and so wins over aliases and file. With
      // DOVRETAN_PORT=9000, PORT=7000 and "port: 6000" in the file, the result is 9000.
      if (auto v = env.GetNonEmpty(EnvName(def.key))) value = Text(*v);
    }
    if (!value) {
      for (const char* alias : def.aliases) {
        if (auto v = env.GetNonEmpty(alias)) {
          value = Text(*v);
          break;
        }
      }
    }
    // A key that is present with no value still counts as named and replaces the default: "port:"
    // alone gives 0, not 8080.
    if (!value && named_in_file) value = Raw{std::nullopt, std::nullopt, in_file->second};
    if (!value && def.def) value = *def.def;
    // With no value from any source the member keeps its initializer from config.h, such as false
    // or the empty string.
    if (value) def.assign(cfg, *value);
  }

  // Needs the finished record, since mode and issuer may come from different sources. The
  // comparison is exact, so "External" does not trigger the check.
  if (cfg.auth.mode == "external" && cfg.auth.external.issuer.empty()) {
    throw Error::InvalidArgument(
        "auth.mode=external requires auth.external.issuer (your OIDC provider's issuer URL, used "
        "for discovery); set it in config.yaml or the AUTH_EXTERNAL_ISSUER env var");
  }
  return cfg;
}

std::string DatabaseConfig::MongoURI() const {
  if (!uri.empty()) return uri;
  if (server.empty()) return "mongodb://127.0.0.1:27017/pelistrand";
  // A colon is taken as the sign of an explicit port and selects the plain scheme. Without one the
  // mongodb+srv scheme is used, which finds hosts and ports through DNS and does not permit a port
  // in the text.
  const bool has_port = server.find(':') != std::string::npos;
  std::string out = has_port ? "mongodb://" : "mongodb+srv://";
  // Percent-encodes a credential so that characters such as ':', '/' and '@' cannot be read as
  // separators of the URI. Each other byte becomes '%' and two hex digits: ':' is 0x3A, high half
  // 3 and low half 10, giving "%3A".
  auto escape = [](const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string e;
    // The loop variable is unsigned because isalnum is undefined for negative values and the
    // shifts below need an index from 0 to 15.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        e += static_cast<char>(c);
      } else {
        e += '%';
        e += kHex[c >> 4];
        e += kHex[c & 15];
      }
    }
    return e;
  };
  // Credentials go in only when both parts are set; a user without a password is left out. server
  // and database are inserted unescaped, so they must already be valid URI text.
  if (!user.empty() && !password.empty()) out += escape(user) + ":" + escape(password) + "@";
  out += server + "/" + database;
  if (!has_port) out += "?authSource=admin&retryWrites=true&w=majority";
  return out;
}

}  // namespace dovretan::config
