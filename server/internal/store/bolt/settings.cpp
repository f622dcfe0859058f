// Git settings, routing-canvas layouts and pipeline snapshots of the embedded store.
//
// Git settings: one document under the key "singleton". Canvas layouts: one per tenant text,
// under the tenant (the empty tenant under kEmptyTenantKey, since keys cannot be empty).
// Pipeline snapshots: under "<pipelineId hex>_<createdAt RFC 3339>_<id hex>", so one
// pipeline's snapshots form one key range and two snapshots made in the same instant keep
// separate keys.
#include <algorithm>
#include <string>
#include <vector>

#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

// ---- GitSettingsStore ---------------------------------------------------------------------------

constexpr std::string_view kGitSettingsKey = "singleton";

// With a sealer, authToken and webhookSecret are sealed in the file and opened on read.
class BoltGitSettingsStore final : public GitSettingsStore {
 public:
  explicit BoltGitSettingsStore(const StoreDeps& deps)
      : records_(deps.db, Bucket::kGitSettings), sealer_(deps.sealer) {}

  // Throws Error(kFailedPrecondition) when a sealed secret cannot be opened (altered, or
  // sealed under another key).
  models::GitSettingsDoc Get(const Context&) override {
    auto doc = records_.Get(kGitSettingsKey);
    if (sealer_) {
      try {
        doc.authToken = sealer_->Open(kGitAuthTokenLabel, doc.authToken);
        doc.webhookSecret = sealer_->Open(kGitWebhookSecretLabel, doc.webhookSecret);
      } catch (const Error& e) {
        throw e.Wrap("reading git settings");
      }
    }
    return doc;
  }

  // Stored as given (its id included, secrets sealed), replacing any earlier document.
  // settings itself is left unchanged.
  void Upsert(const Context&, models::GitSettingsDoc& settings) override {
    const models::GitSettingsDoc* to_store = &settings;
    models::GitSettingsDoc sealed;
    if (sealer_) {
      sealed = settings;
      sealed.authToken = sealer_->Seal(kGitAuthTokenLabel, settings.authToken);
      sealed.webhookSecret = sealer_->Seal(kGitWebhookSecretLabel, settings.webhookSecret);
      to_store = &sealed;
    }
    records_.Put(kGitSettingsKey, *to_store);
  }

 private:
  RecordBucket<models::GitSettingsDoc> records_;
  const SecretSealer* sealer_;
};

// ---- RoutingCanvasStore -------------------------------------------------------------------------

// The key of the empty tenant's layout. 0xFF never occurs in UTF-8 text, so no tenant text
// (which arrives as JSON, hence UTF-8) can share it.
const std::string kEmptyTenantKey("\xff", 1);

class BoltRoutingCanvasStore final : public RoutingCanvasStore {
 public:
  explicit BoltRoutingCanvasStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket) {}

  models::RoutingCanvasDoc Get(const Context&, std::string_view tenantId) override {
    return records_.Get(Key(tenantId));
  }

  // Replaces the tenant's layout (the version is not checked here). A zero id keeps the stored
  // layout's id, or gets a fresh one for the tenant's first layout; it is written back.
  void Upsert(const Context&, models::RoutingCanvasDoc& layout) override {
    std::string key = Key(layout.tenantId);
    ObjectID fresh = ObjectID::New();
    layout.id = db_.Update([&](WriteTxn& t) {
      models::RoutingCanvasDoc stored = layout;
      if (stored.id.IsZero()) {
        std::optional<models::RoutingCanvasDoc> old;
        try {
          old = GetRecord<models::RoutingCanvasDoc>(t, kBucket, key);
        } catch (const Error&) {
          // A damaged earlier layout is simply replaced.
        }
        stored.id = (old && !old->id.IsZero()) ? old->id : fresh;
      }
      PutRecord(t, kBucket, key, stored);
      return stored.id;
    });
  }

 private:
  static constexpr Bucket kBucket = Bucket::kRoutingCanvases;
  static std::string Key(std::string_view tenantId) {
    return tenantId.empty() ? kEmptyTenantKey : std::string(tenantId);
  }
  BoltDB& db_;
  RecordBucket<models::RoutingCanvasDoc> records_;
};

// ---- PipelineVersionStore -----------------------------------------------------------------------

class BoltPipelineVersionStore final : public PipelineVersionStore {
 public:
  explicit BoltPipelineVersionStore(const StoreDeps& deps)
      : db_(deps.db), records_(deps.db, kBucket), clock_(deps.clock) {}

  // A zero createdAt becomes now and a zero id gets a fresh one (both written back).
  void Create(const Context&, models::PipelineVersion& version) override {
    if (version.pipelineId.IsZero()) {
      throw Error::InvalidArgument("Create: PipelineVersion PipelineID required");
    }
    AssignIdIfZero(version.id);
    if (version.createdAt.IsZero()) version.createdAt = clock_.Now();
    std::string key =
        Prefix(version.pipelineId) + KeyTime(version.createdAt) + "_" + version.id.Hex();
    records_.Put(key, version);
  }

  void DeleteByPipeline(const Context&, std::string_view pipelineId) override {
    auto id = ObjectID::TryFromHex(pipelineId);
    if (!id) return;
    std::string prefix = Prefix(*id);
    db_.Update([&](WriteTxn& t) {
      std::vector<std::string> keys;
      t.ScanPrefix(kBucket, prefix, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return true;
      });
      DeleteKeys(t, kBucket, keys);
    });
  }

  // Highest version first.
  std::vector<models::PipelineVersion> FindByPipeline(const Context&,
                                                      std::string_view pipelineId) override {
    auto id = ObjectID::TryFromHex(pipelineId);
    if (!id) return {};
    auto out = Snapshots(*id);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.version > b.version; });
    return out;
  }

  models::PipelineVersion FindByPipelineAndVersion(const Context&, std::string_view pipelineId,
                                                   int64_t version) override {
    auto id = ObjectID::TryFromHex(pipelineId);
    if (!id) throw ErrNotFound();
    for (auto& v : Snapshots(*id)) {
      if (v.version == version) return std::move(v);
    }
    throw ErrNotFound();
  }

 private:
  static constexpr Bucket kBucket = Bucket::kPipelineVersions;

  static std::string Prefix(const ObjectID& pipelineId) { return pipelineId.Hex() + "_"; }

  // The pipeline's snapshots in key order (undecodable values skipped).
  std::vector<models::PipelineVersion> Snapshots(const ObjectID& pipelineId) {
    auto out = records_.ListPrefix(Prefix(pipelineId));
    std::erase_if(out, [&](const auto& v) { return v.pipelineId != pipelineId; });
    return out;
  }

  BoltDB& db_;
  RecordBucket<models::PipelineVersion> records_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<GitSettingsStore> NewGitSettingsStore(const StoreDeps& deps) {
  return std::make_unique<BoltGitSettingsStore>(deps);
}
std::unique_ptr<RoutingCanvasStore> NewRoutingCanvasStore(const StoreDeps& deps) {
  return std::make_unique<BoltRoutingCanvasStore>(deps);
}
std::unique_ptr<PipelineVersionStore> NewPipelineVersionStore(const StoreDeps& deps) {
  return std::make_unique<BoltPipelineVersionStore>(deps);
}

}  // namespace dovretan::store::bolt
