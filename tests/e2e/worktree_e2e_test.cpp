// The working tree at start-up, with the real server binary: the local repositories and their
// settings made on a fresh installation, then the clean-up of collector directories and the
// restoring of default routes at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/context.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/yaml_parse.h"
#include "server/internal/models/catalog.h"
#include "server/internal/models/fleet.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kLive = "edge-live";        // registered collector
const std::string kRetired = "edge-retired";  // deregistered collector
const std::string kOrphan = "edge-orphan";    // directory without a record

// The JSON log lines with the given message.
std::vector<nlohmann::json> LogLines(const std::string& output, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts the server in dir, waits until the start-up tasks have logged what they did, stops it
// and returns its output.
std::string RunUntilTasksDone(const fs::path& dir, const std::vector<std::string>& wait_for) {
  ServerProcess server(dir);
  EXPECT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  for (const std::string& text : wait_for) {
    EXPECT_TRUE(server.WaitForOutput("\"msg\":\"" + text + "\"")) << text << "\n"
                                                                  << server.Output();
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  return server.Output();
}

// The default route file of a collector: the one route whose selector picks the default egress.
void ExpectDefaultRoute(const fs::path& routes_dir, const std::string& file) {
  auto doc = gitops::ParseYAML(ReadText(routes_dir / file));
  ASSERT_TRUE(doc.has_value()) << file;
  const gitops::Value* priority = doc->Find("priority");
  ASSERT_NE(priority, nullptr);
  ASSERT_NE(priority->AsInt(), nullptr);
  EXPECT_EQ(*priority->AsInt(), 1000000);
  const gitops::Value* filter = doc->Find("inputFilter");
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(filter->AsString(), nullptr);
  EXPECT_EQ(*filter->AsString(), "true");
  const gitops::Value* final_route = doc->Find("isFinal");
  ASSERT_NE(final_route, nullptr);
  ASSERT_NE(final_route->AsBool(), nullptr);
  EXPECT_TRUE(*final_route->AsBool());
  const gitops::Value* selector = doc->Find("destinationSelector");
  ASSERT_NE(selector, nullptr);
  ASSERT_NE(selector->AsMap(), nullptr);
  EXPECT_EQ(selector->AsMap()->size(), 1u);
  const gitops::Value* role = selector->Find("role");
  ASSERT_NE(role, nullptr);
  ASSERT_NE(role->AsString(), nullptr);
  EXPECT_EQ(*role->AsString(), "default-egress");
  const gitops::Value* scope_id = doc->Find("scope") ? doc->Find("scope")->Find("id") : nullptr;
  ASSERT_NE(scope_id, nullptr);
  ASSERT_NE(scope_id->AsString(), nullptr);
  EXPECT_EQ(*scope_id->AsString(), kLive);
}

TEST(WorkingTreeE2E, FreshInstallThenRestartCleansUpAndRestoresDefaultRoute) {
  TempDir dir;
  const fs::path& d = dir.path();
  WriteFile(d / "config.yaml", ServerConfig(d));  // git.autoInit is on by default
  WriteTestCerts(d);
  const fs::path working = d / "repo/working";
  const fs::path production = d / "repo/production";
  const fs::path collectors = working / "collectors";
  const fs::path routes = collectors / kLive / "routes";

  // Fleet records exist before the first start; no git settings do.
  {
    auto ds = store::bolt::NewBoltStore((d / "data/state.db").string());
    Context ctx = Context::Background();
    for (const std::string& id : {kLive, kRetired}) {
      models::Collector c;
      c.collectorId = id;
      c.name = id;
      ds->Collectors().Create(ctx, c);
    }
    ds->Collectors().Deregister(ctx, kRetired);
    ds->Close(ctx);
  }

  // First start: both local repositories, "ready" settings, the registered collector's
  // default route.
  std::string first = RunUntilTasksDone(d, {"output-retirement migration complete"});
  EXPECT_EQ(LogLines(first, "No GitOps configuration found — auto-initializing local repositories")
                .size(),
            1u)
      << first;
  EXPECT_EQ(LogLines(first, "GitOps auto-initialized with local repositories").size(), 1u);
  auto git = gitops::NewGitService();
  for (const fs::path& repo : {working, production}) {
    SCOPED_TRACE(repo.string());
    ASSERT_TRUE(fs::exists(repo / ".git"));
    EXPECT_EQ(git->GetStatus(repo.string()).branch, "master");
    auto log = git->Log(repo.string(), 10);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, "Initial commit (auto-init)");
    EXPECT_TRUE(fs::exists(repo / ".gitkeep"));
  }
  {
    auto ds = store::bolt::NewBoltStore((d / "data/state.db").string());
    Context ctx = Context::Background();
    models::GitSettingsDoc s = ds->GitSettings().Get(ctx);
    EXPECT_EQ(s.status, "ready");
    EXPECT_EQ(s.statusMessage, "Auto-configured with local repositories");
    EXPECT_EQ(s.branch, "main");
    EXPECT_TRUE(s.autoConfigured);
    EXPECT_TRUE(s.repoUrl.empty());
    EXPECT_EQ(s.workingClonePath, working.string());
    EXPECT_EQ(s.productionClonePath, production.string());
    ds->Close(ctx);
  }
  EXPECT_EQ(Entries(collectors), std::vector<std::string>{kLive});
  std::vector<std::string> first_routes = Entries(routes);
  ASSERT_EQ(first_routes.size(), 1u);
  ExpectDefaultRoute(routes, first_routes[0]);

  // Before the restart: the default route deleted by hand, a legacy outputs directory, a
  // directory of a deregistered collector and one of a collector that never existed.
  fs::remove(routes / first_routes[0]);
  WriteFile(collectors / kLive / "outputs/legacy.yaml", "outputId: old\n");
  WriteFile(collectors / kRetired / "collector.yaml", "collectorId: edge-retired\n");
  WriteFile(collectors / kOrphan / "sources/otlp.yaml", "sourceName: OTLP Input\n");

  std::string second = RunUntilTasksDone(
      d, {"startup orphan-YAML reconcile removed dirs", "output-retirement migration complete"});
  // The settings were ready, so no second initialisation: the history is untouched.
  EXPECT_TRUE(
      LogLines(second, "No GitOps configuration found — auto-initializing local repositories")
          .empty());
  EXPECT_EQ(git->Log(working.string(), 10).size(), 1u);

  auto removed = LogLines(second, "startup orphan-YAML reconcile removed dirs");
  ASSERT_EQ(removed.size(), 1u) << second;
  EXPECT_EQ(removed[0]["count"], 2);
  std::vector<std::string> removed_ids = removed[0]["collectorIds"];
  std::sort(removed_ids.begin(), removed_ids.end());
  EXPECT_EQ(removed_ids, (std::vector<std::string>{kOrphan, kRetired}));
  auto migrated = LogLines(second, "output-retirement migration complete");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0]["collectors"], 1);
  EXPECT_TRUE(LogLines(second, "output-retirement migration failed").empty()) << second;

  EXPECT_EQ(Entries(collectors), std::vector<std::string>{kLive});
  EXPECT_EQ(Entries(collectors / kLive), std::vector<std::string>{"routes"});
  std::vector<std::string> second_routes = Entries(routes);
  ASSERT_EQ(second_routes.size(), 1u);
  ExpectDefaultRoute(routes, second_routes[0]);
  // Written files are staged in the working clone at once.
  auto status = git->GetStatus(working.string());
  ASSERT_TRUE(status.files.has_value());
  const std::string staged = "collectors/" + kLive + "/routes/" + second_routes[0];
  EXPECT_TRUE(std::any_of(status.files->begin(), status.files->end(),
                          [&](const gitops::FileStatus& f) { return f.path == staged; }))
      << staged;
}

}  // namespace
}  // namespace dovretan::e2e
