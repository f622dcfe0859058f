// The storage contract test suite: value-parameterised GoogleTest cases that every DataStore
// back-end must pass.
//
// A back-end's test executable links the `dovretan_store_contract` object library and
// instantiates the suite with a factory of fresh, empty stores:
//
//   INSTANTIATE_TEST_SUITE_P(Bolt, StoreContractTest,
//       ::testing::Values(contract::Backend{"bolt", /*embedded=*/true, &OpenBoltForTest}),
//       [](const auto& info) { return info.param.name; });
//
// Cases that check a documented difference between back-ends (embedded-only behaviour) consult
// Backend::embedded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/store/store.h"

namespace dovretan::store::contract {

// A freshly opened store and what removes it again (temp files, databases).
struct OpenedStore {
  std::unique_ptr<DataStore> store;
  std::function<void()> cleanup;
};

struct Backend {
  std::string name;
  bool embedded = false;  // the embedded ("bolt") store's documented differences apply
  // Opens a fresh, empty store whose "now" is the given clock. It may skip or fail the case
  // (GTEST_SKIP / ADD_FAILURE) and return no store, when the back-end's server is missing.
  std::function<OpenedStore(std::shared_ptr<FakeClock> clock)> open;
  // Cases (by name, without the back-end suffix) that the back-end cannot run yet: they are
  // skipped for it. Each name leaves the list when the sub-stores it uses are built.
  std::set<std::string> unbuilt;
};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class StoreContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  DataStore& store() { return *opened_.store; }
  bool embedded() const { return GetParam().embedded; }

  Context ctx_ = Context::Background();
  std::shared_ptr<FakeClock> clock_;

 private:
  OpenedStore opened_;
};

}  // namespace dovretan::store::contract
