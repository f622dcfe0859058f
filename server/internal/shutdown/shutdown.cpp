/*
 * Keeps each component as a named function in one vector, so that stopping is a single backward
 * walk over it. Entries are not removed, so a second run would call the closers again.
 */
#include "server/internal/shutdown/shutdown.h"

#include <exception>

#include "common/stop_signals.h"
#include "server/internal/logging/logging.h"

namespace dovretan::shutdown {

void BlockTerminationSignals() { BlockStopSignals(); }

void Manager::Register(std::string name, Closer& closer) {
  entries_.push_back({std::move(name), [&closer](const Context& ctx) { closer.Close(ctx); }});
}

void Manager::RegisterFunc(std::string name, CloserFunc fn) {
  entries_.push_back({std::move(name), std::move(fn)});
}

void Manager::Wait(const std::function<void()>& cancel) {
  // The blocking wait is an argument of the log call, so the record appears only once a signal has
  // arrived.
  logging::Info("Shutdown signal received", {{"signal", WaitForStopSignal()}});
  if (cancel) cancel();
  RunShutdown();
}

void Manager::RunShutdown() {
  // Computed once, outside the loop: with a timeout of 10 s, a first closer that takes 8 s leaves
  // 2 s for all the others.
  Context deadline = Context::Background().WithTimeout(timeout_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    logging::Info("Stopping component", {{"name", it->name}});
    try {
      it->close(deadline);
    } catch (const std::exception& e) {
      logging::Error("Failed to stop component", {{"name", it->name}, {"error", e.what()}});
    } catch (...) {
      logging::Error("Failed to stop component", {{"name", it->name}, {"error", "unknown error"}});
    }
  }
  logging::Info("Dovretan Server stopped");
}

std::vector<std::string> Manager::NamesForTest() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.name);
  return names;
}

}  // namespace dovretan::shutdown
