// The server's internal X.509 certificate authority.
//
// Service keeps one self-signed RSA root in the store (CACertificates), its private key
// encrypted with AES-256-GCM under SHA-256 of the server secret; it signs collector client
// certificates and the agent-channel server certificate, hands out the root as PEM and records
// revocations (RevokedCertificates). Every signing operation loads and decrypts the active root
// from the store, so the service keeps no certificate state of its own.
//
// Thread-safe: every operation may be called from any task. Root creation is serialised inside
// one process by a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "server/internal/ca/pki.h"

namespace dovretan::store {
class DataStore;
}

namespace dovretan::ca {

// The root certificate's subject.
struct Subject {
  std::string commonName;
  std::vector<std::string> organization;
  std::vector<std::string> organizationalUnit;
};

// The active root: certificate and private key.
struct RootCA {
  X509Ptr certificate;
  PKeyPtr key;
};

// A signed certificate and its private key, both PEM (the key as PKCS #1 "RSA PRIVATE KEY").
struct IssuedCert {
  std::string certPEM;
  std::string keyPEM;     // empty when the certificate was signed for the requester's own key
  std::string serialHex;  // lowercase hexadecimal without leading zeros
};

struct ServiceOptions {
  // Size of client and server keys. 2048 in production; tests may lower it (sanitizer builds
  // generate large keys slowly).
  int leafKeyBits = 2048;
  std::shared_ptr<const Clock> clock;  // the wall clock when null
};

class Service {
 public:
  // store must outlive the service. key_size 0 means 4096 bits, validity_years 0 means 10.
  Service(store::DataStore& store, std::string server_secret, int key_size, int validity_years,
          Subject subject, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the active root and decrypts its key; when the store holds no active root, creates
  // one (new RSA key of the configured size, self-signed, stored with isActive true after
  // every older root was marked inactive). A stored root that cannot be loaded (wrong server
  // secret, damaged record, store failure) is never replaced: the failure is thrown with its
  // code (FailedPrecondition for a key the secret does not open) and the record stays.
  RootCA EnsureRootCA(const Context& ctx);

  // Signs a client certificate for a collector (CN = collector_id, O = the configured
  // organization, client authentication) valid for days (0 = 365) from now. Throws with the
  // text "no active CA: ..." (code of the cause, NotFound when there is no root).
  IssuedCert SignClientCert(const Context& ctx, const std::string& collector_id, int days);

  // As SignClientCert, for a key the collector holds: the certificate certifies public_key
  // (which the caller has checked, e.g. CertificateRequestPublicKey) and keyPEM stays empty.
  IssuedCert SignClientCertForKey(const Context& ctx, const std::string& collector_id, int days,
                                  EVP_PKEY* public_key);

  // Issues a server certificate (CN = common_name, O = the configured organization, server
  // authentication, the given DNS names and IP address texts) valid for days (0 = 3650).
  // Throws "no active CA: ..." as SignClientCert, InvalidArgument for an unusable name.
  IssuedCert IssueServerCert(const Context& ctx, const std::string& common_name,
                             const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses, int days);

  // The active root certificate as stored (PEM). Throws "no active CA certificate" (NotFound
  // when the store has none, the store's code otherwise).
  std::string GetCACertPEM(const Context& ctx);

  // Records the revocation of a serial number; the store's error is thrown as is.
  void RevokeCert(const Context& ctx, const std::string& serial_number,
                  const std::string& collector_id, const std::string& reason,
                  const std::string& revoked_by);

  // True when a revocation of serial_number is stored. Fails closed: true (and a warning in the
  // log) when the store cannot answer, so an unchecked certificate is never accepted.
  bool IsRevoked(const Context& ctx, const std::string& serial_number);

  int keySize() const { return key_size_; }
  int validityYears() const { return validity_years_; }
  const Subject& subject() const { return subject_; }

 private:
  RootCA LoadActiveRoot(const Context& ctx);
  RootCA CreateRoot(const Context& ctx);
  // Signs spec for subject_key, or for a fresh key (returned as keyPEM) when it is null.
  IssuedCert SignLeaf(const Context& ctx, CertSpec spec, const char* kind,
                      EVP_PKEY* subject_key = nullptr);
  CertSpec ClientSpec(const std::string& collector_id, int days) const;
  Time Now() const { return clock_->Now(); }

  // Fixed after construction.
  store::DataStore& store_;
  const std::string server_secret_;
  const int key_size_;
  const int validity_years_;
  const Subject subject_;
  const int leaf_key_bits_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex ensure_mu_;  // serialises EnsureRootCA within the process
};

// Builds the service (the constructor's rules for 0 apply).
std::unique_ptr<Service> NewService(store::DataStore& store, std::string server_secret,
                                    int key_size, int validity_years, Subject subject,
                                    ServiceOptions options = {});

}  // namespace dovretan::ca
