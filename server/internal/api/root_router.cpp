#include "server/internal/api/root_router.h"

#include "common/error.h"
#include "server/internal/api/chain.h"
#include "server/internal/api/internal_api.h"

namespace dovretan::api {

std::shared_ptr<Router> NewRouter(const RouterOptions& options) {
  if (options.config == nullptr || options.store == nullptr) {
    throw Error::InvalidArgument("NewRouter: config and store are required");
  }
  auto root = std::make_shared<Router>();
  root->Use(RequestID());
  root->Use(RedirectTrailingSlash());
  root->Use(RequestLogger());
  root->Use(Recoverer());
  root->Use(RequestTimeout(kRequestDeadline));

  root->Mount("/api/internal", NewInternalAPI(*options.config, *options.store, options.clock));
  return root;
}

Handler ToHandler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](Request& req, Response& res) { router->Serve(req, res); };
}

}  // namespace dovretan::api
