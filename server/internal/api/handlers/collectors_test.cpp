/*
 * Drives the collector routes through a real router, store and YAML service, with doubles only for
 * the OpAMP server, the clock and the push-job callback. A fixture builds the handler over a
 * temporary store directory holding a working and a production tree, and tests then send requests
 * and check the answer, the store, the files or the recorded calls. Reapply work goes on after its
 * answer, so those checks must wait for WaitIdle. A second fixture leaves the OpAMP server out,
 * and the last test checks secret masking on plain strings.
 */
#include "server/internal/api/handlers/collectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/handlers/test_store.h"
#include "server/internal/gitops/yaml_service.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;
using handlers::testing::TempStore;
using nlohmann::json;
using testing::Answer;

// The OpAMP server double: answers every operation with `outcome` (or throws `failure`).
class FakeOpAMP final : public OpAMPControl {
 public:
  OpAMPOutcome outcome = OpAMPOutcome::kDone;
  // Empty means no failure; other text becomes the message of the internal error thrown by Record.
  std::string failure;
  // One line per call in the form "verb id". Tests read it without the lock, so they must do so
  // after the request, or WaitIdle, has returned.
  std::vector<std::string> calls;

  void Disconnect(const std::string& id) override { Record("disconnect " + id); }
  OpAMPOutcome SendRestart(const Context&, const std::string& id) override {
    return Record("restart " + id);
  }
  OpAMPOutcome PushConfig(const Context&, const std::string& id,
                          const std::map<std::string, std::string>& files) override {
    // Keeps the number of files but not their content; a push of two files to "op" is recorded as
    // "push op 2".
    return Record("push " + id + " " + std::to_string(files.size()));
  }
  OpAMPOutcome OfferCertificate(const Context&, const std::string& id) override {
    return Record("cert " + id);
  }
  OpAMPOutcome RotateOwnMetricsToken(const Context&, const std::string& id) override {
    return Record("own-metrics " + id);
  }

 private:
  // Notes the call before it throws, so a failed attempt still shows up in `calls`. The lock is
  // there because calls can come from a thread other than the test's.
  OpAMPOutcome Record(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
    if (!failure.empty()) throw Error::Internal(failure);
    return outcome;
  }
  std::mutex mu_;
};

// What the push callback received, with the file map cut down to its size. The field order
// matters: Build fills it by position.
struct PushCall {
  std::vector<std::string> ids;
  std::string format, created_by;
  size_t files = 0;
};

// Owns everything the handler depends on, so a test can prepare the state behind a request and
// look at it afterwards.
class CollectorsTest : public ::testing::Test {
 protected:
  // Build can use the members below because their initializers have all run before the constructor
  // body starts.
  explicit CollectorsTest(bool with_opamp = true) { Build(with_opamp); }

  void Build(bool with_opamp) {
    // Both trees start with an empty "collectors" directory, so a collector counts as published
    // only once a test copies its folder into production.
    fs::create_directories(working_ / "collectors");
    fs::create_directories(production_ / "collectors");
    handler_ = std::make_unique<CollectorsHandler>(CollectorsDeps{
        .store = *store_,
        .yaml = yaml_,
        .create_push_job =
            [this](const Context&, const std::vector<std::string>& ids, const std::string&,
                   const std::map<std::string, std::string>& files, const std::string& format,
                   const std::string& created_by) {
              // The callback may run on a handler thread while the test is reading, so both sides
              // take mu_.
              std::lock_guard lock(mu_);
              pushes_.push_back({ids, format, created_by, files.size()});
            },
        .opamp = with_opamp ? opamp_ : nullptr,
        .self_url = "https://dovretan.example",
        .working_clone_path = working_.string(),
        .production_clone_path = production_.string(),
        .clock = clock_});
    router_ = std::make_shared<Router>();
    handler_->RegisterOperations(*RegisterGroupAPI(router_, rest_));
  }

  Answer Do(http::verb method, const std::string& target, const std::string& body = "") {
    return testing::Serve(*router_, method, target, body);
  }

  // Writes straight to the store and creates no files, so tests that need a configuration tree
  // make it through yaml_. The single tag "t1" is what the update test expects to be kept.
  models::Collector Add(const std::string& id, const std::string& mode = "agent",
                        const std::string& status = "healthy") {
    models::Collector c;
    c.collectorId = id;
    c.name = id;
    c.managementMode = mode;
    c.status = status;
    c.tags = std::vector<std::string>{"t1"};
    store_->Collectors().Create(ctx_, c);
    return c;
  }

  const Context ctx_ = Context::Background();
  // Declared before the two paths, which are built from its directory; members are initialized in
  // declaration order.
  TempStore store_;
  fs::path working_ = store_.dir() / "working";
  fs::path production_ = store_.dir() / "production";
  // Shared with the handler, so what a request writes to the working tree can be read back here.
  std::shared_ptr<gitops::YAMLService> yaml_ =
      std::make_shared<gitops::YAMLService>(working_.string());
  std::shared_ptr<FakeOpAMP> opamp_ = std::make_shared<FakeOpAMP>();
  // The handler and the tests read the same clock, which lets a test place samples at a known age
  // within the handler's window.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Now());
  RestConfig rest_ = NewRestConfig();
  std::mutex mu_;
  std::vector<PushCall> pushes_;  // guarded by mu_
  // Declared after mu_ and pushes_, so it is destroyed before them; the push callback inside it
  // uses both.
  std::unique_ptr<CollectorsHandler> handler_;
  std::shared_ptr<Router> router_;
};

// Only a name is sent, so the id, mode, status and tags checked here are the ones the create route
// fills in.
TEST_F(CollectorsTest, CreateMakesAPlaceholderWithItsDefaultInputAndRoute) {
  Answer a = Do(http::verb::post, "/collectors", R"({"name":"edge-a"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  const json& d = a.body["data"];
  const std::string id = d["collectorId"];
  EXPECT_TRUE(gitops::IsHexID(id)) << id;
  EXPECT_EQ(d["managementMode"], "agent");
  EXPECT_EQ(d["status"], "awaiting_connection");
  EXPECT_EQ(d["tags"], json::array());
  // Equal stamps mean that a new record does not look as if it had been updated later.
  EXPECT_EQ(d["createdAt"], d["updatedAt"]);
  // The files are counted through the YAML service, which shows that creating a collector also
  // writes its source activation and route to the working tree.
  EXPECT_EQ(yaml_->ListSourceActivations(id).size(), 1u);
  EXPECT_EQ(yaml_->ListRoutes(id).size(), 1u);
}

TEST_F(CollectorsTest, CreateRefusals) {
  ASSERT_EQ(Do(http::verb::post, "/collectors", R"({"name":"a","collectorId":"dup"})").status, 201);
  // Rows with 400 are refused for a value, rows with 422 for the shape of the body: an unknown
  // member or a missing name. The first row has both an empty name and a bad mode and expects the
  // name error, which fixes the order of the checks.
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {R"({"name":"","managementMode":"bad"})", 400, "name is required"},
      {R"({"name":"a","managementMode":"Agent"})", 400,
       "managementMode must be 'agent', 'opamp', or 'alloy-remotecfg'"},
      {R"({"name":"a","collectorId":"../x"})", 400, "collectorId must be one path segment"},
      {R"({"name":"a","collectorId":".."})", 400, "collectorId must be one path segment"},
      {R"({"name":"a","colour":"red"})", 422, "validation failed"},
      {R"({"collectorId":"x"})", 422, "validation failed"},
      {R"({"name":"b","collectorId":"dup"})", 500, "duplicate"},
  };
  for (const auto& c : cases) {
    Answer a = Do(http::verb::post, "/collectors", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.raw;
    // rfind with position 0 can match only at the start, so this is a "starts with" test and the
    // rest of the message may vary.
    EXPECT_EQ(a.body["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << c.body << " " << a.raw;
  }
  // Joined to working/collectors, the id "../x" would lead to working/x, so nothing may exist
  // there.
  EXPECT_FALSE(fs::exists(working_ / "x"));
  // The refused duplicate carried the name "b"; the stored record must still have the name from
  // the first request.
  EXPECT_EQ(store_->Collectors().Get(ctx_, "dup").name, "a");
}

// Both groups hold c1 and neither holds c2, which covers the choice between several groups as well
// as the case without one.
TEST_F(CollectorsTest, GetAnswersTheViewWithTheLastGroupThatHoldsIt) {
  Add("c1");
  Add("c2");
  for (const char* name : {"first", "second"}) {
    gitops::Value::Map g{{"name", gitops::Value(name)},
                         {"collectorIds", gitops::Value(gitops::Value::List{gitops::Value("c1")})}};
    yaml_->CreateGroup(g);
  }
  Answer a = Do(http::verb::get, "/collectors/c1");
  ASSERT_EQ(a.status, 200) << a.raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body["data"].items()) keys.push_back(k);
  // Sorted so that the comparison depends on which keys exist and not on their order in the
  // answer.
  std::sort(keys.begin(), keys.end());
  // The whole list is compared, so a member added to the view or dropped from it fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id",
                                            "certExpiresAt",
                                            "certSerialNumber",
                                            "collectorId",
                                            "collectorType",
                                            "configDrift",
                                            "connectedSince",
                                            "connectionProtocol",
                                            "createdAt",
                                            "environment",
                                            "hostname",
                                            "lastSeenAt",
                                            "lockedByGroup",
                                            "managementMode",
                                            "metrics",
                                            "name",
                                            "platform",
                                            "status",
                                            "tags",
                                            "version"}));
  // Group files are listed in name order; the group listed last wins.
  const auto groups = yaml_->ListGroups();
  // The groups were created without a groupId, so the order is taken from ListGroups instead of
  // assuming that "second" comes last.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(a.body["data"]["lockedByGroup"]["_id"], *groups[1].at("groupId").AsString());
  // Without a group the member is present and null, not left out.
  EXPECT_TRUE(Do(http::verb::get, "/collectors/c2").body["data"]["lockedByGroup"].is_null());
  EXPECT_EQ(Do(http::verb::get, "/collectors/none").status, 404);
}

// The three ways to send tags differ: null keeps the stored ones, an empty list clears them, and
// leaving the member out is refused with 422.
TEST_F(CollectorsTest, UpdateKeepsOrClearsTagsAndWritesTheCollectorFile) {
  Add("c1");
  Answer a =
      Do(http::verb::patch, "/collectors/c1", R"({"name":"n2","tags":null,"environment":"prod"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["name"], "n2");
  EXPECT_EQ(a.body["data"]["tags"], json({"t1"}));
  // Add wrote no file, so the one found here comes from the update.
  auto file = yaml_->GetCollectorConfig("c1");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->at("name").AsString(), "n2");
  EXPECT_EQ(*file->at("environment").AsString(), "prod");
  // The request sent null for tags, so the single tag in the file is the one kept from the store.
  EXPECT_EQ(file->at("tags").AsList()->size(), 1u);

  a = Do(http::verb::patch, "/collectors/c1", R"({"name":"n2","tags":[],"environment":"prod"})");
  EXPECT_EQ(a.body["data"]["tags"], json::array());
  EXPECT_EQ(Do(http::verb::patch, "/collectors/c1", R"({"name":"n2","environment":"p"})").status,
            422);
  // The body is valid, so the 404 can come only from the lookup of the id.
  Answer missing =
      Do(http::verb::patch, "/collectors/zz", R"({"name":"n","tags":[],"environment":""})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Collector not found");
  EXPECT_EQ(
      Do(http::verb::patch, "/collectors/..", R"({"name":"n","tags":[],"environment":""})").status,
      400);
}

TEST_F(CollectorsTest, ListIsCaseInsensitiveAndDeregisterRemovesEverywhere) {
  Add("Alpha-1");
  Add("beta", "opamp");
  const std::string token = store_->OTLPTokens().Mint(ctx_, "beta", Duration(0));
  // Gives the deregister request a directory to remove; without it the check further down would
  // hold trivially.
  yaml_->EnsureCollectorDir("beta");
  Answer search = Do(http::verb::get, "/collectors?search=ALPHA");
  ASSERT_EQ(search.status, 200);
  EXPECT_EQ(search.body["count"], 1);
  EXPECT_EQ(search.body["data"][0]["collectorId"], "Alpha-1");

  Answer del = Do(http::verb::delete_, "/collectors/beta");
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body["data"], json({{"deleted", true}, {"id", "beta"}}));
  EXPECT_EQ(Do(http::verb::get, "/collectors").body["count"], 1);
  // The token was minted before the collector was removed, and verifying it must now fail.
  EXPECT_THROW(store_->OTLPTokens().Verify(ctx_, token), Error);
  EXPECT_FALSE(fs::exists(working_ / "collectors" / "beta"));
  EXPECT_EQ(opamp_->calls, std::vector<std::string>{"disconnect beta"});
  // The record stays in the store with a flag, although the list no longer counts it: two were
  // added and one is listed.
  EXPECT_TRUE(store_->Collectors().Get(ctx_, "beta").deregistered);
  EXPECT_EQ(Do(http::verb::delete_, "/collectors/nobody").status, 404);
}

TEST_F(CollectorsTest, SeriesKeysWindowAndBuckets) {
  const Time now = clock_->Now();
  std::vector<models::ComponentThroughput> rows;
  for (int i = 0; i < 4; ++i) {
    models::ComponentThroughput s;
    s.collectorId = "c1";
    s.componentKey = "a";
    s.componentType = "receiver";
    s.recordsPerSec = 10 * (i + 1);
    // The samples are 10, 70, 130 and 190 seconds old with rates of 10, 20, 30 and 40.
    s.timestamp = now - std::chrono::seconds(10 + 60 * i);
    rows.push_back(s);
  }
  store_->ComponentThroughput().InsertBatch(ctx_, rows);

  // The repeated "a" and the empty key add nothing, which leaves two series. "b" has no samples
  // and still gets an empty list.
  Answer a = Do(http::verb::get, "/collectors/c1/throughput/series?key=a&key=a&key=&key=b");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["rangeSeconds"], 900);
  // With 30-second buckets and samples 60 seconds apart, no two samples share a bucket, hence four
  // buckets for "a".
  EXPECT_EQ(a.body["bucketSeconds"], 30);
  EXPECT_EQ(a.body["series"].size(), 2u);
  EXPECT_EQ(a.body["series"]["a"].size(), 4u);
  EXPECT_EQ(a.body["series"]["b"], json::array());

  // Ranges of 0 and -5 fall back to 900 seconds and 100000 is cut to 86400. A bucket of 4 seconds
  // becomes 30, while 5 is accepted. A range of 60 seconds holds only the sample that is 10
  // seconds old.
  struct Case {
    std::string query;
    int range, bucket;
    size_t buckets_of_a;
  } cases[] = {
      {"rangeSeconds=0", 900, 30, 4},
      {"rangeSeconds=100000", 86400, 30, 4},
      {"rangeSeconds=-5&bucketSeconds=4", 900, 30, 4},
      {"rangeSeconds=60&bucketSeconds=5", 60, 5, 1},
      {"rangeSeconds=86400&bucketSeconds=3600", 86400, 3600, 1},
  };
  for (const auto& c : cases) {
    Answer r = Do(http::verb::get, "/collectors/c1/throughput/series?key=a&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.raw;
    EXPECT_EQ(r.body["rangeSeconds"], c.range) << c.query;
    EXPECT_EQ(r.body["bucketSeconds"], c.bucket) << c.query;
    EXPECT_GE(r.body["series"]["a"].size(), c.buckets_of_a) << c.query;
    // One more bucket is allowed because the samples span 180 seconds: in hourly buckets they
    // share one, or fall into two when an hour boundary lies between them.
    EXPECT_LE(r.body["series"]["a"].size(), c.buckets_of_a + 1) << c.query;
  }

  std::string many;
  // All 101 keys are the same, so the limit must be applied to the keys as sent, before repeats
  // are dropped.
  for (int i = 0; i < 101; ++i) many += "key=same&";
  Answer too_many = Do(http::verb::get, "/collectors/c1/throughput/series?" + many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body["error"], "too many keys (101); max 100 per request");
  // Text that is not a number is refused, unlike numbers out of range, which are adjusted.
  EXPECT_EQ(Do(http::verb::get, "/collectors/c1/throughput/series?rangeSeconds=x").status, 422);
}

// The list routes answer an unknown id with 200 and an empty list, while the certificate route
// answers 404.
TEST_F(CollectorsTest, ReadOutsOfAnIdWithoutDataAreEmpty) {
  for (const char* path : {"/collectors/ghost/metrics?range=1H", "/collectors/ghost/events",
                           "/collectors/ghost/config-history", "/collectors/ghost/throughput",
                           "/collectors/ghost/throughput/history"}) {
    Answer a = Do(http::verb::get, path);
    EXPECT_EQ(a.status, 200) << path << a.raw;
    EXPECT_EQ(a.body["data"], json::array()) << path;
    EXPECT_EQ(a.body["count"], 0) << path;
  }
  Answer cert = Do(http::verb::get, "/collectors/ghost/certificate");
  EXPECT_EQ(cert.status, 404);
  Add("c1");
  cert = Do(http::verb::get, "/collectors/c1/certificate");
  // A known collector without a certificate gives an empty serial number and a null expiry.
  EXPECT_EQ(cert.body["data"], json({{"serialNumber", ""}, {"expiresAt", nullptr}}));
}

TEST_F(CollectorsTest, ConfigHistoryListsEveryTargetStateNewestFirst) {
  const char* states[] = {"pending", "applied", "failed", "retrying", "permanently_failed"};
  for (int i = 0; i < 25; ++i) {
    models::ConfigPushJob job;
    models::PushTarget target;
    target.collectorId = "c1";
    // Gives each of the five states five jobs. A filter that dropped one state would still leave
    // 20 jobs, so the first and last entries are checked as well as the count.
    target.status = states[i % 5];
    job.targets = std::vector<models::PushTarget>{target};
    job.createdBy = "job" + std::to_string(i);
    // One second apart, which makes the newest-first order definite: 20 of 25 jobs run from job24
    // down to job5.
    job.createdAt = clock_->Now() + std::chrono::seconds(i);
    store_->ConfigPushJobs().Create(ctx_, job);
  }
  Answer a = Do(http::verb::get, "/collectors/c1/config-history");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["count"], 20);
  EXPECT_EQ(a.body["data"][0]["createdBy"], "job24");
  EXPECT_EQ(a.body["data"][19]["createdBy"], "job5");
}

TEST_F(CollectorsTest, CommandsAndOffersToOpAMPCollectors) {
  Add("op", "opamp");
  Add("ag", "agent");
  Add("al", "alloy-remotecfg");
  opamp_->outcome = OpAMPOutcome::kAgentOffline;
  // The rows also fix the order of checks. An unknown collector gives 404 even with an empty
  // command, and agent mode answers before the command is looked at, so "Restart" is refused only
  // for "op". While the agent is offline a restart gives 409, but certificate and token offers are
  // queued.
  struct Case {
    std::string path, body;
    int status;
    std::string field, want;  // "error" or a member of data
  } cases[] = {
      {"/collectors/op/commands", R"({"command":"Restart"})", 400, "error",
       "unknown command (allowed: restart)"},
      {"/collectors/op/commands", "{}", 400, "error", "unknown command (allowed: restart)"},
      {"/collectors/op/commands", R"({"command":"restart"})", 409, "error",
       "agent offline; cannot deliver command"},
      {"/collectors/ag/commands", R"({"command":"Restart"})", 200, "message",
       "Use gRPC command service for agent-mode collectors"},
      {"/collectors/op/renew-cert", "", 200, "status", "queued_for_reconnect"},
      {"/collectors/op/own-metrics-token", "", 200, "status", "queued_for_reconnect"},
      {"/collectors/al/renew-cert", "", 200, "status", "renewal_initiated"},
      {"/collectors/ag/own-metrics-token", "", 200, "status", "noop"},
      {"/collectors/none/commands", "{}", 404, "error", "Collector not found"},
      {"/collectors/op/rollback", "", 501, "code", "NOT_IMPLEMENTED"},
  };
  for (const auto& c : cases) {
    Answer a = Do(http::verb::post, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.raw;
    // "error" and "code" stand at the top level of the answer, the other fields inside "data".
    const json& where = c.field == "error" || c.field == "code" ? a.body : a.body["data"];
    EXPECT_EQ(where[c.field], c.want) << c.path << " " << a.raw;
  }
  opamp_->outcome = OpAMPOutcome::kDone;
  Answer sent = Do(http::verb::post, "/collectors/op/commands", R"({"command":"restart"})");
  EXPECT_EQ(sent.body["data"]["status"], "dispatched") << sent.raw;
  Answer offered = Do(http::verb::post, "/collectors/op/renew-cert");
  EXPECT_EQ(offered.body["data"]["status"], "offered");
  // Makes the double throw, to show that its message is passed on behind the route's own prefix.
  opamp_->failure = "boom";
  EXPECT_EQ(Do(http::verb::post, "/collectors/op/renew-cert").body["error"],
            "cert offer failed: boom");
}

// Passes false to the base constructor, because the handler is built there and gets a null OpAMP
// server.
class CollectorsWithoutOpAMPTest : public CollectorsTest {
 protected:
  CollectorsWithoutOpAMPTest() : CollectorsTest(false) {}
};

// An empty command body gives "not configured" here and not "unknown command", so the server is
// checked before the command.
TEST_F(CollectorsWithoutOpAMPTest, OpAMPActionsAnswerNotConfigured) {
  Add("op", "opamp");
  for (const char* path : {"/collectors/op/commands", "/collectors/op/renew-cert",
                           "/collectors/op/own-metrics-token"}) {
    Answer a = Do(http::verb::post, path, "{}");
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body["error"], "OpAMP server not configured") << path;
  }
  // Deregistering works without a disconnect.
  EXPECT_EQ(Do(http::verb::delete_, "/collectors/op").status, 200);
}

TEST_F(CollectorsTest, ResetConnectionReactivatesAClearedRecord) {
  models::Collector c = Add("c1");
  // Fills fields that the reset has to clear, since empty ones would prove nothing.
  store_->Collectors().UpdateFields(ctx_, "c1",
                                    {{"hostname", std::string("h")},
                                     {"certSerialNumber", std::string("ab")},
                                     {"lastSeenAt", Time::Now()}});
  store_->Collectors().Deregister(ctx_, "c1");
  Answer a = Do(http::verb::post, "/collectors/c1/reset-connection");
  ASSERT_EQ(a.status, 200) << a.raw;
  const json& d = a.body["data"];
  EXPECT_EQ(d["deregistered"], false);
  EXPECT_EQ(d["status"], "awaiting_connection");
  // The hostname comes back as an empty string, while the time last seen and the certificate
  // serial number are left out of the answer.
  EXPECT_EQ(d["hostname"], "");
  EXPECT_FALSE(d.contains("lastSeenAt"));
  EXPECT_FALSE(d.contains("certSerialNumber"));
  auto events = store_->CollectorEvents().FindByCollector(ctx_, "c1", 0);
  // Deregistering directly in the store must not add an event, so the one found belongs to the
  // reset.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "connection_reset");
}

TEST_F(CollectorsTest, ReapplyGeneratesFromThePublishedTreeOnly) {
  Add("ag", "agent");
  Add("op", "opamp");
  EXPECT_EQ(Do(http::verb::post, "/collectors/none/config/reapply").status, 404);
  // Not published yet: nothing is pushed.
  yaml_->BootstrapDefaultConfig("ag");
  Answer a = Do(http::verb::post, "/collectors/ag/config/reapply");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["data"]["message"], "Config reapply initiated");
  // The answer says only "initiated"; checking for pushes before the work has ended could pass by
  // being too early.
  handler_->WaitIdle();
  {
    // The block releases mu_ before the next requests. If it were held, the push callback would
    // block on it and the later WaitIdle would not return.
    std::lock_guard lock(mu_);
    EXPECT_TRUE(pushes_.empty());
  }
  // Published: one job created by "reapply"; an OpAMP collector is pushed directly.
  for (const char* id : {"ag", "op"}) {
    fs::create_directories(production_ / "collectors" / id);
    // "op" has no tree of its own in the working directory, so it gets a copy of the one made for
    // "ag".
    fs::copy(working_ / "collectors" / "ag", production_ / "collectors" / id,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(Do(http::verb::post, std::string("/collectors/") + id + "/config/reapply").status,
              200);
  }
  handler_->WaitIdle();
  std::lock_guard lock(mu_);
  // Two reapplies yield one job, because the OpAMP collector gets its configuration through
  // PushConfig.
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].ids, std::vector<std::string>{"ag"});
  EXPECT_EQ(pushes_[0].created_by, "reapply");
  EXPECT_GE(pushes_[0].files, 1u);
  ASSERT_EQ(opamp_->calls.size(), 1u);
  // Only the prefix is compared, as the number of files at the end depends on the generator.
  EXPECT_EQ(opamp_->calls[0].rfind("push op ", 0), 0u);
}

TEST_F(CollectorsTest, PreviewMasksSecretsAndReportsGenerationFailures) {
  Add("c1");
  yaml_->BootstrapDefaultConfig("c1");
  // A destination whose overrides hold a password, so the generated files contain a value that has
  // to be masked.
  gitops::Value::Map dest{
      {"destinationName", gitops::Value("vendor")},
      {"destinationExporterType", gitops::Value("otlp")},
      {"signalTypes", gitops::Value(gitops::Value::List{gitops::Value("logs")})},
      {"configOverrides", gitops::Value(gitops::Value::Map{
                              {"basic_auth", gitops::Value(gitops::Value::Map{
                                                 {"username", gitops::Value("u")},
                                                 {"password", gitops::Value("s3cr3t-pw")}})}})}};
  yaml_->CreateDestinationActivation("c1", dest);
  Answer a = Do(http::verb::get, "/collectors/c1/config/preview");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.body["data"]["files"].empty()) << a.raw;
  EXPECT_FALSE(a.body["data"].contains("error"));
  EXPECT_EQ(a.raw.find("s3cr3t-pw"), std::string::npos) << a.raw;
  // dump() escapes the quotes inside the file text, which is why the searched string has
  // backslashes before them.
  EXPECT_NE(a.body["data"].dump().find(R"(password = \"••••••••\")"), std::string::npos) << a.raw;
  // The C++ literal holds a single backslash. Such an id still gets a 200 answer, with an empty
  // object for the files.
  Answer bad = Do(http::verb::get, "/collectors/a\\b/config/preview");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["data"]["files"], json::object());
}

TEST(MaskSecretSettings, MasksSecretValuesOnly) {
  // Covers values after ":" and after "=", with and without quotes. References to environment
  // variables stay readable, and "key" is masked within an api block but not as a plain attribute
  // name.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"      password: \"hunter2\"", "      password: \"••••••••\""},
      {"  - token: abc", "  - token: \"••••••••\""},
      {"    password = \"pw\"", "    password = \"••••••••\""},
      {"  api_token: ${env:TOKEN}", "  api_token: ${env:TOKEN}"},
      {"  password = env(\"PW\")", "  password = env(\"PW\")"},
      {"  password_env: PW", "  password_env: PW"},
      {"  key: attributes.name", "  key: attributes.name"},
      {"  api {\n    key  = \"dd\"\n  }", "  api {\n    key  = \"••••••••\"\n  }"},
      {"  endpoint: localhost:4317", "  endpoint: localhost:4317"},
      {"  basic_auth:\n    password: x\n", "  basic_auth:\n    password: \"••••••••\"\n"},
  };
  // The whole text is compared, so indentation, list dashes and line ends must survive the
  // masking.
  for (const auto& c : cases) EXPECT_EQ(MaskSecretSettings(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dovretan::api::handlers
