// A real OpenID Connect provider for the login-callback tests and benchmark: npm oidc-provider
// (tests/peers/oidc/provider.mjs under node) on a free loopback port, with one registered client
// (client_secret_post, PKCE S256, exact redirect URIs) and an interaction step that logs the
// named account in and consents at once.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/server_process.h"

namespace dovretan::e2e {

class OIDCProvider {
 public:
  // Starts the provider; throws std::runtime_error when it does not come up.
  OIDCProvider(std::string client_id, std::string client_secret,
               std::vector<std::string> redirect_uris);
  ~OIDCProvider();  // kills the provider
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  const std::string& issuer() const { return issuer_; }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  std::string token_endpoint() const { return issuer_ + "/token"; }

  // The claims the account's ID tokens carry (besides sub, iss, aud and the times).
  void SetAccount(const std::string& id, const nlohmann::json& claims);

  // One authorization request for the account as a browser runs it (PKCE S256, through the
  // interaction): the code the provider hands back and the verifier that goes with it. Throws
  // std::runtime_error when the provider refuses.
  struct Authorization {
    std::string code;
    std::string verifier;
  };
  Authorization Authorize(const std::string& account, const std::string& redirect_uri);

  // POSTs that reached the provider's token endpoint so far.
  int TokenRequests();

  // Freezes and thaws the provider process (a provider that accepts connections but never
  // answers), and ends it for good.
  void Pause();
  void Resume();
  void Stop();

 private:
  std::string client_id_, client_secret_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
  std::string issuer_;
};

}  // namespace dovretan::e2e
