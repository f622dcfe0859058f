// One store operation on MongoDB: the close gate, the client (popped from the pool, or the
// transaction's), the collection handle, the command options (the transaction's session and a
// maxTimeMS from the Context's deadline) and the translation of client errors.
//
//   Op op(store, ctx, "collectors");
//   if (!mongoc_collection_update_one(op.coll(), filter, update, op.opts(), &reply, &err))
//     op.Fail("updating collector", err, &reply);
//
// An Op belongs to the thread that made it and lives for one operation.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/store/mongo/bson_codec.h"
#include "server/internal/store/mongo/mongo_store.h"

namespace dovretan::store::mongo {

// A client or server error of libmongoc, translated once: the Code is kDuplicate for a
// duplicate key, kUnavailable when no server could be reached, kDeadlineExceeded when the
// server's time limit ran out, kInvalidArgument for a malformed URI, kInternal otherwise. The
// server's error code and whether the server labelled it a transient transaction error stay
// readable for this package.
class MongoError : public Error {
 public:
  MongoError(Code code, std::string message, uint32_t domain, uint32_t server_code, bool transient)
      : Error(code, std::move(message)),
        domain_(domain),
        server_code_(server_code),
        transient_(transient) {}
  uint32_t domain() const { return domain_; }
  uint32_t server_code() const { return server_code_; }
  bool transient() const { return transient_; }

 private:
  uint32_t domain_;
  uint32_t server_code_;
  bool transient_;
};

// True for a server's duplicate-key error: code 11000, 11001 or 12582, or 16460 whose message
// holds " E11000 ".
bool IsDuplicateKey(const bson_error_t& e);
// The MongoError of e ("mongodb: <what>: <message>"); reply (may be null) is the server's
// answer, whose error labels are read.
MongoError Translate(std::string_view what, const bson_error_t& e, const bson_t* reply = nullptr);

// The transaction an operation joins, carried in the Context under kTxnKey while
// RunInTransaction runs its function.
struct TxnBinding {
  const MongoStore* owner;
  mongoc_client_t* client;
  mongoc_client_session_t* session;
};
inline constexpr const char* kTxnKey = "dovretan.mongo.txn";
// The transaction of ctx if it belongs to owner; nullptr otherwise.
const TxnBinding* TxnOf(const Context& ctx, const MongoStore& owner);

class Op {
 public:
  // Passes the close gate (Error(kFailedPrecondition) once closed), fails with ctx's error when
  // it is already done, and takes a client. collection may be null (database commands).
  Op(MongoStore& store, const Context& ctx, const char* collection = nullptr);
  ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  mongoc_client_t* client() { return client_; }
  mongoc_collection_t* coll() { return coll_; }
  mongoc_database_t* db();
  // The command options: "sessionId" inside a transaction, "maxTimeMS" under a deadline.
  const bson_t* opts() const { return opts_.get(); }
  bson_t* mutable_opts() { return opts_.get(); }
  MongoStore& store() { return store_; }
  const Clock& clock() const { return store_.clock(); }

  [[noreturn]] void Fail(std::string_view what, const bson_error_t& e,
                         const bson_t* reply = nullptr);

 private:
  MongoStore& store_;
  mongoc_client_t* client_ = nullptr;
  bool popped_ = false;
  mongoc_collection_t* coll_ = nullptr;
  mongoc_database_t* db_ = nullptr;
  Bson opts_;
};

// Reads every document of cursor through decode (called with each document), then destroys
// the cursor; a cursor error fails with what. Used for lists.
template <class Fn>
void ReadAll(Op& op, mongoc_cursor_t* cursor, std::string_view what, Fn&& decode) {
  struct Owner {
    mongoc_cursor_t* c;
    ~Owner() { mongoc_cursor_destroy(c); }
  } owner{cursor};
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) decode(doc);
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &err, &reply)) op.Fail(what, err, reply);
}

}  // namespace dovretan::store::mongo
