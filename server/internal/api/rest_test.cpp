/*
 * Runs the REST layer end to end: sample operations are registered on a router, a live server
 * answers real requests, and the tests compare status codes, headers and exact response bytes. The
 * same registrations also fill the shared REST config, from which the merged OpenAPI document is
 * built and checked without a request being sent. Registration comes before the server starts, and
 * the server is torn down before the router it looks routes up in. The tests after the fixture's
 * own call the error, merge, nesting, URL and dump helpers directly, with no server running.
 */
#include "server/internal/api/rest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/internal/api/server.h"
#include "server/internal/api/test_client.h"

namespace dovretan::api {

// The probe group: one record in, one record out, parameters of both kinds.
struct ProbeBody {
  std::string name;
  // The 32-bit type sets the accepted range: a body with size 3000000000 is refused with 422
  // because it exceeds 2147483647.
  int32_t size = 0;
  // Being optional makes the property both omissible and nullable: the schema lists its type as
  // string or null and leaves it out of the required names.
  std::optional<std::string> note;
  std::vector<std::string> tags;
};
struct Probe {
  ObjectID id;
  std::string name;
  int32_t size = 0;
  std::string collectorId;
  // Echoes the query parameter, so a response shows whether the sent value (7) or the default (50)
  // reached the handler.
  int64_t limit = 0;
};
struct CreateProbeInput {
  std::string collectorId;
  int64_t limit = 0;
  // Filled from the request body, while the two members above come from the parameters listed in
  // InputParams.
  ProbeBody body;
};
struct GetProbeInput {
  std::string collectorId;
  std::string probeId;
};

}  // namespace dovretan::api

namespace dovretan::models {
// A specialization has to be declared in the namespace of its template and before the first use
// that would instantiate it, so the api namespace is closed here and reopened below.
template <>
struct Schema<api::ProbeBody> {
  using R = api::ProbeBody;
  static constexpr std::string_view kName = "ProbeBody";
  // Field order is visible outside: missing or wrong properties are reported in this order, name
  // before size. Required names are those that are neither optional nor marked kOmitEmpty, which
  // leaves name and size.
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("size", &R::size), F("note", &R::note),
                      F("tags", &R::tags, kOmitEmpty));
};
template <>
struct Schema<api::Probe> {
  using R = api::Probe;
  // Clients see this name in the "$schema" URL and the Link header (/api/v1/Probe.json) and in the
  // document's component references.
  static constexpr std::string_view kName = "Probe";
  // The JSON response writes the members in this order, after the "$schema" member that is put in
  // front, and the byte comparison below depends on it.
  static constexpr auto kFields =
      std::make_tuple(F("_id", &R::id), F("name", &R::name), F("size", &R::size),
                      F("collectorId", &R::collectorId), F("limit", &R::limit));
};
}  // namespace dovretan::models

namespace dovretan::api {
template <>
struct InputParams<CreateProbeInput> {
  // The default is given as text but converted to the member's type: the document shows the number
  // 50. The path parameter comes first, so limit is found at index 1 of the documented parameters.
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &CreateProbeInput::collectorId),
                      QueryParam("limit", &CreateProbeInput::limit, "50"));
};
template <>
struct InputParams<GetProbeInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("collectorId", &GetProbeInput::collectorId),
                      PathParam("probeId", &GetProbeInput::probeId));
};

namespace {

using testing::Client;

// Used by the fixture and by the dump test. The three operations cover a decorated answer with a
// body, a handler that fails, and plain JSON without declared security.
void RegisterProbeOperations(RestAPI& api) {
  // The limit of 1024 bytes is small enough for a declared length of 5000 to be refused, yet
  // leaves room for the 209-byte nesting case to reach the parser.
  Register<CreateProbeInput, Probe>(api,
                                    {.method = http::verb::post,
                                     .path = "/collectors/{collectorId}/probes",
                                     .operation_id = "create-probe",
                                     .summary = "Create a probe",
                                     .tags = {"Probes"},
                                     .status = 201,
                                     .body_limit = 1024},
                                    [](Request&, CreateProbeInput& in) {
                                      // The fixed id makes the response predictable, so the test
                                      // can compare the whole body.
                                      return Probe{
                                          .id = ObjectID::FromHex("0123456789abcdef01234567"),
                                          .name = in.body.name,
                                          .size = in.body.size,
                                          .collectorId = in.collectorId,
                                          .limit = in.limit};
                                    });
  Register<GetProbeInput, Probe>(api,
                                 {.method = http::verb::get,
                                  .path = "/collectors/{collectorId}/probes/{probeId}",
                                  .operation_id = "get-probe",
                                  .summary = "Get a probe",
                                  .tags = {"Probes"}},
                                 [](Request&, GetProbeInput& in) -> Probe {
                                   // The detail is joined to the message with a colon: for probeId
                                   // p9 the client reads "probe not found: store: no record p9".
                                   throw NewError(404, "probe not found",
                                                  {"store: no record " + in.probeId});
                                 });
  // An empty security list differs from leaving the member out: here the document gets "security":
  // [], while create-probe, which names none, gets the bearerAuth default.
  Register<NoInput, Json>(api,
                          {.method = http::verb::get,
                           .path = "/probes/summary",
                           .operation_id = "probe-summary",
                           .security = std::vector<std::string>{}},
                          [](Request&, NoInput&) {
                            return Json{{"b", 1}, {"a", "<x>"}};
                          });
}

class ProbeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = NewRestConfig();
    root_ = std::make_shared<Router>();
    // Matches the document's server URL, so operations below it are documented by their path
    // within the group, without this prefix.
    auto v1 = root_->Route("/api/v1");
    auto group = v1->Group();
    RegisterProbeOperations(*RegisterGroupAPI(group, config_));
    ServerOptions options;
    // The hook does not own the router. It uses the result of lock() directly, so root_ must stay
    // set for as long as the server can call it.
    std::weak_ptr<Router> weak = root_;
    // The server asks for the route's limits before it reads a body, which the early 413 answer
    // depends on.
    options.admission = [weak](const Request& req) {
      return weak.lock()->Lookup(req.Method(), req.path);
    };
    server_ = std::make_unique<Server>(root_->AsHandler(), options);
    server_->Start();
  }
  // The server goes first, while root_ is still held, because its admission hook locks that
  // router.
  void TearDown() override { server_.reset(); }

  RestConfig config_;
  std::shared_ptr<Router> root_;
  std::unique_ptr<Server> server_;
};

// Shows that a "$schema" member sent by the client is accepted although the body schema allows no
// additional properties, and that an explicit null is valid for an optional field.
TEST_F(ProbeServer, CreatedAnswerIsDecorated) {
  Client c(server_->Port());
  auto res = c.Do(http::verb::post, "/api/v1/collectors/c-1/probes?limit=7",
                  R"({"name":"p","size":3,"note":null,"tags":["a"],"$schema":"ignored"})");
  EXPECT_EQ(res.result_int(), 201u) << res.body();
  // The comparison covers every byte, including the final newline. The "$schema" URL is absolute,
  // while the Link header below carries only the path.
  EXPECT_EQ(res.body(),
            "{\"$schema\":\"http://localhost/api/v1/Probe.json\",\"_id\":"
            "\"0123456789abcdef01234567\",\"name\":\"p\",\"size\":3,\"collectorId\":\"c-1\","
            "\"limit\":7}\n");
  EXPECT_EQ(res[http::field::link], "</api/v1/Probe.json>; rel=\"describedBy\"");
  EXPECT_EQ(res[http::field::content_type], "application/json");

  // The query default applies when the parameter is absent.
  res = c.Do(http::verb::post, "/api/v1/collectors/c-1/probes", R"({"name":"p","size":3})");
  EXPECT_NE(res.body().find("\"limit\":50"), std::string::npos) << res.body();
}

// A body that is missing, unparsable or nested too deeply gives 400; one that parses but breaks
// the schema, or a bad parameter, gives 422.
TEST_F(ProbeServer, RefusedRequests) {
  // 100 levels exceed the limit of 64, and the text is only 209 bytes long, so the nesting check
  // answers and not the body limit.
  const std::string deep = "{\"name\":" + std::string(100, '[') + std::string(100, ']') + "}";
  // One answer lists all problems found: the unexpected property comes first, then the fields in
  // schema order. A missing property is reported at "body", a wrong value at its own path, such as
  // body.tags[0].
  const struct {
    std::string target, body;
    unsigned status;
    std::string error;  // the whole "error" text, or "" to check the status only
  } cases[] = {
      {"/api/v1/collectors/c/probes", "{}", 422,
       "validation failed: expected required property name to be present (body): expected "
       "required property size to be present (body)"},
      {"/api/v1/collectors/c/probes", R"({"name":7,"size":"big","extra":1,"tags":[1]})", 422,
       "validation failed: unexpected property (body.extra): expected string (body.name: 7): "
       "expected integer (body.size: big): expected string (body.tags[0]: 1)"},
      {"/api/v1/collectors/c/probes", R"({"name":"a","size":3000000000})", 422,
       "validation failed: expected number <= 2147483647 (body.size: 3000000000)"},
      {"/api/v1/collectors/c/probes?limit=abc", R"({"name":"a","size":1})", 422,
       "validation failed: invalid integer (query.limit: abc)"},
      {"/api/v1/collectors/c/probes", "{", 400, ""},
      {"/api/v1/collectors/c/probes", "", 400, "request body is required"},
      {"/api/v1/collectors/c/probes", deep, 400, "malformed JSON: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps a refused request from affecting the next one.
    Client client(server_->Port());
    auto res =
        client.Do(http::verb::post, c.target, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    // With exceptions off, unparsable text gives a discarded value, which the is_object assertion
    // then reports together with the raw body.
    const auto body = nlohmann::json::parse(res.body(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << res.body();
    EXPECT_EQ(body["success"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.body;
    }
    // The text after this prefix depends on the parser, so only the start of the message is
    // checked.
    if (c.status == 400 && c.error.empty()) {
      EXPECT_EQ(body["error"].get<std::string>().rfind("malformed JSON: ", 0), 0u) << res.body();
    }
  }
}

TEST_F(ProbeServer, OversizedBodyIsRefusedBeforeItIsRead) {
  Client c(server_->Port());
  // Only the headers are sent: the limit of the route answers at once.
  c.SendRaw("POST /api/v1/collectors/c/probes HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  // The declared 5000 bytes are never sent, so a server that waited for the body would not answer
  // this read.
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 413u);
}

// A handler that returns Json instead of a schema type gets neither a "$schema" member nor a Link
// header.
TEST_F(ProbeServer, PlainJSONOutputIsNotDecorated) {
  Client c(server_->Port());
  auto res = c.Do(http::verb::get, "/api/v1/probes/summary");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n");
  EXPECT_EQ(res.count(http::field::link), 0u);
}

TEST_F(ProbeServer, AppErrorWithCause) {
  Client c(server_->Port());
  auto res = c.Do(http::verb::get, "/api/v1/collectors/c/probes/p9");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "{\"success\":false,\"error\":\"probe not found: store: no record p9\"}\n");
}

TEST_F(ProbeServer, DocumentDescribesOperations) {
  const Json doc = nlohmann::json::parse(CollectMergedOpenAPI(config_));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"], (Json{{"title", "Dovretan API"}, {"version", "0.1.0"}}));
  EXPECT_EQ(doc["servers"], Json::parse(R"([{"url":"/api/v1","description":"Dovretan API v1"}])"));
  EXPECT_EQ(doc["security"], Json::parse(R"([{"bearerAuth":[]}])"));
  // Indexing a const document requires the key to exist, so paths whose presence is itself in
  // question are tested with contains().
  const Json& create = doc["paths"]["/collectors/{collectorId}/probes"]["post"];
  EXPECT_EQ(create["operationId"], "create-probe");
  EXPECT_EQ(create["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ProbeBody");
  EXPECT_EQ(create["responses"]["201"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Probe");
  EXPECT_EQ(create["parameters"][1], Json::parse(R"({"in":"query","name":"limit","required":false,
                            "schema":{"default":50,"format":"int64","type":"integer"}})"));
  const Json& body = doc["components"]["schemas"]["ProbeBody"];
  EXPECT_EQ(body["required"], Json::parse(R"(["name","size"])"));
  EXPECT_EQ(body["properties"]["note"]["type"], Json::parse(R"(["string","null"])"));
  EXPECT_EQ(body["additionalProperties"], false);
  // Responses of this type are decorated, so their schema has to list the added member.
  EXPECT_TRUE(doc["components"]["schemas"]["Probe"]["properties"].contains("$schema"));
  EXPECT_TRUE(doc["paths"].contains("/collectors/{collectorId}/probes/{probeId}"));
  EXPECT_EQ(create["security"], Json::parse(R"([{"bearerAuth":[]}])"));
  EXPECT_EQ(doc["paths"]["/probes/summary"]["get"]["security"], Json::array());

  // Operations outside the server URL keep their address through a server of their path item.
  struct Outside {
    std::string path, doc_path, server;
  };
  auto docs = RegisterGroupAPI(root_->Route("/api/docs"), config_);
  auto apis = RegisterGroupAPI(root_->Route("/apis"), config_);
  // The full address is split at a segment boundary: /api/docs/openapi.json becomes server /api
  // plus /docs/openapi.json. /apis/x only shares letters with /api, not a segment, so its server
  // is "/". A group's "/" leaves no trailing slash.
  const std::vector<std::pair<RestAPI*, Outside>> outside = {
      {docs.get(), {"/openapi.json", "/docs/openapi.json", "/api"}},
      {docs.get(), {"/", "/docs", "/api"}},
      {apis.get(), {"/x", "/apis/x", "/"}}};
  int n = 0;
  for (const auto& [api, o] : outside) {
    EXPECT_EQ(api->Locate(o.path).path, o.doc_path) << o.path;
    EXPECT_EQ(api->Locate(o.path).server, o.server) << o.path;
    // The counter keeps the ids distinct, since a repeated id would throw here.
    Register<NoInput, Json>(*api,
                            {.path = o.path, .operation_id = "outside-" + std::to_string(n++)},
                            [](Request&, NoInput&) { return Json::object(); });
  }
  // Collected again because the first document was rendered before these operations existed.
  const Json with_outside = nlohmann::json::parse(CollectMergedOpenAPI(config_));
  EXPECT_EQ(with_outside["paths"]["/docs/openapi.json"]["servers"],
            Json::parse(R"([{"url":"/api"}])"));
  EXPECT_FALSE(with_outside["paths"]["/probes/summary"].contains("servers"));

  // A duplicate operation id, or a second operation on the same path and method, stops start-up.
  auto again = RegisterGroupAPI(root_->Route("/api/v1/other"), config_);
  auto register_on = [](RestAPI& api, http::verb method, std::string path, std::string id) {
    Register<NoInput, Probe>(api, {.method = method, .path = path, .operation_id = id},
                             [](Request&, NoInput&) { return Probe{}; });
  };
  EXPECT_THROW(register_on(*again, http::verb::get, "/x", "create-probe"), std::logic_error);
  auto v1_again =
      RegisterGroupAPI(root_->Route("/api/v1/collectors/{collectorId}/probes"), config_);
  EXPECT_THROW(register_on(*v1_again, http::verb::post, "/", "another-id"), std::logic_error);
}

// Empty details are skipped, and an empty message adds no leading separator.
TEST(RestTest, ErrorConstructorJoinsDetails) {
  EXPECT_EQ(NewError(400, "bad", {}).Error(), "bad");
  EXPECT_EQ(NewError(400, "bad", {"one", "", "two"}).Error(), "bad: one: two");
  EXPECT_EQ(NewError(400, "", {"one", "two"}).Error(), "one: two");
  EXPECT_EQ(NewError(409, "x").GetStatus(), 409);
}

// Later documents win for each method and each schema, but "info" stays with the first: /p ends up
// with get g2 from the second and post p1 from the first.
TEST(RestTest, MergeDocuments) {
  const Json first = Json::parse(R"({"openapi":"3.1.0","info":{"title":"A"},
    "paths":{"/p":{"get":{"operationId":"g1"},"post":{"operationId":"p1"}}},
    "components":{"schemas":{"S":{"type":"string"}}}})");
  const Json second = Json::parse(R"({"info":{"title":"B"},
    "paths":{"/p":{"get":{"operationId":"g2"}},"/q":{"get":{}}},
    "components":{"schemas":{"S":{"type":"integer"},"T":{}}}})");
  // A "paths" value that is not an object is passed over, while the schemas of the same document
  // are still merged.
  const Json no_paths = Json::parse(R"({"paths":7,"components":{"schemas":{"U":{}}}})");
  Json merged = MergeOpenAPIDocuments({first, second, no_paths});
  EXPECT_EQ(merged["info"]["title"], "A");
  EXPECT_EQ(merged["paths"]["/p"]["get"]["operationId"], "g2");
  EXPECT_EQ(merged["paths"]["/p"]["post"]["operationId"], "p1");
  EXPECT_TRUE(merged["paths"].contains("/q"));
  EXPECT_EQ(merged["components"]["schemas"]["S"]["type"], "integer");
  EXPECT_TRUE(merged["components"]["schemas"].contains("U"));
  // One document comes out as itself, keys ascending when written.
  EXPECT_EQ(MergeOpenAPIDocuments({first}).dump(), first.dump());
  // With no document there is no base to merge into.
  EXPECT_THROW(MergeOpenAPIDocuments({}), std::runtime_error);
  // A base without paths or components gets empty objects.
  Json bare = MergeOpenAPIDocuments({Json::parse(R"({"components":5})")});
  EXPECT_EQ(bare["paths"], Json::object());
  EXPECT_EQ(bare["components"]["schemas"], Json::object());
}

// Depth equal to the limit passes and one more fails: with limit 3, three open brackets are
// accepted and four are not. The last case has an escaped quote, which must not end the string, so
// its depth is 1.
TEST(RestTest, NestingCheckIgnoresBracketsInStrings) {
  EXPECT_FALSE(rest_detail::NestedTooDeeply(R"({"a":"[[[[[[[[[[[[["})", 3));
  EXPECT_TRUE(rest_detail::NestedTooDeeply("[[[[", 3));
  EXPECT_FALSE(rest_detail::NestedTooDeeply("[[[]]]", 3));
  EXPECT_FALSE(rest_detail::NestedTooDeeply(R"(["\"[[[[[["])", 2));
}

// Without TLS, local hosts get http and other hosts get https. A missing Host header falls back to
// localhost, and quotes and angle brackets are dropped from the host, so com"<x> becomes comx.
TEST(RestTest, SchemaURLScheme) {
  const struct {
    std::string host;
    bool tls;
    std::string url;
  } cases[] = {
      {"localhost:8080", false, "http://localhost:8080/api/v1/X.json"},
      {"127.0.0.1", false, "http://127.0.0.1/api/v1/X.json"},
      {"example.com", false, "https://example.com/api/v1/X.json"},
      {"localhost", true, "https://localhost/api/v1/X.json"},
      {"", false, "http://localhost/api/v1/X.json"},
      {"evil.com\"<x>", false, "https://evil.comx/api/v1/X.json"},
  };
  for (const auto& c : cases) {
    Request req;
    if (!c.host.empty()) req.msg.set(http::field::host, c.host);
    req.tls = c.tls;
    EXPECT_EQ(rest_detail::SchemaURL(req, "X"), c.url) << c.host;
  }
}

TEST(RestTest, DumpWritesTheDocumentOrLogsTheFailure) {
  RestConfig cfg = NewRestConfig();
  auto router = std::make_shared<Router>();
  RegisterProbeOperations(*RegisterGroupAPI(router, cfg));
  // The process id keeps parallel runs from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("rest-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "openapi.json";
  ::setenv("DOVRETAN_OPENAPI_DUMP", file.c_str(), 1);
  DumpOpenAPI(cfg);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, CollectMergedOpenAPI(cfg));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ::setenv("DOVRETAN_OPENAPI_DUMP", (dir / "missing" / "x.json").c_str(), 1);
  // The parent directory in this path was not created, so the file cannot be opened.
  DumpOpenAPI(cfg);  // logs, never throws
  ::unsetenv("DOVRETAN_OPENAPI_DUMP");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovretan::api
