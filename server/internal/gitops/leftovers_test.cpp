/*
 * Exercises the clean-up on real repositories in temporary directories. The first test plants
 * leftovers and look-alikes, shows that a commit is blocked, calls the two removal functions
 * directly and then commits successfully. The second goes through RemoveCrashLeftovers with a real
 * store and captures the log to check which clones were cleaned and what was reported. Both finish
 * by running the clean-up again, which must find nothing.
 */
#include "server/internal/gitops/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/context.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/git_test_util.h"
#include "server/internal/logging/logging.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::gitops {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// What a kill during a commit and a tree write leaves, beside look-alikes that must stay: lock
// names inside the object store, links named like leftovers (and their targets), a tracked file
// named *.lock outside .git.
struct Leftovers {
  explicit Leftovers(const std::string& clone, const std::string& outside)
      : index_lock(clone + "/.git/index.lock"),
        ref_lock(clone + "/.git/refs/heads/master.lock"),
        temp(clone + "/collectors/c1/.collector.yaml.tmp-0123456789ab"),
        object_lock(clone + "/.git/objects/ab/keep.lock"),
        link_lock(clone + "/.git/outside.lock"),
        link_temp(clone + "/collectors/c1/.x.yaml.tmp-aaaaaaaaaaaa"),
        plain_lock(clone + "/collectors/c1/notes.lock"),
        target(outside) {
    WriteFile(index_lock, "DIRC partial");
    WriteFile(ref_lock, "0123");
    // The name ends in ".tmp-" and twelve hex digits, the shape the removal must recognise. The
    // content is cut short because only the name decides.
    WriteFile(temp, "half a fil");
    WriteFile(object_lock, "x");
    WriteFile(plain_lock, "user file");
    WriteFile(target, "keep me");
    // Both links point to a file outside the clone, so following either one would put that file at
    // risk; the test later checks that it still exists.
    fs::create_symlink(target, link_lock);
    fs::create_symlink(target, link_temp);
  }
  std::string index_lock, ref_lock, temp, object_lock, link_lock, link_temp, plain_lock, target;
};

TEST(LeftoversTest, StaleLocksAndTempFilesGoAndWritesWorkAgain) {
  TempDir dir;
  const std::string working = dir.Sub("working");
  EnsureGitRepo(working);
  WriteFile(working + "/collectors/c1/collector.yaml", "name: c1\n");
  // The repository and the tracked file come first, because the planted index.lock blocks commits
  // from here on.
  Leftovers left(working, dir.Sub("outside/target"));
  GitService git;
  // The fault as a restarted server meets it: every write of the clone fails.
  EXPECT_THROW(git.Commit(working, "blocked", ""), Error);

  auto locks = RemoveStaleGitLocks(working);
  // Directory iteration has no specified order. After sorting, ".git/index.lock" comes before
  // ".git/refs/heads/master.lock", as the expected list has it.
  std::sort(locks.begin(), locks.end());
  EXPECT_EQ(locks, (std::vector<std::string>{left.index_lock, left.ref_lock}));
  EXPECT_EQ(RemoveOrphanedTempFiles(working), std::vector<std::string>{left.temp});
  for (const auto& kept : {left.object_lock, left.plain_lock, left.target}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  for (const auto& link : {left.link_lock, left.link_temp}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  fs::remove(left.link_temp);  // a link is not this test's concern for the commit below

  git.Commit(working, "after the restart", "");
  for (const auto& f : git.GetStatus(working).files.value_or(std::vector<FileStatus>{})) {
    EXPECT_EQ(f.path.find(".tmp-"), std::string::npos) << f.path;
  }
  EXPECT_EQ(testing::Trim(testing::Git(working, "log -1 --format=%s")), "after the restart");
  // The lock under objects and the link named outside.lock are still present, so an empty result
  // shows that they are passed over again.
  EXPECT_TRUE(RemoveStaleGitLocks(working).empty());
  EXPECT_TRUE(RemoveStaleGitLocks(dir.Sub("missing")).empty());
  EXPECT_TRUE(RemoveOrphanedTempFiles(dir.Sub("missing")).empty());
}

// The start-up step cleans the stored settings' clones and the configured ones, and says what it
// removed.
TEST(LeftoversTest, CrashLeftoversOfEveryCloneAreRemovedAndLogged) {
  TempDir dir;
  const Context ctx = Context::Background();
  const std::string stored_working = dir.Sub("stored/working");
  const std::string working = dir.Sub("config/working");
  const std::string production = dir.Sub("config/production");
  for (const auto& p : {stored_working, working, production}) {
    EnsureGitRepo(p);
    WriteFile(p + "/.git/index.lock", "");
  }
  // Only this clone gets a temporary file, which is why the log check below expects a count of 1
  // for it.
  WriteFile(working + "/collectors/a/.route.yaml.tmp-00112233aabb", "");
  auto ds = store::bolt::NewBoltStore(dir.Sub("db/state.db"),
                                      {store::bolt::WithExpiryInterval(Duration::zero())});
  models::GitSettingsDoc s;
  s.status = "ready";
  s.workingClonePath = stored_working;
  // production is named both here and in the call below. The four paths therefore stand for three
  // clones: stored_working comes from the settings alone and working from the arguments alone.
  s.productionClonePath = production;
  ds->GitSettings().Upsert(ctx, s);
  std::string log;
  logging::SetSinkForTest([&](std::string_view line) { log += line; });
  RemoveCrashLeftovers(*ds, working, production);
  // The sink holds a reference to the local log string, so it is detached before the checks and
  // must not outlive this test.
  logging::SetSinkForTest(nullptr);
  for (const auto& p : {stored_working, working, production}) {
    EXPECT_FALSE(fs::exists(p + "/.git/index.lock")) << p;
    // The search text needs clone to follow msg directly, so changing the field order in
    // LogRemoved breaks this check.
    EXPECT_NE(log.find("\"msg\":\"Removed stale git lock files\",\"clone\":\"" + p + "\""),
              std::string::npos)
        << log;
  }
  EXPECT_FALSE(fs::exists(working + "/collectors/a/.route.yaml.tmp-00112233aabb"));
  EXPECT_NE(log.find("\"msg\":\"Removed orphaned temporary files\",\"clone\":\"" + working +
                     "\",\"count\":1"),
            std::string::npos)
      << log;
  // Nothing left: nothing logged.
  log.clear();
  logging::SetSinkForTest([&](std::string_view line) { log += line; });
  // The second run visits the same clones with nothing left to remove, and LogRemoved returns
  // early on an empty list.
  RemoveCrashLeftovers(*ds, working, production);
  logging::SetSinkForTest(nullptr);
  EXPECT_EQ(log, "");
  ds->Close(ctx);
}

}  // namespace
}  // namespace dovretan::gitops
