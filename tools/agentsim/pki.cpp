/*
 * Issues certificates for simulated agents in two ways. TestPKI creates a CA key and root
 * certificate in its constructor, then signs server and client certificates on demand through Sign
 * and caches them under one mutex. IssueFromStore bypasses that CA: it opens a store file, lets
 * the CA service sign, and closes the store again.
 */
#include "tools/agentsim/pki.h"

#include <map>
#include <mutex>

#include "server/internal/ca/pki.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/bolt/bolt_store.h"

namespace dovretan::agentsim {

// key and cert are set in the constructor and only read afterwards, so they need no lock; the two
// caches change later and do.
struct TestPKI::Impl {
  std::mutex mu;
  ca::PKeyPtr key;
  ca::X509Ptr cert;
  std::map<std::string, IssuedPEM> clients;  // guarded by mu
  std::optional<IssuedPEM> server;           // guarded by mu
};

TestPKI& TestPKI::Shared() {
  // C++ initializes a local static once even when several threads arrive together, so callers
  // share one CA.
  static TestPKI pki;
  return pki;
}

// Defined here because unique_ptr needs the complete Impl type to destroy it.
TestPKI::~TestPKI() = default;

TestPKI::TestPKI() : impl_(std::make_unique<Impl>()) {
  impl_->key = ca::GenerateRSAKey(2048);
  ca::CertSpec spec;
  spec.commonName = "agentsim test CA";
  spec.organization = {"agentsim"};
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  spec.notBefore = Time::Now() - std::chrono::hours(1);
  spec.notAfter = Time::Now() + std::chrono::hours(24 * 365);
  spec.isCA = true;
  // No issuer certificate or key is passed, since this is the root that the others chain to.
  impl_->cert =
      ca::BuildCertificate(spec, ca::RandomSerial128(), impl_->key.get(), nullptr, nullptr);
  ca_pem_ = ca::CertificateToPEM(impl_->cert.get());
}

namespace {

// Makes a fresh key per certificate. spec is taken by value, so setting the validity leaves the
// caller's copy alone.
IssuedPEM Sign(X509* ca_cert, EVP_PKEY* ca_key, ca::CertSpec spec) {
  auto key = ca::GenerateRSAKey(2048);
  spec.notBefore = Time::Now() - std::chrono::hours(1);
  spec.notAfter = Time::Now() + std::chrono::hours(24 * 30);
  auto cert = ca::BuildCertificate(spec, ca::RandomSerial128(), key.get(), ca_cert, ca_key);
  return {ca::CertificateToPEM(cert.get()), ca::PrivateKeyToPKCS1PEM(key.get()),
          ca::SerialHex(cert.get())};
}

}  // namespace

IssuedPEM TestPKI::Server() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server) {
    ca::CertSpec spec;
    spec.commonName = "localhost";
    spec.serverAuth = true;
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {*ca::ParseIP("127.0.0.1")};
    impl_->server = Sign(impl_->cert.get(), impl_->key.get(), spec);
  }
  return *impl_->server;
}

IssuedPEM TestPKI::Client(const std::string& cn) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->clients.find(cn);
  if (it != impl_->clients.end()) return it->second;
  ca::CertSpec spec;
  spec.commonName = cn;
  spec.clientAuth = true;
  // The lock is held while signing, so two threads asking for the same cn get one certificate. The
  // right side is evaluated first, so a throwing Sign leaves no empty entry in the map.
  return impl_->clients[cn] = Sign(impl_->cert.get(), impl_->key.get(), spec);
}

TLSMaterial TestPKI::ClientTLS(const std::string& cn) {
  // Client takes and releases the mutex itself; ca_pem_ is fixed after construction and is read
  // without it.
  IssuedPEM c = Client(cn);
  return {ca_pem_, c.certPEM, c.keyPEM};
}

IssuedPEM IssueFromStore(const std::string& store_path, const std::string& server_secret,
                         const std::string& cn) {
  auto store = store::bolt::NewBoltStore(store_path, {});
  IssuedPEM out;
  {
    // The service works on *store, so the inner scope destroys it before the store is closed
    // below.
    auto svc = ca::NewService(*store, server_secret, 0, 0, ca::Subject{});
    auto issued = svc->SignClientCert(Context::Background(), cn, 30);
    out = {issued.certPEM, issued.keyPEM, issued.serialHex};
  }
  store->Close(Context::Background());
  return out;
}

}  // namespace dovretan::agentsim
