#include "server/internal/livefeed/hub.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/lockfree/stack.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/strings.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/logging/logging.h"

namespace dovretan::livefeed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Minutes east of UTC of the local time zone at t. localtime_r takes a process-wide lock, so
// each thread looks the offset up once per minute of time (zones change offset on whole
// minutes) and keeps it.
int LocalOffsetMinutes(Time t) {
  const int64_t secs = t.Unix();
  const int64_t minute = secs >= 0 ? secs / 60 : (secs - 59) / 60;
  thread_local int64_t cached_minute = INT64_MIN;
  thread_local int cached_offset = 0;
  if (minute == cached_minute) return cached_offset;
  const time_t at = static_cast<time_t>(secs);
  struct tm local {};
  const int offset =
      ::localtime_r(&at, &local) == nullptr ? 0 : static_cast<int>(local.tm_gmtoff / 60);
  cached_minute = minute;
  cached_offset = offset;
  return offset;
}

// The entries of every Sec-WebSocket-Protocol line, trimmed, in order.
std::vector<std::string> OfferedProtocols(const api::HttpRequest& msg) {
  std::vector<std::string> out;
  auto range = msg.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line(it->value().data(), it->value().size());
    for (;;) {
      const size_t comma = line.find(',');
      out.emplace_back(TrimSpace(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool OffersBearer(const api::HttpRequest& msg) {
  for (const auto& p : OfferedProtocols(msg)) {
    if (p == "bearer") return true;
  }
  return false;
}

// True when the request has no Origin, or its Origin's host (with port) equals Host, letter case
// ignored.
bool SameOrigin(const api::Request& req) {
  if (req.msg.find(http::field::origin) == req.msg.end()) return true;
  auto origin = boost::urls::parse_uri(req.Header("Origin"));
  if (!origin || !origin->has_authority()) return false;
  const auto host = origin->encoded_host_and_port();
  return EqualFoldAscii(std::string_view(host.data(), host.size()), req.Header("Host"));
}

// A valid client handshake: GET with "Connection: upgrade", "Upgrade: websocket", version 13
// and a key.
bool IsHandshake(const api::Request& req) {
  return websocket::is_upgrade(req.msg) && req.Header("Sec-WebSocket-Version") == "13" &&
         !TrimSpace(req.Header("Sec-WebSocket-Key")).empty();
}

void RefuseUpgrade(api::Response& res, http::status status, std::string_view error) {
  logging::Error("WebSocket upgrade failed", {{"error", std::string(error)}});
  api::WritePlain(res, status, http::obsolete_reason(status));
}

// Appends the event as EncodeEvent writes it, but with "<", ">" and "&" left as they are. The
// data's keys come out in ascending order: nlohmann::json keeps object members sorted.
void AppendEvent(std::string& out, std::string_view type, Time timestamp,
                 const nlohmann::json& data) {
  nlohmann::detail::serializer<nlohmann::json> serializer(
      nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace);
  out += R"({"type":)";
  serializer.dump(nlohmann::json(type), false, false, 0);
  out += R"(,"timestamp":")";
  out += timestamp.RFC3339In(LocalOffsetMinutes(timestamp));
  out += R"(","data":)";
  if (data.is_null()) {
    out += "{}";
  } else {
    serializer.dump(data, false, false, 0);
  }
  out += '}';
}

// Broadcast's encoding buffer, kept per thread so an event costs one allocation of its final
// size; one grown past this by a large event is let go.
constexpr size_t kKeptEncodeBuffer = 64 << 10;

}  // namespace

std::string EncodeEvent(std::string_view type, Time timestamp, const nlohmann::json& data) {
  std::string raw;
  AppendEvent(raw, type, timestamp, data);
  // "<", ">" and "&" can only occur inside JSON strings, so escaping them in the text is exact.
  return api::respond::EscapeJSONText(raw);
}

// ---- Events ----

namespace {

// An encoded event, shared by the client queues and counted by reference; the text follows the
// header in the same block. The blocks come from EventPool and go back to it when the last
// reference is released.
class Event {
 public:
  // A new event holding text with "<", ">" and "&" escaped (see EncodeEvent). Throws
  // std::bad_alloc.
  static boost::intrusive_ptr<Event> Make(std::string_view raw);

  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size_}; }
  size_t size() const { return size_; }

  friend void intrusive_ptr_add_ref(Event* e) { e->refs_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusive_ptr_release(Event* e) {
    if (e->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(e);
  }

 private:
  Event(size_t size, int size_class) : size_(size), size_class_(size_class) {}
  static void Release(Event* e);
  char* data() { return reinterpret_cast<char*>(this + 1); }

  std::atomic<uint32_t> refs_{0};
  const size_t size_;
  const int size_class_;  // of the pool; kNoClass when allocated on its own
};

// Blocks for events, in size classes, carved from slabs that are kept for the life of the
// process (up to kMaxPooledBytes in all and 16,384 blocks per class; larger events and those
// beyond the limits are allocated on their own). The last reference to an event is usually released
// on an I/O thread: freeing it there would take the allocator lock of the producer's thread (and
// trim or grow its heap), where that thread's next Broadcast would wait. Blocks returned to the
// pool never meet the allocator again.
constexpr size_t kBlockSizes[] = {256,  384,  512,   768,   1024,  1536,  2048,  3072, 4096,
                                  6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536};
constexpr int kClasses = static_cast<int>(std::size(kBlockSizes));
constexpr int kNoClass = -1;
constexpr size_t kSlabBytes = 64 << 10;
constexpr size_t kMaxPooledBytes = 64 << 20;

int SizeClass(size_t bytes) {
  for (int c = 0; c < kClasses; ++c) {
    if (bytes <= kBlockSizes[c]) return c;
  }
  return kNoClass;
}

class EventPool {
 public:
  // A block of at least `bytes`, and its class. Lock-free but for the rare new slab; throws
  // std::bad_alloc.
  std::pair<void*, int> Take(size_t bytes) {
    const int c = SizeClass(bytes);
    if (c != kNoClass) {
      void* block = nullptr;
      if (Free(c).pop(block)) return {block, c};
      if (void* carved = Grow(c, /*touch=*/false)) return {carved, c};
    }
    return {::operator new(bytes), kNoClass};
  }

  // Carves (and touches) slabs until each class of blocks up to max_bytes has at least `blocks`
  // blocks, so the first events of a new hub take no page faults and make no slabs; the process
  // keeps them (see kMaxPooledBytes). Throws std::bad_alloc.
  void Reserve(size_t max_bytes, size_t blocks) {
    for (int c = 0; c < kClasses && kBlockSizes[c] <= max_bytes; ++c) {
      while (blocks_[c].load(std::memory_order_relaxed) < blocks) {
        void* first = Grow(c, /*touch=*/true);
        if (first == nullptr) break;  // at the limits
        Free(c).bounded_push(first);
      }
    }
  }

  // Lock-free.
  void Give(void* block, int size_class) {
    if (size_class == kNoClass || !Free(size_class).bounded_push(block)) {
      ::operator delete(block);  // cannot happen for a pooled block: its list has room for all
    }
  }

 private:
  // The free blocks of a class; its nodes are allocated with it, one per block the class may
  // ever have.
  using FreeList = boost::lockfree::stack<void*, boost::lockfree::fixed_sized<true>>;
  static constexpr size_t kMaxBlocksPerClass = 16384;
  static constexpr size_t kMaxSlabs = kMaxPooledBytes / kSlabBytes;

  FreeList& Free(int c) {
    FreeList* list = free_[c].load(std::memory_order_acquire);
    if (list != nullptr) return *list;
    auto* made = new FreeList(kMaxBlocksPerClass);
    if (free_[c].compare_exchange_strong(list, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *list;
  }

  // A new slab for class c, its pages written to once when touch is set: returns its first block
  // and lists the others. Null at the limits.
  void* Grow(int c, bool touch) {
    const size_t block = kBlockSizes[c];
    const size_t per_slab = std::max<size_t>(kSlabBytes / block, 1);
    if (blocks_[c].fetch_add(per_slab) + per_slab > kMaxBlocksPerClass) {
      blocks_[c].fetch_sub(per_slab);
      return nullptr;
    }
    const size_t slot = slab_count_.fetch_add(1);
    if (slot >= kMaxSlabs) {
      slab_count_.fetch_sub(1);
      blocks_[c].fetch_sub(per_slab);
      return nullptr;
    }
    const size_t slab_bytes = per_slab * block;
    auto* mem = static_cast<char*>(::operator new(slab_bytes));
    if (touch) std::memset(mem, 0, slab_bytes);
    slabs_[slot].store(mem, std::memory_order_relaxed);
    for (size_t i = 1; i < per_slab; ++i) Free(c).bounded_push(mem + i * block);
    return mem;
  }

  std::atomic<FreeList*> free_[kClasses] = {};
  std::atomic<size_t> blocks_[kClasses] = {};  // carved per class
  std::atomic<size_t> slab_count_{0};
  std::atomic<char*> slabs_[kMaxSlabs] = {};  // every slab, never released
};

// One pool for the process, never destroyed: events may be released at any time.
EventPool& Pool() {
  static auto* pool = new EventPool();
  return *pool;
}

boost::intrusive_ptr<Event> Event::Make(std::string_view raw) {
  // "<", ">" and "&" can only occur inside JSON strings, so escaping them in the text is exact.
  std::string escaped;
  if (raw.find_first_of("<>&") != std::string_view::npos) {
    escaped = api::respond::EscapeJSONText(raw);
    raw = escaped;
  }
  auto [block, size_class] = Pool().Take(sizeof(Event) + raw.size());
  auto* e = new (block) Event(raw.size(), size_class);
  std::memcpy(e->data(), raw.data(), raw.size());
  return boost::intrusive_ptr<Event>(e);
}

void Event::Release(Event* e) {
  const int size_class = e->size_class_;
  e->~Event();
  Pool().Give(e, size_class);
}

}  // namespace

// ---- State ----

// The largest queue a client may have, in messages (its ring is allocated up front).
constexpr size_t kMaxQueuedMessages = 1 << 20;

struct Hub::State {
  explicit State(HubOptions o)
      : options([&] {
          if (!o.clock) o.clock = SystemClock::Default();
          o.max_queued_messages = std::clamp<size_t>(o.max_queued_messages, 1, kMaxQueuedMessages);
          return std::move(o);
        }()) {}
  // Removes a client that left; wakes Shutdown when the last one is gone.
  void Leave(Client* client);

  const HubOptions options;

  // Broadcast holds mu shared while it numbers an event and hands it to the clients, so
  // producers never wait on one another; joining, leaving and Shutdown hold it exclusively, so a
  // client that joins sees every event numbered from then on and none before.
  mutable std::shared_mutex mu;
  std::condition_variable_any left_cv;                           // a client left
  std::unordered_map<Client*, std::shared_ptr<Client>> clients;  // guarded by mu
  bool closed = false;                                           // guarded by mu
  // The number of the next event; taken with fetch_add under mu held shared, read under mu held
  // exclusively. Every client sends events in this order.
  std::atomic<uint64_t> next_seq{0};
};

// ---- Client ----

// One WebSocket client. Everything but the queue lives on the connection's strand (the socket's
// executor).
//
// The queue is a ring of slots indexed by event number, allocated when the client is made: the
// producer of event n stores it in slot n % capacity and publishes n in the slot; the strand
// takes the events in number order (waiting for a slot whose producer has not filled it yet).
// Producers take no lock and allocate nothing here; a slot is reused only after the strand took
// its previous event, because a client that far behind is closed instead.
class Hub::Client : public std::enable_shared_from_this<Hub::Client> {
 public:
  // What a producer asks of the client's strand after handing it an event.
  enum class Kick { kNone, kWrite, kDropSlow };

  Client(std::shared_ptr<State> hub, tcp::socket socket, bool echo_bearer)
      : hub_(std::move(hub)),
        echo_bearer_(echo_bearer),
        capacity_(std::bit_ceil(hub_->options.max_queued_messages)),
        slots_(std::make_unique<Slot[]>(capacity_)),
        ws_(std::move(socket)),
        write_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        pong_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = api::FormatPeer(peer);
  }

  // Strand: completes the handshake, then greets and joins the hub.
  void Start(api::HttpRequest req) {
    ws_.set_option(
        websocket::stream_base::decorator([echo = echo_bearer_](websocket::response_type& res) {
          if (echo) res.set(http::field::sec_websocket_protocol, "bearer");
        }));
    ws_.set_option(websocket::stream_base::timeout{hub_->options.close_timeout,
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(hub_->options.read_limit);
    ws_.auto_fragment(false);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Any thread, with the hub's lock held shared: queues event seq, or marks a client that is too
  // far behind closed. Returns what to hand to the client's strand with Post once the hub's lock
  // is released. Takes no lock, allocates and frees nothing, makes no system call.
  Kick Offer(uint64_t seq, const boost::intrusive_ptr<Event>& msg) {
    if (closed_.load(std::memory_order_acquire)) return Kick::kNone;
    const size_t size = msg->size();
    if (seq - next_send_.load(std::memory_order_acquire) >= hub_->options.max_queued_messages ||
        queued_bytes_.fetch_add(size, std::memory_order_relaxed) + size >
            hub_->options.max_queued_bytes) {
      return closed_.exchange(true) ? Kick::kNone : Kick::kDropSlow;
    }
    Slot& slot = slots_[seq & (capacity_ - 1)];
    slot.msg = msg;
    slot.seq.store(seq, std::memory_order_seq_cst);
    // Pairs with DoWrite going idle: either it sees the slot filled or this sees it idle.
    return write_scheduled_.exchange(true, std::memory_order_seq_cst) ? Kick::kNone : Kick::kWrite;
  }

  // Any thread: runs what Offer asked for on the client's strand. The handler keeps the client
  // alive, so its last reference is always dropped on an I/O thread.
  static void Post(std::shared_ptr<Client> client, Kick kick) {
    auto ex = client->ws_.get_executor();
    if (kick == Kick::kWrite) {
      asio::post(ex, [self = std::move(client)] { self->DoWrite(); });
    } else if (kick == Kick::kDropSlow) {
      asio::post(ex, [self = std::move(client)] { self->Drop("slow consumer"); });
    }
  }

  // Any thread: sends nothing more that is queued and closes with 1001.
  void GoAway() {
    closed_.store(true, std::memory_order_release);
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->BeginClose(websocket::close_code::going_away);
    });
  }

  // Any thread: drops the connection without a closing handshake.
  void ForceDrop() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Drop("shutdown"); });
  }

 private:
  struct Slot {
    std::atomic<uint64_t> seq{~uint64_t{0}};  // the event held; published after msg is stored
    boost::intrusive_ptr<Event> msg;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      logging::Error("WebSocket upgrade failed", {{"error", ec.message()}});
      Drop("");
      return;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_pong_ = SteadyClock::now();
    });
    last_pong_ = SteadyClock::now();
    // The greeting is written before anything from the queue. Until the first DoWrite below,
    // producers see a write already scheduled and post none.
    std::string greeting;
    AppendEvent(greeting, kGreetingType, hub_->options.clock->Now(),
                {{"message", std::string(kGreetingMessage)}});
    greeting_ = Event::Make(greeting);
    write_scheduled_.store(true);
    bool joined = false;
    {
      std::unique_lock lock(hub_->mu);
      if (!hub_->closed) {
        const uint64_t first = hub_->next_seq.load();
        next_send_.store(first);
        hub_->clients.emplace(this, shared_from_this());
        joined = true;
      }
    }
    if (!joined) {
      GoAway();
      return;
    }
    logging::Debug("WebSocket client connected", {{"remote", remote_}});
    DoRead();
    DoWrite();
    ArmPing();
    ArmPongDeadline();
    ArmWriteWatchdog();
  }

  void DoRead() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->Drop(ec.message());
        return;
      }
      // Client messages are read and discarded.
      self->read_buffer_.consume(self->read_buffer_.size());
      self->DoRead();
    });
  }

  // Strand: the next event of the queue, or null when the next in order is not there yet (then
  // the client is idle until a producer posts a write again).
  boost::intrusive_ptr<Event> TakeNext() {
    const uint64_t seq = next_send_.load(std::memory_order_relaxed);
    Slot& slot = slots_[seq & (capacity_ - 1)];
    if (slot.seq.load(std::memory_order_acquire) != seq) {
      write_scheduled_.store(false, std::memory_order_seq_cst);
      // A producer that filled the slot just now saw a write scheduled and posted none.
      if (slot.seq.load(std::memory_order_seq_cst) != seq ||
          write_scheduled_.exchange(true, std::memory_order_seq_cst)) {
        return nullptr;
      }
    }
    auto msg = std::move(slot.msg);
    queued_bytes_.fetch_sub(msg->size(), std::memory_order_relaxed);
    // Releases the slot to the producer of seq + capacity.
    next_send_.store(seq + 1, std::memory_order_release);
    return msg;
  }

  void DoWrite() {
    if (writing_ || done_ || closed_.load(std::memory_order_acquire)) return;
    boost::intrusive_ptr<Event> msg = std::move(greeting_);
    if (!msg) msg = TakeNext();
    if (!msg) return;
    writing_ = true;
    write_started_ = SteadyClock::now();
    ws_.text(true);
    ws_.async_write(asio::buffer(msg->text().data(), msg->size()),
                    [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) {
                        self->Drop(ec.message());
                        return;
                      }
                      self->DoWrite();
                    });
  }

  // Checks the write in flight a few times per write_timeout (a timer per write would cost more
  // than the write itself); a write older than write_timeout drops the client.
  void ArmWriteWatchdog() {
    const auto period = std::clamp<std::chrono::milliseconds>(
        hub_->options.write_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    write_timer_.expires_after(period);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (self->writing_ &&
          SteadyClock::now() - self->write_started_ >= self->hub_->options.write_timeout) {
        self->Drop("write timeout");
        return;
      }
      self->ArmWriteWatchdog();
    });
  }

  void ArmPing() {
    ping_timer_.expires_after(hub_->options.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_ || self->closing_) return;
      if (!self->ping_pending_) {
        self->ping_pending_ = true;
        self->ws_.async_ping({}, [self](beast::error_code ec) {
          self->ping_pending_ = false;
          if (ec) self->Drop(ec.message());
        });
      }
      self->ArmPing();
    });
  }

  // Fires at the last pong plus pong_timeout; a pong in between moves the deadline.
  void ArmPongDeadline() {
    pong_timer_.expires_at(last_pong_ + hub_->options.pong_timeout);
    pong_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (SteadyClock::now() >= self->last_pong_ + self->hub_->options.pong_timeout) {
        self->Drop("no pong");
        return;
      }
      self->ArmPongDeadline();
    });
  }

  // Strand: the closing handshake with code, bounded by close_timeout.
  void BeginClose(websocket::close_code code) {
    if (done_ || closing_) return;
    closing_ = true;
    close_timer_.expires_after(hub_->options.close_timeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Drop("close timeout");
    });
    ws_.async_close(code, [self = shared_from_this()](beast::error_code ec) {
      self->Drop(ec ? ec.message() : "closed");
    });
  }

  // Strand: leaves the hub and ends the connection (once). It leaves first, so a peer that sees
  // the connection end never finds the client still counted.
  void Drop(std::string_view reason) {
    if (done_) return;
    done_ = true;
    // The events still queued are released with the client, on an I/O thread.
    closed_.store(true, std::memory_order_release);
    write_timer_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    close_timer_.cancel();
    hub_->Leave(this);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    if (!reason.empty()) {
      logging::Debug("WebSocket client disconnected",
                     {{"remote", remote_}, {"reason", std::string(reason)}});
    }
  }

  // Fixed after construction.
  const std::shared_ptr<State> hub_;
  const bool echo_bearer_;
  std::string remote_;
  const size_t capacity_;                // slots: max_queued_messages rounded up to a power of two
  const std::unique_ptr<Slot[]> slots_;  // the queue, shared with the producers

  // Strand only.
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer read_buffer_;
  asio::steady_timer write_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  asio::steady_timer close_timer_;
  SteadyClock::time_point last_pong_;
  SteadyClock::time_point write_started_;  // of the write in flight
  bool writing_ = false;
  bool ping_pending_ = false;
  bool closing_ = false;
  bool done_ = false;

  boost::intrusive_ptr<Event> greeting_;  // sent first

  // Shared with the producers.
  std::atomic<uint64_t> next_send_{0};        // the event to send next; written by the strand
  std::atomic<size_t> queued_bytes_{0};       // of the events in the slots
  std::atomic<bool> write_scheduled_{false};  // a DoWrite is posted or writing
  std::atomic<bool> closed_{false};           // takes no more events
};

void Hub::State::Leave(Client* client) {
  // Broadcasts wait while the lock is held exclusively: it covers only the unlinking. The entry
  // (and with it possibly the client) is freed after it is released.
  decltype(clients)::node_type gone;
  {
    std::unique_lock lock(mu);
    auto it = clients.find(client);
    if (it == clients.end()) return;
    gone = clients.extract(it);
  }
  left_cv.notify_all();  // Shutdown also looks again every few milliseconds
}

// ---- Hub ----

// Blocks of every class up to this size are made ready for a whole queue of events when a hub
// starts (Hub::Hub).
constexpr size_t kReservedEventBytes = 4096;
constexpr size_t kReservedQueue = 1024;

Hub::Hub(HubOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Live events are at most a queue's worth plus those being written or made; longer queues than
  // the usual are left to grow as they fill.
  Pool().Reserve(kReservedEventBytes,
                 std::min<size_t>(state_->options.max_queued_messages, kReservedQueue) + 64);
}

Hub::~Hub() {
  // Only the references are dropped: the I/O contexts of the clients may be gone already.
  std::unordered_map<Client*, std::shared_ptr<Client>> clients;
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  clients.swap(state_->clients);
}

void Hub::Broadcast(std::string_view type, nlohmann::json data) {
  boost::intrusive_ptr<Event> msg;
  thread_local std::string raw;
  try {
    raw.clear();
    AppendEvent(raw, type, state_->options.clock->Now(), data);
    msg = Event::Make(raw);
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  if (raw.capacity() > kKeptEncodeBuffer) std::string().swap(raw);
  // The event is numbered and stored in every client's queue with the lock held shared (so
  // producers run side by side); the strand posts happen after it is released. The list is
  // kept per thread, so no Broadcast allocates for it once it has seen as many clients.
  thread_local std::vector<std::pair<std::shared_ptr<Client>, Client::Kick>> kicks;
  {
    std::shared_lock lock(state_->mu);
    if (state_->closed) return;
    const uint64_t seq = state_->next_seq.fetch_add(1);
    for (auto& [ptr, client] : state_->clients) {
      const auto kick = client->Offer(seq, msg);
      if (kick != Client::Kick::kNone) kicks.emplace_back(client, kick);
    }
  }
  for (auto& [client, kick] : kicks) Client::Post(std::move(client), kick);
  kicks.clear();
}

void Hub::StatusChanged(const std::string& collector_id, const std::string& name,
                        const std::string& old_status, const std::string& new_status) {
  Broadcast("collector.status_changed", {{"collectorId", collector_id},
                                         {"name", name},
                                         {"oldStatus", old_status},
                                         {"newStatus", new_status}});
}

void Hub::HandleWS(api::Request& req, api::Response& res) {
  {
    std::shared_lock lock(state_->mu);
    if (state_->closed) {
      api::WritePlain(res, http::status::service_unavailable, "Service Unavailable");
      return;
    }
  }
  if (!IsHandshake(req)) {
    return RefuseUpgrade(res, http::status::bad_request,
                         "websocket: the client is not using the websocket protocol");
  }
  if (!SameOrigin(req)) {
    return RefuseUpgrade(res, http::status::forbidden, "websocket: request origin not allowed");
  }
  const bool echo_bearer = OffersBearer(req.msg);
  req.upgrade = [state = state_, echo_bearer](tcp::socket socket, api::HttpRequest msg,
                                              std::string buffered) {
    if (!buffered.empty()) {
      // A client may not send frames before the handshake answer.
      logging::Error("WebSocket upgrade failed", {{"error", "data before the handshake answer"}});
      return;  // the socket closes here
    }
    std::make_shared<Client>(state, std::move(socket), echo_bearer)->Start(std::move(msg));
  };
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(state_->mu);
  return state_->clients.size();
}

void Hub::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Client>> open;
  {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [ptr, client] : state_->clients) open.push_back(client);
  }
  for (auto& client : open) client->GoAway();
  open.clear();
  std::unique_lock lock(state_->mu);
  while (!state_->clients.empty() && !ctx.Done()) {
    // Wakes when a client leaves; the short period also notices a cancelled context.
    state_->left_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (state_->clients.empty()) return;
  for (auto& [ptr, client] : state_->clients) {
    client->ForceDrop();
    open.push_back(std::move(client));
  }
  state_->clients.clear();
  lock.unlock();
  open.clear();  // the clients' own pending operations keep them alive until they end
}

api::Middleware BearerSubprotocol() {
  return [](api::Handler next) -> api::Handler {
    return [next = std::move(next)](api::Request& req, api::Response& res) {
      if (req.msg.find(http::field::authorization) == req.msg.end()) {
        auto offered = OfferedProtocols(req.msg);
        if (offered.size() >= 2 && offered[0] == "bearer" && !offered[1].empty()) {
          req.msg.set(http::field::authorization, "Bearer " + offered[1]);
        }
      }
      next(req, res);
    };
  };
}

}  // namespace dovretan::livefeed
