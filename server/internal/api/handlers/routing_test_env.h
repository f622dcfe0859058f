// Test-only: a real embedded store and a working tree in a fresh temporary directory (removed
// afterwards), and a way to serve one request through a router, for the route and canvas tests.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/router.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers::testing {

class RoutingEnv {
 public:
  RoutingEnv()
      : dir_(std::filesystem::temp_directory_path() / ("routing-test-" + RandomHex(6))),
        store_(store::bolt::NewBoltStore((dir_ / "data.db").string(), {})),
        tree_((dir_ / "working").string()) {
    std::filesystem::create_directories(dir_ / "working/collectors");
  }
  ~RoutingEnv() {
    store_->Close(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::DataStore& store() { return *store_; }
  gitops::YAMLService& tree() { return tree_; }
  std::filesystem::path working() const { return dir_ / "working"; }

  // A collector record (not deregistered unless asked).
  void AddCollector(const std::string& id, const std::string& status = "healthy",
                    const std::string& hostname = "", bool deregistered = false) {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    c.status = status;
    c.hostname = hostname;
    c.deregistered = deregistered;
    store_->Collectors().Create(Context::Background(), c);
  }

  static Answer Serve(const Router& r, http::verb method, const std::string& path,
                      const std::string& body = "") {
    return testing::Serve(r, method, path, body);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::DataStore> store_;
  gitops::YAMLService tree_;
};

}  // namespace dovretan::api::handlers::testing
