#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace dovretan {
namespace {

// A gate that holds every task that waits on it until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BoundedExecutorTest, FullQueueRefusesWithoutBlockingAndShutdownDrains) {
  BoundedExecutor exec("test-exec", 1, 2);
  Gate gate;
  std::promise<void> started;
  ASSERT_TRUE(exec.TrySubmit([&] {
    started.set_value();
    gate.Wait();
  }));
  started.get_future().wait();  // the worker is busy; the queue is empty
  std::atomic<int> ran{0};
  EXPECT_TRUE(exec.TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(exec.TrySubmit([&] { ++ran; }));
  EXPECT_FALSE(exec.TrySubmit([&] { ++ran; })) << "a third waiting task exceeds the capacity";
  EXPECT_EQ(exec.Queued(), 2u);
  gate.Open();
  exec.Shutdown();
  EXPECT_EQ(ran.load(), 2) << "queued tasks run before the workers end";
  EXPECT_FALSE(exec.TrySubmit([] {})) << "a stopped executor refuses";
}

// A stop that must not wait for a long queue: the running task ends, the waiting ones never run.
TEST(BoundedExecutorTest, ShutdownNowAndDropQueuedDiscardWaitingTasks) {
  BoundedExecutor exec("test-exec", 1, 100);
  Gate gate;
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(exec.TrySubmit([&] {
    started.set_value();
    gate.Wait();
    ++ran;
  }));
  started.get_future().wait();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(exec.TrySubmit([&] { ++ran; }));
  EXPECT_EQ(exec.DropQueued(), 10u);
  EXPECT_EQ(exec.Queued(), 0u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(exec.TrySubmit([&] { ++ran; })) << "still taking";
  // The worker is held, so the queue empties only when ShutdownNow takes it.
  std::thread opener([&] {
    while (exec.Queued() != 0) std::this_thread::yield();
    gate.Open();
  });
  EXPECT_EQ(exec.ShutdownNow(), 5u);
  opener.join();
  EXPECT_EQ(ran.load(), 1) << "only the task that was running ran";
  EXPECT_FALSE(exec.TrySubmit([] {}));
  EXPECT_EQ(exec.ShutdownNow(), 0u);
  exec.Shutdown();
}

TEST(BoundedExecutorTest, ChainedTasksOfOneCallerKeepTheirOrderAndAThrowingTaskIsContained) {
  BoundedExecutor exec("test-exec", 4, 64);
  // Three callers, each submitting its next step only from the end of the previous one.
  constexpr int kSteps = 200;
  std::vector<std::vector<int>> seen(3);
  std::atomic<int> done{0};
  std::promise<void> all_done;
  std::function<void(int, int)> step = [&](int caller, int i) {
    seen[caller].push_back(i);
    if (i == 7) throw std::runtime_error("boom");
  };
  std::function<void(int, int)> chain = [&](int caller, int i) {
    ASSERT_TRUE(exec.TrySubmit([&, caller, i] {
      try {
        step(caller, i);
      } catch (...) {
      }
      if (i + 1 < kSteps) {
        chain(caller, i + 1);
      } else if (++done == 3) {
        all_done.set_value();
      }
    }));
  };
  for (int c = 0; c < 3; ++c) chain(c, 0);
  all_done.get_future().wait();
  for (int c = 0; c < 3; ++c) {
    ASSERT_EQ(seen[c].size(), size_t(kSteps));
    for (int i = 0; i < kSteps; ++i) ASSERT_EQ(seen[c][i], i);
  }
  ASSERT_TRUE(exec.TrySubmit([] { throw 42; }));
  std::promise<void> after;
  ASSERT_TRUE(exec.TrySubmit([&] { after.set_value(); }));
  after.get_future().wait();  // the worker survived the throwing task
}

}  // namespace
}  // namespace dovretan
