// Tests of the record-bucket helper the sub-stores are built on, on a real store file.
#include "server/internal/store/bolt/substore_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/testing.h"
#include "common/unicode.h"

namespace dovretan::store::bolt {
namespace {

using dovretan::testing::CodeOf;

class RecordBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/record_bucket_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = BoltDB::Open(dir_ + "/state.db");
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  models::Collector Collector(const std::string& id) {
    models::Collector c;
    c.collectorId = id;
    c.name = "edge " + id;
    c.status = "healthy";
    return c;
  }
  std::string Stored(std::string_view key) {
    return db_->View([&](const Txn& t) { return std::string(*t.Get(Bucket::kCollectors, key)); });
  }

  std::string dir_;
  std::unique_ptr<BoltDB> db_;
};

TEST_F(RecordBucketTest, ModifyPreparedRedoesTheChangeWhenTheRecordChangedMeanwhile) {
  RecordBucket<models::Collector> records(*db_, Bucket::kCollectors);
  records.Put("c1", Collector("c1"));

  // The first call of fn runs before the write transaction: another writer changes the record
  // there, so the prepared value is stale and the change must be applied to the new record.
  int calls = 0;
  records.ModifyPrepared("c1", [&](models::Collector& c) {
    if (++calls == 1) {
      auto other = Collector("c1");
      other.version = "2.0.0";
      records.Put("c1", other);
    }
    c.status = "degraded";
  });
  EXPECT_EQ(calls, 2);
  auto got = records.Get("c1");
  EXPECT_EQ(got.version, "2.0.0");
  EXPECT_EQ(got.status, "degraded");

  // Unchanged in between: one call, and the stored text is the record's encoding.
  calls = 0;
  records.ModifyPrepared("c1", [&](models::Collector& c) {
    ++calls;
    c.status = "healthy";
  });
  EXPECT_EQ(calls, 1);
  got.status = "healthy";
  EXPECT_EQ(Stored("c1"), models::ToJsonText(got));

  // The record it stored is kept decoded; a write by another path in between is still seen.
  records.Modify("c1", [](models::Collector& c) { c.hostname = "host-b"; });
  records.ModifyPrepared("c1", [&](models::Collector& c) { c.platform = "linux"; });
  records.ModifyPrepared("c1", [&](models::Collector& c) { c.metrics.cpuPercent = 7.5; });
  got = records.Get("c1");
  EXPECT_EQ(got.hostname, "host-b");
  EXPECT_EQ(got.platform, "linux");
  EXPECT_EQ(got.metrics.cpuPercent, 7.5);
  EXPECT_EQ(Stored("c1"), models::ToJsonText(got));

  EXPECT_EQ(CodeOf([&] { records.ModifyPrepared("c2", [](auto&) {}); }), Code::kNotFound);
}

TEST_F(RecordBucketTest, ModifyKeepsTheStoredValueWhenFnDeclines) {
  RecordBucket<models::Collector> records(*db_, Bucket::kCollectors);
  // A stored text in another key order than the encoder writes: rewriting it would show.
  db_->Update([](WriteTxn& t) {
    t.Put(Bucket::kCollectors, "c1", R"({"status":"healthy","collectorId":"c1"})");
  });
  records.Modify("c1", [](models::Collector&) { return false; });
  EXPECT_EQ(Stored("c1"), R"({"status":"healthy","collectorId":"c1"})");
  records.Modify("c1", [](models::Collector& c) {
    c.status = "offline";
    return true;
  });
  EXPECT_EQ(records.Get("c1").status, "offline");
  EXPECT_EQ(CodeOf([&] { records.Modify("zz", [](auto&) {}); }), Code::kNotFound);
}

TEST_F(RecordBucketTest, IdentifierKeysAndLookups) {
  RecordBucket<models::User> users(*db_, Bucket::kUsers);
  models::User a;
  a.email = "a@example.com";
  users.Create(a);
  ASSERT_FALSE(a.id.IsZero());
  EXPECT_EQ(users.GetById(a.id.Hex()).email, "a@example.com");
  EXPECT_EQ(users.GetById(ToUpperUTF8(a.id.Hex())).email, "a@example.com");
  EXPECT_EQ(CodeOf([&] { users.GetById("not-an-id"); }), Code::kNotFound);

  models::User b;
  EXPECT_EQ(CodeOf([&] { users.UpdateById(b, "ID required"); }), Code::kInvalidArgument);
  b.id = ObjectID::New();
  b.email = "b@example.com";
  users.UpdateById(b, "ID required");
  EXPECT_EQ(
      users.MustFindFirst([](const models::User& u) { return u.email == "b@example.com"; }).id,
      b.id);
  EXPECT_EQ(
      CodeOf([&] { users.MustFindFirst([](const models::User& u) { return u.email.empty(); }); }),
      Code::kNotFound);

  users.DeleteById("not-an-id");  // names nothing: no error
  users.DeleteById(a.id.Hex());
  EXPECT_EQ(users.List().size(), 1u);
}

}  // namespace
}  // namespace dovretan::store::bolt
