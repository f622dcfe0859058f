#include "server/internal/cli/cert_commands.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "common/ascii.h"
#include "common/context.h"
#include "common/error.h"
#include "common/file.h"
#include "common/gofmt.h"
#include "common/pem.h"
#include "common/strings.h"
#include "server/internal/ca/pki.h"
#include "server/internal/ca/service.h"
#include "server/internal/store/backend/backend.h"

namespace dovretan::cli {
namespace {

constexpr const char* kUsage =
    "Usage: dovretan-server cert <init|show|renew> [--san dns:HOST | --san ip:ADDR ...]";
constexpr const char* kServerCommonName = "dovretan-server";

// Go's net.SplitHostPort: the host of "host:port" or "[host]:port"; nullopt on malformed text.
std::optional<std::string> SplitHostPortHost(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;  // missing ']'
    if (end + 1 == hp.size()) return std::nullopt;           // missing port
    if (end + 1 != i) return std::nullopt;                   // too many colons or missing port
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Reads a whole file; throws Error "open <path>: <reason>" like the other tools' messages.
std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ErrnoError("open " + path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw ErrnoError("read " + path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Mode for a public file: the existing file's permission bits, or 0644 for a new file.
mode_t PublicFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

// The cert subcommands work on the configured back-end, the embedded file or MongoDB.
bool ValidBackend(const config::Config& cfg, std::ostream& err) {
  if (store::backend::KindOf(cfg) != store::backend::Kind::kUnknown) return true;
  err << "Error: unknown storage backend " << GoQuote(cfg.storage.backend) << "\n";
  return false;
}

// The store and the CA service on it, for init and renew.
struct OpenedCA {
  std::unique_ptr<store::DataStore> store;
  std::unique_ptr<ca::Service> service;
};

OpenedCA OpenCA(const config::Config& cfg) {
  OpenedCA opened;
  try {
    opened.store = store::backend::Open(cfg);
  } catch (const Error& e) {
    if (store::backend::KindOf(cfg) == store::backend::Kind::kMongoDB) {
      throw Error(e.code(), std::string("opening the MongoDB store: ") + e.what());
    }
    throw Error(e.code(), "opening bolt at " + cfg.storage.boltPath + ": " + e.what() +
                              " (is the server running? cert subcommands need exclusive DB "
                              "access — stop the service first)");
  }
  if (cfg.ca.serverSecret.empty()) {
    opened.store.reset();
    throw Error::FailedPrecondition(
        "ca.serverSecret is empty in config — set it in /etc/dovretan/config.yaml first");
  }
  ca::Subject subject;
  subject.commonName = cfg.ca.subject.CN.empty() ? "Dovretan Internal CA" : cfg.ca.subject.CN;
  subject.organization = {cfg.ca.subject.O.empty() ? "Dovretan" : cfg.ca.subject.O};
  subject.organizationalUnit = {cfg.ca.subject.OU};
  opened.service =
      ca::NewService(*opened.store, cfg.ca.serverSecret, static_cast<int>(cfg.ca.keySize),
                     static_cast<int>(cfg.ca.validityYears), std::move(subject));
  return opened;
}

// Reads and parses the certificate file for show and renew. On failure writes the command's
// own error lines and returns null.
struct CertMessages {
  std::function<void(std::ostream&, const std::string& path, const Error&)> read_failed;
  std::string parse_prefix;
};

ca::X509Ptr LoadCertFile(const std::string& path, const CertMessages& msgs, std::ostream& err) {
  std::string data;
  try {
    data = ReadFile(path);
  } catch (const Error& e) {
    msgs.read_failed(err, path, e);
    return nullptr;
  }
  std::optional<PEMBlock> block = FirstPEMBlock(data);
  if (!block) {
    err << "Error: " << path << " is not valid PEM\n";
    return nullptr;
  }
  try {
    return ca::ParseCertificateDER(block->der);
  } catch (const Error& e) {
    err << "Error: " << msgs.parse_prefix << ": " << e.what() << "\n";
    return nullptr;
  }
}

std::vector<std::string> ToVector(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

void SANSet::AddIPOrDNS(const std::string& host) {
  if (std::optional<std::string> ip = ca::ParseIP(host)) {
    ips.insert(ca::FormatIP(*ip));
  } else {
    dns.insert(host);
  }
}

std::vector<std::string> ParseSANFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--san" && i + 1 < args.size()) {
      out.push_back(args[i + 1]);
      ++i;
    }
  }
  return out;
}

std::string HostFromURLish(std::string_view text) {
  const std::string s(TrimSpace(text));
  if (s.empty()) return "";
  if (s.find("://") != std::string::npos) {
    auto u = boost::urls::parse_uri(s);
    if (u.has_value() && u->has_authority()) {
      std::string host = u->host_address();
      if (!host.empty()) return host;
    }
  }
  if (std::optional<std::string> host = SplitHostPortHost(s)) return *host;
  return s;
}

SANSet AutoDetectSANs() {
  SANSet sans;
  sans.dns.insert("localhost");
  sans.dns.insert("dovretan-server");
  sans.dns.insert("pelistrand-server");
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') sans.dns.insert(host);
  sans.ips.insert("127.0.0.1");
  sans.ips.insert("::1");

  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return sans;
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(ifa, ::freeifaddrs);
  for (struct ifaddrs* p = ifa; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr) continue;
    std::string bytes;
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      bytes.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      bytes.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    } else {
      continue;
    }
    // Canonical form first, so IPv4-mapped addresses are judged as IPv4.
    std::optional<std::string> ip = ca::ParseIP(ca::FormatIP(bytes));
    if (!ip) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(ip->data());
    bool skip = false;
    if (ip->size() == 4) {
      skip = b[0] == 127 ||                            // loopback
             (b[0] == 169 && b[1] == 254) ||           // link-local unicast
             (b[0] == 224 && b[1] == 0 && b[2] == 0);  // link-local multicast
    } else {
      static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      skip = std::memcmp(b, kLoopback, 16) == 0 ||       // loopback
             (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // link-local unicast
             (b[0] == 0xff && (b[1] & 0x0f) == 0x02);    // link-local multicast
    }
    if (!skip) sans.ips.insert(ca::FormatIP(*ip));
  }
  return sans;
}

std::string CACertPathFor(const std::string& cert_path) {
  return (std::filesystem::path(ParentDir(cert_path)) / "ca.crt").string();
}

void WriteCertKey(const std::string& cert_path, const std::string& key_path,
                  std::string_view cert_pem, std::string_view key_pem) {
  MakeDirs(ParentDir(cert_path));
  MakeDirs(ParentDir(key_path));
  WriteFileAtomic(cert_path, cert_pem, PublicFileMode(cert_path));
  WriteFileAtomic(key_path, key_pem, 0600);
}

namespace {

// Opens the store and the CA service into opened and loads or creates the root. On failure
// writes "Error: ..." ("Error: <what>: ..." when the root fails) and returns nullopt.
std::optional<ca::RootCA> OpenRoot(const config::Config& cfg, const Context& ctx, OpenedCA& opened,
                                   std::string_view what, std::ostream& err) {
  try {
    opened = OpenCA(cfg);
  } catch (const Error& e) {
    err << "Error: " << e.what() << "\n";
    return std::nullopt;
  }
  try {
    return opened.service->EnsureRootCA(ctx);
  } catch (const Error& e) {
    err << "Error: " << what << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

// Writes the issued certificate and key and, beside the certificate, the root's certificate as
// ca.crt (kept in step with the root that signed it). On failure writes "Error: writing cert
// files: ..." and returns false.
bool WriteIssued(const config::Config& cfg, const ca::IssuedCert& issued, const ca::RootCA& root,
                 std::ostream& err) {
  try {
    WriteCertKey(cfg.grpc.certFile, cfg.grpc.keyFile, issued.certPEM, issued.keyPEM);
    const std::string ca_path = CACertPathFor(cfg.grpc.certFile);
    WriteFileAtomic(ca_path, ca::CertificateToPEM(root.certificate.get()), PublicFileMode(ca_path));
  } catch (const Error& e) {
    err << "Error: writing cert files: " << e.what() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int CertInit(const config::Config& cfg, const std::vector<std::string>& san_values,
             std::ostream& out, std::ostream& err) {
  if (!ValidBackend(cfg, err)) return 1;
  SANSet sans = AutoDetectSANs();
  for (const std::string* url : {&cfg.externalUrl, &cfg.grpc.externalUrl}) {
    std::string host = HostFromURLish(*url);
    if (!host.empty()) sans.AddIPOrDNS(host);
  }
  for (const std::string& value : san_values) {
    size_t colon = value.find(':');
    if (colon == std::string::npos) {
      err << "Error: invalid --san value " << GoQuote(value) << ". Expected dns:HOST or ip:ADDR\n";
      return 1;
    }
    const std::string kind = value.substr(0, colon);
    const std::string v(TrimSpace(std::string_view(value).substr(colon + 1)));
    const std::string lkind = AsciiLower(kind);
    if (lkind == "ip") {
      std::optional<std::string> ip = ca::ParseIP(v);
      if (!ip) {
        err << "Error: invalid IP " << GoQuote(v) << " in --san\n";
        return 1;
      }
      sans.ips.insert(ca::FormatIP(*ip));
    } else if (lkind == "dns") {
      sans.dns.insert(v);
    } else {
      err << "Error: --san kind must be 'dns' or 'ip', got " << GoQuote(kind) << "\n";
      return 1;
    }
  }
  const std::vector<std::string> dns = ToVector(sans.dns);
  const std::vector<std::string> ips = ToVector(sans.ips);

  const Context ctx = Context::Background();
  OpenedCA opened;
  std::optional<ca::RootCA> root = OpenRoot(cfg, ctx, opened, "ensuring root CA", err);
  if (!root) return 1;
  out << "Internal CA: " << ca::SubjectCommonName(root->certificate.get()) << " (expires "
      << ca::FormatDate(ca::NotAfter(root->certificate.get())) << ")\n";

  ca::IssuedCert issued;
  try {
    issued = opened.service->IssueServerCert(ctx, kServerCommonName, dns, ips, 0);
  } catch (const Error& e) {
    err << "Error: issuing server cert: " << e.what() << "\n";
    return 1;
  }
  if (!WriteIssued(cfg, issued, *root, err)) return 1;
  const std::string ca_path = CACertPathFor(cfg.grpc.certFile);
  out << "Wrote cert: " << cfg.grpc.certFile << "\n";
  out << "Wrote key:  " << cfg.grpc.keyFile << "\n";
  out << "Wrote CA:   " << ca_path << "\n";
  out << "\nSANs:\n";
  out << "  DNS: " << Join(dns, ", ") << "\n";
  out << "  IP:  " << Join(ips, ", ") << "\n";
  opened.service.reset();
  opened.store.reset();
  return 0;
}

int CertShow(const config::Config& cfg, std::ostream& out, std::ostream& err) {
  const std::string& path = cfg.grpc.certFile;
  CertMessages msgs{[](std::ostream& e, const std::string& p, const Error& cause) {
                      e << "Error: reading " << p << ": " << cause.what() << "\n";
                    },
                    "parsing cert"};
  ca::X509Ptr cert = LoadCertFile(path, msgs, err);
  if (!cert) return 1;
  try {
    std::ostringstream text;
    text << "File:       " << path << "\n";
    text << "Subject:    " << ca::SubjectRFC2253(cert.get()) << "\n";
    text << "Issuer:     " << ca::IssuerRFC2253(cert.get()) << "\n";
    text << "Serial:     " << ca::SerialHex(cert.get()) << "\n";
    text << "Not Before: " << ca::FormatDateTimeUTC(ca::NotBefore(cert.get())) << "\n";
    text << "Not After:  " << ca::FormatDateTimeUTC(ca::NotAfter(cert.get())) << "\n";
    text << "\nSANs:\n";
    const std::vector<std::string> dns = ca::DNSNames(cert.get());
    const std::vector<std::string> ips = ca::IPAddresses(cert.get());
    if (!dns.empty()) text << "  DNS: " << Join(dns, ", ") << "\n";
    if (!ips.empty()) text << "  IP:  " << Join(ips, ", ") << "\n";
    out << text.str();
  } catch (const Error& e) {
    err << "Error: parsing cert: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int CertRenew(const config::Config& cfg, std::ostream& out, std::ostream& err) {
  CertMessages msgs{[](std::ostream& e, const std::string& p, const Error& cause) {
                      e << "Error: cannot read existing cert at " << p << ": " << cause.what()
                        << "\n"
                        << "Hint: use 'dovretan-server cert init' to generate a fresh cert.\n";
                    },
                    "parsing existing cert"};
  ca::X509Ptr existing = LoadCertFile(cfg.grpc.certFile, msgs, err);
  if (!existing) return 1;
  std::string common_name;
  std::vector<std::string> dns, ips;
  try {
    common_name = ca::SubjectCommonName(existing.get());
    dns = ca::DNSNames(existing.get());
    ips = ca::IPAddresses(existing.get());
  } catch (const Error& e) {
    err << "Error: parsing existing cert: " << e.what() << "\n";
    return 1;
  }
  if (!ValidBackend(cfg, err)) return 1;

  const Context ctx = Context::Background();
  OpenedCA opened;
  std::optional<ca::RootCA> root = OpenRoot(cfg, ctx, opened, "loading CA", err);
  if (!root) return 1;
  ca::IssuedCert issued;
  try {
    issued = opened.service->IssueServerCert(ctx, common_name, dns, ips, 0);
  } catch (const Error& e) {
    err << "Error: re-issuing cert: " << e.what() << "\n";
    return 1;
  }
  if (!WriteIssued(cfg, issued, *root, err)) return 1;
  std::string expiry = "<unknown>";
  try {
    expiry = ca::FormatDateTimeUTC(ca::NotAfter(ca::ParseCertificatePEM(issued.certPEM).get()));
  } catch (const Error&) {
  }
  out << "Renewed cert with " << dns.size() << " DNS SAN(s) and " << ips.size() << " IP SAN(s).\n";
  out << "New expiry: " << expiry << "\n";
  opened.service.reset();
  opened.store.reset();
  return 0;
}

int RunCert(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return 1;
  }
  const std::string& sub = args[0];
  if (sub == "init") {
    return CertInit(cfg, ParseSANFlags(std::vector<std::string>(args.begin() + 1, args.end())), out,
                    err);
  }
  if (sub == "show") return CertShow(cfg, out, err);
  if (sub == "renew") return CertRenew(cfg, out, err);
  err << "Unknown cert subcommand: " << sub << "\n";
  return 1;
}

}  // namespace dovretan::cli
