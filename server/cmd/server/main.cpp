// dovretan-server: start-up wiring only. Every service is built here once, in a fixed order,
// and registered with the shutdown manager; the packages hold the behaviour.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/ca/bootstrap.h"
#include "server/internal/ca/service.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/cli/commands.h"
#include "server/internal/config/config.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/guard.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/grpc/start.h"
#include "server/internal/logging/logging.h"
#include "server/internal/netsec/netsec.h"
#include "server/internal/seeds/seeds.h"
#include "server/internal/shutdown/shutdown.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/store.h"

#ifndef DOVRETAN_VERSION
#define DOVRETAN_VERSION "dev"
#endif

namespace dovretan {
namespace {

constexpr size_t kMinJWTSecretBytes = 32;

[[noreturn]] void Fatal(std::string_view msg, const logging::Attrs& attrs) {
  logging::Error(msg, attrs);
  std::exit(1);
}

// Only presence is checked here; the agent-channel server reads the files itself.
void VerifyGRPCCertPresent(const config::Config& cfg) {
  if (cfg.grpc.certFile.empty() || cfg.grpc.keyFile.empty()) {
    Fatal("gRPC cert/key paths not configured",
          {{"hint", "set grpc.certFile and grpc.keyFile in /etc/dovretan/config.yaml"}});
  }
  struct stat st;
  if (::stat(cfg.grpc.certFile.c_str(), &st) != 0) {
    Fatal("gRPC server cert missing",
          {{"path", cfg.grpc.certFile},
           {"hint",
            "run: dovretan-server cert init   (auto-detects SANs from local hostname + IPs and "
            "externalUrl/grpc.externalUrl; pass --san dns:HOST or --san ip:ADDR for more)"}});
  }
  if (::stat(cfg.grpc.keyFile.c_str(), &st) != 0) {
    Fatal("gRPC server key missing",
          {{"path", cfg.grpc.keyFile}, {"hint", "run: dovretan-server cert init"}});
  }
}

void VerifyJWTSecret(const config::Config& cfg) {
  if (cfg.jwt.secret.empty()) {
    Fatal("JWT secret is empty in config — aborting",
          {{"hint", "set jwt.secret in /etc/dovretan/config.yaml (the .deb postinstall normally does this)"}});
  }
  if (cfg.jwt.secret.size() < kMinJWTSecretBytes) {
    Fatal("JWT secret is too short — aborting",
          {{"have_bytes", cfg.jwt.secret.size()},
           {"need_bytes", kMinJWTSecretBytes},
           {"hint", "set jwt.secret to ≥32 bytes, e.g. `openssl rand -hex 32`"}});
  }
}

// Everything the serving process builds, in the order of start-up. Owned by Serve().
struct Wiring {
  config::Config cfg;
  CancelSource root;
  std::unique_ptr<shutdown::Manager> manager;
  std::unique_ptr<store::DataStore> store;
  std::shared_ptr<gitops::Guard> guard;
  std::shared_ptr<gitops::GitService> git;
  std::shared_ptr<gitops::YAMLService> yaml;
  std::unique_ptr<ca::Service> ca;
  std::unique_ptr<ca::BootstrapService> bootstrap;
  std::unique_ptr<grpc::AgentChannel> agents;
  std::unique_ptr<api::Server> http;
  // One-time start-up tasks; declared last so they are joined before what they use goes away.
  std::vector<std::jthread> tasks;
};

// Step 6: the store named by storage.backend.
void OpenStore(Wiring& w) {
  const std::string& backend = w.cfg.storage.backend;
  if (backend.empty() || backend == "bolt") {
    logging::Info("Using embedded bolt storage", {{"path", w.cfg.storage.boltPath}});
    std::vector<store::bolt::Option> options;
    // Zero or negative days keep the store's own default retention.
    if (w.cfg.storage.auditLogRetentionDays > 0) {
      options.push_back(store::bolt::WithAuditLogRetention(
          std::chrono::hours(24) * w.cfg.storage.auditLogRetentionDays));
    }
    // Stored secrets (git token, webhook secret, channel headers) are sealed with a key derived
    // from jwt.secret; an empty secret ends start-up at its own check further on.
    if (!w.cfg.jwt.secret.empty()) options.push_back(store::bolt::WithSecretKey(w.cfg.jwt.secret));
    try {
      w.store = store::bolt::NewBoltStore(w.cfg.storage.boltPath, options);
    } catch (const std::exception& e) {
      Fatal("Failed to open bolt database", {{"error", e.what()}});
    }
    w.manager->RegisterFunc("bolt", [&w](const Context& ctx) { w.store->Close(ctx); });
    return;
  }
  if (backend == "mongodb") {
    logging::Info("Using MongoDB storage");
    Fatal("Failed to connect to MongoDB",
          {{"error", "the MongoDB storage backend is not available in this build; use \"bolt\""}});
  }
  Fatal("Unknown storage backend", {{"backend", backend}});
}

// Step 8: the agent channel on grpc.port (TLS) and grpc.port+1 (loopback); stopped as "grpc".
void StartAgentServer(Wiring& w) {
  try {
    w.agents = grpc::StartAgentChannel(w.cfg, *w.store);
  } catch (const std::exception&) {
    std::exit(1);  // logged with its hint by StartAgentChannel
  }
  w.manager->RegisterFunc("grpc", [&w](const Context& ctx) { w.agents->server->Close(ctx); });
}

// Step 9: GitOps readiness and the two clones.
void StartGitOps(Wiring& w) {
  w.guard = gitops::NewGuard(*w.store);
  w.git = gitops::NewGitService({.allowLocalRemotes = w.cfg.git.allowLocalRemotes});
  if (!w.cfg.git.autoInit) {
    logging::Info("GitOps auto-init disabled by configuration");
    return;
  }
  try {
    gitops::AutoInit(w.root.context(), *w.store, w.cfg.git.workingClonePath,
                     w.cfg.git.productionClonePath);
  } catch (const std::exception& e) {
    logging::Warn("GitOps auto-init failed (config mutations will be blocked until configured)",
                  {{"error", e.what()}});
  }
}

// Step 10: the working-tree files, resolved on every operation: the settings' working clone
// when it holds a "collectors" directory, otherwise the configured path. Then the two one-time
// tasks, each in a thread of its own.
void StartWorkingTree(Wiring& w) {
  w.yaml = gitops::NewWorkingTreeYAMLService(w.guard, w.root.context(), w.cfg.git.workingClonePath,
                                             w.git);
  gitops::CollectorIDLister list_active = gitops::ActiveCollectorLister(*w.store, w.root.context());
  w.tasks.emplace_back([&w, list_active] {
    gitops::RunOrphanDirCleanupTask(w.root.context(), *w.yaml, list_active);
  });
  w.tasks.emplace_back([&w, list_active] {
    gitops::RunOutputRetirementTask(w.root.context(), *w.yaml, list_active);
  });
}

// Step 12: the internal certificate authority. A root that cannot be loaded or created is
// logged and start-up continues; the CA's operations then fail on their own.
void StartCertificateAuthority(Wiring& w) {
  ca::Subject subject{w.cfg.ca.subject.CN, {w.cfg.ca.subject.O}, {w.cfg.ca.subject.OU}};
  w.ca = ca::NewService(*w.store, w.cfg.ca.serverSecret, static_cast<int>(w.cfg.ca.keySize),
                        static_cast<int>(w.cfg.ca.validityYears), subject);
  if (!w.cfg.ca.serverSecret.empty()) {
    try {
      w.ca->EnsureRootCA(w.root.context());
    } catch (const std::exception& e) {
      logging::Error("Failed to initialize CA", {{"error", e.what()}});
    }
  }
  w.bootstrap = ca::NewBootstrapService(*w.store, *w.ca);
}

// Step 19: catalogs and roles at every start, then the first administrator when none exists.
void Seed(Wiring& w) {
  seeds::RunAll(w.root.context(), *w.store);
  seeds::SeedAdminUser(w.root.context(), *w.store, w.cfg);
}

// Steps 21-22: the router and the HTTP listener. The port is bound here, before start-up is
// reported complete, so a port in use ends start-up instead of leaving a server without HTTP.
void StartHTTP(Wiring& w) {
  if (w.cfg.port < 1 || w.cfg.port > 65535) {
    Fatal("HTTP server error", {{"error", "port " + std::to_string(w.cfg.port) + " out of range"}});
  }
  auto router = api::NewRouter({.config = &w.cfg, .store = w.store.get()});
  w.http = std::make_unique<api::Server>(api::ToHandler(router),
                                         api::ServerOptions{.port = static_cast<uint16_t>(w.cfg.port)});
  try {
    w.http->Start();
  } catch (const std::exception& e) {
    Fatal("HTTP server error", {{"error", e.what()}});
  }
  logging::Info("HTTP server listening", {{"port", w.cfg.port}});
  w.manager->RegisterFunc("http", [&w](const Context& ctx) { w.http->Shutdown(ctx); });
}

int Serve() {
  Wiring w;
  try {
    w.cfg = config::Load();  // step 1
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load config: %s\n", e.what());
    return 1;
  }
  netsec::Configure(w.cfg.security.allowPrivateWebhookTargets);  // step 2
  logging::Init(w.cfg.environment, w.cfg.logging.level);         // step 3
  logging::Info("Dovretan Server starting", {{"version", DOVRETAN_VERSION},
                                             {"environment", w.cfg.environment},
                                             {"port", w.cfg.port},
                                             {"grpcPort", w.cfg.grpc.port}});
  w.manager = std::make_unique<shutdown::Manager>(std::chrono::seconds(15));  // step 5

  OpenStore(w);                // step 6
  VerifyGRPCCertPresent(w.cfg);  // step 7
  StartAgentServer(w);           // step 8
  StartGitOps(w);                // step 9
  StartWorkingTree(w);           // step 10
  StartCertificateAuthority(w);  // step 12
  VerifyJWTSecret(w.cfg);        // step 14
  Seed(w);                       // step 19
  StartHTTP(w);                  // steps 21-22

  logging::Info("Dovretan Server started",  // step 24
                {{"httpAddr", ":" + std::to_string(w.cfg.port)},
                 {"grpcAddr", ":" + std::to_string(w.cfg.grpc.port)}});
  w.manager->Wait([&w] { w.root.Cancel(); });  // step 25
  w.root.Cancel();
  return 0;
}

}  // namespace
}  // namespace dovretan

int main(int argc, char** argv) {
  using namespace dovretan;
  // Before any thread exists: only the shutdown manager receives SIGINT/SIGTERM.
  shutdown::BlockTerminationSignals();
  if (argc > 1) {
    config::Config cfg;
    try {
      cfg = config::Load();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to load config: %s\n", e.what());
      return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (cli::IsCommand(args[0])) {
      // Results go to standard output; log lines of the services a command uses go to stderr.
      logging::UseStandardError(true);
      return cli::Run(cfg, args, std::cout, std::cerr);
    }
  }
  return Serve();
}
