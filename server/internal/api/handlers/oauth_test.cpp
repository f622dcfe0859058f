#include "server/internal/api/handlers/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "server/internal/store/testing/fake_store.h"

namespace dovretan::api::handlers {
namespace {

// A loopback port that takes connections and never answers.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
  }
  ~SilentEndpoint() { ::close(fd_); }
  // Blocks until a client connected; the connection is returned (close it to end that client's
  // wait).
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

struct Answer {
  int status;
  std::string error;
};

Answer Call(OAuthHandler& h, const std::string& body) {
  Request req;
  req.msg.body() = body;
  req.remote_addr = "127.0.0.1:50000";
  req.ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
  Response res;
  h.Callback(req, res);
  auto j = nlohmann::json::parse(res.body(), nullptr, false);
  return {static_cast<int>(res.result_int()), j.is_object() ? j.value("error", "") : res.body()};
}

// Exchanges beyond the limit are refused before they call out; a finished exchange frees its
// slot.
TEST(OAuthHandlerTest, ExchangesBeyondTheLimitAnswer503) {
  store::testing::FakeStore ds;
  SilentEndpoint endpoint;
  auth::JWKSValidator jwks("http://127.0.0.1:1", "client");
  auth::ClaimMapper mapper(ds, "viewer");
  OAuthHandler handler(ds, {.auth_mode = "external",
                            .jwks = &jwks,
                            .mapper = &mapper,
                            .client_id = "client",
                            .token_url = endpoint.url(),
                            .max_exchanges = 1});
  const std::string body = R"({"code":"c","code_verifier":"v","redirect_uri":"http://cb"})";

  auto first = std::async(std::launch::async, [&] { return Call(handler, body); });
  const int held = endpoint.Accept();  // the first exchange is waiting for its answer
  ASSERT_GE(held, 0);
  Answer refused = Call(handler, body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error, "Too many logins in progress; try again shortly");
  ::close(held);  // the provider hangs up
  Answer failed = first.get();
  EXPECT_EQ(failed.status, 401);
  EXPECT_EQ(failed.error, "Authorization code exchange failed");

  // The slot is free again: the next exchange reaches the endpoint.
  auto next = std::async(std::launch::async, [&] { return Call(handler, body); });
  const int again = endpoint.Accept();
  ASSERT_GE(again, 0);
  ::close(again);
  EXPECT_EQ(next.get().status, 401);
}

}  // namespace
}  // namespace dovretan::api::handlers
