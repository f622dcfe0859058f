// Collector enrollment and the certificate authority's REST operations.
//
// CAHandler: the public token exchange ("bootstrap-collector"), the enrollment-token operations
// (list, create, delete), the public root certificate and revocation view, revocation by serial
// number and the certificate summary of every collector. Every operation is registered with the
// REST framework on the router group the route table gives it; the guards of those groups (the
// permission "certificates:*") are the route table's.
//
// RenewalHandler: re-issue of a collector's client certificate against its current serial
// number, and the list of certificates that expire within 30 days. Plain routes (not in the API
// document), answered with the `respond` envelope.
//
// Neither keeps state of its own; both are thread-safe. Store failures are answered as errors
// (500), never as empty success.
#pragma once

#include <memory>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/api/router.h"
#include "server/internal/ca/bootstrap.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// Days a certificate issued by enrollment is valid.
inline constexpr int kEnrollCertDays = 365;
// Days a renewed certificate is valid.
inline constexpr int kRenewCertDays = ca::kRenewedCertDays;
// The horizon of the expiring list.
inline constexpr int kExpiringWithinDays = 30;

class CAHandler {
 public:
  // All arguments must outlive the handler.
  CAHandler(store::DataStore& ds, ca::Service& ca, ca::BootstrapService& bootstrap)
      : ds_(ds), ca_(ca), bootstrap_(bootstrap) {}

  // POST "/" (mounted at "/api/v1/bootstrap", public): exchanges a token. 400 "Token is
  // required" without a text token, 401 with the exchange's text for any failed exchange. The
  // new client certificate's serial and expiry are written to the collector's record, or a
  // stub record ("awaiting_connection", management mode "agent") is created; failures of that
  // step are logged and do not change the answer.
  void RegisterBootstrap(RestAPI& api);
  // GET "/", POST "/", DELETE "/{id}" (mounted at "/api/v1/enrollment-tokens"). The list never
  // shows a raw token; create answers 201 with the raw token once. Delete of an unknown id is
  // 404, of a malformed one 400.
  void RegisterTokens(RestAPI& api);
  // GET "/certificate" (PEM, "application/x-pem-file"; 503 "CA not initialized") and GET
  // "/crl" (the stored revocations), mounted at "/api/v1/ca", public.
  void RegisterPublicCA(RestAPI& api);
  // POST "/revoke" (mounted at "/api/v1/certificates").
  void RegisterRevoke(RestAPI& api);
  // GET "/" (mounted at "/api/v1/ca/certificates"): a summary per collector that is not
  // deregistered.
  void RegisterCertificateList(RestAPI& api);

 private:
  // Writes the issued certificate's serial and expiry to the collector, or creates its stub.
  void RecordIssuedCertificate(const Context& ctx, const ca::BootstrapResult& issued);

  store::DataStore& ds_;
  ca::Service& ca_;
  ca::BootstrapService& bootstrap_;
};

class RenewalHandler {
 public:
  // ds, ca and renewal must outlive the handler; clock null means the wall clock. Renewals go
  // through renewal, the service the agent channel shares; without one the handler makes its
  // own.
  RenewalHandler(store::DataStore& ds, ca::Service& ca, std::shared_ptr<const Clock> clock,
                 ca::RenewalService* renewal = nullptr)
      : ds_(ds), clock_(clock ? std::move(clock) : SystemClock::Default()) {
    if (renewal == nullptr) {
      own_ = std::make_unique<ca::RenewalService>(ds, ca, clock_);
      renewal = own_.get();
    }
    renewal_ = renewal;
  }

  // POST "/" (renewal) and GET "/expiring" on the router mounted at
  // "/api/v1/certificates/renew".
  void Routes(Router& router);
  void Renew(Request& req, Response& res);
  void Expiring(Request& req, Response& res);

 private:
  store::DataStore& ds_;
  const std::shared_ptr<const Clock> clock_;
  std::unique_ptr<ca::RenewalService> own_;
  ca::RenewalService* renewal_ = nullptr;
};

}  // namespace dovretan::api::handlers
