#include "server/internal/alerting/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/hash.h"
#include "server/internal/logging/logging.h"
#include "server/internal/netsec/loopback_server_for_test.h"
#include "server/internal/netsec/netsec.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::alerting {
namespace {

namespace fs = std::filesystem;
using netsec::test_support::Answer;
using netsec::test_support::LoopbackServer;
using netsec::test_support::Seen;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Sets the guard's process-wide flag for one test and puts the previous value back.
class PrivateTargets {
 public:
  explicit PrivateTargets(bool allow) : previous_(netsec::PrivateTargetsAllowed()) {
    netsec::Configure(allow);
  }
  ~PrivateTargets() { netsec::Configure(previous_); }

 private:
  bool previous_;
};

// The warning and error lines the logger writes during a test.
class CapturedLog {
 public:
  CapturedLog() {
    logging::Init("production", "info");
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
      cv_.notify_all();
    });
  }
  ~CapturedLog() { logging::SetSinkForTest(nullptr); }

  std::vector<nlohmann::json> WithMessage(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }
  // Waits until count lines with msg were written; the time the last of them arrived, or
  // nullopt after timeout.
  std::optional<std::chrono::steady_clock::time_point> WaitFor(const std::string& msg,
                                                               std::chrono::milliseconds timeout,
                                                               size_t count = 1) {
    std::unique_lock lock(mu_);
    bool seen = cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += l.value("msg", "") == msg ? 1 : 0;
      return n >= count;
    });
    if (!seen) return std::nullopt;
    return std::chrono::steady_clock::now();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
};

// A real embedded store in a temporary directory, sealing secrets as the server does.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dir_(fs::temp_directory_path() / ("dispatcher-test-" + RandomHex(6))) {
    fs::create_directories(dir_);
    store_ = store::bolt::NewBoltStore((dir_ / "state.db").string(),
                                       {store::bolt::WithSecretKey(std::string(40, 's'))});
  }
  ~DispatcherTest() override {
    store_->Close(Context::Background());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void AddChannel(std::string name, std::string type, models::Map config, bool enabled = true) {
    models::NotificationChannel c{.name = std::move(name),
                                  .type = std::move(type),
                                  .config = std::move(config),
                                  .enabled = enabled};
    store_->NotificationChannels().Create(Context::Background(), c);
  }

  static models::AlertNotification Firing() {
    models::AlertNotification n;
    n.id = ObjectID::New();
    n.ruleName = "High errors";
    n.collectorId = "c-1";
    n.collectorName = "edge-1";
    n.metric = "errorsPerSec";
    n.severity = "critical";
    n.status = "firing";
    n.message = "critical: errorsPerSec > 0.00 (current: 0.75) on edge-1";
    n.currentValue = 0.75;
    n.firedAt = Time::Now();
    return n;
  }

  fs::path dir_;
  std::unique_ptr<store::DataStore> store_;
};

// The channel's method and text headers, the JSON payload once per enabled webhook channel;
// e-mail channels, disabled channels and webhooks without a URL get nothing and no log line.
TEST_F(DispatcherTest, DeliversToEveryEnabledWebhook) {
  PrivateTargets allowed(true);
  CapturedLog log;
  LoopbackServer receiver([](const Seen&) { return Answer(204); });
  AddChannel("put hook", "webhook",
             {{"url", receiver.URL("/hooks/a")},
              {"method", "PUT"},
              {"headers", {{"x-api-key", "k1"}, {"X-Retries", 3}}}});
  AddChannel("post hook", "webhook", {{"url", receiver.URL("/hooks/b")}});
  AddChannel("mail", "email", {{"url", receiver.URL("/mail")}, {"smtpHost", "mx"}});
  AddChannel("off", "webhook", {{"url", receiver.URL("/off")}}, /*enabled=*/false);
  AddChannel("no url", "webhook", {{"method", "PUT"}});
  const size_t lines_before = log.Size();

  Dispatcher dispatcher(*store_);
  const models::AlertNotification n = Firing();
  dispatcher.Callback()(n);
  ASSERT_TRUE(receiver.WaitForRequests(2, 10s));
  dispatcher.Shutdown();

  std::vector<Seen> seen = receiver.requests();
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end(),
            [](const Seen& a, const Seen& b) { return a.target < b.target; });
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/hooks/a");
  EXPECT_TRUE(seen[0].HasHeader("X-Api-Key: k1")) << seen[0].head;
  EXPECT_FALSE(seen[0].HasHeaderNamed("X-Retries")) << seen[0].head;
  EXPECT_EQ(seen[1].method, "POST");
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.HasHeader("Content-Type: application/json")) << s.head;
    auto body = nlohmann::json::parse(s.body);
    EXPECT_EQ(body["alertId"], n.id.Hex());
    EXPECT_EQ(body["status"], "firing");
    EXPECT_EQ(body["resolvedAt"], nullptr);
    EXPECT_THAT(body["text"].get<std::string>(), StartsWith(":rotating_light: *firing* \u2014 "));
  }
  EXPECT_EQ(log.Size(), lines_before);  // no warning, and nothing about the e-mail channel
}

// A receiver that keeps failing gets the attempts with the pauses between them; the failure is
// logged once the pause after the last attempt is over, naming only scheme and host.
TEST_F(DispatcherTest, RetriesWithPausesThenLogsTheFailure) {
  PrivateTargets allowed(true);
  CapturedLog log;
  LoopbackServer receiver([](const Seen&) { return Answer(500); });
  AddChannel("failing", "webhook", {{"url", receiver.URL("/hooks/s3cr3t")}});
  Dispatcher dispatcher(*store_, {.waits = {100ms, 200ms, 300ms}});
  dispatcher.Dispatch(Firing());
  auto logged = log.WaitFor("Webhook delivery failed", 10s);
  ASSERT_TRUE(logged);
  dispatcher.Shutdown();

  auto at = receiver.arrivals();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 100ms);
  EXPECT_GE(at[2] - at[1], 200ms);
  EXPECT_GE(*logged - at[2], 300ms);
  auto failed = log.WithMessage("Webhook delivery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["channel"], "failing");
  EXPECT_EQ(failed[0]["error"], "webhook returned 500");
  EXPECT_EQ(failed[0]["level"], "WARN");
}

// A redirect onto a refused address is followed and its connection refused at dial time: the
// attempt fails with a transport error and is retried; a bad method fails at once.
TEST_F(DispatcherTest, TransportAndRequestErrors) {
  PrivateTargets restore(true);
  CapturedLog log;
  LoopbackServer target([](const Seen&) { return Answer(200); });
  LoopbackServer origin([&](const Seen&) {
    netsec::Configure(false);  // from here on loopback is refused, as a public host's redirect is
    return Answer(302, "Location: " + target.URL("/next") + "\r\n");
  });
  AddChannel("redirecting", "webhook", {{"url", origin.URL("/hook")}});
  // A public literal: the request fails before anything is dialled.
  AddChannel("bad method", "webhook",
             {{"url", "http://203.0.113.10/hook"}, {"method", "NOT VALID"}});
  Dispatcher dispatcher(*store_, {.waits = {10ms, 10ms, 10ms}});
  dispatcher.Dispatch(Firing());
  ASSERT_TRUE(log.WaitFor("Webhook delivery failed", 10s, 2));  // one line per delivery
  dispatcher.Shutdown();
  auto failed = log.WithMessage("Webhook delivery failed");
  ASSERT_EQ(failed.size(), 2u);
  std::map<std::string, std::string> by_channel;
  for (const auto& f : failed) by_channel[f["channel"]] = f["error"];
  EXPECT_EQ(by_channel["bad method"], "create request: net/http: invalid method \"NOT VALID\"");
  EXPECT_THAT(by_channel["redirecting"],
              StartsWith("request failed: Post \"" + origin.URL("") + "\": dial tcp 127.0.0.1:"));
  EXPECT_THAT(by_channel["redirecting"], HasSubstr("blocked connection to private/loopback"));
  EXPECT_EQ(origin.requests().size(), 1u);  // attempts 2 and 3 are refused before they connect
  EXPECT_EQ(target.requests().size(), 0u);
}

// A URL the guard refuses is not attempted at all.
TEST_F(DispatcherTest, RefusedURLIsNotAttempted) {
  PrivateTargets blocked(false);
  CapturedLog log;
  AddChannel("metadata", "webhook", {{"url", "http://169.254.169.254/latest"}});
  Dispatcher dispatcher(*store_, {.waits = {10ms}});
  dispatcher.Dispatch(Firing());
  ASSERT_TRUE(log.WaitFor("Webhook delivery failed", 10s));
  dispatcher.Shutdown();
  auto failed = log.WithMessage("Webhook delivery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "refusing webhook delivery: URL targets a private/loopback address "
            "(169.254.169.254); not allowed");
}

// Beyond the workers and the queue, deliveries are dropped with a warning that counts them;
// shutdown ends the pauses of waiting retries at once.
TEST_F(DispatcherTest, FullQueueDropsAndShutdownEndsWaits) {
  PrivateTargets allowed(true);
  CapturedLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer slow([released](const Seen&) {
    released.wait_for(30s);
    return Answer(503);
  });
  AddChannel("slow", "webhook", {{"url", slow.URL("/hook")}});
  Dispatcher dispatcher(*store_, {.workers = 2, .queue = 3, .waits = {1h, 1h, 1h}});
  for (int i = 0; i < 20; ++i) dispatcher.Dispatch(Firing());
  // Two in the workers' hands and three queued (fewer when the queue filled before the workers
  // took theirs); the rest is dropped.
  const size_t accepted = 20 - dispatcher.DroppedForTest();
  EXPECT_GE(accepted, 3u);
  EXPECT_LE(accepted, 5u);
  ASSERT_TRUE(slow.WaitForRequests(1, 10s));
  release.set_value();
  ASSERT_TRUE(slow.WaitForRequests(accepted, 10s));
  const auto start = std::chrono::steady_clock::now();
  dispatcher.Shutdown();  // the failed attempts' retries wait an hour each
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(slow.requests().size(), accepted);
  size_t reported = 0;
  for (const auto& w : log.WithMessage("Webhook delivery dropped: queue full")) {
    EXPECT_EQ(w["channel"], "slow");
    reported += w["dropped"].get<size_t>();
  }
  EXPECT_EQ(reported, 20 - accepted);
  EXPECT_TRUE(log.WithMessage("Webhook delivery failed").empty());
}

}  // namespace
}  // namespace dovretan::alerting
