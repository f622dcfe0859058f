/*
 * Describes the server's routes as data and then mounts them: BuildRouteTable turns the
 * dependencies into RouteRow values, and MountRows puts each row on a router behind guards derived
 * from the row's fields. A row carries either one handler for listed methods or an attach callback
 * that registers a set of routes on a router made for it. Handlers are created while the table is
 * built and shared by the callbacks that use them; optional features whose dependency is null add
 * no rows. The table itself is temporary, so whatever a request needs later must be owned by a
 * closure left with the router, or outlive it.
 */
#include "server/internal/api/route_table.h"

#include <stdexcept>

#include "server/internal/api/handlers/activations.h"
#include "server/internal/api/handlers/admin.h"
#include "server/internal/api/handlers/alerts.h"
#include "server/internal/api/handlers/audit_log.h"
#include "server/internal/api/handlers/canvas.h"
#include "server/internal/api/handlers/catalog.h"
#include "server/internal/api/handlers/claim_mappings.h"
#include "server/internal/api/handlers/docs.h"
#include "server/internal/api/handlers/downloads.h"
#include "server/internal/api/handlers/dry_run.h"
#include "server/internal/api/handlers/fleet.h"
#include "server/internal/api/handlers/groups.h"
#include "server/internal/api/handlers/invites.h"
#include "server/internal/api/handlers/notification_channels.h"
#include "server/internal/api/handlers/otlp.h"
#include "server/internal/api/handlers/pipelines.h"
#include "server/internal/api/handlers/processor_templates.h"
#include "server/internal/api/handlers/roles.h"
#include "server/internal/api/handlers/routes.h"
#include "server/internal/api/handlers/service_accounts.h"
#include "server/internal/api/handlers/users.h"
#include "server/internal/api/root_router.h"
#include "server/internal/api/system.h"
#include "server/internal/connect/connect.h"
#include "server/internal/remotecfg/service.h"

namespace dovretan::api {

namespace {
// Remote-configuration requests: the largest body taken in (the inflated payload has its own
// cap in the Connect layer).
constexpr size_t kRemotecfgBodyLimit = 16 << 20;
}  // namespace

// Resolves the rule to the permission one method demands; an empty result means that none is
// demanded. MountRows uses it both inside the permission guard and as the guard's description.
// With the read-write pair "pipelines:read" and "pipelines:deploy", GET gives "pipelines:read" and
// POST gives "pipelines:deploy".
std::string PermissionRule::For(http::verb method) const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kFixed:
      return text;
    case Kind::kResource:
      return middleware::ResourcePermission(text, method);
    case Kind::kReadWrite:
      // HEAD and OPTIONS count as reads together with GET; any other verb falls to the write
      // permission, so a method added later is treated as a change by default.
      return method == http::verb::get || method == http::verb::head ||
                     method == http::verb::options
                 ? text
                 : write;
  }
  // Each case above returns, so only a kind that matches none of them gets here.
  return "";
}

namespace {

// Collector groups and their destination activations (GitOps-guarded), and the discovery and
// service-detection routes of a collector, each route with its own permission.
void AddGroupAndDiscoveryRows(const RouteTableDeps& deps, std::vector<RouteRow>& rows) {
  // Both group handlers dereference the working tree, so without it nothing is added; the
  // discovery and service-detection rows go with them.
  if (deps.yaml == nullptr) return;
  using P = PermissionRule;
  using V = http::verb;
  // Owned through a shared pointer because the attach callback below is copyable and runs later,
  // in MountRows, when this function has already returned.
  auto groups = std::make_shared<handlers::GroupsHandler>(deps.store, *deps.yaml);
  auto activations =
      std::make_shared<handlers::GroupDestActivationsHandler>(deps.store, *deps.yaml);
  rows.push_back({.id = "collector-groups",
                  .prefix = "/collector-groups",
                  .access = Access::kAuthenticated,
                  .gitops = true,
                  .permission = P::Resource("collectors"),
                  .attach = [groups](Router& r, const MountGuards&) {
                    // A middleware that changes nothing: it hands back the next handler and exists
                    // for its capture. The row and its attach callback are destroyed after
                    // mounting, so this copy of the pointer is what keeps the handler alive while
                    // requests are served. The same pattern recurs in the rows below.
                    r.Use([groups](Handler next) { return next; });  // lives with the router
                    groups->Routes(r);
                  }});
  rows.push_back({.id = "group-destination-activations",
                  .prefix = "/collector-groups/{groupId}/destinations",
                  .access = Access::kAuthenticated,
                  .gitops = true,
                  .permission = P::Resource("destinations"),
                  .attach = [activations, rest = deps.rest](Router& r, const MountGuards&) {
                    r.Use([activations](Handler next) { return next; });
                    // RegisterGroupAPI wants an owning pointer while attach receives a reference.
                    // shared_from_this recovers the owner, which requires that the router is
                    // already held by a shared pointer.
                    activations->RegisterOperations(*RegisterGroupAPI(
                        std::static_pointer_cast<Router>(r.shared_from_this()), rest));
                  }});
  const handlers::DiscoveryDeps discovery_deps{
      .ds = &deps.store, .yaml = deps.yaml, .commander = deps.commander, .clock = deps.clock};
  // Adds the three rows of one detection feature. The handler type is generic, so any class passed
  // here needs List, Approve and Scan members with the request and response signature. The name
  // becomes part of the path: "discovery" gives "/collectors/{collectorId}/discovery" and, below
  // it, "/approve" and "/scan".
  auto add = [&rows](const std::string& name, auto handler) {
    const std::string base = "/collectors/{collectorId}/" + name;
    // Captures by reference because it is called only while add runs; the handler closure it
    // stores copies the shared pointer and the member pointer, since that one outlives the call.
    // For the name "discovery" and the suffix "/scan" the id is "discovery/scan".
    auto row = [&](const std::string& suffix, V method, const char* permission, auto member) {
      rows.push_back({.id = name + suffix,
                      .prefix = base + suffix,
                      .methods = {method},
                      .access = Access::kAuthenticated,
                      .permission = P::Fixed(permission),
                      .handler = [handler, member](Request& req, Response& res) {
                        ((*handler).*member)(req, res);
                      }});
    };
    using H = typename decltype(handler)::element_type;
    row("", V::get, "collectors:read", &H::List);
    // Approve and Scan are both POST but demand different permissions, which a rule derived from
    // the method could not tell apart; hence the fixed permission on each row.
    row("/approve", V::post, "sources:create", &H::Approve);
    row("/scan", V::post, "collectors:update", &H::Scan);
  };
  add("discovery",
      std::make_shared<handlers::DiscoveryHandler>(discovery_deps, deps.discovery_reports));
  add("service-detection", std::make_shared<handlers::ServiceDetectionHandler>(
                               discovery_deps, deps.service_detection_reports));
}

// Users, roles (GitOps-guarded) and invitations: the administrative side under "/admin/invites"
// (resource "settings"), the public check and accept under "/auth/invite".
void AddIdentityRows(const RouteTableDeps& deps, std::vector<RouteRow>& rows) {
  // The user, role and invitation handlers all dereference rbac. Without it the public invitation
  // routes and the claim mappings are left out too, not just the administrative ones.
  if (deps.rbac == nullptr) return;
  using P = PermissionRule;
  // Gives the router handed to attach its own REST API over the shared configuration. Callers
  // dereference the result within one statement and keep no copy of the pointer.
  auto api_of = [rest = deps.rest](Router& r) {
    return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
  };
  auto users = std::make_shared<handlers::UsersHandler>(deps.store, *deps.rbac);
  rows.push_back({.id = "users",
                  .prefix = "/users",
                  .access = Access::kAuthenticated,
                  .permission = P::Resource("users"),
                  .attach = [users, api_of](Router& r, const MountGuards&) {
                    r.Use([users](Handler next) { return next; });  // lives with the router
                    users->RegisterOperations(*api_of(r));
                  }});
  auto roles =
      std::make_shared<handlers::RolesHandler>(deps.store, *deps.rbac, deps.on_roles_changed);
  rows.push_back({.id = "roles",
                  .prefix = "/roles",
                  .access = Access::kAuthenticated,
                  .gitops = true,
                  .permission = P::Resource("roles"),
                  .attach = [roles, api_of](Router& r, const MountGuards&) {
                    r.Use([roles](Handler next) { return next; });
                    roles->RegisterOperations(*api_of(r));
                  }});
  // Claim mappings: resource "settings", no GitOps guard (they live in the store only).
  auto mappings = std::make_shared<handlers::ClaimMappingsHandler>(deps.store);
  // Lies below the public "/auth" prefix but is a row of its own, so its guards do not depend on
  // that row. Folding it into the "/auth" row would lose both the authentication and the
  // permission set here.
  rows.push_back({.id = "claim-mappings",
                  .prefix = "/auth/claim-mappings",
                  .access = Access::kAuthenticated,
                  .permission = P::Resource("settings"),
                  .attach = [mappings, api_of](Router& r, const MountGuards&) {
                    r.Use([mappings](Handler next) { return next; });  // lives with the router
                    mappings->RegisterOperations(*api_of(r));
                  }});
  // Joins the invitation service and its handler under one owner, so the administrative and the
  // public row share a single service and either row's router keeps both parts alive.
  struct Invitations {
    Invitations(const RouteTableDeps& d)
        : svc(d.store, {.sender = std::make_shared<invites::LogEmailSender>(),
                        .public_base_url = d.config.externalUrl,
                        .clock = d.clock}),
          handler(d.store, svc, d.local, *d.rbac) {}
    // Must stay declared before the handler: members are constructed in declaration order, and the
    // handler's constructor is given this service. Destruction runs the other way, so the handler
    // goes first.
    invites::Service svc;
    handlers::InvitesHandler handler;
  };
  auto inv = std::make_shared<Invitations>(deps);
  rows.push_back({.id = "admin-invites",
                  .prefix = "/admin/invites",
                  .access = Access::kAuthenticated,
                  .permission = P::Resource("settings"),
                  .attach = [inv](Router& r, const MountGuards&) {
                    r.Use([inv](Handler next) { return next; });
                    inv->handler.AdminRoutes(r);
                  }});
  // Names neither access nor permission, so MountRows adds no guard. It uses the same object as
  // the administrative row, and only the routes each one registers differ.
  rows.push_back({.id = "invite-public",
                  .prefix = "/auth/invite",
                  .attach = [inv](Router& r, const MountGuards&) {
                    r.Use([inv](Handler next) { return next; });
                    inv->handler.PublicRoutes(r);
                  }});
}

// Service accounts with their API tokens (resource "service_accounts"), the audit log
// ("audit:read") and, from the server's root, the API documents under "/api/docs": the
// documents for any authenticated principal, the explorer page and its files public.
void AddAdministrationRows(const RouteTableDeps& deps, std::vector<RouteRow>& rows) {
  using P = PermissionRule;
  auto api_of = [rest = deps.rest](Router& r) {
    return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
  };
  // Only the service accounts depend on these two; the audit log and the documents below are added
  // in any case.
  if (deps.rbac != nullptr && deps.tokens != nullptr) {
    auto accounts =
        std::make_shared<handlers::ServiceAccountsHandler>(deps.store, *deps.tokens, *deps.rbac);
    rows.push_back({.id = "service-accounts",
                    .prefix = "/service-accounts",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("service_accounts"),
                    .attach = [accounts, api_of](Router& r, const MountGuards&) {
                      r.Use([accounts](Handler next) { return next; });  // lives with the router
                      accounts->RegisterOperations(*api_of(r));
                    }});
  }
  // Needs only the store, so this row is present in every table. Its permission is fixed, which
  // means that the demand does not change with the method.
  auto audit_log = std::make_shared<handlers::AuditLogHandler>(deps.store);
  rows.push_back({.id = "audit-log",
                  .prefix = "/audit-log",
                  .access = Access::kAuthenticated,
                  .permission = P::Fixed("audit:read"),
                  .attach = [audit_log, api_of](Router& r, const MountGuards&) {
                    r.Use([audit_log](Handler next) { return next; });
                    audit_log->RegisterOperations(*api_of(r));
                  }});
  auto docs = std::make_shared<handlers::DocsHandler>(deps.rest);
  // A top-level group: MountRows does not apply the prefix for groups, so "/api/docs" is passed on
  // to both registrations. The row names no access because its routes differ; the authentication
  // guard is handed to RegisterOperations instead, while AssetRoutes gets none.
  rows.push_back({.id = "api-docs",
                  .prefix = "/api/docs",
                  .group = true,
                  .attach =
                      [docs, api_of](Router& r, const MountGuards& guards) {
                        r.Use([docs](Handler next) { return next; });
                        docs->RegisterOperations(*api_of(r), guards.authenticate, "/api/docs");
                        docs->AssetRoutes(r, "/api/docs");
                      },
                  .top_level = true});
}

// The catalogs (sources, destinations, processor templates) and a collector's source and
// destination activations: GitOps-guarded, each catalog with its own permission resource.
void AddCatalogRows(const RouteTableDeps& deps, std::vector<RouteRow>& rows) {
  // Four of the five handlers below dereference the working tree. The processor templates use the
  // store alone, yet they are left out with the others.
  if (deps.yaml == nullptr) return;
  // One owner for the five catalog handlers, so a single shared pointer per row is enough and the
  // row picks its handler by a pointer to the member.
  struct CatalogGroups {
    CatalogGroups(store::DataStore& ds, gitops::YAMLService& yaml)
        : sources(ds, yaml),
          destinations(ds, yaml),
          source_activations(ds, yaml),
          dest_activations(ds, yaml),
          templates(ds) {}
    handlers::SourcesHandler sources;
    handlers::DestinationsHandler destinations;
    handlers::SourceActivationsHandler source_activations;
    handlers::DestActivationsHandler dest_activations;
    handlers::ProcessorTemplatesHandler templates;
  };
  auto groups = std::make_shared<CatalogGroups>(deps.store, *deps.yaml);
  // The last parameter points to a data member of CatalogGroups, and each call passes one of a
  // different type, hence auto. The attach closure copies the groups, the member pointer and the
  // REST configuration, because the references held by this lambda are gone by the time MountRows
  // runs it.
  auto row = [&](std::string id, std::string prefix, const char* resource, auto member) {
    rows.push_back({.id = std::move(id),
                    .prefix = std::move(prefix),
                    .access = Access::kAuthenticated,
                    .gitops = true,
                    .permission = PermissionRule::Resource(resource),
                    .attach = [groups, member, rest = deps.rest](Router& r, const MountGuards&) {
                      r.Use([groups](Handler next) { return next; });  // lives with the router
                      ((*groups).*member)
                          .RegisterOperations(*RegisterGroupAPI(
                              std::static_pointer_cast<Router>(r.shared_from_this()), rest));
                    }});
  };
  row("sources", "/sources", "sources", &CatalogGroups::sources);
  // Activations hang below a collector in the path but are governed by the "sources" resource, not
  // by "collectors"; the destination activations below follow the same scheme.
  row("source-activations", "/collectors/{collectorId}/sources", "sources",
      &CatalogGroups::source_activations);
  row("destinations", "/destinations", "destinations", &CatalogGroups::destinations);
  row("destination-activations", "/collectors/{collectorId}/destinations", "destinations",
      &CatalogGroups::dest_activations);
  // Templates have no resource of their own: whoever may read or change pipelines may do the same
  // with them.
  row("processor-templates", "/processor-templates", "pipelines", &CatalogGroups::templates);
}

}  // namespace

// Creates the handlers and lists their routes without touching a router. The order of the rows is
// the order in which MountRows mounts them. A missing optional dependency leaves out its rows
// without an error, while rows such as "system-health", "install-sh" and "collectors" are always
// present, so their guards and the root router are needed for every full table.
std::vector<RouteRow> BuildRouteTable(const RouteTableDeps& deps) {
  using P = PermissionRule;
  using V = http::verb;
  std::vector<RouteRow> rows;
  // Public rows.
  rows.push_back({.id = "info",
                  .prefix = "/info",
                  .methods = {V::get},
                  .handler = InfoHandler(deps.config),
                  .nonblocking = true});
  rows.push_back({.id = "public-config",
                  .prefix = "/public-config",
                  .methods = {V::get},
                  .handler = PublicConfigHandler(deps.config, deps.build.version),
                  .nonblocking = true});
  if (deps.auth != nullptr) {
    // Login is public; the session routes need authentication only (no claim mapping).
    rows.push_back({.id = "auth",
                    .prefix = "/auth",
                    .attach = [a = deps.auth, o = deps.oauth](Router& r, const MountGuards& g) {
                      // Public login and session routes share this router, so the authentication
                      // guard is passed to Routes alone. Setting it as the row's access would put
                      // it in front of the login as well.
                      a->PublicRoutes(r);
                      if (o != nullptr) o->Routes(r);
                      a->Routes(r, {g.authenticate});
                    }});
  }
  // The authenticated group.
  rows.push_back(
      {.id = "system-health",
       .prefix = "/system/health",
       .methods = {V::get},
       .access = Access::kAuthenticated,
       .permission = P::Fixed("health:read"),
       .handler = SystemHealthHandler(&deps.store, deps.build, deps.clock, deps.agent_count)});
  // Rule None with authenticated access: every principal that passes authentication may read the
  // version, and MountRows adds no permission step.
  rows.push_back(
      {.id = "system-version",
       .prefix = "/system/version",
       .methods = {V::get},
       .access = Access::kAuthenticated,
       .permission = P::None(),
       .handler = SystemVersionHandler(deps.config, &deps.store, deps.build, deps.clock)});
  // The CA handler takes both services by dereference, so one without the other mounts nothing,
  // including the public certificate routes.
  if (deps.ca != nullptr && deps.bootstrap != nullptr) {
    auto ca = std::make_shared<handlers::CAHandler>(deps.store, *deps.ca, *deps.bootstrap);
    // A separate handler from the one above, because the renewal route is not part of the REST
    // registrations. The renewal service is passed as a pointer and may be null.
    auto renewal =
        std::make_shared<handlers::RenewalHandler>(deps.store, *deps.ca, deps.clock, deps.renewal);
    // Turns one of the handler's registration methods into an attach callback. That lets five rows
    // expose different parts of a single CAHandler, each behind its own guards. The returned
    // closure holds its own copies, since it runs after this block has ended.
    auto rest_group = [ca, rest = deps.rest](void (handlers::CAHandler::*reg)(RestAPI&)) {
      return [ca, rest, reg](Router& r, const MountGuards&) {
        r.Use([ca](Handler next) { return next; });  // keeps the handler alive with the router
        ((*ca).*
         reg)(*RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest));
      };
    };
    // Public: the token exchange, the root certificate and the revocation view.
    rows.push_back({.id = "bootstrap",
                    .prefix = "/bootstrap",
                    .attach = rest_group(&handlers::CAHandler::RegisterBootstrap)});
    rows.push_back({.id = "ca-public",
                    .prefix = "/ca",
                    .attach = rest_group(&handlers::CAHandler::RegisterPublicCA)});
    // Authenticated; "/ca/certificates" wins over the public "/ca" mount (literal segment).
    rows.push_back({.id = "enrollment-tokens",
                    .prefix = "/enrollment-tokens",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("certificates"),
                    .attach = rest_group(&handlers::CAHandler::RegisterTokens)});
    // The revocation shares its prefix with the renewal row further down; the two are separate
    // rows because they demand permissions in different ways.
    rows.push_back({.id = "certificates",
                    .prefix = "/certificates",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("certificates"),
                    .attach = rest_group(&handlers::CAHandler::RegisterRevoke)});
    // Fixed to the read permission, so this list demands "certificates:read" for any method, while
    // the "certificates" row above follows the method.
    rows.push_back({.id = "ca-certificates",
                    .prefix = "/ca/certificates",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("certificates:read"),
                    .attach = rest_group(&handlers::CAHandler::RegisterCertificateList)});
    // Demands "certificates:update" whatever the method; under the resource rule of
    // "/certificates" the permission would instead be derived from the verb.
    rows.push_back({.id = "certificate-renewal",
                    .prefix = "/certificates/renew",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("certificates:update"),
                    .attach = [renewal](Router& r, const MountGuards&) {
                      r.Use([renewal](Handler next) { return next; });
                      renewal->Routes(r);
                    }});
  }
  // Downloads and the installers: public, below "/downloads" and at the root.
  {
    // One handler serves the "/downloads" tree and both installer scripts at the root, so all
    // three work from the same binary directory, URLs and version.
    auto downloads = std::make_shared<handlers::DownloadsHandler>(
        handlers::DownloadsHandler::Options{.binary_dir = deps.config.agent.binaryDir,
                                            .external_url = deps.config.externalUrl,
                                            .grpc_url = deps.config.grpc.externalUrl,
                                            .version = deps.build.version});
    rows.push_back({.id = "downloads",
                    .prefix = "/downloads",
                    .attach = [downloads, rest = deps.rest](Router& r, const MountGuards&) {
                      r.Use([downloads](Handler next) { return next; });  // lives with the router
                      downloads->Routes(r, rest);
                    }});
    // The handler closure owns the shared pointer itself and is what gets registered, so no
    // pass-through middleware is needed. It is mounted on the root router, hence its path is
    // "/install.sh" and not one below "/api/v1".
    rows.push_back({.id = "install-sh",
                    .prefix = "/install.sh",
                    .methods = {V::get},
                    .handler = [downloads](Request& req,
                                           Response& res) { downloads->InstallScript(req, res); },
                    .top_level = true});
    rows.push_back(
        {.id = "install-opamp-sh",
         .prefix = "/install-opamp.sh",
         .methods = {V::get},
         .handler = [downloads](Request& req,
                                Response& res) { downloads->InstallOpAMPScript(req, res); },
         .top_level = true});
  }
  // Grafana Alloy's remote configuration over Connect, behind the collector bearer token.
  auto alloy = std::make_shared<remotecfg::Service>(
      deps.store, remotecfg::PublishedTree(deps.store, deps.config.git.productionClonePath));
  // Access is by collector token and not by a user session, so the row has no claim mapping and no
  // permission: a rule set here would add the permission guard to collector requests.
  rows.push_back({.id = "remotecfg",
                  .prefix = "/collector.v1.CollectorService",
                  .access = Access::kCollector,
                  .attach =
                      [alloy](Router& r, const MountGuards&) {
                        r.Use([alloy](Handler next) { return next; });
                        // MountRows applies a row's body_limit only where the row lists methods,
                        // so an attach row has to set its limit on the router. The value is 16 <<
                        // 20, which is 16,777,216 bytes or 16 MiB.
                        r.SetBodyLimit(kRemotecfgBodyLimit);
                        // Only the second element of the pair is used, and it goes to "/" because
                        // the row's prefix already supplies the service path.
                        r.Mount("/", alloy->Handler().second);
                      },
                  .top_level = true,
                  .refuse =
                      [](Response& res, http::status, std::string_view message) {
                        // Connect clients expect an error in their own protocol's form. The status
                        // chosen by the guard is ignored on purpose (unnamed parameter): a refusal
                        // becomes kUnauthenticated and keeps just the guard's message.
                        connect::WriteError(res, connect::Code::kUnauthenticated, message);
                      }});
  if (deps.yaml != nullptr) {
    // Routes and the routing canvas: GitOps-guarded, permission resource "routing".
    struct RoutingGroups {
      RoutingGroups(const RouteTableDeps& d)
          : route_store(*d.yaml),
            pipeline_store(*d.yaml),
            routes(d.store, *d.yaml, route_store, pipeline_store, d.clock),
            canvas(d.store, *d.yaml, d.clock) {}
      // The two stores must stay declared ahead of the handlers: the route handler is constructed
      // from them, and members are initialised in declaration order whatever the initialiser list
      // says.
      gitops::RouteStore route_store;
      gitops::PipelineStore pipeline_store;
      handlers::RouteEntityHandler routes;
      handlers::TopologyHandler canvas;
    };
    auto groups = std::make_shared<RoutingGroups>(deps);
    // Makes an attach callback from a registration method of the route handler. It captures the
    // whole group and not only the handler, so the stores the handler was built from stay alive
    // with it.
    auto routes_api = [groups,
                       rest = deps.rest](void (handlers::RouteEntityHandler::*reg)(RestAPI&)) {
      return [groups, rest, reg](Router& r, const MountGuards&) {
        r.Use([groups](Handler next) { return next; });  // keeps the groups alive
        ((groups->routes).*
         reg)(*RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest));
      };
    };
    // Fixes authentication, GitOps readiness and the "routing" resource for the five routing rows
    // in one place, so that they cannot drift apart; a row here chooses just its id, prefix and
    // routes.
    auto routing_row = [](std::string id, std::string prefix,
                          std::function<void(Router&, const MountGuards&)> attach) {
      return RouteRow{.id = std::move(id),
                      .prefix = std::move(prefix),
                      .access = Access::kAuthenticated,
                      .gitops = true,
                      .permission = P::Resource("routing"),
                      .attach = std::move(attach)};
    };
    using H = handlers::RouteEntityHandler;
    rows.push_back(routing_row("routes", "/routes", routes_api(&H::RegisterOperations)));
    // The same handler is mounted under its owners' paths as well. Although the path starts with
    // "/collectors", the permission asked is that of "routing"; this holds for the group and
    // pipeline paths too.
    rows.push_back(routing_row("collector-routes", "/collectors/{collectorId}/routes",
                               routes_api(&H::RegisterCollectorRouteOperations)));
    rows.push_back(routing_row("group-routes", "/collector-groups/{groupId}/routes",
                               routes_api(&H::RegisterGroupRouteOperations)));
    rows.push_back(routing_row("pipeline-routes", "/pipelines/{pipelineId}/routes",
                               routes_api(&H::RegisterPipelineRouteOperations)));
    rows.push_back(
        routing_row("routing-canvas", "/routing-canvas", [groups](Router& r, const MountGuards&) {
          r.Use([groups](Handler next) { return next; });
          groups->canvas.Routes(r);
        }));
  }
  AddGroupAndDiscoveryRows(deps, rows);
  AddCatalogRows(deps, rows);
  // Fleet and pipeline API: collectors, their public configuration preview, fleet roll-ups.
  {
    // This block also runs without a working tree. The aliasing constructor on an empty owner
    // yields a pointer that refers to the tree with a use count of zero, so dropping it deletes
    // nothing; when deps.yaml is null, the result compares equal to null as well.
    auto collectors = std::make_shared<handlers::CollectorsHandler>(handlers::CollectorsDeps{
        .store = deps.store,
        // Non-owning: the working tree outlives the router.
        .yaml = std::shared_ptr<gitops::YAMLService>(std::shared_ptr<void>(), deps.yaml),
        .create_push_job = deps.create_push_job,
        .opamp = deps.opamp,
        .self_url = deps.config.externalUrl,
        .working_clone_path = deps.config.git.workingClonePath,
        .production_clone_path = deps.config.git.productionClonePath,
        .clock = deps.clock});
    auto fleet = std::make_shared<handlers::FleetHandler>(deps.store);
    auto health = std::make_shared<handlers::PipelineHealthHandler>(deps.store);
    auto api_of = [rest = deps.rest](Router& r) {
      return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
    };
    // The route inside attach is relative to the prefix: "/{id}" below "/config" on the "/api/v1"
    // router is served as "/api/v1/config/{id}".
    rows.push_back({.id = "config-preview",
                    .prefix = "/config",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("collectors:read"),
                    .attach = [collectors](Router& r, const MountGuards&) {
                      r.Use([collectors](Handler next) { return next; });
                      // Captures a raw pointer, which stays valid only because the middleware
                      // above holds the shared one. Removing that line would leave this route with
                      // a dangling handler.
                      r.Get("/{id}", [c = collectors.get()](Request& req, Response& res) {
                        c->GetConfigPreviewPublic(req, res);
                      });
                    }});
    // Mounted as a group: MountRows does not apply the prefix, so RegisterOperations has to
    // register full paths. Other rows own paths below "/collectors/{collectorId}" with guards of
    // their own, and a group keeps this row's guards to the operations registered here.
    rows.push_back({.id = "collectors",
                    .prefix = "/collectors",
                    .group = true,
                    .access = Access::kAuthenticated,
                    .gitops = true,
                    .permission = P::Resource("collectors"),
                    .attach = [collectors, api_of](Router& r, const MountGuards&) {
                      r.Use([collectors](Handler next) { return next; });
                      collectors->RegisterOperations(*api_of(r));
                    }});
    rows.push_back({.id = "fleet",
                    .prefix = "/fleet",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("collectors:read"),
                    .attach = [fleet, api_of](Router& r, const MountGuards&) {
                      r.Use([fleet](Handler next) { return next; });
                      fleet->RegisterOperations(*api_of(r));
                    }});
    // Asks for "health:read", so a principal with pipeline permissions alone does not pass,
    // although the path lies under "/pipelines".
    rows.push_back({.id = "pipeline-health",
                    .prefix = "/pipelines/health",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("health:read"),
                    .attach = [health, api_of](Router& r, const MountGuards&) {
                      r.Use([health](Handler next) { return next; });
                      health->RegisterOperations(*api_of(r));
                    }});
  }
  if (deps.yaml != nullptr) {
    // Pipelines: one prefix, two rows. The operations that change the working tree wait for
    // GitOps readiness; reads, topology checks and dry runs stay open without it.
    auto pipelines =
        std::make_shared<handlers::PipelinesHandler>(deps.store, *deps.yaml, deps.clock);
    auto dry_runs = std::make_shared<handlers::PipelineDryRunHandler>(
        pipelines->pipeline_store(), handlers::PipelineDryRunHandler::Options{.clock = deps.clock});
    const std::string prefix = "/pipelines";
    auto group_api = [rest = deps.rest](Router& r) {
      return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
    };
    // Both pipeline rows are groups and pass the prefix to the registrations, which lets two sets
    // of operations with different guard chains share one prefix.
    rows.push_back(
        {.id = "pipelines",
         .prefix = prefix,
         .group = true,
         .access = Access::kAuthenticated,
         .permission = P::Resource("pipelines"),
         .attach = [pipelines, dry_runs, prefix, group_api](Router& r, const MountGuards&) {
           // Keeps both handlers in one closure; the dry runs were built from the store of the
           // pipelines handler, so the two belong together.
           r.Use([pipelines, dry_runs](Handler next) { return next; });
           auto api = group_api(r);
           pipelines->RegisterReads(*api, prefix);
           dry_runs->RegisterOperations(*api, prefix);
         }});
    // Differs from the row above in the GitOps guard. A new operation belongs in RegisterWrites if
    // it changes the working tree; registered with the reads, it would run without the readiness
    // check.
    rows.push_back({.id = "pipelines-changes",
                    .prefix = prefix,
                    .group = true,
                    .access = Access::kAuthenticated,
                    .gitops = true,
                    .permission = P::Resource("pipelines"),
                    .attach = [pipelines, prefix, group_api](Router& r, const MountGuards&) {
                      r.Use([pipelines](Handler next) { return next; });
                      pipelines->RegisterWrites(*group_api(r), prefix);
                    }});
  }
  if (deps.config_as_code != nullptr) {
    // Reads need pipelines:read; commit and discard pipelines:update; publish and rollback
    // pipelines:deploy. Each operation tests GitOps readiness itself.
    auto* cac = deps.config_as_code;
    // Holds a plain pointer and adds no pass-through middleware, because the handler belongs to
    // the caller and outlives the router.
    auto rest_group = [cac,
                       rest = deps.rest](void (handlers::ConfigAsCodeHandler::*reg)(RestAPI&)) {
      return [cac, rest, reg](Router& r, const MountGuards&) {
        (cac->*reg)(
            *RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest));
      };
    };
    rows.push_back({.id = "config-as-code",
                    .prefix = "/config-as-code",
                    .access = Access::kAuthenticated,
                    .permission = P::ReadWrite("pipelines:read", "pipelines:update"),
                    .attach = rest_group(&handlers::ConfigAsCodeHandler::RegisterOperations)});
    // Publishing is split off from "/config-as-code" because a row has a single rule: there a POST
    // demands "pipelines:update", here it demands "pipelines:deploy", and a GET asks for
    // "pipelines:read" in both.
    rows.push_back({.id = "config-as-code-publish",
                    .prefix = "/config-as-code/publish",
                    .access = Access::kAuthenticated,
                    .permission = P::ReadWrite("pipelines:read", "pipelines:deploy"),
                    .attach = rest_group(&handlers::ConfigAsCodeHandler::RegisterPublish)});
    // No read permission is offered here: even a GET under this prefix would demand
    // "pipelines:deploy".
    rows.push_back({.id = "config-as-code-rollback",
                    .prefix = "/config-as-code/rollback",
                    .access = Access::kAuthenticated,
                    .permission = P::Fixed("pipelines:deploy"),
                    .attach = rest_group(&handlers::ConfigAsCodeHandler::RegisterRollback)});
  }
  AddIdentityRows(deps, rows);
  // Administration: the git settings and the orphaned collector directories of the working
  // tree; authenticated, no GitOps guard (they are how git gets configured), resource
  // "settings".
  if (deps.git_settings != nullptr) {
    // The settings handler is owned by the caller and outlives the router, so the plain pointer in
    // the closure is enough.
    rows.push_back(
        {.id = "git-settings",
         .prefix = "/settings/git",
         .access = Access::kAuthenticated,
         .permission = P::Resource("settings"),
         .attach = [gs = deps.git_settings, rest = deps.rest](Router& r, const MountGuards&) {
           gs->RegisterOperations(
               *RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest));
         }});
  }
  if (deps.yaml != nullptr) {
    // The handler dereferences the working tree, so this row depends on it, whereas the git
    // settings above are mounted without one.
    auto admin = std::make_shared<handlers::AdminHandler>(deps.store, *deps.yaml);
    rows.push_back({.id = "yaml-orphans",
                    .prefix = "/admin/yaml-orphans",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("settings"),
                    .attach = [admin, rest = deps.rest](Router& r, const MountGuards&) {
                      r.Use([admin](Handler next) { return next; });  // lives with the router
                      admin->RegisterOperations(*RegisterGroupAPI(
                          std::static_pointer_cast<Router>(r.shared_from_this()), rest));
                    }});
  }
  AddAdministrationRows(deps, rows);
  // Notification channels: authenticated, no GitOps guard, permission resource "settings".
  {
    // Created once for the table and needs only the store and the clock, so the row is always
    // present.
    auto channels = std::make_shared<handlers::NotificationChannelsHandler>(
        deps.store, handlers::NotificationChannelsHandler::Options{.clock = deps.clock});
    rows.push_back({.id = "notification-channels",
                    .prefix = "/notifications/channels",
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("settings"),
                    .attach = [channels, rest = deps.rest](Router& r, const MountGuards&) {
                      r.Use([channels](Handler next) { return next; });  // lives with the router
                      channels->RegisterOperations(*RegisterGroupAPI(
                          std::static_pointer_cast<Router>(r.shared_from_this()), rest));
                    }});
  }
  // Alert notifications and rules: one prefix, two rows. Reads stay open without GitOps; the
  // acknowledgement and the rule changes wait for it. Permission resource "alerts".
  {
    auto alerts = std::make_shared<handlers::AlertsHandler>(deps.store, deps.clock);
    const std::string prefix = "/alerts";
    auto group_api = [rest = deps.rest](Router& r) {
      return RegisterGroupAPI(std::static_pointer_cast<Router>(r.shared_from_this()), rest);
    };
    // Follows the two-row scheme of the pipelines: a group with full paths for the reads, and a
    // second one behind the readiness guard for the changes.
    rows.push_back({.id = "alerts",
                    .prefix = prefix,
                    .group = true,
                    .access = Access::kAuthenticated,
                    .permission = P::Resource("alerts"),
                    .attach = [alerts, prefix, group_api](Router& r, const MountGuards&) {
                      r.Use([alerts](Handler next) { return next; });  // lives with the router
                      // Named because two registrations use it. Calling group_api for each would
                      // run RegisterGroupAPI twice on the same router.
                      auto api = group_api(r);
                      alerts->RegisterNotificationReads(*api, prefix);
                      alerts->RegisterRuleReads(*api, prefix);
                    }});
    // Holds the same resource rule as the reads, so a change has to pass both the readiness guard
    // and the "alerts" permission for its method.
    rows.push_back({.id = "alerts-changes",
                    .prefix = prefix,
                    .group = true,
                    .access = Access::kAuthenticated,
                    .gitops = true,
                    .permission = P::Resource("alerts"),
                    .attach = [alerts, prefix, group_api](Router& r, const MountGuards&) {
                      r.Use([alerts](Handler next) { return next; });
                      auto api = group_api(r);
                      alerts->RegisterNotificationWrites(*api, prefix);
                      alerts->RegisterRuleWrites(*api, prefix);
                    }});
  }
  // The OTLP metrics intake, behind the collector bearer token: one counter memory for the
  // life of the router.
  auto otlp = std::make_shared<handlers::OTLPHandler>(deps.store, deps.clock);
  // Lists its method, so body_limit takes effect through Handle. Unlike the remote configuration
  // row it sets no refuse function, and the collector guard is built with an empty one.
  rows.push_back({.id = "otlp-metrics",
                  .prefix = "/v1/metrics",
                  .methods = {V::post},
                  .access = Access::kCollector,
                  .handler = [otlp](Request& req, Response& res) { otlp->IngestMetrics(req, res); },
                  .top_level = true,
                  .body_limit = handlers::kOTLPBodyLimit});
  return rows;
}

// Mounts the rows in order, in one of three shapes: a group with full paths, a handler for listed
// methods, or a sub-router at the prefix. A guard that a row needs but the caller did not supply
// is a std::logic_error, never a route without it. Rows mounted before the throw stay on the
// router, so the caller should give up on that router and not go on with it.
void MountRows(Router& v1, const std::vector<RouteRow>& rows, const RouteGuards& guards,
               Router* root) {
  // Checked even when no row asks for authentication, because every attach callback receives this
  // guard and may put it on single routes.
  if (!guards.authenticate) throw std::logic_error("route table: authentication guard missing");
  // A guard consists of a name, the middleware and a function from method to permission; the last
  // is null for guards that demand no permission.
  const MountGuards mount_guards{Guard{"auth", guards.authenticate, nullptr}};
  for (const RouteRow& row : rows) {
    // The row's guards in their fixed order, outermost first.
    std::vector<Guard> chain;
    // Authentication goes first, since the later steps act on the principal. Claim mapping is the
    // one optional guard: when it is unset the step is skipped without an error.
    if (row.access == Access::kAuthenticated) {
      chain.push_back(mount_guards.authenticate);
      if (guards.claim_mapping) chain.push_back({"claims", guards.claim_mapping, nullptr});
    }
    if (row.access == Access::kCollector) {
      if (!guards.collector_auth) throw std::logic_error("route table: collector guard missing");
      // collector_auth is a factory and not a middleware: it is called once per row so that each
      // row can bring its own way of writing the refusal.
      chain.push_back({"collector-auth", guards.collector_auth(row.refuse), nullptr});
    }
    // Comes before the permission step, so a request refused for readiness is not checked for its
    // permission.
    if (row.gitops) {
      if (!guards.gitops_ready) throw std::logic_error("route table: readiness guard missing");
      chain.push_back({"gitops", guards.gitops_ready, nullptr});
    }
    // Rows with rule None mount without rbac. The full table always holds rows with a permission,
    // "system-health" among them, so in practice a null rbac fails here.
    if (row.permission.kind != PermissionRule::Kind::kNone) {
      if (guards.rbac == nullptr) throw std::logic_error("route table: permission guard missing");
      Middleware step;
      switch (row.permission.kind) {
        case PermissionRule::Kind::kFixed:
          step = guards.rbac->RequirePermission(row.permission.text);
          break;
        case PermissionRule::Kind::kResource:
          step = guards.rbac->RequireResourcePermission(row.permission.text);
          break;
        // kNone was excluded above, so this branch serves the read-write rule, resolved from the
        // verb of each request.
        default:
          step = guards.rbac->RequireMethodPermission(
              [rule = row.permission](http::verb m) { return rule.For(m); });
      }
      // The rule is captured by value because the row is gone once mounting ends. For fixed and
      // resource rules the middleware above and this function state the same demand separately, so
      // a change to one has to be made to the other, or the documented permission would differ
      // from the enforced one.
      chain.push_back({"permission", std::move(step),
                       [rule = row.permission](http::verb m) { return rule.For(m); }});
    }
    // root may be null for tables without top-level rows. Testing it here also makes the
    // dereference in the next statement valid.
    if (row.top_level && root == nullptr) {
      throw std::logic_error("route table: top-level row " + row.id + " without the root router");
    }
    Router& base = row.top_level ? *root : v1;
    if (row.group) {
      auto group = base.Group();
      // Guards go on before attach registers routes, so they surround them; middleware that attach
      // adds itself, such as the owning pass-through, comes further in. This branch is tested
      // first, so a row with group set needs an attach callback even if it lists methods.
      for (const Guard& g : chain) group->Use(g);
      row.attach(*group, mount_guards);
    } else if (!row.methods.empty()) {
      auto group = base.Group();
      for (const Guard& g : chain) group->Use(g);
      for (http::verb m : row.methods) {
        // The only place where a row's body_limit and nonblocking are read; setting them on a row
        // with an attach callback has no effect.
        group->Handle(m, row.prefix, row.handler,
                      {.body_limit = row.body_limit, .nonblocking = row.nonblocking});
      }
    } else {
      // Paths registered by attach are relative to this sub-router, unlike in the group branch,
      // where they must include the prefix.
      auto sub = base.Route(row.prefix);
      for (const Guard& g : chain) sub->Use(g);
      row.attach(*sub, mount_guards);
    }
  }
}

// Builds the table and mounts it in one call. root may be null only if no row is top-level, which
// the full table does not satisfy.
void MountRouteTable(Router& v1, const RouteTableDeps& deps, const RouteGuards& guards,
                     Router* root) {
  // The REST API of the routes registered on "/api/v1" itself; groups below get their own.
  RegisterGroupAPI(std::static_pointer_cast<Router>(v1.shared_from_this()), deps.rest);
  // The table is a temporary destroyed at the end of this statement, along with the handler
  // pointers its rows hold. From then on, the handlers created for it live through the closures
  // registered on the routers.
  MountRows(v1, BuildRouteTable(deps), guards, root);
}

}  // namespace dovretan::api
