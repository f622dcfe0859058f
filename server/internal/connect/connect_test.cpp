/*
 * Runs a ServiceHandler in-process, with no socket, against the first service declared beside
 * GetConfigRequest. A test describes a request as a Call; the fixture's Do turns it into an
 * api::Request, passes it to Serve and flattens the response into an Answer. The GetConfig handler
 * stores the decoded request in seen_ and picks its outcome from the request id, so a test steers
 * the server through the payload and can check both what was decoded and what came back. The last
 * test needs no fixture and checks the mapping from codes to names and statuses directly.
 */
#include "server/internal/connect/connect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hash.h"
#include "server/internal/api/router.h"
#include "server/internal/connect/gzip.h"
#include "server/internal/proto/collector.pb.h"

namespace dovretan::connect {
namespace {

namespace http = api::http;
using collector::v1::GetConfigRequest;
using collector::v1::GetConfigResponse;
using collector::v1::RegisterCollectorRequest;
using collector::v1::RegisterCollectorResponse;

// Filled with designated initializers, which must follow declaration order: method, target,
// headers, body. Whatever a test leaves out keeps its default, so a Call with only a target is a
// POST with no headers and no body.
struct Call {
  http::verb method = http::verb::post;
  std::string target;  // "/<Method>[?query]" below the service path
  std::map<std::string, std::string> headers;
  std::string body;
};

// Do fills this by position, so a new or moved field has to be matched in its return statement.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string content_encoding;
  std::string allow;
  std::string body;
  // Parsing throws when the body is not JSON, so call it only on answers expected to carry a
  // Connect error.
  nlohmann::json Error() const { return nlohmann::json::parse(body); }
};

// Swaps the two characters in which the standard and URL-safe base64 alphabets differ and keeps
// any padding: "a+/=" becomes "a-_=".
std::string URLSafe(std::string b64) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}
// Strips trailing padding only, so "YQ==" becomes "YQ"; an empty string stays empty.
std::string Unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

class ConnectTest : public ::testing::Test {
 protected:
  // Unary throws std::logic_error on a wrong name or type, so a mismatch with the schema fails
  // every test of the fixture during construction.
  ConnectTest() : handler_(GetConfigRequest::descriptor()->file()->service(0)) {
    handler_.Unary<GetConfigRequest, GetConfigResponse>(
        "GetConfig", [this](const Context&, const GetConfigRequest& r) {
          // Recorded before the throws below, so seen_ also holds requests whose call ends in an
          // error. A request refused before the handler runs leaves the previous value in place.
          seen_ = r;
          if (r.id() == "unauth") throw Error::Unauthenticated("who are you");
          if (r.id() == "boom") throw Error::Internal("render config: exploded");
          GetConfigResponse out;
          // "big" yields 4096 bytes of content, above the default compress_min_bytes of 1024; the
          // other ids used here stay far below it.
          out.set_content(r.id() == "big" ? std::string(4096, 'x') : "content of " + r.id());
          out.set_hash("h-" + r.id());
          // Stays false unless the request carries the hash "same"; a false value is left out of
          // the JSON answer.
          out.set_not_modified(r.hash() == "same");
          return out;
        });
    handler_.Unary<RegisterCollectorRequest, RegisterCollectorResponse>(
        "RegisterCollector", [](const Context&, const RegisterCollectorRequest&) {
          return RegisterCollectorResponse();
        });
  }

  // Does by hand what a server and router would do before calling Serve: it sets the message and
  // also the split path and query. Headers and body are copied as given, so malformed combinations
  // reach the handler untouched.
  Answer Do(const Call& c) {
    api::Request req;
    req.msg.method(c.method);
    req.msg.target(c.target);
    for (const auto& [k, v] : c.headers) req.msg.set(k, v);
    req.msg.body() = c.body;
    // For "/GetConfig?encoding=proto" q is 10, giving the path "/GetConfig" and the query
    // "encoding=proto". Without a '?' q is npos, so substr takes the whole target and raw_query
    // stays empty.
    size_t q = c.target.find('?');
    req.path = req.route_path = c.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = c.target.substr(q + 1);
    api::Response res;
    handler_.Serve(req, res);
    // A header that is not set reads as an empty string, which is how the tests check for its
    // absence.
    return {res.result_int(), std::string(res[http::field::content_type]),
            std::string(res[http::field::content_encoding]), std::string(res[http::field::allow]),
            res.body()};
  }

  // The map entry is always added so that a test can check that a nested field survives decoding,
  // not just the id.
  static std::string ProtoOf(const std::string& id, const std::string& hash = "") {
    GetConfigRequest r;
    r.set_id(id);
    r.set_hash(hash);
    (*r.mutable_local_attributes())["env"] = "dev";
    return r.SerializeAsString();
  }

  ServiceHandler handler_;
  GetConfigRequest seen_;
};

TEST_F(ConnectTest, PathAndUnknownMethods) {
  EXPECT_EQ(handler_.Path(), "/collector.v1.CollectorService/");
  EXPECT_EQ(Do({.target = "/NoSuchMethod", .body = ""}).status, 404u);
  EXPECT_EQ(Do({.target = "/getconfig"}).status, 404u) << "method names are case-sensitive";
  // The call sits in a lambda because the comma between its template arguments would split the
  // EXPECT_THROW macro's argument in two.
  auto add_again = [&] {
    handler_.Unary<GetConfigRequest, GetConfigResponse>(
        "GetConfig", [](const Context&, const GetConfigRequest&) { return GetConfigResponse(); });
  };
  EXPECT_THROW(add_again(), std::logic_error);
  // This name has not been added before, so the throw cannot come from the duplicate check.
  auto wrong_types = [&] {
    handler_.Unary<RegisterCollectorRequest, GetConfigResponse>(
        "UnregisterCollector",
        [](const Context&, const RegisterCollectorRequest&) { return GetConfigResponse(); });
  };
  EXPECT_THROW(wrong_types(), std::logic_error) << "wrong message types";
}

TEST_F(ConnectTest, PostProtoAndJSON) {
  Answer a =
      Do({.target = "/GetConfig",
          .headers = {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "1"}},
          .body = ProtoOf("abc", "same")});
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.content_type, "application/proto");
  GetConfigResponse resp;
  ASSERT_TRUE(resp.ParseFromString(a.body));
  EXPECT_EQ(resp.content(), "content of abc");
  EXPECT_EQ(resp.hash(), "h-abc");
  EXPECT_TRUE(resp.not_modified());
  EXPECT_EQ(seen_.local_attributes().at("env"), "dev");

  // The media type must match whatever its letter case, with or without a space before the charset
  // parameter.
  for (const char* type :
       {"application/json", "application/json; charset=utf-8", "Application/JSON;charset=UTF-8"}) {
    SCOPED_TRACE(type);
    a = Do({.target = "/GetConfig",
            .headers = {{"Content-Type", type}},
            .body = R"({"id":"j","localAttributes":{"env":"dev"},"unknownKey":1,)"
                    R"("remoteConfigStatus":{"status":"RemoteConfigStatuses_APPLIED"}})"});
    // Success here also shows that the unknown key is ignored and that the enum is accepted by its
    // name.
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    // Comparing parsed values keeps key order and spacing out of the test. notModified is missing
    // because the request sent no hash, which leaves the field at its default.
    EXPECT_EQ(nlohmann::json::parse(a.body),
              nlohmann::json::parse(R"({"content":"content of j","hash":"h-j"})"));
    EXPECT_EQ(seen_.remote_config_status().status(), collector::v1::RemoteConfigStatuses_APPLIED);
  }
  // An empty body is the empty message; an empty response is "{}" in JSON and no bytes in proto.
  a = Do({.target = "/RegisterCollector", .headers = {{"Content-Type", "application/json"}}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "{}");
  a = Do({.target = "/RegisterCollector", .headers = {{"Content-Type", "application/proto"}}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "");
}

TEST_F(ConnectTest, GetInAnyOrder) {
  const std::string b64 = URLSafe(Base64Encode(ProtoOf("abc")));
  // The hash "same" makes the handler set not_modified, which the JSON branch at the end of this
  // test looks for.
  const std::string json = R"({"id":"abc","hash":"same"})";
  std::string json_escaped;
  // Escapes everything but letters and digits, so '{' becomes "%7B". The casts matter: a negative
  // char is not a valid argument to isalnum and would print as more than two hex digits.
  for (char c : json) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      json_escaped += c;
    } else {
      // Room for '%', two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      json_escaped += buf;
    }
  }
  // Compressed first and base64-encoded last, so the server has to undo the base64 before it can
  // inflate.
  const std::string gz = Unpadded(URLSafe(Base64Encode(GzipCompress(ProtoOf("abc")))));
  // Each target carries the id "abc" in a different form, so one set of checks serves them all.
  const std::string targets[] = {
      // As Go clients send it: keys in alphabetical order, unpadded base64url.
      "/GetConfig?base64=1&connect=v1&encoding=proto&message=" + Unpadded(b64),
      // The recommended order, padding percent-encoded, an unknown key.
      "/GetConfig?connect=v1&base64=1&encoding=proto&x=y&message=" +
          [&] {
            std::string s;
            for (char c : b64) s += c == '=' ? std::string("%3D") : std::string(1, c);
            return s;
          }(),
      // JSON as percent-encoded text, message first, no "connect" key.
      "/GetConfig?message=" + json_escaped + "&encoding=json",
      // A gzipped payload.
      "/GetConfig?encoding=proto&compression=gzip&message=" + gz + "&base64=1&connect=v1",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    Answer a = Do({.method = http::verb::get, .target = t});
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(seen_.id(), "abc");
    // The answer uses the codec named by the query's encoding, since a GET has no Content-Type to
    // go by.
    if (t.find("encoding=json") != std::string::npos) {
      EXPECT_EQ(a.content_type, "application/json");
      EXPECT_EQ(nlohmann::json::parse(a.body)["notModified"], true);
    } else {
      EXPECT_EQ(a.content_type, "application/proto");
    }
  }
}

TEST_F(ConnectTest, Refusals) {
  const std::string msg = Unpadded(URLSafe(Base64Encode(ProtoOf("abc"))));
  // One byte over the default max_message_bytes: 16 << 20 is 16777216, so this inflates to
  // 16777217 bytes. A run of a single letter compresses to a small body, so only the inflated size
  // can exceed the cap.
  const std::string bomb = GzipCompress(std::string((16 << 20) + 1, 'a'));
  struct Row {
    std::string name;
    Call call;
    unsigned status;
    std::string code;  // Connect code, "" for a plain HTTP refusal
    // The loop compares this for every row, so the default asserts that no Allow header is sent.
    std::string allow = "";
  };
  // Each row breaks one rule and is otherwise acceptable, so the status points to that rule. In
  // "bad protobuf" the length byte announces 16 bytes but only the 5 of "short" follow; the
  // explicit size 7 covers the two leading bytes and that text. In "bad base64" the message
  // decodes to "!!", which is outside the alphabet.
  const Row rows[] = {
      {"GET on a method with side effects",
       {.method = http::verb::get,
        .target = "/RegisterCollector?encoding=proto&base64=1&message=" + msg},
       405,
       "",
       "POST"},
      {"PUT", {.method = http::verb::put, .target = "/GetConfig"}, 405, "", "GET, POST"},
      {"unknown content type",
       {.target = "/GetConfig", .headers = {{"Content-Type", "application/xml"}}},
       415,
       ""},
      {"connect+proto (streaming) type",
       {.target = "/GetConfig", .headers = {{"Content-Type", "application/connect+proto"}}},
       415,
       ""},
      {"no content type", {.target = "/GetConfig"}, 415, ""},
      {"unknown GET encoding",
       {.method = http::verb::get, .target = "/GetConfig?encoding=xml&message=" + msg},
       415,
       ""},
      {"GET without encoding",
       {.method = http::verb::get, .target = "/GetConfig?base64=1&message=" + msg},
       415,
       ""},
      {"GET with a body",
       {.method = http::verb::get,
        .target = "/GetConfig?encoding=proto&base64=1&message=" + msg,
        .body = "x"},
       415,
       ""},
      {"brotli body",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Content-Encoding", "br"}},
        .body = "x"},
       501,
       "unimplemented"},
      {"brotli GET",
       {.method = http::verb::get,
        .target = "/GetConfig?encoding=proto&base64=1&compression=br&message=" + msg},
       501,
       "unimplemented"},
      {"protocol version 2",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "2"}}},
       400,
       "invalid_argument"},
      {"connect=v2",
       {.method = http::verb::get,
        .target = "/GetConfig?connect=v2&encoding=proto&base64=1&message=" + msg},
       400,
       "invalid_argument"},
      {"GET without message",
       {.method = http::verb::get, .target = "/GetConfig?encoding=proto"},
       400,
       "invalid_argument"},
      {"bad base64",
       {.method = http::verb::get, .target = "/GetConfig?encoding=proto&base64=1&message=%21%21"},
       400,
       "invalid_argument"},
      {"bad protobuf",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}},
        .body = std::string("\x0a\x10short", 7)},
       400,
       "invalid_argument"},
      {"bad JSON",
       {.target = "/GetConfig", .headers = {{"Content-Type", "application/json"}}, .body = "{"},
       400,
       "invalid_argument"},
      {"corrupt gzip",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
        .body = "garbage"},
       400,
       "invalid_argument"},
      {"gzip bomb",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
        .body = bomb},
       429,
       "resource_exhausted"},
      {"timeout of 11 digits",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "12345678901"}}},
       400,
       "invalid_argument"},
      {"timeout not a number",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}, {"Connect-Timeout-Ms", "soon"}}},
       400,
       "invalid_argument"},
      {"handler refuses the caller",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/proto"}},
        .body = ProtoOf("unauth")},
       401,
       "unauthenticated"},
      {"handler fails",
       {.target = "/GetConfig",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"id":"boom"})"},
       500,
       "internal"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Answer a = Do(r.call);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.allow, r.allow);
    // Plain HTTP refusals are not Connect errors, so there is no JSON body to parse.
    if (r.code.empty()) continue;
    EXPECT_EQ(a.content_type, "application/json");
    auto j = a.Error();
    EXPECT_EQ(j["code"], r.code);
    // The wording is left open here; the message only has to be a non-empty string.
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << a.body;
  }
  // Text from an error thrown by the handler reaches the client unchanged.
  EXPECT_EQ(Do({.target = "/GetConfig",
                .headers = {{"Content-Type", "application/proto"}},
                .body = ProtoOf("unauth")})
                .Error()["message"],
            "who are you");
}

TEST_F(ConnectTest, Compression) {
  // A gzipped request body is read; a large answer is gzipped when the client accepts gzip.
  Answer a = Do({.target = "/GetConfig",
                 .headers = {{"Content-Type", "application/proto"},
                             {"Content-Encoding", "gzip"},
                             {"Accept-Encoding", "br, gzip;q=0.5"}},
                 .body = GzipCompress(ProtoOf("big"))});
  ASSERT_EQ(a.status, 200u) << a.body;
  // The client prefers br, which the server does not offer, so it has to go on to gzip and accept
  // it despite the q parameter.
  EXPECT_EQ(a.content_encoding, "gzip");
  GetConfigResponse resp;
  // The cap of 1 MiB is far above the roughly 4 KiB expected, so it does not limit this answer.
  ASSERT_TRUE(resp.ParseFromString(GzipDecompress(a.body, 1 << 20)));
  EXPECT_EQ(resp.content(), std::string(4096, 'x'));
  // Without Accept-Encoding the request's own coding is accepted; identity means plain.
  a = Do({.target = "/GetConfig",
          .headers = {{"Content-Type", "application/proto"}},
          .body = ProtoOf("big")});
  // The request was sent uncompressed, so the answer stays plain although it is over the size
  // threshold.
  EXPECT_EQ(a.content_encoding, "");
  // ParseFromString clears the message first, so reusing resp carries nothing over from the
  // gzipped answer.
  ASSERT_TRUE(resp.ParseFromString(a.body));
  // Small answers stay plain.
  a = Do({.target = "/GetConfig",
          .headers = {{"Content-Type", "application/proto"}, {"Accept-Encoding", "gzip"}},
          .body = ProtoOf("small")});
  EXPECT_EQ(a.content_encoding, "");
}

TEST_F(ConnectTest, MountedBelowARouter) {
  api::Router root;
  // AsHandler keeps a reference to handler_, which is a fixture member and so outlives this local
  // router.
  root.Route("/collector.v1.CollectorService")->Mount("/", handler_.AsHandler());
  api::Request req;
  req.msg.method(http::verb::post);
  req.msg.set(http::field::content_type, "application/proto");
  req.msg.body() = ProtoOf("via-router");
  // The full path goes in, unlike in Do; the router has to strip the service prefix so that Serve
  // finds "/GetConfig" in route_path.
  req.path = req.route_path = "/collector.v1.CollectorService/GetConfig";
  api::Response res;
  root.Serve(req, res);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(seen_.id(), "via-router");
}

TEST(ConnectCodes, NamesAndStatuses) {
  struct Row {
    Code code;
    const char* name;
    unsigned status;
  };
  // Several codes share a status, such as 409 for already_exists and aborted, so a client needs
  // the name in the body to tell them apart.
  const Row rows[] = {
      {Code::kCanceled, "canceled", 499},
      {Code::kUnknown, "unknown", 500},
      {Code::kInvalidArgument, "invalid_argument", 400},
      {Code::kDeadlineExceeded, "deadline_exceeded", 504},
      {Code::kNotFound, "not_found", 404},
      {Code::kAlreadyExists, "already_exists", 409},
      {Code::kPermissionDenied, "permission_denied", 403},
      {Code::kResourceExhausted, "resource_exhausted", 429},
      {Code::kFailedPrecondition, "failed_precondition", 400},
      {Code::kAborted, "aborted", 409},
      {Code::kOutOfRange, "out_of_range", 400},
      {Code::kUnimplemented, "unimplemented", 501},
      {Code::kInternal, "internal", 500},
      {Code::kUnavailable, "unavailable", 503},
      {Code::kDataLoss, "data_loss", 500},
      {Code::kUnauthenticated, "unauthenticated", 401},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CodeName(r.code), r.name);
    EXPECT_EQ(HTTPStatus(r.code), r.status) << r.name;
  }
  // Unqualified Code is the Connect enum of this namespace; the argument is the separate
  // dovretan::Code. I/O has no Connect counterpart and folds into internal.
  EXPECT_EQ(ErrorCodeFor(dovretan::Code::kNotFound), Code::kNotFound);
  EXPECT_EQ(ErrorCodeFor(dovretan::Code::kIO), Code::kInternal);
  EXPECT_EQ(ErrorCodeFor(dovretan::Code::kCancelled), Code::kCanceled);
  api::Response res;
  WriteError(res, Code::kUnavailable, "");
  EXPECT_EQ(res.result_int(), 503u);
  // Compared as exact text: an empty message drops the key altogether instead of sending an empty
  // string.
  EXPECT_EQ(res.body(), R"({"code":"unavailable"})");
}

}  // namespace
}  // namespace dovretan::connect
