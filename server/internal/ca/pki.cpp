/*
 * Generates, encodes, parses and checks RSA keys and X.509 certificates with OpenSSL, and encrypts
 * text under a secret. To issue a certificate, a caller makes or parses a key, fills a CertSpec
 * and passes both to BuildCertificate, which signs with the issuer's key or, without an issuer,
 * with the subject's own; the parsers and readers go the other way. OpenSSL objects live in
 * unique_ptrs, and failures become exceptions whose text OpenSSLError gathers from the thread's
 * error queue. Unreadable input is reported as InvalidArgument and other OpenSSL failures as
 * Internal. Inside a CertSpec, IP addresses are raw network-order bytes, with ParseIP and FormatIP
 * converting from and to text.
 */
#include "server/internal/ca/pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/aead.h"
#include "common/ascii.h"
#include "common/hash.h"
#include "common/pem.h"

namespace dovretan::ca {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every path, including when an exception
// is thrown halfway through building a certificate.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
// Buffers that OpenSSL allocates for its caller must go back through OPENSSL_free, not free or
// delete.
struct OpenSSLMemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct GeneralNameFree {
  void operator()(GENERAL_NAME* g) const { GENERAL_NAME_free(g); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* b) const { BASIC_CONSTRAINTS_free(b); }
};
struct BitStringFree {
  void operator()(ASN1_BIT_STRING* b) const { ASN1_BIT_STRING_free(b); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
// Frees the elements as well as the stack. Built-in objects from OBJ_nid2obj are static, and
// ASN1_OBJECT_free leaves those alone.
struct EKUFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free); }
};
struct AKIFree {
  void operator()(AUTHORITY_KEYID* a) const { AUTHORITY_KEYID_free(a); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

BioPtr MemBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw OpenSSLError("allocating buffer");
  return bio;
}

// The BIO reads straight from the caller's memory without copying, so data must outlive it.
BioPtr ReadBio(std::string_view data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) throw OpenSSLError("allocating buffer");
  return bio;
}

// The pointer obtained here belongs to the BIO, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

std::string DerToPEM(const char* type, std::string_view der) {
  BioPtr bio = MemBio();
  if (PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    throw OpenSSLError("encoding PEM");
  }
  return BioText(bio.get());
}

// 2000 and 2024 are leap years, 1900 and 2023 are not.
bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A missing or malformed time gives a default Time instead of an error. struct tm counts years
// from 1900 and months from 0, so tm_year 124 with tm_mon 1 means February 2024.
Time FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::FromCivil(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void SetASN1Time(ASN1_TIME* field, Time t) {
  // ASN1_TIME_set picks UTCTime for 1950..2049 and GeneralizedTime otherwise, as RFC 5280 asks.
  if (ASN1_TIME_set(field, static_cast<time_t>(t.Unix())) == nullptr) {
    throw OpenSSLError("setting certificate validity");
  }
}

// Empty values are skipped, so an empty common name leaves the subject without a CN entry.
// Position -1 with set 0 appends each value as a component of its own, which makes call order the
// order in the name.
void AddNameEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (v.empty()) continue;
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1) {
      throw OpenSSLError("building certificate subject");
    }
  }
}

// Encodes value into the certificate and leaves ownership with the caller. X509V3_ADD_DEFAULT
// refuses an extension that is already present, so each kind can be added once per certificate.
template <typename T>
void AddExtension(X509* x, int nid, T* value, bool critical, const char* what) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    throw OpenSSLError(std::string("adding ") + what);
  }
}

// The certificate must already have its public key set.
std::string PublicKeyId(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 of the subjectPublicKey bit string (RFC 5280 section 4.2.1.2, method 1).
  if (X509_pubkey_digest(cert, EVP_sha1(), md, &len) != 1) {
    throw OpenSSLError("computing key identifier");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

// The result owns the string; callers that hand it to an OpenSSL structure must release() it, or
// it would be freed twice.
std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> OctetString(std::string_view bytes) {
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> os(ASN1_OCTET_STRING_new());
  if (!os || ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size())) != 1) {
    throw OpenSSLError("allocating octet string");
  }
  return os;
}

// The range 0x21 to 0x7e leaves out space, control characters and DEL, and the unsigned type puts
// bytes from 0x80 up above it. An empty string passes, so the caller tests for that separately.
bool IsASCIIPrintableName(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// RFC 2253 order is the reverse of the stored one: a subject built as O, OU, CN prints with CN
// first.
std::string NameRFC2253(X509_NAME* name) {
  BioPtr bio = MemBio();
  // RFC 2253 escaping, but UTF-8 kept as it is rather than escaped byte by byte.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    throw OpenSSLError("printing name");
  }
  return BioText(bio.get());
}

// Null when the extension is absent or cannot be decoded; the callers then return an empty list.
std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> AltNames(X509* cert) {
  return std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
}

}  // namespace

// Returns the error rather than throwing it, so parsers can reuse its text under another code.
// Reading empties the queue, joining entries with "; ", so old entries do not leak into a later
// message.
Error OpenSSLError(std::string_view context) {
  std::string text(context);
  std::string detail;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  text += ": ";
  text += detail.empty() ? std::string("unknown OpenSSL failure") : detail;
  return Error::Internal(std::move(text));
}

// ---- keys ------------------------------------------------------------------------------------

PKeyPtr GenerateRSAKey(int bits) {
  // Also catches negative sizes, which would turn into huge values in the cast to size_t below.
  if (bits < 512)
    throw Error::InvalidArgument("RSA key size " + std::to_string(bits) + " too small");
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) throw OpenSSLError("generating RSA key");
  return key;
}

std::string PrivateKeyToPKCS1DER(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw Error::InvalidArgument("not an RSA key");
  // A null pointer tells i2d_PrivateKey to allocate the buffer itself.
  unsigned char* der = nullptr;
  // For RSA keys the type-specific encoding is PKCS #1 RSAPrivateKey.
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) throw OpenSSLError("encoding RSA key");
  // Ownership is taken before the string is built, so the buffer is freed even if that allocation
  // throws.
  std::unique_ptr<unsigned char, OpenSSLMemFree> owner(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

PKeyPtr ParsePKCS1DER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    // Used here for its text and to empty the error queue; the code changes because the fault lies
    // in the input.
    Error e = OpenSSLError("parsing PKCS #1 key");
    throw Error::InvalidArgument(e.message());
  }
  return key;
}

std::string PrivateKeyToPKCS1PEM(EVP_PKEY* key) {
  return DerToPEM("RSA PRIVATE KEY", PrivateKeyToPKCS1DER(key));
}

// Takes any key type OpenSSL can read, in PKCS #1 or PKCS #8 form; unlike PrivateKeyToPKCS1DER it
// does not insist on RSA.
PKeyPtr ParsePrivateKeyPEM(std::string_view pem) {
  BioPtr bio = ReadBio(pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    Error e = OpenSSLError("parsing private key PEM");
    throw Error::InvalidArgument(e.message());
  }
  return key;
}

int KeyBits(EVP_PKEY* key) { return EVP_PKEY_get_bits(key); }

// ---- encrypted key ---------------------------------------------------------------------------

std::string EncryptWithSecret(std::string_view plaintext, std::string_view secret) {
  const std::array<uint8_t, 32> key = Sha256(secret);
  return HexEncode(SealAES256GCM(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), plaintext));
}

std::string DecryptWithSecret(std::string_view hex_text, std::string_view secret) {
  std::optional<std::string> raw = HexDecode(hex_text);
  if (!raw) throw Error::InvalidArgument("encoding/hex: invalid byte in encrypted key");
  // Input shorter than a nonce cannot be a sealed message, so it is reported as malformed and not
  // as a failed decryption.
  if (raw->size() < kAESGCMNonceSize) throw Error::InvalidArgument("ciphertext too short");
  const std::array<uint8_t, 32> key = Sha256(secret);
  std::optional<std::string> plain =
      OpenAES256GCM(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), *raw);
  // A wrong secret and altered ciphertext look the same here, since both fail authentication.
  if (!plain) throw Error::FailedPrecondition("decrypting key: message authentication failed");
  // The explicit move is needed because *plain is not a local variable by name, and would
  // otherwise be copied.
  return std::move(*plain);
}

// ---- IP addresses ----------------------------------------------------------------------------

std::optional<std::string> ParseIP(std::string_view text) {
  // The longest textual IPv6 address has 45 characters, so the limit refuses no valid one.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0)
      return std::string(reinterpret_cast<char*>(buf) + 12, 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

// Accepts bytes of any length so that odd certificate contents can still be shown: anything but 4
// or 16 bytes becomes "?" followed by hex. Mapped addresses print in dotted form.
std::string FormatIP(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes.size() == 16 && std::memcmp(b, kMapped, 12) == 0) {
    b += 12;
    bytes = bytes.substr(12);
  }
  char out[64];
  if (bytes.size() == 4) {
    std::snprintf(out, sizeof(out), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
  }
  if (bytes.size() != 16) return "?" + HexEncode(bytes);
  uint16_t words[8];
  // Each group is big-endian: bytes 0x20 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Longest run of zero groups (the first one on a tie), compressed only when two or more.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // A strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0 and not shortened.
  if (best_len < 2) best = -1;
  std::string s;
  // For 2001:db8:0:0:0:0:0:1 the run starts at 2 and has length 5. After "2001:db8" the loop adds
  // "::", moves i to 6 and then 7, and appends "1" without another colon, giving "2001:db8::1".
  // Eight zero groups give "::".
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += best_len - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(out, sizeof(out), "%x", words[i]);
    s += out;
  }
  return s;
}

// ---- certificates ----------------------------------------------------------------------------

std::string RandomSerial128() { return RandomBytes(16); }

// Checks the spec before creating anything, then fills the fields, adds the extensions and signs.
// With both issuer arguments null the certificate is self-signed by subject_key. Inputs are
// borrowed, and a throw at any step frees what was built so far.
X509Ptr BuildCertificate(const CertSpec& spec, std::string_view serial, EVP_PKEY* subject_key,
                         X509* issuer, EVP_PKEY* issuer_key) {
  for (const std::string& dns : spec.dnsNames) {
    if (dns.empty() || !IsASCIIPrintableName(dns)) {
      throw Error::InvalidArgument("DNS name " + std::string("\"") + dns +
                                   "\" cannot be used in a certificate: it must be non-empty "
                                   "ASCII without spaces");
    }
  }
  for (const std::string& ip : spec.ipAddresses) {
    if (ip.size() != 4 && ip.size() != 16) throw Error::InvalidArgument("invalid IP address bytes");
  }
  // True when exactly one of the two is null: a name without its key, or a key without its name,
  // could not give a consistent signature.
  if ((issuer == nullptr) != (issuer_key == nullptr)) {
    throw Error::InvalidArgument("issuer certificate and key must be given together");
  }

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
    throw OpenSSLError("creating certificate");

  // The bytes are read as an unsigned big-endian number, so leading zero bytes vanish: 00 ff is
  // serial 255.
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                     static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    throw OpenSSLError("setting serial number");
  }

  X509_NAME* subject = X509_get_subject_name(x.get());
  AddNameEntries(subject, NID_organizationName, spec.organization);
  AddNameEntries(subject, NID_organizationalUnitName, spec.organizationalUnit);
  AddNameEntries(subject, NID_commonName, {spec.commonName});
  // Must follow the subject entries: a self-signed certificate copies its subject here, and later
  // additions would not reach the issuer field.
  if (X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : subject) != 1) {
    throw OpenSSLError("setting issuer");
  }
  SetASN1Time(X509_getm_notBefore(x.get()), spec.notBefore);
  SetASN1Time(X509_getm_notAfter(x.get()), spec.notAfter);
  if (X509_set_pubkey(x.get(), subject_key) != 1) throw OpenSSLError("setting public key");

  // Basic constraints, critical.
  std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(BASIC_CONSTRAINTS_new());
  if (!bc) throw OpenSSLError("allocating basic constraints");
  // DER encodes true as 0xFF.
  bc->ca = spec.isCA ? 0xFF : 0;
  // A negative pathLen leaves the limit out; 0 means the CA may sign end certificates but no
  // further CAs.
  if (spec.isCA && spec.pathLen >= 0) {
    // bc owns this integer from here on and frees it with itself.
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, spec.pathLen) != 1) {
      throw OpenSSLError("setting path length");
    }
  }
  AddExtension(x.get(), NID_basic_constraints, bc.get(), true, "basic constraints");

  // Key usage, critical.
  std::unique_ptr<ASN1_BIT_STRING, BitStringFree> ku(ASN1_BIT_STRING_new());
  if (!ku) throw OpenSSLError("allocating key usage");
  // Bit positions of the KeyUsage field as numbered in RFC 5280.
  const int kDigitalSignature = 0, kKeyEncipherment = 2, kKeyCertSign = 5, kCRLSign = 6;
  // A CA may sign certificates and revocation lists; other certificates get key encipherment
  // instead.
  std::vector<int> bits = spec.isCA ? std::vector<int>{kDigitalSignature, kKeyCertSign, kCRLSign}
                                    : std::vector<int>{kDigitalSignature, kKeyEncipherment};
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) throw OpenSSLError("setting key usage");
  }
  AddExtension(x.get(), NID_key_usage, ku.get(), true, "key usage");

  if (spec.clientAuth || spec.serverAuth) {
    std::unique_ptr<EXTENDED_KEY_USAGE, EKUFree> eku(sk_ASN1_OBJECT_new_null());
    if (!eku) throw OpenSSLError("allocating extended key usage");
    // 0 marks a usage that was not asked for and is skipped in the loop.
    for (int nid : {spec.serverAuth ? NID_server_auth : 0, spec.clientAuth ? NID_client_auth : 0}) {
      if (nid == 0) continue;
      ASN1_OBJECT* obj = OBJ_nid2obj(nid);
      if (obj == nullptr || sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) {
        throw OpenSSLError("setting extended key usage");
      }
    }
    AddExtension(x.get(), NID_ext_key_usage, eku.get(), false, "extended key usage");
  }

  // Subject key identifier, and the issuer's as authority key identifier.
  const std::string ski = PublicKeyId(x.get());
  auto ski_os = OctetString(ski);
  AddExtension(x.get(), NID_subject_key_identifier, ski_os.get(), false, "subject key identifier");
  if (issuer != nullptr) {
    // The issuer's own identifier is preferred, since chain building compares the two values and
    // the issuer's may have been derived another way. The hash is the fallback when it carries
    // none.
    const ASN1_OCTET_STRING* issuer_ski = X509_get0_subject_key_id(issuer);
    std::string aki =
        issuer_ski ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(issuer_ski)),
                                 ASN1_STRING_length(issuer_ski))
                   : PublicKeyId(issuer);
    std::unique_ptr<AUTHORITY_KEYID, AKIFree> akid(AUTHORITY_KEYID_new());
    if (!akid) throw OpenSSLError("allocating authority key identifier");
    // akid takes over the string and frees it.
    akid->keyid = OctetString(aki).release();
    AddExtension(x.get(), NID_authority_key_identifier, akid.get(), false,
                 "authority key identifier");
  }

  if (!spec.dnsNames.empty() || !spec.ipAddresses.empty()) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
    if (!names) throw OpenSSLError("allocating subject alternative names");
    for (const std::string& dns : spec.dnsNames) {
      std::unique_ptr<GENERAL_NAME, GeneralNameFree> gn(GENERAL_NAME_new());
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      // Until GENERAL_NAME_set0_value takes it over, ia5 has no owner, so the failure path frees
      // it by hand; freeing null is harmless.
      if (!gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
        ASN1_IA5STRING_free(ia5);
        throw OpenSSLError("adding DNS name");
      }
      GENERAL_NAME_set0_value(gn.get(), GEN_DNS, ia5);
      if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) throw OpenSSLError("adding DNS name");
      // Ownership passes to the stack only after a successful push; releasing earlier would leak
      // the name on failure.
      gn.release();
    }
    for (const std::string& ip : spec.ipAddresses) {
      std::unique_ptr<GENERAL_NAME, GeneralNameFree> gn(GENERAL_NAME_new());
      if (!gn) throw OpenSSLError("adding IP address");
      GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, OctetString(ip).release());
      if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) throw OpenSSLError("adding IP address");
      gn.release();
    }
    AddExtension(x.get(), NID_subject_alt_name, names.get(), false, "subject alternative names");
  }

  // Signing comes last because the signature covers all the fields and extensions; a change
  // afterwards would make it invalid.
  if (X509_sign(x.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) <= 0) {
    throw OpenSSLError("signing certificate");
  }
  return x;
}

std::string CertificateToPEM(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) throw OpenSSLError("encoding certificate");
  std::unique_ptr<unsigned char, OpenSSLMemFree> owner(der);
  return DerToPEM("CERTIFICATE",
                  std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
}

X509Ptr ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    Error e = OpenSSLError("x509");
    throw Error::InvalidArgument(e.message());
  }
  // d2i_X509 moves p past what it consumed, so anything short of the end means extra bytes after
  // the certificate.
  if (p != end) throw Error::InvalidArgument("x509: trailing data");
  return cert;
}

X509Ptr ParseCertificatePEM(std::string_view pem) {
  std::optional<PEMBlock> block = FirstPEMBlock(pem);
  if (!block) throw Error::InvalidArgument("no PEM block found");
  return ParseCertificateDER(block->der);
}

// Returns just the public key: names and extensions in the request are not passed on, so the
// caller decides what the certificate says. Form, key type and size are checked before the
// signature.
PKeyPtr CertificateRequestPublicKey(std::string_view pem, int min_rsa_bits) {
  std::optional<PEMBlock> block = FirstPEMBlock(pem);
  if (!block) throw Error::InvalidArgument("certificate request: no PEM block found");
  if (block->label != "CERTIFICATE REQUEST") {
    throw Error::InvalidArgument("certificate request: PEM block is " + block->label +
                                 ", not CERTIFICATE REQUEST");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(block->der.data());
  const unsigned char* p = data;
  std::unique_ptr<X509_REQ, ReqFree> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(block->der.size())));
  if (!req) {
    Error e = OpenSSLError("certificate request");
    throw Error::InvalidArgument(e.message());
  }
  if (p != data + block->der.size()) {
    throw Error::InvalidArgument("certificate request: trailing data");
  }
  PKeyPtr key(X509_REQ_get_pubkey(req.get()));
  if (!key) {
    // The message is our own, so the queue is cleared to keep these entries out of the next
    // OpenSSLError.
    ERR_clear_error();
    throw Error::InvalidArgument("certificate request: no usable public key");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw Error::InvalidArgument("certificate request: the key must be an RSA key");
  }
  if (EVP_PKEY_get_bits(key.get()) < min_rsa_bits) {
    throw Error::InvalidArgument("certificate request: RSA key of " +
                                 std::to_string(EVP_PKEY_get_bits(key.get())) + " bits, at least " +
                                 std::to_string(min_rsa_bits) + " needed");
  }
  // The request is signed with the key it carries, so a valid signature shows that the requester
  // holds the private half.
  if (X509_REQ_verify(req.get(), key.get()) != 1) {
    ERR_clear_error();
    throw Error::InvalidArgument("certificate request: signature does not verify");
  }
  return key;
}

// Serial bytes 01 00 give "256", where SerialHex gives "100".
std::string SerialDecimal(X509* cert) {
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) throw OpenSSLError("reading serial number");
  std::unique_ptr<char, OpenSSLMemFree> dec(BN_bn2dec(bn.get()));
  if (!dec) throw OpenSSLError("reading serial number");
  return dec.get();
}

// BN_bn2hex writes uppercase digits in pairs, so leading zeros are cut and the rest lowercased:
// "0A" becomes "a". Zero stays "0", and a minus sign is set aside first and put back at the end.
std::string SerialHex(X509* cert) {
  BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) throw OpenSSLError("reading serial number");
  std::unique_ptr<char, OpenSSLMemFree> hex(BN_bn2hex(bn.get()));
  if (!hex) throw OpenSSLError("reading serial number");
  std::string s = hex.get();
  bool negative = !s.empty() && s[0] == '-';
  std::string digits = negative ? s.substr(1) : s;
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  digits = AsciiLower(digits);
  return negative ? "-" + digits : digits;
}

Time NotBefore(X509* cert) { return FromASN1Time(X509_get0_notBefore(cert)); }
Time NotAfter(X509* cert) { return FromASN1Time(X509_get0_notAfter(cert)); }

// With several CN entries the last one wins, and without any the result is empty. The search
// resumes after idx, which is why it starts at -1.
std::string SubjectCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the certificate uses into UTF-8, in a new buffer that must be
  // freed.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) throw OpenSSLError("reading common name");
  std::unique_ptr<unsigned char, OpenSSLMemFree> owner(utf8);
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
}

std::string SubjectRFC2253(X509* cert) { return NameRFC2253(X509_get_subject_name(cert)); }
std::string IssuerRFC2253(X509* cert) { return NameRFC2253(X509_get_issuer_name(cert)); }

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  auto names = AltNames(cert);
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // The length is passed explicitly, as ASN.1 strings need not end in a zero byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::vector<std::string> IPAddresses(X509* cert) {
  std::vector<std::string> out;
  auto names = AltNames(cert);
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* s = gn->d.iPAddress;
    out.push_back(FormatIP(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                            static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  return out;
}

// An empty result means the certificate verified; otherwise it is the reason as text. No
// intermediates are supplied, so the chain has to be completed from root alone, and validity is
// judged at the current system time.
std::string VerifyAgainstRoot(X509* cert, X509* root) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The store takes its own reference to root, so the caller's pointer stays valid and is still
  // the caller's to free.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    throw OpenSSLError("preparing verification");
  }
  if (X509_verify_cert(ctx.get()) == 1) return "";
  ERR_clear_error();
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// ---- time ------------------------------------------------------------------------------------

Time AddYears(Time t, int years) {
  CivilTime c = t.Civil();
  int64_t year = c.year + years;
  int month = c.month, day = c.day;
  // 29 February 2024 plus one year becomes 1 March 2025, while plus four years stays 29 February
  // 2028. Other dates keep their month, day and time of day.
  if (month == 2 && day == 29 && !IsLeapYear(year)) {
    month = 3;
    day = 1;
  }
  return Time::FromCivil(year, month, day, c.hour, c.minute, c.second, c.nanosecond);
}

std::string FormatDateTimeUTC(Time t) {
  CivilTime c = t.Civil();
  char buf[64];
  // The cast matches %lld on platforms where int64_t is not long long. Zero padding gives fixed
  // widths, as in "2024-02-09 07:05:00 UTC".
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d %02d:%02d:%02d UTC",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string FormatDate(Time t) {
  CivilTime c = t.Civil();
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

}  // namespace dovretan::ca
