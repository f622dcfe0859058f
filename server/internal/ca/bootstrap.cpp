#include "server/internal/ca/bootstrap.h"

#include <chrono>

#include "common/hash.h"
#include "common/pathid.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/store.h"

namespace dovretan::ca {
namespace {

constexpr int kDefaultTokenHours = 24;
constexpr int kClientCertDays = 365;

}  // namespace

BootstrapService::BootstrapService(store::DataStore& store, Service& ca,
                                   std::shared_ptr<const Clock> clock)
    : store_(store), ca_(ca), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

std::unique_ptr<BootstrapService> NewBootstrapService(store::DataStore& store, Service& ca) {
  return std::make_unique<BootstrapService>(store, ca);
}

models::EnrollmentToken BootstrapService::CreateToken(const Context& ctx, const std::string& label,
                                                      const std::string& collector_id,
                                                      const std::string& created_by, int hours) {
  if (!collector_id.empty() && !IsValidPathID(collector_id)) {
    throw Error::InvalidArgument("invalid collector id");
  }
  std::string token;
  try {
    token = RandomHex(32);
  } catch (const Error& e) {
    throw e.Wrap("generating token");
  }
  const Time now = clock_->Now();
  models::EnrollmentToken record;
  // The store keeps only the token's SHA-256 digest; the caller's record keeps the text.
  record.token = token;
  record.label = label;
  record.collectorId = collector_id;
  record.createdBy = created_by;
  record.expiresAt = now + std::chrono::hours(hours == 0 ? kDefaultTokenHours : hours);
  record.createdAt = now;
  record.updatedAt = now;
  record.used = false;
  store_.EnrollmentTokens().Create(ctx, record);
  record.token = token;  // shown to the creator this once
  return record;
}

std::vector<models::EnrollmentToken> BootstrapService::ListTokens(const Context& ctx) {
  return store_.EnrollmentTokens().List(ctx);
}

void BootstrapService::DeleteToken(const Context& ctx, const std::string& id) {
  store_.EnrollmentTokens().Delete(ctx, id);
}

BootstrapResult BootstrapService::Bootstrap(const Context& ctx, const std::string& token) {
  std::lock_guard lock(exchange_mu_);
  models::EnrollmentToken record;
  try {
    record = store_.EnrollmentTokens().FindByToken(ctx, token);
  } catch (const Error& e) {
    // A store that cannot answer is a server failure, not a bad token.
    if (!e.IsNotFound()) throw e.Wrap("looking up token");
    throw Error::Unauthenticated("invalid or already used token");
  }
  if (record.used) throw Error::Unauthenticated("invalid or already used token");
  if (clock_->Now() > record.expiresAt) throw Error::Unauthenticated("token expired");
  // A token stored before ids were checked as strictly must not mint a certificate for an id
  // that no channel accepts.
  if (!record.collectorId.empty() && !IsValidPathID(record.collectorId)) {
    throw Error::Unauthenticated("token names an invalid collector id");
  }

  BootstrapResult result;
  result.collectorId = record.collectorId.empty() ? RandomHex(12) : record.collectorId;
  try {
    result.caCertPEM = ca_.GetCACertPEM(ctx);
  } catch (const Error& e) {
    throw e.Wrap("CA not initialized");
  }
  try {
    IssuedCert issued = ca_.SignClientCert(ctx, result.collectorId, kClientCertDays);
    result.certPEM = std::move(issued.certPEM);
    result.keyPEM = std::move(issued.keyPEM);
    result.serialHex = std::move(issued.serialHex);
  } catch (const Error& e) {
    throw e.Wrap("signing certificate");
  }
  // The store marks the token only while it is unused and unexpired, in one transaction: of
  // concurrent exchanges (also from other processes) exactly one passes here.
  store_.EnrollmentTokens().MarkUsed(ctx, record.id.Hex(), result.collectorId);
  return result;
}

}  // namespace dovretan::ca
