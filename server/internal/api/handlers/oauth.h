// The OpenID Connect login callback, POST "/oauth/callback" (mounted under "/api/auth" and
// "/api/v1/auth", no authentication). The web UI runs the browser side of the authorization-code
// flow with PKCE and posts {"code", "code_verifier", "redirect_uri"}; the handler checks the
// redirect URI against the configured one before anything leaves the server, trades the code at
// the provider's token endpoint, validates the ID token, maps its claims to a role, finds or
// creates the local user and answers the bare object {"token", "user"} with a session token of
// the same kind local login issues. Refusals use the `respond` envelope; the provider's own
// error texts reach only the log.
//
// At most `max_exchanges` code exchanges run at once; a callback beyond that answers 503 before
// it calls out. An ID token that marks its e-mail unverified ("email_verified": false) never
// reaches a local account.
//
// Built once by the router; its only state is the count of exchanges in flight. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "server/internal/api/router.h"
#include "server/internal/auth/local_service.h"
#include "server/internal/auth/oidc.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

inline constexpr size_t kMaxCodeExchanges = 16;

class OAuthHandler {
 public:
  struct Options {
    std::string auth_mode;                      // auth.mode
    auth::JWKSValidator* jwks = nullptr;        // external mode only
    const auth::ClaimMapper* mapper = nullptr;  // external mode only
    auth::LocalService* local = nullptr;        // issues the session token
    std::string client_id;
    std::string client_secret;
    std::string token_url;     // auth.external.tokenUrl, else the discovered endpoint
    std::string redirect_url;  // auth.external.redirectUrl; empty: any redirect URI passes
    bool require_approval = false;
    size_t max_exchanges = kMaxCodeExchanges;
  };

  // ds and everything options point to must outlive the handler.
  OAuthHandler(store::DataStore& ds, Options options) : ds_(ds), opt_(std::move(options)) {}

  // POST "/oauth/callback".
  void Routes(Router& router);
  void Callback(Request& req, Response& res);

 private:
  store::DataStore& ds_;
  const Options opt_;
  std::atomic<size_t> exchanges_{0};
};

}  // namespace dovretan::api::handlers
