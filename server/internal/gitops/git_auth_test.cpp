// Token authentication against an HTTPS remote that refuses every credential: the credential
// callback offers the token once and gives up, and the token appears in no error or log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/gitops/git_service.h"
#include "server/internal/gitops/git_test_util.h"
#include "server/internal/logging/logging.h"

namespace dovretan::gitops {
namespace {

using testing::Git;
using testing::InitRepo;
using testing::TempDir;
using testing::WriteFile;

// These deleters let unique_ptr release OpenSSL objects, which must go back through their own free
// functions and not through delete.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// The certificate is passed as issuer and as subject because it signs itself. X509_add_ext stores
// a copy, so the extension is still owned here and freed. A failed ASSERT leaves only this helper,
// not the calling constructor.
void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A loopback HTTPS server that answers every request with 401 and a Basic challenge, and
// records the request heads it received.
class RefusingHttpsServer {
 public:
  // Makes a self-signed certificate, writes it to cert_file for the client to load as its trust
  // anchor, and then listens on loopback. The thread starts last, when the TLS context and the
  // socket it uses are ready.
  explicit RefusingHttpsServer(const std::string& cert_file) {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    // The version field counts from zero: 2 stands for X.509 version 3, the one that has
    // extensions.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // Valid from one hour ago until one day ahead, in seconds relative to now.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 86400);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    AddExt(cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    // The client connects by address, so the address has to appear as an IP entry for the host
    // check to succeed.
    AddExt(cert_.get(), NID_subject_alt_name, "DNS:127.0.0.1,IP:127.0.0.1");
    // The signature covers all fields and extensions, so it is made after the last of them is set.
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    FILE* f = fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, cert_.get());
    fclose(f);

    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), cert_.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key_.get());

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // The thread is joined before the socket is closed, because Serve still polls and accepts on
  // that descriptor until it sees stop_.
  ~RefusingHttpsServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time on the server thread. A connection whose handshake fails is
  // closed without being recorded.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 100 ms bounds how long a set stop_ can go unnoticed while no client
      // connects.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // A request head ends at the first blank line and may arrive in several reads. When the
        // peer closes early, what has come so far is still recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof(buf));
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          // Recorded before the answer goes out, so a client that has seen the 401 finds its
          // request already counted.
          std::lock_guard lock(mu_);
          requests_.push_back(head);
        }
        std::string resp =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::unique_ptr<X509, X509Free> cert_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

class LogCapture {
 public:
  // The sink may be called from another thread than the one reading the lines, hence the lock. The
  // lambda holds this, so the destructor has to take the sink away again.
  LogCapture() {
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts the requests that carry exactly this header value. The line breaks on both sides keep a
// longer value, or the same text inside another header, from matching.
size_t CountAuthorizations(const std::vector<std::string>& requests, const std::string& want) {
  size_t n = 0;
  for (const auto& r : requests) {
    if (r.find("\r\nAuthorization: " + want + "\r\n") != std::string::npos) ++n;
  }
  return n;
}

TEST(GitAuthTest, WrongTokenFailsOnceWithoutLeakingTheToken) {
  TempDir dir;
  InitGitLibrary();
  // The library has to be initialised before its options are set, and the server has to exist
  // before its certificate file can be loaded.
  RefusingHttpsServer server(dir.Sub("server.pem"));
  ASSERT_EQ(
      git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, dir.Sub("server.pem").c_str(), nullptr), 0);
  LogCapture logs;
  GitService git;  // strict remote rules: https only
  const std::string token = "wrong-TOKEN-5f3a9c";
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/cfg.git";
  // The token travels as the password of user "oauth2" in Basic form, so this is the header value
  // to count.
  const std::string basic = "Basic " + Base64Encode("oauth2:" + token);

  std::vector<std::string> errors;
  auto expect_refused = [&](const char* what, auto&& op) {
    // The server keeps the requests of all operations, so each one is judged by the increase: a
    // retry with the same token would give 2, an operation that never offered it 0.
    size_t before = CountAuthorizations(server.requests(), basic);
    try {
      op();
      ADD_FAILURE() << what << " succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Code::kUnauthenticated) << what << ": " << e.what();
      errors.emplace_back(e.what());
    }
    // The credentials were offered exactly once, then the callback gave up.
    EXPECT_EQ(CountAuthorizations(server.requests(), basic) - before, 1u) << what;
  };

  std::string target = dir.Sub("clone");
  expect_refused("clone", [&] { git.CloneRepo(url, "main", target, token); });
  // A clone that fails must not leave its target directory behind.
  EXPECT_FALSE(std::filesystem::exists(target));

  std::string repo = dir.Sub("w");
  InitRepo(repo);
  WriteFile(repo + "/a.txt", "a\n");
  // Gives the repository a commit, so that push has a branch to send and gets as far as
  // authentication.
  git.Commit(repo, "a", "");
  Git(repo, "remote add origin " + url);
  expect_refused("push", [&] { git.Push(repo, token); });
  expect_refused("pull", [&] { git.Pull(repo, token); });
  expect_refused("ls-remote", [&] { git.ListRemoteRefs(url, token); });

  for (const auto& e : errors) EXPECT_EQ(e.find(token), std::string::npos) << e;
  std::vector<std::string> lines = logs.lines();
  // Without captured lines the loop below would check nothing and still pass.
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    // The encoded form gives the token away just as well, so it must not be logged either.
    EXPECT_EQ(l.find(Base64Encode("oauth2:" + token)), std::string::npos) << l;
  }

  // Over plain http a token is never sent at all.
  std::string http = "http://127.0.0.1:" + std::to_string(server.port()) + "/cfg.git";
  // The code differs from the refusals above: the URL is turned down as an argument, not by an
  // answer of the server.
  try {
    git.CloneRepo(http, "main", dir.Sub("clone2"), token);
    ADD_FAILURE() << "http clone with a token succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Code::kInvalidArgument);
    EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace dovretan::gitops
