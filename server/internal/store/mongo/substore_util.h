// Helpers shared by the MongoDB sub-stores: finds, inserts and updates of records through one
// Op, with the store's error rules (no document -> ErrNotFound where the caller says so, a
// duplicate key -> ErrDuplicate where the caller says so, matched count 0 -> ErrNotFound).
#pragma once

#include <algorithm>
#include <initializer_list>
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

// Every character of text that a regular expression would read as an operator, escaped.
inline std::string RegexEscape(std::string_view text) {
  static constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A filter {$or: [{field: {$regex: text escaped, $options: "i"}}, ...]} over fields: text is a
// literal, case-insensitive substring of one of them.
inline void SubstringFilter(Bson& filter, std::string_view text,
                            std::initializer_list<const char*> fields) {
  const std::string pattern = RegexEscape(text);
  bson_t any;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  size_t i = 0;
  for (const char* field : fields) {
    bson_t cond, re;
    const std::string index = std::to_string(i++);
    BSON_APPEND_DOCUMENT_BEGIN(&any, index.c_str(), &cond);
    BSON_APPEND_DOCUMENT_BEGIN(&cond, field, &re);
    bsoncodec::AppendText(&re, "$regex", pattern);
    BSON_APPEND_UTF8(&re, "$options", "i");
    bson_append_document_end(&cond, &re);
    bson_append_document_end(&any, &cond);
  }
  bson_append_array_end(filter.get(), &any);
}

// A filter {_id: id}.
inline void IDFilter(Bson& filter, const ObjectID& id) {
  bsoncodec::AppendObjectID(filter.get(), "_id", id);
}

// The sort "newest first by key", ties broken by _id descending.
inline void NewestFirst(Bson& sort, const char* key) {
  BSON_APPEND_INT32(sort.get(), key, -1);
  BSON_APPEND_INT32(sort.get(), "_id", -1);
}

// The number of documents filter matches.
inline int64_t CountAll(Op& op, const bson_t* filter, std::string_view what) {
  Bson reply;
  bson_error_t err;
  const int64_t n =
      mongoc_collection_count_documents(op.coll(), filter, op.opts(), nullptr, reply.get(), &err);
  if (n < 0) op.Fail(what, err, reply.get());
  return n;
}

// Deletes the documents filter matches (every one with many); deleting nothing succeeds.
// Returns the deleted count.
inline int64_t DeleteMatching(Op& op, const bson_t* filter, std::string_view what,
                              bool many = false) {
  Bson reply;
  bson_error_t err;
  const bool ok =
      many ? mongoc_collection_delete_many(op.coll(), filter, op.opts(), reply.get(), &err)
           : mongoc_collection_delete_one(op.coll(), filter, op.opts(), reply.get(), &err);
  if (!ok) op.Fail(what, err, reply.get());
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "deletedCount")) return bson_iter_as_int64(&it);
  return 0;
}

// Updates every document filter matches; returns the matched count.
inline int64_t UpdateMany(Op& op, const bson_t* filter, const bson_t* update,
                          std::string_view what) {
  Bson reply;
  bson_error_t err;
  if (!mongoc_collection_update_many(op.coll(), filter, update, op.opts(), reply.get(), &err)) {
    if (IsDuplicateKey(err)) throw ErrDuplicate();
    op.Fail(what, err, reply.get());
  }
  return MatchedCount(reply.get());
}

// Runs the aggregation pipeline (an array document) and hands every result to fn.
template <class Fn>
void Aggregate(Op& op, const bson_t* pipeline, std::string_view what, Fn&& fn) {
  ReadAll(op,
          mongoc_collection_aggregate(op.coll(), MONGOC_QUERY_NONE, pipeline, op.opts(), nullptr),
          what, fn);
}

// The records of one collection addressed by their ObjectId `_id`: the common create, read,
// replace and delete of the sub-stores whose records need nothing else.
template <models::Record R>
class IDRecords {
 public:
  IDRecords(MongoStore& store, const char* collection, std::string_view noun)
      : store_(store), collection_(collection), noun_(noun) {}

  MongoStore& store() const { return store_; }
  const char* collection() const { return collection_; }

  // Fills a zero id (written back) and inserts; a taken unique key is ErrDuplicate.
  void Insert(const Context& ctx, R& record) const {
    Op op(store_, ctx, collection_);
    FillID(record.id);
    Bson doc;
    bsoncodec::Encode(record, doc.get());
    InsertOne(op, doc.get(), "creating " + noun_);
  }
  // ErrNotFound for an absent record or a text that is no identifier.
  R Get(const Context& ctx, std::string_view id) const {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    Op op(store_, ctx, collection_);
    Bson filter;
    IDFilter(filter, *oid);
    return GetOne<R>(op, filter.get(), "reading " + noun_);
  }
  std::optional<R> FindOne(const Context& ctx, const bson_t* filter,
                           const bson_t* sort = nullptr) const {
    Op op(store_, ctx, collection_);
    return mongo::FindOne<R>(op, filter, "reading " + noun_, sort);
  }
  // The first record whose key holds the text value, or nullopt.
  std::optional<R> FindByText(const Context& ctx, const char* key, std::string_view value) const {
    Bson filter;
    TextFilter(filter, key, value);
    return FindOne(ctx, filter.get());
  }
  // As FindByText; ErrNotFound when none does.
  R GetByText(const Context& ctx, const char* key, std::string_view value) const {
    std::optional<R> found = FindByText(ctx, key, value);
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }
  std::vector<R> List(const Context& ctx, const bson_t* filter = nullptr,
                      const bson_t* sort = nullptr, int64_t limit = 0) const {
    Op op(store_, ctx, collection_);
    Bson empty;
    return FindAll<R>(op, filter ? filter : empty.get(), "listing " + noun_, sort, limit);
  }
  // Replaces the record with the same id whole; ErrNotFound when absent.
  void Replace(const Context& ctx, const R& record) const {
    Op op(store_, ctx, collection_);
    Bson filter, doc;
    IDFilter(filter, record.id);
    bsoncodec::Encode(record, doc.get());
    if (UpdateOne(op, filter.get(), doc.get(), "replacing " + noun_, /*replace=*/true) == 0) {
      throw ErrNotFound();
    }
  }
  // Applies update to the record with that id; ErrNotFound when absent.
  void Update(const Context& ctx, std::string_view id, const bson_t* update) const {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    Op op(store_, ctx, collection_);
    Bson filter;
    IDFilter(filter, *oid);
    if (UpdateOne(op, filter.get(), update, "updating " + noun_) == 0) throw ErrNotFound();
  }
  // Removes the record with that id; an absent record or a text that is no identifier is no
  // error. Returns whether one was removed.
  bool Delete(const Context& ctx, std::string_view id) const {
    auto oid = ParseID(id);
    if (!oid) return false;
    Op op(store_, ctx, collection_);
    Bson filter;
    IDFilter(filter, *oid);
    return DeleteMatching(op, filter.get(), "deleting " + noun_) > 0;
  }
  int64_t Count(const Context& ctx, const bson_t* filter = nullptr) const {
    Op op(store_, ctx, collection_);
    Bson empty;
    return CountAll(op, filter ? filter : empty.get(), "counting " + noun_);
  }

 private:
  MongoStore& store_;
  const char* collection_;
  std::string noun_;
};

}  // namespace dovretan::store::mongo
