/*
 * Runs the gRPC endpoint for agents: a mutual-TLS port and, when enabled, a loopback plain-text
 * port, each with its own Service. Connect makes one Stream per call, which reads a message,
 * handles it as one task on a bounded executor and then starts the next read, so messages are
 * handled in arrival order. An accepted registration puts the stream's Outbound into the Registry,
 * where other threads find it to send. Renewals and reconnect follow-ups have executors of their
 * own. New loads the certificates and builds the executors, Start opens the ports, and Close stops
 * the servers before the executors.
 */
#include "server/internal/grpc/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/server_callback.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/text_limits.h"
#include "server/internal/ca/pki.h"
#include "server/internal/ca/renewal.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/logging/logging.h"
#include "server/internal/proto/agent.grpc.pb.h"
#include "server/internal/store/store.h"

namespace dovretan::grpc {
namespace {

// Returns the file's bytes unchanged and throws an IO error when it cannot be opened or read. An
// empty file gives an empty string: copying nothing sets the fail bit of out, which is not
// checked, while the bad bit of in stays clear.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::IO("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error::IO("read " + path + ": " + std::strerror(errno));
  return out.str();
}

// Number of certificates in a PEM bundle that OpenSSL can parse.
size_t CountPEMCertificates(std::string_view bundle) {
  size_t count = 0;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = bundle.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = bundle.find(kEnd, pos);
    // A begin marker without an end marker after it stops the scan; the blocks counted so far
    // still stand.
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    try {
      ca::ParseCertificatePEM(bundle.substr(pos, end - pos));
      ++count;
    } catch (const std::exception&) {
    }
    // The scan goes on behind this block whether it parsed or not, so one damaged block does not
    // hide the next. Three blocks with an unreadable one in the middle count as 2.
    pos = end;
  }
  return count;
}

// The client certificate of a TLS stream: common name and serial, empty without one.
struct PeerIdentity {
  std::string commonName;
  std::string serialHex;
  // Separates "no certificate" from "a certificate with an empty common name": both leave
  // commonName empty, and the registration and renewal checks look at the name as well.
  bool hasCertificate = false;
};

// Reads the identity from the PEM text that gRPC keeps in the call's auth context. Failures are
// not thrown: without a certificate, or with one that does not parse, the caller gets
// hasCertificate false and decides what to refuse.
PeerIdentity ExtractPeerIdentity(const ::grpc::CallbackServerContext* ctx) {
  PeerIdentity id;
  auto auth = ctx->auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) return id;
  auto pem = auth->FindPropertyValues("x509_pem_cert");
  if (pem.empty()) return id;
  try {
    auto cert = ca::ParseCertificatePEM(std::string_view(pem.front().data(), pem.front().size()));
    id.commonName = ca::SubjectCommonName(cert.get());
    id.serialHex = ca::SerialHex(cert.get());
    // Set last, so true means that both the common name and the serial were read.
    id.hasCertificate = true;
  } catch (const std::exception& e) {
    logging::Warn("Unreadable client certificate", {{"error", e.what()}});
  }
  return id;
}

// Component keys name a kind, a type and a user's name ("processor/batch/<name>").
constexpr size_t kMaxComponentKeyBytes = 512;

// The refusal of a message with a text field longer than the server keeps, else "".
std::string OverlongText(const agentpb::AgentMessage& m) {
  using Case = agentpb::AgentMessage::PayloadCase;
  // Runs on the whole message before Handle sees it. A command report is therefore checked here
  // although Handle then ignores it, and one overlong field ends the stream.
  switch (m.payload_case()) {
    case Case::kRegistration: {
      const auto& r = m.registration();
      return FirstTooLong(
          {{"registration.collector_id", r.collector_id(), kMaxShortTextBytes},
           {"registration.hostname", r.hostname(), kMaxHostnameBytes},
           {"registration.version", r.version(), kMaxShortTextBytes},
           {"registration.environment", r.environment(), kMaxShortTextBytes},
           {"registration.collector_type", r.collector_type(), kMaxShortTextBytes}});
    }
    case Case::kHeartbeat: {
      const auto& h = m.heartbeat();
      std::string why = FirstTooLong(
          {{"heartbeat.version", h.version(), kMaxShortTextBytes},
           {"heartbeat.hostname", h.hostname(), kMaxHostnameBytes},
           {"heartbeat.config_hash", h.config_hash(), kMaxShortTextBytes},
           {"heartbeat.collector_health_error", h.collector_health_error(), kMaxReportTextBytes}});
      // Stops at the first field that is too long, so the reason names one field. The entries are
      // checked before Handle cuts the list to maxComponentMetrics, so an overlong key refuses the
      // heartbeat even in an entry that would have been dropped.
      for (const auto& c : h.component_metrics()) {
        if (!why.empty()) break;
        why = FirstTooLong({{"heartbeat.component_metrics.component_key", c.component_key(),
                             kMaxComponentKeyBytes},
                            {"heartbeat.component_metrics.component_type", c.component_type(),
                             kMaxComponentKeyBytes}});
      }
      return why;
    }
    case Case::kConfigReport:
      return FirstTooLong(
          {{"config_report.status", m.config_report().status(), kMaxShortTextBytes},
           {"config_report.message", m.config_report().message(), kMaxReportTextBytes}});
    case Case::kCommandReport:
      return FirstTooLong(
          {{"command_report.command", m.command_report().command(), kMaxShortTextBytes},
           {"command_report.stage", m.command_report().stage(), kMaxShortTextBytes},
           {"command_report.message", m.command_report().message(), kMaxReportTextBytes}});
    case Case::kDiscoveryReport:
      return FirstTooLong(
          {{"discovery_report.hostname", m.discovery_report().hostname(), kMaxHostnameBytes},
           {"discovery_report.generated_at", m.discovery_report().generated_at(),
            kMaxShortTextBytes}});
    case Case::kServiceDetectionReport:
      return FirstTooLong({{"service_detection_report.hostname",
                            m.service_detection_report().hostname(), kMaxHostnameBytes},
                           {"service_detection_report.generated_at",
                            m.service_detection_report().generated_at(), kMaxShortTextBytes}});
    case Case::PAYLOAD_NOT_SET:
      break;
  }
  return "";
}

// Splits a system_clock time into whole seconds and the remaining nanoseconds: 1.5 s after the
// epoch becomes tv_sec 1 and tv_nsec 500000000. The clock type has to be realtime because
// system_clock counts from the same epoch.
gpr_timespec ToDeadline(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  gpr_timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = static_cast<int32_t>(ns % 1000000000);
  ts.clock_type = GPR_CLOCK_REALTIME;
  return ts;
}

}  // namespace

// ---- one stream ----------------------------------------------------------------------------

// Messages are read and written as bytes and decoded by the stream itself, so an undecodable
// message (not protobuf, or a text field that is not UTF-8) ends the stream with INVALID_ARGUMENT
// instead of looking like the agent's end of stream.
class Server::Stream final
    : public ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  Stream(Server* server, ::grpc::CallbackServerContext* ctx, bool tls);

  // ServerBidiReactor (gRPC threads).
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  class Outbound;

  // Message executor tasks.
  void CheckIdentity();
  // Handles in_; returns the status to end the stream with, or nothing to read on.
  std::optional<::grpc::Status> Handle();
  std::optional<::grpc::Status> HandleRegistration();
  // Calls a report hook (when set) with the registered id; a hook's failure is logged as
  // "<what> processing failed" and the stream reads on.
  template <class Hook, class Report>
  void RunHook(const Hook& hook, std::string_view what, const Context& ctx, const Report& report);
  void ReadNext();
  void HandleAndContinue();
  // Unregisters, fails waiting sends and finishes with status (once).
  void End(const ::grpc::Status& status);
  void Submit(void (Stream::*step)());

  // Fixed after construction.
  Server* const server_;
  ::grpc::CallbackServerContext* const ctx_;
  const bool tls_;
  // Stays empty on the plain port, which turns off the revocation check and the comparison of
  // agent_id with the common name.
  PeerIdentity peer_;
  // Child of the server's root context and handed to the hooks and the follow-up. It is cancelled
  // when the call is cancelled, ended or done, so work started for this stream can notice that the
  // stream is over.
  CancelSource stream_ctx_;
  std::shared_ptr<Outbound> out_;

  // Touched only by the stream's one task in flight (or the reaction that starts it).
  ::grpc::ByteBuffer in_bytes_;  // the message read, decoded into in_ by its task
  agentpb::AgentMessage in_;
  std::string collector_id_;          // registered id, empty before
  // A set because one stream may register more than once and, on the plain port, under different
  // ids. collector_id_ holds just the latest, while End has to remove them all.
  std::set<std::string> registered_;  // every id this stream registered
};

// The sending half, held by the registry; outlives the reactor.
class Server::Stream::Outbound final : public AgentStream {
 public:
  Outbound(Stream* stream, std::chrono::milliseconds deadline, size_t max_queued)
      : deadline_(deadline), max_queued_(max_queued), stream_(stream) {}

  void SendCommand(const std::string& type,
                   const std::map<std::string, std::string>& params) override {
    agentpb::ServerMessage msg;
    auto* cmd = msg.mutable_command();
    cmd->set_type(type);
    for (const auto& [k, v] : params) (*cmd->mutable_params())[k] = v;
    Send(std::move(msg));
  }

  void SendConfigPush(const std::string& config, int32_t version, const std::string& hash,
                      const std::map<std::string, std::string>& files) override {
    agentpb::ServerMessage msg;
    auto* push = msg.mutable_config_push();
    push->set_config(config);
    push->set_version(version);
    push->set_config_hash(hash);
    for (const auto& [k, v] : files) (*push->mutable_files())[k] = v;
    Send(std::move(msg));
  }

  bool Done() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Reaction: the write in flight finished.
  void WriteDone(bool ok) {
    std::shared_ptr<Pending> done;
    const ::grpc::ByteBuffer* next = nullptr;
    std::optional<::grpc::Status> finish;
    {
      std::lock_guard lock(mu_);
      // The local reference keeps the entry alive after the pop, since its sender may have timed
      // out and dropped its own.
      done = queue_.front();
      queue_.pop_front();
      in_flight_ = false;
      if (!ok) closed_ = true;
      if (closed_) {
        FailAllLocked();
        // Close left its status here because a write was in flight. That write is now complete, so
        // the stream can be finished once the lock is released.
        if (pending_finish_) {
          finish = std::move(pending_finish_);
          pending_finish_.reset();
        }
      } else if (!queue_.empty()) {
        in_flight_ = true;
        // The buffer belongs to the queued entry, which stays at the front until the next
        // WriteDone. gRPC needs it unchanged until then.
        next = &queue_.front()->msg;
      }
    }
    done->result.set_value(ok);
    if (next) stream_->StartWrite(next);
    // Finish can lead to OnDone on another thread, which deletes the stream, so nothing may follow
    // it here.
    if (finish) stream_->Finish(*finish);
  }

  // Refuses further sends and finishes the stream with status, after the write in flight.
  void Close(const ::grpc::Status& status) {
    bool finish_now = false;
    {
      std::lock_guard lock(mu_);
      // The first status wins. End can be reached more than once, but gRPC accepts one Finish per
      // call.
      if (finished_) return;
      finished_ = true;
      closed_ = true;
      if (in_flight_) {
        // The pending write completes (or fails once the call is cancelled) first.
        while (queue_.size() > 1) {
          queue_.back()->result.set_value(false);
          queue_.pop_back();
        }
        // Finish is left to WriteDone. As long as in_flight_ is set no Finish has been issued, so
        // the reactor still exists for a sender that is about to call StartWrite outside the lock.
        pending_finish_ = status;
      } else {
        FailAllLocked();
        finish_now = true;
      }
    }
    if (finish_now) stream_->Finish(status);
  }

  // Reaction: the call was cancelled; waiting sends fail.
  void Cancelled() {
    std::lock_guard lock(mu_);
    // Only sets the flag. Entries already queued are failed by the next WriteDone, Close or
    // Detach, whichever comes first.
    closed_ = true;
  }

  // Reaction: the reactor is gone.
  void Detach() {
    // Waits for a sender that is inside TryCancel, because the reactor and its call context are
    // deleted right after this returns. The order is ctx_mu_ before mu_, as in Send; the reverse
    // order could deadlock.
    std::lock_guard ctx_lock(ctx_mu_);
    std::lock_guard lock(mu_);
    closed_ = true;
    FailAllLocked();
    stream_ = nullptr;
  }

 private:
  // One message and its outcome, owned jointly by the queue and the waiting sender. Either side
  // may let go first: a sender leaves at its deadline, while gRPC may still be reading msg.
  struct Pending {
    ::grpc::ByteBuffer msg;  // the encoded ServerMessage
    // True when written, false when given up. It is set exactly once, by whichever step takes the
    // entry off the queue; setting it twice would throw.
    std::promise<bool> result;
  };

  // Fails the waiting entries from the back and removes them. The caller must hold mu_. With a
  // write in flight and two entries behind it, those two fail and the front one stays for
  // WriteDone.
  void FailAllLocked() {
    // The front entry is the write in flight, completed by WriteDone.
    size_t keep = in_flight_ ? 1 : 0;
    while (queue_.size() > keep) {
      queue_.back()->result.set_value(false);
      queue_.pop_back();
    }
  }

  // Encodes the message, queues it and waits for its result. The sender that finds no write in
  // flight starts its own; later entries are started by WriteDone. Because it blocks, it must not
  // run on a gRPC reaction thread, which may be the one needed to complete the write.
  void Send(const agentpb::ServerMessage& msg) {
    auto pending = std::make_shared<Pending>();
    bool own = false;
    // Encoding happens before the entry is queued, so a failure here leaves the stream and the
    // other senders untouched.
    if (!::grpc::SerializationTraits<agentpb::ServerMessage>::Serialize(msg, &pending->msg, &own)
             .ok()) {
      throw Error::Internal("encoding the message for the agent failed");
    }
    std::future<bool> result = pending->result.get_future();
    const ::grpc::ByteBuffer* start = nullptr;
    Stream* stream = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !stream_) throw Error::Unavailable("agent stream closed");
      // The count includes the write in flight. With a limit of 3, one entry being written and two
      // waiting make the fourth send fail at once.
      if (queue_.size() >= max_queued_) {
        throw Error::Unavailable("agent send queue full");
      }
      queue_.push_back(pending);
      if (!in_flight_) {
        // Set under the same lock as the push, so two senders can never both start a write. gRPC
        // allows one outstanding write per stream.
        in_flight_ = true;
        start = &pending->msg;
        stream = stream_;
      }
    }
    // No lock across StartWrite: gRPC may run the write's reaction on this thread.
    if (start) stream->StartWrite(start);
    // The deadline covers the time spent waiting behind other messages as well as the write
    // itself. A slow agent can therefore make a send time out before its own write has begun.
    if (result.wait_for(deadline_) == std::future_status::timeout) {
      {
        std::lock_guard ctx_lock(ctx_mu_);
        Stream* s;
        {
          std::lock_guard lock(mu_);
          // Closed before the cancel, so no further send can join a stream that is being given up.
          // The late entry stays queued and is completed by WriteDone or failed with the rest.
          closed_ = true;
          s = stream_;
        }
        // Called without mu_, because the cancel may run OnCancel on this thread and Cancelled
        // takes mu_. ctx_mu_ stays held so that OnDone cannot delete the stream in between; it is
        // recursive because Detach may come in on this same thread.
        if (s) s->ctx_->TryCancel();
      }
      throw Error::DeadlineExceeded("agent send deadline exceeded");
    }
    if (!result.get()) throw Error::Unavailable("agent stream closed");
  }

  const std::chrono::milliseconds deadline_;
  const size_t max_queued_;

  std::recursive_mutex ctx_mu_;  // held across TryCancel so the reactor cannot go away
  mutable std::mutex mu_;
  Stream* stream_;                                // guarded by mu_; null once done
  std::deque<std::shared_ptr<Pending>> queue_;    // guarded by mu_; front is in flight
  bool in_flight_ = false;                        // guarded by mu_
  // No new sends. Set by a failed write, a missed deadline, a cancel, Close or Detach, so it can
  // be true long before the stream has a final status.
  bool closed_ = false;                           // guarded by mu_
  // The final status has been chosen and Finish was called or is waiting in pending_finish_. Kept
  // apart from closed_ because a stream closed by a failed write still needs its Finish.
  bool finished_ = false;                         // guarded by mu_
  std::optional<::grpc::Status> pending_finish_;  // guarded by mu_
};

Server::Stream::Stream(Server* server, ::grpc::CallbackServerContext* ctx, bool tls)
    : server_(server),
      ctx_(ctx),
      tls_(tls),
      peer_(tls ? ExtractPeerIdentity(ctx) : PeerIdentity{}),
      stream_ctx_(server->root_.context()) {
  out_ = std::make_shared<Outbound>(this, server->options_.sendDeadline,
                                    server->options_.maxQueuedSends);
  // Starts the first step, and does so last: the task may run on another thread before the
  // constructor returns and uses the members set above. With a certificate and a store, reading
  // begins only after the revocation check, so no message is handled for a revoked certificate.
  if (tls_ && peer_.hasCertificate && server_->options_.store != nullptr) {
    Submit(&Stream::CheckIdentity);
  } else {
    ReadNext();
  }
}

// Hands one step to the shared message executor and never blocks the gRPC thread. When the queue
// is full the stream ends with UNAVAILABLE instead of the message being lost unnoticed. A stream
// has at most one step queued or running, which is why in_ and collector_id_ need no lock.
void Server::Stream::Submit(void (Stream::*step)()) {
  if (!server_->handlers_->TrySubmit([this, step] { (this->*step)(); })) {
    logging::Warn("Agent message queue full; closing stream", {{"collectorId", collector_id_}});
    End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server busy"));
  }
}

void Server::Stream::ReadNext() { StartRead(&in_bytes_); }

// Runs on the executor because the store lookup may take time that a gRPC thread should not spend.
// Each way out either ends the stream or starts its first read.
void Server::Stream::CheckIdentity() {
  bool revoked = false;
  try {
    revoked = server_->options_.store->RevokedCertificates().IsRevoked(stream_ctx_.context(),
                                                                       peer_.serialHex);
  } catch (const std::exception& e) {
    // Fail closed: an unchecked certificate is never accepted.
    logging::Warn("Revocation check failed; refusing agent stream",
                  {{"clientCN", peer_.commonName}, {"error", e.what()}});
    End(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "revocation check failed"));
    return;
  }
  if (revoked) {
    logging::Warn("Agent stream refused: client certificate revoked",
                  {{"clientCN", peer_.commonName}, {"serial", peer_.serialHex}});
    End(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "client certificate revoked"));
    return;
  }
  ReadNext();
}

void Server::Stream::OnReadDone(bool ok) {
  // A failed read means that the agent closed its side or that the call is gone. Both end the
  // stream with OK; for a cancelled call that status no longer reaches the agent.
  if (!ok) {
    if (!collector_id_.empty()) {
      logging::Debug("Agent stream ended",
                     {{"collectorId", collector_id_},
                      {"error", ctx_->IsCancelled() ? "cancelled" : "end of stream"}});
    }
    End(::grpc::Status::OK);
    return;
  }
  Submit(&Stream::HandleAndContinue);
}

// Decodes, checks and handles the message just read, then either ends the stream or asks for the
// next message. That choice must stay the last step: after ReadNext another thread may already
// work on in_, and after End the stream may be deleted.
void Server::Stream::HandleAndContinue() {
  in_.Clear();
  if (!::grpc::SerializationTraits<agentpb::AgentMessage>::Deserialize(&in_bytes_, &in_).ok()) {
    logging::Warn("Agent message refused: not a valid agent message",
                  {{"collectorId", collector_id_}});
    End(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT,
                       "malformed agent message (not protobuf, or text that is not UTF-8)"));
    return;
  }
  if (std::string why = OverlongText(in_); !why.empty()) {
    logging::Warn("Agent message refused", {{"collectorId", collector_id_}, {"error", why}});
    End(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, why));
    return;
  }
  std::optional<::grpc::Status> end;
  try {
    end = Handle();
  } catch (const std::exception& e) {
    // Handling failures are the callbacks' and are caught there; this is a last guard so one
    // message can never take the stream's turn away.
    logging::Error("Agent message handling failed",
                   {{"collectorId", collector_id_}, {"error", e.what()}});
  }
  if (end) {
    End(*end);
  } else {
    ReadNext();
  }
}

void Server::Stream::OnWriteDone(bool ok) { out_->WriteDone(ok); }

// May run while a message task is working, so it does not end the stream itself. The pending or
// next read of a cancelled call fails, and OnReadDone then calls End.
void Server::Stream::OnCancel() {
  out_->Cancelled();
  stream_ctx_.Cancel();
}

// gRPC's last reaction, when no other reaction is running or will follow. Detach comes before the
// delete because the registry and senders may still hold the Outbound, which must no longer point
// here.
void Server::Stream::OnDone() {
  out_->Detach();
  stream_ctx_.Cancel();
  delete this;
}

void Server::Stream::End(const ::grpc::Status& status) {
  // The Outbound pointer tells Unregister whose entry it is. When an agent has already
  // reconnected, the newer stream's entry under the same id stays.
  for (const auto& id : registered_) server_->registry_->Unregister(id, out_.get());
  registered_.clear();
  stream_ctx_.Cancel();
  // Last, because it may finish the call and so lead to this object's deletion.
  out_->Close(status);
}

template <class Hook, class Report>
void Server::Stream::RunHook(const Hook& hook, std::string_view what, const Context& ctx,
                             const Report& report) {
  if (!hook) return;
  try {
    hook(ctx, collector_id_, report);
  } catch (const std::exception& e) {
    logging::Error(std::string(what) + " processing failed",
                   {{"collectorId", collector_id_}, {"error", e.what()}});
  }
}

// Dispatches one decoded message. Reports sent before a registration are logged and dropped
// without ending the stream, since there is no id to file them under. Each report accepted after
// that also renews LastSeenAt.
std::optional<::grpc::Status> Server::Stream::Handle() {
  const Context ctx = stream_ctx_.context();
  using Case = agentpb::AgentMessage::PayloadCase;
  switch (in_.payload_case()) {
    case Case::PAYLOAD_NOT_SET:
    case Case::kCommandReport:
      return std::nullopt;
    case Case::kRegistration:
      return HandleRegistration();
    case Case::kHeartbeat: {
      if (collector_id_.empty()) {
        logging::Warn("Agent sent heartbeat before registration");
        return std::nullopt;
      }
      server_->registry_->Touch(collector_id_);
      auto* hb = in_.mutable_heartbeat();
      const size_t limit = server_->options_.maxComponentMetrics;
      if (static_cast<size_t>(hb->component_metrics_size()) > limit) {
        logging::Warn("Heartbeat carries too many component metrics; extra entries dropped",
                      {{"collectorId", collector_id_},
                       {"components", hb->component_metrics_size()},
                       {"limit", limit}});
        // Keeps the first limit entries: with 1200 entries and a limit of 1000 it removes 200,
        // starting at index 1000. The rest of the heartbeat is still processed.
        hb->mutable_component_metrics()->DeleteSubrange(
            static_cast<int>(limit), hb->component_metrics_size() - static_cast<int>(limit));
      }
      RunHook(server_->OnHeartbeat, "Heartbeat", ctx, *hb);
      return std::nullopt;
    }
    case Case::kConfigReport: {
      if (collector_id_.empty()) {
        logging::Warn("Agent sent config report before registration");
        return std::nullopt;
      }
      server_->registry_->Touch(collector_id_);
      const auto& report = in_.config_report();
      RunHook(server_->OnConfigReport, "Config report", ctx, report);
      logging::Info("Config report received", {{"collectorId", collector_id_},
                                               {"version", report.version()},
                                               {"status", report.status()}});
      return std::nullopt;
    }
    case Case::kDiscoveryReport: {
      if (collector_id_.empty()) {
        logging::Warn("Agent sent discovery report before registration");
        return std::nullopt;
      }
      server_->registry_->Touch(collector_id_);
      // A copy of its own, because in_ is overwritten by the next message while readers of the
      // store may keep this report. It is stored before the hook runs, so a failing hook does not
      // lose it.
      auto report = std::make_shared<const agentpb::DiscoveryReport>(in_.discovery_report());
      server_->discovery_.Put(collector_id_, report);
      logging::Info("Discovery report received",
                    {{"collectorId", collector_id_}, {"sources", report->sources_size()}});
      RunHook(server_->OnDiscoveryReport, "Discovery report", ctx, *report);
      return std::nullopt;
    }
    case Case::kServiceDetectionReport: {
      if (collector_id_.empty()) {
        logging::Warn("Agent sent service-detection report before registration");
        return std::nullopt;
      }
      server_->registry_->Touch(collector_id_);
      auto report =
          std::make_shared<const agentpb::ServiceDetectionReport>(in_.service_detection_report());
      server_->service_detection_.Put(collector_id_, report);
      logging::Info("Service-detection report received",
                    {{"collectorId", collector_id_}, {"services", report->services_size()}});
      RunHook(server_->OnServiceDetectionReport, "Service-detection report", ctx, *report);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Checks the id first, against the path rules and then against the certificate, and only then
// changes any state. A returned status ends the stream; an empty result reads on, even for a
// registration without an id, which is ignored.
std::optional<::grpc::Status> Server::Stream::HandleRegistration() {
  const auto& reg = in_.registration();
  // A reference into in_, valid for this whole call because in_ is not refilled until the next
  // read has been handled.
  const std::string& agent_id = in_.agent_id();
  if (agent_id.empty()) {
    logging::Warn("Agent registration without agent_id ignored");
    return std::nullopt;
  }
  if (!gitops::IsValidPathID(agent_id)) {
    try {
      // Called for the text of its exception, which says what is wrong with the id and goes to
      // both the log and the agent.
      gitops::ValidatePathID(agent_id, "agent_id");
    } catch (const std::exception& e) {
      logging::Warn("Agent registration refused: invalid agent_id", {{"error", e.what()}});
      return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, e.what());
    }
  }
  // Binds a stream to the collector named in its certificate: with common name "a", a registration
  // as "b" is refused. On the plain port the name is empty and the id is taken as sent.
  if (!peer_.commonName.empty() && peer_.commonName != agent_id) {
    logging::Warn("Agent registration refused: agent_id does not match client certificate",
                  {{"agentId", agent_id}, {"clientCN", peer_.commonName}});
    return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                          "agent_id does not match the client certificate");
  }
  if (tls_ && peer_.commonName.empty()) {
    // A verified certificate without a common name identifies no collector.
    logging::Warn("Agent registration refused: client certificate has no common name",
                  {{"agentId", agent_id}});
    return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                          "client certificate names no collector");
  }
  const Time now = server_->clock_->Now();
  ConnectedAgent agent{.CollectorID = agent_id,
                       .Hostname = reg.hostname(),
                       .Version = reg.version(),
                       .Platform = "",
                       .CollectorType = reg.collector_type(),
                       .ManagementMode = "agent",
                       .ConnectedAt = now,
                       .LastSeenAt = now,
                       .Stream = out_};
  // Set before the registration hook and the follow-up. From here on reports are filed under this
  // id, and End will remove the registry entry whatever happens below.
  collector_id_ = agent_id;
  registered_.insert(agent_id);
  server_->registry_->Register(std::move(agent));
  logging::Info("Agent registered", {{"collectorId", agent_id},
                                     {"hostname", reg.hostname()},
                                     {"version", reg.version()},
                                     {"collectorType", reg.collector_type()},
                                     {"clientCN", peer_.commonName},
                                     {"clientSerial", peer_.serialHex}});
  const Context ctx = stream_ctx_.context();
  if (server_->OnRegistration) {
    try {
      server_->OnRegistration(ctx, agent_id, reg.hostname(), reg.version(), reg.collector_type(),
                              reg.environment());
    } catch (const Error& e) {
      // The one hook failure that ends the stream; the entry made above is removed by End. Other
      // failures are logged, and the agent stays registered and still gets its follow-up.
      if (e.Is(Code::kPermissionDenied)) {
        logging::Warn("Agent registration refused",
                      {{"collectorId", agent_id}, {"error", e.what()}});
        return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, e.what());
      }
      logging::Error("Registration processing failed",
                     {{"collectorId", agent_id}, {"error", e.what()}});
    } catch (const std::exception& e) {
      logging::Error("Registration processing failed",
                     {{"collectorId", agent_id}, {"error", e.what()}});
    }
  }
  server_->SubmitFollowup(ctx, agent_id);
  return std::nullopt;
}

// ---- certificate renewal -------------------------------------------------------------------

namespace {

::grpc::Status RenewalRefusal(const ca::RenewalError& e) {
  using F = ca::RenewalFailure;
  using C = ::grpc::StatusCode;
  // Gives the agent a fixed text for most refusals. Store, signing, CA and recording failures all
  // become one INTERNAL answer, and their details go only to the server's log.
  switch (e.failure()) {
    case F::kBadRequest:
      return ::grpc::Status(C::INVALID_ARGUMENT, e.what());
    case F::kNoCollector:
      return ::grpc::Status(C::NOT_FOUND, "Collector not found");
    case F::kSerialMismatch:
      return ::grpc::Status(C::FAILED_PRECONDITION,
                            "Serial number does not match current certificate");
    case F::kRevoked:
      return ::grpc::Status(C::PERMISSION_DENIED, "client certificate revoked");
    case F::kStore:
    case F::kSign:
    case F::kCACertificate:
    case F::kRecord:
      break;
  }
  return ::grpc::Status(C::INTERNAL, "certificate renewal failed");
}

}  // namespace

// One RenewCertificate call: checked and answered on the renewal executor.
class Server::Renewal {
 public:
  static ::grpc::ServerUnaryReactor* Start(Server* server, ::grpc::CallbackServerContext* ctx,
                                           bool tls, const agentpb::RenewCertificateRequest* req,
                                           agentpb::RenewCertificateResponse* resp) {
    ::grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    // Without TLS there is no client certificate to compare the request with, so the call is
    // answered here and never queued.
    if (!tls) {
      logging::Warn("Certificate renewal refused: not on the TLS port",
                    {{"collectorId", req->collector_id()}});
      reactor->Finish(::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                                     "certificate renewal is served on the TLS port only"));
      return reactor;
    }
    PeerIdentity peer = ExtractPeerIdentity(ctx);
    // The task may hold ctx, req and resp as plain pointers because gRPC keeps them until Finish,
    // which the task calls as its last step. peer is copied, since this function has returned by
    // then. Either the task or the branch below finishes the call, never both.
    const bool queued = server->renewals_->TrySubmit([server, ctx, reactor, req, resp, peer] {
      reactor->Finish(Run(server, ctx, peer, *req, *resp));
    });
    if (!queued) {
      logging::Warn("Certificate renewal queue full; call refused",
                    {{"collectorId", req->collector_id()}});
      reactor->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server busy"));
    }
    return reactor;
  }

 private:
  static ::grpc::Status Refuse(const std::string& id, const PeerIdentity& peer,
                               ::grpc::StatusCode code, const std::string& why) {
    logging::Warn("Certificate renewal refused",
                  {{"collectorId", id}, {"clientCN", peer.commonName}, {"error", why}});
    return ::grpc::Status(code, why);
  }

  static ::grpc::Status Run(Server* server, ::grpc::CallbackServerContext* call,
                            const PeerIdentity& peer, const agentpb::RenewCertificateRequest& req,
                            agentpb::RenewCertificateResponse& resp) {
    using C = ::grpc::StatusCode;
    const std::string& id = req.collector_id();
    // The call may have waited in the queue long enough for the agent to give up; this avoids
    // issuing a certificate that nobody receives.
    if (call->IsCancelled()) return ::grpc::Status(C::CANCELLED, "cancelled");
    if (!peer.hasCertificate || peer.commonName.empty()) {
      return Refuse(id, peer, C::UNAUTHENTICATED, "client certificate names no collector");
    }
    if (!gitops::IsValidPathID(id)) {
      return Refuse(id, peer, C::INVALID_ARGUMENT, "invalid collector_id");
    }
    // An agent can renew only its own certificate: the requested id has to equal the common name
    // of the certificate used for the connection.
    if (peer.commonName != id) {
      return Refuse(id, peer, C::PERMISSION_DENIED,
                    "collector_id does not match the client certificate");
    }
    // The serial must be that of the certificate on this very connection. A request naming another
    // serial is refused even when the id is right.
    if (req.current_serial_number() != peer.serialHex) {
      return Refuse(id, peer, C::INVALID_ARGUMENT,
                    "current_serial_number is not the client certificate's serial");
    }
    ca::RenewalService* renewal;
    {
      // Held just to read the pointer, so a long renewal does not block the setters. The service
      // is not owned here, and replacing it does not wait for a renewal already running with the
      // old one.
      std::lock_guard lock(server->reconnect_mu_);
      renewal = server->renewal_;
    }
    if (renewal == nullptr) {
      return Refuse(id, peer, C::UNAVAILABLE, "certificate renewal not available");
    }
    ca::RenewedCertificate renewed;
    try {
      // Uses the server's root context, not the call's, so an agent that disconnects halfway does
      // not interrupt a renewal; Close does, through root_.
      renewed = renewal->RenewForRequest(server->root_.context(), id, peer.serialHex,
                                         req.certificate_request());
    } catch (const ca::RenewalError& e) {
      ::grpc::Status status = RenewalRefusal(e);
      logging::Warn("Certificate renewal refused",
                    {{"collectorId", id}, {"serial", peer.serialHex}, {"error", e.what()}});
      return status;
    } catch (const std::exception& e) {
      logging::Error("Certificate renewal failed", {{"collectorId", id}, {"error", e.what()}});
      return ::grpc::Status(C::INTERNAL, "certificate renewal failed");
    }
    // The response is filled only after success, so a refused call carries no certificate.
    resp.set_client_certificate(renewed.certPEM);
    resp.set_ca_certificate(renewed.caCertPEM);
    resp.set_cert_expires_at(renewed.expiresAt.RFC3339());
    logging::Info("Certificate renewed", {{"collectorId", id},
                                          {"presentedSerial", peer.serialHex},
                                          {"replacedSerial", renewed.replacedSerial},
                                          {"serial", renewed.serialHex},
                                          {"expiresAt", renewed.expiresAt.RFC3339()}});
    return ::grpc::Status::OK;
  }
};

// ---- the service on one port ---------------------------------------------------------------

class Server::Service final : public agentpb::AgentService::WithRawCallbackMethod_Connect<
                                  agentpb::AgentService::WithCallbackMethod_RenewCertificate<
                                      agentpb::AgentService::Service>> {
 public:
  // One instance per port. The tls flag is the only way a stream or a renewal learns which port
  // its call came in on.
  Service(Server* server, bool tls) : server_(server), tls_(tls) {}
  ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>* Connect(
      ::grpc::CallbackServerContext* ctx) override {
    // gRPC's callback API owns the reactor by convention: it deletes itself in OnDone.
    return new Stream(server_, ctx, tls_);
  }
  ::grpc::ServerUnaryReactor* RenewCertificate(::grpc::CallbackServerContext* ctx,
                                               const agentpb::RenewCertificateRequest* req,
                                               agentpb::RenewCertificateResponse* resp) override {
    return Renewal::Start(server_, ctx, tls_, req, resp);
  }

 private:
  Server* const server_;
  const bool tls_;
};

// ---- Server --------------------------------------------------------------------------------

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock::Default()),
      registry_(std::make_unique<Registry>(clock_)) {}

// Close does nothing the second time, so an earlier explicit call is fine.
Server::~Server() { Close(Context::Background()); }

// Reads and checks the key material before any thread exists and opens no port; that is left to
// Start. Each failure is rethrown as InvalidArgument with "loading TLS config: " in front of the
// more specific text. A throw destroys the half-built server, so Close also has to work with
// members that are still null.
std::unique_ptr<Server> Server::New(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  try {
    try {
      s->cert_pem_ = ReadWholeFile(s->options_.certFile);
      s->key_pem_ = ReadWholeFile(s->options_.keyFile);
      ca::ParseCertificatePEM(s->cert_pem_);
      ca::ParsePrivateKeyPEM(s->key_pem_);
    } catch (const std::exception& e) {
      throw Error::InvalidArgument(std::string("loading server cert: ") + e.what());
    }
    try {
      s->ca_pem_ = ReadWholeFile(s->options_.caFile);
    } catch (const std::exception& e) {
      throw Error::InvalidArgument(std::string("reading CA cert: ") + e.what());
    }
    if (CountPEMCertificates(s->ca_pem_) == 0) {
      throw Error::InvalidArgument("failed to parse CA cert");
    }
  } catch (const std::exception& e) {
    throw Error::InvalidArgument(std::string("loading TLS config: ") + e.what());
  }
  logging::Info("gRPC server configured with mTLS",
                {{"certFile", s->options_.certFile}, {"caFile", s->options_.caFile}});
  s->handlers_ = std::make_unique<BoundedExecutor>("agent-msg", s->options_.handlerThreads,
                                                   s->options_.handlerQueue);
  s->followups_ = std::make_unique<BoundedExecutor>("agent-followup", s->options_.followupThreads,
                                                    s->options_.followupQueue);
  s->renewals_ = std::make_unique<BoundedExecutor>("agent-renew", s->options_.renewThreads,
                                                   s->options_.renewQueue);
  // Runs on the thread that requests the stop, or right here when the stop was requested already.
  // That is why followups_ has to exist first.
  s->stop_followups_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      s->options_.root.StopToken(), std::function<void()>([srv = s.get()] {
        if (size_t dropped = srv->followups_->DropQueued()) {
          logging::Info("Shutting down: dropped waiting registration follow-ups",
                        {{"count", dropped}});
        }
        std::lock_guard lock(srv->followup_mu_);
        // A dropped task never reaches the erase at its start, so the ids are cleared here.
        srv->followup_waiting_.clear();
      }));
  s->tls_service_ = std::make_unique<Service>(s.get(), true);
  s->plain_service_ = std::make_unique<Service>(s.get(), false);
  return s;
}

// May be called while the server runs. Follow-ups already queued keep the function they were
// queued with; later registrations use the new one.
void Server::SetOnReconnect(ReconnectFunc fn) {
  std::lock_guard lock(reconnect_mu_);
  on_reconnect_ = std::move(fn);
}

void Server::SetRenewalService(ca::RenewalService* renewal) {
  std::lock_guard lock(reconnect_mu_);
  renewal_ = renewal;
}

// Returns a copy, so the caller can run the function without holding the lock.
ReconnectFunc Server::reconnect() const {
  std::lock_guard lock(reconnect_mu_);
  return on_reconnect_;
}

// Queues the reconnect function for a collector and returns whether it did. False means that no
// function is set, the server is stopping, one is already waiting for this collector, or the queue
// is full.
bool Server::SubmitFollowup(const Context& stream_ctx, const std::string& collector_id) {
  ReconnectFunc follow = reconnect();
  if (!follow || options_.root.Done()) return false;
  {
    std::lock_guard lock(followup_mu_);
    // One waiting follow-up serves every registration of the collector that came before it.
    if (!followup_waiting_.insert(collector_id).second) return false;
  }
  auto task = [this, follow, stream_ctx, collector_id] {
    {
      std::lock_guard lock(followup_mu_);
      // Erased before the work starts, not after. A registration that arrives while follow runs
      // queues another one, so its newer state is not missed; three registrations during the wait
      // lead to one run.
      followup_waiting_.erase(collector_id);
    }
    if (options_.root.Done()) return;  // stopping: no new git or store work
    follow(stream_ctx, collector_id);
  };
  if (followups_->TrySubmit(std::move(task))) return true;
  {
    std::lock_guard lock(followup_mu_);
    // Without this the id would count as waiting for good, and each later follow-up of this
    // collector would be skipped.
    followup_waiting_.erase(collector_id);
  }
  logging::Warn("Reconnect follow-up queue full; follow-up skipped",
                {{"collectorId", collector_id}});
  return false;
}

namespace {

void ApplyServerSettings(::grpc::ServerBuilder& b) {
  // A port already in use is an error, never shared with another process.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Keepalive pings find half-open connections; their streams then end and unregister.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  // With the 60 s above, a peer that has gone silent is dropped after about 80 s: 60 s until the
  // ping and 20 s without an answer.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  // Pings also go out on connections with no open call, so idle ones are checked too.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts the limit on pings sent without data in between. A quiet agent stream would
  // otherwise use up its allowance and the keepalive would stop.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Accepts client pings down to 10 s apart when no data flows. gRPC closes connections whose
  // clients keep pinging faster than the server permits.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
}

}  // namespace

// Opens the TLS port, which must succeed, and then the optional plain port, whose failure is only
// logged. New has to come first, because the services are built there.
void Server::Start(int port) {
  {
    ::grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // Client certificates are verified against this CA bundle during the handshake, so a call on
    // this port comes from a holder of a certificate that chains to it.
    ssl.pem_root_certs = ca_pem_;
    ssl.pem_key_cert_pairs.push_back({key_pem_, cert_pem_});
    ::grpc::ServerBuilder b;
    ApplyServerSettings(b);
    int selected = 0;
    b.AddListeningPort("[::]:" + std::to_string(port), ::grpc::SslServerCredentials(ssl),
                       &selected);
    b.RegisterService(tls_service_.get());
    tls_server_ = b.BuildAndStart();
    // gRPC reports a failed bind through a null server or a selected port of 0, not by throwing.
    // The reset lets Close treat the server as never started.
    if (!tls_server_ || selected == 0) {
      tls_server_.reset();
      throw Error::Unavailable("listening on port " + std::to_string(port) +
                               ": address already in use or not available");
    }
    tls_port_ = selected;
    logging::Info("gRPC server listening", {{"port", tls_port_}});
  }
  if (!options_.plainListener) return;
  // Port 9000 puts the plain listener on 9001. Port 0 stays 0, so the system picks each port on
  // its own, and plain_port_ then holds the real number.
  const int plain = port == 0 ? 0 : port + 1;
  ::grpc::ServerBuilder b;
  ApplyServerSettings(b);
  int selected = 0;
  // Bound to the loopback address, so other machines cannot connect to it directly.
  b.AddListeningPort("127.0.0.1:" + std::to_string(plain), ::grpc::InsecureServerCredentials(),
                     &selected);
  b.RegisterService(plain_service_.get());
  plain_server_ = b.BuildAndStart();
  if (!plain_server_ || selected == 0) {
    plain_server_.reset();
    logging::Warn("Could not start insecure gRPC listener",
                  {{"port", plain}, {"error", "address already in use or not available"}});
    return;
  }
  plain_port_ = selected;
  logging::Info("gRPC insecure proxy listening", {{"port", plain_port_}});
  logging::Warn(
      "gRPC insecure proxy listener enabled: it trusts the agent_id each stream sends, so any "
      "local process can act as any collector; allow only a TLS-terminating proxy to reach it",
      {{"port", plain_port_}, {"address", "127.0.0.1"}});
}

// Stops in a fixed order: servers, root context, executors. Only the first call does the work; a
// second one returns at once, even while the first is still stopping.
void Server::Close(const Context&) {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (tls_server_ || plain_server_) logging::Info("Stopping gRPC server");
  // The two servers are stopped one after the other, each with a full limit of its own, so with 10
  // s apiece Close may wait 20 s for open calls. A server that never started is skipped.
  auto stop = [this](::grpc::Server* server, const char* name) {
    if (!server) return;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = options_.stopTimeout;
    // Refuses new calls at once, lets open ones run until the limit, then cancels them.
    server->Shutdown(ToDeadline(std::chrono::system_clock::now() + limit));
    // Shutdown does not say whether it had to cancel calls, so the time used tells: less than the
    // limit means that the open calls ended by themselves.
    if (std::chrono::steady_clock::now() - start < limit) {
      logging::Info("gRPC server stopped gracefully", {{"server", name}});
    } else {
      // The limit counts milliseconds and the division drops the remainder, so 2500 is logged as
      // "2s".
      logging::Warn("gRPC graceful stop timed out, forcing Stop()",
                    {{"server", name}, {"timeout", std::to_string(limit.count() / 1000) + "s"}});
    }
  };
  stop(tls_server_.get(), "mtls");
  stop(plain_server_.get(), "insecure");
  // Cancelled only after the servers have stopped, so work begun for open calls keeps a live
  // context for the whole limit. Stream contexts and renewals derive from it.
  root_.Cancel();
  // The executors stop after the servers because open calls may still need their tasks to finish.
  // The null checks matter when New threw before creating them.
  if (handlers_) handlers_->Shutdown();
  if (followups_) {
    // Waiting follow-ups are discarded, not run. After a stop of options_.root the queue has
    // usually been emptied by the stop callback, and nothing is logged here.
    if (size_t dropped = followups_->ShutdownNow()) {
      logging::Info("Dropped waiting registration follow-ups", {{"count", dropped}});
    }
  }
  if (renewals_) renewals_->Shutdown();
  if (tls_server_) tls_server_->Wait();
  if (plain_server_) plain_server_->Wait();
}

}  // namespace dovretan::grpc
