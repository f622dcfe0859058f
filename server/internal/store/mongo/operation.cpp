#include "server/internal/store/mongo/operation.h"

#include <algorithm>
#include <cmath>

namespace dovretan::store::mongo {

bool IsDuplicateKey(const bson_error_t& e) {
  if (e.code == 11000 || e.code == 11001 || e.code == 12582) return true;
  return e.code == 16460 && std::string_view(e.message).find(" E11000 ") != std::string_view::npos;
}

MongoError Translate(std::string_view what, const bson_error_t& e, const bson_t* reply) {
  Code code = Code::kInternal;
  const bool server = e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_WRITE_CONCERN ||
                      e.domain == MONGOC_ERROR_COLLECTION || e.domain == MONGOC_ERROR_QUERY;
  if (server && IsDuplicateKey(e)) {
    code = Code::kDuplicate;
  } else if (server && e.code == 50) {  // MaxTimeMSExpired
    code = Code::kDeadlineExceeded;
  } else if (e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM ||
             e.domain == MONGOC_ERROR_CLIENT) {
    code = Code::kUnavailable;
  } else if (e.domain == MONGOC_ERROR_COMMAND && e.code == MONGOC_ERROR_COMMAND_INVALID_ARG) {
    code = Code::kInvalidArgument;
  }
  const bool transient =
      reply != nullptr && mongoc_error_has_label(reply, "TransientTransactionError");
  std::string message = "mongodb: " + std::string(what) + ": " + e.message;
  if (server && e.code != 0) message += " (code " + std::to_string(e.code) + ")";
  return MongoError(code, std::move(message), e.domain, e.code, transient);
}

const TxnBinding* TxnOf(const Context& ctx, const MongoStore& owner) {
  const TxnBinding* const* binding = ctx.Value<const TxnBinding*>(kTxnKey);
  if (binding == nullptr || *binding == nullptr || (*binding)->owner != &owner) return nullptr;
  return *binding;
}

Op::Op(MongoStore& store, const Context& ctx, const char* collection) : store_(store) {
  ctx.ThrowIfDone();
  store_.Enter();
  if (const TxnBinding* txn = TxnOf(ctx, store_)) {
    client_ = txn->client;
    bson_error_t err;
    if (!mongoc_client_session_append(txn->session, opts_.get(), &err)) {
      store_.Leave();
      throw Translate("joining the transaction", err);
    }
  } else {
    client_ = mongoc_client_pool_pop(store_.pool());
    popped_ = true;
  }
  if (auto left = ctx.Remaining()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    bson_append_int64(opts_.get(), "maxTimeMS", 9, std::max<int64_t>(1, ms));
  }
  if (collection != nullptr) {
    coll_ = mongoc_client_get_collection(client_, store_.database().c_str(), collection);
  }
}

Op::~Op() {
  if (coll_ != nullptr) mongoc_collection_destroy(coll_);
  if (db_ != nullptr) mongoc_database_destroy(db_);
  if (popped_) mongoc_client_pool_push(store_.pool(), client_);
  store_.Leave();
}

mongoc_database_t* Op::db() {
  if (db_ == nullptr) db_ = mongoc_client_get_database(client_, store_.database().c_str());
  return db_;
}

void Op::Fail(std::string_view what, const bson_error_t& e, const bson_t* reply) {
  throw Translate(what, e, reply);
}

}  // namespace dovretan::store::mongo
