// MongoStore: the one MongoDB connection of the process (a libmongoc client pool), the database
// the URI names, and the start-up work on it: ping, legacy clean-ups and every index.
//
//   auto mongo = store::mongo::NewMongo(root, cfg.database.MongoURI(),
//       {store::mongo::WithMongoAuditLogRetention(std::chrono::hours(24) * days)});
//
// Every operation pops a client from the pool for its own use and pushes it back when done; an
// operation whose Context carries a transaction (MongoDataStore::RunInTransaction) uses that
// transaction's client and session instead. A close gate makes Close wait for operations in
// progress; operations after Close throw Error(kFailedPrecondition).
//
// libmongoc's own log lines go to the server's logger (warnings and errors as such, its
// informational lines at info level, tracing dropped), with the URI's password masked.
//
// Thread-safety: every method may be called from any thread until Close.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/time.h"
#include "server/internal/store/secrets.h"

namespace dovretan::store::mongo {

inline constexpr Duration kDefaultAuditLogRetention = std::chrono::hours(24 * 90);
inline constexpr Duration kStartupLimit = std::chrono::seconds(10);
inline constexpr std::string_view kDefaultDatabase = "pelistrand";

class MongoStore;
using MongoOption = std::function<void(MongoStore&)>;

// Sets the audit-log retention (the TTL of "auditlogs") when d > 0; otherwise 90 days stay.
MongoOption WithMongoAuditLogRetention(Duration d);
// Seals stored secrets (git token and webhook secret, notification-channel headers) with keys
// derived from secret (the server's jwt.secret). Throws Error(kInvalidArgument) when empty.
MongoOption WithMongoSecretKey(std::string secret);
// For tests: the clock of "now".
MongoOption WithMongoClock(std::shared_ptr<const Clock> clock);
// For tests whose clock is not the server's: no TTL index is made, so the server never expires
// documents whose times lie in the test clock's past (as the embedded store's tests turn its
// expiry sweep off).
MongoOption WithoutExpiryForTest();

// The database a connection string names: the path after the host list, cut at "?", or
// "pelistrand" when that is empty. Credentials before the last "@" never reach the result; no
// percent-decoding.
std::string ExtractDBName(std::string_view uri);

// The texts a log line or error may not show for this URI: its password, raw and
// percent-decoded. Empty without a password.
std::vector<std::string> URISecrets(std::string_view uri);

// One index of the start-up pass: MongoDB's default name is built from the keys.
struct IndexKey {
  std::string_view field;
  int direction;  // 1 ascending, -1 descending
};
struct IndexSpec {
  std::string_view collection;
  std::vector<IndexKey> keys;
  bool unique = false;
  std::optional<int32_t> expireAfterSeconds;  // a TTL index
  std::string_view label;                     // names the index in error texts
};
// MongoDB's default index name: each key and its direction joined by "_" ("createdAt_-1").
std::string IndexName(const std::vector<IndexKey>& keys);
// The indexes ensured at every start, in order, with the audit TTL of the given retention.
std::vector<IndexSpec> IndexTable(Duration auditLogRetention);

class MongoStore {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  explicit MongoStore(Passkey) {}  // made by NewMongo only
  ~MongoStore();  // releases the pool (without Close's log line) when Close was not called
  MongoStore(const MongoStore&) = delete;
  MongoStore& operator=(const MongoStore&) = delete;

  // Logs "Disconnecting from MongoDB", waits for operations in progress and releases the pool.
  // Later calls of any operation throw Error(kFailedPrecondition). A second Close does nothing.
  void Close(const Context& ctx);
  // MongoDB's ping command; throws the mapped client error.
  void Ping(const Context& ctx);

  const std::string& database() const { return database_; }
  Duration auditLogRetention() const { return audit_log_retention_; }
  const Clock& clock() const { return *clock_; }
  // The sealer of stored secrets; nullptr when none was configured.
  const SecretSealer* sealer() const { return sealer_.get(); }

  // ---- used by the operations (operation.h) ----
  // Counts one operation in; throws Error(kFailedPrecondition) once closed.
  void Enter();
  void Leave();
  mongoc_client_pool_t* pool() { return pool_; }

  // Runs the start-up index work (clean-ups, then IndexTable) within ctx; returns the error
  // text "N index creation errors (first: ...)" or "" when every index was made.
  std::string EnsureIndexes(const Context& ctx);

 private:
  friend std::unique_ptr<MongoStore> NewMongo(const Context& ctx, std::string_view uri,
                                              const std::vector<MongoOption>& options);
  friend MongoOption WithMongoAuditLogRetention(Duration d);
  friend MongoOption WithMongoSecretKey(std::string secret);
  friend MongoOption WithMongoClock(std::shared_ptr<const Clock> clock);
  friend MongoOption WithoutExpiryForTest();
  // Waits for operations in progress and destroys the pool; idempotent.
  void Release();

  // Fixed after NewMongo.
  mongoc_client_pool_t* pool_ = nullptr;
  std::string database_;
  Duration audit_log_retention_ = kDefaultAuditLogRetention;
  std::shared_ptr<const Clock> clock_ = SystemClock::Default();
  std::shared_ptr<const SecretSealer> sealer_;
  bool ttl_indexes_ = true;

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Connects to uri: creates the client pool (a malformed URI fails here: "connecting to MongoDB:
// ..."), pings within 10 seconds of start ("pinging MongoDB: ..."), logs "Connected to MongoDB"
// with the database name, applies the options, then runs the index work within the same 10
// seconds; index failures only log the warning "Failed to create some indexes". Errors keep
// the client's code (kUnavailable for an unreachable server, kInvalidArgument for a malformed
// URI) and never show the URI's password.
std::unique_ptr<MongoStore> NewMongo(const Context& ctx, std::string_view uri,
                                     const std::vector<MongoOption>& options = {});

}  // namespace dovretan::store::mongo
