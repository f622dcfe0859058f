// The remote-configuration service on a real embedded store and a real tree, called as the
// bearer authentication leaves the request (a minted collector token).
#include "server/internal/remotecfg/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/hash.h"
#include "common/testing.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::remotecfg {
namespace {

namespace fs = std::filesystem;
using collector::v1::GetConfigRequest;
using collector::v1::RegisterCollectorRequest;
using collector::v1::UnregisterCollectorRequest;
using dovretan::testing::ErrorOf;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each test gets its own directory holding both the store file and the published tree, plus a
// service that takes its tree path and its time from the fixture. The tests edit the tree or the
// store directly and then check what the service answers and stores.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/remotecfg_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ / "production";
    ds_ = store::bolt::NewBoltStore((dir_ / "state.db").string(),
                                    {store::bolt::WithExpiryInterval(Duration::zero())});
    // A published tree for "alloy-1": one OTLP source, one OTLP destination.
    const fs::path c = tree_ / "collectors" / "alloy-1";
    Write(c / "collector.yaml", "collectorId: alloy-1\n");
    // The activation id is 23 letters plus "1", 24 characters in all, and it appears both as the
    // file name and inside the document.
    Write(c / "sources" / (std::string(23, 'c') + "1.yaml"),
          "sourceActivationId: " + std::string(23, 'c') +
              "1\nsourceName: OTLP In\nsourceReceiverType: otlp\n"
              "signalTypes: [logs, metrics, traces]\nconfigOverrides: {}\n");
    Write(c / "destinations" / (std::string(23, 'd') + "1.yaml"),
          "destinationActivationId: " + std::string(23, 'd') +
              "1\ndestinationName: Backend\ndestinationExporterType: otlp\n"
              "configOverrides: {endpoint: \"otel.example:4317\"}\n");
    // GetConfig refuses a token whose collector has no record, so the record has to exist before
    // the first poll.
    AddCollector("alloy-1", "alloy-remotecfg");
    token_ = ds_->OTLPTokens().Mint(ctx_, "alloy-1", Duration::zero());
    // The path callback reads tree_ when it is called, and the service shares clock_ with the
    // test, so Advance moves the service's time too.
    svc_ = std::make_unique<Service>(
        *ds_, [this](const Context&) { return tree_.string(); }, ServiceOptions{.clock = clock_});
  }
  void TearDown() override {
    // The service was built on a reference to the store, so it goes first, then the store is
    // closed, and only then is the directory with its file removed.
    svc_.reset();
    ds_->Close(ctx_);
    fs::remove_all(dir_);
  }

  // Writes the record straight to the store instead of registering, so a test can choose the mode
  // and no registration event appears. The name equals the id.
  void AddCollector(const std::string& id, const std::string& mode) {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    c.managementMode = mode;
    c.collectorType = "alloy";
    c.status = "healthy";
    ds_->Collectors().Create(ctx_, c);
  }
  // The context OTLPBearerAuth gives a request carrying token.
  Context Authed(const std::string& token) {
    // Starts without a collector id. The inner handler overwrites it only if the middleware passes
    // the request on, so a refused token leaves a plain context and GetConfig then answers with
    // the "missing bearer-resolved collector id" error.
    Context out = ctx_;
    api::Request req;
    req.msg.set(api::http::field::authorization, "Bearer " + token);
    api::Response res;
    api::middleware::OTLPBearerAuth(
        *ds_, nullptr)([&](api::Request& r, api::Response&) { out = r.ctx; })(req, res);
    return out;
  }
  models::Collector Get(const std::string& id) { return ds_->Collectors().Get(ctx_, id); }
  std::vector<models::CollectorEvent> Events(const std::string& id) {
    return ds_->CollectorEvents().FindByCollector(ctx_, id, 0);
  }

  const Context ctx_ = Context::Background();
  // Stands still between Advance calls, so stored times can be compared for equality with Now().
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  fs::path dir_, tree_;
  std::unique_ptr<store::DataStore> ds_;
  std::string token_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, GetConfigShipsThenAnswersNotModified) {
  GetConfigRequest req;
  req.set_id("someone-else");  // only logged: the token decides
  auto first = svc_->GetConfig(Authed(token_), req);
  EXPECT_TRUE(first.content().starts_with("// --- base.alloy ---\n")) << first.content();
  EXPECT_NE(first.content().find("otelcol.receiver.otlp"), std::string::npos) << first.content();
  EXPECT_EQ(first.hash(), Sha256Hex(first.content()));
  EXPECT_FALSE(first.not_modified());

  // Sending the hash back is how a collector says what it already has. The answer then has no
  // content but still repeats the hash.
  req.set_hash(first.hash());
  auto again = svc_->GetConfig(Authed(token_), req);
  EXPECT_TRUE(again.not_modified());
  EXPECT_EQ(again.content(), "");
  EXPECT_EQ(again.hash(), first.hash());

  // A published change gives a new hash and the full content again.
  Write(tree_ / "collectors/alloy-1/destinations" / (std::string(23, 'd') + "2.yaml"),
        "destinationActivationId: " + std::string(23, 'd') +
            "2\ndestinationName: Debug\ndestinationExporterType: debug\nconfigOverrides: {}\n");
  // req still holds the first hash, which no longer matches. No new service was built, so the tree
  // is read anew for this poll.
  auto changed = svc_->GetConfig(Authed(token_), req);
  EXPECT_FALSE(changed.not_modified());
  EXPECT_NE(changed.hash(), first.hash());
  EXPECT_EQ(changed.hash(), Sha256Hex(changed.content()));
}

TEST_F(ServiceTest, GetConfigRefusals) {
  AddCollector("gone", "alloy-remotecfg");
  // Tokens are minted while the records are still live; the deletion and deregistration below then
  // leave tokens that resolve to an id the service must refuse.
  const std::string gone_token = ds_->OTLPTokens().Mint(ctx_, "gone", Duration::zero());
  AddCollector("dereg", "alloy-remotecfg");
  const std::string dereg_token = ds_->OTLPTokens().Mint(ctx_, "dereg", Duration::zero());
  ds_->Collectors().Delete(ctx_, "gone");
  ds_->Collectors().Deregister(ctx_, "dereg");
  // Joined to the collectors directory, ".." would name its parent, the tree itself, so the id has
  // to be rejected before it becomes a path.
  AddCollector("..", "alloy-remotecfg");
  const std::string dots = ds_->OTLPTokens().Mint(ctx_, "..", Duration::zero());
  // Has a record and a token, but SetUp published a directory for alloy-1 alone, so the check of
  // the record passes and rendering fails.
  AddCollector("unpublished", "alloy-remotecfg");
  const std::string unpublished = ds_->OTLPTokens().Mint(ctx_, "unpublished", Duration::zero());

  struct Row {
    std::string name;
    Context ctx;
    Code code;
    std::string message;  // the error text begins with it
  };
  // Authed runs while this table is built, after the records were changed above. The expected
  // messages name the ids, so the bearer step still lets those tokens through and the service
  // itself refuses them.
  const Row rows[] = {
      {"no bearer id", ctx_, Code::kUnauthenticated, "missing bearer-resolved collector id"},
      {"record deleted", Authed(gone_token), Code::kUnauthenticated,
       "collector gone is no longer enrolled"},
      {"deregistered", Authed(dereg_token), Code::kUnauthenticated,
       "collector dereg is no longer enrolled"},
      {"id that is no directory name", Authed(dots), Code::kInvalidArgument,
       "invalid collector id \"..\": "},
      {"not in the published tree", Authed(unpublished), Code::kInternal,
       "render config: collector unpublished has no published configuration"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Error e = ErrorOf([&] { svc_->GetConfig(r.ctx, GetConfigRequest()); });
    EXPECT_EQ(e.code(), r.code) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with(r.message)) << e.what();
  }
  // The published tree itself missing, or its path unknown.
  Service no_tree(*ds_, [this](const Context&) { return (dir_ / "nowhere").string(); });
  // alloy-1 is enrolled and its token is good, so the error can come only from the tree.
  Error e = ErrorOf([&] { no_tree.GetConfig(Authed(token_), GetConfigRequest()); });
  EXPECT_EQ(e.code(), Code::kInternal);
  EXPECT_TRUE(std::string(e.what()).starts_with("render config: ")) << e.what();
  Service broken(*ds_, [](const Context&) -> std::string { throw Error::IO("read failed"); });
  e = ErrorOf([&] { broken.GetConfig(Authed(token_), GetConfigRequest()); });
  EXPECT_EQ(e.code(), Code::kInternal);
  EXPECT_EQ(std::string(e.what()), "render config: read failed");
}

TEST_F(ServiceTest, PollsKeepLastContactFresh) {
  ds_->Collectors().UpdateFields(ctx_, "alloy-1",
                                 {{"status", std::string("offline")},
                                  {"lastSeenAt", clock_->Now() - std::chrono::minutes(5)}});
  svc_->GetConfig(Authed(token_), GetConfigRequest());
  models::Collector c = Get("alloy-1");
  EXPECT_EQ(c.status, "healthy") << "a poll brings an offline collector back";
  EXPECT_EQ(*c.lastSeenAt, clock_->Now());

  // Within the interval nothing is written; after it, the contact moves on.
  const Time first = clock_->Now();
  // Nine seconds after the stored contact the poll writes nothing; two seconds later, at 11, it
  // does. The write interval therefore lies between those two.
  clock_->Advance(std::chrono::seconds(9));
  svc_->GetConfig(Authed(token_), GetConfigRequest());
  EXPECT_EQ(*Get("alloy-1").lastSeenAt, first);
  clock_->Advance(std::chrono::seconds(2));
  svc_->GetConfig(Authed(token_), GetConfigRequest());
  EXPECT_EQ(*Get("alloy-1").lastSeenAt, clock_->Now());
  // A status other than "offline" is left as it is.
  ds_->Collectors().UpdateStatus(ctx_, "alloy-1", "bootstrapping");
  // Thirty seconds is well past that interval, so the poll is not skipped as too recent and the
  // unchanged status comes from the rule being tested.
  clock_->Advance(std::chrono::seconds(30));
  svc_->GetConfig(Authed(token_), GetConfigRequest());
  EXPECT_EQ(Get("alloy-1").status, "bootstrapping");
}

TEST_F(ServiceTest, RegisterCollector) {
  // The token exists before any record does: registration is what creates the record for the id
  // behind it.
  const std::string token = ds_->OTLPTokens().Mint(ctx_, "new-1", Duration::zero());
  RegisterCollectorRequest req;
  req.set_id("new-1");
  (*req.mutable_attributes())["old"] = "field 2";
  (*req.mutable_local_attributes())["env"] = "dev";
  // Both attribute maps are filled here; the event checked below holds only env, so
  // local_attributes wins over attributes.
  svc_->RegisterCollector(Authed(token), req);
  models::Collector c = Get("new-1");
  EXPECT_EQ(c.name, "new-1") << "no name: the collector id";
  EXPECT_EQ(c.managementMode, "alloy-remotecfg");
  EXPECT_EQ(c.environment, "production");
  EXPECT_EQ(c.status, "bootstrapping");
  EXPECT_EQ(c.collectorType, "alloy");
  EXPECT_EQ(c.connectionProtocol, "remotecfg");
  EXPECT_EQ(*c.lastSeenAt, clock_->Now());
  EXPECT_EQ(*c.connectedSince, clock_->Now());
  EXPECT_FALSE(c.id.IsZero());
  auto events = Events("new-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "remotecfg_registered");
  EXPECT_EQ(events[0].message, "Alloy collector registered via remotecfg");
  EXPECT_EQ(events[0].metadata,
            models::Map::parse(R"({"managementMode":"alloy-remotecfg","name":"new-1",
                                    "attributes":{"env":"dev"}})"));

  // Again with the same (empty) name: only the times move; with a name: renamed; no events.
  clock_->Advance(std::chrono::seconds(5));
  svc_->RegisterCollector(Authed(token), req);
  EXPECT_EQ(Get("new-1").name, "new-1");
  EXPECT_EQ(*Get("new-1").lastSeenAt, clock_->Now());
  req.set_name("edge box");
  svc_->RegisterCollector(Authed(token), req);
  EXPECT_EQ(Get("new-1").name, "edge box");
  EXPECT_EQ(Events("new-1").size(), 1u);

  // An existing collector of another mode keeps its mode; a deregistered one is refused.
  AddCollector("agent-1", "agent");
  // req still says id new-1 and name "edge box", yet the record touched is agent-1, the one the
  // token belongs to.
  svc_->RegisterCollector(Authed(ds_->OTLPTokens().Mint(ctx_, "agent-1", Duration::zero())), req);
  EXPECT_EQ(Get("agent-1").managementMode, "agent");
  EXPECT_TRUE(Events("agent-1").empty());
  const std::string dereg = ds_->OTLPTokens().Mint(ctx_, "agent-1", Duration::zero());
  ds_->Collectors().Deregister(ctx_, "agent-1");
  EXPECT_EQ(ErrorOf([&] { svc_->RegisterCollector(Authed(dereg), req); }).code(),
            Code::kUnauthenticated);

  // Older Alloy releases fill only the attributes field.
  const std::string old = ds_->OTLPTokens().Mint(ctx_, "old-1", Duration::zero());
  req.clear_local_attributes();
  svc_->RegisterCollector(Authed(old), req);
  EXPECT_EQ(Events("old-1").at(0).metadata["attributes"],
            models::Map::parse(R"({"old":"field 2"})"));
}

TEST_F(ServiceTest, UnregisterOnlyRecordsTheEvent) {
  UnregisterCollectorRequest req;
  req.set_id("alloy-1");
  svc_->UnregisterCollector(Authed(token_), req);
  auto events = Events("alloy-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "remotecfg_unregistered");
  EXPECT_EQ(events[0].message, "Alloy collector unregistered via remotecfg");
  // Unregistering must not set this flag, because GetConfig refuses deregistered collectors and
  // the poll below has to succeed.
  EXPECT_FALSE(Get("alloy-1").deregistered);
  // The token still works and the next poll still answers (Alloy restarts with it).
  EXPECT_EQ(ds_->OTLPTokens().Verify(ctx_, token_), "alloy-1");
  EXPECT_FALSE(svc_->GetConfig(Authed(token_), GetConfigRequest()).content().empty());
  // A collector without a record: the event is written all the same.
  const std::string t = ds_->OTLPTokens().Mint(ctx_, "ghost", Duration::zero());
  // req still names alloy-1; the event lands under ghost because the token decides.
  svc_->UnregisterCollector(Authed(t), req);
  EXPECT_EQ(Events("ghost").size(), 1u);
  // A deregistered collector is refused.
  ds_->Collectors().Deregister(ctx_, "alloy-1");
  EXPECT_EQ(ErrorOf([&] { svc_->UnregisterCollector(Authed(token_), req); }).code(),
            Code::kUnauthenticated);
}

TEST(ConcatAlloyFiles, Forms) {
  configgen::GenerateResult none;
  EXPECT_EQ(ConcatAlloyFiles(none), "");
  configgen::GenerateResult single;
  single.Config = "receivers: {}\n";
  EXPECT_EQ(ConcatAlloyFiles(single), "receivers: {}\n");
  configgen::GenerateResult otel = single;  // a file wins over the bare text
  otel.Files["config.yaml"] = "receivers: {}\n";
  EXPECT_EQ(ConcatAlloyFiles(otel), "// --- config.yaml ---\nreceivers: {}\n");
  configgen::GenerateResult two;
  // z is inserted first, but base comes first in the result, so the order follows the names and
  // not the insertion. Between files come two extra newlines: "b\n", then "\n\n", then the next
  // marker. A fixed order is needed for equal files to give an equal hash.
  two.Files["z.alloy"] = "z\n";
  two.Files["base.alloy"] = "b\n";
  EXPECT_EQ(ConcatAlloyFiles(two), "// --- base.alloy ---\nb\n\n\n// --- z.alloy ---\nz\n");
  const std::string h = HashConfig(ConcatAlloyFiles(two));
  EXPECT_EQ(h, Sha256Hex(ConcatAlloyFiles(two)));
  // SHA-256 gives 32 bytes, written as two hex digits each, so 64 characters.
  EXPECT_EQ(h.size(), 64u);
  two.Files["z.alloy"] = "z2\n";
  // A change in one file changes the hash of the whole, which is what makes a poll ship the
  // content again.
  EXPECT_NE(HashConfig(ConcatAlloyFiles(two)), h);
}

}  // namespace
}  // namespace dovretan::remotecfg
