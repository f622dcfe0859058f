// GitSettingsStore of the MongoDB store: the one document of collection "gitsettings", whose
// `_id` is the text "singleton". With a sealer, authToken and webhookSecret are stored sealed
// (store/secrets.h) and opened when read.
#include "server/internal/store/mongo/substore_util.h"
#include "server/internal/store/mongo/substores.h"

namespace dovretan::store::mongo {
namespace {

constexpr const char* kCollection = "gitsettings";
constexpr const char* kSingleton = "singleton";

class GitSettingsStoreImpl final : public GitSettingsStore {
 public:
  explicit GitSettingsStoreImpl(MongoStore& store) : store_(store) {}

  // The record's id is zero. Throws Error(kFailedPrecondition) when a sealed secret cannot be
  // opened (altered, or sealed under another key).
  models::GitSettingsDoc Get(const Context& ctx) override {
    Op op(store_, ctx, kCollection);
    Bson filter, opts;
    BSON_APPEND_UTF8(filter.get(), "_id", kSingleton);
    FindOpts(op, opts, nullptr, 1);
    std::optional<models::GitSettingsDoc> found;
    ReadAll(op, mongoc_collection_find_with_opts(op.coll(), filter.get(), opts.get(), nullptr),
            "reading git settings", [&](const bson_t* doc) {
              Bson fields;  // the text _id is no record identifier
              bson_copy_to_excluding_noinit(doc, fields.get(), "_id", nullptr);
              found = bsoncodec::Decode<models::GitSettingsDoc>(fields.get());
            });
    if (!found) throw ErrNotFound();
    if (const SecretSealer* sealer = store_.sealer()) {
      try {
        found->authToken = sealer->Open(kGitAuthTokenLabel, found->authToken);
        found->webhookSecret = sealer->Open(kGitWebhookSecretLabel, found->webhookSecret);
      } catch (const Error& e) {
        throw e.Wrap("reading git settings");
      }
    }
    return std::move(*found);
  }

  // Replaces the one document whole (inserting it the first time); the caller's id becomes zero.
  void Upsert(const Context& ctx, models::GitSettingsDoc& settings) override {
    settings.id = ObjectID();
    models::GitSettingsDoc stored = settings;
    if (const SecretSealer* sealer = store_.sealer()) {
      stored.authToken = sealer->Seal(kGitAuthTokenLabel, settings.authToken);
      stored.webhookSecret = sealer->Seal(kGitWebhookSecretLabel, settings.webhookSecret);
    }
    Op op(store_, ctx, kCollection);
    Bson filter, doc, opts, reply;
    BSON_APPEND_UTF8(filter.get(), "_id", kSingleton);
    BSON_APPEND_UTF8(doc.get(), "_id", kSingleton);
    bsoncodec::Encode(stored, doc.get());
    bson_concat(opts.get(), op.opts());
    BSON_APPEND_BOOL(opts.get(), "upsert", true);
    bson_error_t err;
    if (!mongoc_collection_replace_one(op.coll(), filter.get(), doc.get(), opts.get(), reply.get(),
                                       &err)) {
      op.Fail("storing git settings", err, reply.get());
    }
  }

 private:
  MongoStore& store_;
};

}  // namespace

std::unique_ptr<GitSettingsStore> NewGitSettingsStore(MongoStore& store) {
  return std::make_unique<GitSettingsStoreImpl>(store);
}

}  // namespace dovretan::store::mongo
