// Test helpers of the handler groups that live in the working tree: a real embedded store and
// a real working tree in one temporary directory, and serving one request through a router.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/router.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers::testing {

namespace fs = std::filesystem;

// An embedded store file and a working tree below one temporary directory, removed afterwards.
class TreeAndStore {
 public:
  TreeAndStore()
      : dir_(fs::temp_directory_path() / ("handlers-tree-test-" + RandomHex(6))),
        tree_((fs::create_directories(dir_ / "tree"), dir_ / "tree")),
        yaml_(tree_.string()) {
    store_ = store::bolt::NewBoltStore((dir_ / "state.db").string(), {});
  }
  ~TreeAndStore() {
    store_->Close(Context::Background());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  store::DataStore& ds() { return *store_; }
  gitops::YAMLService& yaml() { return yaml_; }
  const fs::path& tree() const { return tree_; }
  std::string Read(const std::string& rel) const {
    std::ifstream in(tree_ / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path dir_;
  fs::path tree_;
  gitops::YAMLService yaml_;
  std::unique_ptr<store::DataStore> store_;
};

}  // namespace dovretan::api::handlers::testing
