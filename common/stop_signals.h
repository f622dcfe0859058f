// The POSIX stop signals, SIGINT and SIGTERM, taken by one thread that waits for them instead
// of by a handler. Thread-safe.
#pragma once

#include <signal.h>

#include <string>

namespace dovretan {

// The set of the stop signals, {SIGINT, SIGTERM}.
sigset_t StopSignals();

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it creates afterwards,
// so that only WaitForStopSignal takes them. Call before any other thread starts.
void BlockStopSignals();

// Waits for the next SIGINT or SIGTERM (blocked beforehand in every thread) and returns its
// name: "interrupt" or "terminated". One that arrives later stays pending.
std::string WaitForStopSignal();

}  // namespace dovretan
