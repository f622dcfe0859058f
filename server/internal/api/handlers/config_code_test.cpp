/*
 * Runs the configuration-as-code endpoints in process, against real git clones and a real store in
 * a temporary directory, with only push delivery replaced by a recorder. Requests go through a
 * router whose middleware attaches the current test user, and a publish or rollback then continues
 * on the handler's own worker. A 200 therefore doesn't mean delivery has ended: tests call
 * WaitIdle() before they check jobs, the published commit or collector records. Holding a push at
 * the recorder keeps a task running, which makes the one-at-a-time rule testable without timing.
 */
#include "server/internal/api/handlers/config_code.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/api/handlers/serve_test_util.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;

// Push jobs recorded by the test; Block() holds every push until Release().
class FakePushes {
 public:
  // Runs on the handler's workers, possibly several at once. It announces its arrival before it
  // waits, so WaitEntered() can return while the push is still held. A refused push throws before
  // it is recorded, so Jobs() lists successes only.
  void Push(const std::string& id, const std::string& created_by) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // The wait gives up mu_, so Release(), Fail() and Jobs() can run while pushes are held here.
    cv_.wait(lock, [&] { return !blocked_; });
    if (fail_) throw std::runtime_error("push refused");
    jobs_.push_back({id, created_by});
  }
  // Clears entered_ too, so that a later WaitEntered() waits for a push made after this call and
  // not one from an earlier publish.
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
    entered_ = false;
  }
  // Returns at once if a push has arrived since the last Block(); with no push at all it blocks
  // forever.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  void Fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // Returns a copy taken under the lock. With several collectors the order depends on the workers,
  // so only the last job of a single-collector task is predictable.
  std::vector<std::pair<std::string, std::string>> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, entered_ = false, fail_ = false;
  // Pairs of collector id and creator, in order of completion.
  std::vector<std::pair<std::string, std::string>> jobs_;
};

class ConfigAsCodeTest : public ::testing::Test {
 protected:
  ConfigAsCodeTest() : dir_(fs::temp_directory_path() / ("cac-test-" + RandomHex(6))) {
    fs::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "data.db").string(), {});
    // No publish turn is passed, so the handler uses its own. The push callback records the first
    // collector id and the creator.
    handler_ = std::make_unique<ConfigAsCodeHandler>(
        *store_, git_,
        ConfigAsCodeOptions{
            .push = [this](const Context&, const std::vector<std::string>& ids, const std::string&,
                           const std::map<std::string, std::string>&, const std::string&,
                           const std::string& by) { pushes_.Push(ids.at(0), by); }});
    // Reads user_ at each request, not at setup, so a test can edit the user or reset it to null
    // between calls; null sends the request without a principal.
    auto principal = [this](Handler next) {
      return [this, next](Request& req, Response& res) {
        if (user_) middleware::SetUser(req, user_);
        next(req, res);
      };
    };
    for (auto [prefix, reg] :
         {std::pair{"/cac", &ConfigAsCodeHandler::RegisterOperations},
          std::pair{"/cac/publish", &ConfigAsCodeHandler::RegisterPublish},
          std::pair{"/cac/rollback", &ConfigAsCodeHandler::RegisterRollback}}) {
      auto sub = root_->Route(prefix);
      sub->Use(principal);
      (handler_.get()->*reg)(*RegisterGroupAPI(sub, rest_));
    }
  }
  // The handler goes first because its background task may still use the store and pushes_; only
  // then is the store closed and its directory removed. The error_code overload keeps a failed
  // removal from throwing in a destructor.
  ~ConfigAsCodeTest() override {
    handler_.reset();
    store_->Close(Context::Background());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Local repositories, ready settings and active collectors with their default files.
  void Ready(const std::vector<std::string>& collectors) {
    // A collector needs both a store record, which makes it a publish target, and files in the
    // working clone, from which its configuration is generated. The type matters:
    // "alloy-remotecfg" would get no push job.
    gitops::AutoInit(Context::Background(), *store_, working(), production());
    gitops::YAMLService tree(working());
    for (const auto& id : collectors) {
      models::Collector c;
      c.collectorId = id;
      c.collectorType = "otelcol";
      store_->Collectors().Create(Context::Background(), c);
      tree.BootstrapDefaultConfig(id);
    }
  }

  Answer Call(http::verb method, const std::string& path, const std::string& body = "") {
    return testing::Serve(*root_, method, path, body);
  }
  std::string working() const { return (dir_ / "working").string(); }
  std::string production() const { return (dir_ / "production").string(); }
  std::string PublishedSha() {
    return store_->GitSettings().Get(Context::Background()).publishedSha;
  }

  fs::path dir_;
  std::unique_ptr<store::DataStore> store_;
  gitops::GitService git_;
  FakePushes pushes_;
  std::shared_ptr<middleware::UserClaims> user_ = std::make_shared<middleware::UserClaims>(
      middleware::UserClaims{.ID = "user-1", .Email = "ann@example.com", .Name = "Ann"});
  RestConfig rest_ = NewRestConfig();
  std::shared_ptr<Router> root_ = std::make_shared<Router>();
  std::unique_ptr<ConfigAsCodeHandler> handler_;
};

// Ready() is not called, so no usable git settings are stored. The two rollback cases fix the
// order of checks: an empty SHA is reported before the missing repository. The unknown "extra"
// property gives 422, not the 400 of an unready repository.
TEST_F(ConfigAsCodeTest, NotReadyAnswersNeutralReadsAndRefusesWrites) {
  struct Case {
    http::verb method;
    std::string path, body;
    int status;
    std::string expect;  // data as JSON, or the error text
  } cases[] = {
      {http::verb::get, "/cac/status", "", 200, R"({"files":[],"isClean":true})"},
      {http::verb::get, "/cac/diff", "", 200, R"({"diff":""})"},
      {http::verb::get, "/cac/history/abc", "", 200, R"({"diff":""})"},
      {http::verb::get, "/cac/history", "", 200, "[]"},
      {http::verb::post, "/cac/commit", R"({"message":"m"})", 400,
       "Git repository is not configured or not ready"},
      {http::verb::post, "/cac/discard", "", 400, "Git repository is not ready"},
      {http::verb::post, "/cac/discard/a.yaml", "", 400, "Git repository is not ready"},
      {http::verb::post, "/cac/publish", "", 400, "Git repository is not ready"},
      {http::verb::post, "/cac/rollback", R"({"sha":""})", 400, "SHA is required"},
      {http::verb::post, "/cac/rollback", R"({"sha":"x"})", 400, "Git repository is not ready"},
      {http::verb::post, "/cac/commit", R"({"message":"m","extra":1})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty expectation checks the status alone.
    if (c.expect.empty()) continue;
    if (c.status == 200) {
      EXPECT_EQ(a.body["data"].dump(), c.expect);
    } else {
      EXPECT_EQ(a.body["error"], c.expect);
    }
  }
}

TEST_F(ConfigAsCodeTest, OnePublishOrRollbackAtATime) {
  Ready({"c1", "c2"});
  const std::string first = git_.GetHeadSHA(working());
  // Must precede the publish; otherwise its task could finish and free the turn before the
  // competing requests arrive.
  pushes_.Block();
  Answer a = Call(http::verb::post, "/cac/publish");
  ASSERT_EQ(a.status, 200) << a.body;
  pushes_.WaitEntered();
  Answer second = Call(http::verb::post, "/cac/publish");
  EXPECT_EQ(second.status, 409) << second.body;
  // Uses a real commit, so the 409 comes from the held turn and not from an unknown SHA.
  Answer rollback = Call(http::verb::post, "/cac/rollback", json{{"sha", first}}.dump());
  EXPECT_EQ(rollback.status, 409) << rollback.body;
  pushes_.Release();
  handler_->WaitIdle();
  // One job for each of the two collectors; the refused requests added none.
  EXPECT_EQ(pushes_.Jobs().size(), 2u);
  EXPECT_EQ(pushes_.Jobs()[0].second, "user-1");
  EXPECT_EQ(PublishedSha(), a.body["data"]["sha"]);
  // Succeeds only if the finished task gave the turn back.
  EXPECT_EQ(Call(http::verb::post, "/cac/publish").status, 200);
  handler_->WaitIdle();
}

TEST_F(ConfigAsCodeTest, PublishedShaAdvancesOnlyForAFullFleetSuccess) {
  Ready({"c1", "c2"});
  // A failed delivery keeps the published commit.
  pushes_.Fail(true);
  // Answers 200 even though every push will fail, since delivery happens after the response.
  ASSERT_EQ(Call(http::verb::post, "/cac/publish").status, 200);
  handler_->WaitIdle();
  EXPECT_EQ(PublishedSha(), "");
  pushes_.Fail(false);
  // One collector's publish never sets it; a fleet publish does.
  Answer one = Call(http::verb::post, "/cac/publish/c1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body["data"]["collectorCount"], 1);
  handler_->WaitIdle();
  EXPECT_EQ(PublishedSha(), "");
  ASSERT_EQ(Call(http::verb::post, "/cac/publish").status, 200);
  handler_->WaitIdle();
  EXPECT_EQ(PublishedSha(), git_.GetHeadSHA(production()));
  // Without a principal the jobs are created by "config-as-code".
  user_.reset();
  ASSERT_EQ(Call(http::verb::post, "/cac/publish/c2").status, 200);
  handler_->WaitIdle();
  EXPECT_EQ(pushes_.Jobs().back(), (std::pair<std::string, std::string>{"c2", "config-as-code"}));
}

// Angle brackets and newlines delimit the author in a git commit, so they are dropped: "Mal
// <evil@x>\nory" becomes "Mal evil@xory". A missing e-mail alone gets the default address, but a
// name that is empty, or becomes so as "<>" does, replaces both name and e-mail.
TEST_F(ConfigAsCodeTest, CommitAuthorsAreCleaned) {
  Ready({});
  struct Case {
    std::string name, email, author, author_email;
  } cases[] = {
      {"Ann", "ann@example.com", "Ann", "ann@example.com"},
      {"Ann", "", "Ann", std::string(ConfigAsCodeHandler::kDefaultAuthorEmail)},
      {"", "x@example.com", std::string(ConfigAsCodeHandler::kDefaultAuthorName),
       std::string(ConfigAsCodeHandler::kDefaultAuthorEmail)},
      {"Mal <evil@x>\nory", "<a@b>", "Mal evil@xory", "a@b"},
      {"<>", "m@example.com", std::string(ConfigAsCodeHandler::kDefaultAuthorName),
       std::string(ConfigAsCodeHandler::kDefaultAuthorEmail)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user_->Name = c.name;
    user_->Email = c.email;
    // A new file per case gives each commit a change to record. The temporary stream closes at the
    // end of the statement, so the content is on disk before the commit.
    std::ofstream(working() + "/f" + std::to_string(n++) + ".txt") << "x";
    Answer a = Call(http::verb::post, "/cac/commit", R"({"message":"m"})");
    ASSERT_EQ(a.status, 200) << a.body;
    auto log = git_.Log(working(), 1);
    EXPECT_EQ(log[0].author, c.author);
    EXPECT_EQ(log[0].email, c.author_email);
  }
}

TEST_F(ConfigAsCodeTest, RollbackReconcilesCollectorsFromTheProductionTree) {
  Ready({"c1"});
  gitops::YAMLService tree(working());
  // Changes only the working clone's files; the store record keeps the values Ready() gave it.
  tree.UpdateCollectorConfig("c1", {{"name", gitops::Value(std::string("Renamed"))},
                                    {"environment", gitops::Value(std::string("staging"))}});
  ASSERT_EQ(Call(http::verb::post, "/cac/commit", R"({"message":"rename"})").status, 200);
  const std::string sha = git_.GetHeadSHA(working());
  Answer a = Call(http::verb::post, "/cac/rollback", json{{"sha", sha}}.dump());
  ASSERT_EQ(a.status, 500) << a.body;  // production has not fetched the commit yet
  // Also shows that the failed rollback released the turn, as this would otherwise answer 409.
  ASSERT_EQ(Call(http::verb::post, "/cac/publish").status, 200);
  // The rollback below needs the turn, which the publish holds until its task ends.
  handler_->WaitIdle();
  a = Call(http::verb::post, "/cac/rollback", json{{"sha", sha}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  handler_->WaitIdle();
  auto c = store_->Collectors().Get(Context::Background(), "c1");
  EXPECT_EQ(c.name, "Renamed");
  EXPECT_EQ(c.environment, "staging");
  // The creator is "rollback" even though a user is signed in.
  EXPECT_EQ(pushes_.Jobs().back(), (std::pair<std::string, std::string>{"c1", "rollback"}));
}

}  // namespace
}  // namespace dovretan::api::handlers
