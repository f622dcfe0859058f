// dovretan-agent: the agent program. The command tree does the work.
#include <curl/curl.h>

#include "agent/cmd/agent.h"
#include "agent/internal/platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that the stop signals reach only the waiting main thread.
  dovretan::agent::platform::BlockStopSignals();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = dovretan::agent::cmd::Execute(argc, argv);
  curl_global_cleanup();
  return status;
}
