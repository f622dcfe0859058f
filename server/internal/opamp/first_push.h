// The first-description push: when a connection first describes itself, the collector's
// configuration is generated from what was last published (the production clone) with its
// self-telemetry, pushed over OpAMP, and the own-metrics endpoint is offered.
//
// Runs on the server's agent-ready executor; every failure is logged, nothing is returned.
#pragma once

#include <string>

#include "server/internal/opamp/server.h"

namespace dovretan::opamp {

struct FirstPushOptions {
  // Used when the git settings name no production clone (the configured
  // git.productionClonePath).
  std::string production_clone_path;
  std::string external_url;  // the server's externalUrl, for self-telemetry
};

// The agent-ready function for Server::SetOnAgentReady; store and server must outlive it.
AgentReadyFunc NewFirstDescriptionPush(store::DataStore& store, Server& server,
                                       FirstPushOptions options);

}  // namespace dovretan::opamp
