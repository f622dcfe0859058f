/*
 * Builds the running OpAMP side in one call: it adapts the CA to the issuer interface, configures
 * the server and starts certificate rotation. The parts refer to one another by pointer or
 * reference, and the returned channel owns them.
 */
#include "server/internal/opamp/start.h"

#include "server/internal/ca/service.h"
#include "server/internal/config/config.h"
#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

namespace {

class CAIssuer final : public CertIssuer {
 public:
  explicit CAIssuer(ca::Service& ca) : ca_(ca) {}
  std::string GetCACertPEM(const Context& ctx) override { return ca_.GetCACertPEM(ctx); }
  std::pair<std::string, std::string> SignClientCert(const Context& ctx, const std::string& id,
                                                     int days) override {
    auto issued = ca_.SignClientCert(ctx, id, days);
    return {issued.certPEM, issued.keyPEM};
  }

 private:
  ca::Service& ca_;
};

}  // namespace

std::unique_ptr<CertIssuer> NewCAIssuer(ca::Service& ca) { return std::make_unique<CAIssuer>(ca); }

std::unique_ptr<OpAMPChannel> StartOpAMP(const config::Config& cfg, store::DataStore& store,
                                         ca::Service& ca, const Context& root) {
  auto ch = std::make_unique<OpAMPChannel>();
  ch->issuer = NewCAIssuer(ca);
  ch->server = std::make_unique<Server>(&store);
  // A raw pointer: the channel declares the issuer before the server, so the issuer is destroyed
  // after it.
  ch->server->SetCertIssuer(ch->issuer.get());
  ch->server->SetOwnMetricsExternalURL(cfg.externalUrl);
  ch->server->LoadTokens(root);
  // Keeps a reference to the server, whose address stays the same when the channel is returned.
  ch->server->SetOnAgentReady(NewFirstDescriptionPush(
      store, *ch->server,
      {.production_clone_path = cfg.git.productionClonePath, .external_url = cfg.externalUrl}));
  logging::Info("OpAMP server enabled",
                {{"path", "/v1/opamp"}, {"requireTLS", cfg.opamp.requireTls}});
  // Comes last, so that a rotation finds the issuer already set.
  ch->rotator = std::make_unique<CertRotator>(*ch->server, store, std::chrono::hours(24 * 30),
                                              std::chrono::hours(6));
  ch->rotator->Start(root);
  logging::Info("OpAMP cert rotator started", {{"rotateBefore", "30d"}, {"tickEvery", "6h"}});
  return ch;
}

}  // namespace dovretan::opamp
