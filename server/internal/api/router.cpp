#include "server/internal/api/router.h"

#include <set>
#include <stdexcept>

namespace dovretan::api {
namespace {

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

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::map<http::verb, Handler> endpoint;  // exact match of the path up to this node
  std::map<http::verb, Handler> rest;      // "*" below this node
  Handler mount;                           // mounted prefix (any method), also the node itself
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  if (routes_added_) throw std::logic_error("router: middleware added after a route");
  middleware_.push_back(std::move(middleware));
}

void Router::Freeze() {
  if (routes_added_) return;
  routes_added_ = true;
  Handler h = [this](Request& req, Response& res) { Dispatch(req, res); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  chain_ = std::move(h);
}

void Router::Handle(http::verb method, std::string_view pattern, Handler handler) {
  Freeze();
  auto segs = SplitPath(pattern);
  Node* node = root_.get();
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg == "*") {
      if (i + 1 != segs.size()) throw std::logic_error("router: \"*\" must end the pattern");
      if (!node->rest.emplace(method, std::move(handler)).second) {
        throw std::logic_error("router: duplicate route " + std::string(pattern));
      }
      return;
    }
    if (IsParam(seg)) {
      std::string name(seg.substr(1, seg.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::logic_error("router: conflicting parameter names in " + std::string(pattern));
      }
      node = node->param.get();
      continue;
    }
    if (seg.find_first_of("{}*") != std::string_view::npos) {
      throw std::logic_error("router: malformed pattern " + std::string(pattern));
    }
    auto it = node->literal.find(seg);
    if (it == node->literal.end()) {
      it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  if (!node->endpoint.emplace(method, std::move(handler)).second) {
    throw std::logic_error("router: duplicate route " + std::string(pattern));
  }
}

void Router::Mount(std::string_view prefix, Handler handler) {
  Freeze();
  Node* node = root_.get();
  for (std::string_view seg : SplitPath(prefix)) {
    if (IsParam(seg) || seg.find_first_of("{}*") != std::string_view::npos) {
      throw std::logic_error("router: mount prefixes are literal: " + std::string(prefix));
    }
    auto it = node->literal.find(seg);
    if (it == node->literal.end()) {
      it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  if (node->mount) throw std::logic_error("router: duplicate mount " + std::string(prefix));
  node->mount = std::move(handler);
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> router) {
  Router* r = router.get();
  children_.push_back(std::move(router));
  Mount(prefix, [r](Request& req, Response& res) { r->Serve(req, res); });
}

void Router::Serve(Request& req, Response& res) const {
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

struct Match {
  const Handler* handler = nullptr;
  std::string rest;  // route_path for a mount or "*" match
  bool is_rest = false;
  std::vector<std::pair<std::string, std::string>> params;
};

std::string JoinRest(const std::vector<std::string_view>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    out += '/';
    out.append(segs[i]);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// Depth-first search: literal, then parameter, then "*"/mount at every level. The first
// candidate that takes the method wins; candidates that match the path only add to `allowed`.
template <typename NodeT>
static bool Find(const NodeT& node, const std::vector<std::string_view>& segs, size_t i,
                 http::verb method, std::vector<std::pair<std::string, std::string>>& params,
                 std::set<http::verb>& allowed, Match& out) {
  auto take_rest = [&](const std::map<http::verb, Handler>& table, const Handler& mount) {
    if (auto it = table.find(method); it != table.end()) {
      out.handler = &it->second;
    } else if (mount) {
      out.handler = &mount;
    } else {
      for (const auto& [m, h] : table) allowed.insert(m);
      return false;
    }
    out.is_rest = true;
    out.rest = JoinRest(segs, i);
    out.params = params;
    return true;
  };
  if (i == segs.size()) {
    if (auto it = node.endpoint.find(method); it != node.endpoint.end()) {
      out.handler = &it->second;
      out.params = params;
      return true;
    }
    for (const auto& [m, h] : node.endpoint) allowed.insert(m);
    return take_rest(node.rest, node.mount);
  }
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    if (Find(*it->second, segs, i + 1, method, params, allowed, out)) return true;
  }
  if (node.param) {
    params.emplace_back(node.param_name, std::string(segs[i]));
    if (Find(*node.param, segs, i + 1, method, params, allowed, out)) return true;
    params.pop_back();
  }
  return take_rest(node.rest, node.mount);
}

void Router::Dispatch(Request& req, Response& res) const {
  const auto segs = SplitPath(req.route_path);
  std::vector<std::pair<std::string, std::string>> params;
  std::set<http::verb> allowed;
  Match match;
  if (Find(*root_, segs, 0, req.Method(), params, allowed, match)) {
    for (auto& p : match.params) req.params.push_back(std::move(p));
    if (match.is_rest) req.route_path = match.rest;
    (*match.handler)(req, res);
    return;
  }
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

}  // namespace dovretan::api
