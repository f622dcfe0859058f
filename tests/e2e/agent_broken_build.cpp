// The fixture of the self-update rollback test: a new agent build that dies right after its
// start-up's update check, as a build that crashes at start would. It runs the agent's own
// check (a first start marks the update's marker; a later one rolls back to the backup) and then
// exits with status 1.
#include <string>
#include <vector>

#include "agent/internal/logging/logging.h"
#include "agent/internal/updater/updater.h"
#include "common/error.h"

int main(int argc, char** argv) {
  using namespace dovretan::agent;
  logging::Log("pelistrand-agent 9.9.9-broken (a build that exits at once)");
  try {
    auto u = updater::Updater::New(std::vector<std::string>(argv + 1, argv + argc));
    u->CheckPendingUpdate();
  } catch (const dovretan::Error& e) {
    logging::Log(std::string("Warning: self-updater init failed: ") + e.what());
  }
  logging::Log("broken build: exiting at once");
  return 1;
}
