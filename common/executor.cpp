/*
 * Worker threads share one queue under a mutex: submitting appends and wakes a worker, which takes
 * the oldest task and runs it with the lock released. Stopping sets a flag that refuses new tasks,
 * and workers exit only once the queue is also empty.
 */
#include "common/executor.h"

#include <pthread.h>

#include <algorithm>

namespace dovretan {

BoundedExecutor::BoundedExecutor(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(std::max<size_t>(capacity, 1)) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { Work(); });
    pthread_setname_np(workers_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

BoundedExecutor::~BoundedExecutor() { Shutdown(); }

bool BoundedExecutor::TrySubmit(Task task) {
  {
    std::lock_guard lock(mu_);
    // Running tasks do not count: one thread with capacity 2 can hold three accepted tasks, one
    // running and two waiting.
    if (stopped_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void BoundedExecutor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (joined_) return;
    joined_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

size_t BoundedExecutor::ShutdownNow() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Emptied before Shutdown() joins, since the workers would otherwise run these tasks first.
    dropped.swap(queue_);
  }
  Shutdown();
  return dropped.size();  // destroyed here, outside the lock
}

size_t BoundedExecutor::DropQueued() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  return dropped.size();
}

size_t BoundedExecutor::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BoundedExecutor::Work() {
  for (;;) {
    // Scoped to one iteration, so the task and its captures are destroyed before the worker waits
    // again.
    Task task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopped and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the worker serves the next one.
    }
  }
}

}  // namespace dovretan
