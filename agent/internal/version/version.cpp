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

const char* const Version = DOVRETAN_AGENT_VERSION;
const char* const Commit = DOVRETAN_AGENT_COMMIT;
const char* const BuildDate = DOVRETAN_AGENT_BUILD_DATE;

std::string Line() {
  return std::string("pelistrand-agent ") + Version + " (commit: " + Commit +
         ", built: " + BuildDate + ")";
}

}  // namespace dovretan::agent::version
