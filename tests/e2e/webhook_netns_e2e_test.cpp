// Webhook targets on public addresses, through the real binary with private targets refused:
// the whole test process moves into a network and mount namespace of its own before any test
// runs, with a veth pair carrying documentation addresses (203.0.113.10, .11, .53), its own
// /etc/hosts (names of public and private addresses) and a resolver address that never answers.
// The server, the receivers and the test's own requests all live in that namespace; nothing
// reaches or changes the host's network or files. Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN);
// without it the tests are skipped.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/auth_support.h"
#include "tests/e2e/server_process.h"
#include "tests/e2e/webhook_support.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPublicA[] = "203.0.113.10";
constexpr char kPublicB[] = "203.0.113.11";
constexpr char kSilentResolver[] = "203.0.113.53";

// Why the namespace could not be made; empty once it was.
std::string g_unavailable = "namespace not set up";

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      g_unavailable = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_unavailable = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    files_ = std::make_unique<TempDir>();
    WriteFile(files_->path() / "hosts",
              "127.0.0.1 localhost\n"
              "10.0.0.5 internal.example.test\n" +
                  std::string(kPublicA) + " hooks.example.test\n" + kPublicB +
                  " other.example.test\n");
    WriteFile(files_->path() / "resolv.conf",
              "nameserver " + std::string(kSilentResolver) + "\noptions timeout:30 attempts:1\n");
    for (const char* name : {"hosts", "resolv.conf"}) {
      const std::string from = (files_->path() / name).string();
      const std::string to = std::string("/etc/") + name;
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        g_unavailable = "bind " + to + ": " + std::strerror(errno);
        return;
      }
    }
    const std::string setup =
        "ip link set lo up && ip link add wh0 type veth peer name wh1 && "
        "ip addr add " +
        std::string(kPublicA) + "/24 dev wh0 && ip addr add " + kPublicB +
        "/24 dev wh0 && ip addr add " + kSilentResolver +
        "/24 dev wh0 && ip link set wh0 up && ip link set wh1 up";
    if (std::system(setup.c_str()) != 0) {
      g_unavailable = "network set-up failed: " + setup;
      return;
    }
    // A resolver that takes every query and never answers.
    silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, kSilentResolver, &addr.sin_addr);
    if (silent_ < 0 || ::bind(silent_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      g_unavailable = std::string("silent resolver: ") + std::strerror(errno);
      return;
    }
    g_unavailable.clear();
  }
  void TearDown() override {
    if (silent_ >= 0) ::close(silent_);
    files_.reset();
  }

 private:
  std::unique_ptr<TempDir> files_;  // the namespace's hosts and resolv.conf
  int silent_ = -1;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }
std::string ErrorText(const HttpAnswer& a) {
  json b = Body(a);
  return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : a.body;
}

TEST(WebhookNetnsE2E, PublicTargetsRedirectsAndNames) {
  if (!g_unavailable.empty()) GTEST_SKIP() << g_unavailable;
  TempDir dir;
  const int port = FreePort();
  WriteTestCerts(dir.path());
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  ServerProcess server(dir.path(), {}, {{"DOVRETAN_TEST_HOOKS", "1"}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  Api api{port, LoginAsAdmin(dir.path(), port)};
  auto create = [&](const json& config) {
    return api.Call("POST", "/api/v1/notifications/channels",
                    json{{"name", "hook"}, {"type", "webhook"}, {"config", config}}.dump());
  };
  auto test_send = [&](const HttpAnswer& created) {
    return api.Call("POST", "/api/v1/notifications/channels/" +
                                Body(created)["data"]["_id"].get<std::string>() + "/test");
  };
  WebhookReceiver a(kPublicA);
  WebhookReceiver b(kPublicB);
  WebhookReceiver loopback("127.0.0.1");
  const json headers = {{"Authorization", "Bearer a-token"}, {"X-Api-Key", "k-1"}};

  // A public address is reached, by literal and by a name, by the test send and by a delivery.
  HttpAnswer literal = create({{"url", a.URL("/hooks/literal")}, {"headers", headers}});
  ASSERT_EQ(literal.status, 201) << literal.body;
  HttpAnswer sent = test_send(literal);
  EXPECT_EQ(sent.status, 200) << sent.body;
  const std::string named_url =
      "http://hooks.example.test:" + std::to_string(a.port()) + "/hooks/named";
  HttpAnswer named = create({{"url", named_url}});
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(test_send(named).status, 200);
  ASSERT_EQ(Fetch("POST",
                  "http://127.0.0.1:" + std::to_string(port) + "/api/internal/test/alert-dispatch",
                  {"Content-Type: application/json", "X-Internal-Secret: " + std::string(64, 'k')},
                  R"({"notification":{"ruleName":"r","status":"resolved","severity":"critical",
                      "message":"m","firedAt":"2025-03-01T12:00:00Z",
                      "resolvedAt":"2025-03-01T12:05:00Z"}})")
                .status,
            200);
  ASSERT_TRUE(a.WaitFor(4));
  json seen = a.Requests();
  ASSERT_EQ(seen.size(), 4u) << seen;
  EXPECT_EQ(seen[0]["url"], "/hooks/literal");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer a-token");
  EXPECT_EQ(seen[1]["headers"]["host"], "hooks.example.test:" + std::to_string(a.port()));
  int delivered = 0;
  for (size_t i = 2; i < 4; ++i) {
    json p = json::parse(seen[i]["body"].get<std::string>());
    EXPECT_EQ(p["status"], "resolved");
    EXPECT_EQ(p["text"], ":white_check_mark: *resolved* \u2014 m");
    EXPECT_EQ(p["resolvedAt"], "2025-03-01T12:05:00Z");
    delivered += p.contains("test") ? 0 : 1;
  }
  EXPECT_EQ(delivered, 2);

  // Names: a private address from the hosts file is refused; a resolver that never answers
  // ends the look-up after five seconds.
  HttpAnswer internal = create({{"url", "http://internal.example.test/h"}});
  EXPECT_EQ(internal.status, 400);
  EXPECT_EQ(ErrorText(internal),
            "invalid webhook url: host \"internal.example.test\" resolves to a private/loopback "
            "address (10.0.0.5); not allowed");
  const auto lookup_start = std::chrono::steady_clock::now();
  HttpAnswer slow = create({{"url", "http://slow.example.test/h"}});
  const auto lookup_took = std::chrono::steady_clock::now() - lookup_start;
  EXPECT_EQ(slow.status, 400);
  EXPECT_EQ(ErrorText(slow),
            "invalid webhook url: cannot resolve host \"slow.example.test\": lookup "
            "slow.example.test: i/o timeout");
  EXPECT_GE(lookup_took, std::chrono::milliseconds(4500));
  EXPECT_LT(lookup_took, std::chrono::seconds(15));

  // A redirect to loopback is followed and refused at dial time; the listener gets nothing.
  HttpAnswer to_loopback =
      create({{"url", a.URL("/redirect/307?to=" + loopback.URL("/stolen"))}, {"headers", headers}});
  ASSERT_EQ(to_loopback.status, 201) << to_loopback.body;
  HttpAnswer refused = test_send(to_loopback);
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(ErrorText(refused),
              StartsWith("Webhook delivery failed: Post \"http://127.0.0.1:" +
                         std::to_string(loopback.port()) + "\": dial tcp 127.0.0.1:"));
  EXPECT_THAT(ErrorText(refused),
              HasSubstr("blocked connection to private/loopback address 127.0.0.1"));
  EXPECT_EQ(loopback.Requests().size(), 0u);

  // A redirect to another public host arrives there without the channel's headers.
  HttpAnswer cross =
      create({{"url", a.URL("/redirect/307?to=" + b.URL("/landed"))},
              {"headers",
               {{"Authorization", "Bearer a-token"}, {"X-Api-Key", "k-1"}, {"X-Team", "ops"}}}});
  ASSERT_EQ(cross.status, 201) << cross.body;
  HttpAnswer crossed = test_send(cross);
  EXPECT_EQ(crossed.status, 200) << crossed.body;
  json landed = b.Requests();
  ASSERT_EQ(landed.size(), 1u) << landed;
  EXPECT_EQ(landed[0]["url"], "/landed");
  EXPECT_EQ(landed[0]["method"], "POST");
  for (const char* name : {"authorization", "x-api-key", "x-team", "cookie"}) {
    EXPECT_FALSE(landed[0]["headers"].contains(name)) << name << " " << landed[0]["headers"];
  }
  EXPECT_EQ(landed[0]["headers"]["content-type"], "application/json");
  json first_hop = a.Requests().back();
  EXPECT_EQ(first_hop["headers"]["x-team"], "ops");  // the first host got them
}

}  // namespace
}  // namespace dovretan::e2e
