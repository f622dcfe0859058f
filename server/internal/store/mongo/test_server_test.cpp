// Canaries of the test server's own extensions (tests/peers/mongo/congo-server.mjs): each
// checks with plain libmongoc that the server refuses what mongod refuses, so the store's
// tests against it mean what they say.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/store/mongo/testing/test_mongo.h"

namespace dovretan::store::mongo {
namespace {

// Pins four server behaviours with raw driver calls: the immutable _id, index conflicts, filtered
// positional updates and the single winner among concurrent conditional updates. The last two
// carry the store's own logic, since push targets are updated through array filters and an
// enrollment token is marked used by a conditional update. SetUp gives each test a client and the
// collection "docs" in a database named by FreshDatabase, and TearDown drops that database. Tests
// free the BSON they build themselves.
class TestServerCanary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string uri;
    DOVRETAN_REQUIRE_TEST_MONGO(uri);
    // Has to run before other libmongoc calls; repeating it for each test is harmless.
    mongoc_init();
    client_ = mongoc_client_new(uri.c_str());
    ASSERT_NE(client_, nullptr);
    // With version 2, server errors share one domain and err.code is the server's own code, which
    // the tests compare with 66, 85 and 86.
    mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
    db_name_ = testmongo::FreshDatabase("canary");
    coll_ = mongoc_client_get_collection(client_, db_name_.c_str(), "docs");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, hence the null checks. coll_ is set last, so a
    // non-null coll_ means that client_ and db_name_ are ready as well.
    if (coll_ != nullptr) {
      mongoc_database_t* db = mongoc_client_get_database(client_, db_name_.c_str());
      mongoc_database_drop_with_opts(db, nullptr, nullptr);
      mongoc_database_destroy(db);
      mongoc_collection_destroy(coll_);
    }
    // Goes last, because the database and collection handles were obtained from this client.
    if (client_ != nullptr) mongoc_client_destroy(client_);
  }

  // The server error code of creating the index {key: 1} with the given extra options
  // (0 when it was created).
  uint32_t CreateIndex(const char* key, const char* name, bson_t* options) {
    bson_t* spec = BCON_NEW("key", "{", key, BCON_INT32(1), "}", "name", BCON_UTF8(name));
    // Options belong at the top level of the index spec: {key: {createdAt: 1}, name:
    // "createdAt_1", expireAfterSeconds: 100}. They are copied, so the caller still owns options
    // and can pass it again.
    if (options != nullptr) bson_concat(spec, options);
    // The command name must be the first key of the document, so the indexes array is appended
    // after it.
    bson_t* full = BCON_NEW("createIndexes", BCON_UTF8("docs"));
    bson_t indexes;
    BSON_APPEND_ARRAY_BEGIN(full, "indexes", &indexes);
    BSON_APPEND_DOCUMENT(&indexes, "0", spec);
    bson_append_array_end(full, &indexes);
    mongoc_database_t* db = mongoc_client_get_database(client_, db_name_.c_str());
    bson_error_t err;
    const bool ok = mongoc_database_write_command_with_opts(db, full, nullptr, nullptr, &err);
    mongoc_database_destroy(db);
    bson_destroy(full);
    bson_destroy(spec);
    return ok ? 0 : err.code;
  }

  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
  std::string db_name_;
};

// mongod: "Performing an update on the path '_id' would modify the immutable field '_id'".
TEST_F(TestServerCanary, AnUpdateOrReplacementNeverChangesTheId) {
  bson_oid_t a, b;
  bson_oid_init(&a, nullptr);
  bson_oid_init(&b, nullptr);
  bson_t* doc = BCON_NEW("_id", BCON_OID(&a), "v", BCON_INT32(1));
  ASSERT_TRUE(mongoc_collection_insert_one(coll_, doc, nullptr, nullptr, nullptr));
  bson_t* filter = BCON_NEW("_id", BCON_OID(&a));

  // The rows run in order against the one document and each owns its update, which the loop frees.
  // The two refused rows come first, then the accepted ones set v to 3 and 4.
  struct Row {
    const char* what;
    bson_t* update;
    bool replace;
    uint32_t code;  // 0: accepted
  } rows[] = {
      {"replacement with another id", BCON_NEW("_id", BCON_OID(&b), "v", BCON_INT32(2)), true, 66},
      {"$set of another id", BCON_NEW("$set", "{", "_id", BCON_OID(&b), "}"), false, 66},
      {"replacement with the same id", BCON_NEW("_id", BCON_OID(&a), "v", BCON_INT32(3)), true, 0},
      {"replacement without an id", BCON_NEW("v", BCON_INT32(4)), true, 0},
  };
  for (const Row& row : rows) {
    bson_error_t err;
    // The two calls are not interchangeable: libmongoc itself refuses a replacement with $
    // operators and an update without them, before the server sees either.
    const bool ok =
        row.replace
            ? mongoc_collection_replace_one(coll_, filter, row.update, nullptr, nullptr, &err)
            : mongoc_collection_update_one(coll_, filter, row.update, nullptr, nullptr, &err);
    // EXPECT rather than ASSERT, so a failing row does not keep the later ones from running and
    // being freed.
    EXPECT_EQ(ok ? 0u : err.code, row.code) << row.what << ": " << (ok ? "" : err.message);
    bson_destroy(row.update);
  }
  // The document kept its id through all of it.
  EXPECT_EQ(mongoc_collection_count_documents(coll_, filter, nullptr, nullptr, nullptr, nullptr),
            1);
  bson_destroy(filter);
  bson_destroy(doc);
}

// mongod: IndexOptionsConflict (85) and IndexKeySpecsConflict (86); the same index again is a
// no-op.
TEST_F(TestServerCanary, AnIndexNameWithOtherOptionsOrKeysConflicts) {
  bson_t* ttl100 = BCON_NEW("expireAfterSeconds", BCON_INT32(100));
  bson_t* ttl200 = BCON_NEW("expireAfterSeconds", BCON_INT32(200));
  bson_t* unique = BCON_NEW("unique", BCON_BOOL(true));
  // The first call creates the index the other four are measured against, so it must stay first.
  // Repeating it gives 0; the same name and key with a TTL of 200 or with unique gives 85; the
  // same name on the key "other" gives 86.
  EXPECT_EQ(CreateIndex("createdAt", "createdAt_1", ttl100), 0u);
  EXPECT_EQ(CreateIndex("createdAt", "createdAt_1", ttl100), 0u);
  EXPECT_EQ(CreateIndex("createdAt", "createdAt_1", ttl200), 85u);
  EXPECT_EQ(CreateIndex("createdAt", "createdAt_1", unique), 85u);
  EXPECT_EQ(CreateIndex("other", "createdAt_1", ttl100), 86u);
  bson_destroy(ttl100);
  bson_destroy(ttl200);
  bson_destroy(unique);
}

// mongod applies a filtered positional path ("items.$[i].state") to every element the array
// filter matches and to no other.
TEST_F(TestServerCanary, FilteredPositionalPathsFollowTheArrayFilters) {
  // Two "a" entries surround a "b", so a server that changes only the first match, or every
  // element, fails the comparison below.
  bson_t* doc =
      BCON_NEW("_id", BCON_INT32(1), "items", "[", "{", "k", "a", "state", "old", "}", "{", "k",
               "b", "state", "old", "}", "{", "k", "a", "state", "old", "}", "]");
  ASSERT_TRUE(mongoc_collection_insert_one(coll_, doc, nullptr, nullptr, nullptr));
  bson_t* filter = BCON_NEW("_id", BCON_INT32(1));
  bson_t* update = BCON_NEW("$set", "{", "items.$[i].state", "new", "}");
  // The i in "i.k" is the identifier used in items.$[i].state; the two must agree.
  bson_t* opts = BCON_NEW("arrayFilters", "[", "{", "i.k", "a", "}", "]");
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_update_one(coll_, filter, update, opts, nullptr, &err))
      << err.message;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll_, filter, nullptr, nullptr);
  const bson_t* got = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &got));
  // got belongs to the cursor, so it is turned into text before the cursor is destroyed. The text
  // itself is released with bson_free.
  char* text = bson_as_relaxed_extended_json(got, nullptr);
  // Comparing the whole text also checks that the order of entries and fields is unchanged.
  EXPECT_STREQ(text, R"({ "_id" : 1, "items" : [ { "k" : "a", "state" : "new" }, )"
                     R"({ "k" : "b", "state" : "old" }, { "k" : "a", "state" : "new" } ] })");
  bson_free(text);
  mongoc_cursor_destroy(cursor);
  for (bson_t* b : {doc, filter, update, opts}) bson_destroy(b);
}

// mongod applies each single-document write atomically: of concurrent conditional updates of
// one document exactly one matches it.
TEST_F(TestServerCanary, ConcurrentConditionalUpdatesOfOneDocumentMatchOnce) {
  bson_t* doc = BCON_NEW("_id", BCON_INT32(1), "used", BCON_BOOL(false));
  ASSERT_TRUE(mongoc_collection_insert_one(coll_, doc, nullptr, nullptr, nullptr));
  mongoc_uri_t* uri = mongoc_uri_new(testmongo::URI()->c_str());
  // A mongoc_client_t must not be shared between threads, so each thread takes its own from a pool
  // instead of using client_.
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  std::atomic<int64_t> matched{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      mongoc_client_t* client = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(client, db_name_.c_str(), "docs");
      // The condition used: false makes the race decidable: once one update has set used to true,
      // the filter no longer matches for the rest, which succeed with a matchedCount of 0.
      bson_t* filter = BCON_NEW("_id", BCON_INT32(1), "used", BCON_BOOL(false));
      bson_t* update = BCON_NEW("$set", "{", "used", BCON_BOOL(true), "}");
      bson_t reply;
      if (mongoc_collection_update_one(coll, filter, update, nullptr, &reply, nullptr)) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, &reply, "matchedCount")) matched += bson_iter_as_int64(&it);
      }
      // libmongoc initialises reply even when the update fails, so it is destroyed on both paths.
      bson_destroy(&reply);
      bson_destroy(filter);
      bson_destroy(update);
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, client);
    });
  }
  // The threads use pool, matched and db_name_ by reference, so all must finish before the total
  // is read and the pool destroyed. With eight threads the expected sum is one 1 and seven 0s.
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 1);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  bson_destroy(doc);
}

}  // namespace
}  // namespace dovretan::store::mongo
