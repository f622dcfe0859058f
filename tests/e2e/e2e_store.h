// The store of a stopped test server, opened by the test itself: the embedded file below the
// server's directory, or its MongoDB database when the tests run on MongoDB (E2EOnMongo).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/mongo/data_store.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {

// secret, when not empty, is the server's jwt.secret (the key of the sealed secrets).
inline std::unique_ptr<store::DataStore> OpenE2EStore(const std::filesystem::path& dir,
                                                      const std::string& secret = "") {
  if (E2EOnMongo()) {
    std::vector<store::mongo::MongoOption> options;
    if (!secret.empty()) options.push_back(store::mongo::WithMongoSecretKey(secret));
    return store::mongo::OpenMongoDataStore(Context::Background(), E2EMongoURI(dir), options);
  }
  std::vector<store::bolt::Option> options;
  if (!secret.empty()) options.push_back(store::bolt::WithSecretKey(secret));
  return store::bolt::NewBoltStore((dir / "data/state.db").string(), options);
}

}  // namespace dovretan::e2e
