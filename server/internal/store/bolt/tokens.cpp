// API tokens, OTLP tokens, service accounts and invitations of the embedded store.
//
// Each record is kept under its identifier (24 lowercase hex) in its own bucket. Lookups by
// digest, name or e-mail walk the bucket; digests are compared in constant time. Every check
// that guards a write (a duplicate digest or name, "already revoked") runs in the same write
// transaction as the write, so concurrent callers cannot both pass it.
#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// The first record of the bucket, in key order, whose digest field matches; undecodable values
// are passed over.
template <models::Record R>
std::optional<R> FindByDigest(const Txn& t, Bucket b, std::string_view digest) {
  // Walks the bucket until a match, so the cost grows with the number of records. Called with a
  // write transaction, it also sees what guards the following write.
  return FindFirst<R>(t, b, [&](const R& r) { return DigestMatches(r.tokenHash, digest); });
}

// ---- APITokenStore ------------------------------------------------------------------------------

class BoltAPITokenStore final : public APITokenStore {
 public:
  // records_ serves the operations on single records and plain lists; db_ is used where a scan and
  // its writes must share one transaction. The database and the clock are held by reference and
  // must outlive the store.
  explicit BoltAPITokenStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, Bucket::kAPITokens), clock_(deps.clock) {}

  void Create(const Context&, models::APIToken& token) override {
    // A token without a digest could never be looked up, since FindByHash turns an empty digest
    // away.
    if (token.tokenHash.empty()) {
      throw Error::InvalidArgument(
          "Create: APIToken TokenHash required (service layer mints + hashes)");
    }
    if (token.serviceAccountId.IsZero()) {
      throw Error::InvalidArgument("Create: APIToken ServiceAccountID required");
    }
    // The id is written into the caller's token before the transaction starts, so it stays there
    // even when the create fails as a duplicate.
    AssignIdIfZero(token.id);
    db_.Update([&](WriteTxn& t) {
      auto other = FindByDigest<models::APIToken>(t, Bucket::kAPITokens, token.tokenHash);
      // A match with the same id is this very record, so creating it again replaces it instead of
      // failing.
      if (other && other->id != token.id) throw ErrDuplicate();
      PutRecord(t, Bucket::kAPITokens, token.id.Hex(), token);
    });
  }

  // The digest alone decides: a revoked token is returned too, with its revoked field set, and the
  // caller has to look at it. An empty digest gets the same answer as an unknown one.
  models::APIToken FindByHash(const Context&, std::string_view digest) override {
    if (digest.empty()) throw ErrNotFound();
    auto found = db_.View([&](const Txn& t) {
      return FindByDigest<models::APIToken>(t, Bucket::kAPITokens, digest);
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::APIToken Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  std::vector<models::APIToken> ListByServiceAccount(const Context&,
                                                     std::string_view serviceAccountId) override {
    auto all = records_.List();
    // The comparison is with the lowercase hex form, so an id written in any other way gives an
    // empty list, not an error.
    std::erase_if(all, [&](const models::APIToken& tok) {
      return tok.serviceAccountId.Hex() != serviceAccountId;
    });
    return all;
  }

  void Revoke(const Context&, std::string_view id) override {
    Time now = clock_.Now();
    // The callback's result tells whether the record changed; false leaves a token that is already
    // revoked as it was.
    records_.Modify(IdKey(id), [&](models::APIToken& tok) {
      if (tok.revoked) return false;  // keeps its first revokedAt
      tok.revoked = true;
      tok.revokedAt = now;
      return true;
    });
  }

  void RevokeAllByServiceAccount(const Context&, std::string_view serviceAccountId) override {
    // An empty id would match no token and the call would appear to succeed, so it is refused.
    if (serviceAccountId.empty()) {
      throw Error::InvalidArgument("RevokeAllByServiceAccount: serviceAccountID required");
    }
    Time now = clock_.Now();  // one revokedAt for every token of this call
    db_.Update([&](WriteTxn& t) {
      std::vector<std::pair<std::string, models::APIToken>> selected;
      // The matching tokens are copied out with their keys and written back only after the walk,
      // so the bucket is not modified under the scan.
      t.Scan(Bucket::kAPITokens, [&](std::string_view k, std::string_view v) {
        auto tok = TryDecode<models::APIToken>(v);
        // Tokens already revoked are left out and so keep their earlier revokedAt; values that do
        // not decode are passed over.
        if (tok && !tok->revoked && tok->serviceAccountId.Hex() == serviceAccountId) {
          selected.emplace_back(std::string(k), std::move(*tok));
        }
        return true;
      });
      for (auto& [k, tok] : selected) {
        tok.revoked = true;
        tok.revokedAt = now;
        PutRecord(t, Bucket::kAPITokens, k, tok);
      }
    });
  }

  void UpdateLastUsed(const Context&, std::string_view id, Time at) override {
    // The time is stored as given, even when it is earlier than the one already there.
    records_.Modify(IdKey(id), [&](models::APIToken& tok) { tok.lastUsedAt = at; });
  }

 private:
  BoltDB& db_;
  RecordBucket<models::APIToken> records_;
  const Clock& clock_;
};

// ---- OTLPTokenStore -----------------------------------------------------------------------------

class BoltOTLPTokenStore final : public OTLPTokenStore {
 public:
  explicit BoltOTLPTokenStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, Bucket::kOTLPTokens), clock_(deps.clock) {}

  std::vector<models::OTLPToken> ListByCollector(const Context&,
                                                 std::string_view collectorId) override {
    // Revoked and expired tokens are listed as well. The collector id is compared as plain text,
    // not as an identifier.
    auto all = records_.List();
    std::erase_if(all,
                  [&](const models::OTLPToken& tok) { return tok.collectorId != collectorId; });
    return all;
  }

  // Leaves the collector's existing tokens valid, so several can work side by side; RotateAndMint
  // is the variant that ends the old ones.
  std::string Mint(const Context&, std::string_view collectorId, Duration lifetime) override {
    if (collectorId.empty()) throw Error::InvalidArgument("Mint: collectorID required");
    return MintAndStore(collectorId, lifetime, /*revoke_first=*/false, "Mint");
  }

  void Revoke(const Context&, std::string_view collectorId) override {
    if (collectorId.empty()) throw Error::InvalidArgument("Revoke: collectorID required");
    Time now = clock_.Now();
    // A collector without active tokens is no error; the transaction then writes nothing.
    db_.Update([&](WriteTxn& t) { RevokeIn(t, collectorId, now); });
  }

  // Revokes the old tokens and stores the new one in one write transaction: either both happen
  // or neither, so a failed mint never leaves the collector without a valid token.
  std::string RotateAndMint(const Context&, std::string_view collectorId,
                            Duration lifetime) override {
    if (collectorId.empty()) {
      throw Error::InvalidArgument("RotateAndMint: revoke: Revoke: collectorID required");
    }
    return MintAndStore(collectorId, lifetime, /*revoke_first=*/true, "RotateAndMint");
  }

  std::string Verify(const Context&, std::string_view rawToken) override {
    if (rawToken.empty()) throw ErrNotFound();
    // Must have the same form as the tokenHash that MintAndStore writes, because the scan below
    // looks for this text inside the encoded record. If the encoding stopped holding the digest as
    // plain text, no token would verify.
    std::string digest = Sha256Hex(rawToken);
    // Read once, so all records of the scan are judged against the same moment.
    Time now = clock_.Now();
    auto collector = db_.View([&](const Txn& t) {
      std::optional<std::string> found;
      t.Scan(Bucket::kOTLPTokens, [&](std::string_view, std::string_view v) {
        // Only a record that holds the digest text can match: the others are skipped without
        // decoding, so a poll of a large fleet does not decode every token. The digest is no
        // secret (the token is); the match itself is still decided in constant time below.
        if (v.find(digest) == std::string_view::npos) return true;
        auto tok = TryDecode<models::OTLPToken>(v);
        // The walk goes on past a revoked or expired token instead of ending with a failure.
        if (!tok || tok->revoked || tok->IsExpired(now)) return true;
        if (DigestMatches(tok->tokenHash, digest)) {
          found = tok->collectorId;
          return false;
        }
        return true;
      });
      return found;
    });
    // Unknown, revoked and expired tokens give the same error, so the caller cannot tell them
    // apart.
    if (!collector) throw ErrNotFound();
    return std::move(*collector);
  }

 private:
  // Runs in the caller's transaction, which lets MintAndStore join it with storing the new token.
  // Like the API token variant, it collects first, writes afterwards and skips tokens that are
  // already revoked.
  void RevokeIn(WriteTxn& t, std::string_view collectorId, Time now) {
    std::vector<std::pair<std::string, models::OTLPToken>> selected;
    t.Scan(Bucket::kOTLPTokens, [&](std::string_view k, std::string_view v) {
      auto tok = TryDecode<models::OTLPToken>(v);
      if (tok && !tok->revoked && tok->collectorId == collectorId) {
        selected.emplace_back(std::string(k), std::move(*tok));
      }
      return true;
    });
    for (auto& [k, tok] : selected) {
      tok.revoked = true;
      tok.revokedAt = now;
      PutRecord(t, Bucket::kOTLPTokens, k, tok);
    }
  }

  std::string MintAndStore(std::string_view collectorId, Duration lifetime, bool revoke_first,
                           std::string_view op) {
    std::string raw;
    try {
      // The random text is drawn before the transaction opens, so a failure here leaves the old
      // tokens untouched. The error is wrapped with the operation, as in "Mint: rand".
      raw = RandomHex(32);
    } catch (const Error& e) {
      throw e.Wrap(std::string(op) + ": rand");
    }
    Time now = clock_.Now();
    models::OTLPToken tok;
    tok.id = ObjectID::New();
    tok.collectorId = std::string(collectorId);
    // Only the digest is stored; the raw text exists nowhere but in the return value and cannot be
    // read back later.
    tok.tokenHash = Sha256Hex(raw);
    tok.issuedAt = now;
    // A lifetime of zero or less stores the token without an expiry time.
    if (lifetime > Duration::zero()) tok.expiresAt = now + lifetime;
    try {
      db_.Update([&](WriteTxn& t) {
        // Must come before the new record is put: RevokeIn takes every active token of the
        // collector and would revoke the new one too.
        if (revoke_first) RevokeIn(t, collectorId, now);
        PutRecord(t, Bucket::kOTLPTokens, tok.id.Hex(), tok);
      });
    } catch (const Error& e) {
      throw e.Wrap(std::string(op) + ": persist");
    }
    // Reached only after the transaction has succeeded, so the caller never gets a token that was
    // not stored.
    return raw;
  }

  BoltDB& db_;
  RecordBucket<models::OTLPToken> records_;
  const Clock& clock_;
};

// ---- ServiceAccountStore ------------------------------------------------------------------------

class BoltServiceAccountStore final : public ServiceAccountStore {
 public:
  explicit BoltServiceAccountStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, Bucket::kServiceAccounts) {}

  int64_t Count(const Context&) override {
    // Counts the bucket's entries without decoding them.
    return db_.View(
        [&](const Txn& t) { return static_cast<int64_t>(t.Count(Bucket::kServiceAccounts)); });
  }

  void Create(const Context&, models::ServiceAccount& account) override {
    if (account.name.empty()) {
      throw Error::InvalidArgument("Create: service account Name required");
    }
    AssignIdIfZero(account.id);
    db_.Update([&](WriteTxn& t) {
      // Check and write share the transaction, so two callers cannot both take the same name. An
      // account found under its own id is replaced.
      auto other = FindByName(t, account.name);
      if (other && other->id != account.id) throw ErrDuplicate();
      PutRecord(t, Bucket::kServiceAccounts, account.id.Hex(), account);
    });
  }

  // A text that is no identifier is ErrNotFound.
  void Delete(const Context&, std::string_view id) override { records_.Delete(IdKey(id)); }
  models::ServiceAccount Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  models::ServiceAccount GetByName(const Context&, std::string_view name) override {
    // An empty name is answered as not found without opening a transaction.
    if (name.empty()) throw ErrNotFound();
    auto found = db_.View([&](const Txn& t) { return FindByName(t, name); });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  std::vector<models::ServiceAccount> List(const Context&) override { return records_.List(); }

  void Update(const Context&, const models::ServiceAccount& account) override {
    if (account.id.IsZero()) throw Error::InvalidArgument("Update: service account ID required");
    std::string key = account.id.Hex();
    db_.Update([&](WriteTxn& t) {
      // The record itself is not used; the call makes the update fail when the account does not
      // exist, so that Update never creates one.
      MustGetRecord<models::ServiceAccount>(t, Bucket::kServiceAccounts, key);
      // Keeping the current name finds the account itself, which the id comparison lets through;
      // only a name held by another account is a duplicate.
      auto other = FindByName(t, account.name);
      if (other && other->id != account.id) throw ErrDuplicate();
      PutRecord(t, Bucket::kServiceAccounts, key, account);
    });
  }

 private:
  static std::optional<models::ServiceAccount> FindByName(const Txn& t, std::string_view name) {
    if (name.empty()) return std::nullopt;
    // Names are compared exactly, so two names differing only in case count as different.
    return FindFirst<models::ServiceAccount>(
        t, Bucket::kServiceAccounts,
        [&](const models::ServiceAccount& a) { return a.name == name; });
  }

  BoltDB& db_;
  RecordBucket<models::ServiceAccount> records_;
};

// ---- UserInviteStore ----------------------------------------------------------------------------

class BoltUserInviteStore final : public UserInviteStore {
 public:
  explicit BoltUserInviteStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, Bucket::kUserInvites) {}

  void Create(const Context&, models::UserInvite& invite) override {
    if (invite.tokenHash.empty()) {
      throw Error::InvalidArgument(
          "Create: UserInvite TokenHash required (service layer mints + hashes)");
    }
    if (invite.email.empty()) throw Error::InvalidArgument("Create: UserInvite Email required");
    // The store sets no default expiry of its own, so the caller has to supply one.
    if (invite.expiresAt.IsZero()) {
      throw Error::InvalidArgument(
          "Create: UserInvite ExpiresAt required (service layer defaults to +7d)");
    }
    AssignIdIfZero(invite.id);
    db_.Update([&](WriteTxn& t) {
      // Only the digest has to be unique. Several invitations may carry the same e-mail address,
      // which is why FindByEmail has to choose among them.
      auto other = FindByDigest<models::UserInvite>(t, Bucket::kUserInvites, invite.tokenHash);
      if (other && other->id != invite.id) throw ErrDuplicate();
      PutRecord(t, Bucket::kUserInvites, invite.id.Hex(), invite);
    });
  }

  // A text that is no identifier is ErrNotFound.
  void Delete(const Context&, std::string_view id) override { records_.Delete(IdKey(id)); }

  models::UserInvite FindByEmail(const Context&, std::string_view email) override {
    if (email.empty()) throw ErrNotFound();
    auto all = records_.List();
    // Points into all, so the result is copied on return, before the list is destroyed. Accepted,
    // revoked and expired invitations take part in the choice.
    const models::UserInvite* newest = nullptr;
    for (const auto& inv : all) {
      if (inv.email != email) continue;
      if (!newest || inv.createdAt > newest->createdAt) newest = &inv;  // ties: first in key order
    }
    if (!newest) throw ErrNotFound();
    return *newest;
  }

  // Returns the invitation whatever its state; expiresAt, acceptedAt and revokedAt are for the
  // caller to check.
  models::UserInvite FindByHash(const Context&, std::string_view digest) override {
    if (digest.empty()) throw ErrNotFound();
    auto found = db_.View([&](const Txn& t) {
      return FindByDigest<models::UserInvite>(t, Bucket::kUserInvites, digest);
    });
    if (!found) throw ErrNotFound();
    return std::move(*found);
  }

  models::UserInvite Get(const Context&, std::string_view id) override {
    return records_.GetById(id);
  }

  std::vector<models::UserInvite> List(const Context&) override {
    auto all = records_.List();
    // Newest first; the stable sort keeps invitations with equal createdAt in the order the bucket
    // list gave them.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    return all;
  }

  void MarkAccepted(const Context&, std::string_view id, Time at) override {
    // Unlike Revoke, this writes on each call, so a second acceptance replaces the first time. It
    // does not look at expiry or revocation.
    records_.Modify(IdKey(id), [&](models::UserInvite& inv) { inv.acceptedAt = at; });
  }

  void Revoke(const Context&, std::string_view id, Time at) override {
    // The time comes from the caller, as this store holds no clock. A set revokedAt is itself the
    // mark of a revoked invitation.
    records_.Modify(IdKey(id), [&](models::UserInvite& inv) {
      if (inv.revokedAt) return false;  // keeps the first revocation
      inv.revokedAt = at;
      return true;
    });
  }

 private:
  BoltDB& db_;
  RecordBucket<models::UserInvite> records_;
};

}  // namespace

// The classes are local to this unit, so these factories are the way to obtain them. Each returned
// store keeps a reference to the database in deps and must not outlive it.
std::unique_ptr<APITokenStore> NewAPITokenStore(const StoreDeps& deps) {
  return std::make_unique<BoltAPITokenStore>(deps);
}
std::unique_ptr<OTLPTokenStore> NewOTLPTokenStore(const StoreDeps& deps) {
  return std::make_unique<BoltOTLPTokenStore>(deps);
}
std::unique_ptr<ServiceAccountStore> NewServiceAccountStore(const StoreDeps& deps) {
  return std::make_unique<BoltServiceAccountStore>(deps);
}
std::unique_ptr<UserInviteStore> NewUserInviteStore(const StoreDeps& deps) {
  return std::make_unique<BoltUserInviteStore>(deps);
}

}  // namespace dovretan::store::bolt
