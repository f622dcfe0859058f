#include "server/internal/ca/service.h"

#include <chrono>

#include "common/pem.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::ca {
namespace {

constexpr int kDefaultKeySize = 4096;
constexpr int kDefaultValidityYears = 10;
constexpr int kDefaultClientDays = 365;
constexpr int kDefaultServerDays = 3650;

std::vector<std::string> FirstOnly(const std::vector<std::string>& v) {
  if (v.empty()) return {};
  return {v.front()};
}

Duration Days(int days) { return std::chrono::hours(24) * days; }

}  // namespace

Service::Service(store::DataStore& store, std::string server_secret, int key_size,
                 int validity_years, Subject subject, ServiceOptions options)
    : store_(store),
      server_secret_(std::move(server_secret)),
      key_size_(key_size == 0 ? kDefaultKeySize : key_size),
      validity_years_(validity_years == 0 ? kDefaultValidityYears : validity_years),
      subject_(std::move(subject)),
      leaf_key_bits_(options.leafKeyBits),
      clock_(options.clock ? options.clock : SystemClock::Default()) {}

std::unique_ptr<Service> NewService(store::DataStore& store, std::string server_secret,
                                    int key_size, int validity_years, Subject subject,
                                    ServiceOptions options) {
  return std::make_unique<Service>(store, std::move(server_secret), key_size, validity_years,
                                   std::move(subject), std::move(options));
}

RootCA Service::LoadActiveRoot(const Context& ctx) {
  models::CACertificate record;
  try {
    record = store_.CACertificates().FindActive(ctx);
  } catch (const Error& e) {
    throw e.Wrap("no active CA");
  }
  std::optional<PEMBlock> block = FirstPEMBlock(record.certificate);
  if (!block) throw Error::Internal("invalid CA cert PEM");
  RootCA root;
  try {
    root.certificate = ParseCertificateDER(block->der);
  } catch (const Error& e) {
    throw Error(Code::kInternal, e.Wrap("parsing CA cert").message());
  }
  try {
    std::string key_der = DecryptWithSecret(record.encryptedKey, server_secret_);
    try {
      root.key = ParsePKCS1DER(key_der);
    } catch (...) {
      OPENSSL_cleanse(key_der.data(), key_der.size());
      throw;
    }
    OPENSSL_cleanse(key_der.data(), key_der.size());
  } catch (const Error& e) {
    // A key the secret does not open is a configuration problem, not a damaged request.
    Code code = e.code() == Code::kFailedPrecondition ? Code::kFailedPrecondition : Code::kInternal;
    throw Error(code, e.Wrap("decrypting CA key").message());
  }
  return root;
}

RootCA Service::EnsureRootCA(const Context& ctx) {
  std::lock_guard lock(ensure_mu_);
  try {
    RootCA root = LoadActiveRoot(ctx);
    logging::Info("Loaded existing CA certificate",
                  {{"serial", SerialDecimal(root.certificate.get())},
                   {"notAfter", NotAfter(root.certificate.get()).RFC3339()}});
    return root;
  } catch (const Error& e) {
    // Only an empty store gets a new root. A stored root that does not load (wrong secret,
    // damaged record, store failure) stays as it is: replacing it would silently cut off every
    // collector certificate issued under it.
    if (!e.IsNotFound()) throw;
  }
  logging::Info("Generating new root CA certificate",
                {{"keySize", key_size_}, {"validYears", validity_years_}});
  return CreateRoot(ctx);
}

RootCA Service::CreateRoot(const Context& ctx) {
  PKeyPtr key;
  try {
    key = GenerateRSAKey(key_size_);
  } catch (const Error& e) {
    throw e.Wrap("generating CA key");
  }
  const Time now = Now();
  CertSpec spec;
  spec.commonName = subject_.commonName;
  spec.organization = subject_.organization;
  spec.organizationalUnit = subject_.organizationalUnit;
  spec.notBefore = now;
  spec.notAfter = AddYears(now, validity_years_);
  spec.isCA = true;
  spec.pathLen = 1;
  X509Ptr cert;
  try {
    cert = BuildCertificate(spec, RandomSerial128(), key.get(), nullptr, nullptr);
  } catch (const Error& e) {
    throw e.Wrap("creating CA cert");
  }
  std::string pem = CertificateToPEM(cert.get());
  // Parse the result again so what is stored is known to load.
  try {
    cert = ParseCertificatePEM(pem);
  } catch (const Error& e) {
    throw e.Wrap("parsing CA cert");
  }
  std::string encrypted;
  try {
    std::string der = PrivateKeyToPKCS1DER(key.get());
    encrypted = EncryptWithSecret(der, server_secret_);
    OPENSSL_cleanse(der.data(), der.size());
  } catch (const Error& e) {
    throw e.Wrap("encrypting CA key");
  }

  try {
    store_.CACertificates().DeactivateAll(ctx);
  } catch (const Error&) {
    // Ignored: the new record below becomes the active one either way.
  }
  models::CACertificate record;
  record.certificate = pem;
  record.encryptedKey = std::move(encrypted);
  record.serialNumber = SerialDecimal(cert.get());
  record.subject = subject_.commonName;
  record.notBefore = now;
  record.notAfter = spec.notAfter;
  record.isActive = true;
  record.createdAt = now;
  record.updatedAt = now;
  try {
    store_.CACertificates().Create(ctx, record);
  } catch (const Error& e) {
    throw e.Wrap("storing CA cert");
  }
  logging::Info("Generated new root CA",
                {{"serial", record.serialNumber}, {"notAfter", record.notAfter.RFC3339()}});
  return RootCA{std::move(cert), std::move(key)};
}

IssuedCert Service::SignLeaf(const Context& ctx, CertSpec spec, const char* kind,
                             EVP_PKEY* subject_key) {
  RootCA root;
  try {
    root = LoadActiveRoot(ctx);
  } catch (const Error& e) {
    throw e.Wrap("no active CA");
  }
  PKeyPtr key;
  if (subject_key == nullptr) {
    try {
      key = GenerateRSAKey(leaf_key_bits_);
    } catch (const Error& e) {
      throw e.Wrap(std::string("generating ") + kind + " key");
    }
  }
  X509Ptr cert;
  try {
    cert = BuildCertificate(spec, RandomSerial128(), key ? key.get() : subject_key,
                            root.certificate.get(), root.key.get());
  } catch (const Error& e) {
    throw e.Wrap(std::string("signing ") + kind + " cert");
  }
  return IssuedCert{CertificateToPEM(cert.get()), key ? PrivateKeyToPKCS1PEM(key.get()) : "",
                    SerialHex(cert.get())};
}

CertSpec Service::ClientSpec(const std::string& collector_id, int days) const {
  const Time now = Now();
  CertSpec spec;
  spec.commonName = collector_id;
  spec.organization = FirstOnly(subject_.organization);
  spec.notBefore = now;
  spec.notAfter = now + Days(days == 0 ? kDefaultClientDays : days);
  spec.clientAuth = true;
  return spec;
}

IssuedCert Service::SignClientCert(const Context& ctx, const std::string& collector_id, int days) {
  return SignLeaf(ctx, ClientSpec(collector_id, days), "client");
}

IssuedCert Service::SignClientCertForKey(const Context& ctx, const std::string& collector_id,
                                         int days, EVP_PKEY* public_key) {
  if (public_key == nullptr) throw Error::InvalidArgument("no public key to certify");
  return SignLeaf(ctx, ClientSpec(collector_id, days), "client", public_key);
}

IssuedCert Service::IssueServerCert(const Context& ctx, const std::string& common_name,
                                    const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses, int days) {
  const Time now = Now();
  CertSpec spec;
  spec.commonName = common_name;
  spec.organization = FirstOnly(subject_.organization);
  spec.notBefore = now;
  spec.notAfter = now + Days(days == 0 ? kDefaultServerDays : days);
  spec.serverAuth = true;
  spec.dnsNames = dns_names;
  for (const std::string& text : ip_addresses) {
    std::optional<std::string> ip = ParseIP(text);
    if (!ip) throw Error::InvalidArgument("invalid IP address \"" + text + "\"");
    spec.ipAddresses.push_back(*ip);
  }
  return SignLeaf(ctx, std::move(spec), "server");
}

std::string Service::GetCACertPEM(const Context& ctx) {
  try {
    return store_.CACertificates().FindActive(ctx).certificate;
  } catch (const Error& e) {
    throw Error(e.code(), "no active CA certificate");
  }
}

void Service::RevokeCert(const Context& ctx, const std::string& serial_number,
                         const std::string& collector_id, const std::string& reason,
                         const std::string& revoked_by) {
  const Time now = Now();
  models::RevokedCertificate rec;
  rec.serialNumber = serial_number;
  rec.collectorId = collector_id;
  rec.reason = reason;
  rec.revokedBy = revoked_by;
  rec.revokedAt = now;
  rec.createdAt = now;
  store_.RevokedCertificates().Create(ctx, rec);
}

bool Service::IsRevoked(const Context& ctx, const std::string& serial_number) {
  try {
    return store_.RevokedCertificates().IsRevoked(ctx, serial_number);
  } catch (const Error& e) {
    // Fail closed: a certificate whose revocation cannot be checked is not accepted.
    logging::Warn("Revocation check failed; treating certificate as revoked",
                  {{"serial", serial_number}, {"error", e.what()}});
    return true;
  }
}

}  // namespace dovretan::ca
