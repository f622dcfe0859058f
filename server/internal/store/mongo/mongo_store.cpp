/*
 * Opens, checks and closes the connection pool to MongoDB, creates the indexes and passes the
 * driver's log lines to the server's logger with passwords masked. NewMongo leads: it starts the
 * driver, registers the URI's passwords for Redact, builds the pool, pings, applies the options
 * and then runs EnsureIndexes, whose failures are only logged. The passwords must be registered
 * before the URI is parsed, because errors from then on may quote it. Enter and Leave count
 * running operations under mu_; Release bars new ones, waits for the count to reach zero and then
 * destroys the pool.
 */
#include "server/internal/store/mongo/mongo_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/error.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/mongo/bson_codec.h"
#include "server/internal/store/mongo/operation.h"

namespace dovretan::store::mongo {
namespace {

// ---- libmongoc's log lines through the server's logger ----

std::mutex secrets_mu;
// One list for the whole process, shared by all stores, and entries are not removed. The function
// takes no lock, so the caller must hold secrets_mu for as long as it uses the reference.
std::vector<std::string>& Secrets() {  // guarded by secrets_mu
  static std::vector<std::string> secrets;
  return secrets;
}

// Takes secrets_mu itself, so it must not be called with that lock held. The secrets must not be
// empty: an empty one would match at every position and the loop would not end. URISecrets returns
// none that are.
std::string Redact(std::string text) {
  std::lock_guard lock(secrets_mu);
  for (const std::string& secret : Secrets()) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "xxxxx");
      // Steps over the five characters of the mask, so a secret contained in the mask is not found
      // again. Example: with the secret "x", "ax" becomes "axxxxx" and the search goes on at
      // position 6, the end.
      at += 5;
    }
  }
  return text;
}

// The driver calls this whenever it logs, and Redact then takes secrets_mu. No driver function may
// therefore be called while that lock is held, or the thread could block on itself.
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  logging::Level to;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      to = logging::Level::kError;
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      to = logging::Level::kWarn;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      to = logging::Level::kInfo;
      break;
    default:
      return;  // debug and trace lines
  }
  // Asked before the text is masked, so lines that would be dropped cost no search through the
  // secrets.
  if (!logging::Enabled(to)) return;
  logging::Log(to, Redact(message ? message : ""),
               {{"source", "libmongoc"}, {"domain", domain ? domain : ""}});
}

// The driver's set-up is process-wide and must come before other driver calls, so it runs once
// however many stores are opened.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_trace_disable();
    mongoc_log_set_handler(&LogHandler, nullptr);
  });
}

// Decodes %XX escapes and copies everything else, including incomplete or invalid escapes.
// Example: "p%40ss" becomes "p@ss", since 4 * 16 + 0 = 64 is "@"; a trailing "%4" stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Frees the URI on every way out, exceptions included. It must not be copied, as both copies would
// destroy the same URI.
struct UriOwner {
  mongoc_uri_t* uri = nullptr;
  ~UriOwner() {
    if (uri) mongoc_uri_destroy(uri);
  }
};

// The start-up ping on a client of its own whose server selection and connection give up
// when the start-up limit runs out (the pool's clients keep the URI's time-outs).
void StartupPing(const mongoc_uri_t* uri, const Context& ctx) {
  UriOwner copy{mongoc_uri_copy(uri)};
  // The rest of the start-up time in milliseconds, or the whole limit when the context has no
  // deadline. The cast cuts fractions off, so the floor of 1 keeps a nearly spent or expired
  // deadline from becoming zero or negative.
  const int32_t left = static_cast<int32_t>(std::max<int64_t>(
      1,
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining().value_or(kStartupLimit))
          .count()));
  for (const char* key : {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, MONGOC_URI_CONNECTTIMEOUTMS}) {
    // A value of 0 or less counts as not set. Example with 10000 ms left: a URI value of 2000
    // stays 2000, while 30000 or no value becomes 10000. Only the copy is changed.
    const int32_t own = mongoc_uri_get_option_as_int32(uri, key, 0);
    mongoc_uri_set_option_as_int32(copy.uri, key, own > 0 ? std::min(own, left) : left);
  }
  bson_error_t err;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(copy.uri, &err);
  if (client == nullptr) throw Translate("creating the client", err);
  // The same error form as the pool's clients use, so Translate meets one kind of error
  // everywhere.
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  Bson cmd, reply;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  // The result is kept so that the client is destroyed on success and failure alike before
  // anything is thrown; err and reply outlive it.
  const bool ok =
      mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, reply.get(), &err);
  mongoc_client_destroy(client);
  if (!ok) throw Translate("ping", err, reply.get());
}

// Keys are appended in the order given, which matters in a compound index. The field's length is
// passed explicitly, so its text need not end in a null character.
void AppendKeys(bson_t* out, const char* name, const std::vector<IndexKey>& keys) {
  bson_t child;
  bson_append_document_begin(out, name, -1, &child);
  for (const IndexKey& k : keys) {
    bson_append_int32(&child, k.field.data(), static_cast<int>(k.field.size()), k.direction);
  }
  bson_append_document_end(out, &child);
}

}  // namespace

// ---- options ----

MongoOption WithMongoAuditLogRetention(Duration d) {
  return [d](MongoStore& s) {
    // Zero or a negative duration leaves the store's existing retention in place.
    if (d > Duration::zero()) s.audit_log_retention_ = d;
  };
}

MongoOption WithMongoSecretKey(std::string secret) {
  // Built once when the option is made, not when it is applied, so stores that are given the same
  // option share one sealer.
  auto sealer = std::make_shared<const SecretSealer>(std::move(secret));
  return [sealer](MongoStore& s) { s.sealer_ = sealer; };
}

MongoOption WithMongoClock(std::shared_ptr<const Clock> clock) {
  return [clock](MongoStore& s) {
    // A null pointer is ignored and the store keeps the clock it has.
    if (clock) s.clock_ = clock;
  };
}

MongoOption WithoutExpiryForTest() {
  // EnsureIndexes then leaves out every index that has an expiry; the others are still made.
  return [](MongoStore& s) { s.ttl_indexes_ = false; };
}

// ---- URI helpers ----

std::string ExtractDBName(std::string_view uri) {
  std::string_view rest = uri;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  // Credentials are cut off up to the last "@", before the slash is looked for, so an "@" or a "/"
  // inside the password does not mislead the search. What remains, such as "h1,h2/app?w=1", gives
  // "app".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(kDefaultDatabase);
  rest.remove_prefix(slash + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Nothing between the slash and the query, as in "h1/?w=1", counts as no name and gives the
  // default.
  return rest.empty() ? std::string(kDefaultDatabase) : std::string(rest);
}

std::vector<std::string> URISecrets(std::string_view uri) {
  std::string_view rest = uri;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view credentials = rest.substr(0, at);
  // The first colon ends the user name; later ones belong to the password. A user name alone is no
  // secret.
  auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view password = credentials.substr(colon + 1);
  if (password.empty()) return {};
  // Both spellings are kept, because a message may show the password as written in the URI or
  // decoded. Example: "p%40ss" gives "p%40ss" and "p@ss", while "pass" gives a single entry.
  std::vector<std::string> out{std::string(password)};
  std::string decoded = PercentDecode(password);
  if (decoded != password) out.push_back(std::move(decoded));
  return out;
}

// ---- indexes ----

std::string IndexName(const std::vector<IndexKey>& keys) {
  // Builds names in MongoDB's default form: collectorId 1 and createdAt -1 give
  // "collectorId_1_createdAt_-1". EnsureIndexes drops "createdAt_1" by that literal name, so a
  // change of the form must be made there too.
  std::string name;
  for (const IndexKey& k : keys) {
    if (!name.empty()) name += "_";
    name += std::string(k.field) + "_" + std::to_string(k.direction);
  }
  return name;
}

std::vector<IndexSpec> IndexTable(Duration auditLogRetention) {
  // A TTL is in whole seconds, so a fraction is cut off; 36 hours become 129600.
  const auto audit_seconds = std::chrono::duration_cast<std::chrono::seconds>(auditLogRetention);
  // Beyond a 32-bit TTL the longest one expressible stands in.
  const int32_t audit_ttl = static_cast<int32_t>(
      std::min<int64_t>(audit_seconds.count(), std::numeric_limits<int32_t>::max()));
  // Each row gives collection, keys, uniqueness, expiry in seconds and a label for error texts. An
  // expiry of {} means none, while 0 means that a document expires at the very time its field
  // holds, as with enrollmenttokens.expiresAt. The stores' ErrDuplicate rules rest on the unique
  // rows. EnsureIndexes looks for the label "auditlogs TTL index", so that text must stay the same
  // in both places.
  return {
      {"collectors", {{"collectorId", 1}}, true, {}, "collectors.collectorId index"},
      {"collectorevents",
       {{"collectorId", 1}, {"createdAt", -1}},
       false,
       {},
       "collectorevents index"},
      {"collectorevents", {{"createdAt", 1}}, false, 2592000, "collectorevents TTL index"},
      {"componentthroughputs", {{"timestamp", 1}}, false, 86400, "componentthroughput TTL index"},
      {"componentthroughputs",
       {{"collectorId", 1}, {"componentType", 1}, {"timestamp", -1}},
       false,
       {},
       "componentthroughput compound index"},
      {"alertnotifications", {{"createdAt", 1}}, false, 7776000, "alertnotifications TTL index"},
      {"alertnotifications",
       {{"status", 1}, {"firedAt", -1}},
       false,
       {},
       "alertnotifications status index"},
      {"alertnotifications",
       {{"ruleId", 1}, {"collectorId", 1}, {"status", 1}},
       false,
       {},
       "alertnotifications rule+collector index"},
      {"processortemplates", {{"slug", 1}}, true, {}, "processortemplates.slug index"},
      {"configpushjobs",
       {{"targets.collectorId", 1}, {"targets.status", 1}},
       false,
       {},
       "configpushjobs index"},
      {"users", {{"email", 1}}, true, {}, "users.email index"},
      // Roles are addressed by slug and canvases by tenant: those keys are the unique ones.
      {"roles", {{"slug", 1}}, true, {}, "roles.slug index"},
      {"auditlogs", {{"actorId", 1}, {"createdAt", -1}}, false, {}, "auditlogs.actorId index"},
      {"auditlogs", {{"action", 1}, {"createdAt", -1}}, false, {}, "auditlogs.action index"},
      {"auditlogs", {{"createdAt", 1}}, false, audit_ttl, "auditlogs TTL index"},
      {"otlptokens", {{"collectorId", 1}}, false, {}, "otlptokens.collectorId index"},
      {"otlptokens", {{"tokenHash", 1}}, true, {}, "otlptokens.tokenHash index"},
      {"enrollmenttokens", {{"token", 1}}, true, {}, "enrollmenttokens.token index"},
      {"enrollmenttokens", {{"expiresAt", 1}}, false, 0, "enrollmenttokens TTL index"},
      {"cacertificates", {{"commonName", 1}}, false, {}, "cacertificates.commonName index"},
      {"revokedcertificates",
       {{"serialNumber", 1}},
       true,
       {},
       "revokedcertificates.serialNumber index"},
      {"claimmappings", {{"externalRole", 1}}, false, {}, "claimmappings.externalRole index"},
      {"sources", {{"receiverType", 1}}, false, {}, "sources.receiverType index"},
      {"destinations", {{"exporterType", 1}}, false, {}, "destinations.exporterType index"},
      {"notificationchannels", {{"name", 1}}, true, {}, "notificationchannels.name index"},
      {"routingcanvases", {{"tenantId", 1}}, true, {}, "routingcanvases.tenantId index"},
      {"pipelineversions",
       {{"pipelineId", 1}, {"version", -1}},
       false,
       {},
       "pipelineversions.pipelineId+version index"},
      {"collectorgroups", {{"name", 1}}, true, {}, "collectorgroups.name index"},
      {"alertrules", {{"enabled", 1}}, false, {}, "alertrules.enabled index"},
      {"serviceaccounts", {{"name", 1}}, true, {}, "serviceaccounts.name index"},
      {"apitokens", {{"tokenHash", 1}}, true, {}, "apitokens.tokenHash index"},
      {"apitokens",
       {{"serviceAccountId", 1}, {"createdAt", -1}},
       false,
       {},
       "apitokens.serviceAccountId index"},
      {"userinvites", {{"tokenHash", 1}}, true, {}, "userinvites.tokenHash index"},
      {"userinvites", {{"email", 1}, {"createdAt", -1}}, false, {}, "userinvites.email index"},
      // Metric samples expire after a day, as the embedded store's do.
      {"collectormetrics", {{"timestamp", 1}}, false, 86400, "collectormetrics TTL index"},
  };
}

// Tidies old data first, then creates the indexes. It reports index failures as text instead of
// throwing, and returns an empty string when each one succeeded.
std::string MongoStore::EnsureIndexes(const Context& ctx) {
  // A missing index or collection is the normal case on a new database, so both the driver's error
  // and a thrown Error are dropped.
  auto drop_index = [&](const char* collection, const char* name) {
    try {
      Op op(*this, ctx, collection);
      bson_error_t err;
      mongoc_collection_drop_index_with_opts(op.coll(), name, op.opts(), &err);
    } catch (const Error&) {
    }
  };
  // Gives each clean-up an operation of its own on "destinations", so a failure in one does not
  // keep the next from running.
  auto ignore = [&](const std::function<void(Op&)>& fn) {
    try {
      Op op(*this, ctx, "destinations");
      fn(op);
    } catch (const Error&) {
    }
  };

  // Legacy clean-ups; their outcomes do not matter.
  drop_index("enrollmenttokens", "tokenHash_1");
  // Moves the old key to its underscored name. It can run at every start, since a renamed document
  // no longer has the field the filter asks for.
  ignore([](Op& op) {
    Bson filter, update;
    bson_t child, exists;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "forwardingTarget", &exists);
    BSON_APPEND_BOOL(&exists, "$exists", true);
    bson_append_document_end(filter.get(), &exists);
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$rename", &child);
    BSON_APPEND_UTF8(&child, "forwardingTarget", "_forwardingTarget");
    bson_append_document_end(update.get(), &child);
    mongoc_collection_update_many(op.coll(), filter.get(), update.get(), op.opts(), nullptr,
                                  nullptr);
  });
  // Only the legacy forwarding entries themselves: a user's own "Forward to ..." destination
  // carries no forwarding key and stays.
  ignore([](Op& op) {
    Bson filter;
    bson_t child, any;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "name", &child);
    BSON_APPEND_UTF8(&child, "$regex", "^Forward to ");
    bson_append_document_end(filter.get(), &child);
    // The fields of a filter are joined by AND: the name must begin with the prefix and one of the
    // two keys must exist. Both spellings are asked for, because the rename above may have failed.
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
    const char* keys[] = {"_forwardingTarget", "forwardingTarget"};
    for (int i = 0; i < 2; ++i) {
      bson_t cond, exists;
      BSON_APPEND_DOCUMENT_BEGIN(&any, i == 0 ? "0" : "1", &cond);
      BSON_APPEND_DOCUMENT_BEGIN(&cond, keys[i], &exists);
      BSON_APPEND_BOOL(&exists, "$exists", true);
      bson_append_document_end(&cond, &exists);
      bson_append_document_end(&any, &cond);
    }
    bson_append_array_end(filter.get(), &any);
    mongoc_collection_delete_many(op.coll(), filter.get(), op.opts(), nullptr, nullptr);
  });
  // Destinations with any other name survive the delete and only lose the key. The $not spares
  // entries that the delete failed to remove: they keep their key, so the next start can still
  // recognise them.
  for (const char* key : {"_forwardingTarget", "forwardingTarget"}) {
    ignore([key](Op& op) {
      Bson filter, update;
      bson_t exists, name, nt, unset;
      BSON_APPEND_DOCUMENT_BEGIN(filter.get(), key, &exists);
      BSON_APPEND_BOOL(&exists, "$exists", true);
      bson_append_document_end(filter.get(), &exists);
      BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "name", &name);
      BSON_APPEND_DOCUMENT_BEGIN(&name, "$not", &nt);
      BSON_APPEND_UTF8(&nt, "$regex", "^Forward to ");
      bson_append_document_end(&name, &nt);
      bson_append_document_end(filter.get(), &name);
      BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
      BSON_APPEND_UTF8(&unset, key, "");
      bson_append_document_end(update.get(), &unset);
      mongoc_collection_update_many(op.coll(), filter.get(), update.get(), op.opts(), nullptr,
                                    nullptr);
    });
  }

  std::vector<std::string> errors;
  for (const IndexSpec& spec : IndexTable(audit_log_retention_)) {
    // This tests whether an expiry is present, not its value, so the row with expiry 0 also counts
    // as a TTL index.
    if (spec.expireAfterSeconds && !ttl_indexes_) continue;
    // The audit TTL is made anew at every start, so it follows the configured retention.
    if (spec.label == "auditlogs TTL index") drop_index("auditlogs", "createdAt_1");
    const std::string collection(spec.collection);
    try {
      // One command for each index, so a failure is noted under its label and the rest are still
      // made. Creating an index that already exists in the same form is no error, which lets this
      // run at every start. The same name with another expiry is refused, hence the drop of the
      // audit index beforehand.
      Op op(*this, ctx);
      Bson cmd, reply;
      BSON_APPEND_UTF8(cmd.get(), "createIndexes", collection.c_str());
      bson_t indexes, index;
      BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
      BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
      AppendKeys(&index, "key", spec.keys);
      BSON_APPEND_UTF8(&index, "name", IndexName(spec.keys).c_str());
      if (spec.unique) BSON_APPEND_BOOL(&index, "unique", true);
      if (spec.expireAfterSeconds) {
        BSON_APPEND_INT32(&index, "expireAfterSeconds", *spec.expireAfterSeconds);
      }
      bson_append_document_end(&indexes, &index);
      bson_append_array_end(cmd.get(), &indexes);
      bson_error_t err;
      if (!mongoc_database_write_command_with_opts(op.db(), cmd.get(), op.opts(), reply.get(),
                                                   &err)) {
        errors.push_back(std::string(spec.label) + ": " + err.message);
      }
    } catch (const Error& e) {
      errors.push_back(std::string(spec.label) + ": " + e.what());
    }
  }
  if (!errors.empty()) {
    // Only the count and the first error are returned, which keeps the log line short when all
    // fail for the same reason.
    return std::to_string(errors.size()) + " index creation errors (first: " + errors.front() + ")";
  }
  logging::Info("MongoDB indexes ensured");
  return "";
}

// ---- lifecycle ----

std::unique_ptr<MongoStore> NewMongo(const Context& parent, std::string_view uri_text,
                                     const std::vector<MongoOption>& options) {
  InitDriver();
  // One limit covers the ping and the index work together, so a slow ping leaves less time for the
  // indexes.
  const Context ctx = parent.WithTimeout(kStartupLimit);
  const std::vector<std::string> secrets = URISecrets(uri_text);
  {
    std::lock_guard lock(secrets_mu);
    for (const auto& s : secrets) {
      // Opening a store again with the same URI must not make the shared list grow.
      if (std::find(Secrets().begin(), Secrets().end(), s) == Secrets().end()) {
        Secrets().push_back(s);
      }
    }
  }
  // Returns the error rather than throwing it, so each exit stays visible as a throw. The code is
  // kept, and the text is masked because a driver message may quote the URI.
  auto fail = [&](std::string_view step, const Error& e) -> Error {
    return Error(e.code(), Redact(std::string(step) + ": " + e.what()));
  };

  bson_error_t err;
  UriOwner uri{mongoc_uri_new_with_error(std::string(uri_text).c_str(), &err)};
  if (uri.uri == nullptr) {
    throw fail("connecting to MongoDB",
               Error::InvalidArgument(std::string("mongodb: parsing the URI: ") + err.message));
  }
  auto store = std::make_unique<MongoStore>(MongoStore::Passkey());
  // Building the pool does not contact the server, so a wrong host or password shows only at the
  // ping below.
  store->pool_ = mongoc_client_pool_new_with_error(uri.uri, &err);
  if (store->pool_ == nullptr) {
    throw fail("connecting to MongoDB", Translate("creating the client", err));
  }
  mongoc_client_pool_set_error_api(store->pool_, MONGOC_ERROR_API_VERSION_2);

  try {
    // If this throws, the unique_ptr destroys the store and with it the pool.
    StartupPing(uri.uri, ctx);
  } catch (const Error& e) {
    throw fail("pinging MongoDB", e);
  }
  store->database_ = ExtractDBName(uri_text);
  logging::Info("Connected to MongoDB", {{"database", store->database_}});
  // Must come before EnsureIndexes, which reads the retention and the expiry switch that options
  // set. Of two options for one field the later wins.
  for (const MongoOption& option : options) option(*store);

  const std::string problem = store->EnsureIndexes(ctx);
  if (!problem.empty())
    logging::Warn("Failed to create some indexes", {{"error", Redact(problem)}});
  return store;
}

// Covers a store that was not closed first, and is harmless after Close.
MongoStore::~MongoStore() { Release(); }

void MongoStore::Enter() {
  // The check and the count happen under one lock, so no operation can slip in after Release has
  // seen zero. A refused call is not counted and must not be followed by Leave.
  std::lock_guard lock(mu_);
  if (closed_) throw Error::FailedPrecondition("mongodb: the store is closed");
  ++running_;
}

void MongoStore::Leave() {
  std::lock_guard lock(mu_);
  // Only the last operation to finish wakes Release, which has nothing to do before that.
  if (--running_ == 0) idle_.notify_all();
}

void MongoStore::Close(const Context&) {
  {
    // The lock ends with this block because Release takes mu_ again, and locking it twice on one
    // thread would block. The context is not used: closing waits as long as Release does.
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  logging::Info("Disconnecting from MongoDB");
  Release();
}

void MongoStore::Release() {
  {
    std::unique_lock lock(mu_);
    // Set before the wait, so the count can only fall. The wait gives up the lock while it sleeps,
    // which lets Leave run. A thread with an operation of its own open must not come here, as it
    // would wait for itself.
    closed_ = true;
    // Operations in progress end within their own time limits; the pool outlives them.
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  // The pool is null when its creation failed, and the reset afterwards keeps the destructor from
  // destroying it a second time after Close.
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
  pool_ = nullptr;
}

void MongoStore::Ping(const Context& ctx) {
  // Unlike StartupPing, this uses the operation's client and options, and so shows the state of
  // the store in use.
  Op op(*this, ctx);
  Bson cmd, reply;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  bson_error_t err;
  if (!mongoc_client_command_with_opts(op.client(), "admin", cmd.get(), nullptr, op.opts(),
                                       reply.get(), &err)) {
    op.Fail("ping", err, reply.get());
  }
}

}  // namespace dovretan::store::mongo
