/*
 * Renews the agent's client certificate over a gRPC call authenticated with the current one, and
 * swaps the new key, certificate and possibly CA into place on disk. A background thread checks
 * the certificate at an interval; when it is due, a fresh key and request are made, the answer is
 * checked, and temporary files are written and renamed, key first. Recovery relies on that order
 * to tell how far an interrupted run came. One mutex, mu_, guards the files, and task_mu_ guards
 * stopping and the call in flight. A separate thread merges delayed reconnect requests into a
 * single callback.
 */
#include "agent/internal/renewal/renewal.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "agent/internal/client/client.h"
#include "agent/internal/logging/logging.h"
#include "common/error.h"
#include "common/pem.h"
#include "server/internal/proto/agent.grpc.pb.h"

namespace dovretan::agent::renewal {

namespace agentpb = ::pelistrand::agent::v1;

namespace {

using logging::Log;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// The suffix of the temporary files a replacement writes beside each target.
constexpr const char* kPendingSuffix = ".renew";

// OpenSSL's queued reasons as one text (the queue is emptied).
std::string OpenSSLReason() {
  std::string out;
  // The queue belongs to the calling thread and is read oldest first. Functions here that expect
  // failures clear it, so that their leftovers do not show up in a later text.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The BIO reads from text's own memory without copying it, so text must outlive the result.
BioPtr ReadBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the bytes are copied before the caller frees it.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Throws if the file cannot be opened. An empty file gives "", which FirstCertificate then reports
// as having no PEM block.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError("open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a symbolic link counts as existing even if its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The first PEM block of text as a certificate; "no PEM block" when there is none.
X509Ptr FirstCertificate(const std::string& text) {
  const std::optional<PEMBlock> block = FirstPEMBlock(text);
  if (!block) throw Error::InvalidArgument("no PEM block");
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and not the
  // block's own pointer. The block's type is not looked at: a key in first place fails in the
  // parser.
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (cert == nullptr) throw Error::InvalidArgument("x509: " + OpenSSLReason());
  return X509Ptr(cert, &X509_free);
}

// Every certificate of a PEM text (blocks of other types and broken ones are skipped).
std::vector<X509Ptr> AllCertificates(const std::string& text) {
  std::vector<X509Ptr> out;
  BioPtr bio = ReadBio(text);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(c, &X509_free);
  }
  // The null that ends the loop leaves an error queued even at an ordinary end of text; without
  // this it would turn up in the next OpenSSLReason.
  ERR_clear_error();
  return out;
}

Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw Error::InvalidArgument("x509: unreadable validity");
  // A tm counts years from 1900 and months from 0: March 2026 arrives as 126 and 2.
  return Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

// The serial number as lowercase hexadecimal without leading zeros.
std::string SerialHex(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return "";
  std::string s(hex);
  OPENSSL_free(hex);
  // BN_bn2hex writes uppercase and whole bytes, so a serial of 0x0A1F comes as "0A1F" and leaves
  // as "a1f". A zero serial has no other digit to find and becomes "0".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // The -1 starts the search before the first entry, so the first common name is taken if there
  // are several.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  // Built from the stored length, so a zero byte inside the name does not cut it short in
  // comparisons.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                     static_cast<size_t>(ASN1_STRING_length(v)));
}

// Whether cert chains to one of the certificates of ca_pem, for client authentication.
bool Verifies(X509* cert, const std::string& ca_pem) {
  const auto roots = AllCertificates(ca_pem);
  if (roots.empty()) return false;
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  StoreCtxPtr ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // A failed verification is an ordinary answer here, so its reasons are not left in the queue.
  ERR_clear_error();
  return ok;
}

// An unreadable key gives false, just like a key that belongs to another certificate.
bool KeyMatches(X509* cert, const std::string& key_pem) {
  BioPtr bio = ReadBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  const bool ok = key && X509_check_private_key(cert, key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// A new RSA key and a certificate request for it naming the agent, both PEM.
std::pair<std::string, std::string> NewKeyAndRequest(const std::string& agent_id, int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) throw Error::Internal("generating key: " + OpenSSLReason());
  ReqPtr req(X509_REQ_new(), &X509_REQ_free);
  // Version 0 is how the encoding writes version 1 of a request. Signing comes last because the
  // signature covers the name and the public key; X509_REQ_sign returns the signature's size,
  // hence the test for <= 0. OpenSSL refuses a common name over 64 characters, so a longer agent
  // id ends in the error below.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(
          X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(agent_id.c_str()), -1, -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    throw Error::Internal("making certificate request: " + OpenSSLReason());
  }
  BioPtr key_out(BIO_new(BIO_s_mem()), &BIO_free);
  BioPtr req_out(BIO_new(BIO_s_mem()), &BIO_free);
  // The traditional form is the "RSA PRIVATE KEY" block. No cipher is given, so the text is
  // unencrypted and its protection on disk is the file mode.
  if (PEM_write_bio_PrivateKey_traditional(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_X509_REQ(req_out.get(), req.get()) != 1) {
    throw Error::Internal("encoding key: " + OpenSSLReason());
  }
  return {BioText(key_out.get()), BioText(req_out.get())};
}

// The mode a replacement of path gets: the replaced file's, else fallback.
mode_t ModeFor(const std::string& path, mode_t fallback) {
  struct stat st {};
  // st_mode also holds the file type; the mask keeps the permission bits, so 0100640 becomes 0640.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : fallback;
}

// "/etc/agent/a.pem" gives "/etc/agent", "/a.pem" gives "/", and "a.pem" gives ".".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes data to path (created or truncated, never through a link) with exactly mode, and
// flushes it to disk.
void WriteSynced(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw ErrnoError("open " + path, errno);
  auto fail = [&](const char* op) {
    // close and unlink may change errno, so the reason is saved before the half-written file is
    // removed.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw ErrnoError(std::string(op) + " " + path, err);
  };
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again, before any data is written.
  if (::fchmod(fd, mode) != 0) fail("chmod");
  // write may take only part of the data; the loop goes on from there, and repeats a call that a
  // signal interrupted.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("sync");
  // Some file systems report a failed write only at close, so the file is given up then as well.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw ErrnoError("close " + path, err);
  }
}

// Renames from over to and flushes the directory entry.
void Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw ErrnoError("rename " + to, errno);
  // The rename has already happened here, so a directory that cannot be opened or flushed is not
  // reported as a failure.
  const int dir = ::open(DirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The result is ignored; the file is often not there.
void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// A gRPC status as the renewal's error text.
Error CallError(const ::grpc::Status& s) {
  // In the order of gRPC's status codes, 0 to 16, so that the code serves as the index: 14 gives
  // "Unavailable".
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int code = static_cast<int>(s.error_code());
  const std::string text = std::string("rpc error: code = ") +
                           (code >= 0 && code <= 16 ? kNames[code] : "Unknown") +
                           " desc = " + s.error_message();
  switch (s.error_code()) {
    // Codes that mean the call did not get through or was cut off, including the cancellation by
    // Stop, become Unavailable. The others become FailedPrecondition.
    case ::grpc::StatusCode::UNAVAILABLE:
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
    case ::grpc::StatusCode::CANCELLED:
      return Error::Unavailable("renewal request failed: " + text);
    default:
      return Error::FailedPrecondition("renewal failed: " + text);
  }
}

}  // namespace

bool RenewalDue(Time not_before, Time not_after, Time now) {
  using Seconds = std::chrono::duration<double>;
  const double lifetime = std::chrono::duration_cast<Seconds>(not_after - not_before).count();
  const double passed = std::chrono::duration_cast<Seconds>(now - not_before).count();
  // A certificate whose end is not after its start counts as due, which also keeps the division
  // below from dividing by zero.
  if (lifetime <= 0) return true;
  // A 90-day certificate looked at after 45 days gives 0.5. Before not_before the fraction is
  // negative, after not_after it is above 1.
  return passed / lifetime >= kRenewalFraction;
}

// Throws if the file cannot be read or holds no certificate. The remaining time is negative once
// the certificate has expired.
CertificateCheck NeedsRenewal(const std::string& path, Time now) {
  const X509Ptr cert = FirstCertificate(ReadWhole(path));
  const Time not_before = FromASN1(X509_get0_notBefore(cert.get()));
  const Time not_after = FromASN1(X509_get0_notAfter(cert.get()));
  return {RenewalDue(not_before, not_after, now), not_after - now};
}

std::string RoundedHours(Duration d) {
  const auto hour = std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count();
  const auto n = d.count();
  // Halves away from zero, as Go's Duration.Round.
  const auto whole = n / hour;
  // The remainder takes the sign of the dividend, so at most one of the two corrections applies.
  // 90 minutes leave 30, twice that reaches an hour, and the result is 2h; 89 minutes leave 29 and
  // stay at 1h; -90 minutes go to -2h.
  const auto rest = n % hour;
  auto rounded = whole;
  if (rest * 2 >= hour) ++rounded;
  if (rest * 2 <= -hour) --rounded;
  return FormatDuration(std::chrono::hours(rounded));
}

// Works out from the leftover files how far RenewCertificate came. It writes the temporary
// certificate, then the key, then the CA, and renames key, certificate and CA in that order. This
// has to run while no renewal is under way, as it takes no lock and would remove the files of a
// live one.
void RecoverInterruptedRenewal(const config::Config& cfg) {
  const std::string& cert = cfg.certificates.clientCertPath;
  const std::string& key = cfg.certificates.clientKeyPath;
  const std::string& ca = cfg.certificates.caCertPath;
  const std::string cert_tmp = cert + kPendingSuffix;
  const std::string key_tmp = key + kPendingSuffix;
  const std::string ca_tmp = ca + kPendingSuffix;
  try {
    if (Exists(key_tmp)) {
      // Stopped before the key was replaced: the old pair is whole.
      RemoveQuietly(key_tmp);
      RemoveQuietly(cert_tmp);
      RemoveQuietly(ca_tmp);
      Log("Removed the files of an interrupted certificate renewal");
      return;
    }
    if (Exists(cert_tmp)) {
      X509Ptr pending = FirstCertificate(ReadWhole(cert_tmp));
      // With no pending key, a pending certificate means a stop either before the key file was
      // begun or after the key was renamed. If the key in place fits the pending certificate, it
      // was the latter, and only the certificate's rename is outstanding.
      if (KeyMatches(pending.get(), ReadWhole(key))) {
        Replace(cert_tmp, cert);
        Log("Completed an interrupted certificate renewal");
      } else {
        RemoveQuietly(cert_tmp);
        Log("Removed the files of an interrupted certificate renewal");
      }
    }
    if (Exists(ca_tmp)) {
      const std::string pending = ReadWhole(ca_tmp);
      // Read after the step above, so this is the certificate that will really be used. The
      // pending CA is taken only if that certificate chains to it.
      X509Ptr current = FirstCertificate(ReadWhole(cert));
      if (Verifies(current.get(), pending)) {
        Replace(ca_tmp, ca);
      } else {
        RemoveQuietly(ca_tmp);
      }
    }
  } catch (const std::exception& e) {
    // A failure is logged and not thrown, so the caller goes on with the files as they are.
    Log(std::string("Warning: recovering an interrupted certificate renewal failed: ") + e.what());
  }
}

// ---- Renewer ---------------------------------------------------------------------------------

Renewer::Renewer(const config::Config& cfg) : Renewer(cfg, Options{}) {}

Renewer::Renewer(const config::Config& cfg, Options options) : cfg_(cfg), options_(options) {}

// The thread has to be joined first: destroying a joinable std::thread ends the process.
Renewer::~Renewer() { Stop(); }

// Runs fn while no renewal can replace the files, so it reads a key and a certificate that belong
// together. It may wait for a whole renewal, network call included.
void Renewer::WithFiles(const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  fn();
}

// Throws on failure, except that trouble with writing the CA file is only logged. The lock is held
// from reading the old files until the last rename, so a second renewal cannot mix its files with
// these.
void Renewer::RenewCertificate() {
  {
    std::lock_guard lock(mu_);
    const auto& paths = cfg_.certificates;
    // The material the call authenticates with, read now: the serial it names is the one of
    // the certificate it presents.
    client::TLSMaterial tls;
    try {
      tls = client::LoadTLSConfig(paths.caCertPath, paths.clientCertPath, paths.clientKeyPath);
    } catch (const Error& e) {
      throw e.Wrap("renewal request failed");
    }
    const X509Ptr current = FirstCertificate(tls.certPEM);
    // Kept to compare with the CA in the answer and to verify the new certificate against.
    const std::string local_ca = ReadWhole(paths.caCertPath);

    // The new key stays in memory until the answer has been accepted, so a refused renewal leaves
    // nothing on disk.
    auto [key_pem, request_pem] = NewKeyAndRequest(cfg_.agent.id, options_.keyBits);
    agentpb::RenewCertificateRequest req;
    req.set_collector_id(cfg_.agent.id);
    req.set_current_serial_number(SerialHex(current.get()));
    req.set_certificate_request(request_pem);

    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls.rootsPEM;
    ssl.pem_cert_chain = tls.certPEM;
    ssl.pem_private_key = tls.keyPEM;
    ::grpc::ChannelArguments args;
    // A connection of its own, so the certificate just read is the one presented.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = ::grpc::CreateCustomChannel(client::ResolveTarget(cfg_.server.url),
                                               ::grpc::SslCredentials(ssl), args);
    auto stub = agentpb::AgentService::NewStub(channel);
    ::grpc::ClientContext call;
    // Bounds how long the files stay locked when the server does not answer.
    call.set_deadline(std::chrono::system_clock::now() + options_.timeout);
    {
      std::lock_guard task_lock(task_mu_);
      // stopping_ is tested and call_ set under one lock. A Stop that comes earlier is seen here;
      // one that comes later finds the call and cancels it.
      if (stopping_) throw Error::Unavailable("renewal request failed: the agent is stopping");
      call_ = &call;
    }
    agentpb::RenewCertificateResponse resp;
    const ::grpc::Status status = stub->RenewCertificate(&call, req, &resp);
    {
      std::lock_guard task_lock(task_mu_);
      // Cleared before the context goes out of scope, so Stop cannot cancel through a dangling
      // pointer.
      call_ = nullptr;
    }
    if (!status.ok()) throw CallError(status);
    if (resp.client_certificate().empty()) {
      throw Error::FailedPrecondition("renewal response unsuccessful");
    }

    // The answer must fit: the new key, this agent, and a CA this agent trusts.
    X509Ptr renewed(nullptr, &X509_free);
    try {
      renewed = FirstCertificate(resp.client_certificate());
    } catch (const Error& e) {
      throw Error::FailedPrecondition(std::string("renewal response: ") + e.what());
    }
    // A certificate for another key would leave a pair on disk that cannot authenticate.
    if (!KeyMatches(renewed.get(), key_pem)) {
      throw Error::FailedPrecondition(
          "renewal response: certificate does not certify the requested key");
    }
    if (CommonName(renewed.get()) != cfg_.agent.id) {
      throw Error::FailedPrecondition("renewal response: certificate names " +
                                      CommonName(renewed.get()) + ", not " + cfg_.agent.id);
    }
    const std::string& answered_ca = resp.ca_certificate();
    // The CA is replaced only if the answer carries one, its text differs from the local file, and
    // the new certificate chains to it. If any of these does not hold, the certificate must chain
    // to the local CA instead. An answer that repeats the local CA therefore causes no write.
    const bool new_ca =
        !answered_ca.empty() && answered_ca != local_ca && Verifies(renewed.get(), answered_ca);
    if (!new_ca && !Verifies(renewed.get(), local_ca)) {
      throw Error::FailedPrecondition(
          "renewal response: certificate does not chain to the CA certificate");
    }

    // Both new files are whole on disk before either replaces its target; the key goes first
    // (RecoverInterruptedRenewal completes a stop between the two renames).
    const std::string cert_tmp = paths.clientCertPath + kPendingSuffix;
    const std::string key_tmp = paths.clientKeyPath + kPendingSuffix;
    const std::string ca_tmp = paths.caCertPath + kPendingSuffix;
    try {
      // The certificate is public and keeps the mode of the file it replaces, 0644 if there is
      // none. The key below gets 0600 whatever the old file had.
      WriteSynced(cert_tmp, resp.client_certificate(), ModeFor(paths.clientCertPath, 0644));
    } catch (const Error& e) {
      throw e.Wrap("writing client cert");
    }
    try {
      WriteSynced(key_tmp, key_pem, 0600);
    } catch (const Error& e) {
      // WriteSynced has removed its own unfinished file, so only the certificate's is left to
      // clean up.
      RemoveQuietly(cert_tmp);
      throw e.Wrap("writing client key");
    }
    bool write_ca = new_ca;
    if (write_ca) {
      try {
        WriteSynced(ca_tmp, answered_ca, ModeFor(paths.caCertPath, 0644));
      } catch (const Error& e) {
        Log(std::string("Warning: keeping the CA certificate: writing CA cert: ") + e.what());
        // Failing to store the CA does not stop the renewal; the flag keeps the later steps away
        // from a file that is not there.
        write_ca = false;
      }
    }
    try {
      // Up to this rename the old pair is untouched, and giving up only means removing temporary
      // files.
      Replace(key_tmp, paths.clientKeyPath);
    } catch (const Error& e) {
      RemoveQuietly(key_tmp);
      RemoveQuietly(cert_tmp);
      if (write_ca) RemoveQuietly(ca_tmp);
      throw e.Wrap("writing client key");
    }
    try {
      Replace(cert_tmp, paths.clientCertPath);
    } catch (const Error& e) {
      // Put the old key back, so the old pair stays usable.
      try {
        // The old key now exists only in memory, as read at the start, because the rename replaced
        // its file.
        WriteSynced(key_tmp, tls.keyPEM, 0600);
        Replace(key_tmp, paths.clientKeyPath);
        // Removed only once the old key is back. If that key cannot be written, the pending
        // certificate stays beside the new key it matches, and RecoverInterruptedRenewal can
        // complete the pair.
        RemoveQuietly(cert_tmp);
      } catch (const Error& again) {
        Log(std::string("Warning: restoring the previous client key failed: ") + again.what());
      }
      if (write_ca) RemoveQuietly(ca_tmp);
      throw e.Wrap("writing client cert");
    }
    if (write_ca) {
      try {
        Replace(ca_tmp, paths.caCertPath);
        Log("CA certificate replaced by the one of the renewal");
      } catch (const Error& e) {
        RemoveQuietly(ca_tmp);
        Log(std::string("Warning: keeping the CA certificate: writing CA cert: ") + e.what());
      }
    }
    Log("Certificate renewed successfully, new expiry: " + resp.cert_expires_at());
    // Under the lock: a reconnection waiting to read the files sees that a newer one is due.
    if (on_renewed_) on_renewed_();
  }
}

// Handles its errors here because it runs on the renewal thread, where an escaping exception would
// end the process. A failed renewal is tried again at the next check.
void Renewer::CheckAndRenew() {
  CertificateCheck check;
  try {
    check = NeedsRenewal(cfg_.certificates.clientCertPath);
  } catch (const std::exception& e) {
    Log(std::string("Cert renewal check error: ") + e.what());
    return;
  }
  if (!check.due) {
    Log("Certificate OK — " + RoundedHours(check.remaining) + " remaining");
    return;
  }
  Log("Certificate renewal needed (" + RoundedHours(check.remaining) +
      " remaining), requesting new cert...");
  try {
    RenewCertificate();
  } catch (const std::exception& e) {
    Log(std::string("Certificate renewal failed: ") + e.what());
  }
}

// The check made here only logs; the first renewal can come one interval later. Call it once:
// assigning over a running std::thread ends the process, and after Stop stopping_ remains set, so
// a new thread would return at once.
void Renewer::StartAutoRenewal(std::chrono::milliseconds interval) {
  try {
    const CertificateCheck check = NeedsRenewal(cfg_.certificates.clientCertPath);
    Log("Certificate expires in " + RoundedHours(check.remaining) + " (renewal " +
        (check.due ? "needed" : "not needed yet") + ")");
  } catch (const Error& e) {
    Log(std::string("Certificate renewal check failed: ") + e.what());
  }
  task_ = std::thread([this, interval] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(task_mu_);
    while (true) {
      // True means that Stop was called, false that the time has come. The predicate also covers a
      // Stop made before the wait began.
      if (task_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      // RenewCertificate takes task_mu_ itself, and Stop needs it to cancel the call, so it is
      // released during the check.
      lock.unlock();
      CheckAndRenew();
      lock.lock();
      // Counting from the planned time keeps the checks from drifting. With 10 minutes between
      // them, a check planned for 10:00 that ends at 10:25 is followed by one immediately, not by
      // two, and then by one at 10:35.
      next += interval;
      // A check that took longer than the interval is not made up for.
      next = std::max(next, std::chrono::steady_clock::now());
    }
  });
}

void Renewer::Stop() {
  {
    std::lock_guard lock(task_mu_);
    stopping_ = true;
    // Cancelling ends a call in flight, so the join below need not wait for its deadline.
    if (call_ != nullptr) call_->TryCancel();
  }
  task_cv_.notify_all();
  // Joined without the lock, which the thread needs to finish. A second Stop finds nothing to
  // join. The renewal callback must not call this, since a thread cannot join itself.
  if (task_.joinable()) task_.join();
}

// ---- Reconnector -----------------------------------------------------------------------------

Reconnector::Reconnector(std::function<void()> reconnect) : reconnect_(std::move(reconnect)) {
  task_ = std::thread([this] { Run(); });
}

Reconnector::~Reconnector() { Stop(); }

void Reconnector::Request(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    const auto at = std::chrono::steady_clock::now() + delay;
    // The later time wins. With one request due in 30 seconds, another with a delay of 5 leaves it
    // at 30; a 10-second request repeated after 5 seconds moves the call to 15 seconds after the
    // first.
    due_ = due_ ? std::max(*due_, at) : at;
  }
  cv_.notify_all();
}

// False again as soon as the callback is about to run, not when it has finished.
bool Reconnector::Pending() {
  std::lock_guard lock(mu_);
  return due_.has_value();
}

void Reconnector::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // A request still waiting is dropped. A callback already running is waited for by the join.
    due_.reset();
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Reconnector::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || due_.has_value(); });
    if (stopping_) return;
    const auto at = *due_;
    // Wakes early only for a stop or a changed time; false means that at was reached with the
    // request unchanged.
    if (cv_.wait_until(lock, at, [this, at] { return stopping_ || !due_ || *due_ != at; })) {
      if (stopping_) return;
      continue;  // moved to a later time
    }
    // Cleared before the callback, so a request made while it runs counts as a new one and leads
    // to another call.
    due_.reset();
    lock.unlock();
    // Called without the lock, so it may call Request or Pending. Nothing on this thread catches
    // an exception, so one leaving the callback would end the process.
    reconnect_();
    lock.lock();
  }
}

}  // namespace dovretan::agent::renewal
