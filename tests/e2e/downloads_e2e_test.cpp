// The public download routes through the real binary: agent programs and mirrored archives as
// streamed file answers (ranges, conditional requests, HEAD, sums), the listings, the rendered
// installers with hostile headers and configuration values, and the memory and time a large
// download holds on the server.
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "common/time.h"
#include "server/internal/models/models.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The step of 7 shares no factor with 26, so all 26 letters appear before the run repeats: indexes
// 0 to 4 give a, h, o, v, c. Neighbouring bytes differ, so a range answer that is off by one byte
// does not match the expected text.
std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

// A file of size bytes with no data blocks (reads give zeros).
void SparseFile(const fs::path& path, off_t size) {
  // open with O_CREAT makes the file but not its folders, so the folders come first.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A fatal assertion in a helper returns from the helper alone; the calling SetUp goes on with
  // the failure recorded.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Reads the resident size in KiB from Linux's /proc. In a line such as "VmRSS:   1234 kB",
// substr(6) drops the label, and stol skips the blanks and stops before the unit. The result is -1
// when the process is gone or has no such line; a baseline check rejects that value and a running
// maximum ignores it.
long CurrentRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value, which is
// no object. The raw body is then returned, and a failed comparison shows what the server really
// sent.
std::string ErrorText(const HttpResponse& r) {
  json b = json::parse(r.body(), nullptr, false);
  return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : r.body();
}

// Beast gives an empty view for an absent field, so a missing header compares as "". The view
// points into the response, hence the copy.
std::string Header(const HttpResponse& r, http::field f) { return std::string(r[f]); }

// A server whose agent.binaryDir holds a few agent programs, mirrored archives, a dotfile and a
// directory.
class DownloadsE2E : public ::testing::Test {
 protected:
  // The files and config.yaml are in place before the process starts, and the wait for the
  // start-up line keeps a test from sending requests too early. When an assertion fails here,
  // GoogleTest does not run the test body.
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    // 1 << 20 is 1048576 bytes, the total that the Content-Range and Content-Length checks spell
    // out.
    agent_ = Pattern(1 << 20);
    WriteFile(bin_ / "pelistrand-agent-linux-amd64", agent_);
    WriteFile(bin_ / "pelistrand-agent-windows-arm64.exe", "MZ windows");
    // The listing test expects no trace of this name. The darwin-arm64 entry it does expect comes
    // from the sparse file without the leading dot.
    WriteFile(bin_ / ".pelistrand-agent-darwin-arm64", "hidden");
    fs::create_directories(bin_ / "pelistrand-agent-darwin-amd64");  // a directory, not a file
    // Two versions for one platform, with different contents, let a test tell the default version
    // from one chosen with ?v=. The newer one is written first, so a listing in creation order
    // would not match the expected order.
    WriteFile(bin_ / "opamp" / "opampsupervisor_0.153.0_linux_amd64", "supervisor 153");
    WriteFile(bin_ / "opamp" / "opampsupervisor_0.151.0_linux_amd64", "supervisor 151");
    WriteFile(bin_ / "opamp" / "otelcol-contrib_0.153.0_linux_arm64.tar.gz", "archive");
    WriteFile(bin_ / "opamp" / ".partial", "x");
    // The parallel download test fetches these 200 MiB and the slow client test the 40 MiB below.
    // Being sparse, they add next to nothing to the set-up of the other tests.
    SparseFile(bin_ / "pelistrand-agent-linux-arm64", 200LL << 20);
    SparseFile(bin_ / "pelistrand-agent-darwin-arm64", 40LL << 20);
    WriteTestCerts(dir_.path());
    port_ = FreePort();
    // The tests connect over the loopback, so their X-Forwarded headers come from the proxy
    // address listed here. The installer test relies on that when it expects the forwarded scheme
    // and host in the script.
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_,
                                         .extra = "agent:\n  binaryDir: " + bin_.string() +
                                                  "\nhttp:\n  trustedProxies: [\"127.0.0.1\"]\n"}));
    server_ = std::make_unique<ServerProcess>(dir_.path());
    ASSERT_TRUE(server_->WaitForOutput("Dovretan Server started")) << server_->Output();
  }

  HttpResponse Get(const std::string& target, const std::map<std::string, std::string>& h = {}) {
    return Fetch(port_, http::verb::get, target, h);
  }

  // Members are destroyed in reverse order, so server_ goes before dir_, the directory it runs on.
  // Keep dir_ declared first.
  TempDir dir_;
  fs::path bin_;
  std::string agent_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(DownloadsE2E, AgentProgramByPlatform) {
  HttpResponse full = Get("/api/v1/downloads/agent/linux-amd64");
  ASSERT_EQ(full.result_int(), 200) << full.body();
  EXPECT_EQ(full.body(), agent_);
  EXPECT_EQ(Header(full, http::field::content_type), "application/octet-stream");
  EXPECT_EQ(Header(full, http::field::content_disposition),
            "attachment; filename=\"pelistrand-agent-linux-amd64\"");
  EXPECT_EQ(Header(full, http::field::accept_ranges), "bytes");
  // Kept to be sent back as If-Modified-Since below: the server's own date must give 304, while a
  // date from 1994 must give the whole file.
  const std::string modified = Header(full, http::field::last_modified);
  ASSERT_THAT(modified, HasSubstr(" GMT"));

  // Both ends of a byte range are included, so 10-19 is ten bytes, the same as substr(10, 10).
  HttpResponse part = Get("/api/v1/downloads/agent/linux-amd64", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(part.body(), agent_.substr(10, 10));
  EXPECT_EQ(Header(part, http::field::content_range), "bytes 10-19/1048576");
  // A range without a start counts from the end: the last five bytes, 1048571 to 1048575.
  HttpResponse tail = Get("/api/v1/downloads/agent/linux-amd64", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.result_int(), 206);
  EXPECT_EQ(tail.body(), agent_.substr(agent_.size() - 5));
  // The start lies beyond the last byte, 1048575, so no part can be served. The 416 answer carries
  // "*" in place of a range, followed by the real size.
  HttpResponse outside = Get("/api/v1/downloads/agent/linux-amd64", {{"Range", "bytes=2000000-"}});
  EXPECT_EQ(outside.result_int(), 416);
  EXPECT_EQ(Header(outside, http::field::content_range), "bytes */1048576");
  // A range of a file that changed since (If-Range names another date) is the whole file.
  HttpResponse stale = Get("/api/v1/downloads/agent/linux-amd64",
                           {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(stale.result_int(), 200);
  EXPECT_EQ(stale.body().size(), agent_.size());

  HttpResponse same = Get("/api/v1/downloads/agent/linux-amd64", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.result_int(), 304);
  EXPECT_EQ(same.body(), "");
  HttpResponse older = Get("/api/v1/downloads/agent/linux-amd64",
                           {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(older.result_int(), 200);

  // HEAD: the headers of the GET, no body.
  {
    // This uses one HttpClient for two requests, because the second one shows whether the HEAD
    // answer left stray bytes on the connection.
    HttpClient c(port_);
    http::request<http::empty_body> req(http::verb::head, "/api/v1/downloads/agent/linux-amd64",
                                        11);
    req.set(http::field::host, "localhost");
    http::write(c.socket(), req);
    http::response_parser<http::empty_body> parser;
    // The answer announces 1048576 bytes that never follow. Without skip the parser would take
    // Content-Length at its word and wait for them.
    parser.skip(true);
    boost::beast::flat_buffer buf;
    http::read(c.socket(), buf, parser);
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_EQ(parser.get()[http::field::content_length], "1048576");
    // The connection stays usable: nothing of a body follows.
    HttpResponse next = c.Do(http::verb::get, "/api/v1/downloads/agent/windows-arm64");
    EXPECT_EQ(next.result_int(), 200);
    EXPECT_EQ(next.body(), "MZ windows");
    EXPECT_EQ(Header(next, http::field::content_disposition),
              "attachment; filename=\"pelistrand-agent-windows-arm64.exe\"");
  }

  // The line has the form sha256sum writes, hash, two spaces, name and newline, so sha256sum -c
  // can check a downloaded file with it.
  HttpResponse sum = Get("/api/v1/downloads/agent/linux-amd64.sha256");
  EXPECT_EQ(sum.result_int(), 200);
  EXPECT_EQ(sum.body(), Sha256Hex(agent_) + "  pelistrand-agent-linux-amd64\n");

  // The rows separate two kinds of 404: a platform the server does not know, and a known one
  // without a regular file. In both, the message names the platform without the .sha256 suffix.
  struct Missing {
    const char* platform;
    const char* error;
  };
  for (const Missing& m : std::vector<Missing>{
           {"linux-386", "Unsupported platform: \"linux-386\""},
           {"linux-386.sha256", "Unsupported platform: \"linux-386\""},
           {"darwin-amd64",  // a directory under the name
            "Agent binary not available for darwin-amd64. Ensure the CI pipeline embedded agent "
            "binaries in the server image."},
           {"windows-amd64.sha256",
            "Agent binary not available for windows-amd64. Ensure the CI pipeline embedded agent "
            "binaries in the server image."}}) {
    HttpResponse r = Get(std::string("/api/v1/downloads/agent/") + m.platform);
    EXPECT_EQ(r.result_int(), 404) << m.platform;
    EXPECT_EQ(Header(r, http::field::content_type), "application/json") << m.platform;
    EXPECT_EQ(ErrorText(r), m.error) << m.platform;
  }
}

TEST_F(DownloadsE2E, MirroredArchivesAndListings) {
  // With no v parameter the server picks 0.153.0, the version the compatibility answer at the end
  // of this test calls the default.
  HttpResponse def = Get("/api/v1/downloads/opamp-binaries/opampsupervisor/linux-amd64");
  ASSERT_EQ(def.result_int(), 200) << def.body();
  EXPECT_EQ(def.body(), "supervisor 153");
  // The type is gzip even for this file, whose name has no .gz ending.
  EXPECT_EQ(Header(def, http::field::content_type), "application/gzip");
  EXPECT_EQ(Header(def, http::field::content_disposition),
            "attachment; filename=\"opampsupervisor_0.153.0_linux_amd64\"");
  EXPECT_EQ(Get("/api/v1/downloads/opamp-binaries/opampsupervisor/linux-amd64?v=0.151.0").body(),
            "supervisor 151");
  HttpResponse archive = Get("/api/v1/downloads/opamp-binaries/otelcol-contrib/linux-arm64");
  EXPECT_EQ(archive.body(), "archive");
  EXPECT_EQ(Header(archive, http::field::content_disposition),
            "attachment; filename=\"otelcol-contrib_0.153.0_linux_arm64.tar.gz\"");
  HttpResponse sum =
      Get("/api/v1/downloads/opamp-binaries/opampsupervisor/linux-amd64.sha256?v=0.151.0");
  EXPECT_EQ(sum.body(), Sha256Hex("supervisor 151") + "  opampsupervisor_0.151.0_linux_amd64\n");

  // The rows cover a platform that agents have but this archive lacks, an unknown kind, versions
  // that climb out of the folder or start with a dot, and a file that is absent. The climbing
  // version arrives as ..%2F..%2F and shows up decoded in the message, yet the answer is still 404
  // and not the agent program.
  struct Refused {
    std::string target, error;
  };
  const std::string base = "/api/v1/downloads/opamp-binaries/";
  for (const Refused& r : std::vector<Refused>{
           {base + "otelcol-contrib/windows-amd64",
            "Unsupported platform: \"windows-amd64\" (allowed: [linux-amd64 linux-arm64])"},
           {base + "otelcol/linux-amd64",
            "Unsupported kind: \"otelcol\" (allowed: [otelcol-contrib opampsupervisor])"},
           {base + "opampsupervisor/linux-amd64?v=..%2F..%2Fpelistrand-agent-linux-amd64",
            "OpAMP binary not mirrored: opampsupervisor_../../pelistrand-agent-linux-amd64_linux_"
            "amd64. Operator must place the upstream archive at <binaryDir>/opamp/"
            "opampsupervisor_../../pelistrand-agent-linux-amd64_linux_amd64."},
           {base + "opampsupervisor/linux-amd64?v=.1",
            "OpAMP binary not mirrored: opampsupervisor_.1_linux_amd64. Operator must place the "
            "upstream archive at <binaryDir>/opamp/opampsupervisor_.1_linux_amd64."},
           {base + "opampsupervisor/linux-arm64",
            "OpAMP binary not mirrored: opampsupervisor_0.153.0_linux_arm64. Operator must place "
            "the upstream archive at <binaryDir>/opamp/opampsupervisor_0.153.0_linux_arm64."}}) {
    HttpResponse got = Get(r.target);
    EXPECT_EQ(got.result_int(), 404) << r.target;
    EXPECT_EQ(ErrorText(got), r.error) << r.target;
  }

  json binaries = json::parse(Get("/api/v1/downloads").body());
  std::vector<std::string> names;
  for (const auto& b : binaries["data"]["binaries"]) names.push_back(b["name"]);
  // The names are in ascending order. The directory called pelistrand-agent-darwin-amd64, the
  // dotfile and the opamp folder are left out.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "pelistrand-agent-darwin-arm64", "pelistrand-agent-linux-amd64",
                       "pelistrand-agent-linux-arm64", "pelistrand-agent-windows-arm64.exe"}));
  // Four of the six supported platforms have a file; darwin-amd64 is only a directory here and
  // windows-amd64 is absent. The first entry is linux-amd64, so this list does not follow the name
  // order of the listing above.
  json releases = json::parse(Get("/api/v1/downloads/releases").body());
  EXPECT_EQ(releases["data"]["supportedPlatforms"].size(), 6u);
  EXPECT_EQ(releases["data"]["available"].size(), 4u);
  EXPECT_EQ(releases["data"]["available"][0]["platform"], "linux-amd64");
  EXPECT_EQ(releases["data"]["available"][0]["size"], 1 << 20);
  EXPECT_THAT(releases["data"]["available"][0]["updatedAt"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  json mirrored = json::parse(Get("/api/v1/downloads/opamp-binaries").body());
  names.clear();
  for (const auto& b : mirrored["data"]["available"]) names.push_back(b["filename"]);
  EXPECT_EQ(names, (std::vector<std::string>{"opampsupervisor_0.151.0_linux_amd64",
                                             "opampsupervisor_0.153.0_linux_amd64",
                                             "otelcol-contrib_0.153.0_linux_arm64.tar.gz"}));
  json compat = json::parse(Get("/api/v1/downloads/opamp-compatibility").body());
  EXPECT_EQ(compat["data"]["default"]["supervisorVersion"], "0.153.0");
  EXPECT_EQ(compat["data"]["default"]["default"], true);
  EXPECT_EQ(compat["data"]["supported"].size(), 2u);
  // An entry that is not the default lacks the key altogether; it does not carry the value false.
  EXPECT_FALSE(compat["data"]["supported"][0].contains("default"));
}

TEST_F(DownloadsE2E, InstallersNameTheServerOnlyFromStrictHeaders) {
  HttpResponse plain = Get("/install.sh", {{"Host", "agents.example.test:8080"}});
  ASSERT_EQ(plain.result_int(), 200);
  EXPECT_EQ(Header(plain, http::field::content_type), "text/x-shellscript");
  EXPECT_EQ(Header(plain, http::field::cache_control), "no-store");
  EXPECT_THAT(plain.body(), HasSubstr("DOVRETAN_SERVER='http://agents.example.test:8080'\n"));
  EXPECT_THAT(plain.body(),
              HasSubstr("BOOTSTRAP_URL='http://agents.example.test:8080/api/v1/bootstrap'\n"));
  EXPECT_EQ(Get("/api/v1/downloads/install.sh", {{"Host", "agents.example.test:8080"}}).body(),
            plain.body());
  // The forwarded scheme decides both addresses in the script: https for the server also turns the
  // OpAMP endpoint into wss.
  HttpResponse proxied = Get("/install-opamp.sh", {{"X-Forwarded-Proto", "https"},
                                                   {"X-Forwarded-Host", "fleet.example.test"}});
  EXPECT_THAT(proxied.body(), HasSubstr("DOVRETAN_SERVER='https://fleet.example.test'\n"));
  EXPECT_THAT(proxied.body(), HasSubstr("OPAMP_WS_ENDPOINT='wss://fleet.example.test/v1/opamp'\n"));
  EXPECT_THAT(proxied.body(), HasSubstr("OTELCOL_VERSION='0.153.0'\n"));

  // Each map holds one bad header, which is why begin()->second can label a failure. The values
  // try a closing quote, a command substitution, a port above 65535, a double quote and a scheme
  // with a host attached. Each must be refused on all three routes, since each of those answers
  // would contain the server's address.
  for (const auto& headers :
       std::vector<std::map<std::string, std::string>>{{{"Host", "x';touch /tmp/owned;'"}},
                                                       {{"Host", "a.test/$(id)"}},
                                                       {{"Host", "a.test:99999"}},
                                                       {{"X-Forwarded-Host", "a.test\"; id; \""}},
                                                       {{"X-Forwarded-Proto", "https://evil"}}}) {
    for (const char* path :
         {"/install.sh", "/install-opamp.sh", "/api/v1/downloads/opamp-bootstrap-config.yaml"}) {
      HttpResponse r = Get(path, headers);
      EXPECT_EQ(r.result_int(), 400) << path << " " << headers.begin()->second;
      EXPECT_THAT(ErrorText(r), HasSubstr("invalid ")) << path;
    }
  }
}

// Without parameters the answer holds a placeholder token and the production environment, and
// transport=grpc gives the same ws endpoint form as the WebSocket transport. Given values replace
// these.
TEST_F(DownloadsE2E, SupervisorConfiguration) {
  const std::string token(64, 'c');
  HttpResponse ws = Get("/api/v1/downloads/opamp-bootstrap-config.yaml?transport=grpc",
                        {{"Host", "h.test:8080"}});
  ASSERT_EQ(ws.result_int(), 200);
  EXPECT_EQ(Header(ws, http::field::content_type), "application/yaml; charset=utf-8");
  EXPECT_EQ(Header(ws, http::field::cache_control), "no-store");
  EXPECT_THAT(ws.body(), HasSubstr("endpoint: \"ws://h.test:8080/v1/opamp\""));
  EXPECT_THAT(ws.body(), HasSubstr("Authorization: \"Bearer <ENROLLMENT_TOKEN>\""));
  EXPECT_THAT(ws.body(), HasSubstr("dovretan.environment: \"production\""));
  HttpResponse http_form =
      Get("/api/v1/downloads/opamp-bootstrap-config.yaml?transport=http&token=" + token +
              "&environment=eu-1",
          {{"Host", "h.test"}});
  EXPECT_THAT(http_form.body(), HasSubstr("endpoint: \"http://h.test/v1/opamp\""));
  EXPECT_THAT(http_form.body(), HasSubstr("Authorization: \"Bearer " + token + "\""));
  EXPECT_THAT(http_form.body(), HasSubstr("dovretan.environment: \"eu-1\""));
  // The second query decodes to a quote, a line break and "server: x", which would add a key of
  // its own to the YAML if it were copied in unchecked. The last one is refused for its leading
  // hyphen.
  for (const char* query :
       {"token=abc", "token=%22%0aserver:%20x", "environment=a%22b", "environment=-x"}) {
    HttpResponse r = Get(std::string("/api/v1/downloads/opamp-bootstrap-config.yaml?") + query);
    EXPECT_EQ(r.result_int(), 400) << query;
  }
}

// Runs a shell command line; its exit status.
int RunShell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  // system returns a wait status, not an exit code. A shell ended by a signal counts as 128, which
  // matches neither the 0 nor the 1 that the callers expect.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// The marker file is the evidence: each hostile value contains a touch command behind a quote, $(
// ) or backticks, so the file appears as soon as a shell evaluates one. The values reach the
// server through its environment, so this test starts its own process and does not use the
// fixture.
TEST(DownloadsInstallersE2E, HostileConfigurationValuesStayQuoted) {
  TempDir dir;
  const fs::path marker = dir.path() / "owned";
  const std::string touch = "touch " + marker.string();
  WriteTestCerts(dir.path());
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  ServerProcess server(
      dir.path(), {},
      {{"DOVRETAN_EXTERNALURL", "https://h.test/'$(" + touch + ")'`" + touch + "`"},
       {"DOVRETAN_GRPC_EXTERNALURL", "x'; " + touch + "; '"}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  for (const char* script : {"install.sh", "install-opamp.sh"}) {
    HttpResponse r = Fetch(port, http::verb::get, std::string("/") + script);
    ASSERT_EQ(r.result_int(), 200) << script;
    const fs::path file = dir.path() / script;
    // The script goes to disk so that shellcheck can examine its quoting and dash can run it. With
    // --help the script is really executed, hostile values included, and must still end with 0.
    WriteFile(file, r.body());
    EXPECT_EQ(RunShell("shellcheck -s sh " + file.string()), 0) << script;
    EXPECT_EQ(RunShell("dash " + file.string() + " --help >/dev/null"), 0) << script;
    // Hostile options: the script refuses them before it does anything.
    EXPECT_EQ(RunShell("dash " + file.string() + " --token \"$(printf '%s' '$(" + touch +
                       ")')\" --env '`" + touch + "`' 2>/dev/null"),
              1)
        << script;
    // In the hostile options the inner single quotes make printf pass on the text $(touch ...)
    // unexpanded, so the calling shell does not create the marker itself. If it exists here, the
    // script ran one of the values.
    EXPECT_FALSE(fs::exists(marker)) << script;
  }
}

// Drops the exit status, so callers judge a command by its text alone. Standard error is not
// captured unless the command redirects it with 2>&1.
std::string RunOutput(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The served supervisor configuration, read by an independent YAML reader, holds what the OpAMP
// peer needs to connect: its endpoint and the enrollment token in its header.
TEST(DownloadsInstallersE2E, SupervisorConfigurationConnectsTheOpAMPPeer) {
  // The variable, when set, takes precedence over the source path compiled into the test.
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  const fs::path peer = fs::path(src ? src : DOVRETAN_SOURCE_DIR) / "tests/peers/opamp";
  if (!fs::exists(peer / "node_modules/yaml") ||
      !fs::exists(peer / "node_modules/@elastic/opamp-client-node")) {
    GTEST_SKIP() << "run npm ci in " << peer;
  }
  TempDir dir;
  PrepareAgentServer(dir.path());
  const std::string token = RandomHex(32);
  // The token is stored before the server process starts. Its hour of validity is well above the
  // 120 seconds that the peer may run.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    models::EnrollmentToken t;
    t.token = token;
    t.label = "supervisor";
    t.expiresAt = Time::Now() + std::chrono::hours(1);
    t.createdAt = t.updatedAt = Time::Now();
    st.EnrollmentTokens().Create(ctx, t);
  });
  const int port = HTTPPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();

  HttpResponse yaml = Fetch(
      port, http::verb::get,
      "/api/v1/downloads/opamp-bootstrap-config.yaml?transport=http&environment=e2e&token=" + token,
      {{"Host", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_EQ(yaml.result_int(), 200) << yaml.body();
  WriteFile(dir.path() / "supervisor.yaml", yaml.body());
  // If node fails or prints something else, parsing gives a discarded value without throwing, and
  // the next assertion shows the YAML that was served.
  const json read = json::parse(RunOutput("node " + (peer / "supervisor_config.mjs").string() +
                                          " " + (dir.path() / "supervisor.yaml").string()),
                                nullptr, false);
  ASSERT_TRUE(read.is_object()) << yaml.body();
  EXPECT_EQ(read["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/v1/opamp");
  EXPECT_EQ(read["authorization"], "Bearer " + token);
  EXPECT_EQ(read["environment"], "e2e");
  EXPECT_EQ(read["executable"], "/usr/local/bin/otelcol-contrib");
  EXPECT_EQ(read["storage"], "/var/lib/otelcol-supervisor");
  for (const char* cap : {"accepts_remote_config", "reports_effective_config", "reports_health",
                          "reports_remote_config", "reports_own_metrics"}) {
    EXPECT_EQ(read["capabilities"][cap], true) << cap;
  }

  // The peer gets the endpoint and token as read back from the YAML, not the values the test
  // already knows, so a mistake in the served file would stop it from connecting.
  const std::string out =
      RunOutput("timeout 120 node " + (peer / "agent.mjs").string() + " --endpoint " +
                read["endpoint"].get<std::string>() + " --token " +
                read["token"].get<std::string>() + " --mode applied --polls 1 2>&1");
  EXPECT_THAT(out, HasSubstr("\"event\":\"poll\""));
  EXPECT_THAT(out, Not(HasSubstr("\"event\":\"fail\"")));
}

// A curl download that throws the bytes away, counting them.
size_t Discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<uint64_t*>(counter) += size * n;
  // libcurl aborts the transfer when the callback reports fewer bytes than it was handed, so the
  // full count is returned although nothing is kept.
  return size * n;
}

struct Download {
  long status = 0;
  uint64_t bytes = 0;
  std::string error;
};

// A max_speed of 0 means no limit. The whole transfer may take 300 seconds, so a stalled server
// ends in an error instead of a hanging test.
Download DownloadFile(const std::string& url, curl_off_t max_speed = 0) {
  Download d;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d.bytes);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  if (max_speed > 0) curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, max_speed);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) d.error = curl_easy_strerror(rc);
  // The status is read even after a failed transfer and can be 200 for a download that broke off,
  // so callers also compare the byte count. It must be read before the handle is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &d.status);
  curl_easy_cleanup(curl);
  return d;
}

TEST_F(DownloadsE2E, ParallelLargeDownloadsStayInBoundedMemory) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/downloads/agent/linux-arm64";
  // Warm the server's paths (first connection, first file answer) before the baseline.
  ASSERT_EQ(DownloadFile("http://127.0.0.1:" + std::to_string(port_) +
                         "/api/v1/downloads/agent/linux-amd64")
                .status,
            200);
  const long before = CurrentRSSKiB(server_->Pid());
  ASSERT_GT(before, 0);
  // The high-water mark may stem from start-up: sample the resident size while the downloads run.
  std::atomic<bool> done{false};
  // Starts at the baseline and is written by the sampler thread alone, so the separate load and
  // store cannot lose an update.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), CurrentRSSKiB(server_->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  constexpr int kClients = 32;
  std::vector<Download> results(kClients);
  std::vector<std::thread> clients;
  // results has its full size before the threads start, and each thread writes its own element, so
  // no lock is needed. i is captured by value because the loop goes on changing it.
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { results[i] = DownloadFile(url); });
  }
  // The clients are joined before done is set, so sampling covers every download, and results is
  // read after its writers have ended.
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  for (const Download& d : results) {
    EXPECT_EQ(d.status, 200) << d.error;
    EXPECT_EQ(d.bytes, 200ull << 20) << d.error;
  }
  // The limit is 51200 KiB, or 50 MiB, for 32 downloads of 200 MiB each. That is about 1.6 MiB per
  // client, so holding even one whole file in memory would exceed it.
  EXPECT_LT(peak - before, 50 * 1024) << "RSS before " << before << " KiB, peak " << peak << " KiB";
}

TEST_F(DownloadsE2E, SlowClientOutlastsTheRequestDeadline) {
  // 40 MiB at 1.25 MiB/s: about 32 s, longer than the 30 s request deadline, and far more than
  // the loopback socket buffers hold, so the server keeps writing for most of that time.
  const auto start = std::chrono::steady_clock::now();
  Download d = DownloadFile(
      "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/downloads/agent/darwin-arm64",
      1280 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.status, 200) << d.error;
  EXPECT_EQ(d.bytes, 40ull << 20) << d.error;
  // Proves that the speed limit took effect. A download that finished early would pass the status
  // and size checks without ever reaching the deadline.
  EXPECT_GT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace dovretan::e2e
