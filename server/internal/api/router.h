// The HTTP router: method + path patterns, mounted sub-handlers and a middleware chain.
//
// Patterns are "/"-separated segments: a literal ("users"), a parameter ("{id}", one whole
// segment) or, as the last segment, "*" (the rest of the path, also empty). Matching prefers, at
// every segment, a literal over a parameter over "*"; a mounted prefix behaves like "prefix/*" for
// every method. When a path matches a pattern but not its method, matching goes on with the less
// specific candidates (typically a mounted prefix); when none takes the method the answer is 405
// with an "Allow" header, and when nothing matches at all 404 "404 page not found".
//
// A mounted handler (usually another Router) sees Request::route_path as the rest of the path
// below the prefix, always beginning with "/". Middleware added with Use runs, in the order added,
// for every request that reaches this router, before it is matched; it must be added before the
// first route (adding it later is a programming error and throws std::logic_error).
//
// Thread-safety: build the router on one thread, then Serve may run concurrently; routes cannot
// be added after serving started.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/api/http.h"

namespace dovretan::api {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a middleware step. Throws std::logic_error after a route or mount was added.
  void Use(Middleware middleware);

  // Registers handler for method and pattern. Throws std::logic_error for a malformed pattern or a
  // second handler for the same method and pattern.
  void Handle(http::verb method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) { Handle(http::verb::get, pattern, handler); }
  void Post(std::string_view pattern, Handler handler) {
    Handle(http::verb::post, pattern, handler);
  }
  void Put(std::string_view pattern, Handler handler) { Handle(http::verb::put, pattern, handler); }
  void Delete(std::string_view pattern, Handler handler) {
    Handle(http::verb::delete_, pattern, handler);
  }
  void Patch(std::string_view pattern, Handler handler) {
    Handle(http::verb::patch, pattern, handler);
  }

  // Hands every request at or below prefix (literal segments only) to handler, for every method.
  void Mount(std::string_view prefix, Handler handler);
  // Mounts a sub-router; the router stays alive as long as this one.
  void Mount(std::string_view prefix, std::shared_ptr<Router> router);

  // Routes the request (on req.route_path) through the middleware chain to its handler.
  void Serve(Request& req, Response& res) const;
  // The router as a Handler (keeps a reference: the router must outlive the handler).
  Handler AsHandler() const;

 private:
  struct Node;
  void Dispatch(Request& req, Response& res) const;
  void Freeze();

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middleware_;
  std::vector<std::shared_ptr<Router>> children_;
  bool routes_added_ = false;
  Handler chain_;  // middleware_ wrapped around Dispatch, built when the first route is added
};

}  // namespace dovretan::api
