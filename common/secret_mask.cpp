#include "common/secret_mask.h"

#include <re2/re2.h>

namespace dovretan {

std::string MaskSecretSettings(std::string_view config) {
  // One setting per line: YAML "name: value" (optionally a list item, optionally quoted name) or
  // Alloy "name = value". "key" counts only inside an Alloy "api" block (the API key of a
  // vendor exporter); elsewhere it names attributes.
  static const RE2 kSetting(
      R"(^(\s*(?:-\s+)?"?)(password|passwd|token|api_key|apikey|api_token|secret|client_secret|)"
      R"(bearer_token|access_token|auth_token|secret_key|key)("?\s*[:=]\s*)(\S.*?)\s*$)");
  static const RE2 kApiBlock(R"(^\s*api\s*\{\s*$)");
  std::string out;
  out.reserve(config.size());
  bool in_api_block = false;
  size_t pos = 0;
  while (pos <= config.size()) {
    size_t end = config.find('\n', pos);
    const bool last = end == std::string_view::npos;
    std::string_view line = config.substr(pos, last ? std::string_view::npos : end - pos);
    std::string prefix, name, sep, value;
    std::string masked(line);
    if (RE2::FullMatch(line, kSetting, &prefix, &name, &sep, &value)) {
      const bool env_ref = value.find("${env:") != std::string::npos ||
                           value.rfind("env(", 0) == 0 || value.rfind("sys.env(", 0) == 0;
      const bool block_start = value == "{" || value == "|" || value == ">" || value == "|-" ||
                               value == ">-" || value == "[" || value == "\"\"" || value == "''";
      if (!env_ref && !block_start && (name != "key" || in_api_block)) {
        masked = prefix + name + sep + "\"" + kSecretMask + "\"";
      }
    }
    if (RE2::FullMatch(line, kApiBlock)) {
      in_api_block = true;
    } else if (line.find('}') != std::string_view::npos) {
      in_api_block = false;
    }
    out += masked;
    if (last) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace dovretan
