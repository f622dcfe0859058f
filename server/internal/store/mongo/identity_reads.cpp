// The reads of UserStore ("users") and RoleStore ("roles") of the MongoDB store, which the
// request authentication and the permission guards use. Their writes are not built yet.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace dovretan::store::mongo {
namespace {

// Answers user reads with one operation per call, opened inside the method and ended when it
// returns. The write methods are present only because the interface demands them.
class UserStoreImpl final : public UserStore {
 public:
  explicit UserStoreImpl(MongoStore& store) : store_(store) {}

  int64_t Count(const Context& ctx) override {
    Op op(store_, ctx, "users");
    Bson filter, reply;
    bson_error_t err;
    // The empty filter counts every user. The driver signals failure with a negative number, so 0
    // is a valid answer for an empty collection and only n < 0 is an error.
    const int64_t n = mongoc_collection_count_documents(op.coll(), filter.get(), op.opts(), nullptr,
                                                        reply.get(), &err);
    if (n < 0) op.Fail("counting users", err, reply.get());
    return n;
  }
  models::User Get(const Context& ctx, std::string_view id) override {
    auto oid = ParseID(id);
    // Text that is no valid id is reported like an unknown user, without opening an operation.
    if (!oid) throw ErrNotFound();
    Op op(store_, ctx, "users");
    Bson filter;
    bsoncodec::AppendObjectID(filter.get(), "_id", *oid);
    return GetOne<models::User>(op, filter.get(), "reading user");
  }
  models::User GetByEmail(const Context& ctx, std::string_view email) override {
    Op op(store_, ctx, "users");
    Bson filter;
    // The unique index on email allows at most one match, so no sort is needed to make the result
    // definite.
    TextFilter(filter, "email", email);
    return GetOne<models::User>(op, filter.get(), "reading user");
  }
  std::vector<models::User> List(const Context& ctx) override {
    Op op(store_, ctx, "users");
    Bson filter;
    // No sort is passed, so callers must not rely on the order of the users.
    return FindAll<models::User>(op, filter.get(), "listing users");
  }

  // These overrides pass their own name to Unbuilt and leave their parameters unused, which is why
  // the unused-parameter warning is switched off above.
  void Create(const Context& ctx, models::User& user) override { Unbuilt("User.Create"); }
  void Delete(const Context& ctx, std::string_view id) override { Unbuilt("User.Delete"); }
  void Update(const Context& ctx, models::User& user) override { Unbuilt("User.Update"); }
  void UpdateWithAudit(const Context& ctx, models::User& user, models::AuditLog& entry) override {
    Unbuilt("User.UpdateWithAudit");
  }

 private:
  // Held by reference and not owned: the MongoStore must outlive this object.
  MongoStore& store_;
};

// Follows the same pattern for roles, with Get adding the choice between id and slug.
class RoleStoreImpl final : public RoleStore {
 public:
  explicit RoleStoreImpl(MongoStore& store) : store_(store) {}

  // By identifier first, then by slug.
  models::Role Get(const Context& ctx, std::string_view idOrSlug) override {
    // The first operation lives inside this block, so it has ended before GetBySlug opens its own.
    // A slug that looks like an id is still found when no role has that id.
    if (auto oid = ParseID(idOrSlug)) {
      Op op(store_, ctx, "roles");
      Bson filter;
      bsoncodec::AppendObjectID(filter.get(), "_id", *oid);
      if (auto found = FindOne<models::Role>(op, filter.get(), "reading role")) return *found;
    }
    return GetBySlug(ctx, idOrSlug);
  }
  models::Role GetBySlug(const Context& ctx, std::string_view slug) override {
    Op op(store_, ctx, "roles");
    Bson filter;
    // An unknown slug ends in GetOne, as an unknown id does in the user reads, so Get needs no
    // error handling of its own.
    TextFilter(filter, "slug", slug);
    return GetOne<models::Role>(op, filter.get(), "reading role");
  }
  std::vector<models::Role> List(const Context& ctx) override {
    Op op(store_, ctx, "roles");
    Bson filter;
    return FindAll<models::Role>(op, filter.get(), "listing roles");
  }

  void Create(const Context& ctx, models::Role& role) override { Unbuilt("Role.Create"); }
  void Delete(const Context& ctx, std::string_view idOrSlug) override { Unbuilt("Role.Delete"); }
  void Update(const Context& ctx, const models::Role& role) override { Unbuilt("Role.Update"); }
  void UpsertBySlug(const Context& ctx, models::Role& role) override {
    Unbuilt("Role.UpsertBySlug");
  }

 private:
  MongoStore& store_;
};

}  // namespace

// Needs no TransactionRunner, as nothing here writes. The caller must keep the store alive for as
// long as the returned object is used.
std::unique_ptr<UserStore> NewUserStore(MongoStore& store) {
  return std::make_unique<UserStoreImpl>(store);
}

std::unique_ptr<RoleStore> NewRoleStore(MongoStore& store) {
  return std::make_unique<RoleStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
