// The HTTP router: method + path patterns, mounted sub-routers, inline groups, guards and a
// catalog of every registered route.
//
// Patterns are "/"-separated segments: a literal ("users"), a parameter ("{id}", one whole
// segment) or, as the last segment, "*" (the rest of the path, also empty). Parameter names
// belong to each route: "/collectors/{id}" and "/collectors/{collectorId}/sources" live side by
// side. Matching prefers, at every segment, a literal over a parameter over "*"; a mounted prefix
// (which may hold parameters, "/collectors/{collectorId}/routes") behaves like "prefix/*" for
// every method. When a path matches a pattern but not its method, matching goes on with the less
// specific candidates (typically a mounted prefix); when none takes the method the answer is 405
// with an "Allow" header, and when nothing matches at all 404 "404 page not found".
//
// A mounted handler (usually another Router) sees Request::route_path as the rest of the path
// below the prefix, always beginning with "/"; parameters captured in the prefix are in
// Request::params. Middleware added with Use runs, in the order added, for every request that
// reaches this router, before it is matched; it must be added before the first route (adding it
// later is a programming error and throws std::logic_error).
//
// How a route-table row attaches a handler group:
//
//   // sub-router: the group registers paths relative to the prefix
//   auto sub = v1->Route("/collectors/{collectorId}/discovery");
//   sub->Use(Guard{"auth", authenticate});
//   sub->Use(Guard{"permission", require_read, [](http::verb) { return "collectors:read"; }});
//   sub->Get("/", list_handler, {.operation_id = "list-discovery"});
//
//   // inline group: paths stay relative to the parent, the guards run only for the group's routes
//   auto group = v1->Group();
//   group->Use(Guard{"gitops", require_gitops_ready});
//   group->Use(Guard{"permission", require_resource, ResourcePermission("collectors")});
//   RegisterOperations(*RegisterGroupAPI(group, rest_config));  // see rest.h
//
// Guards are named middleware steps; their names (and, for a permission guard, the permission
// each method needs) are recorded in the catalog that Catalog() returns, so the route table and a
// permission-matrix test can walk every route with its guards.
//
// Thread-safety: build the router on one thread, then Serve, Lookup and Catalog may run
// concurrently; routes cannot be added after serving started.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/http.h"

namespace dovretan::api {

// A named middleware step. `permission`, when set, tells which permission the guard demands for
// a request method ("collectors:read"); the catalog records it.
struct Guard {
  std::string name;
  Middleware step;
  std::function<std::string(http::verb)> permission;
};

// Per-route settings given at registration.
struct RouteOptions {
  std::string operation_id;   // the REST operation id, empty for plain routes
  std::vector<Guard> guards;  // run, in order, only for this route, inside the router's chain
  // Largest request body accepted, in bytes; 0 takes the router's (or an outer router's) limit.
  size_t body_limit = 0;
  // The handler (with the chain and guards before it) never blocks: no store, file, git or
  // network call. The server then runs it on the I/O thread instead of the worker pool.
  bool nonblocking = false;
  // A check of the request line and header fields that may block (a store read): the server
  // runs it on the worker pool once the headers are in, before any body byte is read. It
  // returns true to let the request through (it may leave Request::admitted for the handler), or
  // fills the refusal into res and returns false. The router's chain has not run yet.
  Authorizer authorize;
};

// One row of the route catalog.
struct RouteInfo {
  std::string method;   // "GET", ...; "*" for a mounted handler that takes every method
  std::string pattern;  // full pattern from the root, e.g. "/api/v1/collectors/{id}"
  std::string operation_id;
  std::vector<std::string> guards;  // names, outermost first
  std::string permission;           // the innermost permission guard's demand, or ""
};

// What the server may know of a route before reading the request body.
struct Admission {
  size_t body_limit = 0;  // 0: the server's default
  // The route (or the 404/405 answer of an unmatched request) never blocks (RouteOptions).
  bool nonblocking = false;
  // Refuses a request from its method, path and peer alone, before its header fields and body
  // are taken in (fills res and returns false).
  std::function<bool(const Request&, Response&)> admit;
  // The route's blocking header-time check (RouteOptions::authorize), empty when none.
  Authorizer authorize;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a middleware step (or a named guard). Throws std::logic_error after a route or mount was
  // added.
  void Use(Middleware middleware);
  void Use(Guard guard);

  // Registers handler for method and pattern. Throws std::logic_error for a malformed pattern or a
  // second handler for the same method and pattern.
  void Handle(http::verb method, std::string_view pattern, Handler handler,
              RouteOptions options = {});
  void Get(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::get, pattern, std::move(handler), std::move(options));
  }
  void Post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::post, pattern, std::move(handler), std::move(options));
  }
  void Put(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::put, pattern, std::move(handler), std::move(options));
  }
  void Delete(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::delete_, pattern, std::move(handler), std::move(options));
  }
  void Patch(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    Handle(http::verb::patch, pattern, std::move(handler), std::move(options));
  }

  // Hands every request at or below prefix to handler, for every method.
  void Mount(std::string_view prefix, Handler handler);
  // Mounts a sub-router; the router stays alive as long as this one.
  void Mount(std::string_view prefix, std::shared_ptr<Router> router);
  // Creates a sub-router mounted at prefix and returns it (for its own Use and routes).
  std::shared_ptr<Router> Route(std::string_view prefix);
  // Creates an inline group: routes registered on it land in this router's path space, wrapped by
  // the group's own middleware (added with Use on the group before its first route).
  std::shared_ptr<Router> Group();

  // Default body limit of this router's routes (0: inherit).
  void SetBodyLimit(size_t limit) { body_limit_ = limit; }
  // A check run from the method, path and peer alone, before the body of any request below this
  // router is read (the internal API refuses other peers than loopback this way).
  void SetAdmission(std::function<bool(const Request&, Response&)> admit) {
    admit_ = std::move(admit);
  }

  // The full pattern of this router's root, e.g. "/api/v1/collectors/{collectorId}/routes" for a
  // router created by Route; "" for the root router.
  const std::string& FullPrefix() const { return full_prefix_; }

  // Routes the request (on req.route_path) through the middleware chain to its handler.
  void Serve(Request& req, Response& res) const;
  // The router as a Handler (keeps a reference: the router must outlive the handler).
  Handler AsHandler() const;

  // The body limit and the header-time check of the route that method and path reach.
  Admission Lookup(http::verb method, std::string_view path) const;

  // Every registered route, with full patterns, in registration order (sub-routers at the place
  // of their mount).
  std::vector<RouteInfo> Catalog() const;

 private:
  struct Node;
  struct Endpoint;
  struct CatalogEntry;
  void Dispatch(Request& req, Response& res) const;
  void Freeze();
  Node* Walk(std::string_view pattern, bool allow_rest, bool* rest, std::vector<std::string>* names,
             std::string* canonical);
  // The group's own chain and guards wrapped around handler.
  Handler Wrap(Handler handler, const std::vector<Guard>& route_guards) const;
  void AddEntry(CatalogEntry entry);
  void CollectCatalog(const std::string& prefix, const std::vector<std::string>& outer_guards,
                      const std::vector<std::function<std::string(http::verb)>>& outer_perms,
                      std::vector<RouteInfo>& out) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middleware_;
  std::vector<Guard> guards_;  // named steps of middleware_, in order (for the catalog)
  std::vector<std::shared_ptr<Router>> children_;
  std::vector<CatalogEntry> entries_;
  Router* inline_parent_ = nullptr;  // set for groups: routes are registered there
  std::string full_prefix_;
  size_t body_limit_ = 0;
  std::function<bool(const Request&, Response&)> admit_;
  bool routes_added_ = false;
  Handler chain_;  // middleware_ wrapped around Dispatch, built when the first route is added
};

}  // namespace dovretan::api
