/*
 * Keeps one TLS-secured gRPC channel and a state that follows it. Connect loads and checks the PEM
 * files, creates the channel for the resolved target and starts a thread running Monitor, which
 * turns gRPC's channel states into ConnectionState values until its context is cancelled. Connect
 * and Close exclude each other through lifecycle_mu_, while the channel and the state are shared
 * with the monitor and with callers under mu_. A Done object per monitor lets Close limit how long
 * it waits.
 */
#include "agent/internal/client/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/internal/logging/logging.h"
#include "agent/internal/platform/platform.h"
#include "common/error.h"
#include "common/pem.h"
#include "common/time.h"

namespace dovretan::agent::client {
namespace {

struct URLParts {
  std::string scheme, host, port;
};

// Scheme, host and port of a URL with a host part; nothing for any other text.
std::optional<URLParts> ParseURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart what) -> std::string {
    char* v = nullptr;
    // Without flags curl reports a missing port as an error instead of filling in the scheme's
    // default, so an empty port means that the URL named none.
    if (curl_url_get(u.get(), what, &v, 0) != CURLUE_OK || v == nullptr) return "";
    std::string s(v);
    curl_free(v);
    return s;
  };
  URLParts p{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (p.host.empty()) return std::nullopt;
  return p;
}

std::string ReadWhole(const std::string& path, const std::string& context) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ErrnoError(context + "open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads from the string's own memory and makes no copy, so text must outlive it.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
  // is freed.
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate of a PEM text, skipping blocks that are no certificate or do not parse.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  for (const PEMBlock& block : PEMBlocks(pem)) {
    if (block.label != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()))) {
      out.emplace_back(c, &X509_free);
    }
  }
  // Blocks that failed to parse leave entries in this thread's OpenSSL error queue, where later
  // calls could mistake them for their own.
  ERR_clear_error();
  return out;
}

void Join(std::thread& t) {
  if (t.joinable()) t.join();
}

}  // namespace

std::string StateText(ConnectionState s) {
  switch (s) {
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kReconnecting:
      return "reconnecting";
  }
  return "unknown";
}

std::string ResolveTarget(const std::string& server_url) {
  const auto u = ParseURL(server_url);
  if (!u) return server_url;
  if (!u->port.empty()) return u->host + ":" + u->port;
  if (u->scheme == "grpcs" || u->scheme == "https") return u->host + ":443";
  return u->host + ":50051";
}

std::string ResolveHTTPHost(const std::string& url) {
  const auto u = ParseURL(url);
  if (!u) return url;
  return u->port.empty() ? u->host : u->host + ":" + u->port;
}

TLSMaterial LoadTLSConfig(const std::string& ca_path, const std::string& cert_path,
                          const std::string& key_path) {
  TLSMaterial m;
  m.rootsPEM = platform::SystemRootCertificatesPEM();
  // Without a newline here the first BEGIN line of the CA certificates would join the last line of
  // the system roots.
  if (!m.rootsPEM.empty() && m.rootsPEM.back() != '\n') m.rootsPEM.push_back('\n');

  const std::string ca = ReadWhole(ca_path, "reading CA certificate " + ca_path + ": ");
  const auto ca_certs = Certificates(ca);
  if (ca_certs.empty()) throw Error::InvalidArgument("failed to parse CA certificate");
  // Writing the parsed certificates out again leaves behind any other text or blocks the CA file
  // holds.
  for (const auto& c : ca_certs) m.rootsPEM += ToPEM(c.get());

  const std::string context = "loading client certificate: ";
  m.certPEM = ReadWhole(cert_path, context);
  m.keyPEM = ReadWhole(key_path, context);
  const auto chain = Certificates(m.certPEM);
  if (chain.empty()) {
    throw Error::InvalidArgument(context + "tls: failed to find any PEM data in certificate input");
  }
  BioPtr key_bio = MemBio(m.keyPEM);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) throw Error::InvalidArgument(context + "tls: failed to find any PEM data in key input");
  // The key is compared with the first certificate only, so the client's own certificate must
  // precede its chain in the file.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    throw Error::InvalidArgument(context + "tls: private key does not match public key");
  }
  return m;
}

struct Client::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  void Close() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate covers a Close that came before the wait as well as spurious wakeups.
    return cv.wait_for(lock, d, [this] { return done; });
  }
};

Client::Client(const config::Config& cfg) : Client(cfg, Options{}) {}

Client::Client(const config::Config& cfg, Options options) : cfg_(cfg), options_(options) {
  done_ = std::make_shared<Done>();
}

Client::~Client() { Close(); }

void Client::Connect(const Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  TLSMaterial tls;
  // Loading comes before the old monitor and channel are touched, so bad files leave an existing
  // channel in place.
  try {
    tls = LoadTLSConfig(cfg_.certificates.caCertPath, cfg_.certificates.clientCertPath,
                        cfg_.certificates.clientKeyPath);
  } catch (const Error& e) {
    logging::Log(std::string("TLS configuration error: ") + e.what());
    logging::Log(
        "Ensure certificate files exist and are valid. The agent will not retry with invalid "
        "certificates.");
    SetState(ConnectionState::kDisconnected);
    throw;
  }
  // A monitor left by an earlier Connect without Close ends first.
  if (cancel_) cancel_->Cancel();
  // The old monitor may set the state to disconnected as it ends. Joining it first keeps that from
  // overwriting the connecting state set below.
  Join(monitor_);
  cancel_ = std::make_unique<CancelSource>(ctx);
  SetState(ConnectionState::kConnecting);

  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls.rootsPEM;
  ssl.pem_cert_chain = tls.certPEM;
  ssl.pem_private_key = tls.keyPEM;
  auto channel = ::grpc::CreateChannel(ResolveTarget(cfg_.server.url), ::grpc::SslCredentials(ssl));
  if (!channel) {
    cancel_->Cancel();
    SetState(ConnectionState::kDisconnected);
    throw Error::InvalidArgument("cannot create a channel to " + cfg_.server.url);
  }
  {
    std::unique_lock lock(mu_);
    conn_ = std::move(channel);
  }
  done_ = std::make_shared<Done>();
  // The thread gets its own context and Done, so a later Connect can replace the members without
  // changing what this monitor watches or signals.
  monitor_ = std::thread([this, c = cancel_->context(), d = done_] { Monitor(c, d); });
}

void Client::Close() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (cancel_) cancel_->Cancel();
  {
    // mu_ must be free again before the wait below, because the monitor takes it in Conn and
    // SetState.
    std::unique_lock lock(mu_);
    conn_.reset();
  }
  if (monitor_.joinable()) {
    if (done_->WaitFor(options_.close_wait)) {
      monitor_.join();
    } else {
      logging::Log("Timed out waiting for connection monitor to stop");
      monitor_.detach();
    }
  }
  SetState(ConnectionState::kDisconnected);
}

std::shared_ptr<::grpc::Channel> Client::Conn() const {
  std::shared_lock lock(mu_);
  return conn_;
}

ConnectionState Client::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Client::SetState(ConnectionState s) {
  std::unique_lock lock(mu_);
  // Repeated reports of the same state are dropped here, so the log shows changes only.
  if (s == state_) return;
  logging::Log("Connection state: " + StateText(state_) + " -> " + StateText(s));
  state_ = s;
}

void Client::Monitor(Context ctx, std::shared_ptr<Done> done) {
  // How often a wait for a state change looks at the context.
  constexpr auto kPoll = std::chrono::milliseconds(500);
  auto backoff = options_.first_backoff;
  while (true) {
    if (ctx.Done()) {
      SetState(ConnectionState::kDisconnected);
      break;
    }
    const auto channel = Conn();
    if (!channel) break;
    // The observed value is kept for WaitForStateChange, which returns at once if the channel has
    // moved on meanwhile, so a change during the handling is not missed.
    const grpc_connectivity_state seen = channel->GetState(false);
    bool ended = false;
    switch (seen) {
      case GRPC_CHANNEL_IDLE:
        // A gRPC channel connects lazily; asking with true makes an idle one start connecting.
        channel->GetState(true);
        break;
      case GRPC_CHANNEL_CONNECTING:
        // Connecting after a working connection counts as reconnecting; from any other state it
        // shows as connecting.
        SetState(State() == ConnectionState::kConnected ? ConnectionState::kReconnecting
                                                        : ConnectionState::kConnecting);
        break;
      case GRPC_CHANNEL_READY:
        SetState(ConnectionState::kConnected);
        backoff = options_.first_backoff;
        break;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        SetState(ConnectionState::kReconnecting);
        logging::Log("Connection failed, retrying in " + FormatDuration(backoff));
        // The sleep paces this loop and its log lines, while gRPC runs its own reconnect timer.
        // With the default options the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds, until a
        // ready channel resets them.
        if (!ctx.SleepFor(backoff)) ended = true;
        backoff = std::min(backoff * 2, options_.max_backoff);
        break;
      case GRPC_CHANNEL_SHUTDOWN:
        SetState(ConnectionState::kDisconnected);
        ended = true;
        break;
    }
    if (ended) break;
    // The wait is cut into slices of 500 ms because cancelling the context does not wake it.
    while (!ctx.Done() &&
           !channel->WaitForStateChange(seen, std::chrono::system_clock::now() + kPoll)) {
    }
    if (ctx.Done()) break;
  }
  // Signalled as the thread's last step, so the join that follows a successful wait in Close is
  // short.
  done->Close();
}

}  // namespace dovretan::agent::client
