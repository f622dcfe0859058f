// The store of a stopped test server, opened by the test itself: the embedded file below the
// server's directory, or its MongoDB database when the tests run on MongoDB (E2EOnMongo).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/internal/auth/api_tokens.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/mongo/data_store.h"
#include "server/internal/store/mongo/testing/test_mongo.h"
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

// Makes an active service account `name` holding `permissions` in the stopped server's store;
// returns the raw text of a token "r" minted for it with `scopes`.
inline std::string ServiceAccountToken(store::DataStore& st, const Context& ctx,
                                       const std::string& name,
                                       const std::vector<std::string>& permissions,
                                       const std::vector<std::string>& scopes) {
  models::ServiceAccount sa;
  sa.name = name;
  sa.isActive = true;
  sa.permissions = permissions;
  sa.createdBy = "000000000000000000000001";
  st.ServiceAccounts().Create(ctx, sa);
  return auth::APITokenService(st).Mint(ctx, sa.id.Hex(), "r", scopes, std::nullopt).RawToken;
}

// On MongoDB, the documents of collection in the database of the server started in dir, as the
// official Node driver reads them (testmongo::Reader; source_dir is the checkout).
inline nlohmann::json MongoDocs(const std::string& source_dir, const std::filesystem::path& dir,
                                const std::string& collection) {
  const std::string uri = E2EMongoURI(dir);
  const size_t slash = uri.rfind('/');
  return testmongo::Reader(source_dir, uri.substr(0, slash + 1), uri.substr(slash + 1),
                           {"docs", collection});
}

// What the server of dir stored, as text to search for secrets in the clear: the embedded
// store's file, or on MongoDB the documents of collection as the Node driver reads them.
inline std::string StoredText(const std::string& source_dir, const std::filesystem::path& dir,
                              const std::string& collection) {
  if (E2EOnMongo()) return MongoDocs(source_dir, dir, collection).dump();
  std::ifstream in(dir / "data/state.db", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace dovretan::e2e
