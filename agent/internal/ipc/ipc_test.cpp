/*
 * Runs the server and Query against each other over real sockets in a temporary directory. Besides
 * the plain exchange it covers what is left at the path by others, peers that stall or send too
 * much, an agent that never answers, and users without access. Handlers run on the server's
 * thread, so the counters they touch are atomic.
 */
#include "agent/internal/ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/error.h"
#include "common/testing.h"

namespace dovretan::agent::ipc {
namespace {

namespace fs = std::filesystem;

class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("agent-ipc-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    path_ = (dir_ / "agent.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(IPCTest, AnswersRequestsOnAPrivateSocket) {
  std::atomic<int> calls{0};
  {
    Server server(path_, [&](const std::string& req) {
      ++calls;
      return req == "status" ? std::string("Connection: connected\n") : "other:" + req;
    });
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Query(path_, "status"), "Connection: connected\n");
    EXPECT_EQ(Query(path_, "config"), "other:config");
    // A second agent on the same path is refused; the first one keeps serving.
    EXPECT_EQ(testing::CodeOf([&] { Server again(path_, nullptr); }), Code::kDuplicate);
    EXPECT_EQ(Query(path_, "status"), "Connection: connected\n");
  }
  // Three queries were answered. The refused second server may connect to see whether the path is
  // in use, but such an empty request never reaches the handler.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(fs::exists(path_));  // removed at the end
  const Error gone = testing::ErrorOf([&] { Query(path_, "status"); });
  EXPECT_EQ(gone.code(), Code::kUnavailable);
  EXPECT_STREQ(gone.what(), ("agent not running (socket: " + path_ + ")").c_str());
}

// The answer, or empty when the agent closed without one.
std::string AnswerOrNothing(const std::string& path, const std::string& request) {
  try {
    return Query(path, request);
  } catch (const Error&) {
    return "";
  }
}

TEST_F(IPCTest, ListeningReplacesOnlyAStaleSocket) {
  // A socket file of an ended process: bound, never listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  {
    // Nothing listens behind the leftover file, so the server may replace it; the regular file
    // further down must make it fail and stay untouched.
    Server server(path_, [](const std::string&) { return std::string("ok"); });
    EXPECT_EQ(Query(path_, "status"), "ok");
  }
  std::ofstream(path_) << "not a socket";
  EXPECT_EQ(testing::CodeOf([&] { Server s(path_, nullptr); }), Code::kFailedPrecondition);
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(IPCTest, SlowOrOversizedPeersAreCutAndTheNextIsServed) {
  Server server(path_, [](const std::string& req) { return "got " + req; });
  // A peer that never ends its request is closed without an answer after the time limit.
  auto slow = platform::ConnectLocal(path_, std::chrono::seconds(1));
  // The writing direction stays open, so the server keeps waiting for the rest until its 1-second
  // limit.
  slow->Write("sta", std::chrono::steady_clock::now() + std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  // The empty result is the server's close; this side would wait 5 seconds, so finishing in under
  // 3 shows who gave up.
  EXPECT_EQ(slow->ReadAll(std::chrono::steady_clock::now() + std::chrono::seconds(5), 1024), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // More than a request can be is not answered either.
  EXPECT_EQ(AnswerOrNothing(path_, std::string(100, 'x')), "");
  EXPECT_EQ(Query(path_, "status"), "got status");
}

TEST_F(IPCTest, QueryGivesUpOnASilentAgent) {
  auto listener = platform::ListenLocal(path_);
  std::thread holder([&] {
    auto conn = listener->Accept();  // accepted, never answered
    // Returns as soon as Query ends its writing. The sleep after it holds the connection open past
    // Query's 1-second limit, so that Query meets a timeout and not an early close.
    if (conn) conn->ReadAll(std::chrono::steady_clock::now() + std::chrono::seconds(3), 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Error e = testing::ErrorOf([&] { Query(path_, "status"); });
  EXPECT_STREQ(e.what(), "reading response: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  holder.join();
}

TEST_F(IPCTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> calls{0};
  Server server(path_, [&](const std::string&) {
    ++calls;
    return std::string("secret status");
  });
  // The mode keeps other users out; past it (opened up here), the peer check still does.
  fs::permissions(dir_, fs::perms::all);
  pid_t child = ::fork();
  if (child == 0) {
    // Groups are changed before the user, because a process that has given up root may no longer
    // change them. The child leaves with _exit, so it runs neither the server's destructor nor the
    // rest of the tests; its exit code tells the parent which step went wrong.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    try {
      Query(path_, "status");
      _exit(4);  // reached it through mode 0600
    } catch (const Error& e) {
      _exit(e.code() == Code::kUnavailable ? 0 : 5);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(path_.c_str(), 0666);
  child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    try {
      // With the mode opened, the connect may succeed, so both an empty answer and an error count
      // as refused; only a text answer fails.
      _exit(Query(path_, "status").empty() ? 0 : 6);
    } catch (const Error&) {
      _exit(0);  // closed at once
    }
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The handler runs in the parent, so this count includes requests from both children.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Query(path_, "status"), "secret status");  // root is served
}

}  // namespace
}  // namespace dovretan::agent::ipc
