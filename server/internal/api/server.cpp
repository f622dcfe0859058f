#include "server/internal/api/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/executor.h"
#include "server/internal/api/file_answer.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Connections asked to close that may still hold their descriptor, beyond the cap.
constexpr size_t kCloseMargin = 16;
// Bytes of a file answer read and written at a time (one buffer per connection while it sends).
constexpr size_t kFileChunk = 128 * 1024;

Response PlainResponse(http::status status, std::string_view text, unsigned version,
                       const std::function<void(Response&)>& decorate = {}) {
  Response res;
  res.version(version);
  WritePlain(res, status, text);
  if (decorate) decorate(res);
  res.prepare_payload();
  return res;
}

// Splits an origin-form target into the decoded path and the raw query. False when the path is
// not a valid origin-form path (absolute-form and authority-form are not served). A query that is
// not valid (bad percent-encoding) is passed on as it came: the handler that reads it refuses it
// in its own protocol's form (a REST or a Connect error body).
bool ParseTarget(std::string_view target, std::string& path, std::string& query) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos) return false;
    auto path_only = boost::urls::parse_origin_form(target.substr(0, mark));
    if (!path_only) return false;
    path = std::string(path_only->path());
    query = std::string(target.substr(mark + 1));
  } else {
    path = std::string(parsed->path());
    if (parsed->has_query()) query = std::string(parsed->encoded_query());
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return true;
}

Error ListenError(const std::string& where, const boost::system::error_code& ec) {
  std::string msg = "listen tcp " + where + ": " + ec.message();
  if (ec == asio::error::address_in_use) return Error::Unavailable(msg);
  if (ec == asio::error::access_denied) return Error::PermissionDenied(msg);
  if (ec == boost::system::errc::address_not_available) return Error::InvalidArgument(msg);
  return Error::IO(msg);
}

}  // namespace

class Session;

// Bytes of one request body counted against the server's bodies-in-flight budget; given back
// when the last holder lets go.
struct BodyTicket {
  BodyTicket(std::atomic<size_t>& in_flight, size_t bytes) : in_flight(in_flight), bytes(bytes) {}
  ~BodyTicket() { in_flight.fetch_sub(bytes, std::memory_order_relaxed); }
  BodyTicket(const BodyTicket&) = delete;
  BodyTicket& operator=(const BodyTicket&) = delete;
  std::atomic<size_t>& in_flight;
  const size_t bytes;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)), ioc(1) {
    // One context per I/O thread: a connection lives on one thread for its whole life and no
    // two threads contend for one scheduler.
    contexts.push_back(&ioc);
    for (size_t i = 1; i < (options.io_threads ? options.io_threads : 1); ++i) {
      extra.push_back(std::make_unique<asio::io_context>(1));
      contexts.push_back(extra.back().get());
    }
  }

  // Fixed after construction.
  const Handler handler;
  const ServerOptions options;

  // Connection registry for the graceful shutdown: sessions add themselves when they start and
  // remove themselves in their destructor.
  std::mutex sessions_mu;
  std::condition_variable sessions_cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by sessions_mu

  CancelSource requests;  // parent of every request's context; cancelled on a forced shutdown
  std::atomic<size_t> body_bytes{0};  // bytes reserved by bodies being read or handled

  // Reserves bytes of the bodies-in-flight budget: null when they do not fit. A body that alone
  // is larger than the budget fits only when nothing else is in flight.
  std::shared_ptr<BodyTicket> ReserveBody(size_t bytes) {
    const size_t budget = options.body_bytes_in_flight;
    if (bytes == 0 || budget == 0) return std::make_shared<BodyTicket>(body_bytes, 0);
    size_t now = body_bytes.load(std::memory_order_relaxed);
    do {
      if (now != 0 && now + bytes > budget) return nullptr;
    } while (!body_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return std::make_shared<BodyTicket>(body_bytes, bytes);
  }
  std::atomic<bool> accept_paused{false};
  std::atomic<bool> shutting_down{false};

  // Declared after everything the sessions touch, so it is destroyed first (pending handlers
  // holding the last session references die while the registry still exists).
  // Declared before ioc, so they outlive it: a pending accept on ioc holds a socket of one of them.
  std::vector<std::unique_ptr<asio::io_context>> extra;  // one more per further I/O thread
  asio::io_context ioc;                     // the listener's and the first connections' context
  std::vector<asio::io_context*> contexts;  // ioc, then extra
  size_t next_context = 0;                  // accept handler only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;  // touched only on the I/O threads once accepting
  std::vector<std::thread> threads;
  // Destroyed before ioc: queued tasks may post to connection strands.
  std::unique_ptr<BoundedExecutor> pool;

  // A descriptor held in reserve (on /dev/null) so that at the descriptor limit a connection can
  // still be accepted and closed. Touched only in the accept handler.
  int reserve_fd = -1;
  std::chrono::steady_clock::time_point last_full_log{};  // accept handler only

  std::mutex state_mu;
  bool started = false;  // guarded by state_mu
  bool stopped = false;  // guarded by state_mu
  uint16_t port = 0;     // written once by Start before the threads run

  void Accept();
  void OnAccept(tcp::socket socket);
  // Accepting pauses (accept_paused) while the connections, those closing included, fill the
  // cap and its margin; the next connection to end resumes it. Waiting clients stay in the
  // listen backlog. Nothing resumes once Shutdown began.
  void ResumeAccepting();
  // Makes room at the connection cap; false when the new connection must be refused.
  bool MakeRoom();
  size_t ConnectionCap() const;
  void StopThreads();
};

// One HTTP connection. Lives on its own strand; every member below is touched only there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server::Impl& server)
      : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    boost::system::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
  }

  ~Session() {
    {
      std::lock_guard lock(server_.sessions_mu);
      server_.sessions.erase(this);
      if (server_.sessions.empty()) server_.sessions_cv.notify_all();
    }
    server_.ResumeAccepting();
  }

  void Start() {
    {
      std::lock_guard lock(server_.sessions_mu);
      server_.sessions.emplace(this, weak_from_this());
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // True while the connection waits for a new request with nothing read or pending.
  bool Idle() const {
    return idle_.load(std::memory_order_relaxed) &&
           !close_requested_.load(std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point IdleSince() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(idle_since_.load(std::memory_order_relaxed)));
  }

  bool CloseRequested() const { return close_requested_.load(std::memory_order_relaxed); }

  // Graceful close: finish the responses of requests already read, read no more.
  void BeginClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->MaybeFinish();
    });
  }

  // Marks the connection so that no further response is written; ForceClose then closes it.
  void RequestClose() { close_requested_.store(true, std::memory_order_relaxed); }

  void ForceClose() {
    RequestClose();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  struct Slot {
    bool ready = false;
    bool close = false;  // close the connection after this response
    Response res;
    UpgradeHandler upgrade;  // set when the handler took the connection over
    HttpRequest upgrade_msg;
    std::shared_ptr<FileBody> file;  // a file answer's body, streamed after res's headers
    std::optional<http::response<http::empty_body>> file_head;  // res's headers while they go
    uint64_t file_sent = 0;
  };

  void SetIdle(bool idle) {
    if (idle && !idle_.load(std::memory_order_relaxed)) {
      idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    }
    idle_.store(idle, std::memory_order_relaxed);
  }

  Response ServerAnswer(http::status status, std::string_view text, unsigned version) {
    return PlainResponse(status, text, version, server_.options.decorate);
  }

  void ReadFailed(beast::error_code ec) {
    closing_ = true;
    if (ec == http::error::body_limit) {
      PushReady(ServerAnswer(http::status::payload_too_large, "request body too large\n", 11));
    } else if (ec == http::error::header_limit) {
      PushReady(ServerAnswer(http::status::request_header_fields_too_large,
                             "request headers too large\n", 11));
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      PushReady(ServerAnswer(http::status::bad_request, "400 Bad Request\n", 11));
    }
    MaybeFinish();
    DoWrite();
  }

  // The headers are in: find the route's body limit and run its header-time check, then read
  // the body.
  void OnHeader(beast::error_code ec, size_t) {
    SetIdle(false);
    if (ec) {
      reading_ = false;
      ReadFailed(ec);
      return;
    }
    auto req = std::make_shared<Request>();
    const auto& head = parser_->get();
    // Admission sees the method, path and peer; the header fields arrive with the body.
    req->msg.method(head.method());
    req->msg.version(head.version());
    req->peer = peer_;
    req->remote_addr = FormatEndpoint(peer_);
    std::string_view target(head.target().data(), head.target().size());
    if (!ParseTarget(target, req->path, req->raw_query)) {
      reading_ = false;
      closing_ = true;
      PushReady(ServerAnswer(http::status::bad_request, "400 Bad Request\n", head.version()));
      MaybeFinish();
      DoWrite();
      return;
    }
    req->route_path = req->path;
    size_t limit = server_.options.body_limit;
    pending_nonblocking_ = false;
    Admission adm;
    if (server_.options.admission) {
      adm = server_.options.admission(*req);
      if (adm.body_limit != 0) limit = adm.body_limit;
      pending_nonblocking_ = adm.nonblocking;
      Response refused;
      refused.version(head.version());
      if (adm.admit && !adm.admit(*req, refused)) {
        if (server_.options.decorate) server_.options.decorate(refused);
        refused.prepare_payload();
        Refuse(std::move(refused));
        return;
      }
    }
    // The declared length is checked here: the parser compared it with its limit while it read
    // the headers, before the route's limit was known.
    if (auto length = parser_->content_length(); length && *length > limit) {
      reading_ = false;
      ReadFailed(http::error::body_limit);
      return;
    }
    if (adm.authorize) {
      Authorize(std::move(req), std::move(adm.authorize), limit);
      return;
    }
    ReadBody(std::move(req), limit, false);
  }

  // Runs the route's blocking header-time check on a worker, then reads the body or writes the
  // refusal. The request carries the header fields for the check; the parser keeps its state
  // (reading_ stays set, so no further request is read meanwhile).
  void Authorize(std::shared_ptr<Request> req, Authorizer authorize, size_t limit) {
    const auto& head = parser_->get();
    for (const auto& field : head) req->msg.insert(field.name_string(), field.value());
    req->ctx = server_.requests.context();
    auto self = shared_from_this();
    const unsigned version = head.version();
    const bool queued =
        server_.pool->TrySubmit([self, req, authorize = std::move(authorize), limit, version] {
          auto refused = std::make_shared<Response>();
          refused->version(version);
          refused->result(0u);
          bool admitted = false;
          try {
            admitted = authorize(*req, *refused);
          } catch (const std::exception& e) {
            logging::Error("HTTP header check failed", {{"path", req->path}, {"error", e.what()}});
            *refused = Response();
            refused->version(version);
            WritePlain(*refused, http::status::internal_server_error, "");
          }
          asio::post(self->stream_.get_executor(), [self, req, refused, admitted, limit] {
            self->Authorized(req, std::move(*refused), admitted, limit);
          });
        });
    if (!queued)
      Refuse(ServerAnswer(http::status::service_unavailable, "server busy, try again later\n",
                          version));
  }

  void Authorized(const std::shared_ptr<Request>& req, Response refused, bool admitted,
                  size_t limit) {
    if (closed_) return;
    if (!admitted) {
      if (refused.result_int() == 0) refused.result(http::status::forbidden);
      if (server_.options.decorate) server_.options.decorate(refused);
      refused.prepare_payload();
      Refuse(std::move(refused));
      return;
    }
    ReadBody(req, limit, true);
  }

  // Answers a request refused before its body and closes: the connection cannot be reused.
  void Refuse(Response res) {
    reading_ = false;
    closing_ = true;
    PushReady(std::move(res));
    MaybeFinish();
    DoWrite();
  }

  // Reads the body within the route's limit; a body of a request its route's header-time check
  // let through (budgeted) first reserves the bytes it may take from the bodies-in-flight budget
  // (503 when they cannot be).
  void ReadBody(std::shared_ptr<Request> req, size_t limit, bool budgeted) {
    size_t reserve = 0;
    if (auto length = parser_->content_length(); budgeted && length) {
      reserve = static_cast<size_t>(*length);
    } else if (budgeted && parser_->chunked()) {
      reserve = limit;
    }
    auto ticket = server_.ReserveBody(reserve);
    if (!ticket) {
      Response busy = ServerAnswer(http::status::service_unavailable,
                                   "server busy, try again later\n", parser_->get().version());
      busy.set(http::field::retry_after, "1");
      Refuse(std::move(busy));
      return;
    }
    parser_->body_limit(limit);
    pending_ = std::move(req);
    pending_ticket_ = std::move(ticket);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  // Hands the connection to the handler that took it over. Runs when the upgrade's slot is the
  // first one to write.
  void HandOff(Slot& slot) {
    closed_ = true;
    closing_ = true;
    timer_.cancel();
    std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    UpgradeHandler upgrade = std::move(slot.upgrade);
    HttpRequest msg = std::move(slot.upgrade_msg);
    slots_.clear();
    // The connection leaves the server: it no longer counts, and shutdown does not wait for it.
    {
      std::lock_guard lock(server_.sessions_mu);
      server_.sessions.erase(this);
      if (server_.sessions.empty()) server_.sessions_cv.notify_all();
    }
    server_.ResumeAccepting();
    tcp::socket socket = stream_.release_socket();
    try {
      upgrade(std::move(socket), std::move(msg), std::move(buffered));
    } catch (const std::exception& e) {
      logging::Error("HTTP upgrade failed", {{"error", e.what()}});
    }
  }

  void DoRead() {
    if (closing_ || closed_ || reading_ || upgrade_wait_ ||
        slots_.size() >= server_.options.pipeline_limit) {
      UpdateTimer();
      return;
    }
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.header_limit));
    reading_ = true;
    SetIdle(slots_.empty() && buffer_.size() == 0);
    UpdateTimer();
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    reading_ = false;
    // The body's bytes stay reserved until its handler is done with it.
    std::shared_ptr<BodyTicket> ticket = std::move(pending_ticket_);
    if (ec) {
      pending_.reset();
      ReadFailed(ec);
      return;
    }

    auto req = std::move(pending_);
    req->msg = parser_->release();
    parser_.reset();
    req->ctx = server_.requests.context();
    const bool keep_alive = req->msg.keep_alive();
    const bool head = req->msg.method() == http::verb::head;
    if (!keep_alive) closing_ = true;
    // Nothing more is read until the handler said whether it takes the connection.
    if (req->WantsUpgrade()) upgrade_wait_ = true;

    auto slot = std::make_shared<Slot>();
    slot->close = !keep_alive;
    slots_.push_back(slot);

    auto self = shared_from_this();
    // Runs the handler and hands its answer (or the taken-over connection) to the strand.
    auto run = [self, slot, req, keep_alive, head, ticket](bool on_strand) {
      Response res = self->RunHandler(*req);
      auto deliver = [self, slot, req, res = std::move(res), keep_alive, head]() mutable {
        if (req->upgrade) {
          slot->upgrade = std::move(req->upgrade);
          slot->upgrade_msg = std::move(req->msg);
          slot->ready = true;
          self->DoWrite();
          return;
        }
        res.keep_alive(keep_alive);
        auto file = TakeFileBody(*req);
        if (file &&
            (res.result() == http::status::ok || res.result() == http::status::partial_content)) {
          // The handler set Content-Length; a HEAD answer keeps it and sends no body.
          if (!head) slot->file = std::move(file);
        } else {
          const size_t length = res.body().size();
          res.prepare_payload();
          if (head) {
            res.content_length(length);
            res.body().clear();
          }
        }
        self->upgrade_wait_ = false;
        self->Complete(slot, std::move(res));
      };
      if (on_strand) {
        deliver();
      } else {
        asio::post(self->stream_.get_executor(), std::move(deliver));
      }
    };
    if (pending_nonblocking_) {
      run(true);
    } else if (!server_.pool->TrySubmit([run] { run(false); })) {
      upgrade_wait_ = false;
      Complete(slot, ServerAnswer(http::status::service_unavailable,
                                  "server busy, try again later\n", req->msg.version()));
    }
    DoRead();
  }

  // Runs on a worker thread, or on the strand for a route that never blocks.
  Response RunHandler(Request& req) {
    Response res;
    res.version(req.msg.version());
    res.result(0u);
    try {
      server_.handler(req, res);
    } catch (const std::exception& e) {
      logging::Error("HTTP handler failed", {{"path", req.path}, {"error", e.what()}});
      res = Response();
      res.version(req.msg.version());
      res.result(http::status::internal_server_error);
    } catch (...) {
      logging::Error("HTTP handler failed", {{"path", req.path}, {"error", "unknown exception"}});
      res = Response();
      res.version(req.msg.version());
      res.result(http::status::internal_server_error);
    }
    if (res.result_int() == 0) res.result(http::status::ok);
    // Steps that answer before the headers step of the chain (redirects) get them here too.
    if (server_.options.decorate && !req.upgrade) server_.options.decorate(res);
    return res;
  }

  void PushReady(Response res) {
    auto slot = std::make_shared<Slot>();
    slot->close = true;
    slots_.push_back(slot);
    res.keep_alive(false);
    slot->res = std::move(res);
    slot->ready = true;
  }

  // Stores the finished response (its payload already prepared) and writes what is ready. The last
  // response of a closing connection says so.
  void Complete(const std::shared_ptr<Slot>& slot, Response res) {
    if (closing_ && slot == slots_.back()) slot->close = true;
    if (slot->close) res.keep_alive(false);
    slot->res = std::move(res);
    slot->ready = true;
    DoWrite();
  }

  void DoWrite() {
    if (!closed_ && close_requested_.load(std::memory_order_relaxed)) {
      Close();
      return;
    }
    if (closed_ || writing_ || slots_.empty() || !slots_.front()->ready) {
      MaybeFinish();
      return;
    }
    if (slots_.front()->upgrade) {
      HandOff(*slots_.front());
      return;
    }
    writing_ = true;
    UpdateTimer();
    if (slots_.front()->file) {
      Slot& slot = *slots_.front();
      slot.file_head.emplace(std::move(slot.res.base()));
      http::async_write(stream_, *slot.file_head,
                        beast::bind_front_handler(&Session::OnFileWrite, shared_from_this()));
      return;
    }
    http::async_write(stream_, slots_.front()->res,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  // A file answer: after its headers, one piece of the file at a time, each piece read on the
  // strand (from the page cache as a rule) and written within the write timeout, so a slow
  // reader keeps the connection as long as it keeps reading.
  void OnFileWrite(beast::error_code ec, size_t written) {
    Slot& slot = *slots_.front();
    if (slot.file_head) {
      slot.file_head.reset();
    } else {
      slot.file_sent += written;
    }
    if (ec || closed_ || close_requested_.load(std::memory_order_relaxed)) {
      file_buffer_.reset();
      writing_ = false;
      Close();
      return;
    }
    FileBody& file = *slot.file;
    if (slot.file_sent >= file.length) {
      file_buffer_.reset();
      OnWrite({}, 0);
      return;
    }
    if (!file_buffer_) file_buffer_ = std::make_unique<char[]>(kFileChunk);
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kFileChunk, file.length - slot.file_sent));
    ssize_t n;
    do {
      n = ::pread(file.fd, file_buffer_.get(), want,
                  static_cast<off_t>(file.offset + slot.file_sent));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The file shrank or cannot be read: the promised length cannot be kept.
      logging::Warn("HTTP file answer cut short",
                    {{"error", n < 0 ? std::string(std::strerror(errno)) : "end of file"}});
      file_buffer_.reset();
      writing_ = false;
      Close();
      return;
    }
    UpdateTimer();
    asio::async_write(stream_, asio::buffer(file_buffer_.get(), static_cast<size_t>(n)),
                      beast::bind_front_handler(&Session::OnFileWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    writing_ = false;
    const bool close = slots_.front()->close;
    slots_.pop_front();
    if (ec || close) {
      Close();
      return;
    }
    DoRead();
    DoWrite();
  }

  // Closes once nothing is left to write after a graceful close was asked for.
  void MaybeFinish() {
    if (closing_ && !writing_ && slots_.empty()) Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // The timer runs only while the peer is expected to act: while a response is being written, or
  // while a request is being read and no earlier response is pending.
  //
  // The deadline is only recorded here; one timer wait stays armed and, when it fires, closes the
  // connection if the recorded deadline has passed or waits again for the new one. Moving the
  // deadline thus costs no timer operation on every request.
  void UpdateTimer() {
    const bool peer_turn = !closed_ && (writing_ || (reading_ && slots_.empty()));
    if (!peer_turn) {
      deadline_.reset();
      return;
    }
    deadline_ = std::chrono::steady_clock::now() +
                (writing_ ? server_.options.write_timeout : server_.options.read_timeout);
    if (!timer_armed_ || *deadline_ < armed_until_) ArmTimer();
  }

  void ArmTimer() {
    timer_armed_ = true;
    armed_until_ = *deadline_;
    timer_.expires_at(*deadline_);  // cancels an earlier wait (its generation is stale)
    timer_.async_wait([self = shared_from_this(), gen = ++timer_generation_](beast::error_code ec) {
      if (gen != self->timer_generation_) return;
      self->timer_armed_ = false;
      if (ec || self->closed_ || !self->deadline_) return;
      if (std::chrono::steady_clock::now() >= *self->deadline_) {
        self->Close();
        return;
      }
      self->ArmTimer();
    });
  }

  static std::string FormatEndpoint(const tcp::endpoint& ep) { return FormatPeer(ep); }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  tcp::endpoint peer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> pending_;            // the request whose body is being read
  std::shared_ptr<BodyTicket> pending_ticket_;  // its share of the bodies-in-flight budget
  bool pending_nonblocking_ = false;            // its route never blocks: run it on the strand
  bool upgrade_wait_ = false;                   // an upgrade request's handler has not answered yet
  std::atomic<bool> idle_{false};               // read by the accept handler (other strand)
  std::atomic<int64_t> idle_since_{0};
  std::atomic<bool> close_requested_{false};  // set from any thread by ForceClose
  std::deque<std::shared_ptr<Slot>> slots_;   // responses in request order
  std::unique_ptr<char[]> file_buffer_;       // while a file answer is being sent
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // when the peer must act
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point armed_until_;
  uint64_t timer_generation_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;  // read no more requests
  bool closed_ = false;
};

size_t Server::Impl::ConnectionCap() const {
  size_t cap = options.max_connections;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const size_t limit = static_cast<size_t>(rl.rlim_cur);
    const size_t usable =
        limit > options.descriptor_reserve ? limit - options.descriptor_reserve : 1;
    cap = std::min(cap, usable);
  }
  return std::max<size_t>(cap, 1);
}

bool Server::Impl::MakeRoom() {
  std::shared_ptr<Session> oldest;
  size_t open = 0;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->CloseRequested()) ++open;
    }
    if (open < ConnectionCap()) return true;
    for (auto& [ptr, weak] : sessions) {
      if (!ptr->Idle()) continue;
      if (!oldest || ptr->IdleSince() < oldest->IdleSince()) {
        if (auto sp = weak.lock()) oldest = std::move(sp);
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_full_log >= std::chrono::minutes(1)) {
    last_full_log = now;
    logging::Warn(
        "HTTP connection limit reached",
        {{"connections", open},
         {"limit", ConnectionCap()},
         {"action", oldest ? "closing the longest-idle connection" : "refusing new connections"}});
  }
  if (!oldest) return false;
  oldest->ForceClose();
  return true;
}

void Server::Impl::OnAccept(tcp::socket socket) {
  MakeRoom();
  std::make_shared<Session>(std::move(socket), *this)->Start();
}

void Server::Impl::ResumeAccepting() {
  if (shutting_down.load() || !accept_paused.exchange(false)) return;
  asio::post(acceptor->get_executor(), [this] {
    if (acceptor->is_open()) Accept();
  });
}

void Server::Impl::Accept() {
  asio::io_context& target = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(
      asio::make_strand(target), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
          if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && reserve_fd >= 0) {
            // Out of descriptors: free the reserve, take the waiting connection and close it, so
            // the backlog moves instead of the accept failing again and again.
            ::close(reserve_fd);
            reserve_fd = -1;
            beast::error_code ignored;
            tcp::socket waiting(acceptor->get_executor());
            acceptor->accept(waiting, ignored);
            waiting.close(ignored);
            reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const auto now = std::chrono::steady_clock::now();
            if (now - last_full_log >= std::chrono::minutes(1)) {
              last_full_log = now;
              logging::Warn("HTTP connection limit reached",
                            {{"action", "out of file descriptors: closing new connections"}});
            }
            Accept();
            return;
          }
          logging::Warn("HTTP accept failed", {{"error", ec.message()}});
          // Out of descriptors and the like: wait a little instead of spinning on the error.
          auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(),
                                                            std::chrono::milliseconds(100));
          timer->async_wait([this, timer](beast::error_code) {
            if (acceptor->is_open()) Accept();
          });
          return;
        }
        OnAccept(std::move(socket));
        size_t open;
        {
          std::lock_guard lock(sessions_mu);
          open = sessions.size();
        }
        if (open >= ConnectionCap() + kCloseMargin) {
          accept_paused = true;
          // A session may have ended between the count and the flag.
          std::lock_guard lock(sessions_mu);
          if (sessions.size() >= ConnectionCap() + kCloseMargin) return;
          if (!accept_paused.exchange(false)) return;
        }
        Accept();
      });
}

void Server::Impl::StopThreads() {
  work.clear();
  for (auto* context : contexts) context->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  if (pool) pool->Shutdown();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  try {
    Shutdown(Context::Background().WithTimeout(std::chrono::seconds(0)));
  } catch (...) {
  }
}

void Server::Start() {
  std::lock_guard lock(impl_->state_mu);
  if (impl_->started) throw Error::FailedPrecondition("HTTP server already started");
  const auto& opt = impl_->options;
  const std::string where = opt.address + ":" + std::to_string(opt.port);

  tcp::acceptor acceptor(asio::make_strand(impl_->ioc));
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (opt.address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), opt.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this host: all IPv4 addresses
      ec.clear();
      acceptor = tcp::acceptor(asio::make_strand(impl_->ioc));
      endpoint = tcp::endpoint(tcp::v4(), opt.port);
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(opt.address, ec);
    if (ec) throw ListenError(where, ec);
    endpoint = tcp::endpoint(address, opt.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ListenError(where, ec);
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));

  impl_->pool = std::make_unique<BoundedExecutor>("http-worker", opt.workers, opt.max_queued);
  impl_->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (auto* context : impl_->contexts) impl_->work.emplace_back(context->get_executor());
  impl_->Accept();
  for (auto* context : impl_->contexts) {
    impl_->threads.emplace_back([context] { context->run(); });
  }
  impl_->started = true;
}

uint16_t Server::Port() const { return impl_->port; }

size_t Server::Connections() const {
  std::lock_guard lock(impl_->sessions_mu);
  return impl_->sessions.size();
}

void Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(impl_->state_mu);
    if (!impl_->started || impl_->stopped) return;
    impl_->stopped = true;
  }
  Impl& s = *impl_;
  s.shutting_down = true;

  // Stop accepting (on an I/O thread: the acceptor is not thread-safe).
  std::promise<void> closed;
  asio::post(s.acceptor->get_executor(), [&] {
    beast::error_code ec;
    s.acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();

  auto each_session = [&s](auto fn) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(s.sessions_mu);
      for (auto& [ptr, weak] : s.sessions) {
        if (auto sp = weak.lock()) live.push_back(std::move(sp));
      }
    }
    for (auto& sp : live) fn(*sp);
  };
  each_session([](Session& session) { session.BeginClose(); });

  bool drained;
  {
    std::unique_lock lock(s.sessions_mu);
    for (;;) {
      drained = s.sessions.empty();
      if (drained || ctx.Done()) break;
      // Wakes on the last session's exit; the short period also notices a cancelled context.
      s.sessions_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  if (!drained) {
    // Marked before the handlers are cancelled, so a cancelled handler's answer is never written
    // ahead of the close.
    each_session([](Session& session) { session.RequestClose(); });
    s.requests.Cancel();
    each_session([](Session& session) { session.ForceClose(); });
    // Give the I/O threads a moment to run the closes; a session whose handler is still running
    // on a worker goes away when that handler returns.
    std::unique_lock lock(s.sessions_mu);
    s.sessions_cv.wait_for(lock, std::chrono::seconds(1), [&s] { return s.sessions.empty(); });
  }
  s.StopThreads();
  if (s.reserve_fd >= 0) {
    ::close(s.reserve_fd);
    s.reserve_fd = -1;
  }
  if (!drained) {
    if (ctx.Cancelled()) throw Error::Cancelled();
    throw Error::DeadlineExceeded();
  }
}

}  // namespace dovretan::api
