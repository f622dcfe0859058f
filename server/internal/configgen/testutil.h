// Test and benchmark helpers: writers of tree files (JSON text, which is valid YAML of the same
// values). The in-memory store generation reads from is store/testing/fake_store.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen::testing {

// Writes root/rel (creating directories) with the value as JSON text.
inline void WriteTreeFile(const std::filesystem::path& root, const std::string& rel,
                          const Value& v) {
  auto path = root / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << v.dump(2) << "\n";
}

inline void WriteRawFile(const std::filesystem::path& root, const std::string& rel,
                         const std::string& text) {
  auto path = root / rel;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace dovretan::configgen::testing
