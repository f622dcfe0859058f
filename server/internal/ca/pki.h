// X.509 and key handling on OpenSSL 3 for the internal certificate authority: RAII owners,
// RSA keys in PKCS #1 form, certificate building and signing, PEM text, the encrypted form of
// the stored root key, IP-address text and certificate inspection.
//
// Every function is thread-safe (OpenSSL 3 needs no global locking) and reports failures as
// dovretan::Error, translating OpenSSL's error queue into the text at this boundary.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace dovretan::ca {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Builds an Error of code kInternal with the text "<context>: <OpenSSL's queued errors>" and
// clears OpenSSL's error queue of this thread.
Error OpenSSLError(std::string_view context);

// ---- keys ----------------------------------------------------------------------------------

// A fresh RSA key of the given size (at least 512 bits). Throws Internal on failure.
PKeyPtr GenerateRSAKey(int bits);
// The RSA private key in PKCS #1 DER form (RSAPrivateKey).
std::string PrivateKeyToPKCS1DER(EVP_PKEY* key);
// Parses PKCS #1 DER. Throws InvalidArgument on malformed input.
PKeyPtr ParsePKCS1DER(std::string_view der);
// The RSA private key as one PEM block of type "RSA PRIVATE KEY".
std::string PrivateKeyToPKCS1PEM(EVP_PKEY* key);
// Parses the first private-key PEM block (PKCS #1 or PKCS #8). Throws InvalidArgument.
PKeyPtr ParsePrivateKeyPEM(std::string_view pem);
// Key size in bits.
int KeyBits(EVP_PKEY* key);

// ---- the stored form of the root key -------------------------------------------------------

// Encrypts plaintext with AES-256-GCM under SHA-256(secret) with a fresh 12-byte nonce and
// returns lowercase hex of nonce || ciphertext || 16-byte tag.
std::string EncryptWithSecret(std::string_view plaintext, std::string_view secret);
// Reverses EncryptWithSecret. Throws InvalidArgument "ciphertext too short" when the decoded
// text is shorter than the nonce or not hex, and FailedPrecondition "decrypting key: ..." when
// authentication fails (wrong secret or altered text).
std::string DecryptWithSecret(std::string_view hex_text, std::string_view secret);

// ---- IP addresses --------------------------------------------------------------------------

// Parses an IPv4 or IPv6 literal (no zone, no brackets) into its 4- or 16-byte form; an
// IPv4-mapped IPv6 address becomes its 4-byte form, so two spellings of one address are equal.
// nullopt when text is not an IP literal.
std::optional<std::string> ParseIP(std::string_view text);
// Canonical text of 4- or 16-byte address bytes: dotted decimal for IPv4 (and IPv4-mapped
// IPv6); RFC 5952 text for IPv6 ("2001:db8::1", lowercase, longest zero run of two or more
// groups compressed). Other lengths give "?" followed by hex.
std::string FormatIP(std::string_view bytes);

// ---- certificates --------------------------------------------------------------------------

// What goes into one certificate. Empty name attributes are left out.
struct CertSpec {
  std::string commonName;
  std::vector<std::string> organization;
  std::vector<std::string> organizationalUnit;
  Time notBefore;
  Time notAfter;
  bool isCA = false;
  int pathLen = -1;                      // with isCA: the path length limit; -1 for none
  bool clientAuth = false;               // extended key usage client authentication
  bool serverAuth = false;               // extended key usage server authentication
  std::vector<std::string> dnsNames;     // subject alternative names; must be non-empty ASCII
  std::vector<std::string> ipAddresses;  // 4- or 16-byte forms (ParseIP)
};

// A 128-bit serial number drawn uniformly from [0, 2^128) with a secure random source, as
// its 16 big-endian bytes.
std::string RandomSerial128();

// Builds and signs (SHA-256 with RSA) a version 3 certificate for subject_key with the given
// serial (big-endian bytes). issuer/issuer_key null means self-signed. Adds a subject key
// identifier always and an authority key identifier (the issuer's subject key identifier)
// when issued by another certificate. Key usage: CA certificates get digital signature,
// certificate signing and CRL signing; others digital signature and key encipherment.
// Throws InvalidArgument for an unusable name (empty or non-ASCII DNS name, bad IP bytes),
// Internal when OpenSSL fails.
X509Ptr BuildCertificate(const CertSpec& spec, std::string_view serial, EVP_PKEY* subject_key,
                         X509* issuer, EVP_PKEY* issuer_key);

// One PEM block of type CERTIFICATE.
std::string CertificateToPEM(X509* cert);
// Parses the first PEM block as a certificate. Throws InvalidArgument "no PEM block found" or
// the parse failure of ParseCertificateDER.
X509Ptr ParseCertificatePEM(std::string_view pem);
// Parses DER certificate bytes; trailing bytes are refused. Throws InvalidArgument with
// OpenSSL's reason.
X509Ptr ParseCertificateDER(std::string_view der);

// Certificate facts.
std::string SerialDecimal(X509* cert);
std::string SerialHex(X509* cert);  // lowercase, no leading zeros ("0" for zero)
Time NotBefore(X509* cert);
Time NotAfter(X509* cert);
// The last common-name attribute of the subject (empty when none).
std::string SubjectCommonName(X509* cert);
// Distinguished names in RFC 2253 text ("CN=x,OU=y,O=z").
std::string SubjectRFC2253(X509* cert);
std::string IssuerRFC2253(X509* cert);
// Subject alternative names in certificate order.
std::vector<std::string> DNSNames(X509* cert);
std::vector<std::string> IPAddresses(X509* cert);  // canonical texts (FormatIP)

// The public key of a PKCS #10 certificate request: the first PEM block of pem must be of type
// "CERTIFICATE REQUEST" and hold a request whose signature its own key verifies (the requester
// holds the private key), with an RSA key of at least min_rsa_bits. The request's subject and
// extensions are not looked at: the signer decides what the certificate names. Throws
// InvalidArgument naming what is wrong.
PKeyPtr CertificateRequestPublicKey(std::string_view pem, int min_rsa_bits);

// Verifies cert against root as the only trust anchor (chain, signature, validity at now).
// Returns the empty text on success, else OpenSSL's verification failure text.
std::string VerifyAgainstRoot(X509* cert, X509* root);

// ---- time ----------------------------------------------------------------------------------

// t plus the given calendar years, keeping month, day and time of day; February 29 in a year
// without it becomes March 1 (as calendar arithmetic normalises).
Time AddYears(Time t, int years);
// "2006-01-02 15:04:05 UTC" (seconds precision, UTC).
std::string FormatDateTimeUTC(Time t);
// "2006-01-02".
std::string FormatDate(Time t);

}  // namespace dovretan::ca
