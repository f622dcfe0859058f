#include "server/internal/ca/renewal.h"

#include "server/internal/ca/pki.h"
#include "server/internal/ca/service.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/fleet.h"
#include "server/internal/store/store.h"

namespace dovretan::ca {
namespace {

constexpr const char* kRenewedReason = "renewed";
constexpr const char* kRenewedBy = "renewal";
// The revoker of a certificate a renewal within the grace superseded before its holder got it.
constexpr const char* kSupersededBy = "renewal (superseded)";

[[noreturn]] void Fail(RenewalFailure failure, Code code, std::string message) {
  throw RenewalError(failure, code, std::move(message));
}

}  // namespace

RenewalService::RenewalService(store::DataStore& store, Service& ca,
                               std::shared_ptr<const Clock> clock)
    : store_(store), ca_(ca), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

RenewedCertificate RenewalService::RenewWithNewKey(const Context& ctx,
                                                   const std::string& collector_id,
                                                   const std::string& current_serial) {
  return Renew(ctx, collector_id, current_serial, nullptr);
}

RenewedCertificate RenewalService::RenewForRequest(const Context& ctx,
                                                   const std::string& collector_id,
                                                   const std::string& presented_serial,
                                                   const std::string& request_pem) {
  return Renew(ctx, collector_id, presented_serial, &request_pem);
}

RenewedCertificate RenewalService::Renew(const Context& ctx, const std::string& collector_id,
                                         const std::string& presented_serial,
                                         const std::string* request_pem) {
  const bool agent = request_pem != nullptr;
  PKeyPtr requested;
  if (agent) {
    try {
      requested = CertificateRequestPublicKey(*request_pem, kMinRequestKeyBits);
    } catch (const Error& e) {
      Fail(RenewalFailure::kBadRequest, Code::kInvalidArgument, e.what());
    }
  }

  std::lock_guard lock(mu_);
  models::Collector collector;
  try {
    collector = store_.Collectors().Get(ctx, collector_id);
  } catch (const Error& e) {
    if (e.IsNotFound()) Fail(RenewalFailure::kNoCollector, Code::kNotFound, "Collector not found");
    Fail(RenewalFailure::kStore, e.code(), e.what());
  }
  if (collector.deregistered) {
    Fail(RenewalFailure::kNoCollector, Code::kNotFound, "Collector not found");
  }
  const Time now = clock_->Now();
  const std::string stored = collector.certSerialNumber;
  const bool current = !presented_serial.empty() && presented_serial == stored;
  bool grace = false;
  if (agent && current && ca_.IsRevoked(ctx, presented_serial)) {
    Fail(RenewalFailure::kRevoked, Code::kPermissionDenied, "client certificate revoked");
  }
  if (agent && !current && !presented_serial.empty()) {
    // The certificate the last renewal replaced may renew for a while: its holder may never
    // have received the new one. That renewal's revocation is the newest one made by a
    // renewal for this collector; only it is forgiven.
    std::vector<models::RevokedCertificate> revocations;
    try {
      revocations = store_.RevokedCertificates().List(ctx);
    } catch (const Error& e) {
      Fail(RenewalFailure::kStore, e.code(), e.what());
    }
    const models::RevokedCertificate* last = nullptr;
    for (const auto& r : revocations) {
      if (r.collectorId != collector_id || r.reason != kRenewedReason ||
          r.revokedBy != kRenewedBy) {
        continue;
      }
      if (last == nullptr || r.revokedAt > last->revokedAt) last = &r;
    }
    grace = last != nullptr && last->serialNumber == presented_serial &&
            now - last->revokedAt <= kAgentRenewalGrace;
    for (const auto& r : revocations) {
      if (grace && r.serialNumber == presented_serial && r.reason != kRenewedReason) {
        Fail(RenewalFailure::kRevoked, Code::kPermissionDenied, "client certificate revoked");
      }
    }
  }
  if (!current && !grace) {
    Fail(RenewalFailure::kSerialMismatch, Code::kConflict,
         "Serial number does not match current certificate");
  }

  IssuedCert issued;
  try {
    issued = agent ? ca_.SignClientCertForKey(ctx, collector_id, kRenewedCertDays, requested.get())
                   : ca_.SignClientCert(ctx, collector_id, kRenewedCertDays);
  } catch (const std::exception& e) {
    Fail(RenewalFailure::kSign, Code::kInternal, e.what());
  }
  RenewedCertificate out;
  try {
    out.caCertPEM = ca_.GetCACertPEM(ctx);
  } catch (const std::exception& e) {
    Fail(RenewalFailure::kCACertificate, Code::kInternal, e.what());
  }
  out.certPEM = std::move(issued.certPEM);
  out.keyPEM = std::move(issued.keyPEM);
  out.serialHex = std::move(issued.serialHex);
  out.replacedSerial = stored;
  out.expiresAt = now + std::chrono::hours(24 * kRenewedCertDays);
  try {
    store_.Collectors().UpdateFields(ctx, collector_id,
                                     {{"certSerialNumber", out.serialHex},
                                      {"certExpiresAt", std::optional<Time>(out.expiresAt)}});
  } catch (const std::exception& e) {
    Fail(RenewalFailure::kRecord, Code::kInternal, e.what());
  }
  // The new certificate is on record: only now does the one it replaces stop working. Within
  // the grace the stored certificate was never received; its revocation names it superseded,
  // so the one its caller holds stays the last one a renewal replaced.
  if (!stored.empty()) {
    try {
      ca_.RevokeCert(ctx, stored, collector_id, kRenewedReason, grace ? kSupersededBy : kRenewedBy);
    } catch (const std::exception& e) {
      logging::Warn("renewal: revoking the replaced certificate failed",
                    {{"collectorId", collector_id}, {"serial", stored}, {"error", e.what()}});
    }
  }
  return out;
}

}  // namespace dovretan::ca
