#include "server/internal/configgen/yaml_read.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/error.h"

namespace dovretan::configgen {

namespace {

bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o')) {
    base = s[i + 1] == 'x' ? 16 : 8;
    i += 2;
  }
  if (i >= s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(s.c_str() + i, &end, base);
  if (errno == ERANGE) return false;
  if (neg) {
    if (u > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL) {
      return false;
    }
    out = static_cast<int64_t>(0ULL - u);
  } else {
    if (u > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat(const std::string& s, double& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  out = std::strtod(s.c_str(), nullptr);
  return true;
}

Value Scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return s;  // quoted or explicitly tagged: a text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i = 0;
  if (ParseInt(s, i)) return i;
  double d = 0;
  if (ParseFloat(s, d)) return d;
  return s;
}

// `nodes` counts the values converted so far; aliases count each time they are expanded.
Value Convert(const YAML::Node& n, int depth, size_t& nodes) {
  if (depth > kMaxYAMLDepth) throw Error::InvalidArgument("YAML nested too deeply");
  if (++nodes > kMaxYAMLNodes) {
    throw Error::InvalidArgument("YAML document has more than " + std::to_string(kMaxYAMLNodes) +
                                 " values");
  }
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return Scalar(n);
    case YAML::NodeType::Sequence: {
      Value list = Value::array();
      for (const auto& e : n) list.push_back(Convert(e, depth + 1, nodes));
      return list;
    }
    case YAML::NodeType::Map: {
      Value map = Value::object();
      for (const auto& kv : n) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        map[key] = Convert(kv.second, depth + 1, nodes);
      }
      return map;
    }
    default:
      return nullptr;
  }
}

// yaml-cpp's own parser recurses per nesting level before we see the node tree; refuse texts
// whose bracket/indent nesting is obviously beyond the limit before handing them over.
void CheckFlowNesting(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxYAMLDepth * 4) throw Error::InvalidArgument("YAML nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

Value ParseYAML(std::string_view text) {
  CheckFlowNesting(text);
  try {
    YAML::Node root = YAML::Load(std::string(text));
    size_t nodes = 0;
    return Convert(root, 0, nodes);
  } catch (const YAML::Exception& e) {
    throw Error::InvalidArgument(e.what());
  }
}

Value ReadYAMLFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError("open " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ErrnoError("read " + path, errno);
  return ParseYAML(ss.str());
}

}  // namespace dovretan::configgen
