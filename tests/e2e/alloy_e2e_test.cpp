// Grafana Alloy's remote configuration through the real server binary: an independent Connect
// client (npm @connectrpc/connect-node with code generated from our collector.proto), the exact
// requests Alloy sends, and the protocol's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/connect/gzip.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks the remote configuration service that Alloy polls, both through a Node client and through
// hand-built HTTP requests. The fixture seeds tokens and collectors in the store, starts the
// server and then writes published configuration files into its production clone. Tests fetch the
// rendered configuration, compare its hash, and go through refusals of bad callers, methods,
// encodings and oversized bodies. What the server recorded is read from the store only after
// Stop(), when the process has ended.
constexpr const char* kPath = "/collector.v1.CollectorService/";

// The environment variable wins over the path compiled in, so the test binary also works with a
// source tree in another place.
std::string SourceDir() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  return src ? src : DOVRETAN_SOURCE_DIR;
}

// GetConfigRequest{id} as protobuf bytes (field 1, a short text).
std::string GetConfigProto(const std::string& id, const std::string& hash = "") {
  std::string out;
  // A protobuf tag is the field number shifted left by 3 plus the wire type: field 1 with
  // length-delimited type 2 gives 0x0a. The length is written as a single byte, which is right
  // only up to 127; "alloy-1" becomes 0a 07 and its seven characters.
  out += '\x0a';
  out += static_cast<char>(id.size());
  out += id;
  if (!hash.empty()) {
    // Field 3, length-delimited: 3 * 8 + 2 = 0x1a. A SHA-256 in hex has 64 characters, so its
    // length fits in one byte too. An empty hash leaves the field out.
    out += '\x1a';
    out += static_cast<char>(hash.size());
    out += hash;
  }
  return out;
}

// Turns standard base64 into the unpadded URL form, which can stand in a query without escaping.
// The single byte 0xff, for example, goes from "/w==" to "_w".
std::string Base64URL(const std::string& bytes) {
  std::string b = Base64Encode(bytes);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// A server whose store holds collector tokens minted before it started, with a published tree
// for "alloy-1" written once it runs.
class AlloyE2E : public ::testing::Test {
 protected:
  // The order matters: the store is seeded before the server opens it, and the configuration trees
  // are written once the server has reported its start.
  void SetUp() override {
    WriteTestCerts(dir_.path());
    // Debug logs carry every request's method, path and status.
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_, .extra = "logging:\n  level: debug\n"}));
    fs::create_directories(dir_.path() / "data");
    WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
      // Each id stands for a different state. "alloy-1" has a token but no collector record until
      // it registers, "ghost" never gets a record, "dereg" has one that is deregistered, and
      // "polled" has one that is offline.
      for (const char* id : {"alloy-1", "ghost", "dereg", "polled"}) {
        tokens_[id] = st.OTLPTokens().Mint(ctx, id, Duration::zero());
      }
      models::Collector dereg;
      dereg.collectorId = "dereg";
      dereg.managementMode = "alloy-remotecfg";
      st.Collectors().Create(ctx, dereg);
      st.Collectors().Deregister(ctx, "dereg");
      // An Alloy collector the status monitor had marked offline five minutes ago.
      models::Collector polled;
      polled.collectorId = "polled";
      polled.managementMode = "alloy-remotecfg";
      polled.collectorType = "alloy";
      polled.status = "offline";
      polled.lastSeenAt = Time::Now() - std::chrono::minutes(5);
      st.Collectors().Create(ctx, polled);
    });
    server_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
    // "polled" needs a tree of its own as well, because its poll is expected to answer 200.
    for (const char* id : {"alloy-1", "polled"}) Publish(id);
  }

  // Lays out a published configuration for id in the production clone: OTLP in, OTLP out.
  void Publish(const std::string& id) {
    const fs::path c = dir_.path() / "repo/production/collectors" / id;
    WriteFile(c / "collector.yaml", "collectorId: " + id + "\n");
    // The id is 23 letters and a "1", 24 characters in all, and the file name repeats the
    // activation id given inside the file.
    WriteFile(c / "sources" / (std::string(23, 'c') + "1.yaml"),
              "sourceActivationId: " + std::string(23, 'c') +
                  "1\nsourceName: OTLP In\nsourceReceiverType: otlp\n"
                  "signalTypes: [logs, metrics, traces]\nconfigOverrides: {}\n");
    WriteFile(c / "destinations" / (std::string(23, 'd') + "1.yaml"),
              "destinationActivationId: " + std::string(23, 'd') +
                  "1\ndestinationName: Backend\ndestinationExporterType: otlp\n"
                  "configOverrides: {endpoint: \"otel.example:4317\"}\n");
  }

  // Runs the npm peer; returns its JSON answer.
  Json Peer(const std::string& token, const std::string& command, const std::string& extra = "") {
    // The peer must exit with 0 even when the server refuses the call: a refusal comes back as
    // JSON under "error". Its standard error is merged into the output, so a failure shows it, but
    // stray text there also breaks the parsing. The extra options go unquoted so that the shell
    // splits them into separate arguments.
    const fs::path peer = fs::path(SourceDir()) / "tests/peers/connect";
    std::string cmd = "node " + (peer / "client.mjs").string() +
                      " --base-url http://127.0.0.1:" + std::to_string(port_) + " --token '" +
                      token + "' --proto " +
                      (fs::path(SourceDir()) / "server/internal/proto/collector.proto").string() +
                      " " + extra + " " + command + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    Json j = Json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << out;
    return j;
  }
  bool PeerInstalled() {
    return fs::exists(fs::path(SourceDir()) / "tests/peers/connect/node_modules/@connectrpc");
  }

  HttpResponse Call(http::verb method, const std::string& target, const std::string& body = "",
                    std::map<std::string, std::string> headers = {},
                    const std::string& token = "") {
    // This overwrites an Authorization header given by the caller, and an empty token means
    // alloy-1's. A request without a token, or with another scheme, has to use Fetch directly.
    headers["Authorization"] = "Bearer " + (token.empty() ? tokens_["alloy-1"] : token);
    return Fetch(port_, method, kPath + target, headers, body);
  }

  void Stop() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << server_->Output();
  }

  // The directory is declared before server_, so it outlives the process object when the fixture
  // is destroyed.
  TempDir dir_;
  int port_ = FreePort();
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AlloyE2E, ConnectPeerRegistersFetchesAndUnregisters) {
  if (!PeerInstalled()) GTEST_SKIP() << "run npm ci in tests/peers/connect";
  // One peer run performs the whole sequence and returns the result of each step under its own
  // key, with "ok" for a success.
  Json run = Peer(tokens_["alloy-1"], "scenario", "--id alloy-1 --name edge-alloy");
  ASSERT_TRUE(run["register"].contains("ok")) << run.dump();
  const Json post = run["post"]["ok"];
  ASSERT_TRUE(post.is_object()) << run.dump();
  const std::string content = post["content"];
  EXPECT_TRUE(content.starts_with("// --- base.alloy ---\n")) << content;
  // The hash is the SHA-256 of exactly the content sent, so a client can check it by itself.
  EXPECT_EQ(post["hash"], Sha256Hex(content));
  EXPECT_EQ(post["notModified"], false);
  // Over GET with that hash: not modified, no content, the same hash.
  EXPECT_EQ(run["getSameHash"]["ok"],
            Json({{"content", ""}, {"hash", post["hash"]}, {"notModified", true}}));
  EXPECT_EQ(run["getNoHash"]["ok"]["content"], content);
  // The access log line of the last request may still be on its way when the peer has its answer.
  const std::string get_logged =
      R"("method":"GET","path":"/collector.v1.CollectorService/GetConfig","status":200)";
  // The wait only gives the log time to catch up. The comparison after it is exact, so a third
  // successful GET would fail the test too.
  WaitForCount(*server_, get_logged, 2, std::chrono::seconds(10));
  EXPECT_EQ(CountOf(server_->Output(), get_logged), 2u) << "useHttpGet sends GetConfig as GET";
  EXPECT_TRUE(run["unregister"].contains("ok")) << run.dump();
  // The token still answers after UnregisterCollector (Alloy sends it at every shutdown).
  EXPECT_EQ(run["afterUnregister"]["ok"]["notModified"], true) << run.dump();

  // A second start under a new name renames without a new registration event; JSON works too.
  Json again = Peer(tokens_["alloy-1"], "scenario", "--id alloy-1 --name renamed --json");
  // The hash is the same as in the first run, so a new name does not alter the rendered
  // configuration.
  EXPECT_EQ(again["post"]["ok"]["hash"], post["hash"]) << again.dump();

  // Refused callers, in Connect's error shape.
  const struct {
    // The first token is unknown, while the other two are recognised but belong to collectors that
    // are not enrolled. The messages keep these cases apart, although the code is the same for all
    // three.
    std::string token, message;
  } refused[] = {
      {"not-a-token", "OTLP ingest: invalid bearer token"},
      {tokens_["ghost"], "collector ghost is no longer enrolled"},
      {tokens_["dereg"], "collector dereg is no longer enrolled"},
  };
  for (const auto& r : refused) {
    Json j = Peer(r.token, "getconfig");
    // This is the client library's name for the code; on the wire it is the lower-case
    // "unauthenticated", as the raw requests in the other test show.
    EXPECT_EQ(j["error"]["codeName"], "Unauthenticated") << j.dump();
    EXPECT_EQ(j["error"]["message"], r.message) << j.dump();
  }

  Stop();
  WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
    models::Collector c = st.Collectors().Get(ctx, "alloy-1");
    EXPECT_EQ(c.name, "renamed");
    EXPECT_EQ(c.managementMode, "alloy-remotecfg");
    EXPECT_EQ(c.connectionProtocol, "remotecfg");
    EXPECT_FALSE(c.deregistered);
    // Comparing the whole map also rules out events of any other type. Two runs leave one
    // registration and two unregistrations, because the second run only renamed the collector.
    std::map<std::string, int> types;
    for (const auto& ev : st.CollectorEvents().FindByCollector(ctx, "alloy-1", 0)) {
      ++types[ev.type];
      if (ev.type == "remotecfg_registered") {
        // The event keeps the name from the first registration, although the collector itself is
        // called "renamed" by now.
        EXPECT_EQ(ev.metadata["name"], "edge-alloy");
        EXPECT_EQ(ev.metadata["attributes"], Json({{"env", "peer"}}));
      }
    }
    EXPECT_EQ(types, (std::map<std::string, int>{{"remotecfg_registered", 1},
                                                 {"remotecfg_unregistered", 2}}));
    EXPECT_EQ(st.OTLPTokens().Verify(ctx, tokens_["alloy-1"]), "alloy-1");
  });
}

TEST_F(AlloyE2E, AlloyRequestsAndRefusals) {
  // A protobuf message with only default values takes no bytes, so an empty body is a valid
  // request. The token alone tells the server which collector is registering.
  HttpResponse reg =
      Call(http::verb::post, "RegisterCollector", "", {{"Content-Type", "application/proto"}});
  ASSERT_EQ(reg.result_int(), 200u) << reg.body();
  EXPECT_EQ(reg.body(), "") << "the empty response";
  // The GET Alloy v1.7-v1.11 sends: keys in Go's alphabetical order, unpadded base64url.
  HttpResponse r = Call(http::verb::get,
                        "GetConfig?base64=1&connect=v1&encoding=proto&message=" +
                            Base64URL(GetConfigProto("alloy-1")),
                        "", {{"Accept-Encoding", "gzip"}, {"User-Agent", "Alloy/v1.9.0 (linux)"}});
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  EXPECT_EQ(r[http::field::content_type], "application/proto");
  // Accepting gzip does not oblige the server to use it, so both forms of the answer are read.
  std::string body = r[http::field::content_encoding] == "gzip"
                         ? connect::GzipDecompress(r.body(), 1 << 20)
                         : r.body();
  EXPECT_NE(body.find("// --- base.alloy ---"), std::string::npos);
  // JSON, keys in another order, the message as percent-encoded text.
  r = Call(http::verb::get, "GetConfig?message=" + PercentEncode(R"({"id":"alloy-1"})") +
                                "&encoding=json&connect=v1");
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  EXPECT_EQ(r[http::field::content_type], "application/json");
  Json j = Json::parse(r.body());
  EXPECT_EQ(j["hash"], Sha256Hex(j["content"].get<std::string>()));
  // What current Alloy sends: POST application/proto.
  r = Call(http::verb::post, "GetConfig", GetConfigProto("alloy-1", j["hash"]),
           {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "1"}});
  ASSERT_EQ(r.result_int(), 200u) << r.body();
  // 0x18 is the tag of field 3 with varint type 0 (3 * 8 + 0). A hash in hex cannot contain that
  // byte, so finding it means that the flag was written.
  EXPECT_NE(r.body().find('\x18'), std::string::npos) << "not_modified set";

  // A poll brings an offline collector back and refreshes its last contact.
  r = Call(http::verb::post, "GetConfig", "", {{"Content-Type", "application/proto"}},
           tokens_["polled"]);
  EXPECT_EQ(r.result_int(), 200u) << r.body();

  struct Row {
    std::string name;
    http::verb method;
    std::string target, body;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string code;  // Connect code, "" for plain HTTP refusals
  };
  const std::string msg = Base64URL(GetConfigProto("alloy-1"));
  // Each row is sent with alloy-1's valid token, so a refusal comes from the method, encoding,
  // compression or protocol version and not from authentication.
  const Row rows[] = {
      {"GET on RegisterCollector",
       http::verb::get,
       "RegisterCollector?encoding=proto&base64=1&message=",
       "",
       {},
       405,
       ""},
      {"GET on UnregisterCollector", http::verb::get, "UnregisterCollector", "", {}, 405, ""},
      {"GET with a message that is not percent-encoded text",
       http::verb::get,
       "GetConfig?encoding=json&message=%zz",
       "",
       {},
       400,
       "invalid_argument"},
      {"unknown content type",
       http::verb::post,
       "GetConfig",
       "x",
       {{"Content-Type", "text/plain"}},
       415,
       ""},
      {"unknown encoding",
       http::verb::get,
       "GetConfig?encoding=yaml&message=" + msg,
       "",
       {},
       415,
       ""},
      {"brotli",
       http::verb::post,
       "GetConfig",
       "x",
       {{"Content-Type", "application/proto"}, {"Content-Encoding", "br"}},
       501,
       "unimplemented"},
      {"protocol version 2",
       http::verb::post,
       "GetConfig",
       "",
       {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "2"}},
       400,
       "invalid_argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r = Call(row.method, row.target, row.body, row.headers);
    EXPECT_EQ(r.result_int(), row.status) << r.body();
    // HTTP requires a 405 answer to list the allowed methods.
    if (row.status == 405) {
      EXPECT_EQ(r[http::field::allow], "POST");
    }
    if (!row.code.empty()) {
      EXPECT_EQ(Json::parse(r.body())["code"], row.code) << r.body();
    }
  }

  // No token and a bad token: 401 in Connect's shape.
  for (const std::string auth : {"", "Bearer nope"}) {
    // Call() would always add a token, so these requests go out through Fetch.
    std::map<std::string, std::string> h = {{"Content-Type", "application/proto"}};
    if (!auth.empty()) h["Authorization"] = auth;
    r = Fetch(port_, http::verb::post, std::string(kPath) + "GetConfig", h, "");
    EXPECT_EQ(r.result_int(), 401u);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    EXPECT_EQ(Json::parse(r.body())["code"], "unauthenticated") << r.body();
  }

  // A gzip bomb (1 GiB of zeros in about 1 MiB) is refused and the server's memory stays flat.
  const std::string member = connect::GzipCompress(std::string(64 << 20, '\0'));
  std::string bomb;
  // Gzip members may simply follow one another, so 16 copies of a compressed 64 MiB block expand
  // to 1 GiB without the test having to hold that much.
  for (int i = 0; i < 16; ++i) bomb += member;
  // A peak never falls, so even a short spike while the request is handled shows in the
  // difference. Measuring just before the request leaves out what earlier ones used.
  const long before = PeakRSSKiB(server_->Pid());
  r = Call(http::verb::post, "GetConfig", bomb,
           {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.result_int(), 429u) << r.body();
  EXPECT_EQ(Json::parse(r.body())["code"], "resource_exhausted");
  const long after = PeakRSSKiB(server_->Pid());
  // The limit is 100 MiB, less than two of the sixteen expanded blocks.
  EXPECT_LT(after - before, 100 * 1024) << "peak RSS grew by " << (after - before) << " KiB";

  // Without a production clone nothing can be rendered.
  fs::rename(dir_.path() / "repo/production", dir_.path() / "repo/production.moved");
  // This has to come after every request that needs a rendered configuration, since the clone
  // stays moved away for the rest of the test.
  r = Call(http::verb::post, "GetConfig", "", {{"Content-Type", "application/proto"}});
  EXPECT_EQ(r.result_int(), 500u);
  j = Json::parse(r.body());
  EXPECT_EQ(j["code"], "internal");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("render config: ")) << r.body();

  Stop();
  WithStore(dir_.path(), [&](store::DataStore& st, const Context& ctx) {
    models::Collector c = st.Collectors().Get(ctx, "polled");
    // The record was seeded as offline and last seen five minutes earlier, and only the single
    // poll above came from this collector. An age under one minute therefore shows that the poll
    // refreshed it.
    EXPECT_EQ(c.status, "healthy");
    ASSERT_TRUE(c.lastSeenAt.has_value());
    EXPECT_LT(Time::Now() - *c.lastSeenAt, std::chrono::minutes(1));
  });
}

}  // namespace
}  // namespace dovretan::e2e
