// Test-only: a real embedded store in a fresh temporary directory, removed afterwards, for the
// handler tests of this package.
#pragma once

#include <filesystem>
#include <memory>

#include "common/hash.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers::testing {

class TempStore {
 public:
  TempStore() : dir_(std::filesystem::temp_directory_path() / ("handler-test-" + RandomHex(6))) {
    std::filesystem::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string(), {});
  }
  ~TempStore() {
    store_->Close(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::DataStore& operator*() { return *store_; }
  store::DataStore* operator->() { return store_.get(); }
  // A directory beside the store file, removed with it.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::DataStore> store_;
};

}  // namespace dovretan::api::handlers::testing
