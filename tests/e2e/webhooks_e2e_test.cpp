// Notification channels and webhook delivery through the real binary, with receivers on
// loopback (the node receiver of tests/peers/webhook): the outbound-address guard's refusals,
// the test send with the channel's method and headers, masked secrets that stay sealed in the
// store file, retries with their pauses, and a delivery storm against a slow receiver.
// Deliveries are started through the internal API's test hook (DOVRETAN_TEST_HOOKS=1), which
// hands notifications to the dispatcher as the alert evaluator does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/webhook_support.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
const std::string kSecret = std::string(64, 'k');
const std::string kMask = "••••••••";

json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
std::string ErrorText(const HttpAnswer& a) {
  json b = Body(a);
  return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : a.body;
}

// A running server with its own directory, logged in as the administrator.
class Site {
 public:
  explicit Site(bool allow_private) : port_(FreePort()) {
    WriteTestCerts(dir_.path());
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(),
                           {.port = port_,
                            .secret = kSecret,
                            .extra = std::string("security:\n  allowPrivateWebhookTargets: ") +
                                     (allow_private ? "true" : "false") + "\n"}));
    server_ = std::make_unique<ServerProcess>(
        dir_.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"DOVRETAN_TEST_HOOKS", "1"}});
    if (!server_->WaitForOutput("Dovretan Server started")) {
      ADD_FAILURE() << server_->Output();
      return;
    }
    api_ = {port_, LoginAsAdmin(dir_.path(), port_)};
  }

  const Api& api() const { return api_; }
  ServerProcess& server() { return *server_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  HttpAnswer Create(const json& channel) const {
    return api_.Call("POST", "/api/v1/notifications/channels", channel.dump());
  }
  // Creates a channel; its id.
  std::string CreateOk(const json& channel) const {
    HttpAnswer a = Create(channel);
    EXPECT_EQ(a.status, 201) << a.body;
    return Body(a)["data"].value("_id", "");
  }
  HttpAnswer Test(const std::string& id) const {
    return api_.Call("POST", "/api/v1/notifications/channels/" + id + "/test");
  }
  // Hands a firing notification `count` times to the dispatcher.
  HttpAnswer Dispatch(int count) const {
    json n = {{"_id", "65f0a1b2c3d4e5f601234567"},
              {"ruleName", "High errors"},
              {"collectorId", "c-1"},
              {"collectorName", "edge-1"},
              {"metric", "errorsPerSec"},
              {"severity", "critical"},
              {"status", "firing"},
              {"message", "critical: errorsPerSec > 0.00 (current: 0.75) on edge-1"},
              {"currentValue", 0.75},
              {"firedAt", "2025-03-01T12:00:00Z"}};
    return Fetch("POST",
                 "http://127.0.0.1:" + std::to_string(port_) + "/api/internal/test/alert-dispatch",
                 {"Content-Type: application/json", "X-Internal-Secret: " + kSecret},
                 json{{"notification", n}, {"count", count}}.dump());
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ServerProcess> server_;
  Api api_;
};

// Flag off: the refused ranges, as literals, with the guard's own text.
TEST(WebhooksE2E, GuardRefusesChannelTargets) {
  Site site(/*allow_private=*/false);
  struct Row {
    std::string url;
    std::string shown;  // the address the refusal names
  } rows[] = {
      {"http://10.0.0.5/h", "10.0.0.5"},    {"http://169.254.169.254/", "169.254.169.254"},
      {"http://[fec0::1]/", "fec0::1"},     {"http://[64:ff9b::7f00:1]/", "64:ff9b::7f00:1"},
      {"http://0.1.2.3/", "0.1.2.3"},       {"http://198.18.0.1/", "198.18.0.1"},
      {"http://127.0.0.1:9/", "127.0.0.1"},
  };
  for (const Row& row : rows) {
    HttpAnswer a =
        site.Create({{"name", "hook"}, {"type", "webhook"}, {"config", {{"url", row.url}}}});
    EXPECT_EQ(a.status, 400) << row.url;
    EXPECT_EQ(ErrorText(a), "invalid webhook url: URL targets a private/loopback address (" +
                                row.shown + "); not allowed")
        << row.url;
  }
  HttpAnswer ftp = site.Create(
      {{"name", "hook"}, {"type", "webhook"}, {"config", {{"url", "ftp://a.example/"}}}});
  EXPECT_EQ(ErrorText(ftp), "invalid webhook url: URL scheme must be http or https, got \"ftp\"");
  HttpAnswer list = site.api().Call("GET", "/api/v1/notifications/channels");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Body(list)["count"], 0);
}

// Flag on: private targets open, metadata and link-local stay refused; the test send carries the
// test payload with the channel's method and headers; secrets are masked in answers, kept when
// the masks come back, and never written in clear to the store file.
TEST(WebhooksE2E, ChannelsTestSendAndMaskedSecrets) {
  Site site(/*allow_private=*/true);
  WebhookReceiver receiver;

  for (const char* url :
       {"http://169.254.169.254/", "http://[fd00:ec2::254]/", "http://[fe80::1]/"}) {
    HttpAnswer a = site.Create({{"name", "meta"}, {"type", "webhook"}, {"config", {{"url", url}}}});
    EXPECT_EQ(a.status, 400) << url;
    EXPECT_THAT(ErrorText(a), StartsWith("invalid webhook url: URL targets a private/loopback"));
  }
  EXPECT_EQ(
      site.Create(
              {{"name", "lan"}, {"type", "webhook"}, {"config", {{"url", "http://10.0.0.5/h"}}}})
          .status,
      201);
  // Bad input, each with its own text.
  struct Bad {
    json body;
    int status;
    std::string error;
  } bad[] = {
      {{{"name", ""}, {"type", "webhook"}, {"config", json::object()}}, 400, "name is required"},
      {{{"name", "x"}, {"type", "Webhook"}, {"config", json::object()}},
       400,
       "type must be 'webhook' or 'email'"},
      {{{"name", "x"}, {"type", "email"}, {"config", nullptr}}, 400, "config is required"},
      {{{"name", "x"}, {"type", "webhook"}, {"config", json::object()}},
       400,
       "config.url is required for webhook channels"},
      {{{"name", "x"},
        {"type", "webhook"},
        {"config", {{"url", receiver.URL("/h")}, {"headers", {{"X-A", "a\r\nInjected: 1"}}}}}},
       400,
       "config.headers: header names and values may not hold CR, LF or NUL"},
  };
  for (const Bad& b : bad) {
    HttpAnswer a = site.Create(b.body);
    EXPECT_EQ(a.status, b.status) << b.body;
    EXPECT_EQ(ErrorText(a), b.error) << b.body;
  }

  const std::string secret_path = "/hooks/T0/s3cr3t-path";
  const std::string secret_header = "Bearer s3cr3t-header";
  const std::string id = site.CreateOk(
      {{"name", "ops"},
       {"type", "webhook"},
       {"config",
        {{"url", receiver.URL(secret_path)},
         {"method", "PUT"},
         {"headers", {{"authorization", secret_header}, {"X-Team", "ops"}, {"X-Num", 5}}}}}});
  // The answers mask the path and the header values.
  HttpAnswer got = site.api().Call("GET", "/api/v1/notifications/channels/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  json shown = Body(got)["data"];
  EXPECT_EQ(shown["config"]["url"],
            "http://127.0.0.1:" + std::to_string(receiver.port()) + "/" + kMask);
  EXPECT_EQ(shown["config"]["headers"]["authorization"], kMask);
  EXPECT_EQ(shown["config"]["headers"]["X-Team"], kMask);
  EXPECT_EQ(shown["config"]["headers"]["X-Num"], 5);
  EXPECT_EQ(shown["enabled"], true);
  HttpAnswer list = site.api().Call("GET", "/api/v1/notifications/channels");
  EXPECT_EQ(list.body.find("s3cr3t"), std::string::npos) << list.body;
  EXPECT_EQ(Body(list)["count"], 2);

  // A PUT that sends the answer back (renamed) keeps the stored URL and headers.
  json update = {{"name", "ops (renamed)"}, {"config", shown["config"]}};
  HttpAnswer put = site.api().Call("PUT", "/api/v1/notifications/channels/" + id, update.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["data"]["name"], "ops (renamed)");

  HttpAnswer sent = site.Test(id);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Body(sent),
            (json{{"success", true}, {"status", "delivered"}, {"channel", "ops (renamed)"}}));
  json seen = receiver.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "PUT");
  EXPECT_EQ(seen[0]["url"], secret_path);
  EXPECT_EQ(seen[0]["headers"]["authorization"], secret_header);
  EXPECT_EQ(seen[0]["headers"]["x-team"], "ops");
  EXPECT_FALSE(seen[0]["headers"].contains("x-num"));
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  json payload = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(payload.size(), 11u) << payload;
  EXPECT_EQ(payload["test"], true);
  EXPECT_EQ(payload["alertId"], "test");
  EXPECT_EQ(payload["ruleName"], "Test Alert");
  EXPECT_EQ(payload["collectorName"], "test-collector");
  EXPECT_EQ(payload["metric"], "throughput");
  EXPECT_EQ(payload["severity"], "info");
  EXPECT_EQ(payload["status"], "firing");
  EXPECT_EQ(payload["currentValue"], 0);
  EXPECT_EQ(payload["threshold"], 100);
  EXPECT_EQ(payload["message"], "This is a test notification from Dovretan");
  EXPECT_TRUE(payload["firedAt"].is_string());

  // A receiver answering 404; an e-mail channel; an unknown id.
  const std::string missing = site.CreateOk({{"name", "gone"},
                                             {"type", "webhook"},
                                             {"config", {{"url", receiver.URL("/status/404/x")}}}});
  HttpAnswer not_found = site.Test(missing);
  EXPECT_EQ(not_found.status, 502);
  EXPECT_EQ(ErrorText(not_found), "Webhook delivery failed: webhook returned 404");
  const std::string mail =
      site.CreateOk({{"name", "mail"},
                     {"type", "email"},
                     {"config", {{"smtpHost", "mx"}, {"password", "mail-s3cr3t"}}}});
  HttpAnswer mail_test = site.Test(mail);
  EXPECT_EQ(mail_test.status, 400);
  EXPECT_EQ(ErrorText(mail_test), "Test not supported for channel type: email");
  HttpAnswer mail_got = site.api().Call("GET", "/api/v1/notifications/channels/" + mail);
  EXPECT_EQ(Body(mail_got)["data"]["config"]["password"], kMask);
  EXPECT_EQ(site.Test("65f0a1b2c3d4e5f601234567").status, 404);
  HttpAnswer del = site.api().Call("DELETE", "/api/v1/notifications/channels/" + missing);
  EXPECT_EQ(Body(del), (json{{"success", true}, {"deleted", true}, {"id", missing}}));
  EXPECT_EQ(site.api().Call("DELETE", "/api/v1/notifications/channels/" + missing).status, 404);

  // The store holds none of the secrets in clear.
  site.server().Signal(SIGTERM);
  EXPECT_EQ(site.server().Wait(), 0);
  const std::string file = StoredText(DOVRETAN_SOURCE_DIR, site.path(), "notificationchannels");
  EXPECT_NE(file.find("ops (renamed)"), std::string::npos);  // names are stored as they are
  for (const std::string& secret :
       {std::string("s3cr3t-path"), std::string("s3cr3t-header"), std::string("mail-s3cr3t")}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
}

// A receiver answering 500: three attempts, 2 and 4 seconds apart, the failure logged 6 seconds
// after the third, naming only scheme and host.
TEST(WebhooksE2E, ThreeAttemptsAtTheirIntervals) {
  Site site(/*allow_private=*/true);
  WebhookReceiver receiver;
  site.CreateOk({{"name", "failing"},
                 {"type", "webhook"},
                 {"config", {{"url", receiver.URL("/status/500/s3cr3t-path?token=s3cr3t")}}}});
  ASSERT_EQ(site.Dispatch(1).status, 200);
  ASSERT_TRUE(receiver.WaitFor(3));
  const auto third_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(site.server().WaitForOutput("Webhook delivery failed")) << site.server().Output();
  const auto failure_logged = std::chrono::steady_clock::now();
  EXPECT_GE(failure_logged - third_seen, std::chrono::milliseconds(5500));
  json seen = receiver.Requests();
  ASSERT_EQ(seen.size(), 3u) << seen;
  const int64_t first = seen[0]["ms"], second = seen[1]["ms"], third = seen[2]["ms"];
  EXPECT_NEAR(second - first, 2000, 500);
  EXPECT_NEAR(third - second, 4000, 500);
  for (const json& r : seen) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
  }
  json payload = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(payload["text"],
            ":rotating_light: *firing* \u2014 " + payload["message"].get<std::string>());
  EXPECT_EQ(payload["alertId"], "65f0a1b2c3d4e5f601234567");
  EXPECT_EQ(payload["resolvedAt"], nullptr);
  const std::string out = site.server().Output();
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("\"channel\":\"failing\",\"error\":\"webhook returned 500\""));
}

// The "dropped" counts of the server's queue-full warnings, summed.
size_t DroppedCount(const std::string& output) {
  size_t dropped = 0;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    json line = json::parse(output.substr(start, nl - start), nullptr, false);
    start = nl == std::string::npos ? output.size() : nl + 1;
    if (line.is_object() && line.value("msg", "") == "Webhook delivery dropped: queue full") {
      dropped += line.value("dropped", size_t{0});
    }
  }
  return dropped;
}

// 5,000 deliveries to a receiver that holds every answer: the eight workers and the queue of a
// thousand take what they can, the rest is dropped with warnings that count it, and the server's
// threads stay as many as before.
TEST(WebhooksE2E, StormKeepsThreadsBounded) {
  Site site(/*allow_private=*/true);
  WebhookReceiver receiver;
  site.CreateOk(
      {{"name", "slow"}, {"type", "webhook"}, {"config", {{"url", receiver.URL("/hold/x")}}}});
  const int before = ThreadCount(site.server().Pid());
  ASSERT_GT(before, 0);
  HttpAnswer storm = site.Dispatch(5000);
  ASSERT_EQ(storm.status, 200) << storm.body;
  // Eight in the workers' hands and up to a thousand queued (the workers may take their eight
  // only once the queue is full); the rest is dropped.
  const size_t dropped = Body(storm)["data"]["dropped"];
  EXPECT_GE(dropped, 5000u - 1008u);
  EXPECT_LE(dropped, 5000u - 1000u);
  const size_t accepted = 5000 - dropped;
  ASSERT_TRUE(receiver.WaitFor(8, 8));
  EXPECT_EQ(receiver.Held(), 8);
  const int during = ThreadCount(site.server().Pid());
  // A few transient threads of the HTTP server and libcurl at most; never one per delivery.
  EXPECT_LE(during, before + 8) << "threads before " << before;
  ASSERT_TRUE(site.server().WaitForOutput("Webhook delivery dropped: queue full"));
  receiver.Release();
  ASSERT_TRUE(receiver.WaitFor(static_cast<int>(accepted)));
  EXPECT_LE(ThreadCount(site.server().Pid()), before + 8);
  // The warnings count every dropped delivery (the last count is flushed at shutdown at the
  // latest).
  site.server().Signal(SIGTERM);
  EXPECT_EQ(site.server().Wait(), 0);
  EXPECT_EQ(DroppedCount(site.server().Output()), dropped);
  EXPECT_EQ(receiver.Requests().size(), accepted);
}

}  // namespace
}  // namespace dovretan::e2e
