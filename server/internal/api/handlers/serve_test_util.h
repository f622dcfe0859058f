// Serving one request through a router in handler tests, and the answer it gives.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/router.h"

namespace dovretan::api::handlers::testing {

struct Answer {
  int status = 0;
  nlohmann::json body;  // discarded (not an error) when the answer is not JSON
  std::string raw;
};

// Serves method path (a query after "?" becomes the raw query) with body through router, as the
// user with id `user` when it is not empty.
inline Answer Serve(const Router& router, http::verb method, const std::string& path,
                    const std::string& body = "", const std::string& user = "") {
  Request req;
  req.msg.method(method);
  req.msg.target(path);
  req.msg.body() = body;
  const auto q = path.find('?');
  req.path = req.route_path = path.substr(0, q);
  if (q != std::string::npos) req.raw_query = path.substr(q + 1);
  if (!user.empty()) {
    auto claims = std::make_shared<middleware::UserClaims>();
    claims->ID = user;
    middleware::SetUser(req, claims);
  }
  Response res;
  router.Serve(req, res);
  return {static_cast<int>(res.result_int()), nlohmann::json::parse(res.body(), nullptr, false),
          res.body()};
}

}  // namespace dovretan::api::handlers::testing
