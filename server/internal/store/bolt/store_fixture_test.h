// Test fixture: a fresh embedded store in a temporary directory, with a fake clock and no
// expiry sweep; removed after each test. Reopen and Fresh give a test the store of a restart.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::store::bolt {

class BoltStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bolt_store_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clock_ = std::make_shared<FakeClock>(Time::ParseRFC3339("2025-06-01T12:00:00Z"));
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Closes the store (if open) and opens the same file again.
  void Reopen() {
    store_.reset();
    store_ =
        NewBoltStore(dir_ + "/state.db", {WithClock(clock_), WithExpiryInterval(Duration::zero())});
  }
  // Removes the store's file and opens a new one.
  void Fresh() {
    store_.reset();
    std::filesystem::remove(dir_ + "/state.db");
    std::filesystem::remove(dir_ + "/state.db-lock");
    Reopen();
  }
  // The number of entries in bucket b.
  size_t Count(Bucket b) {
    return store_->db().View([&](const Txn& t) { return t.Count(b); });
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<BoltStore> store_;
};

}  // namespace dovretan::store::bolt
