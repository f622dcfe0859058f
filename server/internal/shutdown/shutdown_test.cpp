/*
 * Checks the order of shutdown by reducing each log record to its message and component name and
 * comparing the whole list. The tests send signals to their own process before calling Wait; as
 * the signals are blocked they stay pending, and Wait takes one at once without a second thread.
 */
#include "server/internal/shutdown/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "common/error.h"
#include "server/internal/logging/logging.h"

namespace dovretan::shutdown {
namespace {

using std::chrono::milliseconds;

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any kill in a test: an unblocked SIGTERM or SIGINT would end the test
    // process.
    BlockTerminationSignals();
    logging::Init("production", "info");
    logging::SetSinkForTest([this](std::string_view line) {
      auto j = nlohmann::json::parse(line);
      std::string entry = j["msg"].get<std::string>();
      if (j.contains("name")) entry += " " + j["name"].get<std::string>();
      log_.push_back(entry);
    });
  }
  void TearDown() override { logging::SetSinkForTest(nullptr); }
  std::vector<std::string> log_;
};

TEST_F(ShutdownTest, SignalWithoutClosersLogsStartAndEnd) {
  Manager m(milliseconds(100));
  bool cancelled = false;
  ::kill(::getpid(), SIGTERM);
  m.Wait([&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(log_,
            (std::vector<std::string>{"Shutdown signal received", "Dovretan Server stopped"}));
}

TEST_F(ShutdownTest, ReverseOrderFailuresLoggedAndDeadlineShared) {
  Manager m(milliseconds(20));
  std::vector<std::string> order;
  // Set by closer D, which runs first and so must still find the deadline open.
  bool c_saw_expired = false;
  m.RegisterFunc("A", [&](const Context&) { order.push_back("A"); });
  m.RegisterFunc("B", [&](const Context&) {
    order.push_back("B");
    // The throw must be logged and must not keep A, the last to run, from being called.
    throw Error::Internal("boom");
  });
  m.RegisterFunc("C", [&](const Context& ctx) {
    order.push_back("C");
    ctx.SleepFor(milliseconds(50));  // outlives the deadline
  });
  m.RegisterFunc("D", [&](const Context& ctx) { c_saw_expired = ctx.Done(); });
  // D runs first, before the deadline passes.
  m.RunShutdown();
  EXPECT_FALSE(c_saw_expired);
  // D does not add itself to this list, so it starts with C; D's place shows only in the log.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"Stopping component D", "Stopping component C",
                                            "Stopping component B", "Failed to stop component B",
                                            "Stopping component A", "Dovretan Server stopped"}));
}

TEST_F(ShutdownTest, CloserAfterSlowOneGetsExpiredContextAndSecondSignalIsAbsorbed) {
  Manager m(milliseconds(10));
  bool late_done = false;
  // Registered first, so it runs last, after the slow closer has used up the 10 ms.
  m.RegisterFunc("late", [&](const Context& ctx) { late_done = ctx.Done(); });
  m.RegisterFunc("slow", [&](const Context& ctx) {
    ctx.SleepFor(std::chrono::seconds(1));
    ::kill(::getpid(), SIGINT);  // absorbed: still blocked and nobody waits for it
  });
  ::kill(::getpid(), SIGINT);
  // An empty cancel function is allowed and is simply not called.
  m.Wait(nullptr);
  EXPECT_TRUE(late_done);
  sigset_t pending;
  sigpending(&pending);
  // Wait consumed the first SIGINT, so the pending one is the signal sent by the slow closer.
  EXPECT_TRUE(sigismember(&pending, SIGINT));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig;
  // Returns at once because the signal is pending. Left there, it would be picked up by the next
  // Wait in this process.
  sigwait(&set, &sig);  // drain it
}

}  // namespace
}  // namespace dovretan::shutdown
