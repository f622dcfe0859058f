// The git settings' clone-path rule, the remote-endpoint comparison that decides when stored
// secrets are cleared, and the publish turn the webhook pull waits for.
#include "server/internal/api/handlers/git_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "server/internal/api/handlers/publish_turn.h"

namespace dovretan::api::handlers {
namespace {

namespace fs = std::filesystem;

// Builds a real directory tree, because the link rule can only be tested on disk. The process id
// in the name keeps parallel runs apart, and the first `remove_all` clears what an aborted run
// with the same id left behind.
TEST(GitSettingsClonePath, AcceptsNormalisedPathsInsideTheParentsWithoutLinks) {
  const fs::path dir = fs::temp_directory_path() / ("git-settings-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path parent = dir / "clones";
  fs::create_directories(parent / "real/deep");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", parent / "link");
  // This link leads back inside the allowed parent, so its refusal below shows that links are
  // rejected for being links, not for where they lead.
  fs::create_directory_symlink(parent / "real", parent / "real/deep/back");
  // The second parent is never created; a path below it must still pass, since the walk stops at
  // the first missing element.
  const std::vector<std::string> parents{parent.string(), (dir / "other").string()};
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {(parent / "working").string(), true},
      {(parent / "real/deep/new/clone").string(), true},  // missing elements are fine
      {(dir / "other/production").string(), true},        // the second parent
      {"relative/working", false},
      {"", false},
      {"/", false},
      {parent.string(), false},                         // the parent itself
      {(parent / "working/").string(), false},          // trailing "/"
      {(parent / "a/../working").string(), false},      // not normalised
      {(parent / "./working").string(), false},         // not normalised
      {parent.string() + "//working", false},           // empty element
      {(dir / "clones-x/working").string(), false},     // a sibling sharing the prefix
      {(dir / "elsewhere").string(), false},            // outside
      {(parent / "link").string(), false},              // a link itself
      {(parent / "link/working").string(), false},      // through a link
      {(parent / "real/deep/back/w").string(), false},  // a link deeper down
  };
  // Both outcomes are asserted: returning normally requires `ok`, and throwing requires the
  // opposite, the right code and a message that begins with the field name.
  for (const Case& c : cases) {
    try {
      GitSettingsHandler::ValidateClonePath("workingClonePath", c.path, parents);
      EXPECT_TRUE(c.ok) << c.path;
    } catch (const Error& e) {
      EXPECT_FALSE(c.ok) << c.path;
      EXPECT_EQ(e.code(), Code::kInvalidArgument) << c.path;
      EXPECT_EQ(std::string(e.what()).rfind("workingClonePath", 0), 0u) << e.what();
    }
  }
  // Without configured parents nothing is accepted.
  EXPECT_THROW(GitSettingsHandler::ValidateClonePath("p", (parent / "w").string(), {}), Error);
  fs::remove_all(dir);
}

TEST(GitSettingsRemoteEndpoint, SameSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The pairs cover case, default ports, a longer host that merely begins with the same text, and
  // a user name in front of a different host. Local paths have no host and match only when
  // identical.
  const std::vector<Case> cases = {
      {"https://git.example.com/a.git", "https://git.example.com/b.git", true},
      {"https://git.example.com/a.git", "https://GIT.example.com:443/a.git", true},
      {"HTTPS://git.example.com/a.git", "https://git.example.com/a.git", true},
      {"http://git.example.com/a.git", "http://git.example.com:80/a.git", true},
      {"https://git.example.com/a.git", "http://git.example.com/a.git", false},
      {"https://git.example.com/a.git", "https://git.example.com:8443/a.git", false},
      {"https://git.example.com/a.git", "https://evil.example.com/a.git", false},
      {"https://git.example.com/a.git", "https://git.example.com.evil.net/a.git", false},
      {"https://git.example.com/a.git", "https://user@evil.net/a.git", false},
      {"https://git.example.com/a.git", "/srv/repo.git", false},
      {"/srv/repo.git", "/srv/repo.git", true},
      {"/srv/repo.git", "/srv/other.git", false},
  };
  // Each pair is compared in both directions, since the answer must not depend on which URL is the
  // stored one.
  for (const Case& c : cases) {
    EXPECT_EQ(GitSettingsHandler::SameRemoteEndpoint(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(GitSettingsHandler::SameRemoteEndpoint(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

TEST(PublishTurn, OneHolderAndWaitersWakeOnRelease) {
  PublishTurn turn;
  ASSERT_TRUE(turn.TryAcquire());
  EXPECT_FALSE(turn.TryAcquire());
  EXPECT_TRUE(turn.Held());
  std::atomic<bool> acquired{false};
  // The waiter may reach `Acquire` before or after the release below; the test holds either way,
  // so it needs no sleep.
  std::thread waiter([&] {
    acquired = turn.Acquire(Context::Background());
    turn.Release();
  });
  // Cannot fail by timing: `acquired` becomes true only once `Acquire` succeeds, which needs the
  // release on the next line.
  EXPECT_FALSE(acquired);  // still held by this thread
  turn.Release();
  waiter.join();
  EXPECT_TRUE(acquired);
  turn.WaitIdle();
  EXPECT_FALSE(turn.Held());

  // A waiter whose context ends gives up without the turn.
  ASSERT_TRUE(turn.TryAcquire());
  CancelSource cancel;
  // The cancellation may come before or during the wait, so `Acquire` has to notice a context that
  // has already ended as well as one that ends later.
  std::thread gives_up([&] { EXPECT_FALSE(turn.Acquire(cancel.context())); });
  cancel.Cancel();
  gives_up.join();
  // The waiter that gave up must not have released a turn that belongs to this thread.
  EXPECT_TRUE(turn.Held());
  turn.Release();
}

}  // namespace
}  // namespace dovretan::api::handlers
