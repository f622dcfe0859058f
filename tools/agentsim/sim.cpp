/*
 * Opens channels and runs the agent side of one bidirectional stream. Outgoing messages pass
 * through a queue that Send fills and OnWriteDone drains, while OnReadDone moves incoming ones to
 * an inbox read by Next. Caller threads and gRPC callbacks share this state under mu_, and waiters
 * sleep on cv_. The stream counts as ended once OnDone has stored status_, which the destructor
 * waits for.
 */
#include "tools/agentsim/sim.h"

namespace dovretan::agentsim {

std::shared_ptr<::grpc::Channel> MakeChannel(const std::string& target,
                                             const std::optional<TLSMaterial>& tls) {
  ::grpc::ChannelArguments args;
  // A fresh connection per agent, as separate agent processes would have.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!tls) return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls->caPEM;
  ssl.pem_cert_chain = tls->certPEM;
  ssl.pem_private_key = tls->keyPEM;
  // The name is checked against "localhost" even when target is an IP address and port.
  args.SetSslTargetNameOverride("localhost");
  return ::grpc::CreateCustomChannel(target, ::grpc::SslCredentials(ssl), args);
}

SimAgent::SimAgent(std::shared_ptr<::grpc::Channel> channel, SimOptions options)
    : options_(options),
      channel_(std::move(channel)),
      stub_(agentpb::AgentService::NewStub(channel_)) {
  // Connect only binds the reactor. The first read may be queued before StartCall, which sets the
  // stream going, so callbacks can arrive before the constructor returns.
  stub_->async()->Connect(&ctx_, this);
  if (options_.read) StartRead(&in_);
  StartCall();
}

SimAgent::~SimAgent() {
  // gRPC uses this object until OnDone, so it must not be freed earlier. Cancelling a finished
  // call is harmless.
  ctx_.TryCancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return status_.has_value(); });
}

bool SimAgent::Send(agentpb::AgentMessage msg) {
  std::unique_lock lock(mu_);
  if (status_ || writes_done_requested_) return false;
  out_.push_back(std::move(msg));
  // With a write in flight the message just waits. For A, B, C sent in a row, A starts here, and
  // OnWriteDone later starts B and then C.
  if (!writing_) StartNextWriteLocked(lock);
  return true;
}

// Call with the lock held and no write in flight; it returns with the lock held, but releases it
// in between, so guarded state may have changed.
void SimAgent::StartNextWriteLocked(std::unique_lock<std::mutex>& lock) {
  if (out_.empty()) {
    // The half-close waits for an empty queue, so messages accepted before Close go out first. The
    // sent flag keeps it from being issued twice.
    if (writes_done_requested_ && !writes_done_sent_) {
      writes_done_sent_ = true;
      lock.unlock();
      StartWritesDone();
      lock.lock();
    }
    return;
  }
  // Set before unlocking, so a concurrent Send sees a write in flight; gRPC allows one at a time.
  writing_ = true;
  // The message must stay in place until OnWriteDone. A deque's push_back does not move existing
  // elements, so the pointer survives further Sends.
  const agentpb::AgentMessage* msg = &out_.front();
  lock.unlock();
  StartWrite(msg);
  lock.lock();
}

bool SimAgent::Register(const std::string& agent_id, const std::string& hostname,
                        const std::string& version, const std::string& type,
                        const std::string& environment) {
  agentpb::AgentMessage msg;
  msg.set_agent_id(agent_id);
  auto* reg = msg.mutable_registration();
  reg->set_hostname(hostname);
  reg->set_version(version);
  reg->set_collector_type(type);
  reg->set_environment(environment);
  return Send(std::move(msg));
}

bool SimAgent::SendHeartbeat(const std::string& agent_id, const agentpb::Heartbeat& hb) {
  agentpb::AgentMessage msg;
  msg.set_agent_id(agent_id);
  *msg.mutable_heartbeat() = hb;
  return Send(std::move(msg));
}

bool SimAgent::SendConfigReport(int32_t version, const std::string& status,
                                const std::string& message) {
  agentpb::AgentMessage msg;
  auto* r = msg.mutable_config_report();
  r->set_version(version);
  r->set_status(status);
  r->set_message(message);
  return Send(std::move(msg));
}

bool SimAgent::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout,
               [this] { return status_.has_value() || (out_.empty() && !writing_); });
  // The state is tested again after the wait, so a timeout with messages still queued also gives
  // false.
  return !status_ && out_.empty() && !writing_;
}

std::optional<agentpb::ServerMessage> SimAgent::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !inbox_.empty() || status_.has_value(); });
  // The inbox is checked before the status, so messages received before the stream ended can still
  // be fetched.
  if (inbox_.empty()) return std::nullopt;
  auto msg = std::move(inbox_.front());
  inbox_.pop_front();
  return msg;
}

::grpc::Status SimAgent::Close(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (!status_ && !writes_done_requested_) {
      writes_done_requested_ = true;
      // If a write is in flight, OnWriteDone reaches the half-close once the queue is empty.
      if (!writing_) StartNextWriteLocked(lock);
    }
  }
  // A server that does not finish within the timeout gets the call cancelled, and the status then
  // comes from that cancellation.
  if (auto st = WaitDone(timeout)) return *st;
  Cancel();
  return *WaitDone(std::chrono::seconds(60));
}

std::optional<::grpc::Status> SimAgent::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  // Returns a copy and leaves status_ set, so repeated calls give the same answer.
  return status_;
}

void SimAgent::Cancel() { ctx_.TryCancel(); }

bool SimAgent::Done() const {
  std::lock_guard lock(mu_);
  return status_.has_value();
}

size_t SimAgent::MessagesWritten() const {
  std::lock_guard lock(mu_);
  return written_;
}

void SimAgent::OnWriteDone(bool ok) {
  std::unique_lock lock(mu_);
  writing_ = false;
  if (!ok) {
    // A failed write means the stream can take no more, so the rest of the queue is dropped.
    out_.clear();
    cv_.notify_all();
    return;
  }
  // The front is removed only now, because gRPC was still using it during the write.
  out_.pop_front();
  ++written_;
  StartNextWriteLocked(lock);
  cv_.notify_all();
}

agentpb::DiscoveryReport NginxAccessLogReport(const std::string& hostname) {
  agentpb::DiscoveryReport r;
  r.set_hostname(hostname);
  r.set_generated_at("2026-01-01T00:00:00Z");
  auto* s = r.add_sources();
  s->set_id("nginx-access");
  s->set_kind("file");
  s->set_service("nginx");
  s->add_paths("/var/log/nginx/access.log");
  s->set_format("nginx");
  s->add_sample_lines("127.0.0.1 - - [01/Jan/2026:00:00:00 +0000] \"GET / HTTP/1.1\" 200 612");
  s->mutable_receiver()->set_type("filelog");
  s->mutable_receiver()->set_config_json(R"({"include":["/var/log/nginx/access.log"]})");
  return r;
}

void SimAgent::OnReadDone(bool ok) {
  // No further message will come, so no new read is started; the outcome arrives through OnDone.
  if (!ok) return;
  // in_ is read without the lock because no read is pending here; the next StartRead may overwrite
  // it.
  const bool answer = !options_.discover_hostname.empty() && in_.has_command() &&
                      in_.command().type() == "discover";
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(in_);
    cv_.notify_all();
  }
  if (answer) {
    agentpb::AgentMessage msg;
    *msg.mutable_discovery_report() = NginxAccessLogReport(options_.discover_hostname);
    // Called after the block above has released mu_, since Send locks it and the mutex is not
    // recursive.
    Send(std::move(msg));
  }
  StartRead(&in_);
}

void SimAgent::OnWritesDoneDone(bool) {}

void SimAgent::OnDone(const ::grpc::Status& status) {
  std::lock_guard lock(mu_);
  status_ = status;
  // Notifying under the lock keeps the destructor from waking and destroying cv_ before this call
  // is made.
  cv_.notify_all();
}

}  // namespace dovretan::agentsim
