// Renewal of a collector's client certificate, shared by the operator's REST route and the
// agent channel's RenewCertificate call.
//
// A renewal names the collector and the serial of the certificate being replaced. The new
// certificate (CN = the collector id, 90 days) is signed either for a fresh key the service
// makes (the operator's route answers it) or for the public key of the agent's own certificate
// request (no private key travels). The collector's record then names the new serial and its
// expiry; only after that is the replaced serial revoked with the reason "renewed" (revoked by
// "renewal"), so a failure before it leaves the old certificate working.
//
// Over the agent channel the caller is the certificate it authenticated with: that serial must
// be the stored one, or, for kAgentRenewalGrace after a renewal, the serial that renewal
// replaced (its answer may have been lost on the way, and the agent still holds the old pair):
// the newest revocation by "renewal" of this collector. A renewal within the grace revokes the
// stored certificate, which its caller never received, as "renewed" by "renewal (superseded)",
// so the caller's certificate stays the one the last renewal replaced, for the grace counted
// from that renewal.
//
// Thread-safe. Renewals run one at a time in the process, so two renewals of one collector
// never both pass the serial check.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::ca {

class Service;

// Days a renewed certificate is valid.
inline constexpr int kRenewedCertDays = 90;
// How long the serial a renewal replaced may still renew over the agent channel.
inline constexpr std::chrono::hours kAgentRenewalGrace{24 * 7};
// The smallest RSA key an agent's certificate request may carry.
inline constexpr int kMinRequestKeyBits = 2048;

// Where a renewal stopped. The operator route and the agent channel answer each in their own
// words. Every failure leaves the collector's record and the revocations as they were.
enum class RenewalFailure {
  kBadRequest,      // the certificate request is unusable
  kNoCollector,     // unknown or deregistered collector
  kStore,           // the collector could not be read
  kSerialMismatch,  // the serial is neither the stored one nor, within the grace, the replaced one
  kRevoked,         // the presented certificate was revoked
  kSign,            // signing failed
  kCACertificate,   // the CA certificate could not be read
  kRecord,          // the collector's record could not be updated
};

class RenewalError : public Error {
 public:
  RenewalError(RenewalFailure failure, Code code, std::string message)
      : Error(code, std::move(message)), failure_(failure) {}
  RenewalFailure failure() const { return failure_; }

 private:
  RenewalFailure failure_;
};

// A renewed certificate as the caller hands it on.
struct RenewedCertificate {
  std::string certPEM;
  std::string keyPEM;  // only when the service made the key (RenewWithNewKey)
  std::string caCertPEM;
  std::string serialHex;
  std::string replacedSerial;  // the stored serial the new one replaced
  Time expiresAt;
};

class RenewalService {
 public:
  // store and ca must outlive the service; clock null means the wall clock.
  RenewalService(store::DataStore& store, Service& ca,
                 std::shared_ptr<const Clock> clock = nullptr);
  RenewalService(const RenewalService&) = delete;
  RenewalService& operator=(const RenewalService&) = delete;

  // The operator's renewal: current_serial must equal the collector's stored serial, byte for
  // byte; the service makes the new key and returns it. Throws RenewalError.
  RenewedCertificate RenewWithNewKey(const Context& ctx, const std::string& collector_id,
                                     const std::string& current_serial);

  // The agent's renewal: presented_serial is the serial of the client certificate the caller
  // authenticated with (its common name already checked against collector_id). It must be the
  // stored serial and not revoked, or the serial the last renewal replaced, within
  // kAgentRenewalGrace of that renewal and revoked for no other reason. The certificate
  // certifies the public key of request_pem (a PEM PKCS #10 request, RSA of at least
  // kMinRequestKeyBits, its signature checked). keyPEM stays empty. Throws RenewalError.
  RenewedCertificate RenewForRequest(const Context& ctx, const std::string& collector_id,
                                     const std::string& presented_serial,
                                     const std::string& request_pem);

 private:
  RenewedCertificate Renew(const Context& ctx, const std::string& collector_id,
                           const std::string& presented_serial, const std::string* request_pem);

  store::DataStore& store_;
  Service& ca_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex mu_;  // one renewal at a time
};

}  // namespace dovretan::ca
