// Start-up of the OpAMP server: the server with the CA as certificate issuer, the own-metrics
// address, the first-description push and the certificate rotator (30 days, every 6 hours).
#pragma once

#include <memory>

#include "server/internal/opamp/first_push.h"
#include "server/internal/opamp/rotator.h"
#include "server/internal/opamp/server.h"

namespace dovretan::ca {
class Service;
}
namespace dovretan::config {
struct Config;
}

namespace dovretan::opamp {

// The running OpAMP side. Destroy the rotator first (Stop), then the server.
struct OpAMPChannel {
  std::unique_ptr<CertIssuer> issuer;
  std::unique_ptr<Server> server;
  std::unique_ptr<CertRotator> rotator;
};

// The CA service as certificate issuer (client certificates of 365 days).
std::unique_ptr<CertIssuer> NewCAIssuer(ca::Service& ca);

// Builds the server over store and ca, binds the first-description push, starts the rotator with
// root, and logs "OpAMP server enabled" and "OpAMP cert rotator started". store and ca must
// outlive the channel.
std::unique_ptr<OpAMPChannel> StartOpAMP(const config::Config& cfg, store::DataStore& store,
                                         ca::Service& ca, const Context& root);

}  // namespace dovretan::opamp
