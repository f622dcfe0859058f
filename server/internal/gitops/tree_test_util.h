// Test helpers for the working-tree stores: a temporary tree that is a real git repository,
// file helpers, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/logging/logging.h"

namespace dovretan::gitops::treetest {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output (and error); fails the test on a
// non-zero exit status.
inline std::string Run(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd << "\n" << out;
  return out;
}

// A temporary directory, optionally initialised as a git repository; removed at the end.
class TempTree {
 public:
  explicit TempTree(bool git = true) {
    std::string tmpl = (fs::temp_directory_path() / "tree-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (git) Run("git init -q -b main '" + path_ + "'");
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

  // Paths staged in the index ("git diff --cached --name-only"), sorted.
  std::vector<std::string> Staged() const {
    std::istringstream in(Run("git -C '" + path_ + "' diff --cached --name-only"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(Sub(rel)).parent_path());
    std::ofstream(Sub(rel), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Sub(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names of the entries of a directory below the tree, sorted; empty when missing.
  std::vector<std::string> Entries(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Sub(rel), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every regular file below the tree (relative paths, sorted), leaving out .git.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(path_);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), path_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// Captures the log records written while it lives (as parsed JSON lines).
class LogCapture {
 public:
  LogCapture() {
    logging::Init("production", "debug");
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() { logging::SetSinkForTest(nullptr); }
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace dovretan::gitops::treetest
