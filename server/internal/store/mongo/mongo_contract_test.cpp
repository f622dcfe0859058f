// Runs the storage contract suite against the MongoDB store on the MongoDB-wire test server,
// one fresh database per case.
#include <mongoc/mongoc.h>

#include "server/internal/store/mongo/data_store.h"
#include "server/internal/store/mongo/testing/test_mongo.h"
#include "server/internal/store/store_contract.h"

namespace dovretan::store::contract {
namespace {

// Uses a client of its own, so it does not depend on the tested store still being open. It is best
// effort: a failed drop is not reported.
void DropDatabase(const std::string& uri, const std::string& name) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return;
  mongoc_database_t* db = mongoc_client_get_database(client, name.c_str());
  mongoc_database_drop_with_opts(db, nullptr, nullptr);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

OpenedStore OpenMongo(std::shared_ptr<FakeClock> clock) {
  OpenedStore opened;
  std::string uri;
  // The macro sits in a lambda so that a return inside it leaves only the lambda; the empty uri
  // then tells that there is no server.
  [&] { DOVRETAN_REQUIRE_TEST_MONGO(uri); }();
  if (uri.empty()) return opened;
  const std::string db = testmongo::FreshDatabase("contract");
  // Expiry is off because the server deletes by real time, while the records may carry the fake
  // clock's dates.
  opened.store =
      mongo::OpenMongoDataStore(Context::Background(), uri + db,
                                {mongo::WithMongoClock(clock), mongo::WithoutExpiryForTest()});
  // Captured by value, as the clean-up runs after this function has returned.
  opened.cleanup = [uri, db] { DropDatabase(uri, db); };
  return opened;
}

INSTANTIATE_TEST_SUITE_P(Mongo, StoreContractTest,
                         ::testing::Values(Backend{"mongodb", /*embedded=*/false, &OpenMongo}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dovretan::store::contract
