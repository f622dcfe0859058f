// The agent program's command tree and start-up.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"

namespace dovretan::agent::cmd {

// Runs the command tree over the process arguments and returns the exit status: 1 when the
// framework reports an error (unknown command or flag), 0 after help or a finished command.
int Execute(int argc, char** argv);

// Builds and starts every component of the agent under root (start-up order of the agent's
// design) and returns the stop function, to be called once after root was cancelled. cancel
// cancels root (for the shutdown command). Fatal start-up problems end the process with exit
// status 1 after their line.
std::function<void()> StartAgentCore(const std::string& config_path, const Context& root,
                                     std::function<void()> cancel);

}  // namespace dovretan::agent::cmd
