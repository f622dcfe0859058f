// Configuration as code through the real binary and real repositories: status, diff, commit,
// publish, rollback and discard in local mode, the permissions of each operation and their
// audit records, and remote mode against a bare repository (file:// and HTTPS).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/models/fleet.h"
#include "server/internal/models/identity.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/git_https_server.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by the server's configuration, Token and OpenStore. Tokens signed in the test are
// accepted because the server checks them with the same value.
const std::string kSecret = std::string(48, 's');
// These ids also serve as collector names and as directory names below collectors/ in the working
// clone.
const std::string kAgent = "cac-agent";
const std::string kOpamp = "cac-opamp";
const std::string kAlloy = "cac-alloy";

// A file that can't be opened gives an empty string, not an error, so a comparison with the
// expected text is what reveals it.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts the form git prints for a full hash: exactly 40 hex digits, with A to F in upper case
// rejected.
bool IsHex40(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// Every push job of the collectors, oldest first.
std::vector<models::ConfigPushJob> JobsOf(store::DataStore& ds,
                                          const std::vector<std::string>& ids) {
  std::vector<models::ConfigPushJob> out;
  for (const auto& id : ids) {
    // The status list spans waiting, running and finished jobs, so a job is found however far its
    // push has come when the server stops.
    for (auto& j : ds.ConfigPushJobs().FindByCollectorAndStatus(
             Context::Background(), id,
             {"pending", "pushing", "applied", "retrying", "failed", "permanently_failed"})) {
      // The query runs once per collector, so a job that targets two of them would come back
      // twice. Comparing ids keeps a single copy.
      if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.id == j.id; })) {
        out.push_back(j);
      }
    }
  }
  // The jobs were gathered collector by collector. Sorting by creation time lets the tests tell by
  // index which operation made a job.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
  return out;
}

// A server directory with users, roles and three collectors written before the first start.
class CacSite {
 public:
  virtual ~CacSite() = default;
  // Writes certificates and configuration first, then fills the store and closes it again, so that
  // a server started on path() finds its users and can open the file. The port is kept because the
  // configuration and Call must agree on it.
  explicit CacSite(const std::string& git_extra = "") : port_(FreePort()) {
    WriteTestCerts(dir_.path());
    // The indented line continues the block that ServerConfig leaves open at its end, and
    // externalUrl at column 0 starts a new top-level key. A git_extra has to be indented like the
    // first line and end with a line break.
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_,
                                         .secret = kSecret,
                                         .extra = "  allowLocalRemotes: true\n" + git_extra +
                                                  "externalUrl: http://127.0.0.1:" +
                                                  std::to_string(port_) + "\n"}));
    auto ds = OpenStore();
    const Context ctx = Context::Background();
    models::Role editor;
    editor.slug = "cac-editor";
    editor.name = "Config editor";
    // Enough to read, commit and discard, but not to publish or roll back. The 403 checks for the
    // editor rest on this list.
    editor.permissions = std::vector<std::string>{"pipelines:read", "pipelines:update"};
    ds->Roles().Create(ctx, editor);
    // Stores a user and returns a bearer token for it. The token is built after Create because it
    // carries the record's id. The admin's id is kept as well, to be compared with the createdBy
    // of push jobs.
    auto user = [&](const std::string& email, const std::string& name, const std::string& role) {
      models::User u;
      u.email = email;
      u.name = name;
      u.role = role;
      u.isActive = true;
      ds->Users().Create(ctx, u);
      if (role == "admin") admin_id_ = u.id.Hex();
      return Token(u.id.Hex(), email, name, role);
    };
    admin_ = user("ada@example.com", "Ada Lovelace", "admin");
    viewer_ = user("vic@example.com", "Vic Viewer", "viewer");
    editor_ = user("eve@example.com", "Eve Editor", "cac-editor");
    // The store must be closed before a server starts, as the file can be open in one process at a
    // time.
    ds->Close(ctx);
  }

  // The three collectors (agent, OpAMP, Alloy), written while no server runs; the next start
  // lays out their default routes in the working tree.
  void AddCollectors() {
    // Needs a stopped server for the same reason as the constructor: the store is opened directly.
    auto ds = OpenStore();
    const Context ctx = Context::Background();
    // No real collector stands behind these records, so pushes to the agent and the OpAMP
    // collector can't be delivered, which the job checks below expect.
    auto collector = [&](const std::string& id, const std::string& mode, const std::string& type) {
      models::Collector c;
      c.collectorId = id;
      c.name = id;
      c.managementMode = mode;
      c.collectorType = type;
      c.status = "offline";
      ds->Collectors().Create(ctx, c);
    };
    collector(kAgent, "agent", "otelcol");
    collector(kOpamp, "opamp", "otelcol");
    collector(kAlloy, "alloy-remotecfg", "alloy");
    ds->Close(ctx);
  }

  std::unique_ptr<store::DataStore> OpenStore() {
    // The first call comes from the constructor, before a server has run in this directory. An
    // existing directory is left as it is.
    fs::create_directories(dir_.path() / "data");
    return OpenE2EStore(dir_.path(), kSecret);
  }
  std::string Token(const std::string& id, const std::string& email, const std::string& name,
                    const std::string& role) {
    // The test issues its own tokens instead of logging in. The expiry lies 3600 seconds ahead, so
    // one token per user lasts through the restarts within a test.
    return auth::jwt::SignHMAC("HS256",
                               {{"id", id},
                                {"email", email},
                                {"name", name},
                                {"role", role},
                                {"exp", Time::Now().Unix() + 3600}},
                               kSecret);
  }

  // One API call; the answer's body parsed (null when it is not JSON).
  std::pair<long, json> Call(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& body = "") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    // An empty token leaves the header out altogether, which is how the 401 case is made.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    // path is appended as it stands, so callers escape it themselves. The discard cases depend on
    // their %2F and %00 reaching the server undecoded.
    HttpAnswer a =
        Fetch(method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/config-as-code" + path,
              headers, body);
    // With exceptions turned off, a body that isn't JSON yields a discarded value instead of
    // throwing, and the status can still be checked.
    return {a.status, json::parse(a.body, nullptr, false)};
  }

  // Commits and edits happen in the working clone. Publish and rollback move the production clone,
  // whose HEAD shows which commit was handed out.
  fs::path working() const { return dir_.path() / "repo/working"; }
  fs::path production() const { return dir_.path() / "repo/production"; }
  const fs::path& path() const { return dir_.path(); }

  // Bearer tokens ready for Call, except admin_id_, which is the hex id of the admin's record.
  std::string admin_, admin_id_, viewer_, editor_;

 private:
  TempDir dir_;
  int port_;
};

// Waits for `count` log lines with msg in the server's output.
bool WaitForLines(ServerProcess& server, const std::string& msg, size_t count) {
  // The count covers one ServerProcess from its start. Within a run it adds up, so a second
  // publish waits for 2; after a restart it begins at 1 again.
  return server.WaitForCount("\"msg\":\"" + msg + "\"", count);
}

// Waits for the exit, so the store file is free and the log complete when this returns. A status
// other than 0 fails the test and prints the log.
void Stop(ServerProcess& server) {
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
}

// Three server runs share one site. The first sees an empty fleet, the second commits and
// publishes, the third rolls back, discards and publishes again. Between them the store is opened
// directly to add collectors or to inspect jobs, settings and audit records, so each run has to
// end before the next step.
TEST(ConfigAsCodeE2E, LocalModeStatusCommitPublishRollbackDiscard) {
  CacSite site;
  // Reads the clones from the test's side, so that the API's answers are checked against the
  // repositories themselves.
  gitops::GitService git({.allowLocalRemotes = true});
  const std::string working = site.working().string();
  const std::string production = site.production().string();
  std::string first_commit, route_commit;  // the first API commit; the published one
  // A route id of 24 characters. Its last eight, 0e2e5eed, come back in the generated
  // configuration as route_0e2e5eed.
  const std::string extra_route = "0123456789abcdef0e2e5eed";
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // A fresh tree is clean, on "master".
    auto [st, status] = site.Call("GET", "/status", site.admin_);
    ASSERT_EQ(st, 200) << status;
    // With no changes, files is null and not an empty array. Comparing the whole object also fixes
    // the set of its fields.
    EXPECT_EQ(status["data"],
              json::parse(R"({"changedFiles":0,"files":null,"isClean":true,"branch":"master"})"));
    Stop(server);
  }
  site.AddCollectors();
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // The test writes to the working tree itself from here on, so it first waits for the server's
    // migration to report its end.
    ASSERT_TRUE(WaitForLines(server, "output-retirement migration complete", 1));

    // The three collectors' default files appear as added; the diff shows the default route.
    gitops::YAMLService tree(working);
    // Lays out the default files from the test as well, so the status check doesn't depend on when
    // the server gets to it.
    for (const auto& id : {kAgent, kOpamp, kAlloy}) tree.BootstrapDefaultConfig(id);
    auto [st, status] = site.Call("GET", "/status", site.viewer_);
    ASSERT_EQ(st, 200) << status;
    EXPECT_FALSE(status["data"]["isClean"].get<bool>());
    ASSERT_TRUE(status["data"]["files"].is_array()) << status;
    EXPECT_EQ(status["data"]["changedFiles"], status["data"]["files"].size());
    // Looks for at least one added file under each collector's routes directory. The file names
    // contain generated ids, so just the path prefix can be compared.
    for (const auto& id : {kAgent, kOpamp, kAlloy}) {
      EXPECT_TRUE(std::any_of(status["data"]["files"].begin(), status["data"]["files"].end(),
                              [&](const json& f) {
                                return f["path"].get<std::string>().starts_with("collectors/" + id +
                                                                                "/routes/") &&
                                       f["status"] == "added";
                              }))
          << id << " " << status;
    }
    auto [dst, diff] = site.Call("GET", "/diff", site.viewer_);
    ASSERT_EQ(dst, 200);
    EXPECT_NE(diff["data"]["diff"].get<std::string>().find("Default route"), std::string::npos)
        << diff;

    // Permissions: reads for viewers, commit for editors, publish and rollback for deployers.
    EXPECT_EQ(site.Call("GET", "/status", "").first, 401);
    EXPECT_EQ(site.Call("POST", "/commit", site.viewer_, R"({"message":"x"})").first, 403);
    EXPECT_EQ(site.Call("POST", "/discard", site.viewer_).first, 403);
    EXPECT_EQ(site.Call("POST", "/discard/a.yaml", site.viewer_).first, 403);
    EXPECT_EQ(site.Call("POST", "/publish", site.editor_).first, 403);
    EXPECT_EQ(site.Call("POST", "/publish/" + kAgent, site.editor_).first, 403);
    // The hash "x" is malformed and would earn an admin a 400. The 403 shows that the permission
    // is checked before the body.
    EXPECT_EQ(site.Call("POST", "/rollback", site.editor_, R"({"sha":"x"})").first, 403);
    EXPECT_EQ(site.Call("GET", "/publish/status", site.viewer_).first, 200);

    // Commit: an empty message is refused; the caller is the author; a clean tree refuses.
    auto [e1, empty] = site.Call("POST", "/commit", site.editor_, R"({"message":""})");
    EXPECT_EQ(e1, 400);
    EXPECT_EQ(empty["error"], "Commit message is required");
    auto [cst, commit] = site.Call("POST", "/commit", site.admin_, R"({"message":"Add fleet"})");
    ASSERT_EQ(cst, 200) << commit;
    const std::string sha = commit["data"]["commit"];
    first_commit = sha;
    EXPECT_TRUE(IsHex40(sha)) << sha;
    // Local mode has no remote to push to, so the commit succeeds with pushed false.
    EXPECT_EQ(commit["data"]["pushed"], false);
    auto [hst, history] = site.Call("GET", "/history", site.viewer_);
    ASSERT_EQ(hst, 200);
    // Two commits: the one the fresh tree was created with and "Add fleet". The newest comes
    // first, so index 0 is the commit just made.
    EXPECT_EQ(history["count"], 2);
    EXPECT_EQ(history["data"][0]["sha"], sha);
    EXPECT_EQ(history["data"][0]["author"], "Ada Lovelace");
    EXPECT_EQ(history["data"][0]["email"], "ada@example.com");
    EXPECT_EQ(history["data"][0]["message"], "Add fleet");
    auto [again, nothing] = site.Call("POST", "/commit", site.admin_, R"({"message":"again"})");
    EXPECT_EQ(again, 400);
    EXPECT_EQ(nothing["error"], "nothing to commit");
    auto [cd, commit_diff] = site.Call("GET", "/history/" + sha, site.viewer_);
    EXPECT_EQ(cd, 200);
    EXPECT_EQ(commit_diff["data"]["sha"], sha);
    // Texts that are no commit id are the client's mistake; a commit the clone lacks is unknown.
    struct {
      // The bad ids each break one rule: not hex, 12 characters, 40 characters with a "g", 41
      // characters. Forty times "a" is well formed but names no commit, hence 404 instead of 400.
      std::string sha;
      long status;
    } lookups[] = {
        {"not-a-commit", 400}, {sha.substr(0, 12), 400},    {std::string(39, 'a') + "g", 400},
        {sha + "0", 400},      {std::string(40, 'a'), 404},
    };
    for (const auto& l : lookups) {
      auto [status, answer] = site.Call("GET", "/history/" + l.sha, site.viewer_);
      EXPECT_EQ(status, l.status) << l.sha << " " << answer;
      EXPECT_EQ(answer["success"], false) << l.sha << " " << answer;
    }

    // An uncommitted route is published: the local sync commits it first.
    fs::path routes = site.working() / "collectors" / kAgent / "routes";
    std::string route_text;
    // The file name holds a generated id, so the route is found by walking the directory;
    // route_text keeps the text of the last file visited.
    for (const auto& e : fs::directory_iterator(routes)) route_text = ReadText(e.path());
    // "routeId: " is 9 characters long and the id 24. If the key starts at position 0, the id is
    // taken from 9 up to and including 32.
    std::string default_id = route_text.substr(route_text.find("routeId: ") + 9, 24);
    // Replaces the old id wherever it occurs in the text, so the copy is a route of its own. The
    // file written below is named after the new id too.
    route_text = std::regex_replace(route_text, std::regex(default_id), extra_route);
    route_text = std::regex_replace(route_text, std::regex("Default route"), "E2E extra route");
    WriteFile(routes / (extra_route + ".yaml"), route_text);

    // An unknown collector is refused before anything is synced.
    auto [unk, unknown] = site.Call("POST", "/publish/no-such-collector", site.admin_);
    EXPECT_EQ(unk, 404);
    EXPECT_EQ(unknown["error"], "No collectors found");
    // HEAD has not moved and the new route is still uncommitted, so the refusal came before the
    // local sync.
    EXPECT_EQ(git.GetHeadSHA(working), sha);
    EXPECT_FALSE(git.GetStatus(working).isClean);

    auto [pst, publish] = site.Call("POST", "/publish", site.admin_);
    ASSERT_EQ(pst, 200) << publish;
    // The publish request carried no commit call, yet HEAD moved: the sync turned the uncommitted
    // route into a commit, and production must end on that same hash.
    route_commit = git.GetHeadSHA(working);
    EXPECT_NE(route_commit, sha);
    EXPECT_EQ(git.Log(working, 1)[0].message, "dovretan local-sync auto-commit");
    EXPECT_EQ(git.GetHeadSHA(production), route_commit);
    EXPECT_EQ(publish["data"]["sha"], route_commit);
    EXPECT_EQ(publish["data"]["collectorCount"], 3);
    EXPECT_EQ(publish["data"]["message"],
              "Publishing " + route_commit.substr(0, 8) + " to 3 collector(s)");
    ASSERT_TRUE(WaitForLines(server, "Publish complete", 1)) << server.Output();
    // Two jobs for three collectors: the agent and the OpAMP collector get one each, the Alloy
    // collector none, although the answer above counts it.
    ASSERT_TRUE(WaitForLines(server, "Config push job created", 2)) << server.Output();

    // A single-collector publish; then a production clone that cannot be read.
    auto [one, single] = site.Call("POST", "/publish/" + kAgent, site.admin_);
    ASSERT_EQ(one, 200) << single;
    // Publishing a single collector adds one job, so the log of this run then holds 2 + 1 = 3
    // creation lines.
    EXPECT_EQ(single["data"]["collectorCount"], 1);
    ASSERT_TRUE(WaitForLines(server, "Publish complete", 2)) << server.Output();
    ASSERT_TRUE(WaitForLines(server, "Config push job created", 3)) << server.Output();
    // Without its .git directory the production clone is no repository, which makes publish answer
    // 500. The directory is moved back because later steps use this clone, and the count of three
    // jobs below shows that the failed attempt created none.
    fs::rename(site.production() / ".git", site.production() / "git.moved");
    auto [broken, broken_answer] = site.Call("POST", "/publish", site.admin_);
    EXPECT_EQ(broken, 500) << broken_answer;
    fs::rename(site.production() / "git.moved", site.production() / ".git");
    Stop(server);
  }
  {
    auto ds = site.OpenStore();
    const Context ctx = Context::Background();
    auto jobs = JobsOf(*ds, {kAgent, kOpamp, kAlloy});
    ASSERT_EQ(jobs.size(), 3u);  // two for the fleet publish, one for the single one
    for (const auto& job : jobs) {
      // The job's creator is the user id from the token, so it equals the id of the stored admin
      // record.
      EXPECT_EQ(job.createdBy, site.admin_id_);
      // targets may be unset, so it is tested before it is used. Each job has exactly one target.
      ASSERT_TRUE(job.targets && job.targets->size() == 1);
      const auto& t = job.targets->front();
      EXPECT_NE(t.collectorId, kAlloy);
      if (t.collectorId == kAgent) {
        EXPECT_EQ(t.status, "failed");
        EXPECT_EQ(t.message, "Agent not connected");
      } else {
        // Offline OpAMP collector: retried later (or refused while no OpAMP server is wired).
        EXPECT_TRUE(t.status == "retrying" || t.status == "failed") << t.status;
      }
    }
    auto settings = ds->GitSettings().Get(ctx);
    EXPECT_EQ(settings.publishedSha, route_commit);  // the single publish left it
    auto rows = ds->CollectorConfigs().FindByCollector(ctx, kAgent, 0);
    ASSERT_FALSE(rows.empty());
    // The route that was never committed by hand has reached the configuration stored for the
    // agent.
    EXPECT_NE(rows.front().config.find("route_0e2e5eed"), std::string::npos) << rows.front().config;
    int audits = 0;
    for (const auto& a : ds->AuditLogs().List(ctx, {}).entries) {
      if (a.action.starts_with("config_")) ++audits;
    }
    // The refused and failed calls of this run, such as the 403s, the empty commit message, the
    // unknown collector and the 500, must leave no config_ record, or the count would exceed
    // three.
    EXPECT_EQ(audits, 3);  // commit, fleet publish, single publish
    ds->Close(ctx);
  }
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // Rollback: bad and unknown hashes, then the first commit.
    auto [bad, bad_answer] = site.Call("POST", "/rollback", site.admin_, R"({"sha":"abc"})");
    // "abc" is no full hash and is refused as bad input. Forty times "a" passes that check and
    // fails at the checkout, hence 500 with the checkout's message.
    EXPECT_EQ(bad, 400) << bad_answer;
    auto [unknown, unknown_answer] =
        site.Call("POST", "/rollback", site.admin_, json{{"sha", std::string(40, 'a')}}.dump());
    EXPECT_EQ(unknown, 500);
    EXPECT_TRUE(unknown_answer["error"].get<std::string>().starts_with("Checkout failed: "))
        << unknown_answer;
    auto [rb, rollback] =
        site.Call("POST", "/rollback", site.admin_, json{{"sha", first_commit}}.dump());
    ASSERT_EQ(rb, 200) << rollback;
    EXPECT_EQ(rollback["data"]["message"],
              "Rolling back to " + first_commit.substr(0, 8) + ", pushing to 3 collector(s)");
    EXPECT_EQ(git.GetHeadSHA(production), first_commit);
    // Production is checked out at a hash, not at a branch, so git reports the detached state as
    // "HEAD". The working clone keeps its newer commit, which a later publish can bring back.
    EXPECT_EQ(git.GetStatus(production).branch, "HEAD");
    EXPECT_EQ(git.GetHeadSHA(working), route_commit);
    // Waiting here makes sure that the rollback's jobs are created before those of the next
    // publish. The job indices at the end of the test rely on that order.
    ASSERT_TRUE(WaitForLines(server, "Rollback complete", 1)) << server.Output();

    // Discard: hostile paths change nothing; one file, then everything.
    const fs::path agent_yaml =
        site.working() / "collectors" / kAgent / "routes" / (extra_route + ".yaml");
    // The route file is part of route_commit, which the working clone still has checked out, so
    // this text is what a discard must restore.
    const std::string before = ReadText(agent_yaml);
    WriteFile(agent_yaml, before + "# local edit\n");
    WriteFile(site.working() / "scratch.yaml", "a: 1\n");
    const std::string git_config = ReadText(site.working() / ".git/config");
    // Once decoded, these are a path that climbs out of the clone, git's own configuration in two
    // spellings, a name with a NUL byte and an absolute path. The escaped slashes keep each one in
    // a single URL segment until the server decodes it.
    for (const std::string& p :
         {std::string("..%2F..%2Fetc%2Fhostname"), std::string(".git/config"),
          std::string(".GIT%2Fconfig"), std::string("a%00b"), std::string("%2Fetc%2Fhostname")}) {
      auto [code, answer] = site.Call("POST", "/discard/" + p, site.editor_);
      EXPECT_EQ(code, 400) << p << " " << answer;
    }
    // A 400 alone would not prove that nothing was touched, so both the git configuration and the
    // pending edit are compared with their earlier text.
    EXPECT_EQ(ReadText(site.working() / ".git/config"), git_config);
    EXPECT_EQ(ReadText(agent_yaml), before + "# local edit\n");
    const std::string rel = "collectors/" + kAgent + "/routes/" + extra_route + ".yaml";
    auto [d1, one] = site.Call("POST", "/discard/" + rel, site.editor_);
    ASSERT_EQ(d1, 200) << one;
    EXPECT_EQ(one["data"]["message"], "Changes to " + rel + " discarded");
    EXPECT_EQ(ReadText(agent_yaml), before);
    // A new edit is needed because the single-file discard has already restored the route.
    WriteFile(agent_yaml, before + "# another edit\n");
    auto [d2, all] = site.Call("POST", "/discard", site.editor_);
    ASSERT_EQ(d2, 200) << all;
    EXPECT_EQ(all["message"], "All pending changes discarded");
    EXPECT_EQ(ReadText(agent_yaml), before);

    // Publishing again returns production to the working clone's HEAD.
    fs::remove(site.working() / "scratch.yaml");
    auto [again, republish] = site.Call("POST", "/publish", site.admin_);
    ASSERT_EQ(again, 200) << republish;
    // Publishing also leads production out of the detached state that the rollback left behind.
    EXPECT_EQ(git.GetHeadSHA(production), route_commit);
    EXPECT_EQ(republish["data"]["sha"], route_commit);
    ASSERT_TRUE(WaitForLines(server, "Publish complete", 1)) << server.Output();
    Stop(server);
  }
  auto ds = site.OpenStore();
  const Context ctx = Context::Background();
  auto jobs = JobsOf(*ds, {kAgent, kOpamp});
  // Three jobs from the first publishing run, two from the rollback and two from the last publish
  // make seven. Sorted by time, the rollback's are at 3 and 4.
  ASSERT_EQ(jobs.size(), 7u);
  EXPECT_EQ(jobs[3].createdBy, "rollback");
  EXPECT_EQ(jobs[4].createdBy, "rollback");
  EXPECT_EQ(ds->GitSettings().Get(ctx).publishedSha, route_commit);
  // A set, since the question is whether each kind of operation was recorded at least once, not
  // how often.
  std::set<std::string> actions;
  for (const auto& a : ds->AuditLogs().List(ctx, {}).entries) actions.insert(a.action);
  for (const char* a : {"config_committed", "config_published", "config_rolled_back",
                        "config_file_discarded", "config_changes_discarded"}) {
    EXPECT_TRUE(actions.count(a)) << a;
  }
  ds->Close(ctx);
}

// Runs a shell command; returns its output (standard error included), trimmed.
std::string Sh(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads until fread returns 0. If popen failed, f is null and the loop body is not entered.
  for (size_t n; f && (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
  // A status of -1 is no normal exit for WIFEXITED, so a command that could not be started fails
  // the check below like one with a nonzero exit code.
  const int st = f ? pclose(f) : -1;
  // Records the failure and goes on, so callers still get whatever was printed.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Passes the identity on the command line, so commits work on a machine without a git
// configuration. The trailing space lets callers append the subcommand directly.
const std::string kGitId = "git -c user.name=Remote -c user.email=remote@example.com ";

// A commit made directly on the remote repository; returns its hash.
std::string CommitOnRemote(const fs::path& bare, const fs::path& scratch, const std::string& file) {
  // git clone refuses a directory that isn't empty, and the scenario calls this twice with the
  // same scratch path.
  fs::remove_all(scratch);
  Sh("git clone -q '" + bare.string() + "' '" + scratch.string() + "'");
  WriteFile(scratch / file, "remote change\n");
  Sh(kGitId + "-C '" + scratch.string() + "' add -A");
  Sh(kGitId + "-C '" + scratch.string() + "' commit -q -m 'remote " + file + "'");
  Sh("git -C '" + scratch.string() + "' push -q origin main");
  // Sh trims the line break, so the hash can be compared directly with the API's answers.
  return Sh("git -C '" + scratch.string() + "' rev-parse HEAD");
}

// A remote-mode site: a bare repository with one commit on "main", both clones made from it
// (their origin then pointed at url), settings that name url and token, one agent collector.
class RemoteSite : public CacSite {
 public:
  // path() can be used here because the base class, which owns the directory, is constructed
  // before this member.
  RemoteSite() : bare_(path() / "remote.git") {
    // Done before a server exists, so the first start already knows the collectors.
    AddCollectors();
    Sh("git init -q --bare -b main '" + bare_.string() + "'");
    const fs::path seed = path() / "seed";
    Sh("git init -q -b main '" + seed.string() + "'");
    WriteFile(seed / "README.md", "fleet\n");
    Sh(kGitId + "-C '" + seed.string() + "' add -A");
    Sh(kGitId + "-C '" + seed.string() + "' commit -q -m seed");
    // The first push creates "main" in the bare repository. The clones made later need that branch
    // to exist.
    Sh("git -C '" + seed.string() + "' push -q '" + bare_.string() + "' main");
  }
  // Call this while no server runs, because it ends by writing the settings to the store. The
  // clones are put in place beforehand, so the server finds them ready.
  void Configure(const std::string& url, const std::string& token) {
    gitops::GitService git({.allowLocalRemotes = true});
    git.CloneRepo("file://" + bare_.string(), "main", working().string(), "");
    git.CloneRepo("file://" + bare_.string(), "main", production().string(), "");
    for (const auto& clone : {working(), production()}) {
      // From here on the clones fetch from and push to the address under test.
      Sh("git -C '" + clone.string() + "' remote set-url origin '" + url + "'");
    }
    SetToken(url, token);
  }
  void SetToken(const std::string& url, const std::string& token) {
    auto ds = OpenStore();
    models::GitSettingsDoc s;
    try {
      // Existing settings are loaded first, so a second call with another token keeps the fields
      // not set below. When Get throws, as it may before settings exist, the defaults of s are
      // used.
      s = ds->GitSettings().Get(Context::Background());
    } catch (const std::exception&) {
    }
    s.repoUrl = url;
    s.branch = "main";
    s.authToken = token;
    s.workingClonePath = working().string();
    s.productionClonePath = production().string();
    s.status = "ready";
    ds->GitSettings().Upsert(Context::Background(), s);
    ds->Close(Context::Background());
  }
  std::string RemoteHead() { return Sh("git -C '" + bare_.string() + "' rev-parse main"); }
  const fs::path& bare() const { return bare_; }

 private:
  fs::path bare_;
};

// Commit pushes; publish pulls exactly the working HEAD; a commit made on the remote is
// fast-forwarded into the working clone; a refused push (when hooks run) or a divergence makes
// publish 409 and leaves production alone.
void RemoteScenario(RemoteSite& site, ServerProcess& server, bool hooks) {
  // Just reads the HEAD of local clones, so the option for local remotes isn't needed.
  gitops::GitService git;
  const std::string working = site.working().string();
  const std::string production = site.production().string();
  ASSERT_TRUE(WaitForLines(server, "output-retirement migration complete", 1));
  gitops::YAMLService tree(working);
  // Gives the first commit something to contain.
  tree.BootstrapDefaultConfig(kAgent);
  auto [cst, commit] = site.Call("POST", "/commit", site.admin_, R"({"message":"fleet"})");
  ASSERT_EQ(cst, 200) << commit << server.Output();
  EXPECT_EQ(commit["data"]["pushed"], true) << server.Output();
  // Asks the bare repository itself, so the pushed flag is not taken on trust.
  EXPECT_EQ(site.RemoteHead(), commit["data"]["commit"]);

  auto [pst, publish] = site.Call("POST", "/publish", site.admin_);
  ASSERT_EQ(pst, 200) << publish << server.Output();
  EXPECT_EQ(git.GetHeadSHA(production), commit["data"]["commit"]);

  const std::string remote_sha = CommitOnRemote(site.bare(), site.path() / "scratch", "direct.txt");
  // The names from the structured bindings above refer to a pair held in this function, so
  // std::tie can assign the next answer to them.
  std::tie(pst, publish) = site.Call("POST", "/publish", site.admin_);
  ASSERT_EQ(pst, 200) << publish << server.Output();
  // One publish brings the remote's commit into both clones: first working, then production up to
  // the same hash.
  EXPECT_EQ(git.GetHeadSHA(working), remote_sha);
  EXPECT_EQ(git.GetHeadSHA(production), remote_sha);
  EXPECT_EQ(publish["data"]["sha"], remote_sha);
  // Both publishes so far must have finished their background work before the remote starts to
  // refuse pushes.
  ASSERT_TRUE(WaitForLines(server, "Publish complete", 2)) << server.Output();

  if (hooks) {
    const fs::path hook = site.bare() / "hooks/pre-receive";
    // git runs pre-receive before it accepts a push, and an exit code other than 0 rejects it. The
    // file must be executable, hence the permissions set next.
    WriteFile(hook, "#!/bin/sh\necho refused by policy >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    WriteFile(site.working() / "local.txt", "one\n");
    std::tie(cst, commit) = site.Call("POST", "/commit", site.admin_, R"({"message":"local"})");
    ASSERT_EQ(cst, 200) << commit;
    // The commit itself succeeds and stays in the working clone. Just the push was refused, so the
    // status is 200 with pushed false.
    EXPECT_EQ(commit["data"]["pushed"], false);
    std::tie(pst, publish) = site.Call("POST", "/publish", site.admin_);
    // Publish can't bring the unpushed commit to the remote either, so it stops before production
    // moves.
    EXPECT_EQ(pst, 409) << publish;
    EXPECT_EQ(git.GetHeadSHA(production), remote_sha);
    fs::remove(hook);
    std::tie(pst, publish) = site.Call("POST", "/publish", site.admin_);
    ASSERT_EQ(pst, 200) << publish;
    // commit still holds the answer for "local". With the hook gone, publishing pushes that kept
    // commit without another commit call, and the remote and production both reach it.
    EXPECT_EQ(git.GetHeadSHA(production), commit["data"]["commit"]);
    EXPECT_EQ(site.RemoteHead(), commit["data"]["commit"]);
    ASSERT_TRUE(WaitForLines(server, "Publish complete", 3)) << server.Output();
  }

  // Diverged: a commit on the remote and another in the working clone.
  const std::string before = git.GetHeadSHA(production);
  // Made before the local commit and without telling the working clone. Both commits then have the
  // same parent, so neither side can be fast-forwarded to the other.
  CommitOnRemote(site.bare(), site.path() / "scratch", "other.txt");
  WriteFile(site.working() / "mine.txt", "mine\n");
  std::tie(cst, commit) = site.Call("POST", "/commit", site.admin_, R"({"message":"mine"})");
  ASSERT_EQ(cst, 200) << commit;
  EXPECT_EQ(commit["data"]["pushed"], false);
  std::tie(pst, publish) = site.Call("POST", "/publish", site.admin_);
  EXPECT_EQ(pst, 409) << publish;
  // The conflict is left to the user: no merge is attempted for production, which stays where it
  // was.
  EXPECT_EQ(git.GetHeadSHA(production), before);
}

// Runs the scenario without a token and without the hook part.
TEST(ConfigAsCodeE2E, RemoteModeOverFileURL) {
  RemoteSite site;
  const std::string url = "file://" + site.bare().string();
  site.Configure(url, "");
  ServerProcess server(site.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  RemoteScenario(site, server, /*hooks=*/false);
  Stop(server);
}

TEST(ConfigAsCodeE2E, RemoteModeOverHTTPSWithToken) {
  RemoteSite site;
  // A random value makes the later search meaningful, since no fixed text of the log could contain
  // it by chance.
  const std::string token = "e2e-token-" + std::to_string(std::random_device{}());
  GitHttpsServer https(site.path(), token);
  const std::string url = https.URL("remote.git");
  site.Configure(url, token);
  // Declared outside the block because the log is needed after the first server object is gone.
  std::string output;
  {
    // SSL_CERT_FILE makes the server's TLS library trust the test server's certificate; without it
    // the handshake would fail before the token was sent.
    ServerProcess server(site.path(), {}, {{"SSL_CERT_FILE", https.cert_file()}});
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    RemoteScenario(site, server, /*hooks=*/true);
    Stop(server);
    // Taken after the stop, so the search below covers the shutdown lines too.
    output = server.Output();
  }
  EXPECT_EQ(output.find(token), std::string::npos);

  // A wrong token: the commit is kept but not pushed, publishing fails, the token is never shown.
  const std::string wrong = "wrong-token-" + std::to_string(std::random_device{}());
  // Changes the stored settings between two servers, while the store is free. The clones stay as
  // the scenario left them.
  site.SetToken(url, wrong);
  // The number of refusals so far. A higher one at the end shows that the server really contacted
  // the remote with the wrong token, and that the push did not fail for some earlier reason.
  const int refused = https.Refused();
  ServerProcess server(site.path(), {}, {{"SSL_CERT_FILE", https.cert_file()}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const std::string head = site.RemoteHead();
  WriteFile(site.working() / "again.txt", "again\n");
  auto [cst, commit] = site.Call("POST", "/commit", site.admin_, R"({"message":"again"})");
  ASSERT_EQ(cst, 200) << commit;
  EXPECT_EQ(commit["data"]["pushed"], false);
  auto [pst, publish] = site.Call("POST", "/publish", site.admin_);
  // Accepts the conflict status as well as a server error. What counts is that publishing fails
  // and the remote's head stays put.
  EXPECT_GE(pst, 409) << publish;
  EXPECT_EQ(site.RemoteHead(), head);
  EXPECT_GT(https.Refused(), refused);
  Stop(server);
  // Checks both the old and the new token, in the log and in the two API answers, since an error
  // text from git could carry the credentials it was called with.
  for (const std::string& secret : {token, wrong}) {
    EXPECT_EQ(server.Output().find(secret), std::string::npos);
    EXPECT_EQ(commit.dump().find(secret), std::string::npos);
    EXPECT_EQ(publish.dump().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace dovretan::e2e
