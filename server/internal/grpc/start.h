// Start-up of the agent channel: the agent server with its registration, configuration-report
// and heartbeat handling, listening on grpc.port (TLS) and, with grpc.insecureProxy, on
// grpc.port+1 (loopback, plain).
#pragma once

#include <memory>

#include "server/internal/grpc/command_service.h"
#include "server/internal/grpc/heartbeat.h"
#include "server/internal/grpc/push_reconnect.h"
#include "server/internal/grpc/push_service.h"
#include "server/internal/grpc/server.h"

namespace dovretan::config {
struct Config;
}

namespace dovretan::grpc {

// The running agent channel; Close the server at shutdown ("grpc").
struct AgentChannel {
  std::unique_ptr<CommandService> commands;
  std::unique_ptr<HeartbeatHandler> heartbeats;
  std::unique_ptr<Server> server;  // stopped and destroyed before the handlers
  // Push jobs over the server's registry (destroyed before it); its OpAMP lane is bound once
  // OpAMP runs. Shut down after the server closes.
  std::unique_ptr<PushService> pushes;
  // The registration follow-up, bound once the GitOps services exist (destroyed before pushes).
  std::unique_ptr<ReconnectHandler> reconnects;
};

// Builds and starts the channel. Each failure is logged with its hint and then thrown:
//  - grpc.caFile unset or missing: "gRPC CA certificate missing" (hint: run cert init);
//  - NewServer: "Failed to create gRPC server"; Start: "Failed to start gRPC server".
// store must outlive the channel. on_status_change (may be empty) receives the status changes
// of heartbeat processing; it is bound before the first stream is accepted. When root (the
// process's root context) ends, the waiting registration follow-ups are dropped.
std::unique_ptr<AgentChannel> StartAgentChannel(
    const config::Config& cfg, store::DataStore& store,
    HeartbeatHandler::StatusChangeFunc on_status_change = nullptr,
    const Context& root = Context::Background());

}  // namespace dovretan::grpc
