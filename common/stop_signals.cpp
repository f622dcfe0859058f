/*
 * Builds one signal set for both blocking and waiting, so what is blocked is exactly what is
 * waited for.
 */
#include "common/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace dovretan {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  // The set holds two signals, so anything but SIGINT is SIGTERM.
  return sig == SIGINT ? "interrupt" : "terminated";
}

}  // namespace dovretan
