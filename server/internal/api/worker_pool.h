// A fixed set of threads that run blocking work (store, git, bcrypt) for the HTTP server, fed by
// a bounded queue so that a flood of requests is refused instead of queued without limit.
//
// Thread-safe: TrySubmit and Stop may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dovretan::api {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one); at most `max_queued` tasks wait beyond the running.
  WorkerPool(size_t threads, size_t max_queued);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task. Returns false (task not run) when the queue is full or the pool is stopping.
  // A task must not throw; an escaping exception is caught and dropped.
  bool TrySubmit(std::function<void()> task);

  // Refuses new tasks, runs the ones already queued and joins the threads. Idempotent.
  void Stop();

 private:
  void Run();

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex join_mu_;                       // serialises joining in Stop
  std::vector<std::thread> threads_;
};

}  // namespace dovretan::api
