// The git settings and the orphaned collector directories through the real binary, against
// real remotes (Debian's git http-backend behind the tests' HTTPS server): the view with masked
// secrets, updates and their audit records, the secrets kept off the store file and away from
// another host, the connection test, the background initialisation with its readiness guard,
// the clone-path rules, a restart during a clone, the webhook pull with its secret and the
// publish turn, and the orphan listing and clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/context.h"
#include "common/time.h"
#include "server/internal/auth/jwt.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/models/identity.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/e2e_store.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/git_https_server.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSecret = std::string(48, 'g');
const std::string kMask = "••••••••";
const std::string kGitId = "git -c user.name=e2e -c user.email=e2e@example.com ";

// Runs a shell command; its trimmed standard output. Fails the test on a non-zero status.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string RandomToken(const std::string& prefix) {
  return prefix + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
}

// A server directory with three users (admin; operator: settings:read; viewer: nothing), a
// bare repository "fleet.git" with one commit on "main" below remotes/, and the server's
// configuration (more git keys in git_extra).
class Site {
 public:
  explicit Site(const std::string& git_extra = "") : port_(FreePort()) {
    WriteTestCerts(dir_.path());
    WriteFile(dir_.path() / "config.yaml",
              ServerConfig(dir_.path(), {.port = port_, .secret = kSecret, .extra = git_extra}));
    auto ds = OpenStore();
    const Context ctx = Context::Background();
    auto user = [&](const std::string& email, const std::string& role) {
      models::User u;
      u.email = email;
      u.name = email;
      u.role = role;
      u.isActive = true;
      ds->Users().Create(ctx, u);
      return auth::jwt::SignHMAC("HS256",
                                 {{"id", u.id.Hex()},
                                  {"email", email},
                                  {"name", email},
                                  {"role", role},
                                  {"exp", Time::Now().Unix() + 3600}},
                                 kSecret);
    };
    admin_ = user("ada@example.com", "admin");
    operator_ = user("oscar@example.com", "operator");
    viewer_ = user("vic@example.com", "viewer");
    ds->Close(ctx);

    Sh("git init -q --bare -b main '" + bare().string() + "'");
    const fs::path seed = dir_.path() / "seed";
    Sh("git init -q -b main '" + seed.string() + "'");
    WriteFile(seed / "README.md", "fleet\n");
    Sh(kGitId + "-C '" + seed.string() + "' add -A");
    Sh(kGitId + "-C '" + seed.string() + "' commit -q -m seed");
    Sh("git -C '" + seed.string() + "' push -q '" + bare().string() + "' main");
  }

  std::unique_ptr<store::DataStore> OpenStore() {
    fs::create_directories(dir_.path() / "data");
    return OpenE2EStore(dir_.path(), kSecret);
  }

  // One API call below "/api/v1"; the answer's body parsed (null when it is not JSON).
  std::pair<long, json> Call(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& body = "",
                             std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    HttpAnswer a = Fetch(method, "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path,
                         headers, body);
    return {a.status, json::parse(a.body, nullptr, false)};
  }
  std::pair<long, json> Settings(const std::string& method, const std::string& path = "",
                                 const json& body = nullptr,
                                 std::vector<std::string> headers = {}) {
    return Call(method, "/settings/git" + path, admin_, body.is_null() ? "" : body.dump(),
                std::move(headers));
  }

  // The trust file for the server's git client: the given HTTPS servers' certificates.
  std::string TrustFile(const std::vector<const GitHttpsServer*>& servers) {
    std::string pem;
    for (const auto* s : servers) pem += ReadText(s->cert_file());
    const fs::path f = dir_.path() / "trust.pem";
    WriteFile(f, pem);
    return f.string();
  }

  std::string RemoteHead() { return Sh("git -C '" + bare().string() + "' rev-parse main"); }
  // A commit made on the remote through a scratch clone; its hash.
  std::string CommitOnRemote(const std::string& file) {
    const fs::path scratch = dir_.path() / "scratch";
    fs::remove_all(scratch);
    Sh("git clone -q '" + bare().string() + "' '" + scratch.string() + "'");
    WriteFile(scratch / file, "remote change\n");
    Sh(kGitId + "-C '" + scratch.string() + "' add -A");
    Sh(kGitId + "-C '" + scratch.string() + "' commit -q -m 'remote " + file + "'");
    Sh("git -C '" + scratch.string() + "' push -q origin main");
    return Sh("git -C '" + scratch.string() + "' rev-parse HEAD");
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path remotes() const { return dir_.path() / "remotes"; }
  fs::path bare() const { return remotes() / "fleet.git"; }
  fs::path repo() const { return dir_.path() / "repo"; }  // the configured clones' parent

  std::string admin_, operator_, viewer_;

 private:
  TempDir dir_;
  int port_;
};

bool WaitForLines(ServerProcess& server, const std::string& msg, size_t count) {
  return server.WaitForCount("\"msg\":\"" + msg + "\"", count);
}

void Stop(ServerProcess& server) {
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
}

// The audit records of one action in the (stopped) server's store.
std::vector<models::AuditLog> AuditOf(Site& site, const std::string& action) {
  auto ds = site.OpenStore();
  store::AuditLogListOpts opts;
  opts.action = action;
  auto page = ds->AuditLogs().List(Context::Background(), opts);
  ds->Close(Context::Background());
  return page.entries;
}

TEST(GitSettingsE2E, ViewUpdateSecretsHostMoveConnectionTestAndPathRules) {
  Site site("  autoInit: false\n");
  const std::string token_a = RandomToken("tok-a-");
  const std::string token_b = RandomToken("tok-b-");
  const std::string wrong = RandomToken("wrong-");
  const std::string hook = RandomToken("hook-");
  GitHttpsServer a(site.remotes(), token_a);
  GitHttpsServer b(site.remotes(), token_b);
  const std::string working = (site.repo() / "w2").string();
  const std::string production = (site.repo() / "p2").string();
  size_t updates = 0;  // accepted updates, one audit record each
  {
    ServerProcess server(site.path(), {}, {{"SSL_CERT_FILE", site.TrustFile({&a, &b})}});
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();

    // Nothing stored: the view names the configured paths; permissions by method.
    EXPECT_EQ(site.Call("GET", "/settings/git", "").first, 401);
    EXPECT_EQ(site.Call("GET", "/settings/git", site.viewer_).first, 403);
    auto [vst, view] = site.Call("GET", "/settings/git", site.operator_);
    ASSERT_EQ(vst, 200) << view;
    EXPECT_EQ(view, json({{"success", true},
                          {"data",
                           {{"authToken", nullptr},
                            {"webhookSecret", nullptr},
                            {"status", "not_configured"},
                            {"repoUrl", ""},
                            {"branch", "main"},
                            {"workingClonePath", (site.repo() / "working").string()},
                            {"productionClonePath", (site.repo() / "production").string()}}}}));
    EXPECT_EQ(site.Call("PUT", "/settings/git", site.operator_, R"({"branch":"x"})").first, 403);
    for (const char* op : {"/test-connection", "/initialize", "/webhook"}) {
      EXPECT_EQ(site.Call("POST", std::string("/settings/git") + op, site.operator_).first, 403)
          << op;
    }
    // A test or an initialisation without a repository.
    auto [nst, none] = site.Settings("POST", "/test-connection");
    EXPECT_EQ(nst, 400);
    EXPECT_EQ(none["error"], "Repository URL is not configured");
    EXPECT_EQ(site.Settings("POST", "/initialize").second["error"],
              "Repository URL is not configured");

    // Secrets are answered masked.
    auto [ust, updated] = site.Settings("PUT", "",
                                        {{"repoUrl", a.URL("fleet.git")},
                                         {"branch", "main"},
                                         {"authToken", token_a},
                                         {"webhookSecret", hook},
                                         {"workingClonePath", working},
                                         {"productionClonePath", production},
                                         {"syncEnabled", true},
                                         {"publishedSha", "ignored"},
                                         {"pollingIntervalSeconds", "x"}});
    ASSERT_EQ(ust, 200) << updated;
    ++updates;
    const json& d = updated["data"];
    EXPECT_EQ(d["authToken"], kMask);
    EXPECT_EQ(d["webhookSecret"], kMask);
    EXPECT_EQ(d["repoUrl"], a.URL("fleet.git"));
    EXPECT_EQ(d["workingClonePath"], working);
    EXPECT_EQ(d["productionClonePath"], production);
    EXPECT_EQ(d["syncEnabled"], true);
    EXPECT_EQ(d["autoConfigured"], false);
    EXPECT_EQ(d["publishedSha"], "");
    EXPECT_EQ(d["_id"].get<std::string>().size(), 24u);
    EXPECT_EQ(updated.dump().find(token_a), std::string::npos);
    EXPECT_EQ(site.Settings("GET").second["data"], d);
    // The store holds neither secret in the clear; MongoDB keeps the one settings document
    // under the text _id "singleton", its secrets sealed.
    const std::string raw = StoredText(DOVRETAN_SOURCE_DIR, site.path(), "gitsettings");
    EXPECT_EQ(raw.find(token_a), std::string::npos);
    EXPECT_EQ(raw.find(hook), std::string::npos);
    if (E2EOnMongo()) {
      const json docs = MongoDocs(DOVRETAN_SOURCE_DIR, site.path(), "gitsettings");
      ASSERT_EQ(docs.size(), 1u) << docs;
      EXPECT_EQ(docs[0]["_id"], json({{"type", "string"}, {"value", "singleton"}}));
      for (const char* key : {"authToken", "webhookSecret"}) {
        EXPECT_TRUE(docs[0][key]["value"].get<std::string>().starts_with("enc:v1:")) << docs;
      }
      // The store opens them again (the server still runs: MongoDB has no file lock).
      auto ds = site.OpenStore();
      const models::GitSettingsDoc stored = ds->GitSettings().Get(Context::Background());
      EXPECT_EQ(stored.authToken, token_a);
      EXPECT_EQ(stored.webhookSecret, hook);
      ds->Close(Context::Background());
    }

    // The mask and the empty text keep the stored token: the test still authenticates.
    for (const std::string& keep : {kMask, std::string()}) {
      auto [kst, kept] = site.Settings("PUT", "", {{"authToken", keep}, {"webhookSecret", keep}});
      ASSERT_EQ(kst, 200) << kept;
      ++updates;
      EXPECT_EQ(kept["data"]["authToken"], kMask);
      EXPECT_EQ(kept["data"]["webhookSecret"], kMask);
      auto [tst, tested] = site.Settings("POST", "/test-connection");
      EXPECT_EQ(tst, 200) << tested;
      EXPECT_EQ(tested, json({{"success", true}, {"message", "Connection successful"}}));
    }

    // A wrong token: the Part's text, no secret in it.
    ASSERT_EQ(site.Settings("PUT", "", {{"authToken", wrong}}).first, 200);
    ++updates;
    auto [fst, failed] = site.Settings("POST", "/test-connection");
    EXPECT_EQ(fst, 400) << failed;
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Connection failed: ")) << failed;
    EXPECT_EQ(failed.dump().find(wrong), std::string::npos);
    EXPECT_EQ(failed.dump().find(token_a), std::string::npos);
    ASSERT_EQ(site.Settings("PUT", "", {{"authToken", token_a}}).first, 200);
    ++updates;

    // The same host under another path keeps the token; another host (port) clears both
    // secrets, and that host never sees credentials.
    ASSERT_EQ(site.Settings("PUT", "", {{"repoUrl", a.URL("other.git")}}).first, 200);
    ++updates;
    EXPECT_EQ(site.Settings("GET").second["data"]["authToken"], kMask);
    ASSERT_EQ(site.Settings("PUT", "", {{"repoUrl", a.URL("fleet.git")}}).first, 200);
    ++updates;
    auto [mst, moved] = site.Settings("PUT", "", {{"repoUrl", b.URL("fleet.git")}});
    ASSERT_EQ(mst, 200) << moved;
    ++updates;
    EXPECT_EQ(moved["data"]["authToken"], "");
    EXPECT_EQ(moved["data"]["webhookSecret"], "");
    auto [bst, btest] = site.Settings("POST", "/test-connection");
    EXPECT_EQ(bst, 400) << btest;
    EXPECT_GT(b.Requests(), 0);
    EXPECT_EQ(b.WithCredentials(), 0);
    // With a token of its own given together with the move, the new host gets it.
    ASSERT_EQ(
        site.Settings("PUT", "", {{"repoUrl", a.URL("fleet.git")}, {"authToken", token_a}}).first,
        200);
    ++updates;
    auto [b2st, b2] =
        site.Settings("PUT", "", {{"repoUrl", b.URL("fleet.git")}, {"authToken", token_b}});
    ASSERT_EQ(b2st, 200) << b2;
    ++updates;
    EXPECT_EQ(site.Settings("POST", "/test-connection").first, 200);
    EXPECT_GT(b.WithCredentials(), 0);

    // Clone paths: absolute, normalised, inside the configured parents, through no link.
    fs::create_directories(site.path() / "outside");
    fs::create_directories(site.repo());
    fs::create_directory_symlink(site.path() / "outside", site.repo() / "link");
    const json before = site.Settings("GET").second;
    for (const std::string& bad :
         {std::string("repo/w3"), std::string(""), (site.path() / "elsewhere/w3").string(),
          site.repo().string(), (site.repo() / "w3/").string(), (site.repo() / "x/../w3").string(),
          (site.repo() / "./w3").string(), (site.repo() / "link").string(),
          (site.repo() / "link/w3").string(), std::string("/")}) {
      for (const char* key : {"workingClonePath", "productionClonePath"}) {
        auto [pst, refused] = site.Settings("PUT", "", {{key, bad}});
        EXPECT_EQ(pst, 400) << key << " " << bad << " " << refused;
        EXPECT_TRUE(refused["error"].get<std::string>().starts_with(key)) << refused;
      }
    }
    // A password inside the URL would be stored and shown in the clear.
    auto [pwst, pw] = site.Settings("PUT", "", {{"repoUrl", "https://u:p4ss@example.com/r.git"}});
    EXPECT_EQ(pwst, 400) << pw;
    EXPECT_EQ(site.Settings("GET").second, before);
    Stop(server);
    EXPECT_EQ(server.Output().find(token_a), std::string::npos);
    EXPECT_EQ(server.Output().find(wrong), std::string::npos);
  }
  // One audit record per accepted update, naming the stored URL and no secret.
  const auto records = AuditOf(site, "settings_updated");
  EXPECT_EQ(records.size(), updates);
  for (const auto& r : records) {
    EXPECT_EQ(r.resource, "GitSettings");
    EXPECT_TRUE(r.details.contains("repoUrl"));
    EXPECT_EQ(r.details.dump().find(token_a), std::string::npos);
  }
  EXPECT_TRUE(AuditOf(site, "yaml_orphans_cleaned").empty());
}

TEST(GitSettingsE2E, InitializeClonesInTheBackgroundAndRefreshesTheGuard) {
  Site site;
  const std::string token = RandomToken("tok-");
  GitHttpsServer https(site.remotes(), token);
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", site.TrustFile({&https})}};
  auto collector = [&](const std::string& id) {
    return site.Call("POST", "/collectors", site.admin_,
                     json({{"name", id}, {"collectorId", id}}).dump());
  };
  auto configure = [&](const std::string& name, const std::string& w, const std::string& p) {
    auto [st, body] = site.Settings("PUT", "",
                                    {{"repoUrl", https.URL(name)},
                                     {"branch", "main"},
                                     {"authToken", token},
                                     {"workingClonePath", (site.repo() / w).string()},
                                     {"productionClonePath", (site.repo() / p).string()}});
    ASSERT_EQ(st, 200) << body;
  };
  {
    ServerProcess server(site.path(), {}, env);
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // Auto-configured local clones are ready: a guarded write passes (and the guard caches it).
    EXPECT_EQ(collector("c-before").first, 201);
    // The settings now name clones that do not exist yet: the very next guarded write sees it.
    configure("fleet.git", "w2", "p2");
    EXPECT_EQ(collector("c-moved").first, 503);

    https.Hold();
    auto [ist, init] = site.Settings("POST", "/initialize");
    ASSERT_EQ(ist, 200) << init;
    EXPECT_EQ(init, json({{"success", true}, {"message", "Initialization started"}}));
    auto [again_st, again] = site.Settings("POST", "/initialize");
    EXPECT_EQ(again_st, 409) << again;
    EXPECT_EQ(again["error"], "Clone already in progress");
    ASSERT_TRUE(https.WaitHeld());
    // "cloning" governs the very next request.
    auto [gst, guarded] = collector("c-during");
    EXPECT_EQ(gst, 503) << guarded;
    EXPECT_EQ(guarded["code"], "GITOPS_NOT_READY");
    EXPECT_EQ(site.Settings("GET").second["data"]["status"], "cloning");
    https.Release();
    ASSERT_TRUE(WaitForLines(server, "Initialize: completed", 1)) << server.Output();
    auto [vst, view] = site.Settings("GET");
    ASSERT_EQ(vst, 200);
    EXPECT_EQ(view["data"]["status"], "ready") << view;
    EXPECT_EQ(view["data"]["statusMessage"], "Initialized successfully");
    EXPECT_EQ(view["data"]["publishedSha"], site.RemoteHead());
    EXPECT_EQ(view["data"]["authToken"], kMask);  // the task wrote only the status fields
    EXPECT_EQ(Sh("git -C '" + (site.repo() / "p2").string() + "' rev-parse HEAD"),
              site.RemoteHead());
    EXPECT_EQ(collector("c-after").first, 201);  // at once, not after the guard's cache expires

    // A repository the remote does not have: the working clone fails, production is not tried.
    configure("missing.git", "w3", "p3");
    ASSERT_EQ(site.Settings("POST", "/initialize").first, 200);
    ASSERT_TRUE(WaitForLines(server, "Initialize: clone working failed", 1)) << server.Output();
    auto [est, errored] = site.Settings("GET");
    EXPECT_EQ(errored["data"]["status"], "error") << errored;
    EXPECT_TRUE(
        errored["data"]["statusMessage"].get<std::string>().starts_with("Clone failed (working): "))
        << errored;
    EXPECT_EQ(errored.dump().find(token), std::string::npos);
    EXPECT_FALSE(fs::exists(site.repo() / "p3"));
    EXPECT_EQ(collector("c-error").first, 503);

    // A clone cut short by a crash.
    configure("fleet.git", "w4", "p4");
    https.Hold();
    ASSERT_EQ(site.Settings("POST", "/initialize").first, 200);
    ASSERT_TRUE(https.WaitHeld());
    server.Signal(SIGKILL);
    server.Wait();
    https.Release();
    EXPECT_EQ(server.Output().find(token), std::string::npos);
  }
  ServerProcess server(site.path(), {}, env);
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  auto [vst, view] = site.Settings("GET");
  EXPECT_EQ(view["data"]["status"], "error") << view;
  EXPECT_EQ(view["data"]["statusMessage"], std::string(gitops::kInterruptedCloneMessage));
  EXPECT_EQ(collector("c-restarted").first, 503);
  Stop(server);
  EXPECT_EQ(server.Output().find(token), std::string::npos);
}

TEST(GitSettingsE2E, WebhookPullsWithItsSecretAndWaitsForARunningPublish) {
  Site site;
  const std::string token = RandomToken("tok-");
  const std::string hook = RandomToken("hook-");
  GitHttpsServer https(site.remotes(), token);
  ServerProcess server(site.path(), {}, {{"SSL_CERT_FILE", site.TrustFile({&https})}});
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  const std::string production = (site.repo() / "p2").string();
  ASSERT_EQ(site.Settings("PUT", "",
                          {{"repoUrl", https.URL("fleet.git")},
                           {"branch", "main"},
                           {"authToken", token},
                           {"workingClonePath", (site.repo() / "w2").string()},
                           {"productionClonePath", production}})
                .first,
            200);
  ASSERT_EQ(site.Settings("POST", "/initialize").first, 200);
  ASSERT_TRUE(WaitForLines(server, "Initialize: completed", 1)) << server.Output();

  // Without a stored secret the authenticated call suffices.
  std::string head = site.CommitOnRemote("one.txt");
  auto [wst, webhook] = site.Settings("POST", "/webhook");
  ASSERT_EQ(wst, 200) << webhook;
  EXPECT_EQ(webhook,
            json({{"success", true}, {"accepted", true}, {"message", "Webhook received"}}));
  ASSERT_TRUE(WaitForLines(server, "Webhook: pull complete", 1)) << server.Output();
  EXPECT_EQ(Sh("git -C '" + production + "' rev-parse HEAD"), head);

  // With a secret: missing or wrong is refused, the right one pulls.
  ASSERT_EQ(site.Settings("PUT", "", {{"webhookSecret", hook}}).first, 200);
  head = site.CommitOnRemote("two.txt");
  const std::string header = "X-Webhook-Secret: ";
  for (const std::vector<std::string>& headers :
       std::vector<std::vector<std::string>>{{}, {header + "nope"}, {header + hook + "x"}}) {
    auto [rst, refused] = site.Settings("POST", "/webhook", nullptr, headers);
    EXPECT_EQ(rst, 403) << refused;
    EXPECT_EQ(refused["error"], "Invalid webhook secret");
  }
  EXPECT_EQ(site.Call("POST", "/settings/git/webhook", site.viewer_, "", {header + hook}).first,
            403);
  std::tie(wst, webhook) = site.Settings("POST", "/webhook", nullptr, {header + hook});
  ASSERT_EQ(wst, 200) << webhook;
  EXPECT_EQ(webhook["accepted"], true);
  ASSERT_TRUE(WaitForLines(server, "Webhook: pull complete", 2)) << server.Output();
  EXPECT_EQ(Sh("git -C '" + production + "' rev-parse HEAD"), head);
  EXPECT_EQ(server.Output().find(hook), std::string::npos);

  // A publish holds the turn from its sync on: the webhook's pull waits for it.
  ASSERT_EQ(
      site.Call("POST", "/collectors", site.admin_, R"({"name":"c1","collectorId":"c1"})").first,
      201);
  head = site.CommitOnRemote("three.txt");
  https.Hold();
  std::pair<long, json> published;
  std::thread publisher(
      [&] { published = site.Call("POST", "/config-as-code/publish", site.admin_); });
  ASSERT_TRUE(https.WaitHeld());
  std::tie(wst, webhook) = site.Settings("POST", "/webhook", nullptr, {header + hook});
  EXPECT_EQ(wst, 200) << webhook;
  EXPECT_EQ(webhook["accepted"], true);
  ASSERT_TRUE(WaitForLines(server, "Webhook: waiting for the running publish", 1))
      << server.Output();
  https.Release();
  publisher.join();
  EXPECT_EQ(published.first, 200) << published.second;
  ASSERT_TRUE(WaitForLines(server, "Webhook: pull complete", 3)) << server.Output();
  ASSERT_TRUE(WaitForLines(server, "Publish complete", 1)) << server.Output();
  EXPECT_EQ(Sh("git -C '" + production + "' rev-parse HEAD"), site.RemoteHead());

  Stop(server);
  EXPECT_EQ(server.Output().find(token), std::string::npos);
  // Updates write audit records; initialisations and webhooks none.
  EXPECT_EQ(AuditOf(site, "settings_updated").size(), 2u);
}

TEST(GitSettingsE2E, OrphanDirectoriesAreListedAndRemovedLiveOnesKept) {
  Site site;
  const fs::path collectors = site.repo() / "working/collectors";
  fs::create_directories(collectors / "startup-orphan");
  std::vector<std::string> created;
  {
    ServerProcess server(site.path());
    ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
    // The start-up clean-up has run once it reports its removal.
    ASSERT_TRUE(WaitForLines(server, "startup orphan-YAML reconcile removed dirs", 1))
        << server.Output();
    auto create = [&](const std::string& id) {
      return site
          .Call("POST", "/collectors", site.admin_,
                json({{"name", id}, {"collectorId", id}}).dump())
          .first;
    };
    ASSERT_EQ(create("live-1"), 201);
    ASSERT_EQ(create("gone-1"), 201);
    ASSERT_EQ(site.Call("DELETE", "/collectors/gone-1", site.admin_).first, 200);
    fs::create_directories(collectors / "gone-1/sources");  // left behind by hand
    fs::create_directories(collectors / "unknown-1/routes");
    WriteFile(collectors / "unknown-1/routes/r.yaml", "routeId: r\n");

    EXPECT_EQ(site.Call("GET", "/admin/yaml-orphans", site.viewer_).first, 403);
    EXPECT_EQ(site.Call("POST", "/admin/yaml-orphans/cleanup", site.operator_).first, 403);
    auto [lst, listed] = site.Call("GET", "/admin/yaml-orphans", site.operator_);
    ASSERT_EQ(lst, 200) << listed;
    EXPECT_EQ(listed, json::parse(R"({"success":true,"data":{
        "orphanCollectorIds":["gone-1","unknown-1"],"count":2}})"));
    EXPECT_TRUE(fs::exists(collectors / "gone-1"));  // listing changes nothing

    auto [cst, cleaned] = site.Call("POST", "/admin/yaml-orphans/cleanup", site.admin_);
    ASSERT_EQ(cst, 200) << cleaned;
    EXPECT_EQ(cleaned, json::parse(R"({"success":true,"data":{
        "removedCollectorIds":["gone-1","unknown-1"],"count":2}})"));
    EXPECT_FALSE(fs::exists(collectors / "gone-1"));
    EXPECT_FALSE(fs::exists(collectors / "unknown-1"));
    EXPECT_TRUE(fs::exists(collectors / "live-1/sources"));
    ASSERT_TRUE(WaitForLines(server, "removed orphan YAML collector dirs (admin endpoint)", 1));
    std::tie(cst, cleaned) = site.Call("POST", "/admin/yaml-orphans/cleanup", site.admin_);
    EXPECT_EQ(cleaned["data"]["count"], 0) << cleaned;

    // Collectors created while clean-ups run keep their directories.
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
      for (int i = 0; i < 400 && !done; ++i) {
        EXPECT_EQ(site.Call("POST", "/admin/yaml-orphans/cleanup", site.admin_).first, 200);
      }
    });
    for (int i = 0; i < 30; ++i) {
      const std::string id = "race-" + std::to_string(i);
      ASSERT_EQ(create(id), 201);
      created.push_back(id);
    }
    done = true;
    cleaner.join();
    for (const std::string& id : created) {
      EXPECT_TRUE(fs::exists(collectors / id / "sources")) << id;
    }
    Stop(server);
  }
  const auto records = AuditOf(site, "yaml_orphans_cleaned");
  ASSERT_GE(records.size(), 2u);
  auto first = std::find_if(records.begin(), records.end(), [](const models::AuditLog& r) {
    return r.details.value("removedCount", -1) == 2;
  });
  ASSERT_NE(first, records.end());
  EXPECT_EQ(first->resource, "Admin");
  EXPECT_EQ(first->resourceId, "yaml-orphans");
  EXPECT_EQ(first->details.at("removedCollectorIds"), json({"gone-1", "unknown-1"}));
}

}  // namespace
}  // namespace dovretan::e2e
