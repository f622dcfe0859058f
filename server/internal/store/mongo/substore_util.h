// Helpers shared by the MongoDB sub-stores: finds, inserts and updates of records through one
// Op, with the store's error rules (no document -> ErrNotFound where the caller says so, a
// duplicate key -> ErrDuplicate where the caller says so, matched count 0 -> ErrNotFound).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/store/mongo/operation.h"
#include "server/internal/store/types.h"

namespace dovretan::store::mongo {

// The options of a find: the Op's, plus sort (may be null) and limit (> 0).
inline void FindOpts(Op& op, Bson& out, const bson_t* sort, int64_t limit) {
  bson_concat(out.get(), op.opts());
  if (sort != nullptr) BSON_APPEND_DOCUMENT(out.get(), "sort", sort);
  if (limit > 0) BSON_APPEND_INT64(out.get(), "limit", limit);
}

// Every document filter matches (sorted, at most limit when > 0), decoded as R.
template <models::Record R>
std::vector<R> FindAll(Op& op, const bson_t* filter, std::string_view what,
                       const bson_t* sort = nullptr, int64_t limit = 0) {
  Bson opts;
  FindOpts(op, opts, sort, limit);
  std::vector<R> out;
  ReadAll(op, mongoc_collection_find_with_opts(op.coll(), filter, opts.get(), nullptr), what,
          [&](const bson_t* doc) { out.push_back(bsoncodec::Decode<R>(doc)); });
  return out;
}

// The first document filter matches (in sort order when given), or nothing.
template <models::Record R>
std::optional<R> FindOne(Op& op, const bson_t* filter, std::string_view what,
                         const bson_t* sort = nullptr) {
  std::vector<R> found = FindAll<R>(op, filter, what, sort, 1);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// As FindOne; ErrNotFound when nothing matches.
template <models::Record R>
R GetOne(Op& op, const bson_t* filter, std::string_view what, const bson_t* sort = nullptr) {
  std::optional<R> found = FindOne<R>(op, filter, what, sort);
  if (!found) throw ErrNotFound();
  return std::move(*found);
}

// Inserts doc; a duplicate key throws ErrDuplicate.
inline void InsertOne(Op& op, const bson_t* doc, std::string_view what) {
  Bson reply;
  bson_error_t err;
  if (!mongoc_collection_insert_one(op.coll(), doc, op.opts(), reply.get(), &err)) {
    if (IsDuplicateKey(err)) throw ErrDuplicate();
    op.Fail(what, err, reply.get());
  }
}

// The matchedCount of a write reply.
inline int64_t MatchedCount(const bson_t* reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "matchedCount")) return bson_iter_as_int64(&it);
  return 0;
}

// Updates (or with replace, replaces) one document; returns the matched count. A duplicate key
// throws ErrDuplicate.
inline int64_t UpdateOne(Op& op, const bson_t* filter, const bson_t* update, std::string_view what,
                         bool replace = false) {
  Bson reply;
  bson_error_t err;
  const bool ok =
      replace
          ? mongoc_collection_replace_one(op.coll(), filter, update, op.opts(), reply.get(), &err)
          : mongoc_collection_update_one(op.coll(), filter, update, op.opts(), reply.get(), &err);
  if (!ok) {
    if (IsDuplicateKey(err)) throw ErrDuplicate();
    op.Fail(what, err, reply.get());
  }
  return MatchedCount(reply.get());
}

// A record id text as an ObjectId filter value; nullopt when it is not 24 hex characters.
inline std::optional<ObjectID> ParseID(std::string_view id) { return ObjectID::TryFromHex(id); }

// Gives a zero id a fresh one (written back into the caller's record).
inline void FillID(ObjectID& id) {
  if (id.IsZero()) id = ObjectID::New();
}

// A filter {key: text}.
inline void TextFilter(Bson& filter, const char* key, std::string_view value) {
  bsoncodec::AppendText(filter.get(), key, value);
}

}  // namespace dovretan::store::mongo
