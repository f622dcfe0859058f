#include "server/internal/store/backend/backend.h"

#include <chrono>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/mongo/data_store.h"

namespace dovretan::store::backend {

Kind KindOf(const config::Config& cfg) {
  const std::string& name = cfg.storage.backend;
  if (name.empty() || name == "bolt") return Kind::kBolt;
  if (name == "mongodb") return Kind::kMongoDB;
  return Kind::kUnknown;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kBolt:
      return "bolt";
    case Kind::kMongoDB:
      return "mongodb";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

std::unique_ptr<DataStore> Open(const config::Config& cfg) {
  switch (KindOf(cfg)) {
    case Kind::kBolt: {
      std::vector<bolt::Option> options;
      // Zero or negative days keep the store's own default retention.
      if (cfg.storage.auditLogRetentionDays > 0) {
        options.push_back(bolt::WithAuditLogRetention(std::chrono::hours(24) *
                                                      cfg.storage.auditLogRetentionDays));
      }
      // Stored secrets (git token, webhook secret, channel headers) are sealed with a key
      // derived from jwt.secret; the server refuses an empty secret at start-up on its own.
      if (!cfg.jwt.secret.empty()) options.push_back(bolt::WithSecretKey(cfg.jwt.secret));
      return bolt::NewBoltStore(cfg.storage.boltPath, options);
    }
    case Kind::kMongoDB: {
      std::vector<mongo::MongoOption> options;
      if (cfg.storage.auditLogRetentionDays > 0) {
        options.push_back(mongo::WithMongoAuditLogRetention(std::chrono::hours(24) *
                                                            cfg.storage.auditLogRetentionDays));
      }
      if (!cfg.jwt.secret.empty()) options.push_back(mongo::WithMongoSecretKey(cfg.jwt.secret));
      return mongo::OpenMongoDataStore(Context::Background(), cfg.database.MongoURI(), options);
    }
    case Kind::kUnknown:
      break;
  }
  throw Error::InvalidArgument("unknown storage backend " + GoQuote(cfg.storage.backend));
}

}  // namespace dovretan::store::backend
