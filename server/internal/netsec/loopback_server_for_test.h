// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of outbound HTTP: one thread,
// one request per connection, every request recorded, the handler's text written back as the
// whole answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dovretan::netsec::test_support {

// One request as the loopback server read it.
struct Seen {
  std::string method;
  std::string target;
  // Keeps the CR LF of its last line, so that HasHeader can match the last header too.
  std::string head;  // request line and header lines
  std::string body;

  // Matches a whole line exactly as sent, letter case included. The leading CR LF means that the
  // request line itself does not match.
  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
  bool HasHeaderNamed(const std::string& name) const {
    return head.find("\r\n" + name + ":") != std::string::npos;
  }
};

// Each line in extra_headers must bring its own CR LF, because the blank line that ends the head
// follows directly. Content-Length is computed from body, so the client knows where the answer
// ends.
inline std::string Answer(int status, const std::string& extra_headers = "",
                          const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

// An HTTP/1.1 server on 127.0.0.1 with a port of its own: one thread, one request per
// connection, the handler's text written back as the whole answer.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const Seen&)>;
  using Clock = std::chrono::steady_clock;

  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The thread starts last, in the constructor's body: Serve uses the sockets, the mutex and
  // the lists, some of which are declared after thread_.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot start the loopback server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // The byte in the pipe wakes poll in Serve. The descriptors are closed only after the join,
  // since the thread may still be using them; a handler that is running is waited for.
  ~LoopbackServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Needs no lock: port_ is set before the thread starts and does not change afterwards.
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // When each request arrived, in order.
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // Waits until at least n requests arrived; false after timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    // n counts from the server's start, not from this call, so requests that came earlier satisfy
    // it at once.
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accept, so a stop wins over a connection that is waiting.
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (std::optional<Seen> seen = Read(conn)) {
        {
          // Recorded before the answer is written, so WaitForRequests can return while the client
          // is still waiting. The lock ends before the handler runs, so a handler may call
          // requests() without deadlock.
          std::lock_guard lock(mu_);
          requests_.push_back(*seen);
          arrivals_.push_back(Clock::now());
          arrived_.notify_all();
        }
        const std::string answer = handler_(*seen);
        for (size_t off = 0; off < answer.size();) {
          // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
          // has gone into an error return, where SIGPIPE would end the test process.
          ssize_t n = ::send(conn, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(conn);
    }
  }

  // Gives nothing when the client closes or fails before the head and the announced body are
  // complete; Serve then records no request and sends no answer.
  static std::optional<Seen> Read(int conn) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<size_t>(n));
    }
    Seen seen;
    seen.head = data.substr(0, head_end + 2);
    seen.method = seen.head.substr(0, seen.head.find(' '));
    size_t target_start = seen.method.size() + 1;
    // For "GET /hook HTTP/1.1" the method has 3 characters, so the target starts at 4 and runs to
    // the space at 9.
    seen.target = seen.head.substr(target_start, seen.head.find(' ', target_start) - target_start);
    size_t length = 0;
    // Header names are matched in any letter case through this copy, while head keeps what was
    // sent.
    std::string lower = seen.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the searched text: CR LF, the 14 letters and hyphen of the name, and
      // the colon. stoul skips the blanks and stops at the line's end.
      length = std::stoul(lower.substr(at + 17));
    }
    // A recv may bring the start of the body along with the head; the loop below reads just what
    // is missing.
    seen.body = data.substr(head_end + 4);
    while (seen.body.size() < length) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      seen.body.append(buf, static_cast<size_t>(n));
    }
    return seen;
  }

  Handler handler_;
  // Here and in stop_, -1 means not opened, which the destructor skips.
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;  // a request was recorded
  std::vector<Seen> requests_;               // guarded by mu_
  std::vector<Clock::time_point> arrivals_;  // guarded by mu_
};

}  // namespace dovretan::netsec::test_support
