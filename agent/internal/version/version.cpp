#include "agent/internal/version/version.h"

#ifndef DOVRETAN_AGENT_VERSION
#define DOVRETAN_AGENT_VERSION "dev"
#endif
#ifndef DOVRETAN_AGENT_COMMIT
#define DOVRETAN_AGENT_COMMIT "unknown"
#endif
#ifndef DOVRETAN_AGENT_BUILD_DATE
#define DOVRETAN_AGENT_BUILD_DATE "unknown"
#endif

namespace dovretan::agent::version {
namespace {

// The version text lives in a section of its own, 64 bytes with NUL padding, so that a release
// can stamp a built program without compiling it again (objcopy --update-section
// .dovretan_version=<file of the same size>). Writable data, so that nothing reads it at
// compile time.
__attribute__((section(".dovretan_version"), used)) char kVersionSlot[64] = DOVRETAN_AGENT_VERSION;

}  // namespace

const char* const Version = kVersionSlot;
const char* const Commit = DOVRETAN_AGENT_COMMIT;
const char* const BuildDate = DOVRETAN_AGENT_BUILD_DATE;

std::string Line() {
  return std::string("pelistrand-agent ") + Version + " (commit: " + Commit +
         ", built: " + BuildDate + ")";
}

}  // namespace dovretan::agent::version
