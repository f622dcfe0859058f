// dovretan-server: start-up wiring only. Every service is built here once, in a fixed order,
// and registered with the shutdown manager; the packages hold the behaviour.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/alerting/dispatcher.h"
#include "server/internal/alerting/evaluator.h"
#include "server/internal/alerting/pipeline_routes.h"
#include "server/internal/api/handlers/git_settings.h"
#include "server/internal/api/internal_api.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/server.h"
#include "server/internal/auth/api_tokens.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/oidc.h"
#include "server/internal/auth/token_endpoint.h"
#include "server/internal/ca/bootstrap.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/ca/service.h"
#include "server/internal/cli/commands.h"
#include "server/internal/config/config.h"
#include "server/internal/config/validate.h"
#include "server/internal/gitops/autoinit.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/guard.h"
#include "server/internal/gitops/leftovers.h"
#include "server/internal/gitops/repo_locks.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/grpc/start.h"
#include "server/internal/livefeed/hub.h"
#include "server/internal/livefeed/status_monitor.h"
#include "server/internal/logging/logging.h"
#include "server/internal/netsec/netsec.h"
#include "server/internal/opamp/start.h"
#include "server/internal/opamp/transport.h"
#include "server/internal/seeds/seeds.h"
#include "server/internal/shutdown/shutdown.h"
#include "server/internal/store/backend/backend.h"
#include "server/internal/store/store.h"

#ifndef DOVRETAN_VERSION
#define DOVRETAN_VERSION "dev"
#endif

namespace dovretan {
namespace {

[[noreturn]] void Fatal(std::string_view msg, const logging::Attrs& attrs) {
  logging::Error(msg, attrs);
  std::exit(1);
}

// Ends start-up with the problem a configuration check reports, if any.
void Require(const std::optional<config::Problem>& problem) {
  if (problem) Fatal(problem->message, problem->attrs);
}

// Everything the serving process builds, in the order of start-up. Owned by Serve().
struct Wiring {
  config::Config cfg;
  CancelSource root;
  std::unique_ptr<shutdown::Manager> manager;
  std::unique_ptr<store::DataStore> store;
  std::shared_ptr<gitops::Guard> guard;
  // One lock per repository path, shared by the git service and the working-tree services.
  std::shared_ptr<gitops::RepoLocks> repo_locks = std::make_shared<gitops::RepoLocks>();
  std::shared_ptr<gitops::GitService> git;
  std::shared_ptr<gitops::YAMLService> yaml;
  std::unique_ptr<ca::Service> ca;
  std::unique_ptr<ca::BootstrapService> bootstrap;
  // Certificate renewal, shared by the operator's route and the agent channel.
  std::unique_ptr<ca::RenewalService> renewal;
  std::unique_ptr<auth::LocalService> local;
  std::unique_ptr<auth::JWKSValidator> jwks;
  std::unique_ptr<auth::TokenSweeper> sweeper;
  // The live feed; built before the agent channel, whose status changes it publishes.
  std::unique_ptr<livefeed::Hub> hub;
  std::unique_ptr<livefeed::StatusMonitor> monitor;
  std::unique_ptr<grpc::AgentChannel> agents;
  // The agent server's latest reports and registry as the discovery routes see them.
  std::unique_ptr<api::handlers::DiscoveryProvider> discovery_reports;
  std::unique_ptr<api::handlers::ServiceDetectionProvider> service_detection_reports;
  std::unique_ptr<api::handlers::CommandSender> commander;
  std::unique_ptr<api::handlers::ConfigAsCodeHandler> config_as_code;
  std::unique_ptr<api::handlers::GitSettingsHandler> git_settings;
  std::unique_ptr<opamp::OpAMPChannel> opamp;  // only with opamp.enabled
  // Delivers alert notifications to the webhook channels.
  std::unique_ptr<alerting::Dispatcher> dispatcher;
  // Checks the alert rules every minute and hands what fires or resolves to the dispatcher.
  std::unique_ptr<alerting::Evaluator> evaluator;
  std::unique_ptr<api::Server> http;
  // One-time start-up tasks; declared last so they are joined before what they use goes away.
  std::vector<std::jthread> tasks;
};

// The store named by storage.backend, registered as a closer under the backend's name.
void OpenStore(Wiring& w) {
  const store::backend::Kind kind = store::backend::KindOf(w.cfg);
  switch (kind) {
    case store::backend::Kind::kBolt:
      logging::Info("Using embedded bolt storage", {{"path", w.cfg.storage.boltPath}});
      break;
    case store::backend::Kind::kMongoDB:
      logging::Info("Using MongoDB storage");
      break;
    case store::backend::Kind::kUnknown:
      Fatal("Unknown storage backend", {{"backend", w.cfg.storage.backend}});
  }
  try {
    w.store = store::backend::Open(w.cfg);
  } catch (const std::exception& e) {
    Fatal(kind == store::backend::Kind::kBolt ? "Failed to open bolt database"
                                              : "Failed to connect to MongoDB",
          {{"error", e.what()}});
  }
  w.manager->RegisterFunc(std::string(store::backend::KindName(kind)),
                          [&w](const Context& ctx) { w.store->Close(ctx); });
}

// The agent channel on grpc.port (TLS) and grpc.port+1 (loopback); stopped as "grpc".
void StartAgentServer(Wiring& w) {
  w.hub = std::make_unique<livefeed::Hub>();
  try {
    w.agents = grpc::StartAgentChannel(
        w.cfg, *w.store,
        [hub = w.hub.get()](const std::string& id, const std::string& name,
                            const std::string& old_status, const std::string& new_status) {
          hub->StatusChanged(id, name, old_status, new_status);
        },
        w.root.context());
  } catch (const std::exception&) {
    std::exit(1);  // logged with its hint by StartAgentChannel
  }
  w.manager->RegisterFunc("grpc", [&w](const Context& ctx) {
    w.agents->server->Close(ctx);
    if (w.agents->reconnects) w.agents->reconnects->Shutdown();
    w.agents->pushes->Shutdown();
  });
}

// GitOps readiness and the two clones. First, what a killed server left in the clones (git lock
// files, temporary files of tree writes) goes: nothing writes the clones yet, and the embedded
// store's exclusive lock proves no other server runs on this data.
void StartGitOps(Wiring& w) {
  if (store::backend::KindOf(w.cfg) == store::backend::Kind::kBolt) {
    gitops::RemoveCrashLeftovers(*w.store, w.cfg.git.workingClonePath,
                                 w.cfg.git.productionClonePath);
  }
  w.guard = gitops::NewGuard(*w.store);
  w.git = gitops::NewGitService({.allowLocalRemotes = w.cfg.git.allowLocalRemotes}, w.repo_locks);
  gitops::FailInterruptedClone(w.root.context(), w.store->GitSettings());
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

// The working-tree files, resolved on every operation: the settings' working clone
// when it holds a "collectors" directory, otherwise the configured path. Then the two one-time
// tasks, each in a thread of its own. An agent's registration follow-up is bound here.
void StartWorkingTree(Wiring& w) {
  w.yaml = gitops::NewWorkingTreeYAMLService(w.guard, w.root.context(), w.cfg.git.workingClonePath,
                                             w.git, w.repo_locks);
  w.agents->reconnects =
      std::make_unique<grpc::ReconnectHandler>(
          *w.store, *w.agents->pushes,
          grpc::ReconnectOptions{.working_clone_path = w.cfg.git.workingClonePath,
                                 .production_clone_path = w.cfg.git.productionClonePath,
                                 .bootstrap =
                                     [yaml = w.yaml](std::string_view id) {
                                       try {
                                         return yaml->BootstrapDefaultConfig(id);
                                       } catch (const std::exception& e) {
                                         logging::Warn("Auto-push: default config bootstrap failed",
                                                       {{"collectorId", std::string(id)},
                                                        {"error", e.what()}});
                                         return false;
                                       }
                                     },
                                 .root = w.root.context()});
  w.agents->server->SetOnReconnect(
      [h = w.agents->reconnects.get()](const Context& ctx, const std::string& id) {
        h->OnReconnect(ctx, id);
      });
  gitops::CollectorIDLister list_active = gitops::ActiveCollectorLister(*w.store, w.root.context());
  w.tasks.emplace_back([&w, list_active] {
    gitops::RunOrphanDirCleanupTask(w.root.context(), *w.yaml, list_active);
  });
  w.tasks.emplace_back([&w, list_active] {
    gitops::RunOutputRetirementTask(w.root.context(), *w.yaml, list_active);
  });
}

// The internal certificate authority. A root that cannot be loaded or created is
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
  w.renewal = std::make_unique<ca::RenewalService>(*w.store, *w.ca);
  w.agents->server->SetRenewalService(w.renewal.get());
}

// The collector status monitor over the store, every 10 seconds, feeding the live-feed hub.
void StartStatusMonitor(Wiring& w) {
  w.monitor = std::make_unique<livefeed::StatusMonitor>(*w.store, *w.hub);
  w.monitor->Start(w.root.context());
}

// The local login, and in external mode the identity provider, whose discovery and first key
// load must succeed.
void StartAuthentication(Wiring& w) {
  w.local = std::make_unique<auth::LocalService>(
      *w.store, w.cfg.jwt.secret, auth::TokenExpiryFromSetting(w.cfg.auth.tokenExpiry));
  if (w.cfg.auth.mode != "external") {
    logging::Info("Authentication mode: local (built-in user database)");
    return;
  }
  const std::string& issuer = w.cfg.auth.external.issuer;
  logging::Info("Authentication mode: external (OIDC)", {{"issuer", issuer}});
  w.jwks = std::make_unique<auth::JWKSValidator>(issuer, w.cfg.auth.external.clientId);
  try {
    w.jwks->Init();
  } catch (const std::exception& e) {
    Fatal("OIDC discovery failed — external auth cannot start",
          {{"issuer", issuer}, {"error", e.what()}});
  }
  // The code exchange sends the client secret: only over https, or http on loopback.
  const std::string token_url =
      w.cfg.auth.external.tokenUrl.empty() ? w.jwks->TokenEndpoint() : w.cfg.auth.external.tokenUrl;
  if (token_url.empty()) {
    logging::Warn("OIDC token endpoint unknown; the login callback refuses every code",
                  {{"issuer", issuer}});
  } else {
    try {
      auth::CheckTokenEndpoint(token_url);
    } catch (const std::exception& e) {
      Fatal("OIDC token endpoint refused — external auth cannot start",
            {{"token_endpoint", token_url}, {"error", e.what()}});
    }
  }
  logging::Info("OIDC discovery complete; external auth ready",
                {{"issuer", issuer}, {"authorization_endpoint", w.jwks->AuthorizationEndpoint()}});
}

// The discovered issuer and authorization endpoint for the web UI's configuration script; none
// in local mode.
std::function<std::pair<std::string, std::string>()> DiscoveredOIDC(Wiring& w) {
  if (!w.jwks) return nullptr;
  return [&w] { return std::make_pair(w.jwks->Issuer(), w.jwks->AuthorizationEndpoint()); };
}

// The API-token sweeper, hourly.
void StartTokenSweeper(Wiring& w) {
  w.sweeper = std::make_unique<auth::TokenSweeper>(*w.store, std::chrono::hours(1));
  w.sweeper->Start(w.root.context());
  w.manager->RegisterFunc("token-sweeper", [&w](const Context&) { w.sweeper->Stop(); });
}

// The OpAMP server when opamp.enabled: the push service's OpAMP lane, the first-description
// push and the certificate rotator (stopped as "opamp-cert-rotator").
void StartOpAMP(Wiring& w) {
  if (!w.cfg.opamp.enabled) return;
  w.opamp = opamp::StartOpAMP(w.cfg, *w.store, *w.ca, w.root.context());
  w.agents->pushes->SetOpAMPPush(
      [srv = w.opamp->server.get()](const Context& ctx, const std::string& id,
                                    const std::map<std::string, std::string>& files) {
        srv->PushConfig(ctx, id, files);
      });
  // Health changes reported over OpAMP reach the live feed.
  w.opamp->server->SetOnStatusChange(
      [hub = w.hub.get()](const std::string& id, const std::string& name,
                          const std::string& old_status, const std::string& new_status) {
        hub->StatusChanged(id, name, old_status, new_status);
      });
  w.manager->RegisterFunc("opamp-cert-rotator", [&w](const Context&) { w.opamp->rotator->Stop(); });
}

// The OpAMP server as the collectors API sees it: an offline agent is an outcome, not an error.
class OpAMPControlAdapter final : public api::handlers::OpAMPControl {
 public:
  explicit OpAMPControlAdapter(opamp::Server& server) : server_(server) {}
  void Disconnect(const std::string& id) override { server_.Disconnect(id); }
  api::handlers::OpAMPOutcome SendRestart(const Context& ctx, const std::string& id) override {
    return Reached(
        [&] { server_.SendCommand(ctx, id, static_cast<int>(opamp::CommandType::kRestart)); });
  }
  api::handlers::OpAMPOutcome PushConfig(const Context& ctx, const std::string& id,
                                         const std::map<std::string, std::string>& files) override {
    return Reached([&] { server_.PushConfig(ctx, id, files); });
  }
  api::handlers::OpAMPOutcome OfferCertificate(const Context& ctx, const std::string& id) override {
    return Reached([&] { server_.OfferCertificate(ctx, id); });
  }
  api::handlers::OpAMPOutcome RotateOwnMetricsToken(const Context& ctx,
                                                    const std::string& id) override {
    return Reached([&] { server_.RotateOwnMetricsToken(ctx, id); });
  }

 private:
  template <typename F>
  static api::handlers::OpAMPOutcome Reached(F&& op) {
    try {
      op();
    } catch (const Error& e) {
      if (opamp::IsAgentOffline(e)) return api::handlers::OpAMPOutcome::kAgentOffline;
      throw;
    }
    return api::handlers::OpAMPOutcome::kDone;
  }
  opamp::Server& server_;
};

// The collectors API's OpAMP binding; null while OpAMP is disabled.
std::shared_ptr<api::handlers::OpAMPControl> OpAMPControlOf(Wiring& w) {
  if (!w.opamp) return nullptr;
  return std::make_shared<OpAMPControlAdapter>(*w.opamp->server);
}

// Catalogs and roles at every start, then the first administrator when none exists.
void Seed(Wiring& w) {
  seeds::RunAll(w.root.context(), *w.store);
  seeds::SeedAdminUser(w.root.context(), *w.store, w.cfg);
}

// Push jobs for the collectors API (the reapply of a non-OpAMP collector).
api::handlers::CreatePushJobFunc CollectorPushJobs(Wiring& w) {
  return [&w](const Context& ctx, const std::vector<std::string>& ids, const std::string& config,
              const std::map<std::string, std::string>& files, const std::string& format,
              const std::string& created_by) {
    w.agents->pushes->CreatePushJob(ctx, ids, config, files, format, created_by);
  };
}

// Configuration as code: publish and rollback deliver through the push service; stopped after
// the HTTP server and before the agent channel.
// The git settings share the publish turn, so the webhook's pull waits for a running publish.
void StartConfigAsCode(Wiring& w) {
  auto turn = std::make_shared<api::handlers::PublishTurn>();
  w.config_as_code = std::make_unique<api::handlers::ConfigAsCodeHandler>(
      *w.store, *w.git,
      api::handlers::ConfigAsCodeOptions{
          .self_url = w.cfg.externalUrl, .push = CollectorPushJobs(w), .turn = turn});
  w.manager->RegisterFunc("config-as-code", [&w](const Context&) { w.config_as_code->Shutdown(); });
  w.git_settings = std::make_unique<api::handlers::GitSettingsHandler>(
      *w.store, *w.git, w.guard.get(),
      api::handlers::GitSettingsOptions{.working_clone_path = w.cfg.git.workingClonePath,
                                        .production_clone_path = w.cfg.git.productionClonePath,
                                        .turn = turn});
  w.manager->RegisterFunc("git-settings", [&w](const Context&) { w.git_settings->Shutdown(); });
}

// The webhook dispatcher of the alert notifications; stopped after the HTTP server (its
// waiting retries end there).
void StartAlerting(Wiring& w) {
  w.dispatcher = std::make_unique<alerting::Dispatcher>(*w.store);
  w.manager->RegisterFunc("alerting", [&w](const Context&) { w.dispatcher->Shutdown(); });
}

// The alert evaluator, every 60 s, on its own thread; stopped by the root context and by the
// closer "alert-evaluator" (registered after "alerting", so it runs before the dispatcher
// stops). With DOVRETAN_TEST_HOOKS=1, DOVRETAN_TEST_ALERT_INTERVAL_MS sets the interval.
void StartAlertEvaluator(Wiring& w) {
  alerting::EvaluatorOptions options{
      .pipeline_collectors = alerting::PipelineCollectorsFromRoutes(*w.yaml),
      .on_fire = w.dispatcher->Callback(),
      .on_resolve = w.dispatcher->Callback()};
  const char* hooks = std::getenv("DOVRETAN_TEST_HOOKS");
  const char* interval = std::getenv("DOVRETAN_TEST_ALERT_INTERVAL_MS");
  if (hooks != nullptr && std::string_view(hooks) == "1" && interval != nullptr) {
    const long ms = std::strtol(interval, nullptr, 10);
    if (ms > 0) options.interval = std::chrono::milliseconds(ms);
  }
  w.evaluator = std::make_unique<alerting::Evaluator>(*w.store, std::move(options));
  w.evaluator->Start(w.root.context());
  w.manager->RegisterFunc("alert-evaluator", [&w](const Context&) { w.evaluator->Stop(); });
}

// With DOVRETAN_TEST_HOOKS=1 only: the internal API's hook that hands notifications to the
// dispatcher, for the tests of webhook delivery through the real binary.
api::AlertDispatchForTest AlertDispatchForTest(Wiring& w) {
  const char* hooks = std::getenv("DOVRETAN_TEST_HOOKS");
  if (hooks == nullptr || std::string_view(hooks) != "1") return nullptr;
  logging::Warn("Test hooks enabled (DOVRETAN_TEST_HOOKS=1)");
  return [d = w.dispatcher.get()](const models::AlertNotification& n, int64_t count) {
    const size_t before = d->DroppedForTest();
    for (int64_t i = 0; i < count; ++i) d->Dispatch(n);
    return d->DroppedForTest() - before;
  };
}

// The router and the HTTP listener. The port is bound here, before start-up is reported
// complete, so a port in use ends start-up instead of leaving a server without HTTP.
void StartHTTP(Wiring& w) {
  Require(config::CheckHTTPPort(w.cfg));
  w.discovery_reports = std::make_unique<api::handlers::DiscoveryReportsOf<grpc::DiscoveryStore>>(
      w.agents->server->discovery());
  w.service_detection_reports =
      std::make_unique<api::handlers::ServiceDetectionReportsOf<grpc::ServiceDetectionStore>>(
          w.agents->server->serviceDetection());
  w.commander = std::make_unique<api::handlers::CommandSenderOf<grpc::Registry>>(
      w.agents->server->registry());
  StartConfigAsCode(w);
  api::BuiltRouter built;
  try {  // a duplicate route or operation id ends start-up
    built =
        api::NewRouter({.config = &w.cfg,
                        .store = w.store.get(),
                        .build = {.version = DOVRETAN_VERSION},
                        .ui_dir = api::UIDirFromEnvironment(),
                        .discovered_oidc = DiscoveredOIDC(w),
                        .local = w.local.get(),
                        .jwks = w.jwks.get(),
                        .gitops = {[&w](const Context& ctx) { return w.guard->IsActive(ctx); },
                                   [&w](const Context& ctx) { return w.guard->Status(ctx).mode; }},
                        .ca = w.ca.get(),
                        .bootstrap = w.bootstrap.get(),
                        .renewal = w.renewal.get(),
                        .yaml = w.yaml.get(),
                        .discovery_reports = w.discovery_reports.get(),
                        .service_detection_reports = w.service_detection_reports.get(),
                        .commander = w.commander.get(),
                        .hub = w.hub.get(),
                        .create_push_job = CollectorPushJobs(w),
                        .opamp = OpAMPControlOf(w),
                        .config_as_code = w.config_as_code.get(),
                        .git_settings = w.git_settings.get(),
                        .opamp_handler = w.opamp ? opamp::Attach(*w.opamp->server) : nullptr,
                        .opamp_require_tls = opamp::RequireForwardedHTTPS,
                        .opamp_authorize = w.opamp ? opamp::Authorize(*w.opamp->server) : nullptr,
                        .alert_dispatch_for_test = AlertDispatchForTest(w)});
  } catch (const std::exception& e) {
    Fatal("HTTP router error", {{"error", e.what()}});
  }
  w.http = std::make_unique<api::Server>(api::ToHandler(built.root),
                                         api::ServerOptionsFor(built, w.cfg));
  try {
    w.http->Start();
  } catch (const std::exception& e) {
    Fatal("HTTP server error", {{"error", e.what()}});
  }
  logging::Info("HTTP server listening", {{"port", w.cfg.port}});
  w.manager->RegisterFunc("http", [&w](const Context& ctx) { w.http->Shutdown(ctx); });
  // Stopped before "http": the feed's clients are closed (1001) while the I/O threads run.
  w.manager->RegisterFunc("livefeed", [&w](const Context& ctx) {
    w.monitor->Stop();
    w.hub->Shutdown(ctx.WithTimeout(std::chrono::seconds(5)));
  });
}

// Loads the configuration and sets up the process-wide settings that depend on it: the
// outbound-address guard and the logger. Nothing is logged before this succeeds.
bool LoadConfiguration(Wiring& w) {
  try {
    w.cfg = config::Load();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load config: %s\n", e.what());
    return false;
  }
  netsec::Configure(w.cfg.security.allowPrivateWebhookTargets);
  logging::Init(w.cfg.environment, w.cfg.logging.level);
  logging::Info("Dovretan Server starting", {{"version", DOVRETAN_VERSION},
                                             {"environment", w.cfg.environment},
                                             {"port", w.cfg.port},
                                             {"grpcPort", w.cfg.grpc.port}});
  w.manager = std::make_unique<shutdown::Manager>(std::chrono::seconds(15));
  return true;
}

// Builds everything in start-up order, serves until SIGINT/SIGTERM, then stops. A failed
// start-up check ends the process with status 1 before anything serves.
int Serve() {
  Wiring w;
  if (!LoadConfiguration(w)) return 1;
  OpenStore(w);
  Require(config::CheckGRPCCertificatePresent(w.cfg));  // the agent channel reads them
  StartAgentServer(w);
  StartGitOps(w);
  StartWorkingTree(w);
  StartCertificateAuthority(w);
  StartStatusMonitor(w);
  Require(config::CheckJWTSecret(w.cfg));  // before anything issues or checks login tokens
  StartAuthentication(w);
  StartOpAMP(w);
  Seed(w);
  StartTokenSweeper(w);
  StartAlerting(w);
  StartAlertEvaluator(w);
  StartHTTP(w);

  logging::Info("Dovretan Server started", {{"httpAddr", ":" + std::to_string(w.cfg.port)},
                                            {"grpcAddr", ":" + std::to_string(w.cfg.grpc.port)}});
  w.manager->Wait([&w] { w.root.Cancel(); });
  w.root.Cancel();
  if (w.opamp) w.opamp->server->Shutdown();  // its connections before the HTTP server's contexts
  return 0;
}

}  // namespace
}  // namespace dovretan

int main(int argc, char** argv) {
  using namespace dovretan;
  // Before any thread exists: only the shutdown manager receives SIGINT/SIGTERM.
  shutdown::BlockTerminationSignals();
  // A closed standard output, pipe or socket peer reports EPIPE to the writer instead of ending
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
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
