/*
 * Decides which agents may connect, keeps a registry of their connections and turns each agent
 * message into store updates and a reply. Authenticate yields a Session, OnConnected files it with
 * its connection, and from then on OnMessage updates the session and the collector's record while
 * Lookup finds the newest live pair for pushes. mu_ guards the registry and Session::mu the state
 * of one agent; both are released before store calls, callbacks and the closing of connections.
 * The Set functions take no lock, so they belong before the first connection.
 */
#include "server/internal/opamp/server.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/hash.h"
#include "common/objectid.h"
#include "common/pathid.h"
#include "server/internal/audit/tier_change.h"
#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

namespace {

// Marks rows that an agent reported, as opposed to the kPushCreatedBy rows of pushes, so
// ComputeDrift can tell the two apart.
constexpr char kAgentReport[] = "opamp-agent-report";

std::string Hex(std::string_view bytes) { return HexEncode(bytes); }

}  // namespace

Error ErrAgentOffline() { return Error::Unavailable("opamp: agent offline"); }
// Goes by the code alone: any Unavailable error counts as offline, so code that a push calls
// should not use it for another failure.
bool IsAgentOffline(const Error& e) { return e.Is(Code::kUnavailable); }

std::optional<CommandType> CommandFromString(std::string_view text) {
  if (text == "restart") return CommandType::kRestart;
  return std::nullopt;
}

// A null store is allowed. tokens_ and last_seen_ are then null too, and their users test for
// that: LoadTokens and TouchLastSeen do nothing, and ConsumeEnrollmentToken refuses before it
// reaches tokens_.
Server::Server(store::DataStore* store, ServerOptions options)
    : store_(store),
      clock_(options.clock ? options.clock : SystemClock::Default()),
      http_idle_(options.http_idle),
      tokens_(store ? std::make_unique<TokenIndex>(*store) : nullptr),
      last_seen_(store ? std::make_unique<LastSeenWriter>(*store) : nullptr),
      buffered_(options.buffered_bytes),
      inflated_(options.inflated_bytes),
      messages_("opamp-msg", options.message_threads, options.message_queue),
      ready_("opamp-ready", options.ready_threads, options.ready_queue) {}

Server::~Server() { Shutdown(); }

// The pools stop before the last-seen writer, because message tasks still note contact times; Stop
// then writes what they left. The registry is emptied last, when the pools have been shut down.
void Server::Shutdown() {
  ready_.Shutdown();
  messages_.Shutdown();
  if (last_seen_) last_seen_->Stop();
  std::map<Connection*, std::shared_ptr<Entry>> entries;
  std::map<std::string, std::shared_ptr<HTTPLink>> links;
  {
    std::lock_guard lock(mu_);
    // The entries are swapped out and destroyed at the end of the function, after mu_ is released,
    // so whatever the last reference to a connection or link sets off does not run under the lock.
    entries.swap(entries_);
    by_collector_.clear();
    links.swap(http_links_);
  }
}

// The issuer is not owned. OfferCertificate uses the pointer later, so it must live as long as
// offers can be made; null makes them fail with FailedPrecondition.
void Server::SetCertIssuer(CertIssuer* issuer) { issuer_ = issuer; }
void Server::SetOwnMetricsExternalURL(std::string url) { external_url_ = std::move(url); }
void Server::SetOnStatusChange(StatusChangeFunc fn) { on_status_change_ = std::move(fn); }
void Server::SetOnAgentReady(AgentReadyFunc fn) { on_agent_ready_ = std::move(fn); }

// A failed load is logged and does not stop the server; each connection still asks tokens_->Find
// for its token.
void Server::LoadTokens(const Context& ctx) {
  if (!tokens_) return;
  try {
    tokens_->Load(ctx);
  } catch (const std::exception& e) {
    logging::Warn("opamp: reading the enrollment tokens failed", {{"err", e.what()}});
  }
}

// ---- Authentication ----------------------------------------------------------------------

std::shared_ptr<Session> Server::TryCertificateAuth(const api::Request&) {
  // The main listener speaks plain HTTP: no request reaches this server with a TLS peer
  // certificate, so every connection authenticates with its bearer token.
  return nullptr;
}

// Null means refused. The reason goes to the log and not to the caller, and the log line leaves
// out the token itself.
std::shared_ptr<Session> Server::Authenticate(const api::Request& req) {
  if (auto s = TryCertificateAuth(req)) return s;
  std::string reason, err;
  auto s = ConsumeEnrollmentToken(req.ctx, BearerToken(req.Header("Authorization")), reason, err);
  if (!s) {
    logging::Warn(
        "opamp.reject",
        {{"remote", req.remote_addr}, {"path", req.path}, {"reason", reason}, {"err", err}});
    return nullptr;
  }
  logging::Debug("opamp.accepted", {{"remote", req.remote_addr},
                                    {"collectorId", s->CollectorID},
                                    {"tokenLabel", s->Label},
                                    {"authMethod", s->AuthMethod}});
  return s;
}

// Turns a token into a session, or returns null with reason and err filled for the log. An unused
// token is bound to one collector id by MarkUsed; a used one admits that id again until it
// expires. A token without a collector id gets a random id X on first use, and each later
// connection with it becomes X too.
std::shared_ptr<Session> Server::ConsumeEnrollmentToken(const Context& ctx,
                                                        const std::string& token,
                                                        std::string& reason, std::string& err) {
  if (token.empty()) {
    reason = "missing Authorization: Bearer <enrollment-token>";
    err = "missing token";
    return nullptr;
  }
  if (store_ == nullptr) {
    reason = "server misconfigured (no datastore)";
    err = "missing store";
    return nullptr;
  }
  auto invalid = [&](const char* why) {
    reason = why;
    err = "invalid token";
    return nullptr;
  };
  models::EnrollmentToken tok;
  try {
    tok = tokens_->Find(ctx, token);
  } catch (const std::exception&) {
    return invalid("invalid or already-used enrollment token");
  }
  // Tested before `used`, so expiry also ends the reconnects of the collector that used the token.
  // At the exact expiry time the token still works.
  if (Now() > tok.expiresAt) return invalid("enrollment token expired");
  // A deregistered collector is refused whatever token it brings.
  auto deregistered = [&](const std::string& id) {
    try {
      return store_->Collectors().Get(ctx, id).deregistered;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto make_session = [&](const std::string& id) {
    auto s = std::make_shared<Session>();
    s->TokenID = tok.id.Hex();
    s->Label = tok.label;
    s->CollectorID = id;
    s->AuthMethod = "token";
    return s;
  };
  // The stored id is checked again on each reconnect, because the collector may have been
  // deregistered since it used the token.
  auto session_for = [&](const std::string& id) -> std::shared_ptr<Session> {
    if (!IsValidPathID(id)) return invalid("enrollment token names an invalid collector id");
    if (deregistered(id)) return invalid("collector deregistered");
    return make_session(id);
  };
  if (tok.used) {
    if (tok.usedBy.empty()) return invalid("enrollment token already used");
    return session_for(tok.usedBy);  // the token keeps admitting the collector that used it
  }
  const std::string id = tok.collectorId.empty() ? RandomHex(12) : tok.collectorId;
  // A token stored before ids were checked as strictly admits no collector under such an id.
  if (!IsValidPathID(id)) return invalid("enrollment token names an invalid collector id");
  // Tested before MarkUsed, so a refused attempt does not use up the token.
  if (deregistered(id)) return invalid("collector deregistered");
  try {
    // This call decides between connections that present the same token at once: each may have
    // read it as unused above, and the one that comes second gets a conflict.
    store_->EnrollmentTokens().MarkUsed(ctx, tok.id.Hex(), id);
  } catch (const Error& e) {
    if (e.IsConflict()) {
      // Another connection used it first (or it just expired): decide on the stored state.
      try {
        // The local copy still says unused and `id` may be a random one that was not stored, so
        // the winner's id must be read back. If two connections drew X and Y and X was stored
        // first, both get a session for X.
        tok = store_->EnrollmentTokens().Get(ctx, tok.id.Hex());
      } catch (const std::exception&) {
        return invalid("invalid or already-used enrollment token");
      }
      if (Now() > tok.expiresAt) return invalid("enrollment token expired");
      // A conflict without a recorded user leaves no collector id to admit.
      if (!tok.used || tok.usedBy.empty()) return invalid("enrollment token already used");
      return session_for(tok.usedBy);
    }
    reason = "token consumed but mark-used failed (check server logs)";
    err = e.what();
    return nullptr;
  } catch (const std::exception& e) {
    reason = "token consumed but mark-used failed (check server logs)";
    err = e.what();
    return nullptr;
  }
  return make_session(id);
}

// ---- Registry ------------------------------------------------------------------------------

bool ByteBudget::Resize(size_t& held, size_t want, size_t headroom) {
  // Giving back succeeds without a test; growing is tested against the limit. `held` is the
  // caller's own share and changes together with used_, and when the result is false neither has
  // changed.
  if (want <= held) {
    used_.fetch_sub(held - want, std::memory_order_relaxed);
    held = want;
    return true;
  }
  const size_t more = want - held;
  // headroom is the part of the limit this caller must leave free; the min keeps the unsigned
  // subtraction from wrapping when it exceeds the limit. With limit 100 and headroom 20 the room
  // is 80, so growing from 10 to 30 passes while used_ is at most 60.
  const size_t room = limit_ - std::min(headroom, limit_);
  size_t now = used_.load(std::memory_order_relaxed);
  // A failed exchange loads the current total into `now` and the test runs again, so two callers
  // growing at once cannot both take the same room.
  do {
    // While nothing at all is held, a first request passes even if it exceeds the room. Without
    // this exception an item larger than the room could not be handled even alone.
    if (now + more > room && !(held == 0 && now == 0)) return false;
  } while (!used_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  held = want;
  return true;
}

// Records a size that already exists, without testing it, so used_ may go above the limit. Resize
// then refuses growth until enough has been given back.
void ByteBudget::Set(size_t& held, size_t now) {
  if (now >= held) {
    used_.fetch_add(now - held, std::memory_order_relaxed);
  } else {
    used_.fetch_sub(held - now, std::memory_order_relaxed);
  }
  held = now;
}

// Registers the pair, then closes the collector's oldest connections beyond
// kMaxConnectionsPerCollector, not counting polled ones. If the maximum were 2 and the open ones
// had orders 4, 7 and 9, the one with order 4 would be closed.
void Server::OnConnected(const std::shared_ptr<Connection>& conn,
                         std::shared_ptr<Session> session) {
  // Copied now, because `session` is moved into the entry below.
  const std::string id = session->CollectorID;
  std::vector<std::shared_ptr<Connection>> older;
  {
    std::lock_guard lock(mu_);
    auto e = std::make_shared<Entry>();
    e->conn = conn;
    e->session = std::move(session);
    // A counter raised under mu_ orders the connections without ties, which times from a clock
    // could not promise. The sort below and NewestLocked rely on it.
    e->order = ++next_order_;
    AddEntryLocked(std::move(e));
    // Plain-HTTP instances hold no socket or buffer and leave silently when they stop polling.
    std::vector<std::shared_ptr<Entry>> open;
    if (auto c = by_collector_.find(id); c != by_collector_.end()) {
      for (const auto& other : c->second) {
        if (!other->conn->Polled()) open.push_back(other);
      }
    }
    if (open.size() > kMaxConnectionsPerCollector) {
      std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
        return a->order > b->order;  // newest first
      });
      for (size_t i = kMaxConnectionsPerCollector; i < open.size(); ++i) {
        older.push_back(open[i]->conn);
      }
    }
  }
  logging::Debug("opamp.OnConnected", {{"remote", conn->RemoteAddr()}, {"collectorId", id}});
  // Outside the lock: closing a plain-HTTP instance forgets it through the registry.
  for (const auto& old : older) {
    logging::Info("opamp: closing an older connection of the collector",
                  {{"collectorId", id}, {"remote", old->RemoteAddr()}});
    old->Close();
  }
}

// The entry leaves the registry first, so Lookup stops returning the connection before the event
// is written. A connection without an entry, such as one already removed, yields an empty id and
// no event, so a repeated close is recorded once.
void Server::OnConnectionClose(Connection& conn) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    e = RemoveEntryLocked(&conn);
  }
  const std::string id = e ? e->session->CollectorID : "";
  const std::string remote = conn.RemoteAddr();
  logging::Debug("opamp.OnConnectionClose", {{"remote", remote}, {"collectorId", id}});
  if (id.empty()) return;
  std::string uid;
  {
    // The entry returned by RemoveEntryLocked keeps the session alive here, even though the
    // registry no longer refers to it.
    std::lock_guard lock(e->session->mu);
    uid = e->session->InstanceUid;
  }
  EmitEvent(Context::Background(), id, "disconnected", "OpAMP WebSocket session closed",
            {{"remote", remote}, {"instanceUid", Hex(uid)}});
}

// Needs mu_ held. Both maps must list the same entries, so an earlier entry for this connection is
// removed first; overwriting it in entries_ alone would leave it behind in by_collector_. The list
// takes its copy before the last line moves `e` away.
void Server::AddEntryLocked(std::shared_ptr<Entry> e) {
  RemoveEntryLocked(e->conn.get());
  by_collector_[e->session->CollectorID].push_back(e);
  entries_[e->conn.get()] = std::move(e);
}

// Needs mu_ held. A list that becomes empty is erased, so by_collector_ does not grow with the ids
// of collectors that have left. Returns null for a connection that is not registered.
std::shared_ptr<Server::Entry> Server::RemoveEntryLocked(Connection* conn) {
  auto it = entries_.find(conn);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<Entry> e = std::move(it->second);
  entries_.erase(it);
  auto c = by_collector_.find(e->session->CollectorID);
  if (c != by_collector_.end()) {
    std::erase(c->second, e);
    if (c->second.empty()) by_collector_.erase(c);
  }
  return e;
}

// Needs mu_ held. The highest order wins, since an agent that reconnects may leave its old
// connection registered for a while. With skip_stale, connections that report themselves stale are
// passed over; Disconnect passes false to reach those too.
std::shared_ptr<Server::Entry> Server::NewestLocked(const std::string& collector_id,
                                                    bool skip_stale) const {
  auto c = by_collector_.find(collector_id);
  if (c == by_collector_.end()) return nullptr;
  const Time now = Now();
  std::shared_ptr<Entry> best;
  for (const auto& e : c->second) {
    if (skip_stale && e->conn->Stale(now)) continue;
    if (!best || e->order > best->order) best = e;
  }
  return best;
}

// Gives the push operations their target, or throws the offline error. An agent counts as offline
// until its first description has set InstanceUid, which the pushes copy into their messages. If
// the newest connection has none yet, no older one is tried. The shared pointers keep the pair
// alive for the caller even if the agent disconnects meanwhile.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Session>> Server::Lookup(
    const std::string& collector_id) const {
  std::shared_ptr<Entry> best;
  {
    std::lock_guard lock(mu_);
    best = NewestLocked(collector_id, true);
  }
  if (!best) throw ErrAgentOffline();
  {
    std::lock_guard lock(best->session->mu);
    if (best->session->InstanceUid.empty()) throw ErrAgentOffline();
  }
  return {best->conn, best->session};
}

// Uses the same rule as the pushes, so true means that a push would have found a target at that
// moment. The agent may be gone by the next call.
bool Server::IsConnected(const std::string& collector_id) const {
  if (collector_id.empty()) return false;
  try {
    Lookup(collector_id);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Picks the newest connection, stale or not, and closes it after releasing mu_, because closing
// can come back into the registry. An empty id or a collector without a connection is a logged
// no-op.
void Server::Disconnect(const std::string& collector_id) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    auto best = collector_id.empty() ? nullptr : NewestLocked(collector_id, false);
    if (best) conn = best->conn;
  }
  if (!conn) {
    logging::Debug("opamp.Disconnect: no active session", {{"collectorId", collector_id}});
    return;
  }
  conn->Close();
  logging::Info("opamp.Disconnect: session closed by operator action",
                {{"collectorId", collector_id}});
}

// ---- Shared steps ----------------------------------------------------------------------------

void Server::EmitEvent(const Context& ctx, const std::string& collector_id, const std::string& type,
                       const std::string& message, models::Map metadata) {
  // Events accompany an operation and do not decide it: a failed write is logged and not passed
  // on, so callers need no handler. Inside a transaction it therefore does not throw out of the
  // transaction's body.
  if (store_ == nullptr) return;
  models::CollectorEvent ev;
  ev.id = ObjectID::New();
  ev.collectorId = collector_id;
  ev.type = type;
  ev.message = message;
  ev.metadata = std::move(metadata);
  ev.createdAt = ev.updatedAt = Now();
  try {
    store_->CollectorEvents().Create(ctx, ev);
  } catch (const std::exception& e) {
    logging::Warn("opamp.emitEvent failed",
                  {{"collectorId", collector_id}, {"type", type}, {"err", e.what()}});
  }
}

void Server::TouchLastSeen(const Context&, Session& s) {
  if (!last_seen_ || s.CollectorID.empty()) return;
  const Time now = Now();
  {
    std::lock_guard lock(s.mu);
    // Limits the notes to one per kLastSeenInterval and session. The last condition handles a
    // clock that was set back: with 12:00 recorded and 11:50 now, the difference is negative and
    // thus below the interval, and without the condition nothing would be noted until the clock
    // had passed 12:00 again.
    if (s.last_seen_written && now - *s.last_seen_written < kLastSeenInterval &&
        *s.last_seen_written <= now) {
      return;
    }
    // Set under the same lock as the test, so of two messages handled at once one notes the time
    // and the other returns.
    s.last_seen_written = now;
  }
  last_seen_->Note(s.CollectorID, now);
}

// Queues the ready callback, with at most one waiting per collector. ready_waiting_ marks ids
// whose task has not begun; ready_running_ counts waiting and running tasks together, which is
// what WaitIdleForTest waits on.
void Server::FireAgentReady(const std::string& collector_id) {
  if (!on_agent_ready_ || collector_id.empty()) return;
  {
    std::lock_guard lock(ready_mu_);
    if (ready_waiting_[collector_id]) return;  // one waits already and will push the newest
    ready_waiting_[collector_id] = true;
    ++ready_running_;
  }
  auto done = [this] {
    {
      std::lock_guard lock(ready_mu_);
      --ready_running_;
    }
    ready_idle_.notify_all();
  };
  const bool queued = ready_.TrySubmit([this, collector_id, done] {
    {
      // The mark goes before the callback runs, so a signal that arrives during the callback
      // queues another run with the newer state. Cleared afterwards, the mark would swallow that
      // signal.
      std::lock_guard lock(ready_mu_);
      ready_waiting_.erase(collector_id);
    }
    try {
      on_agent_ready_(Context::Background(), collector_id);
    } catch (const std::exception& e) {
      logging::Warn("opamp.agentReady failed", {{"collectorId", collector_id}, {"err", e.what()}});
    }
    done();
  });
  // Both steps must be undone when the queue refuses the task. A mark left behind would block
  // later signals for this collector, and a count left behind would keep WaitIdleForTest waiting
  // forever.
  if (!queued) {
    logging::Warn("opamp.agentReady: queue full", {{"collectorId", collector_id}});
    {
      std::lock_guard lock(ready_mu_);
      ready_waiting_.erase(collector_id);
    }
    done();
  }
}

void Server::WaitIdleForTest() {
  std::unique_lock lock(ready_mu_);
  ready_idle_.wait(lock, [this] { return ready_running_ == 0; });
}

// ---- Messages ----------------------------------------------------------------------------

pb::ServerToAgent Server::OnMessage(Connection&, Session& s, const pb::AgentToServer& msg,
                                    bool reply_capabilities, std::string* ready) {
  // Refuses a malformed message whole, then updates the session, runs the handler for each part
  // present and builds the reply. Handler errors are logged and leave the reply as it is, so a
  // store failure does not look like a protocol error to the agent. The description comes first
  // because it creates the record that the later parts update. The background context keeps the
  // writes from being cancelled with the request.
  const Context ctx = Context::Background();
  pb::ServerToAgent reply;
  reply.set_instance_uid(msg.instance_uid());
  logging::Debug("opamp.OnMessage", {{"collectorId", s.CollectorID},
                                     {"instanceUid", Hex(msg.instance_uid())},
                                     {"seqNum", static_cast<int64_t>(msg.sequence_num())}});
  if (msg.instance_uid().size() != kInstanceUidBytes) {
    auto* err = reply.mutable_error_response();
    err->set_type(pb::ServerErrorResponseType_BadRequest);
    err->set_error_message("instance_uid must be 16 bytes");
    return reply;
  }
  // Refused whole, before anything of it is kept.
  if (std::string why = OverlongText(msg); !why.empty()) {
    logging::Warn("opamp: agent message refused", {{"collectorId", s.CollectorID}, {"err", why}});
    auto* err = reply.mutable_error_response();
    err->set_type(pb::ServerErrorResponseType_BadRequest);
    err->set_error_message(why);
    return reply;
  }
  bool full_state = false;
  bool first_reply = false;
  {
    std::lock_guard lock(s.mu);
    // Zero is also what an absent field reads as, so it leaves the capabilities known so far in
    // place.
    if (msg.capabilities() != 0) s.capabilities = msg.capabilities();
    // A new instance counts its own messages, so the number of the previous one says nothing about
    // a gap.
    if (!s.InstanceUid.empty() && s.InstanceUid != msg.instance_uid()) s.last_seq.reset();
    // Agents may leave out what has not changed, so a lost message can leave the server with old
    // state. After number 7, an 8 continues normally, while a 9 or a second 7 asks for the full
    // state, as does the first message of a session.
    full_state = !s.last_seq || msg.sequence_num() != *s.last_seq + 1;
    s.last_seq = msg.sequence_num();
    // A refused message returned before this point, so the first accepted one still counts as the
    // first reply and carries the server's capabilities.
    first_reply = !s.replied;
    s.replied = true;
  }
  bool first_description = false;
  if (msg.has_agent_description()) {
    {
      std::lock_guard lock(s.mu);
      // Must be read before HandleAgentDescription, which sets InstanceUid; afterwards no
      // description would look like the first.
      first_description = s.CollectorID.empty() || s.InstanceUid.empty();
    }
    try {
      HandleAgentDescription(ctx, s, msg.instance_uid(), msg.agent_description());
    } catch (const std::exception& e) {
      logging::Error("opamp.AgentDescription failed",
                     {{"collectorId", s.CollectorID}, {"err", e.what()}});
      // An agent whose description could not be stored is not announced as ready.
      first_description = false;
    }
  }
  // Runs before the effective configuration, because it sets the last_remote_hash that the drift
  // check there compares.
  if (msg.has_remote_config_status()) HandleRemoteConfigStatus(ctx, s, msg.remote_config_status());
  if (msg.has_effective_config()) {
    try {
      HandleEffectiveConfig(ctx, s, msg.effective_config());
    } catch (const std::exception& e) {
      logging::Error("opamp.EffectiveConfig failed",
                     {{"collectorId", s.CollectorID}, {"err", e.what()}});
    }
  }
  if (msg.has_health()) {
    try {
      HandleHealth(ctx, s, msg.health());
    } catch (const std::exception& e) {
      logging::Error("opamp.Health failed", {{"collectorId", s.CollectorID}, {"err", e.what()}});
    }
  }
  TouchLastSeen(ctx, s);
  if (first_description) {
    // With `ready` given, the caller receives the id and chooses when to signal. Without it the
    // callback is queued right here and may run before this reply is sent.
    if (ready != nullptr) {
      *ready = s.CollectorID;
    } else {
      FireAgentReady(s.CollectorID);
    }
  }
  if (full_state) reply.set_flags(pb::ServerToAgentFlags_ReportFullState);
  if (reply_capabilities || first_reply) reply.set_capabilities(kServerCapabilities);
  return reply;
}

// Updates the known collector and returns false, or registers a new one and returns true. The uid
// goes into the session before the store is touched, so Lookup finds the agent even if a store
// call then throws.
bool Server::HandleAgentDescription(const Context& ctx, Session& s, const std::string& uid,
                                    const pb::AgentDescription& desc) {
  if (store_ == nullptr) throw Error::FailedPrecondition("datastore not configured");
  const AgentInfo info = ExtractAgentInfo(desc);
  const Time now = Now();
  {
    std::lock_guard lock(s.mu);
    s.InstanceUid = uid;
  }
  const std::string& id = s.CollectorID;
  std::optional<models::Collector> known;
  try {
    known = store_->Collectors().Get(ctx, id);
  } catch (const std::exception&) {
  }
  if (known) {
    store::FieldMap f{
        {"lastSeenAt", now},
        {"updatedAt", now},
        {"managementMode", std::string("opamp")},
        {"connectionProtocol", std::string("websocket")},
        {"status", known->status.empty() ? std::string("bootstrapping") : known->status}};
    // Empty values are left out of the update, so an agent that describes itself only in part does
    // not erase what is already known.
    if (!info.Hostname.empty()) f["hostname"] = info.Hostname;
    if (!info.Version.empty()) f["version"] = info.Version;
    if (!info.CollectorType.empty()) f["collectorType"] = info.CollectorType;
    if (!info.Platform.empty()) f["platform"] = info.Platform;
    if (!known->connectedSince) f["connectedSince"] = now;
    const std::string previous = known->managementMode;
    store_->RunInTransaction(ctx, [&](const Context& tx) {
      try {
        store_->Collectors().UpdateFields(tx, id, f);
      } catch (const Error& e) {
        throw e.Wrap("update collector");
      }
      // A change from another mode leaves an event and an audit entry in the same transaction as
      // the update. An agent that was already in "opamp" mode and describes itself again leaves
      // neither.
      if (previous != "opamp") {
        EmitEvent(tx, id, "mode_changed",
                  "Management mode changed from " + GoQuote(previous) + " to \"opamp\"",
                  {{"previousMode", previous}});
        audit::LogTierChange(tx, store_, id, known->name, previous, "opamp", "system",
                             "opamp_registration", "", "", clock_.get());
      }
    });
    std::lock_guard lock(s.mu);
    // The record has just received this lastSeenAt, so the TouchLastSeen at the end of OnMessage
    // is spared a second write.
    s.last_seen_written = now;
    return false;
  }
  models::Collector c;
  c.id = ObjectID::New();
  c.collectorId = id;
  c.name = info.Hostname.empty() ? id : info.Hostname;
  c.managementMode = "opamp";
  c.environment = "production";
  c.status = "bootstrapping";
  c.version = info.Version;
  c.hostname = info.Hostname;
  c.platform = info.Platform;
  c.collectorType = info.CollectorType;
  c.connectionProtocol = "websocket";
  c.lastSeenAt = now;
  c.connectedSince = now;
  c.tags = std::vector<std::string>{};
  c.processors = std::vector<models::ProcessorRef>{};
  c.enrollmentLabel = s.Label;
  c.createdAt = c.updatedAt = now;
  store_->RunInTransaction(ctx, [&](const Context& tx) {
    try {
      store_->Collectors().Create(tx, c);
    } catch (const Error& e) {
      throw e.Wrap("create collector");
    }
    EmitEvent(tx, id, "registered", "OpAMP agent registered",
              {{"managementMode", "opamp"},
               {"collectorType", info.CollectorType},
               {"hostname", info.Hostname},
               {"version", info.Version},
               {"tokenLabel", s.Label},
               {"tokenId", s.TokenID}});
  });
  std::lock_guard lock(s.mu);
  s.last_seen_written = now;
  return true;
}

// Adds what the agent reports as a new row, then updates the drift flag. A row that cannot be
// stored ends the handler with an error, whereas a failed flag update is logged.
void Server::HandleEffectiveConfig(const Context& ctx, Session& s, const pb::EffectiveConfig& ec) {
  if (store_ == nullptr) throw Error::FailedPrecondition("datastore not configured");
  if (!ec.has_config_map()) return;
  const RenderedConfig rendered = RenderEffectiveConfig(ec.config_map());
  const std::string hash = HashEffectiveConfig(ec.config_map());
  // Drift: what the agent last applied from us (its remote-config hash) against what we last
  // pushed; without a remote-config hash, the effective configuration's own hash.
  std::string reported;
  {
    std::lock_guard lock(s.mu);
    reported = s.last_remote_hash;
  }
  if (reported.empty()) reported = hash;
  // Runs before the new row is created, so that row does not take one of the places ComputeDrift
  // reads.
  const auto [drift, pushed] = ComputeDrift(ctx, s.CollectorID, reported);
  models::CollectorConfig row;
  row.id = ObjectID::New();
  row.collectorId = s.CollectorID;
  row.config = rendered.text;
  if (rendered.files) row.files = *rendered.files;
  row.format = "otel-yaml";
  row.configHash = hash;
  row.status = "applied";
  row.appliedAt = Now();
  row.statusMessage = "reported via OpAMP EffectiveConfig";
  row.createdBy = kAgentReport;
  row.createdAt = row.updatedAt = Now();
  try {
    store_->CollectorConfigs().Create(ctx, row);
  } catch (const Error& e) {
    throw e.Wrap("persist collector config");
  }
  // An empty pushed hash means that no push was found to compare with. The flag then keeps its
  // stored value instead of being cleared.
  if (!pushed.empty()) {
    try {
      store_->Collectors().UpdateFields(ctx, s.CollectorID,
                                        {{"configDrift", drift}, {"updatedAt", Now()}});
    } catch (const std::exception& e) {
      logging::Warn("opamp.effective_config: failed to update ConfigDrift flag",
                    {{"collectorId", s.CollectorID}, {"err", e.what()}});
    }
  }
  if (drift) {
    EmitEvent(ctx, s.CollectorID, "config_drift_detected",
              "Agent reported a config hash that differs from the last server push",
              {{"reportedHash", reported}, {"pushedHash", pushed}, {"format", "otel-yaml"}});
  }
  logging::Debug("opamp.effective_config applied",
                 {{"collectorId", s.CollectorID},
                  {"files", rendered.files ? rendered.files->size() : 0},
                  {"hash", hash.substr(0, 8)},
                  {"drift", drift}});
}

// Returns whether the hashes differ, and the pushed one. An empty second value means there was
// nothing to compare: no store, no reported hash, a failed read or no push among the 20 rows asked
// for.
std::pair<bool, std::string> Server::ComputeDrift(const Context& ctx,
                                                  const std::string& collector_id,
                                                  const std::string& reported) {
  if (store_ == nullptr || reported.empty()) return {false, ""};
  std::vector<models::CollectorConfig> rows;
  try {
    rows = store_->CollectorConfigs().FindByCollector(ctx, collector_id, 20);
  } catch (const Error& e) {
    if (!e.IsNotFound())
      logging::Warn("opamp.computeDrift: FindByCollector failed", {{"err", e.what()}});
    return {false, ""};
  } catch (const std::exception& e) {
    logging::Warn("opamp.computeDrift: FindByCollector failed", {{"err", e.what()}});
    return {false, ""};
  }
  // Only rows of OpAMP pushes carry the OpAMP hash of what was sent.
  for (const auto& row : rows) {
    // The first push found is taken as the last one made, which relies on the store returning the
    // newest rows first. For the rows report, report, push A and a reported hash B the result is
    // {true, A}.
    if (row.createdBy != kPushCreatedBy) continue;
    return {row.configHash != reported, row.configHash};
  }
  return {false, ""};
}

void Server::HandleRemoteConfigStatus(const Context& ctx, Session& s,
                                      const pb::RemoteConfigStatus& st) {
  const std::string hash = Hex(st.last_remote_config_hash());
  if (!hash.empty()) {
    // Hash and flag change together under the lock, because PushConfig reads both to decide
    // whether a push can be skipped. A status without a hash leaves them as they were.
    std::lock_guard lock(s.mu);
    s.last_remote_hash = hash;
    s.last_remote_applied = st.status() == pb::RemoteConfigStatuses_APPLIED;
  }
  if (store_ == nullptr) return;
  switch (st.status()) {
    case pb::RemoteConfigStatuses_APPLIED:
      MarkServerPushedConfig(ctx, s.CollectorID, "applied", "", hash);
      EmitEvent(ctx, s.CollectorID, "config_applied", "Agent applied the server-pushed config",
                {{"lastRemoteConfigHash", hash}});
      break;
    case pb::RemoteConfigStatuses_APPLYING:
      MarkServerPushedConfig(ctx, s.CollectorID, "applying", "", hash);
      break;
    case pb::RemoteConfigStatuses_FAILED:
      MarkServerPushedConfig(ctx, s.CollectorID, "rejected", st.error_message(), hash);
      // The warning lasts until the next health message, which sets the status to "healthy" or
      // "error".
      SetCollectorStatus(ctx, s.CollectorID, "warning", st.error_message());
      EmitEvent(ctx, s.CollectorID, "config_rejected", "Agent rejected the server-pushed config",
                {{"error", st.error_message()}, {"lastRemoteConfigHash", hash}});
      break;
    default:
      break;
  }
}

// Finds the row by the hash the agent echoed, which PushConfig stored with it. Failures are logged
// and not thrown, so the event that follows an applied or rejected status is still written.
void Server::MarkServerPushedConfig(const Context& ctx, const std::string& collector_id,
                                    const std::string& status, const std::string& error_message,
                                    const std::string& hash) {
  if (store_ == nullptr) return;
  if (hash.empty()) {
    logging::Debug("opamp.markServerPushedConfig: no hash on ack; nothing to mark",
                   {{"collectorId", collector_id}, {"status", status}});
    return;
  }
  try {
    store_->CollectorConfigs().UpdateStatus(ctx, collector_id, hash, status, error_message,
                                            status == "applied" ? Now() : Time());
    logging::Info("opamp.config_status ack persisted", {{"collectorId", collector_id},
                                                        {"status", status},
                                                        {"configHash", hash},
                                                        {"errMessage", error_message}});
  } catch (const Error& e) {
    // No matching row is an ordinary case: the agent may name a configuration whose row PushConfig
    // failed to store.
    if (e.IsNotFound()) {
      logging::Debug("opamp.markServerPushedConfig: no matching row for ack",
                     {{"collectorId", collector_id}, {"configHash", hash}, {"status", status}});
    } else {
      logging::Warn("opamp.markServerPushedConfig: update failed",
                    {{"collectorId", collector_id}, {"err", e.what()}});
    }
  } catch (const std::exception& e) {
    logging::Warn("opamp.markServerPushedConfig: update failed",
                  {{"collectorId", collector_id}, {"err", e.what()}});
  }
}

void Server::HandleHealth(const Context& ctx, Session& s, const pb::ComponentHealth& h) {
  if (store_ == nullptr) return;
  models::Collector c;
  try {
    c = store_->Collectors().Get(ctx, s.CollectorID);
  } catch (const std::exception&) {
    return;
  }
  const std::string status = h.healthy() ? "healthy" : "error";
  const std::string old = c.status;
  double uptime = 0;
  if (h.start_time_unix_nano() != 0) {
    const Time start = Time::FromUnixNano(static_cast<int64_t>(h.start_time_unix_nano()));
    uptime = std::chrono::duration<double>(Now() - start).count();
  }
  // Only the health fields change, in one partial update.
  store::FieldMap f{{"status", status}, {"updatedAt", Now()}};
  // Zero stands for an agent that sent no start time, and a negative value for one whose start
  // lies ahead of this clock. Both leave the stored uptime alone; a start 90 seconds ago stores
  // 90.
  if (uptime > 0) f["metrics.uptimeSeconds"] = uptime;
  f["metrics.collectorHealthy"] = h.healthy();
  // A healthy report writes an empty text, so the error of an earlier failure does not linger.
  f["metrics.collectorHealthError"] = h.healthy() ? std::string() : h.last_error();
  try {
    store_->Collectors().UpdateFields(ctx, s.CollectorID, f);
  } catch (const Error& e) {
    throw e.Wrap("update collector after health");
  }
  // The first health report after registration, from "bootstrapping" to "healthy" say, is not
  // treated as a change, nor is a repeated status. An agent that reports often thus adds an event
  // just when its health flips.
  if (!old.empty() && old != "bootstrapping" && old != status) {
    EmitEvent(ctx, s.CollectorID, "status_changed",
              "Collector status changed from " + GoQuote(old) + " to " + GoQuote(status),
              {{"oldStatus", old}, {"newStatus", status}, {"source", "opamp-health"}});
    if (on_status_change_) on_status_change_(s.CollectorID, c.name, old, status);
  }
  logging::Debug("opamp.health applied", {{"collectorId", s.CollectorID},
                                          {"healthy", h.healthy()},
                                          {"uptimeSec", static_cast<int64_t>(uptime)}});
}

void Server::SetCollectorStatus(const Context& ctx, const std::string& collector_id,
                                const std::string& status, const std::string& reason) {
  if (store_ == nullptr) return;
  models::Collector c;
  try {
    c = store_->Collectors().Get(ctx, collector_id);
  } catch (const std::exception&) {
    logging::Debug("opamp.setCollectorStatus: collector not found",
                   {{"collectorId", collector_id}});
    return;
  }
  // An unchanged status causes no write and no callback.
  if (c.status == status) return;
  try {
    store_->Collectors().UpdateStatus(ctx, collector_id, status);
  } catch (const std::exception& e) {
    logging::Warn("opamp.setCollectorStatus failed",
                  {{"collectorId", collector_id}, {"err", e.what()}});
    return;
  }
  // `c` was read before the update, so c.status is still the old status here. The callback runs
  // after a successful write, with no lock held.
  if (on_status_change_) on_status_change_(collector_id, c.name, c.status, status);
  if (!reason.empty()) {
    logging::Info("opamp.status: degraded", {{"collectorId", collector_id}, {"reason", reason}});
  }
}

}  // namespace dovretan::opamp
