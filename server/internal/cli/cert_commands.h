// The certificate maintenance commands of dovretan-server: "cert init", "cert show" and
// "cert renew".
//
// init and renew work offline on the embedded store file (which allows one process at a time,
// so the server must be stopped) and on the certificate files named by grpc.certFile and
// grpc.keyFile; show only reads the certificate file. Results go to out, errors to err; each
// function returns the process exit status (0 success, 1 any error). Not meant to run
// concurrently with itself.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/config/config.h"

namespace dovretan::cli {

// Dispatches "cert ...": args are the arguments after "cert" (args[0] is the subcommand).
// No subcommand prints the cert usage line, an unknown one "Unknown cert subcommand: <word>";
// both return 1.
int RunCert(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// Creates the root CA when the store has none, issues a new server certificate for the
// detected, configured and given names, and writes certificate, key (mode 0600) and the root
// certificate as "ca.crt" beside the certificate. sans are the "--san" values in order.
int CertInit(const config::Config& cfg, const std::vector<std::string>& sans, std::ostream& out,
             std::ostream& err);

// Prints subject, issuer, serial, validity and names of the certificate file.
int CertShow(const config::Config& cfg, std::ostream& out, std::ostream& err);

// Re-issues the server certificate with the existing certificate's common name and names.
int CertRenew(const config::Config& cfg, std::ostream& out, std::ostream& err);

// The values of "--san VALUE" pairs in args (the arguments after "init"), in order; a final
// "--san" without value and every other argument are ignored.
std::vector<std::string> ParseSANFlags(const std::vector<std::string>& args);

// The host of a URL ("https://gw.example.test:8443/x" -> "gw.example.test"), of a host:port
// text ("[::1]:80" -> "::1"), or the trimmed text itself when it is neither.
std::string HostFromURLish(std::string_view text);

// Names of a server certificate: DNS names compared exactly, IP addresses keyed by canonical
// text (two spellings of one address collapse). Both iterate in byte-wise order.
struct SANSet {
  std::set<std::string> dns;
  std::set<std::string> ips;  // canonical texts

  void AddIPOrDNS(const std::string& host);  // an IP literal goes to ips, anything else to dns
};

// "localhost", "dovretan-server", "pelistrand-server", the host name; 127.0.0.1, ::1 and every
// interface address that is not loopback or link-local.
SANSet AutoDetectSANs();

// Writes the two files, creating missing parent directories (0755). Each file is written to a
// temporary file in its directory and renamed over the old one; the certificate gets mode 0644
// (or keeps the old file's mode), the key always 0600. Throws dovretan::Error on the first
// failure; later files are not written.
void WriteCertKey(const std::string& cert_path, const std::string& key_path,
                  std::string_view cert_pem, std::string_view key_pem);

// Path of the CA certificate written beside the server certificate: <dir of cert>/ca.crt.
std::string CACertPathFor(const std::string& cert_path);

}  // namespace dovretan::cli
