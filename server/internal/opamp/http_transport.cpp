// The plain-HTTP transport: one POST per poll, the AgentToServer as the (possibly gzipped) body
// and the ServerToAgent as the answer. An instance keeps one HTTPLink across polls; what the
// server sends it in between waits there for the reply to its next poll.
#include "common/ascii.h"
#include "server/internal/logging/logging.h"
#include "server/internal/opamp/server.h"

namespace dovretan::opamp {

// Takes the place of a connection between polls: Send stores what is to go out, and Drain moves it
// into the reply of a later poll. The lock order is the server's mu_ first, then the link's, as
// when SweepHTTPLinks calls Stale. A method here must therefore not take the server's mutex while
// it holds its own.
class Server::HTTPLink final : public Connection {
 public:
  HTTPLink(Server& server, std::string uid, std::string remote, bool secure, Time now)
      : server_(server),
        uid_(std::move(uid)),
        remote_(std::move(remote)),
        secure_(secure),
        last_poll_(now) {}

  // Keeps the newest of each kind instead of a queue: two configurations sent between polls leave
  // just the second, and two commands leave one restart. A normal return means that the message
  // waits, not that the agent has it.
  void Send(const pb::ServerToAgent& msg) override {
    std::lock_guard lock(mu_);
    if (closed_) throw Error::IO("opamp: instance no longer polls");
    if (msg.has_command()) command_ = true;
    if (msg.has_remote_config()) *waiting_.mutable_remote_config() = msg.remote_config();
    if (msg.has_connection_settings()) {
      const auto& in = msg.connection_settings();
      auto* out = waiting_.mutable_connection_settings();
      // The two offers are replaced separately, so a new own-metrics offer does not wipe out an
      // OpAMP offer that still waits.
      if (in.has_opamp()) *out->mutable_opamp() = in.opamp();
      if (in.has_own_metrics()) *out->mutable_own_metrics() = in.own_metrics();
    }
  }

  // The link's mu_ is released before ForgetHTTPLink takes the server's; holding both would
  // reverse the lock order of SweepHTTPLinks and could deadlock. The closed_ test makes a second
  // Close return without reporting the closure again.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    server_.ForgetHTTPLink(*this);
  }

  std::string RemoteAddr() const override { return remote_; }
  bool Secure() const override { return secure_; }
  bool Polled() const override { return true; }
  bool Stale(Time now) const override {
    std::lock_guard lock(mu_);
    return closed_ || now - last_poll_ > server_.http_idle_;
  }

  // A new poll arrived from this instance.
  void Touch(Time now, bool secure) {
    std::lock_guard lock(mu_);
    last_poll_ = now;
    secure_ = secure;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  const std::string& Uid() const { return uid_; }

  // Moves what waits into the reply of a poll. A command goes alone (with instance_uid and
  // capabilities) and only in a reply that asks nothing else; the rest waits for the next poll.
  void Drain(pb::ServerToAgent& reply) {
    // Nothing is added to an error reply; what waits stays in place for a later poll.
    if (reply.has_error_response()) return;
    std::lock_guard lock(mu_);
    // With a configuration and a restart both waiting, the first reply without flags carries the
    // restart and the next one the configuration. A reply with flags leaves the restart waiting
    // but still takes the configuration and offers.
    if (command_ && reply.flags() == 0) {
      command_ = false;
      reply.mutable_command()->set_type(pb::CommandType_Restart);
      return;
    }
    if (waiting_.has_remote_config())
      reply.set_allocated_remote_config(waiting_.release_remote_config());
    // Releasing the message clears its presence in waiting_, so the same offer is not sent twice,
    // and the reply becomes its owner. The remote configuration above is handed over in the same
    // way.
    if (waiting_.has_connection_settings()) {
      reply.set_allocated_connection_settings(waiting_.release_connection_settings());
    }
  }

 private:
  Server& server_;
  const std::string uid_;
  const std::string remote_;

  mutable std::mutex mu_;
  bool secure_;                // guarded by mu_
  Time last_poll_;             // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  bool command_ = false;       // guarded by mu_; a restart waits
  pb::ServerToAgent waiting_;  // guarded by mu_; remote config and offers that wait
};

void Server::ForgetHTTPLink(HTTPLink& link) {
  {
    std::lock_guard lock(mu_);
    auto it = http_links_.find(link.Uid());
    // The pointer comparison matters when a new link has already taken the same uid: erasing by
    // uid alone would drop the live link.
    if (it != http_links_.end() && it->second.get() == &link) http_links_.erase(it);
  }
  OnConnectionClose(link);
}

// Called from ServeHTTP, so polls drive the sweep and last_sweep_ limits the walk over all links
// to one a minute. An idle link can therefore stay registered for a while after http_idle_ has
// passed.
void Server::SweepHTTPLinks() {
  std::vector<std::shared_ptr<HTTPLink>> stale;
  {
    std::lock_guard lock(mu_);
    const Time now = Now();
    if (now - last_sweep_ < std::chrono::minutes(1)) return;
    last_sweep_ = now;
    for (auto it = http_links_.begin(); it != http_links_.end();) {
      if (it->second->Stale(now)) {
        RemoveEntryLocked(it->second.get());
        // The entry is removed first, while it->second still points to the link. Moving the
        // pointer into stale then keeps the link alive past the locked block, so it is not
        // destroyed under mu_.
        stale.push_back(std::move(it->second));
        it = http_links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Instances that stopped polling are forgotten silently: a missed poll is no disconnect.
}

namespace {

void Plain(api::Response& res, api::http::status status, std::string_view text) {
  api::WritePlain(res, status, text);
}

}  // namespace

void Server::RefuseUnauthenticated(api::Response& res) {
  Plain(res, api::http::status::unauthorized, "Unauthorized\n");
  res.set(api::http::field::www_authenticate, "Bearer realm=\"dovretan-opamp\"");
}

bool Server::CheckPoll(const api::Request& req, api::Response& res) {
  namespace http = api::http;
  if (req.Method() != http::verb::post) {
    Plain(res, http::status::bad_request,
          "OpAMP: POST application/x-protobuf or a WebSocket upgrade\n");
    return false;
  }
  const std::string_view type = req.Header("Content-Type");
  // Compares the first 22 characters, the length of the media type, so a value with a parameter
  // after it, such as a charset, is accepted.
  if (type.substr(0, 22) != "application/x-protobuf") {
    Plain(res, http::status::unsupported_media_type,
          "Content-Type must be application/x-protobuf\n");
    return false;
  }
  return true;
}

// Answers one poll in stages: method and media type, credentials, body decoding, parsing, then the
// link and session lookup and OnMessage. A refusal in the earlier stages writes its response and
// returns, so a body that does not parse leaves the links and entries untouched.
void Server::ServeHTTP(api::Request& req, api::Response& res) {
  namespace http = api::http;
  if (!CheckPoll(req, res)) return;
  auto auth = req.admitted ? std::static_pointer_cast<Session>(req.admitted) : Authenticate(req);
  if (!auth) {
    RefuseUnauthenticated(res);
    return;
  }
  // The inflated body's share of inflated_, given back when the poll is answered.
  size_t inflated_held = 0;
  // Holds a reference to inflated_held, so the destructor uses its final value on whichever path
  // returns. It is declared before inflated and thus destroyed after it: the share goes back once
  // that string is gone.
  struct GiveBack {
    ByteBudget& budget;
    size_t& held;
    ~GiveBack() { budget.Resize(held, 0); }
  } give_back{inflated_, inflated_held};
  std::string inflated;
  const std::string* body = &req.msg.body();
  const std::string encoding = AsciiLower(req.Header("Content-Encoding"));
  if (encoding == "gzip") {
    try {
      auto out = InflateGzip(req.msg.body(), kMaxMessageBytes, [&](size_t capacity) {
        return inflated_.Resize(inflated_held, capacity);
      });
      if (!out) {
        logging::Warn("opamp.http: body over the limit", {{"remote", req.remote_addr}});
        Plain(res, http::status::payload_too_large, "request body too large\n");
        return;
      }
      inflated = std::move(*out);
    } catch (const Error& e) {
      // Kept apart from a bad body because a full budget is temporary: the agent gets 503 and a
      // hint to retry after 1 second instead of a 400.
      if (e.code() == Code::kUnavailable) {
        Plain(res, http::status::service_unavailable, "server busy, try again later\n");
        res.set(http::field::retry_after, "1");
        return;
      }
      Plain(res, http::status::bad_request, std::string(e.what()) + "\n");
      return;
    }
    body = &inflated;
  } else if (!encoding.empty() && encoding != "identity") {
    Plain(res, http::status::unsupported_media_type, "unsupported Content-Encoding\n");
    return;
  }
  // A gzip body was already held to this bound while it was inflated; this test covers bodies sent
  // without compression.
  if (body->size() > kMaxMessageBytes) {
    Plain(res, http::status::payload_too_large, "request body too large\n");
    return;
  }
  pb::AgentToServer msg;
  if (!msg.ParseFromString(*body)) {
    Plain(res, http::status::bad_request, "opamp: malformed AgentToServer\n");
    return;
  }
  SweepHTTPLinks();
  const bool secure = req.tls || req.Header("X-Forwarded-Proto") == "https";
  pb::ServerToAgent reply;
  // A uid of the wrong length is not used as a key. OnMessage gets a throwaway link and a session
  // with just the collector id, and neither is registered here, so the next poll finds nothing of
  // them.
  if (msg.instance_uid().size() != kInstanceUidBytes) {
    Session scratch;
    scratch.CollectorID = auth->CollectorID;
    HTTPLink none(*this, "", req.remote_addr, secure, Now());
    reply = OnMessage(none, scratch, msg, true);
  } else {
    std::shared_ptr<HTTPLink> link;
    std::shared_ptr<Session> session;
    std::shared_ptr<HTTPLink> replaced;
    {
      std::lock_guard lock(mu_);
      auto it = http_links_.find(msg.instance_uid());
      if (it != http_links_.end() && !it->second->Closed()) {
        auto e = entries_.find(it->second.get());
        // The session is taken from the entry, so what earlier polls left in it carries over; auth
        // serves to confirm that the collector is the same.
        if (e != entries_.end() && e->second->session->CollectorID == auth->CollectorID) {
          link = it->second;
          session = e->second->session;
        } else {
          // replaced is declared outside the locked block, so the old link is not destroyed under
          // mu_ when its map slot is overwritten below.
          replaced = it->second;  // the uid now speaks for another collector
          RemoveEntryLocked(it->second.get());
        }
      }
      // Lookup and insertion share one hold of mu_, so two simultaneous first polls from the same
      // instance cannot each register a link.
      if (!link) {
        link =
            std::make_shared<HTTPLink>(*this, msg.instance_uid(), req.remote_addr, secure, Now());
        session = auth;
        auto e = std::make_shared<Entry>();
        e->conn = link;
        e->session = session;
        e->order = ++next_order_;
        AddEntryLocked(std::move(e));
        http_links_[msg.instance_uid()] = link;
      }
    }
    link->Touch(Now(), secure);
    reply = OnMessage(*link, *session, msg, true);
    if (msg.has_agent_disconnect()) {
      // Close takes the server's mu_, so it has to come after the locked block above. Nothing is
      // drained into this last reply.
      link->Close();  // the agent says goodbye: a real disconnect
    } else {
      link->Drain(reply);
    }
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/x-protobuf");
  res.body() = reply.SerializeAsString();
}

}  // namespace dovretan::opamp
