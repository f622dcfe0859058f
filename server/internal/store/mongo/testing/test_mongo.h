// The MongoDB-wire test server of the test suite (tests/peers/mongo, started by the CTest
// fixture "test_mongo"), for tests that need a MongoDB server.
//
//   std::string uri;
//   DOVRETAN_REQUIRE_TEST_MONGO(uri);          // skips, or fails with CI=true, without one
//   std::string db = testmongo::FreshDatabase("contract");
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovretan::testmongo {

// The server's address ("mongodb://127.0.0.1:<port>/"), or nothing when none runs.
inline std::optional<std::string> URI() {
  const char* dir = std::getenv("DOVRETAN_TEST_MONGO_DIR");
  if (dir == nullptr) return std::nullopt;
  std::ifstream in(std::string(dir) + "/uri");
  std::string uri;
  if (!(in >> uri) || uri.empty()) return std::nullopt;
  return uri;
}

// True when the tests run in CI, where a missing server is a failure.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A database name no other test uses: prefix, the process id and a counter.
inline std::string FreshDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" +
         std::to_string(counter++);
}

inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the independent reader on the official Node driver (tests/peers/mongo/reader.mjs under
// source_dir) against database db and returns the JSON it prints; throws std::runtime_error
// when it fails.
//   Reader(src, uri, db, {"indexes", "users"})   Reader(src, uri, db, {"docs", "collectors"})
//   Reader(src, uri, db, {"insert", "users", R"([{"email": "a"}])"})
inline nlohmann::json Reader(const std::string& source_dir, const std::string& uri,
                             const std::string& db, const std::vector<std::string>& args) {
  std::string cmd = "node " + ShellQuote(source_dir + "/tests/peers/mongo/reader.mjs") + " " +
                    ShellQuote(uri) + " " + ShellQuote(db);
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("reader failed (" + cmd + "): " + out);
  return nlohmann::json::parse(out);
}

}  // namespace dovretan::testmongo

// Sets uri_var to the test server's address; otherwise skips the test, or fails it when
// CI=true.
#define DOVRETAN_REQUIRE_TEST_MONGO(uri_var)                                           \
  do {                                                                                 \
    auto found_ = ::dovretan::testmongo::URI();                                        \
    if (!found_) {                                                                     \
      if (::dovretan::testmongo::InCI()) {                                             \
        FAIL() << "no MongoDB test server (CI=true): run npm ci in tests/peers/mongo"; \
      }                                                                                \
      GTEST_SKIP() << "no MongoDB test server (npm ci in tests/peers/mongo)";          \
    }                                                                                  \
    uri_var = *found_;                                                                 \
  } while (0)
