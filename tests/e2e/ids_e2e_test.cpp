// Collector ids from outside through the real binary: one table of ids that must never become a
// directory or a record, refused alike on the agent channel (TLS and plain listener), by OpAMP
// enrollment and by the REST routes, with nothing written for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/hash.h"
#include "server/internal/proto/opamp.pb.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/http_client.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using ::grpc::StatusCode;
using nlohmann::json;

struct BadID {
  std::string name;
  std::string id;
  bool json_text = true;  // can travel in a JSON text (valid UTF-8)
};

const std::vector<BadID>& BadIDs() {
  static const std::vector<BadID> kIDs = {
      {"leading space", " lead"},
      {"leading dot", ".hidden"},
      {"leading dash", "-dash"},
      {"inner space", "in side"},
      {"tab", "tab\tx"},
      {"no-break space", "nb\u00a0sp"},
      {"right-to-left override", "gpj\u202eexe"},
      {"left-to-right mark", "a\u200eb"},
      {"invalid UTF-8",
       "bad\xff"
       "utf8",
       false},
      {"truncated UTF-8", "cut\xe2\x82", false},
  };
  return kIDs;
}

std::string OpAMPHello() {
  ::opamp::proto::v1::AgentToServer m;
  m.set_instance_uid(std::string(16, '\x07'));
  m.set_sequence_num(1);
  m.set_capabilities(0x3);
  std::string out;
  m.SerializeToString(&out);
  return out;
}

TEST(IDsE2E, RefusedAlikeOnTheAgentChannelOpAMPAndREST) {
  TempDir dir;
  const int http_port = FreePort();
  const int grpc_port = PrepareAgentServer(dir.path(), {.port = http_port, .insecure_proxy = true});
  // One enrollment token per id, as a token stored before ids were checked this strictly.
  std::vector<std::string> tokens;
  fs::create_directories(dir.path() / "data");
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    for (const auto& b : BadIDs()) {
      if (!b.json_text) {
        tokens.emplace_back();
        continue;
      }
      models::EnrollmentToken t;
      t.token = "tok-" + RandomHex(8);
      t.label = b.name;
      t.collectorId = b.id;
      t.expiresAt = Time::Now() + std::chrono::hours(1);
      t.createdAt = t.updatedAt = Time::Now();
      st.EnrollmentTokens().Create(ctx, t);
      tokens.push_back(t.token);
    }
  });
  {
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    const auto tls = agentsim::TestPKI::Shared().ClientTLS("agent-ok");
    Api api{http_port, LoginAsAdmin(dir.path().string(), http_port)};
    ASSERT_FALSE(api.bearer.empty());
    const std::string hello = OpAMPHello();
    for (size_t i = 0; i < BadIDs().size(); ++i) {
      const BadID& b = BadIDs()[i];
      SCOPED_TRACE(b.name);
      // The agent channel: both listeners end the stream before anything is stored.
      for (bool use_tls : {true, false}) {
        auto agent = use_tls ? TLSAgent(grpc_port, tls) : PlainAgent(grpc_port);
        agent->Register(b.id, "host-bad");
        auto st = agent->WaitDone(std::chrono::seconds(30));
        ASSERT_TRUE(st.has_value()) << (use_tls ? "tls" : "plain") << ": stream stays open";
        // An id that is not UTF-8 makes no valid message at all; the others reach the check.
        if (b.json_text) {
          EXPECT_EQ(st->error_code(), StatusCode::INVALID_ARGUMENT)
              << (use_tls ? "tls: " : "plain: ") << st->error_message();
        }
      }
      // OpAMP: the token that names the id admits nobody. (The store keeps texts as UTF-8, so
      // no stored token can name an id that is not.)
      if (b.json_text) {
        HttpResponse polled = Fetch(
            http_port, http::verb::post, "/v1/opamp",
            {{"Authorization", "Bearer " + tokens[i]}, {"Content-Type", "application/x-protobuf"}},
            hello);
        EXPECT_EQ(polled.result_int(), 401) << polled.body();
      }
      // REST: in a path and in bodies.
      const std::string path = "/api/v1/collectors/" + PercentEncode(b.id);
      HttpAnswer patched =
          api.Call("PATCH", path, R"({"name":"renamed","environment":"","tags":[]})");
      EXPECT_EQ(patched.status, 400) << patched.body;
      HttpAnswer reapplied = api.Call("POST", path + "/config/reapply");
      EXPECT_EQ(reapplied.status, 400) << reapplied.body;
      if (b.json_text) {
        HttpAnswer created = api.Call("POST", "/api/v1/collectors",
                                      json{{"name", "x"}, {"collectorId", b.id}}.dump());
        EXPECT_EQ(created.status, 400) << created.body;
        HttpAnswer token = api.Call("POST", "/api/v1/enrollment-tokens",
                                    json{{"label", "x"}, {"collectorId", b.id}}.dump());
        EXPECT_EQ(token.status, 400) << token.body;
      }
    }
    // A sound id still passes everywhere.
    auto ok = TLSAgent(grpc_port, tls);
    ok->Register("agent-ok");
    EXPECT_EQ(ok->Close().error_code(), StatusCode::OK);
    auto plain = PlainAgent(grpc_port);
    plain->Register("plain-ok.1_x");
    EXPECT_EQ(plain->Close().error_code(), StatusCode::OK);
    HttpAnswer created =
        api.Call("POST", "/api/v1/collectors", R"({"name":"rest","collectorId":"rest-ok"})");
    EXPECT_EQ(created.status, 201) << created.body;
    server.Signal(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Output();
  }
  // Nothing was made for any refused id: no record, no directory, no token used.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    std::set<std::string> ids;
    for (const auto& c : st.Collectors().List(ctx, {})) ids.insert(c.collectorId);
    EXPECT_EQ(ids, (std::set<std::string>{"agent-ok", "plain-ok.1_x", "rest-ok"}));
    for (const auto& t : st.EnrollmentTokens().List(ctx)) {
      EXPECT_FALSE(t.used) << t.label;
    }
  });
  for (const auto& b : BadIDs()) {
    EXPECT_FALSE(fs::exists(dir.path() / "repo/working/collectors" / b.id)) << b.name;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / "repo/working/collectors", ec)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "agent-ok" || name == "plain-ok.1_x" || name == "rest-ok") << name;
  }
}

}  // namespace
}  // namespace dovretan::e2e
