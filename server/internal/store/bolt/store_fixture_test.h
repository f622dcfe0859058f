// Test fixture: a fresh embedded store in a temporary directory, with a fake clock and no
// expiry sweep; removed after each test.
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
    store_ =
        NewBoltStore(dir_ + "/state.db", {WithClock(clock_), WithExpiryInterval(Duration::zero())});
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<BoltStore> store_;
};

}  // namespace dovretan::store::bolt
