/*
 * Keeps one tree of path segments per router and finds the handler for a request by a backtracking
 * search. Registration freezes the middleware list, wraps the handler in its guards, walks the
 * pattern into the tree and then records a catalog entry. A group's routes go into the tree of the
 * router that owns the path space, while its entries stay with the group. Serve runs the chain,
 * which ends in Dispatch, and a mounted router begins again on the shortened route_path. Lookup
 * takes the same way down without running a handler.
 */
#include "server/internal/api/router.h"

#include <optional>
#include <set>
#include <stdexcept>

namespace dovretan::api {
namespace {

// Empty segments are dropped: "/a//b/" gives "a" and "b", and "/" gives an empty list. The views
// point into path, whose string must stay unchanged while they are used.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// A trailing slash is dropped, so "/api/v1/fleet" with "/" gives "/api/v1/fleet", while an empty
// prefix with "/" stays "/".
std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (pattern.empty() || pattern.front() != '/') out += '/';
  out.append(pattern);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

}  // namespace

struct Router::Endpoint {
  Handler handler;
  std::vector<std::string> param_names;  // names of the pattern's parameters, in order
  size_t body_limit = 0;
  bool nonblocking = false;
  Authorizer authorize;
  const Router* owner = nullptr;  // the router or group the route was declared on
  const Router* sub = nullptr;    // for a mounted sub-router
};

// The single param child is shared by "{id}" and "{x}" at the same place, which is why names live
// in Endpoint. The transparent comparator lets literal be searched by string_view.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::map<http::verb, Endpoint> endpoint;  // exact match of the path up to this node
  std::map<http::verb, Endpoint> rest;      // "*" below this node
  std::optional<Endpoint> mount;            // mounted prefix (any method), also the node itself
};

// The tree keeps neither registration order nor guard names, so the catalog needs this separate
// list. A kMount entry without a child is a mounted plain handler.
struct Router::CatalogEntry {
  enum Kind { kRoute, kMount, kGroup } kind = kRoute;
  std::string method;
  std::string pattern;  // relative to the router
  std::string operation_id;
  std::vector<Guard> guards;      // route-level guards
  std::shared_ptr<Router> child;  // kMount of a router, kGroup
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because unique_ptr<Node> needs the complete Node to delete it, and the header only
// declares that type.
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  if (routes_added_) throw std::logic_error("router: middleware added after a route");
  middleware_.push_back(std::move(middleware));
}

void Router::Use(Guard guard) {
  if (routes_added_) throw std::logic_error("router: middleware added after a route");
  // The step is copied before guard is moved from. Requests run what is in middleware_.
  middleware_.push_back(guard.step);
  guards_.push_back(std::move(guard));
}

// Builds the chain once, at the first registration, so a step added later would be missing from
// it. A group freezes its parent first, because its routes land in the parent's path space.
void Router::Freeze() {
  if (inline_parent_ != nullptr) inline_parent_->Freeze();
  if (routes_added_) return;
  routes_added_ = true;
  if (inline_parent_ != nullptr) return;  // a group's chain wraps each of its routes instead
  Handler h = [this](Request& req, Response& res) { Dispatch(req, res); };
  // Wrapping from last to first leaves the first added step outermost: steps a and b give
  // a(b(Dispatch)).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

// Route guards are applied first and so end up inside the group's middleware. A router that is no
// group skips its middleware here, since chain_ already runs it before Dispatch and it would
// otherwise run twice.
Handler Router::Wrap(Handler handler, const std::vector<Guard>& route_guards) const {
  for (auto it = route_guards.rbegin(); it != route_guards.rend(); ++it) {
    handler = it->step(std::move(handler));
  }
  if (inline_parent_ != nullptr) {
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
      handler = (*it)(std::move(handler));
    }
  }
  return handler;
}

Router::Node* Router::Walk(std::string_view pattern, bool allow_rest, bool* rest,
                           std::vector<std::string>* names, std::string* canonical) {
  auto segs = SplitPath(pattern);
  Node* node = root_.get();
  *rest = false;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg == "*") {
      if (!allow_rest || i + 1 != segs.size()) {
        throw std::logic_error("router: \"*\" must end the pattern: " + std::string(pattern));
      }
      *rest = true;
      return node;
    }
    if (IsParam(seg)) {
      std::string name(seg.substr(1, seg.size() - 2));
      if (name.find_first_of("{}/*") != std::string::npos) {
        throw std::logic_error("router: malformed pattern " + std::string(pattern));
      }
      for (const auto& n : *names) {
        if (n == name)
          throw std::logic_error("router: repeated parameter in " + std::string(pattern));
      }
      names->push_back(std::move(name));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      *canonical += "/{}";
      continue;
    }
    // Braces must enclose a whole named segment and "*" must stand alone, so "b{x}", "{}" and "a*"
    // end here.
    if (seg.find_first_of("{}*") != std::string_view::npos) {
      throw std::logic_error("router: malformed pattern " + std::string(pattern));
    }
    auto it = node->literal.find(seg);
    if (it == node->literal.end()) {
      it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
    *canonical += "/";
    canonical->append(seg);
  }
  return node;
}

void Router::AddEntry(CatalogEntry entry) { entries_.push_back(std::move(entry)); }

// For a group the endpoint goes into target's tree but the entry into the group's own list, where
// CollectCatalog finds it with the group's guards. The entry is added last, so a rejected route
// stays out of the catalog.
void Router::Handle(http::verb method, std::string_view pattern, Handler handler,
                    RouteOptions options) {
  Freeze();
  CatalogEntry entry{.kind = CatalogEntry::kRoute,
                     .method = std::string(http::to_string(method)),
                     .pattern = std::string(pattern),
                     .operation_id = options.operation_id,
                     .guards = options.guards,
                     .child = nullptr};
  Handler wrapped = Wrap(std::move(handler), options.guards);
  // A group registers into the router that owns the path space.
  Router* target = this;
  while (target->inline_parent_ != nullptr) target = target->inline_parent_;
  bool rest = false;
  std::vector<std::string> names;
  std::string canonical;
  Node* node = target->Walk(pattern, true, &rest, &names, &canonical);
  Endpoint ep{.handler = std::move(wrapped),
              .param_names = std::move(names),
              .body_limit = options.body_limit,
              .nonblocking = options.nonblocking,
              .authorize = options.authorize,
              .owner = this,
              .sub = nullptr};
  auto& table = rest ? node->rest : node->endpoint;
  // On a clash emplace keeps the first route. Names play no part: GET "/a/{id}" and GET "/a/{x}"
  // clash too.
  if (!table.emplace(method, std::move(ep)).second) {
    throw std::logic_error("router: duplicate route " + std::string(http::to_string(method)) + " " +
                           JoinPattern(target->full_prefix_, pattern));
  }
  AddEntry(std::move(entry));
}

void Router::Mount(std::string_view prefix, Handler handler) {
  Freeze();
  Router* target = this;
  while (target->inline_parent_ != nullptr) target = target->inline_parent_;
  bool rest = false;
  std::vector<std::string> names;
  std::string canonical;
  Node* node = target->Walk(prefix, false, &rest, &names, &canonical);
  if (node->mount) throw std::logic_error("router: duplicate mount " + std::string(prefix));
  // Even with no route guards, Wrap is needed to add a group's own middleware.
  node->mount = Endpoint{.handler = Wrap(std::move(handler), {}),
                         .param_names = std::move(names),
                         .body_limit = 0,
                         .owner = this,
                         .sub = nullptr};
  AddEntry({.kind = CatalogEntry::kMount, .method = "*", .pattern = std::string(prefix)});
}

// router must not be null. It may be mounted before it has any routes, as Route does, because its
// chain is read when a request arrives.
void Router::Mount(std::string_view prefix, std::shared_ptr<Router> router) {
  Freeze();
  Router* target = this;
  while (target->inline_parent_ != nullptr) target = target->inline_parent_;
  Router* r = router.get();
  r->full_prefix_ = JoinPattern(full_prefix_, prefix);
  if (r->full_prefix_ == "/") r->full_prefix_.clear();
  bool rest = false;
  std::vector<std::string> names;
  std::string canonical;
  Node* node = target->Walk(prefix, false, &rest, &names, &canonical);
  if (node->mount) throw std::logic_error("router: duplicate mount " + std::string(prefix));
  // The lambda and sub hold plain pointers; children_ of the router that owns the tree keeps the
  // mounted router alive.
  node->mount =
      Endpoint{.handler = Wrap([r](Request& req, Response& res) { r->Serve(req, res); }, {}),
               .param_names = std::move(names),
               .body_limit = 0,
               .owner = this,
               .sub = r};
  AddEntry({.kind = CatalogEntry::kMount,
            .method = "*",
            .pattern = std::string(prefix),
            .child = router});
  target->children_.push_back(std::move(router));
}

std::shared_ptr<Router> Router::Route(std::string_view prefix) {
  auto sub = std::make_shared<Router>();
  Mount(prefix, sub);
  return sub;
}

// Freezes this router but not the new group, which still takes Use until its own first
// registration.
std::shared_ptr<Router> Router::Group() {
  Freeze();
  auto group = std::make_shared<Router>();
  group->inline_parent_ = this;
  group->full_prefix_ = full_prefix_;
  AddEntry({.kind = CatalogEntry::kGroup, .child = group});
  Router* target = this;
  while (target->inline_parent_ != nullptr) target = target->inline_parent_;
  target->children_.push_back(group);
  return group;
}

void Router::Serve(Request& req, Response& res) const {
  // Filled at the entry router only; a mounted router finds the rest of the path already set by
  // Dispatch.
  if (req.route_path.empty()) req.route_path = req.path.empty() ? "/" : req.path;
  if (chain_) {
    chain_(req, res);
  } else {
    Dispatch(req, res);
  }
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

namespace {

template <class EndpointT>
struct Match {
  const EndpointT* endpoint = nullptr;
  std::string rest;  // route_path for a mount or "*" match
  bool is_rest = false;
  std::vector<std::string> values;  // captured parameter values, in order
};

// With no segments left the result is "/", so a mounted handler gets a leading slash even at its
// bare prefix.
std::string JoinRest(const std::vector<std::string_view>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    out += '/';
    out.append(segs[i]);
  }
  return out.empty() ? "/" : out;
}

// Depth-first search: literal, then parameter, then "*"/mount at every level. The first
// candidate that takes the method wins; candidates that match the path only add to `allowed`.
template <typename NodeT, typename EndpointT>
bool Find(const NodeT& node, const std::vector<std::string_view>& segs, size_t i, http::verb method,
          std::vector<std::string>& values, std::set<http::verb>& allowed, Match<EndpointT>& out) {
  // Prefers a "*" route for the method over the mount. A mount takes every method, so allowed
  // grows only when there is none.
  auto take_rest = [&](const std::map<http::verb, EndpointT>& table,
                       const std::optional<EndpointT>& mount) {
    if (auto it = table.find(method); it != table.end()) {
      out.endpoint = &it->second;
    } else if (mount) {
      out.endpoint = &*mount;
    } else {
      for (const auto& [m, h] : table) allowed.insert(m);
      return false;
    }
    out.is_rest = true;
    out.rest = JoinRest(segs, i);
    out.values = values;
    return true;
  };
  // A "*" or mount also matches an exhausted path, with "/" as the rest. For POST "/api/v1/thing",
  // with a GET route there and a mount at "/api/v1", GET goes into allowed, this call fails, and
  // the level above takes the mount with rest "/thing".
  if (i == segs.size()) {
    if (auto it = node.endpoint.find(method); it != node.endpoint.end()) {
      out.endpoint = &it->second;
      out.values = values;
      return true;
    }
    for (const auto& [m, h] : node.endpoint) allowed.insert(m);
    return take_rest(node.rest, node.mount);
  }
  // A literal match isn't final. With "/c/summary" and "/c/{id}/events", the path
  // "/c/summary/events" fails below the literal and then matches with id=summary.
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    if (Find(*it->second, segs, i + 1, method, values, allowed, out)) return true;
  }
  if (node.param) {
    values.emplace_back(segs[i]);
    if (Find(*node.param, segs, i + 1, method, values, allowed, out)) return true;
    // Taken back on failure, so values holds just the captures on the current way down.
    values.pop_back();
  }
  return take_rest(node.rest, node.mount);
}

}  // namespace

// Taking a mount ends this router's search: a 404 or 405 from the mounted router is final, and the
// outer tree isn't tried again.
void Router::Dispatch(Request& req, Response& res) const {
  const auto segs = SplitPath(req.route_path);
  std::vector<std::string> values;
  std::set<http::verb> allowed;
  Match<Endpoint> match;
  if (Find(*root_, segs, 0, req.Method(), values, allowed, match)) {
    const auto& names = match.endpoint->param_names;
    // Values come in pattern order and pair with the names by index. Appending keeps parameters of
    // outer mounts in front.
    for (size_t i = 0; i < names.size() && i < match.values.size(); ++i) {
      req.params.emplace_back(names[i], std::move(match.values[i]));
    }
    // Has to wait until Find is done, because segs holds views into route_path.
    if (match.is_rest) req.route_path = match.rest;
    match.endpoint->handler(req, res);
    return;
  }
  // The set gives each method once, in enum order, whatever the order of registration.
  if (!allowed.empty()) {
    std::string allow;
    for (http::verb m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow.append(http::to_string(m));
    }
    res.set(http::field::allow, allow);
    WritePlain(res, http::status::method_not_allowed, "");
    return;
  }
  WritePlain(res, http::status::not_found, "404 page not found\n");
}

// Each turn handles one router, and a later non-zero limit replaces an earlier one: router, group,
// route, then the mounted router. With 1000 on the root and 10 on a mounted router, its routes get
// 10 unless they set their own.
Admission Router::Lookup(http::verb method, std::string_view path) const {
  Admission out;
  // These point at the routers' own admit_ members, so out.admit must not be called once the
  // routers are gone.
  std::vector<const std::function<bool(const Request&, Response&)>*> checks;
  const Router* router = this;
  std::string rest(path.empty() ? "/" : path);
  for (;;) {
    if (router->body_limit_ != 0) out.body_limit = router->body_limit_;
    if (router->admit_) checks.push_back(&router->admit_);
    const auto segs = SplitPath(rest);
    std::vector<std::string> values;
    std::set<http::verb> allowed;
    Match<Endpoint> match;
    if (!Find(*router->root_, segs, 0, method, values, allowed, match)) {
      out.nonblocking = true;  // answered 404 or 405 by the router alone
      break;
    }
    const Endpoint& ep = *match.endpoint;
    // The owner differs from router only for what was declared on a group, whose limit and check
    // then apply as well.
    if (ep.owner != nullptr && ep.owner != router) {
      if (ep.owner->body_limit_ != 0) out.body_limit = ep.owner->body_limit_;
      if (ep.owner->admit_) checks.push_back(&ep.owner->admit_);
    }
    if (ep.body_limit != 0) out.body_limit = ep.body_limit;
    if (ep.sub == nullptr) {
      out.nonblocking = ep.nonblocking;
      out.authorize = ep.authorize;
      break;
    }
    router = ep.sub;
    rest = match.rest;
  }
  if (!checks.empty()) {
    // Checks run from the outermost router inwards and stop at the first refusal. Without checks
    // admit stays empty.
    out.admit = [checks](const Request& req, Response& res) {
      for (const auto* check : checks) {
        if (!(*check)(req, res)) return false;
      }
      return true;
    };
  }
  return out;
}

// Works on copies, so guards added in one branch don't reach its siblings. Recursing at the place
// of each mount or group keeps registration order. Steps added as plain Middleware have no name
// and don't appear.
void Router::CollectCatalog(const std::string& prefix, const std::vector<std::string>& outer_guards,
                            const std::vector<std::function<std::string(http::verb)>>& outer_perms,
                            std::vector<RouteInfo>& out) const {
  std::vector<std::string> guards = outer_guards;
  std::vector<std::function<std::string(http::verb)>> perms = outer_perms;
  for (const auto& g : guards_) {
    guards.push_back(g.name);
    if (g.permission) perms.push_back(g.permission);
  }
  for (const auto& e : entries_) {
    switch (e.kind) {
      case CatalogEntry::kRoute: {
        RouteInfo info{.method = e.method,
                       .pattern = JoinPattern(prefix, e.pattern),
                       .operation_id = e.operation_id,
                       .guards = guards,
                       .permission = {}};
        auto route_perms = perms;
        for (const auto& g : e.guards) {
          info.guards.push_back(g.name);
          if (g.permission) route_perms.push_back(g.permission);
        }
        // The last function belongs to the innermost permission guard, route guards included; it
        // is asked with the row's own method.
        if (!route_perms.empty()) {
          info.permission = route_perms.back()(http::string_to_verb(e.method));
        }
        out.push_back(std::move(info));
        break;
      }
      case CatalogEntry::kMount:
        if (e.child) {
          e.child->CollectCatalog(JoinPattern(prefix, e.pattern), guards, perms, out);
        } else {
          out.push_back({.method = "*",
                         .pattern = JoinPattern(JoinPattern(prefix, e.pattern), "*"),
                         .operation_id = {},
                         .guards = guards,
                         .permission = perms.empty() ? "" : perms.back()(http::verb::unknown)});
        }
        break;
      case CatalogEntry::kGroup:
        e.child->CollectCatalog(prefix, guards, perms, out);
        break;
    }
  }
}

// No outer guards are passed in, so on a mounted router the patterns are full but guards of the
// routers above are absent.
std::vector<RouteInfo> Router::Catalog() const {
  std::vector<RouteInfo> out;
  CollectCatalog(full_prefix_, {}, {}, out);
  return out;
}

}  // namespace dovretan::api
