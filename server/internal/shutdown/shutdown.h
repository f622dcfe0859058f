// Ordered shutdown of the server's long-lived components.
//
// Components are registered by name during start-up; on the first SIGINT or SIGTERM the
// manager cancels the root context and closes them in reverse order of registration, handing
// every closer one shared deadline. A closer's failure is logged and the next one still runs.
// Register/Wait are called from the main thread only; the manager has no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/time.h"

namespace dovretan::shutdown {

// A component that must be stopped at shutdown. Close throws on failure.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close(const Context& ctx) = 0;
};

using CloserFunc = std::function<void(const Context& ctx)>;

// Blocks SIGINT and SIGTERM in the calling thread and every thread created after it, so that
// only Manager::Wait receives them. Call first thing in main.
void BlockTerminationSignals();

class Manager {
 public:
  explicit Manager(Duration timeout) : timeout_(timeout) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends one entry. The closer must outlive the manager's shutdown run.
  void Register(std::string name, Closer& closer);
  void RegisterFunc(std::string name, CloserFunc fn);

  // Waits for the first SIGINT or SIGTERM (which must be blocked, see BlockTerminationSignals),
  // logs "Shutdown signal received", calls cancel, runs the closers and returns. Later signals
  // stay blocked and are absorbed.
  void Wait(const std::function<void()>& cancel);

  // Runs the closers in reverse order under one deadline of now + timeout, logging each.
  void RunShutdown();

  std::vector<std::string> NamesForTest() const;

 private:
  struct Entry {
    std::string name;
    CloserFunc close;
  };
  Duration timeout_;
  std::vector<Entry> entries_;
};

}  // namespace dovretan::shutdown
