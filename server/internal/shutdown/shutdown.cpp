#include "server/internal/shutdown/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <exception>

#include "server/internal/logging/logging.h"

namespace dovretan::shutdown {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Manager::Register(std::string name, Closer& closer) {
  entries_.push_back({std::move(name), [&closer](const Context& ctx) { closer.Close(ctx); }});
}

void Manager::RegisterFunc(std::string name, CloserFunc fn) {
  entries_.push_back({std::move(name), std::move(fn)});
}

void Manager::Wait(const std::function<void()>& cancel) {
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  const char* name = sig == SIGINT ? "interrupt" : (sig == SIGTERM ? "terminated" : strsignal(sig));
  logging::Info("Shutdown signal received", {{"signal", name}});
  if (cancel) cancel();
  RunShutdown();
}

void Manager::RunShutdown() {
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
