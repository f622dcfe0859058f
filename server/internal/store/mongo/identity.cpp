// UserStore ("users", unique e-mail), RoleStore ("roles", unique slug), ClaimMappingStore
// ("claimmappings"), ServiceAccountStore ("serviceaccounts", unique name), APITokenStore
// ("apitokens", unique tokenHash) and UserInviteStore ("userinvites", unique tokenHash) of the
// MongoDB store. The unique indexes decide every uniqueness rule, so of concurrent writers
// exactly one wins. A user's Update replaces the document only while it still carries the
// version the caller read (a document stored without a version counts as version 0).
#include "common/hash.h"
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

// ---- users ----

class UserStoreImpl final : public UserStore {
 public:
  // The runner serves UpdateWithAudit alone; the other methods work through records_ or a single
  // operation of their own.
  UserStoreImpl(MongoStore& store, TransactionRunner run)
      : records_(store, "users", "user"), run_(std::move(run)) {}

  int64_t Count(const Context& ctx) override { return records_.Count(ctx); }
  // A taken e-mail is ErrDuplicate.
  void Create(const Context& ctx, models::User& user) override { records_.Insert(ctx, user); }
  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }
  models::User Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  models::User GetByEmail(const Context& ctx, std::string_view email) override {
    return records_.GetByText(ctx, "email", email);
  }
  std::vector<models::User> List(const Context& ctx) override { return records_.List(ctx); }

  // The raised version stays in the caller's record whatever the outcome.
  void Update(const Context& ctx, models::User& user) override {
    // Checked before user.version is touched, so after this error the caller's record is
    // unchanged.
    if (user.id.IsZero()) throw Error::InvalidArgument("Update: user ID required");
    // The version must be raised before the record is encoded, while the filter keeps the old one.
    // Example: two callers read version 4; the first matches version 4 and stores 5, the second
    // still looks for 4, matches nothing and ends in ErrConflict.
    const int64_t expected = user.version;
    user.version = expected + 1;
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, doc;
    IDFilter(filter, user.id);
    // Equality with 0 does not match a document that lacks the field, so version 0 needs two
    // branches: version equals 0, or version does not exist. The $or is joined with the id already
    // in the filter by an implicit AND.
    if (expected == 0) {
      bson_t any, zero, absent, exists;
      // BSON arrays are documents keyed "0", "1" and so on, written by hand here. Each child must
      // be ended before its parent is appended to again, so the end calls run in the reverse order
      // of the begin calls.
      BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
      BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &zero);
      BSON_APPEND_INT64(&zero, "version", 0);
      bson_append_document_end(&any, &zero);
      BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &absent);
      BSON_APPEND_DOCUMENT_BEGIN(&absent, "version", &exists);
      BSON_APPEND_BOOL(&exists, "$exists", false);
      bson_append_document_end(&absent, &exists);
      bson_append_document_end(&any, &absent);
      bson_append_array_end(filter.get(), &any);
    } else {
      BSON_APPEND_INT64(filter.get(), "version", expected);
    }
    bsoncodec::Encode(user, doc.get());
    // Zero means that id and version together matched nothing: either the user is gone or another
    // writer has moved the version on.
    if (UpdateOne(op, filter.get(), doc.get(), "updating user", /*replace=*/true) > 0) return;
    // A second look by id alone tells the two cases apart. It is a separate read after the failed
    // replace, so a user deleted in between is reported as not found, not as a conflict.
    Bson exists;
    IDFilter(exists, user.id);
    if (!FindOne<models::User>(op, exists.get(), "reading user")) throw ErrNotFound();
    throw ErrConflict();
  }

  // A zero id and createdAt of the entry are filled (written back), as AuditLogStore::Create
  // fills them.
  void UpdateWithAudit(const Context& ctx, models::User& user, models::AuditLog& entry) override {
    // Id and time are settled outside the transaction body, so each repeated attempt inserts the
    // same audit entry.
    FillID(entry.id);
    if (entry.createdAt.IsZero()) entry.createdAt = records_.store().clock().Now();
    // Update raises user.version even when its attempt is rolled back. Example: the caller holds 3
    // and the first attempt leaves 4; a second attempt starting from 4 would miss the stored 3 and
    // report a false ErrConflict.
    const int64_t version = user.version;
    run_(ctx, [&](const Context& txn) {
      user.version = version;  // a repeated attempt starts from the caller's version
      // Both writes must use txn, not ctx, to belong to the same transaction. An ErrNotFound or
      // ErrConflict thrown here leaves the body before the audit entry is written.
      Update(txn, user);
      Op op(records_.store(), txn, "auditlogs");
      Bson doc;
      bsoncodec::Encode(entry, doc.get());
      InsertOne(op, doc.get(), "creating audit log entry");
    });
  }

 private:
  IDRecords<models::User> records_;
  TransactionRunner run_;
};

// ---- roles ----

void RequireSlug(const models::Role& role) {
  // Slugs address roles, so every write that takes a whole role passes through this check before
  // reaching the database.
  if (role.slug.empty()) throw Error::InvalidArgument("role slug required");
}

// Roles can be addressed by id or by slug. Get and Delete accept either through Find, GetBySlug
// takes the slug only, and Update goes by the id in the record.
class RoleStoreImpl final : public RoleStore {
 public:
  explicit RoleStoreImpl(MongoStore& store) : records_(store, "roles", "role") {}

  // A taken slug is ErrDuplicate (never replaces).
  void Create(const Context& ctx, models::Role& role) override {
    RequireSlug(role);
    records_.Insert(ctx, role);
  }
  void Delete(const Context& ctx, std::string_view idOrSlug) override {
    // The text is resolved to a role first, so a slug works as well as an id, and the delete
    // itself goes by id. When no role is found the call returns quietly, unlike Get, which throws.
    if (auto found = Find(ctx, idOrSlug)) records_.Delete(ctx, found->id.Hex());
  }
  // By identifier first, then by slug.
  models::Role Get(const Context& ctx, std::string_view idOrSlug) override {
    auto found = Find(ctx, idOrSlug);
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }
  models::Role GetBySlug(const Context& ctx, std::string_view slug) override {
    return records_.GetByText(ctx, "slug", slug);
  }
  std::vector<models::Role> List(const Context& ctx) override { return records_.List(ctx); }
  // Replaces the role with that id whole, so a changed slug moves it; a slug another role
  // holds is ErrDuplicate.
  void Update(const Context& ctx, const models::Role& role) override {
    RequireSlug(role);
    // The slug cannot stand in for a missing id here, because the slug may be the very field that
    // is changing.
    if (role.id.IsZero()) throw Error::InvalidArgument("Update: role ID required");
    records_.Replace(ctx, role);
  }
  // A zero id becomes the slug's derived identifier; one replace with upsert by slug.
  void UpsertBySlug(const Context& ctx, models::Role& role) override {
    RequireSlug(role);
    // The derived id depends on the slug alone, so repeated upserts of one slug without an id
    // agree on it. MongoDB does not let a replace change _id, so a role already stored under this
    // slug must have the id used here.
    if (role.id.IsZero()) role.id = models::DeriveStableID(role.slug);
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, doc, opts, reply;
    TextFilter(filter, "slug", role.slug);
    bsoncodec::Encode(role, doc.get());
    // The operation's own options are copied into a fresh document, since upsert belongs to this
    // call only.
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t err;
    if (!mongoc_collection_replace_one(op.coll(), filter.get(), doc.get(), opts.get(), reply.get(),
                                       &err)) {
      // Reached although the filter is by slug: two callers can both find no role, both try to
      // insert, and the unique index refuses the second. Other failures go to op.Fail with the
      // server's reply.
      if (IsDuplicateKey(err)) throw ErrDuplicate();
      op.Fail("upserting role", err, reply.get());
    }
  }

 private:
  // Text that parses as an id is tried as an id first, and a miss falls through to the slug. A
  // slug that happens to look like an id is therefore still found, unless another role has that
  // id, which then wins.
  std::optional<models::Role> Find(const Context& ctx, std::string_view idOrSlug) {
    if (auto oid = ParseID(idOrSlug)) {
      Bson filter;
      IDFilter(filter, *oid);
      if (auto found = records_.FindOne(ctx, filter.get())) return found;
    }
    return records_.FindByText(ctx, "slug", idOrSlug);
  }

  IDRecords<models::Role> records_;
};

// ---- claim mappings ----

class ClaimMappingStoreImpl final : public ClaimMappingStore {
 public:
  explicit ClaimMappingStoreImpl(MongoStore& store)
      : records_(store, "claimmappings", "claim mapping") {}

  // The index on externalRole is not unique, so several mappings for the same external role can
  // exist side by side.
  void Create(const Context& ctx, models::ClaimMapping& mapping) override {
    records_.Insert(ctx, mapping);
  }
  void Delete(const Context& ctx, std::string_view id) override { records_.Delete(ctx, id); }
  models::ClaimMapping Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  std::vector<models::ClaimMapping> List(const Context& ctx) override { return records_.List(ctx); }
  void Update(const Context& ctx, const models::ClaimMapping& mapping) override {
    // The replace finds its document by the mapping's id, so a record without one is refused
    // before any request is made.
    if (mapping.id.IsZero()) throw Error::InvalidArgument("Update: claim mapping ID required");
    records_.Replace(ctx, mapping);
  }

 private:
  IDRecords<models::ClaimMapping> records_;
};

// ---- service accounts ----

class ServiceAccountStoreImpl final : public ServiceAccountStore {
 public:
  explicit ServiceAccountStoreImpl(MongoStore& store)
      : records_(store, "serviceaccounts", "service account") {}

  int64_t Count(const Context& ctx) override { return records_.Count(ctx); }
  void Create(const Context& ctx, models::ServiceAccount& account) override {
    // The name is the second key of an account, used by GetByName and kept unique by the index, so
    // it must not be empty on creation.
    if (account.name.empty()) throw Error::InvalidArgument("Create: service account Name required");
    records_.Insert(ctx, account);
  }
  void Delete(const Context& ctx, std::string_view id) override {
    // Text that cannot be an id cannot name an account, so it gets the same ErrNotFound as an
    // unknown one.
    if (!ParseID(id)) throw ErrNotFound();
    records_.Delete(ctx, id);
  }
  models::ServiceAccount Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  models::ServiceAccount GetByName(const Context& ctx, std::string_view name) override {
    // Matches the rule in Create: an empty name is answered as not found without a query.
    if (name.empty()) throw ErrNotFound();
    return records_.GetByText(ctx, "name", name);
  }
  std::vector<models::ServiceAccount> List(const Context& ctx) override {
    return records_.List(ctx);
  }
  void Update(const Context& ctx, const models::ServiceAccount& account) override {
    // Only the id is checked here; the name check of Create is not repeated.
    if (account.id.IsZero()) throw Error::InvalidArgument("Update: service account ID required");
    records_.Replace(ctx, account);
  }

 private:
  IDRecords<models::ServiceAccount> records_;
};

// ---- API tokens ----

class APITokenStoreImpl final : public APITokenStore {
 public:
  explicit APITokenStoreImpl(MongoStore& store) : records_(store, "apitokens", "API token") {}

  // Stored under its id (the same record again replaces itself); a tokenHash that another
  // token has is ErrDuplicate.
  void Create(const Context& ctx, models::APIToken& token) override {
    // FindByHash treats an empty digest as not found, so a token stored without a hash could not
    // be looked up by it.
    if (token.tokenHash.empty()) {
      throw Error::InvalidArgument(
          "Create: APIToken TokenHash required (service layer mints + hashes)");
    }
    // ListByServiceAccount and RevokeAllByServiceAccount reach tokens through this field alone, so
    // a token must have an owner.
    if (token.serviceAccountId.IsZero()) {
      throw Error::InvalidArgument("Create: APIToken ServiceAccountID required");
    }
    // Must come before the filter is built, because the filter and the stored document have to
    // carry the same id.
    FillID(token.id);
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, doc, opts, reply;
    // Filtering by id rather than by tokenHash makes a repeated create harmless: the same record
    // matches itself. A different token with the same hash matches nothing, becomes an insert and
    // is refused by the unique index.
    IDFilter(filter, token.id);
    bsoncodec::Encode(token, doc.get());
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t err;
    if (!mongoc_collection_replace_one(op.coll(), filter.get(), doc.get(), opts.get(), reply.get(),
                                       &err)) {
      if (IsDuplicateKey(err)) throw ErrDuplicate();
      op.Fail("creating API token", err, reply.get());
    }
  }

  // Looked up by the digest, then compared in constant time.
  models::APIToken FindByHash(const Context& ctx, std::string_view digest) override {
    if (digest.empty()) throw ErrNotFound();
    auto found = records_.FindByText(ctx, "tokenHash", digest);
    // A missing token and a mismatch give the same error. Revocation is not looked at: a revoked
    // token is returned too, and its revoked field is left for the caller to judge.
    if (!found || !ConstantTimeEqual(found->tokenHash, digest)) throw ErrNotFound();
    return std::move(*found);
  }

  models::APIToken Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }

  std::vector<models::APIToken> ListByServiceAccount(const Context& ctx,
                                                     std::string_view serviceAccountId) override {
    auto account = ParseID(serviceAccountId);
    // An account id that does not parse owns no tokens, so the answer is an empty list and not an
    // error.
    if (!account) return {};
    Bson filter, sort;
    // The field is compared as an ObjectId, not as hex text. Together with the sort this follows
    // the index on serviceAccountId and descending createdAt.
    bsoncodec::AppendObjectID(filter.get(), "serviceAccountId", *account);
    NewestFirst(sort, "createdAt");
    return records_.List(ctx, filter.get(), sort.get());
  }

  // Only an unrevoked token is written, so a second revoke keeps the first revokedAt.
  void Revoke(const Context& ctx, std::string_view id) override {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, update;
    IDFilter(filter, *oid);
    AppendUnrevoked(filter);
    // The time comes from the store's clock, whereas an invitation's Revoke is handed its time by
    // the caller.
    AppendRevokedSet(update, op.clock().Now());
    // Zero is ambiguous: the token may be absent or already revoked, and the read below decides
    // between error and success.
    if (UpdateOne(op, filter.get(), update.get(), "revoking API token") > 0) return;
    records_.Get(ctx, id);  // ErrNotFound when absent; an already revoked one is success
  }

  void RevokeAllByServiceAccount(const Context& ctx, std::string_view serviceAccountId) override {
    // Empty text is treated as a caller's mistake and throws, while other text that is no valid id
    // returns quietly below, as no token can belong to it.
    if (serviceAccountId.empty()) {
      throw Error::InvalidArgument("RevokeAllByServiceAccount: serviceAccountID required");
    }
    auto account = ParseID(serviceAccountId);
    if (!account) return;
    Op op(records_.store(), ctx, records_.collection());
    Bson filter, update;
    bsoncodec::AppendObjectID(filter.get(), "serviceAccountId", *account);
    AppendUnrevoked(filter);
    AppendRevokedSet(update, op.clock().Now());
    // The count is not looked at: an account without unrevoked tokens is a success. Tokens revoked
    // earlier are left out by the filter and keep their first revokedAt.
    UpdateMany(op, filter.get(), update.get(), "revoking API tokens");
  }

  // Sets the one field instead of replacing the document, so a revoke that happens at the same
  // time is not overwritten by an older copy of the token.
  void UpdateLastUsed(const Context& ctx, std::string_view id, Time at) override {
    Bson update;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendTime(&set, "lastUsedAt", at);
    bson_append_document_end(update.get(), &set);
    records_.Update(ctx, id, update.get());
  }

 private:
  // "$ne: true" also matches documents without the revoked field, which a test for false would
  // pass over.
  static void AppendUnrevoked(Bson& filter) {
    bson_t ne;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "revoked", &ne);
    BSON_APPEND_BOOL(&ne, "$ne", true);
    bson_append_document_end(filter.get(), &ne);
  }
  // Both fields go into one $set, so a token is not seen as revoked without its revokedAt.
  static void AppendRevokedSet(Bson& update, Time now) {
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    BSON_APPEND_BOOL(&set, "revoked", true);
    bsoncodec::AppendTime(&set, "revokedAt", now);
    bson_append_document_end(update.get(), &set);
  }

  IDRecords<models::APIToken> records_;
};

// ---- invitations ----

class UserInviteStoreImpl final : public UserInviteStore {
 public:
  explicit UserInviteStoreImpl(MongoStore& store) : records_(store, "userinvites", "invitation") {}

  // Only tokenHash is unique among invitations, so one e-mail may have several at once;
  // FindByEmail then picks the newest.
  void Create(const Context& ctx, models::UserInvite& invite) override {
    if (invite.tokenHash.empty())
      throw Error::InvalidArgument("Create: UserInvite TokenHash required");
    if (invite.email.empty()) throw Error::InvalidArgument("Create: UserInvite Email required");
    if (invite.expiresAt.IsZero()) {
      throw Error::InvalidArgument("Create: UserInvite ExpiresAt required");
    }
    records_.Insert(ctx, invite);
  }
  void Delete(const Context& ctx, std::string_view id) override {
    if (!ParseID(id)) throw ErrNotFound();
    records_.Delete(ctx, id);
  }
  // The newest invitation is returned whatever its state. An accepted or revoked one still hides
  // older ones, so callers must look at acceptedAt, revokedAt and expiresAt themselves.
  models::UserInvite FindByEmail(const Context& ctx, std::string_view email) override {
    Bson filter, sort;
    TextFilter(filter, "email", email);
    NewestFirst(sort, "createdAt");
    auto found = records_.FindOne(ctx, filter.get(), sort.get());
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }
  models::UserInvite FindByHash(const Context& ctx, std::string_view digest) override {
    if (digest.empty()) throw ErrNotFound();
    auto found = records_.FindByText(ctx, "tokenHash", digest);
    // As with API tokens, only the digest is checked here; expiry, acceptance and revocation are
    // left to the caller.
    if (!found || !ConstantTimeEqual(found->tokenHash, digest)) throw ErrNotFound();
    return std::move(*found);
  }
  models::UserInvite Get(const Context& ctx, std::string_view id) override {
    return records_.Get(ctx, id);
  }
  std::vector<models::UserInvite> List(const Context& ctx) override {
    Bson sort;
    NewestFirst(sort, "createdAt");
    return records_.List(ctx, nullptr, sort.get());
  }
  // The update has no condition on an earlier acceptedAt, so a later call overwrites the time,
  // unlike Revoke, which keeps the first one.
  void MarkAccepted(const Context& ctx, std::string_view id, Time at) override {
    Bson update;
    bson_t set;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
    bsoncodec::AppendTime(&set, "acceptedAt", at);
    bson_append_document_end(update.get(), &set);
    records_.Update(ctx, id, update.get());
  }
  // Only an invitation without revokedAt is written: the first revoke wins.
  void Revoke(const Context& ctx, std::string_view id, Time at) override {
    auto oid = ParseID(id);
    if (!oid) throw ErrNotFound();
    {
      // The enclosing block ends this operation before the read that follows it.
      Op op(records_.store(), ctx, records_.collection());
      Bson filter, update;
      IDFilter(filter, *oid);
      BSON_APPEND_NULL(filter.get(), "revokedAt");  // absent or null
      bson_t set;
      BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
      bsoncodec::AppendTime(&set, "revokedAt", at);
      bson_append_document_end(update.get(), &set);
      // The result is ignored on purpose: no match can mean absent or already revoked, and the
      // read after the block throws only for the first.
      UpdateOne(op, filter.get(), update.get(), "revoking invitation");
    }
    records_.Get(ctx, id);  // ErrNotFound when absent
  }

 private:
  IDRecords<models::UserInvite> records_;
};

}  // namespace

// The factories are the only way in, since the classes sit in an unnamed namespace. This one also
// takes the transaction runner that UpdateWithAudit needs.
std::unique_ptr<UserStore> NewUserStore(MongoStore& store, TransactionRunner run) {
  return std::make_unique<UserStoreImpl>(store, std::move(run));
}
std::unique_ptr<RoleStore> NewRoleStore(MongoStore& store) {
  return std::make_unique<RoleStoreImpl>(store);
}
std::unique_ptr<ClaimMappingStore> NewClaimMappingStore(MongoStore& store) {
  return std::make_unique<ClaimMappingStoreImpl>(store);
}
std::unique_ptr<ServiceAccountStore> NewServiceAccountStore(MongoStore& store) {
  return std::make_unique<ServiceAccountStoreImpl>(store);
}
std::unique_ptr<APITokenStore> NewAPITokenStore(MongoStore& store) {
  return std::make_unique<APITokenStoreImpl>(store);
}
std::unique_ptr<UserInviteStore> NewUserInviteStore(MongoStore& store) {
  return std::make_unique<UserInviteStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
