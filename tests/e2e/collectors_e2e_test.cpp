// The collectors API end to end: registry, read-outs, actions with the background reapply,
// configuration previews and the fleet roll-ups, through the real binary logged in as the real
// administrator; and the GitOps readiness guard in front of collector writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests the collectors API on the real server: the store is seeded directly, the server is started
// on the same directory, and calls go out with an administrator's or a read-only token. The long
// test follows one collector from its creation through changes, previews and a reapply to its
// removal, checking the answers against the files in the working tree; the collectors it creates
// on the way count in the later fleet total. The other tests cover writes without a git tree and
// the memory that parallel lists of 5000 collectors take.
json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A file that cannot be opened reads as an empty string, so the text checks on it fail instead of
// throwing.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds a record for writing straight into the store, which allows states the API would not give
// a new collector, such as error or deregistered. The id doubles as the name.
models::Collector Seeded(const std::string& id, const std::string& mode, const std::string& status,
                         bool deregistered = false) {
  models::Collector c;
  c.collectorId = id;
  c.name = id;
  c.managementMode = mode;
  c.status = status;
  c.deregistered = deregistered;
  c.tags = std::vector<std::string>{};
  return c;
}

// The steps share one server and build on each other: the id made by the first create is used up
// to its deletion near the end, and the fleet total depends on each collector created before it.
TEST(CollectorsE2E, RegistryReadOutsActionsAndFleet) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  WriteTestCerts(dir.path());
  std::string reader;
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    // One collector each in error and in warning, and one deregistered, so the roll-ups have
    // something to report and something to leave out.
    for (auto c : {Seeded("err-1", "agent", "error"), Seeded("warn-1", "opamp", "warning"),
                   Seeded("gone-1", "agent", "healthy", true)}) {
      st.Collectors().Create(ctx, c);
    }
    // This token is used near the end to show the split between reads, which it may do, and
    // writes, which must give 403.
    reader = ServiceAccountToken(st, ctx, "reader", {"*"}, {"collectors:read"});
  });
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  // Logging in needs the running server, so it comes after the start-up line. Calls that name no
  // token use this one.
  Api api{port, LoginAsAdmin(dir.path().string(), port)};
  ASSERT_FALSE(api.bearer.empty());
  const fs::path working = dir.path() / "repo/working/collectors";

  // Create a placeholder: it gets its default input and default route in the working tree.
  HttpAnswer created = api.Call("POST", "/api/v1/collectors", R"({"name":"edge-a"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const json c = Body(created)["data"];
  const std::string id = c["collectorId"];
  // The request gave no collectorId, so the server made one: 24 lower-case hexadecimal digits.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c["managementMode"], "agent");
  EXPECT_EQ(c["status"], "awaiting_connection");
  EXPECT_EQ(c["tags"], json::array());
  EXPECT_EQ(c["createdAt"], c["updatedAt"]);
  // The error code form of the iterator makes a missing directory count as 0 instead of throwing,
  // so the expectations below report a plain mismatch.
  auto count_files = [](const fs::path& p) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  EXPECT_EQ(count_files(working / id / "sources"), 1u);
  EXPECT_EQ(count_files(working / id / "routes"), 1u);

  // Each row breaks one rule. "Agent" shows that the mode is compared with its case, and the
  // unknown key region gives 422 where bad values give 400. Only the start of the error text is
  // compared.
  struct Bad {
    std::string body;
    long status;
    std::string error_prefix;
  } bad[] = {
      {R"({"name":""})", 400, "name is required"},
      {R"({"name":"x","managementMode":"Agent"})", 400,
       "managementMode must be 'agent', 'opamp', or 'alloy-remotecfg'"},
      {R"({"name":"x","collectorId":"../x"})", 400, "collectorId must be one path segment"},
      {R"({"name":"x","region":"eu"})", 422, "validation failed"},
  };
  for (const auto& b : bad) {
    HttpAnswer a = api.Call("POST", "/api/v1/collectors", b.body);
    EXPECT_EQ(a.status, b.status) << b.body << " " << a.body;
    EXPECT_EQ(Body(a)["error"].get<std::string>().rfind(b.error_prefix, 0), 0u) << a.body;
  }
  // Joined to repo/working/collectors, the refused id "../x" would have ended up at
  // repo/working/x.
  EXPECT_FALSE(fs::exists(dir.path() / "repo/working/x"));
  // A caller may choose the id. This collector is never deleted, so it counts in the fleet total
  // below.
  EXPECT_EQ(api.Call("POST", "/api/v1/collectors", R"({"name":"d","collectorId":"dup-1"})").status,
            201);
  HttpAnswer dup = api.Call("POST", "/api/v1/collectors", R"({"name":"e","collectorId":"dup-1"})");
  // A taken id is answered with 500 and the bare text "duplicate"; clients see exactly this.
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(Body(dup)["error"], "duplicate");

  // Read, change, search.
  json view = Body(api.Call("GET", "/api/v1/collectors/" + id))["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // The whole key set is compared, so a field added to the view or dropped from it fails here and
  // has to be entered in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id",
                                            "certExpiresAt",
                                            "certSerialNumber",
                                            "collectorId",
                                            "collectorType",
                                            "configDrift",
                                            "connectedSince",
                                            "connectionProtocol",
                                            "createdAt",
                                            "environment",
                                            "hostname",
                                            "lastSeenAt",
                                            "lockedByGroup",
                                            "managementMode",
                                            "metrics",
                                            "name",
                                            "platform",
                                            "status",
                                            "tags",
                                            "version"}));
  // Sets the tags and an empty environment first, so that the second update has values to keep or
  // replace.
  api.Call("PATCH", "/api/v1/collectors/" + id,
           R"({"name":"n1","tags":["a","b"],"environment":""})");
  HttpAnswer patched = api.Call("PATCH", "/api/v1/collectors/" + id,
                                R"({"name":"n2","tags":null,"environment":"prod"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  // A null for tags means "leave as is": the list from the first update survives, while name and
  // environment change.
  EXPECT_EQ(Body(patched)["data"]["tags"], json({"a", "b"}));
  const std::string yaml = ReadText(working / id / "collector.yaml");
  EXPECT_NE(yaml.find("n2"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("prod"), std::string::npos) << yaml;
  // The name is now n2 and the search asks for N2, so matching ignores case.
  json found = Body(api.Call("GET", "/api/v1/collectors?search=N2"));
  EXPECT_EQ(found["count"], 1);

  // Series read-out.
  json series = Body(api.Call(
      "GET", "/api/v1/collectors/" + id + "/throughput/series?key=a&key=a&key=&bucketSeconds=4"));
  // No range was asked for, so 900 seconds is the default. The bucket of 4 comes back as 30, while
  // the 5 in the next request is kept. The repeated key a appears once and the empty key is
  // dropped.
  EXPECT_EQ(series["rangeSeconds"], 900);
  EXPECT_EQ(series["bucketSeconds"], 30);
  EXPECT_EQ(series["series"], json({{"a", json::array()}}));
  series =
      Body(api.Call("GET", "/api/v1/collectors/" + id +
                               "/throughput/series?key=a&rangeSeconds=100000&bucketSeconds=5"));
  // A range of 100000 seconds is cut to 86400, which is one day.
  EXPECT_EQ(series["rangeSeconds"], 86400);
  EXPECT_EQ(series["bucketSeconds"], 5);
  std::string many;
  // The loop sends 101 key parameters but only three different values, k0 to k2. The refusal shows
  // that the limit of 100 applies before repeats are removed.
  for (int i = 0; i < 101; ++i) many += "&key=k" + std::to_string(i % 3);
  HttpAnswer too_many =
      api.Call("GET", "/api/v1/collectors/" + id + "/throughput/series?" + many.substr(1));
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(Body(too_many)["error"], "too many keys (101); max 100 per request");

  // Commands to an OpAMP collector that is not connected; agent-mode collectors get the hint.
  HttpAnswer unknown =
      api.Call("POST", "/api/v1/collectors/warn-1/commands", R"({"command":"reboot"})");
  // warn-1 is offline too, yet the answer is 400 and not 409: the command's name is checked before
  // the connection.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Body(unknown)["error"], "unknown command (allowed: restart)");
  HttpAnswer cmd =
      api.Call("POST", "/api/v1/collectors/warn-1/commands", R"({"command":"restart"})");
  EXPECT_EQ(cmd.status, 409);
  EXPECT_EQ(Body(cmd)["error"], "agent offline; cannot deliver command");
  HttpAnswer renew = api.Call("POST", "/api/v1/collectors/warn-1/renew-cert");
  // Unlike a restart command, a certificate renewal for an offline collector is accepted and kept
  // until it reconnects.
  EXPECT_EQ(renew.status, 200) << renew.body;
  EXPECT_EQ(Body(renew)["data"]["status"], "queued_for_reconnect") << renew.body;
  HttpAnswer hint =
      api.Call("POST", "/api/v1/collectors/" + id + "/commands", R"({"command":"x"})");
  // The command "x" is not a known one, but for an agent-mode collector the hint comes before any
  // check of the name.
  EXPECT_EQ(hint.status, 200);
  EXPECT_EQ(Body(hint)["data"]["message"], "Use gRPC command service for agent-mode collectors");

  // Preview: a destination's secret setting is masked.
  WriteFile(working / id / "destinations/0123456789abcdef01234567.yaml",
            "destinationActivationId: 0123456789abcdef01234567\ndestinationName: vendor\n"
            "destinationExporterType: otlp\nsignalTypes: [logs]\n"
            "configOverrides:\n  basic_auth:\n    username: u\n    password: s3cr3t-pw\n");
  // Both routes must show the same masking. The destination file was written straight into the
  // working tree, which is where the preview takes it from.
  for (const std::string path :
       {"/api/v1/collectors/" + id + "/config/preview", "/api/v1/config/" + id}) {
    HttpAnswer preview = api.Call("GET", path);
    ASSERT_EQ(preview.status, 200) << path << preview.body;
    EXPECT_EQ(preview.body.find("s3cr3t-pw"), std::string::npos) << path << preview.body;
    // Finding the mask proves that the destination was rendered; the missing password alone could
    // also mean that it was left out.
    EXPECT_NE(preview.body.find("••••••••"), std::string::npos) << path << preview.body;
  }

  // Reapply generates from the production clone: publish the collector's folder there first.
  fs::create_directories(dir.path() / "repo/production/collectors");
  // Copies the collector's whole folder, with its default input and route and the destination file
  // written above.
  fs::copy(working / id, dir.path() / "repo/production/collectors" / id,
           fs::copy_options::recursive);
  HttpAnswer reapply = api.Call("POST", "/api/v1/collectors/" + id + "/config/reapply");
  ASSERT_EQ(reapply.status, 200) << reapply.body;
  EXPECT_EQ(Body(reapply)["data"]["message"], "Config reapply initiated");
  // The answer only says that the reapply has begun. The history is read after this log line
  // because the result is written in the background.
  ASSERT_TRUE(server.WaitForOutput("Push job status updated")) << server.Output();
  json history = Body(api.Call("GET", "/api/v1/collectors/" + id + "/config-history"));
  ASSERT_EQ(history["count"], 1) << history;
  EXPECT_EQ(history["data"][0]["createdBy"], "reapply");
  // No agent runs in this test, so the push cannot be delivered. The history entry is still made,
  // with the failure noted on its target.
  EXPECT_EQ(history["data"][0]["targets"][0]["status"], "failed");
  EXPECT_EQ(history["data"][0]["targets"][0]["message"], "Agent not connected");

  // Fleet roll-ups leave deregistered collectors out.
  HttpAnswer token = api.Call("POST", "/api/v1/collectors/" + id + "/otlp-token");
  ASSERT_EQ(token.status, 200) << token.body;
  // Kept past the collector's deletion, so that the same token can be tried again at the end.
  const std::string otlp = Body(token)["data"]["token"];
  json fleet = Body(api.Call("GET", "/api/v1/fleet", "", reader))["data"];
  // Three seeded plus two created through the API, less the deregistered gone-1, makes 4.
  EXPECT_EQ(fleet["total"], 4);  // err-1, warn-1, edge-a, dup-1
  HttpAnswer health = api.Call("GET", "/api/v1/pipelines/health");
  EXPECT_EQ(Body(health)["data"]["health"], "error") << health.body;

  // Deregister: gone from the list, its tokens stop verifying.
  HttpAnswer del = api.Call("DELETE", "/api/v1/collectors/" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  json list = Body(api.Call("GET", "/api/v1/collectors"));
  for (const auto& e : list["data"]) EXPECT_NE(e["collectorId"], id);
  EXPECT_EQ(api.Call("DELETE", "/api/v1/collectors/no-such").status, 404);
  // Deregistering also removes the collector's folder from the working tree.
  EXPECT_FALSE(fs::exists(working / id));

  // A reader may read but not write.
  EXPECT_EQ(api.Call("GET", "/api/v1/collectors", "", reader).status, 200);
  // err-1 still exists at this point, so the 403 cannot be confused with the 404 for a missing
  // collector.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/collectors"},
           {"PATCH", "/api/v1/collectors/err-1"},
           {"DELETE", "/api/v1/collectors/err-1"},
           {"POST", "/api/v1/collectors/err-1/config/reapply"}}) {
    HttpAnswer a = api.Call(method, path, R"({"name":"x","tags":[],"environment":""})", reader);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
  }
  EXPECT_EQ(api.Call("GET", "/api/v1/pipelines/health", "", reader).status, 403);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // The server has exited, so the test can open the store itself and ask it directly about the
  // token issued earlier.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    EXPECT_THROW(st.OTLPTokens().Verify(ctx, otlp), Error);
  });
}

TEST(CollectorsE2E, WritesWaitForGit) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  WriteTestCerts(dir.path());
  // The variable keeps the server from setting up its git tree. Logging in and listing must work
  // all the same.
  ServerProcess server(dir.path(), {}, {{"DOVRETAN_GIT_AUTOINIT", "false"}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  Api api{port, LoginAsAdmin(dir.path().string(), port)};
  EXPECT_EQ(api.Call("GET", "/api/v1/collectors").status, 200);
  HttpAnswer a = api.Call("POST", "/api/v1/collectors", R"({"name":"edge-a"})");
  // The caller is the administrator and the body is one the long test creates with, so the 503 can
  // only come from the missing git tree.
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(Body(a)["code"], "GITOPS_NOT_READY");
}

// Whether the process maps a library whose file name holds `name`.
bool MapsLibrary(pid_t pid, const std::string& name) {
  // Reads the Linux process file that lists mapped files. If it cannot be read the answer is
  // false, and the caller then skips its check.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// The collector list of a large fleet is written one record at a time: parallel lists cost the
// server a few times the answer each, not the many copies of a whole JSON tree.
TEST(CollectorsE2E, LargeListsStayCheapInMemory) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml", ServerConfig(dir.path(), {.port = port}));
  WriteTestCerts(dir.path());
  constexpr int kCollectors = 5000;
  std::string reader;
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    // All 5000 records go in as one transaction. The creates have to use tx, the context of the
    // transaction, and not the outer ctx.
    st.RunInTransaction(ctx, [&](const Context& tx) {
      for (int i = 0; i < kCollectors; ++i) {
        models::Collector c = Seeded("fleet-" + std::to_string(i), "agent", "healthy");
        // Host name, version and tags give each record some text, so the answer grows large enough
        // to measure against.
        c.hostname = "host-" + std::to_string(i) + ".example.internal";
        c.version = "0.98.0";
        c.tags = std::vector<std::string>{"region:eu-west", "tier:edge", "team:observability"};
        st.Collectors().Create(tx, c);
      }
    });
    reader = ServiceAccountToken(st, ctx, "reader", {"collectors:read"}, {"collectors:read"});
  });
  ServerProcess server(dir.path(), {}, SmallSanitizerQuarantine());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  Api api{port, reader};

  // One list runs alone first. Its length is the yardstick for the memory limits below and the
  // size that each parallel answer must match.
  const HttpAnswer first = api.Call("GET", "/api/v1/collectors");
  ASSERT_EQ(first.status, 200);
  const json list = Body(first);
  ASSERT_EQ(list["count"], kCollectors);
  ASSERT_EQ(list["data"].size(), static_cast<size_t>(kCollectors));
  // value() falls back to an empty string when hostname is missing, so the check fails instead of
  // throwing.
  EXPECT_EQ(list["data"][0].value("hostname", "").rfind("host-", 0), 0u);
  const long answer_kib = static_cast<long>(first.body.size() / 1024);

  constexpr int kParallel = 8;
  // Taken after the single list, so memory which that one left behind is not counted against the
  // parallel ones.
  const long anonymous_before = AnonymousRSSKiB(server.Pid());
  // The callback runs for several requests at once, so the counter has to be atomic.
  std::atomic<int> complete{0};
  const long growth = PeakGrowthKiB(server.Pid(), kParallel, [&](int) {
    const HttpAnswer a = api.Call("GET", "/api/v1/collectors");
    if (a.status == 200 && a.body.size() == first.body.size()) ++complete;
  });
  // The memory limit means something only if all eight answers arrived whole, since refused or
  // cut-off lists would cost little. For an answer of 2000 KiB the limit below is 8 x 2000 x 6 =
  // 96000 KiB.
  EXPECT_EQ(complete.load(), kParallel);
  // Each list holds its records (as read from the store) and its answer's text, never a tree of
  // the whole document or a copy of the text.
  EXPECT_LT(growth, kParallel * answer_kib * 6)
      << "KiB gained by " << kParallel << " parallel lists of " << answer_kib << " KiB each";
  // The shipped allocator gives the memory back to the system once the lists are done, idle as
  // the server is then. (A sanitized build's allocator keeps what it took.)
  if (MapsLibrary(server.Pid(), "libjemalloc")) {
    long held = 0;
    // Polls up to 300 times with pauses of 100 ms, about 30 seconds in all, and stops as soon as
    // enough memory has been given back.
    for (int i = 0; i < 300; ++i) {
      held = AnonymousRSSKiB(server.Pid()) - anonymous_before;
      // The limit is four answers but at least 16384 KiB: an answer of 1000 KiB gives 4000 and the
      // floor applies, one of 5000 KiB gives 20000. The expectation after the loop repeats this
      // expression, so both have to change together.
      if (held < std::max(4 * answer_kib, 16 * 1024L)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(held, std::max(4 * answer_kib, 16 * 1024L)) << "KiB still held 30 s after the lists";
  }
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();
}

}  // namespace
}  // namespace dovretan::e2e
