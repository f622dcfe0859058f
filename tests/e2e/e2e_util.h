// Small helpers of the end-to-end tests: a shell command with its output, a whole text file,
// the npm peers' folder, the key order of a JSON document and percent-encoding.
#pragma once

#include <stdio.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace dovretan::e2e {

// Runs command through the shell; returns pclose's status (0 when it exited with 0; -1 when it
// did not start) and what it wrote to its standard output.
inline std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  return {::pclose(p), out};
}

// The whole file; "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder of the npm test peers in the source tree.
inline std::string PeersDir() { return std::string(DOVRETAN_SOURCE_DIR) + "/tests/peers"; }

// True when the keys of every object in j, at every depth, are in ascending order.
inline bool KeysAscending(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(last < it.key())) return false;
      first = false;
      last = it.key();
      if (!KeysAscending(it.value())) return false;
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (!KeysAscending(e)) return false;
    }
  }
  return true;
}

// Every byte outside the unreserved set as %XX, so a path or query carries text's exact bytes.
inline std::string PercentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace dovretan::e2e
