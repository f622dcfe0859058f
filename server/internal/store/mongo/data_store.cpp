/*
 * Builds every sub-store over one connection owner and decides how a group of writes runs
 * together. RunInTransaction looks for a running transaction in the context, then checks the kind
 * of server, and only then starts a session, which it hands to the function through a derived
 * context. The function must pass that context to its store calls, as it is their link to the
 * transaction. RunAttempt stands between libmongoc's C callback and C++ exceptions: it parks what
 * was thrown in a TxnCall, and RunInTransaction rethrows it.
 */
#include "server/internal/store/mongo/data_store.h"

#include <atomic>
#include <exception>

#include "server/internal/logging/logging.h"
#include "server/internal/store/mongo/operation.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

// Shared by all stores of the process; exchange lets exactly one of several racing threads log the
// warning.
std::atomic<bool> standalone_warned{false};

// True when the server writes would go to is a standalone (no replica set, no mongos).
bool IsStandalone(Op& op) {
  bson_error_t err;
  mongoc_server_description_t* sd =
      mongoc_client_select_server(op.client(), /*for_writes=*/true, nullptr, &err);
  if (sd == nullptr) throw Translate("RunInTransaction: selecting a server", err);
  // Computed before the description is destroyed, because the type text belongs to it.
  const bool standalone = std::string_view(mongoc_server_description_type(sd)) == "Standalone";
  mongoc_server_description_destroy(sd);
  return standalone;
}

// Lives on RunInTransaction's stack for the length of the driver call; the pointers are borrowed.
struct TxnCall {
  const std::function<void(const Context&)>* fn;
  const Context* ctx;
  std::exception_ptr thrown;
};

// libmongoc's transaction callback: runs fn; a failure aborts the attempt, and one the server
// labelled transient lets the driver run fn again.
bool RunAttempt(mongoc_client_session_t*, void* data, bson_t** reply, bson_error_t* error) {
  auto* call = static_cast<TxnCall*>(data);
  // Cleared on each attempt. If the first fails as transient and the second succeeds but its
  // commit fails, the old exception must not hide the commit error.
  call->thrown = nullptr;
  *reply = bson_new();
  // No exception may pass through the driver's C frames, so everything is caught here and reported
  // as false.
  try {
    (*call->fn)(*call->ctx);
    return true;
  } catch (const MongoError& e) {
    call->thrown = std::current_exception();
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
    bson_set_error(error, e.domain(), e.server_code(), "%s", e.what());
    // The driver reruns the callback only when it finds this label in the reply, so without it a
    // transient error would end the transaction at once.
    if (e.transient()) {
      bson_t labels;
      BSON_APPEND_ARRAY_BEGIN(*reply, "errorLabels", &labels);
      BSON_APPEND_UTF8(&labels, "0", "TransientTransactionError");
      bson_append_array_end(*reply, &labels);
    }
  } catch (const std::exception& e) {
    call->thrown = std::current_exception();
    bson_set_error(error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_SESSION_FAILURE, "%s", e.what());
  } catch (...) {
    call->thrown = std::current_exception();
    bson_set_error(error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_SESSION_FAILURE,
                   "transaction function failed");
  }
  return false;
}

}  // namespace

// Members are initialized in the order the class declares them, with mongo_ first, so *mongo_ is
// valid for every sub-store and is destroyed after them. The user store's callback captures
// `this`, which stays valid because the class cannot be copied or moved.
MongoDataStore::MongoDataStore(std::unique_ptr<MongoStore> mongo)
    : mongo_(std::move(mongo)),
      api_tokens_(NewAPITokenStore(*mongo_)),
      alert_notifications_(NewAlertNotificationStore(*mongo_)),
      alert_rules_(NewAlertRuleStore(*mongo_)),
      audit_logs_(NewAuditLogStore(*mongo_)),
      ca_certificates_(NewCACertificateStore(*mongo_)),
      claim_mappings_(NewClaimMappingStore(*mongo_)),
      collector_configs_(NewCollectorConfigStore(*mongo_)),
      collector_events_(NewCollectorEventStore(*mongo_)),
      collector_groups_(NewCollectorGroupStore(*mongo_)),
      collector_metrics_(NewCollectorMetricStore(*mongo_)),
      collectors_(NewCollectorStore(*mongo_)),
      throughput_(NewComponentThroughputStore(*mongo_)),
      config_push_jobs_(NewConfigPushJobStore(*mongo_)),
      destinations_(NewDestinationStore(*mongo_)),
      enrollment_tokens_(NewEnrollmentTokenStore(*mongo_)),
      git_settings_(NewGitSettingsStore(*mongo_)),
      notification_channels_(NewNotificationChannelStore(*mongo_)),
      otlp_tokens_(NewOTLPTokenStore(*mongo_)),
      pipeline_versions_(NewPipelineVersionStore(*mongo_)),
      processor_templates_(NewProcessorTemplateStore(*mongo_)),
      revoked_certificates_(NewRevokedCertificateStore(*mongo_)),
      roles_(NewRoleStore(*mongo_)),
      routing_canvases_(NewRoutingCanvasStore(*mongo_)),
      service_accounts_(NewServiceAccountStore(*mongo_)),
      sources_(NewSourceStore(*mongo_)),
      user_invites_(NewUserInviteStore(*mongo_)),
      users_(NewUserStore(*mongo_,
                          [this](const Context& c, const std::function<void(const Context&)>& fn) {
                            RunInTransaction(c, fn);
                          })) {}

MongoDataStore::~MongoDataStore() = default;

void MongoDataStore::Close(const Context& ctx) { mongo_->Close(ctx); }

void MongoDataStore::Ping(const Context& ctx) { mongo_->Ping(ctx); }

void MongoDataStore::RunInTransaction(const Context& ctx,
                                      const std::function<void(const Context&)>& fn) {
  // An exception from a joined call reaches the outer function; the transaction aborts only if
  // that one lets it pass.
  if (TxnOf(ctx, *mongo_) != nullptr) {
    fn(ctx);  // joins the transaction of the caller
    return;
  }
  Op op(*mongo_, ctx);
  if (IsStandalone(op)) {
    if (!standalone_warned.exchange(true)) logging::Warn(kStandaloneWarning);
    // If fn throws midway here, the writes it already made remain.
    fn(ctx);
    return;
  }
  bson_error_t err;
  mongoc_client_session_t* session = mongoc_client_start_session(op.client(), nullptr, &err);
  if (session == nullptr) throw Translate("RunInTransaction: start session", err);
  // Declared after op and so destroyed before it: the session must end while its client is still
  // held.
  struct SessionOwner {
    mongoc_client_session_t* s;
    ~SessionOwner() { mongoc_client_session_destroy(s); }
  } owner{session};

  // The binding is a local and the context holds only its address, so fn must not keep the context
  // after it returns. The client is passed along because a libmongoc session works only with the
  // client that started it.
  TxnBinding binding{mongo_.get(), op.client(), session};
  const Context txn_ctx = ctx.WithValue(kTxnKey, static_cast<const TxnBinding*>(&binding));
  TxnCall call{&fn, &txn_ctx, nullptr};
  Bson reply;
  // fn may run several times, so its effects outside the database can repeat.
  if (mongoc_client_session_with_transaction(session, &RunAttempt, nullptr, &call, reply.get(),
                                             &err)) {
    return;
  }
  // Set when fn itself failed; otherwise the failure came from the driver, for example at commit,
  // and is translated below.
  if (call.thrown) std::rethrow_exception(call.thrown);
  throw Translate("RunInTransaction", err, reply.get());
}

std::unique_ptr<MongoDataStore> OpenMongoDataStore(const Context& ctx, std::string_view uri,
                                                   const std::vector<MongoOption>& options) {
  auto store = std::make_unique<MongoDataStore>(NewMongo(ctx, uri, options));
  logging::Info("MongoDB DataStore wrapper enabled");
  return store;
}

}  // namespace dovretan::store::mongo
