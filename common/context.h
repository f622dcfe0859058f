// Request- and task-scoped context: cancellation, an optional deadline and a few values.
//
// A Context is a cheap, copyable handle; copies share state. Cancellation flows from parent to
// child, never back. All operations are thread-safe.
//
//   CancelSource root;                       // the process's root context
//   Context ctx = root.context();
//   Context req = ctx.WithTimeout(std::chrono::seconds(15));
//   req.ThrowIfDone();                       // Cancelled or DeadlineExceeded
//   if (req.SleepFor(std::chrono::seconds(10))) ...   // false when cancelled first
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace dovretan {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child with a deadline (the earlier of this one's and the given one).
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child carrying one more value under key (shadows the parent's value of that key).
  Context WithValue(const std::string& key, std::any value) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  bool Cancelled() const;
  // Throws Error::Cancelled or Error::DeadlineExceeded when Done(); otherwise returns.
  void ThrowIfDone() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline, or nullopt without one (never negative).
  std::optional<std::chrono::nanoseconds> Remaining() const;
  std::stop_token StopToken() const;

  // Waits for d, returning early with false when the context ends first; true when d passed.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // The value stored under key, or nullptr. T must match the stored type exactly.
  template <typename T>
  const T* Value(const std::string& key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend class CancelSource;
  struct State;
  explicit Context(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const std::any* FindValue(const std::string& key) const;

  std::shared_ptr<const State> state_;
};

// Owns the cancellation of a context (and all its children).
class CancelSource {
 public:
  // A new cancellable context under parent (Background when omitted).
  CancelSource();
  explicit CancelSource(const Context& parent);
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  Context context() const { return ctx_; }
  // Cancels the context; repeated calls are harmless.
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Context ctx_;
};

}  // namespace dovretan
