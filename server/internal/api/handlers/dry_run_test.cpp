/*
 * Tests the dry-run operations by sending requests through a router to a handler that works on a
 * temporary pipeline store, a fake clock and its own step registry. The tests cover the mapping of
 * failures to statuses, the stored chain, the sliding rate limit and the limit on concurrent runs.
 * The fake clock moves only when a test advances it, so rate counts do not depend on how long a
 * test takes. The "block" step keeps runs inside the engine until a test opens the gate, which
 * makes the concurrency test repeatable.
 */
#include "server/internal/api/handlers/dry_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"

namespace dovretan::api::handlers {
namespace {

using nlohmann::json;
using testing::Answer;

json Step(const std::string& slug, json config = json::object(), bool enabled = true) {
  return {{"templateSlug", slug}, {"order", 1}, {"enabled", enabled}, {"config", config}};
}
json RawLogs(const std::string& text) {
  return {{"signalType", "logs"}, {"format", "raw-text"}, {"data", text}};
}
// A filter config that drops a log record whose body is exactly "GET /health"; other texts pass.
const json kDropHealth = {{"logs", {{"log_record", json::array({"body == \"GET /health\""})}}}};

// The dry-run operations over a working tree in a temporary directory; the engine runs with a
// registry that adds a step "block", which holds its run until the test opens the gate.
class DryRunTest : public ::testing::Test {
 protected:
  // The random suffix keeps test processes that run at the same time out of each other's
  // directories.
  DryRunTest() : dir_(std::filesystem::temp_directory_path() / ("dryrun-test-" + RandomHex(6))) {
    // Only these three built-in steps are carried over, so a test that needs another one must add
    // its slug here.
    for (const char* slug : {"filter", "transform", "batch"}) {
      const auto* e = dryrun::DefaultRegistry().Lookup(slug);
      registry_.Register(slug, e->support, e->fn);
    }
    registry_.Register("block", dryrun::FactorySupport::kRun,
                       [this](const Context&, std::string_view, const json&, dryrun::Data&) {
                         // The count is raised and announced before the wait, so a test can tell
                         // when a run is inside the step. Waiting releases mu_, which lets further
                         // runs enter and count themselves.
                         std::unique_lock lock(mu_);
                         ++blocked_;
                         cv_.notify_all();
                         cv_.wait(lock, [this] { return open_; });
                         return false;
                       });
    std::filesystem::create_directories(dir_);
    yaml_ = std::make_unique<gitops::YAMLService>(dir_.string());
    pipelines_ = std::make_unique<gitops::PipelineStore>(*yaml_);
    handler_ = std::make_unique<PipelineDryRunHandler>(
        *pipelines_,
        PipelineDryRunHandler::Options{.clock = clock_, .run = {.registry = &registry_}});
    handler_->RegisterOperations(*RegisterGroupAPI(router_, rest_), "/pipelines");
  }
  ~DryRunTest() override {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // An empty user stands for a request without a principal.
  Answer Call(const std::string& path, const json& body, const std::string& user = "u1") {
    return testing::Serve(*router_, http::verb::post, path, body.dump(), user);
  }
  Answer Run(const json& processors, const json& sample, const std::string& user = "u1") {
    return Call("/pipelines/dryrun", {{"processors", processors}, {"sample", sample}}, user);
  }

  std::filesystem::path dir_;
  dryrun::Registry registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Members are destroyed from the bottom up: the router goes before the handler its operations
  // call, and the handler before the store it refers to. Keep this order when adding members.
  std::unique_ptr<gitops::YAMLService> yaml_;
  std::unique_ptr<gitops::PipelineStore> pipelines_;
  std::unique_ptr<PipelineDryRunHandler> handler_;
  RestConfig rest_ = NewRestConfig();
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(DryRunTest, RunsAndMapsFailures) {
  Answer ok = Run(json::array({Step("filter", kDropHealth)}), RawLogs("GET /health"));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_EQ(ok.body["data"]["steps"][0]["dropped"], true);
  // With the only record dropped, the answer has no "final" at all.
  EXPECT_FALSE(ok.body["data"].contains("final"));
  // Texts keep "<", ">" and "&" escaped in the answer.
  Answer kept = Run(json::array({Step("filter", kDropHealth)}), RawLogs("<b>&"));
  ASSERT_EQ(kept.status, 200) << kept.raw;
  // The raw answer must not hold the character, while the parsed body below gives it back: the
  // escaping changes only the wire form.
  EXPECT_EQ(kept.raw.find('<'), std::string::npos);
  EXPECT_EQ(kept.body["data"]["final"]["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"]
                     ["stringValue"],
            "<b>&");

  struct Case {
    const char* name;
    json body;
    int status;
    std::string error_prefix;
  };
  // These lists sit on both sides of the length cap. The 100 steps are all disabled and still
  // pass; adding one more makes 101 and is refused, so disabled steps count towards the length.
  json hundred = json::array(), over = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(Step("batch", json::object(), false));
  over = hundred;
  over.push_back(Step("batch"));
  const std::vector<Case> cases = {
      {"raw text as metrics",
       {{"processors", json::array()},
        {"sample", {{"signalType", "metrics"}, {"format", "raw-text"}, {"data", "x"}}}},
       400,
       "malformed sample: "},
      {"101 steps",
       {{"processors", over}, {"sample", RawLogs("x")}},
       422,
       "chain exceeds the dry-run length cap"},
      {"100 steps", {{"processors", hundred}, {"sample", RawLogs("x")}}, 200, ""},
      {"processors not a list",
       {{"processors", "x"}, {"sample", RawLogs("x")}},
       400,
       "invalid request body: "},
      {"order out of range",
       {{"processors", {{{"templateSlug", "batch"}, {"order", 1e12}}}}, {"sample", RawLogs("x")}},
       400,
       "invalid request body: "},
  };
  for (const Case& c : cases) {
    Answer a = Call("/pipelines/dryrun", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.substr(0, 300);
    // Searching with rfind at position 0 can match only at the start, so this is a prefix test;
    // the engine's own text after the prefix is not pinned.
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(a.body["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
          << c.name << ": " << a.raw;
    }
  }
}

TEST_F(DryRunTest, ByIdRunsTheStoredChain) {
  const std::string missing(24, 'a');
  // The processors here cannot be decoded, yet the answer is 404, which shows that the pipeline is
  // looked up before the body is decoded.
  Answer a = Call("/pipelines/" + missing + "/dryrun", {{"processors", "not decodable"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "pipeline not found");
  // "x" is not 24 hexadecimal characters and is refused before the lookup.
  EXPECT_EQ(Call("/pipelines/x/dryrun", json::object()).status, 400);

  models::Pipeline p;
  p.name = "stored";
  models::ProcessorRef ref;
  // The slug and the order 4 differ from what Step sends in the body ("batch" and 1), so the
  // checks below can tell which chain ran.
  ref.templateSlug = "filter";
  ref.order = 4;
  ref.enabled = true;
  ref.config = kDropHealth;
  p.processors = {ref};
  pipelines_->Create(p);
  // The body's processors are ignored: the stored filter drops the record.
  a = Call("/pipelines/" + p.id.Hex() + "/dryrun",
           {{"processors", json::array({Step("batch")})}, {"sample", RawLogs("GET /health")}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["data"]["steps"].size(), 1u);
  EXPECT_EQ(a.body["data"]["steps"][0]["templateSlug"], "filter");
  EXPECT_EQ(a.body["data"]["steps"][0]["order"], 4);
  EXPECT_EQ(a.body["data"]["steps"][0]["dropped"], true);
}

TEST_F(DryRunTest, RateLimitSlidesPerCaller) {
  // Calling AllowUser directly uses up the budget without 30 engine runs; the request that follows
  // is number 31.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(handler_->AllowUser("alice")) << i;
  Answer refused = Run(json::array(), RawLogs("x"), "alice");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"], "dry-run rate limit exceeded (30/min per user)");
  EXPECT_EQ(Run(json::array(), RawLogs("x"), "bob").status, 200);  // callers are apart
  // Requests without a principal share one caller id.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(handler_->AllowUser("anonymous"));
  // The empty user falls under the "anonymous" key filled just above.
  EXPECT_EQ(Run(json::array(), RawLogs("x"), "").status, 429);
  // Exactly 60 seconds later the 30 runs still count; just after, the window has moved on.
  clock_->Advance(std::chrono::seconds(59));
  // At 59 s the cutoff lies one second before the 30 starts, so all of them still count.
  EXPECT_FALSE(handler_->AllowUser("alice"));
  clock_->Advance(std::chrono::seconds(1));
  // At 60 s the cutoff equals the starts, and AllowUser keeps only later ones. All 30 leave at
  // once, and this call is the first of the new window.
  EXPECT_TRUE(handler_->AllowUser("alice"));
  EXPECT_EQ(Run(json::array(), RawLogs("x"), "alice").status, 200);
}

TEST_F(DryRunTest, SixthConcurrentRunFindsNoSlot) {
  std::vector<std::thread> runs;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<int> statuses(5);
  for (int i = 0; i < 5; ++i) {
    runs.emplace_back(
        [&, i] { statuses[i] = Run(json::array({Step("block")}), RawLogs("x"), "carol").status; });
  }
  {
    std::unique_lock lock(mu_);
    // Only when all five runs are inside the step are all slots known to be taken; a sixth request
    // sent earlier could still find one free.
    cv_.wait(lock, [this] { return blocked_ == 5; });
  }
  Answer busy = Run(json::array({Step("block")}), RawLogs("x"), "carol");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body["error"], "dry-run server is busy, retry in a moment");
  {
    // Set under the mutex, so a run that is between its check and its wait cannot miss the change.
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
  // The statuses may be read only after the joins.
  for (auto& t : runs) t.join();
  EXPECT_EQ(statuses, std::vector<int>(5, 200));
  // The refused run counted: 6 of carol's 30 are used.
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(handler_->AllowUser("carol"));
  EXPECT_FALSE(handler_->AllowUser("carol"));
  // Sent as the default user, because carol's budget is spent.
  EXPECT_EQ(Run(json::array({Step("batch")}), RawLogs("x")).status, 200);  // slots were given back
}

}  // namespace
}  // namespace dovretan::api::handlers
