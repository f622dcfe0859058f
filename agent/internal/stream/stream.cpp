#include "agent/internal/stream/stream.h"

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <utility>

#include "agent/internal/logging/logging.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/version/version.h"
#include "common/error.h"
#include "common/time.h"
#include "server/internal/proto/agent.grpc.pb.h"

namespace dovretan::agent::stream {

namespace agentpb = ::pelistrand::agent::v1;

namespace {

const char* CodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code <= 16 ? kNames[code] : "Unknown";
}

std::string StatusOf(const ::grpc::Status& s) {
  return StatusText(static_cast<int>(s.error_code()), s.error_message());
}

// Go's %v of a parameter map: map[k1:v1 k2:v2], keys ascending.
std::string MapText(const Params& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

Params ToParams(const google::protobuf::Map<std::string, std::string>& m) {
  return Params(m.begin(), m.end());
}

}  // namespace

std::string StatusText(int code, const std::string& message) {
  if (code == 0) return "EOF";
  return std::string("rpc error: code = ") + CodeName(code) + " desc = " + message;
}

std::string GetHostname() { return platform::HostName().value_or("unknown"); }

// One Connect stream on gRPC's client callback API. Writes are started one at a time by the
// stream's senders (who hold Stream::mu_); received messages wait in a one-place inbox until the
// receive task takes them, and the next read starts only then. Cancelled when the root context
// ends.
//
// Every operation is started under mu_ while the call holds a hold (AddHold), which keeps gRPC
// from finishing the call: once a read has failed the call is over, the hold is removed (outside
// mu_, since that may run OnDone at once) and nothing is started any more. So no operation ever
// reaches a call gRPC has finished. Lives until gRPC has called OnDone.
class Stream::Call final
    : public ::grpc::ClientBidiReactor<agentpb::AgentMessage, agentpb::ServerMessage> {
 public:
  // Opens the call on channel; it keeps itself alive until gRPC is done with it.
  static std::shared_ptr<Call> Start(const std::shared_ptr<::grpc::Channel>& channel,
                                     const Context& root) {
    auto call = std::shared_ptr<Call>(new Call(channel));
    call->self_ = call;
    call->stub_->async()->Connect(&call->ctx_, call.get());
    call->AddHold();
    call->StartRead(&call->in_);
    call->StartCall();
    // Registered last: a root that has already ended cancels the started call at once.
    call->cancel_on_stop_.emplace(root.StopToken(), [raw = call.get()] { raw->Cancel(); });
    return call;
  }

  // Writes msg and waits for it, at most until timeout; a missed deadline cancels the call.
  // Returns the failure's text, or nothing on success.
  std::optional<std::string> Write(agentpb::AgentMessage msg, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (done_) return StatusOf(*status_);
    if (released_ || cancelled_) return "stream is closed";
    if (writing_ || writes_done_) return "stream is not writable";
    out_ = std::move(msg);
    writing_ = true;
    write_ok_ = false;
    StartWrite(&out_);
    if (!cv_.wait_for(lock, timeout, [this] { return !writing_; })) {
      lock.unlock();
      Cancel();
      return "send deadline of " + FormatDuration(timeout) + " exceeded";
    }
    if (!write_ok_) {
      // The call failed; its status tells why once it is done.
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
      return done_ ? StatusOf(*status_) : std::string("stream write failed");
    }
    return std::nullopt;
  }

  // Half-closes the sending side (once, and only with no write in flight).
  void WritesDone() {
    std::lock_guard lock(mu_);
    if (released_ || cancelled_ || writing_ || writes_done_) return;
    writes_done_ = true;
    StartWritesDone();
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    ctx_.TryCancel();
  }

  // The next server message, or nothing once the stream has ended.
  std::optional<agentpb::ServerMessage> Next() {
    std::unique_lock lock(mu_);
    if (read_taken_ && !read_failed_) {
      read_taken_ = false;
      StartRead(&in_);
    }
    cv_.wait(lock, [this] { return inbox_.has_value() || read_failed_; });
    if (!inbox_) return std::nullopt;
    auto msg = std::move(*inbox_);
    inbox_.reset();
    read_taken_ = true;
    return msg;
  }

  // Waits for the final status (after Next gave nothing).
  ::grpc::Status Finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return *status_;
  }

  // ClientBidiReactor (gRPC threads).
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    bool release = false;
    {
      std::lock_guard lock(mu_);
      if (ok) {
        inbox_ = std::move(in_);
      } else {
        read_failed_ = true;
        release = !released_;
        released_ = true;
      }
      cv_.notify_all();
    }
    if (release) RemoveHold();
  }
  void OnDone(const ::grpc::Status& status) override {
    std::shared_ptr<Call> keep;
    {
      std::lock_guard lock(mu_);
      status_ = status;
      done_ = true;
      read_failed_ = true;
      writing_ = false;
      cv_.notify_all();
      keep = std::move(self_);
    }
    // The last reference may go here: nothing touches the call after this point.
  }

 private:
  explicit Call(const std::shared_ptr<::grpc::Channel>& channel)
      : stub_(agentpb::AgentService::NewStub(channel)) {}

  std::unique_ptr<agentpb::AgentService::Stub> stub_;
  ::grpc::ClientContext ctx_;
  agentpb::ServerMessage in_;  // the read in flight fills it
  agentpb::AgentMessage out_;  // the write in flight

  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;                         // guarded by mu_
  bool write_ok_ = false;                        // guarded by mu_
  bool writes_done_ = false;                     // guarded by mu_
  bool cancelled_ = false;                       // guarded by mu_
  bool released_ = false;                        // guarded by mu_: the hold was removed
  std::optional<agentpb::ServerMessage> inbox_;  // guarded by mu_
  bool read_taken_ = false;                      // guarded by mu_: a message was handed out
  bool read_failed_ = false;                     // guarded by mu_
  bool done_ = false;                            // guarded by mu_
  std::optional<::grpc::Status> status_;         // guarded by mu_
  std::shared_ptr<Call> self_;                   // guarded by mu_; released by OnDone
  // Declared last, so it is deregistered first when the call goes.
  std::optional<std::stop_callback<std::function<void()>>> cancel_on_stop_;
};

Stream::Stream(const config::Config& cfg, client::Client& conn) : Stream(cfg, conn, Options{}) {}

Stream::Stream(const config::Config& cfg, client::Client& conn, Options options)
    : cfg_(cfg), conn_(conn), options_(options) {}

Stream::~Stream() {
  {
    std::lock_guard lock(mu_);
    if (stream_) stream_->Cancel();
  }
  std::vector<Task> tasks;
  {
    // A receive task takes tasks_mu_ as it ends: join outside it.
    std::lock_guard lock(tasks_mu_);
    tasks.swap(receivers_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Stream::ReapFinished() {
  std::lock_guard lock(tasks_mu_);
  for (auto it = receivers_.begin(); it != receivers_.end();) {
    if (*it->finished) {
      it->thread.join();
      it = receivers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Stream::Run(const Context& root) {
  ReapFinished();
  const auto channel = conn_.Conn();
  if (!channel) throw Error::Unavailable("no connection to the server");
  auto call = Call::Start(channel, root);

  agentpb::AgentMessage reg;
  reg.set_agent_id(cfg_.agent.id);
  auto* r = reg.mutable_registration();
  r->set_collector_id(cfg_.agent.id);
  r->set_hostname(GetHostname());
  r->set_version(version::Version);
  r->set_environment(cfg_.agent.environment);
  r->set_collector_type(cfg_.collector.collectorType);
  {
    std::lock_guard lock(mu_);
    stream_ = call;
    connected_ = false;
    if (auto err = call->Write(std::move(reg), options_.send_timeout)) {
      call->Cancel();
      last_error_ = *err;
      throw Error::Unavailable(*err);
    }
    connected_ = true;
  }
  logging::Log("Registration sent to server (collectorId=" + cfg_.agent.id + ")");
  auto finished = std::make_shared<bool>(false);
  std::lock_guard lock(tasks_mu_);
  receivers_.push_back(Task{std::thread([this, root, call, finished] {
                              ReceiveLoop(root, call);
                              std::lock_guard l(tasks_mu_);
                              *finished = true;
                            }),
                            finished});
}

void Stream::ReceiveLoop(Context root, std::shared_ptr<Call> call) {
  while (auto msg = call->Next()) {
    switch (msg->payload_case()) {
      case agentpb::ServerMessage::kConfigPush: {
        const auto& p = msg->config_push();
        logging::Log("Received config push: v" + std::to_string(p.version()) +
                     " (hash: " + p.config_hash() + ")");
        {
          std::lock_guard lock(mu_);
          config_version_ = p.version();
          config_hash_ = p.config_hash();
        }
        if (on_config_push_) {
          // A handler reports its own outcome; one that throws must not end the agent.
          try {
            on_config_push_(p.config(), p.version(), p.config_hash(), ToParams(p.files()));
          } catch (const std::exception& e) {
            logging::Log(std::string("Config push handler failed: ") + e.what());
          }
        }
        break;
      }
      case agentpb::ServerMessage::kCommand: {
        const auto& c = msg->command();
        const Params params = ToParams(c.params());
        logging::Log("Received command: " + c.type() + " (params: " + MapText(params) + ")");
        if (on_command_) {
          try {
            on_command_(c.type(), params);
          } catch (const std::exception& e) {
            logging::Log("Command handler failed: " + c.type() + ": " + e.what());
          }
        }
        break;
      }
      case agentpb::ServerMessage::kAck:
        logging::Log(std::string("Server ack: success=") +
                     (msg->ack().success() ? "true" : "false") +
                     " message=" + msg->ack().message());
        break;
      default:
        break;
    }
  }
  const ::grpc::Status status = call->Finish();
  if (root.Done()) return;
  const std::string text = StatusOf(status);
  std::lock_guard lock(mu_);
  if (reopening_ == call) {
    reopening_.reset();
    logging::Log("Stream closed to reconnect with the renewed certificate");
    if (stream_ == call) {
      connected_ = false;
      reopened_ = true;
    }
    return;
  }
  logging::Log("Server stream error: " + text);
  if (stream_ == call) {
    connected_ = false;
    last_error_ = text;
  }
}

void Stream::RunWithReconnect(const Context& root) {
  using Clock = std::chrono::steady_clock;
  auto delay = options_.first_delay;
  auto grow = [&] {
    if (delay < options_.max_delay) delay *= 2;
  };
  while (!root.Done()) {
    try {
      Run(root);
    } catch (const Error& e) {
      if (root.Done()) return;
      logging::Log(std::string("Stream connect failed: ") + e.what() + " (retry in " +
                   FormatDuration(delay) + ")");
      if (!root.SleepFor(delay)) return;
      grow();
      continue;
    }
    logging::Log("Stream connected, waiting for disconnect...");
    const auto opened = Clock::now();
    while (true) {
      if (!root.SleepFor(options_.watch_interval)) return;
      if (!Connected()) break;
    }
    logging::Log("Stream disconnected, reconnecting...");
    bool reopened;
    {
      std::lock_guard lock(mu_);
      reopened = std::exchange(reopened_, false);
    }
    if (reopened || Clock::now() - opened >= options_.stable_after) {
      delay = options_.first_delay;
      continue;
    }
    // Lost soon after it was opened (a refusal): wait as after a failed attempt.
    std::string why;
    {
      std::lock_guard lock(mu_);
      why = last_error_;
    }
    logging::Log("Stream connect failed: " + why + " (retry in " + FormatDuration(delay) + ")");
    if (!root.SleepFor(delay)) return;
    grow();
  }
}

bool Stream::Connected() const {
  std::lock_guard lock(mu_);
  return connected_ && stream_ != nullptr;
}

std::pair<int32_t, std::string> Stream::EchoedConfig() const {
  std::lock_guard lock(mu_);
  return {config_version_, config_hash_};
}

template <typename Fill>
bool Stream::Send(Fill&& fill) {
  std::lock_guard lock(mu_);
  if (!connected_ || !stream_) return false;
  agentpb::AgentMessage msg;
  msg.set_agent_id(cfg_.agent.id);
  fill(msg);
  if (auto err = stream_->Write(std::move(msg), options_.send_timeout)) {
    throw Error::Unavailable(*err);
  }
  return true;
}

bool Stream::SendHeartbeat(const health::Metrics& m,
                           const std::vector<health::ComponentThroughput>& components) {
  return Send([&](agentpb::AgentMessage& msg) {
    auto* hb = msg.mutable_heartbeat();
    hb->set_cpu_percent(m.CPUPercent);
    hb->set_memory_mb(m.MemoryMB);
    hb->set_uptime_seconds(m.Uptime);
    hb->set_restart_count(m.RestartCount);
    hb->set_disk_usage_mb(m.DiskUsageMB);
    hb->set_host_cpu_percent(m.HostCPUPercent);
    hb->set_host_memory_percent(m.HostMemoryPercent);
    for (const auto& c : components) {
      auto* cm = hb->add_component_metrics();
      cm->set_component_key(c.ComponentKey);
      cm->set_component_type(c.ComponentType);
      cm->set_records_per_sec(c.RecordsPerSec);
      cm->set_bytes_per_sec(c.BytesPerSec);
      cm->set_errors_per_sec(c.ErrorsPerSec);
      cm->set_incoming_per_sec(c.IncomingPerSec);
      cm->set_queue_size(c.QueueSize);
      cm->set_queue_capacity(c.QueueCapacity);
    }
    // mu_ is held by Send.
    hb->set_config_version(config_version_);
    hb->set_config_hash(config_hash_);
    hb->set_network_recv_bytes_per_sec(m.NetworkRecvBytesPerSec);
    hb->set_network_send_bytes_per_sec(m.NetworkSendBytesPerSec);
    hb->set_collector_healthy(m.CollectorHealthy);
    hb->set_collector_health_error(m.CollectorHealthError);
  });
}

void Stream::SendConfigReport(int32_t version, const std::string& status,
                              const std::string& message) {
  Send([&](agentpb::AgentMessage& msg) {
    auto* r = msg.mutable_config_report();
    r->set_version(version);
    r->set_status(status);
    r->set_message(message);
  });
}

void Stream::SendCommandReport(const std::string& command, const std::string& stage,
                               const std::string& message, bool success) {
  Send([&](agentpb::AgentMessage& msg) {
    auto* r = msg.mutable_command_report();
    r->set_command(command);
    r->set_stage(stage);
    r->set_message(message);
    r->set_success(success);
  });
}

void Stream::Reopen() {
  std::lock_guard lock(mu_);
  if (!stream_ || !connected_) return;
  reopening_ = stream_;
  stream_->Cancel();
}

void Stream::Close() {
  std::lock_guard lock(mu_);
  if (!stream_) return;
  stream_->WritesDone();
  connected_ = false;
}

void Stream::StartHeartbeatLoop(const Context& root, const health::Monitor& monitor) {
  health::HostSampler host;
  const bool managed = !cfg_.collector.serviceName.empty();
  auto next = std::chrono::steady_clock::now() + options_.heartbeat_interval;
  while (true) {
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > wait.zero() && !root.SleepFor(wait)) return;
    if (root.Done()) return;
    next += options_.heartbeat_interval;
    health::Metrics m = health::CollectProcessMetrics(monitor.StartTime());
    m.HostCPUPercent = host.CPU(root, options_.cpu_window);
    if (root.Done()) return;
    m.HostMemoryPercent = host.Memory();
    m.DiskUsageMB = host.DiskMB();
    std::tie(m.NetworkRecvBytesPerSec, m.NetworkSendBytesPerSec) = host.Network();
    health::EndpointAnswer answer;
    const auto components = health::CollectComponentMetrics(cfg_.collector.metricsUrl, &answer);
    if (managed) {
      // A managed collector's health is what its metrics endpoint answered.
      m.CollectorHealthy = answer.ok;
      m.CollectorHealthError = answer.error;
    }
    try {
      if (SendHeartbeat(m, components) && on_heartbeat_sent_) on_heartbeat_sent_(m);
    } catch (const Error& e) {
      logging::Log(std::string("Failed to send heartbeat: ") + e.what());
    }
    // A tick that took longer than the interval is not made up for with a burst.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
}

}  // namespace dovretan::agent::stream
