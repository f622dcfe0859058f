#include "tests/e2e/git_https_server.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace dovretan::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kBackend = "/usr/lib/git-core/git-http-backend";

// The password of a "Basic" authorization value, or "" when there is none.
std::string BasicPassword(std::string_view header) {
  if (!header.starts_with("Basic ")) return "";
  std::string in(header.substr(6));
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // base64 padding
  const size_t colon = out.find(':');
  return colon == std::string::npos ? "" : out.substr(colon + 1);
}

struct CgiAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs the backend with the request as CGI: environment, body on standard input.
CgiAnswer RunBackend(const fs::path& root, const http::request<http::string_body>& req) {
  const std::string target(req.target());
  const size_t q = target.find('?');
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root.string(),
      "GIT_HTTP_EXPORT_ALL=1",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REMOTE_USER=e2e",
      "REMOTE_ADDR=127.0.0.1",
      "REQUEST_METHOD=" + std::string(req.method_string()),
      "PATH_INFO=" + target.substr(0, q),
      "QUERY_STRING=" + (q == std::string::npos ? std::string() : target.substr(q + 1)),
      "CONTENT_TYPE=" + std::string(req[http::field::content_type]),
      "CONTENT_LENGTH=" + std::to_string(req.body().size()),
      "PATH=/usr/bin:/bin",
  };
  if (auto enc = req[http::field::content_encoding]; !enc.empty()) {
    env.push_back("HTTP_CONTENT_ENCODING=" + std::string(enc));
  }
  if (auto proto = req["Git-Protocol"]; !proto.empty()) {
    env.push_back("HTTP_GIT_PROTOCOL=" + std::string(proto));
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kBackend), nullptr};
    ::execve(kBackend, argv, envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::thread writer([fd = in_pipe[1], &body = req.body()] {
    size_t off = 0;
    while (off < body.size()) {
      const ssize_t n = ::write(fd, body.data() + off, body.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof(buf))) > 0;) out.append(buf, n);
  ::close(out_pipe[0]);
  writer.join();
  int st = 0;
  ::waitpid(pid, &st, 0);

  CgiAnswer answer;
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) {
    answer.status = 500;
    return answer;
  }
  std::string head = out.substr(0, end);
  answer.body = out.substr(end + skip);
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    std::string line = head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? head.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Status") {
      answer.status = std::atoi(value.c_str());
    } else {
      answer.headers.emplace_back(name, value);
    }
  }
  return answer;
}

}  // namespace

struct GitHttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

GitHttpsServer::GitHttpsServer(fs::path root, std::string token)
    : root_(std::move(root)), token_(std::move(token)), impl_(std::make_unique<Impl>()) {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("git-https-" + std::to_string(rd()));
  fs::create_directories(dir_);
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=DNS:127.0.0.1,IP:127.0.0.1 -keyout '" +
      (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  impl_->tls.use_certificate_chain_file(cert_file());
  impl_->tls.use_private_key_file((dir_ / "key.pem").string(), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

void GitHttpsServer::Hold() {
  std::lock_guard lock(hold_mu_);
  holding_ = true;
}

void GitHttpsServer::Release() {
  {
    std::lock_guard lock(hold_mu_);
    holding_ = false;
  }
  hold_cv_.notify_all();
}

bool GitHttpsServer::WaitHeld() {
  std::unique_lock lock(hold_mu_);
  return hold_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ > 0; });
}

GitHttpsServer::~GitHttpsServer() {
  Release();
  stop_ = true;
  try {  // wakes the blocking accept
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)));
  } catch (const std::exception&) {
  }
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string GitHttpsServer::URL(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void GitHttpsServer::Serve() {
  while (!stop_) {
    tcp::socket socket(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (ec || stop_) continue;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) continue;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      auto req = parser.release();
      {
        std::unique_lock lock(hold_mu_);
        if (holding_) {
          ++waiting_;
          hold_cv_.notify_all();
          hold_cv_.wait(lock, [&] { return !holding_; });
          --waiting_;
        }
      }
      ++requests_;
      if (req.find(http::field::authorization) != req.end()) ++with_credentials_;
      http::response<http::string_body> res;
      res.version(11);
      if (BasicPassword(req[http::field::authorization]) != token_) {
        ++refused_;
        res.result(http::status::unauthorized);
        res.set(http::field::www_authenticate, "Basic realm=\"git\"");
      } else {
        CgiAnswer a = RunBackend(root_, req);
        res.result(static_cast<unsigned>(a.status));
        for (const auto& [name, value] : a.headers) res.set(name, value);
        res.body() = std::move(a.body);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    stream.shutdown(ec);
  }
}

}  // namespace dovretan::e2e
