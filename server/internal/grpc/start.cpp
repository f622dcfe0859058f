/*
 * Brings up the agent channel in one call: configuration checks first, then the server, then the
 * handlers that work with it, and listening last. Agent events flow from the server through its
 * callbacks into the heartbeat and command handlers, while the push and command services use the
 * server's registry of agents. That order matters, because the registry exists once the server
 * does, and the callbacks must be in place before streams arrive. Failures are logged here and
 * then thrown, so the caller gets either a listening channel or an exception.
 */
#include "server/internal/grpc/start.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include "common/error.h"
#include "server/internal/config/config.h"
#include "server/internal/logging/logging.h"

namespace dovretan::grpc {

std::unique_ptr<AgentChannel> StartAgentChannel(const config::Config& cfg, store::DataStore& store,
                                                HeartbeatHandler::StatusChangeFunc on_status_change,
                                                const Context& root) {
  struct stat st;
  // Checks just that the path exists; reading the certificate is left to Server::New. Testing it
  // first lets the log carry the hint about cert init.
  if (cfg.grpc.caFile.empty() || ::stat(cfg.grpc.caFile.c_str(), &st) != 0) {
    logging::Error("gRPC CA certificate missing",
                   {{"path", cfg.grpc.caFile},
                    {"hint",
                     "run: dovretan-server cert init   (writes ca.crt beside the server "
                     "certificate; or set grpc.caFile)"}});
    throw Error::NotFound("gRPC CA certificate missing: " + cfg.grpc.caFile);
  }
  // The upper bound is 65534 because the plain listener takes port + 1, and 65534 + 1 = 65535 is
  // the highest TCP port. It applies without insecureProxy too.
  if (cfg.grpc.port < 1 || cfg.grpc.port > 65534) {
    logging::Error("Failed to start gRPC server",
                   {{"error", "grpc.port " + std::to_string(cfg.grpc.port) + " out of range"}});
    throw Error::InvalidArgument("grpc.port out of range");
  }
  // Every agent stream holds a connection: allow as many open files as the system grants.
  struct rlimit lim;
  // Raises the soft limit to the hard one for the whole process. A refusal is ignored and start-up
  // goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto ch = std::make_unique<AgentChannel>();
  try {
    ch->server = Server::New({.certFile = cfg.grpc.certFile,
                              .keyFile = cfg.grpc.keyFile,
                              .caFile = cfg.grpc.caFile,
                              .store = &store,
                              .root = root,
                              .plainListener = cfg.grpc.insecureProxy});
  } catch (const std::exception& e) {
    logging::Error("Failed to create gRPC server", {{"error", e.what()}});
    throw;
  }
  ch->heartbeats = std::make_unique<HeartbeatHandler>(store);
  ch->heartbeats->OnStatusChange = std::move(on_status_change);
  ch->pushes = std::make_unique<PushService>(store, ch->server->registry());
  ch->commands = std::make_unique<CommandService>(store, &ch->server->registry());
  // The callbacks capture the handler's address, not ch, which is moved out to the caller. The
  // address stays valid because the handler lives on the heap and the channel destroys the server
  // first.
  ch->server->OnHeartbeat = [h = ch->heartbeats.get()](const Context& ctx, const std::string& id,
                                                       const agentpb::Heartbeat& hb) {
    h->Process(ctx, id, hb);
  };
  ch->server->OnRegistration = [c = ch->commands.get()](
                                   const Context& ctx, const std::string& id,
                                   const std::string& hostname, const std::string& version,
                                   const std::string& type, const std::string& env) {
    c->ProcessRegistration(ctx, id, hostname, version, type, env);
  };
  ch->server->OnConfigReport = [c = ch->commands.get()](const Context& ctx, const std::string& id,
                                                        const agentpb::ConfigReport& report) {
    c->ProcessConfigReport(ctx, id, report);
  };
  try {
    // Must stay last: a stream may arrive as soon as this listens. If it throws, ch is unwound,
    // the server before the handlers.
    ch->server->Start(static_cast<int>(cfg.grpc.port));
  } catch (const std::exception& e) {
    logging::Error("Failed to start gRPC server", {{"error", e.what()}});
    throw;
  }
  return ch;
}

}  // namespace dovretan::grpc
