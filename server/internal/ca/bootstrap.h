// Enrollment of collectors: single-use enrollment tokens and the exchange of a token for the
// CA certificate, a freshly signed client certificate with its key, and the collector id.
//
// Thread-safe. Exchanges are serialised inside the process, and the store marks a token used
// only while it is still unused and unexpired (one transaction), so of any number of
// concurrent exchanges of one token, across processes too, exactly one gets certificates.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/models/identity.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::ca {

class Service;

// What a successful enrollment hands to the collector.
struct BootstrapResult {
  std::string caCertPEM;
  std::string certPEM;
  std::string keyPEM;  // PKCS #1
  std::string collectorId;
  std::string serialHex;  // the client certificate's serial, lowercase hex
};

class BootstrapService {
 public:
  // store and ca must outlive the service. clock null means the wall clock.
  BootstrapService(store::DataStore& store, Service& ca,
                   std::shared_ptr<const Clock> clock = nullptr);
  BootstrapService(const BootstrapService&) = delete;
  BootstrapService& operator=(const BootstrapService&) = delete;

  // Creates a token: 32 random bytes as 64 lowercase hex characters, valid for hours (0 = 24)
  // from now, unused. The returned record carries the token text; this is the only time it is
  // shown (the store keeps only its SHA-256 digest). collector_id, when not empty, is the id
  // the enrolling collector will get; it must pass IsValidPathID (common/pathid.h) else
  // InvalidArgument "invalid collector id".
  // Store errors are thrown as they are.
  models::EnrollmentToken CreateToken(const Context& ctx, const std::string& label,
                                      const std::string& collector_id,
                                      const std::string& created_by, int hours);

  // All stored tokens (used and expired ones included while kept).
  std::vector<models::EnrollmentToken> ListTokens(const Context& ctx);

  // Removes a token by record id (24 hex); an absent one is no error.
  void DeleteToken(const Context& ctx, const std::string& id);

  // Exchanges a token. Throws Unauthenticated "invalid or already used token" when it is
  // unknown or used, the store's error ("looking up token: ...") when the lookup fails,
  // Unauthenticated "token expired" when now is after its expiry (equal is still valid),
  // Unauthenticated "token names an invalid collector id" for a preset id that IsValidPathID
  // refuses (a token stored before the rule), "CA not
  // initialized: ..." when there is no root, "signing certificate: ..." when signing fails, and the
  // store's error (Conflict when another exchange won) when the token cannot be marked used;
  // nothing is returned or consumed on any failure.
  BootstrapResult Bootstrap(const Context& ctx, const std::string& token);

 private:
  store::DataStore& store_;
  Service& ca_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex exchange_mu_;  // one exchange at a time in this process
};

std::unique_ptr<BootstrapService> NewBootstrapService(store::DataStore& store, Service& ca);

}  // namespace dovretan::ca
