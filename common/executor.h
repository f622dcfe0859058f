// A bounded executor: a fixed number of worker threads and a queue of limited length.
//
// Work that must not run on a caller's thread (gRPC reactions, I/O threads) is handed over with
// TrySubmit, which never blocks: a full queue or a stopped executor refuses the task and the
// caller decides what a refusal means. Tasks run in submission order across the workers, so a
// caller that keeps at most one task of its own queued at a time (submitting the next only from
// the end of the last) gets its tasks run one after another, in order, and gets a fair share of
// the workers however busy other callers are.
//
// Thread-safe: every method may be called from any thread, TrySubmit also from inside a task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovretan {

class BoundedExecutor {
 public:
  using Task = std::function<void()>;

  // Starts `threads` workers (at least 1) named `name` (cut to 15 bytes for the OS) that take
  // tasks from a queue of at most `capacity` waiting tasks (at least 1).
  BoundedExecutor(std::string name, size_t threads, size_t capacity);
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;
  // Shutdown(), then joins the workers.
  ~BoundedExecutor();

  // Queues task; false (task dropped, not run) when the queue is full or the executor stopped.
  // A task that throws has its exception swallowed; the worker goes on.
  [[nodiscard]] bool TrySubmit(Task task);

  // Refuses new tasks, runs the tasks already queued, then lets the workers end and joins them.
  // Must not be called from inside a task. Repeated calls are harmless.
  void Shutdown();

  // Refuses new tasks, drops the tasks still waiting (they never run), lets the running ones
  // end and joins the workers; returns the number dropped. Must not be called from inside a
  // task. Repeated calls (and calls after Shutdown) are harmless and drop nothing more.
  size_t ShutdownNow();

  // Drops the tasks still waiting (they never run) and returns their number; the executor goes
  // on taking tasks. May be called from any thread, also from inside a task.
  size_t DropQueued();

  // Tasks waiting (not yet started).
  size_t Queued() const;
  size_t Threads() const { return workers_.size(); }

 private:
  void Work();

  // Fixed after construction.
  const std::string name_;
  const size_t capacity_;
  std::vector<std::thread> workers_;

  mutable std::mutex mu_;
  std::condition_variable ready_;  // a task was queued or the executor stopped
  std::deque<Task> queue_;         // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  bool joined_ = false;            // guarded by mu_
};

}  // namespace dovretan
