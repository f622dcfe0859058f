// Runs the storage contract suite against the embedded store.
#include <stdlib.h>

#include <filesystem>

#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/store_contract.h"

namespace dovretan::store::contract {
namespace {

// Opens a bolt store on the given clock in a fresh temporary directory, and registers that opener
// as the backend for the shared contract tests.
OpenedStore OpenBolt(std::shared_ptr<FakeClock> clock) {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/bolt_contract_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  OpenedStore opened;
  opened.store = bolt::NewBoltStore(
      dir + "/state.db", {bolt::WithClock(clock), bolt::WithExpiryInterval(Duration::zero())});
  // Captures dir by value, as the cleanup outlives this call.
  opened.cleanup = [dir] { std::filesystem::remove_all(dir); };
  return opened;
}

INSTANTIATE_TEST_SUITE_P(Bolt, StoreContractTest,
                         ::testing::Values(Backend{"bolt", /*embedded=*/true, &OpenBolt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dovretan::store::contract
