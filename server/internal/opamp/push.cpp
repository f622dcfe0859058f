// Server-initiated operations: configuration push, commands, certificate and own-metrics offers.
#include "common/hash.h"
#include "common/objectid.h"
#include "server/internal/ca/pki.h"
#include "server/internal/logging/logging.h"
#include "server/internal/opamp/server.h"

namespace dovretan::opamp {

namespace {

// A send failure keeps its text but never the code that means "offline".
Error SendError(const std::string& context, const std::exception& e) {
  // Gives the failure a code other than the Unavailable of ErrAgentOffline, so IsAgentOffline
  // stays false and CertRotator, for one, logs it as a warning instead of a quiet debug line.
  return Error::IO(context + ": " + e.what());
}

bool Has(uint64_t caps, uint64_t bit) { return (caps & bit) != 0; }

// Versions count up per collector: after a latest version of 4 the next is 5. When the lookup
// throws, the push is numbered 1 like a first one.
int64_t NextVersion(store::DataStore& store, const std::string& id) {
  try {
    return store.CollectorConfigs().FindLatest(Context::Background(), id).version + 1;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace

// Trailing slashes go first, so "base", "base/" and "base//" all give "base/v1/metrics". An empty
// URL would give the bare path, which is why OfferOwnMetrics tests for it before calling.
std::string Server::OwnMetricsEndpointURL(std::string_view external_url) {
  while (!external_url.empty() && external_url.back() == '/') external_url.remove_suffix(1);
  return std::string(external_url) + "/v1/metrics";
}

// The order is check, send, record: the event and the row are written after Send returned, so a
// push that could not be sent leaves no trace in the store. Bad input or a missing capability
// throws FailedPrecondition, a missing agent the offline error of Lookup, and a failed send an IO
// error.
void Server::PushConfig(const Context& ctx, const std::string& collector_id,
                        const std::map<std::string, std::string>& files) {
  if (collector_id.empty()) throw Error::FailedPrecondition("opamp: empty collectorID");
  if (files.empty()) throw Error::FailedPrecondition("opamp: empty config files");
  auto [conn, session] = Lookup(collector_id);
  const auto raw = ComputeConfigHash(files);
  // One hash in two forms: the raw bytes go to the agent, the hex text goes into the row, the
  // event and the logs. HandleRemoteConfigStatus turns the bytes the agent echoes into hex as
  // well, so the texts can be compared.
  const std::string hash_bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  const std::string hash = HexEncode(hash_bytes);
  pb::ServerToAgent msg;
  {
    // The lock covers just the reads of the session. It is released before Send and the store
    // calls, so a slow link does not hold up OnMessage for the same agent.
    std::lock_guard lock(session->mu);
    if (!Has(session->capabilities, pb::AgentCapabilities_AcceptsRemoteConfig)) {
      throw Error::FailedPrecondition("opamp: agent does not accept remote configuration");
    }
    // Both tests are needed: the session also keeps the hash of a configuration the agent is still
    // applying or has rejected, and that one must be sent again on request. The early return adds
    // no event and no row.
    if (session->last_remote_applied && session->last_remote_hash == hash) {
      logging::Info("opamp.PushConfig: agent already runs this configuration",
                    {{"collectorId", collector_id}, {"configHash", hash}});
      return;
    }
    msg.set_instance_uid(session->InstanceUid);
  }
  auto* rc = msg.mutable_remote_config();
  for (const auto& [name, body] : files) {
    auto& file = (*rc->mutable_config()->mutable_config_map())[name];
    file.set_body(body);
    file.set_content_type("text/yaml");
  }
  rc->set_config_hash(hash_bytes);
  try {
    conn->Send(msg);
  } catch (const std::exception& e) {
    throw SendError("opamp: send remote config", e);
  }
  if (store_ != nullptr) {
    nlohmann::json names = nlohmann::json::array();
    bool alloy = false;
    for (const auto& [name, body] : files) {
      names.push_back(name);
      // One .alloy file is enough to make the whole row "alloy"; a push without any is
      // "otel-yaml".
      if (name.ends_with(".alloy")) alloy = true;
    }
    EmitEvent(ctx, collector_id, "config_pushed", "OpAMP RemoteConfig pushed",
              {{"files", names}, {"configHash", hash}, {"protocol", "opamp"}});
    // The row of this push carries the hash that was sent, so the agent's acknowledgement and
    // the drift check find it.
    models::CollectorConfig row;
    row.id = ObjectID::New();
    row.collectorId = collector_id;
    // The row has one field for a single text. It takes config.yaml if present, otherwise the
    // first file in name order: of b.yaml and a.yaml it is a.yaml. An empty map was refused at the
    // top, so begin() is valid.
    auto main = files.find("config.yaml");
    row.config = main != files.end() ? main->second : files.begin()->second;
    row.files = files;
    row.format = alloy ? "alloy" : "otel-yaml";
    row.configHash = hash;
    row.version = NextVersion(*store_, collector_id);
    // Stays "pending" until the agent reports a status with the same hash; MarkServerPushedConfig
    // then sets applying, applied or rejected.
    row.status = "pending";
    // ComputeDrift recognizes a push by this value; a row with another creator is passed over
    // there.
    row.createdBy = kPushCreatedBy;
    row.createdAt = row.updatedAt = Now();
    // The agent already has the configuration here. Throwing would tell the caller that the push
    // failed, so a row that cannot be stored is logged instead.
    try {
      store_->CollectorConfigs().Create(ctx, row);
    } catch (const std::exception& e) {
      logging::Warn("opamp.PushConfig: failed to store the pushed config",
                    {{"collectorId", collector_id}, {"err", e.what()}});
    }
  }
  logging::Info("opamp.PushConfig: sent",
                {{"collectorId", collector_id}, {"files", files.size()}, {"configHash", hash}});
}

// Lookup runs before the kind is checked, so an unknown kind for an offline agent reports the
// agent as offline. For a reachable agent, anything but kRestart is an InvalidArgument.
void Server::SendCommand(const Context& ctx, const std::string& collector_id, int kind) {
  if (collector_id.empty()) throw Error::FailedPrecondition("opamp: empty collectorID");
  auto [conn, session] = Lookup(collector_id);
  if (kind != static_cast<int>(CommandType::kRestart)) {
    throw Error::InvalidArgument("opamp: unknown command type " + std::to_string(kind));
  }
  pb::ServerToAgent msg;
  {
    std::lock_guard lock(session->mu);
    if (!Has(session->capabilities, pb::AgentCapabilities_AcceptsRestartCommand)) {
      throw Error::FailedPrecondition("opamp: agent does not accept restart");
    }
    msg.set_instance_uid(session->InstanceUid);
  }
  // Only instance_uid, capabilities and the command: restart is type 0, an empty command.
  msg.set_capabilities(kServerCapabilities);
  msg.mutable_command()->set_type(pb::CommandType_Restart);
  try {
    conn->Send(msg);
  } catch (const std::exception& e) {
    throw SendError("opamp: send command restart", e);
  }
  EmitEvent(ctx, collector_id, "command_sent", "OpAMP command sent: restart",
            {{"command", "restart"}, {"protocol", "opamp"}});
  logging::Info("opamp.SendCommand: dispatched",
                {{"collectorId", collector_id}, {"command", "restart"}});
}

// The refusals that cost nothing come first, so no certificate is signed for an agent that is
// offline or cannot take it. Signing, loading the CA certificate and parsing all finish before
// Send, so the agent gets a complete offer or none.
void Server::OfferCertificate(const Context& ctx, const std::string& collector_id) {
  if (issuer_ == nullptr) {
    throw Error::FailedPrecondition("opamp: no CA configured (SetCertIssuer never called)");
  }
  if (collector_id.empty()) throw Error::FailedPrecondition("opamp: empty collectorID");
  auto [conn, session] = Lookup(collector_id);
  // A private key travels only over a protected link, and only to an agent that takes it.
  if (!conn->Secure()) {
    throw Error::FailedPrecondition("opamp: certificate offers need a secure connection");
  }
  pb::ServerToAgent msg;
  {
    std::lock_guard lock(session->mu);
    if (!Has(session->capabilities, pb::AgentCapabilities_AcceptsOpAMPConnectionSettings)) {
      throw Error::FailedPrecondition("opamp: agent does not accept connection settings");
    }
    msg.set_instance_uid(session->InstanceUid);
  }
  std::pair<std::string, std::string> signed_cert;
  try {
    signed_cert = issuer_->SignClientCert(ctx, collector_id, kCertValidityDays);
  } catch (const Error& e) {
    throw e.Wrap("opamp: mint client cert");
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("opamp: mint client cert: ") + e.what());
  }
  std::string ca_pem;
  try {
    ca_pem = issuer_->GetCACertPEM(ctx);
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("opamp: load CA cert: ") + e.what());
  }
  std::string serial;
  Time expires;
  // Serial and expiry are read from the minted certificate rather than worked out from
  // kCertValidityDays, so the stored values match what the agent receives.
  try {
    auto cert = ca::ParseCertificatePEM(signed_cert.first);
    serial = ca::SerialHex(cert.get());
    expires = ca::NotAfter(cert.get());
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("opamp: parse minted cert: ") + e.what());
  }
  auto* c = msg.mutable_connection_settings()->mutable_opamp()->mutable_certificate();
  c->set_cert(signed_cert.first);
  c->set_private_key(signed_cert.second);
  c->set_ca_cert(ca_pem);
  try {
    conn->Send(msg);
  } catch (const std::exception& e) {
    throw SendError("opamp: send cert offer", e);
  }
  if (store_ != nullptr) {
    try {
      // CertRotator compares certExpiresAt with its threshold, so this update is what takes the
      // collector out of its following passes. If it fails, the old expiry stays and a later pass
      // offers another certificate.
      store_->Collectors().UpdateFields(
          ctx, collector_id,
          {{"certSerialNumber", serial}, {"certExpiresAt", expires}, {"updatedAt", Now()}});
    } catch (const std::exception&) {
    }
    EmitEvent(ctx, collector_id, "cert_offered",
              "OpAMP client certificate offered for mTLS auto-enrollment",
              {{"serial", serial},
               {"expiresAt", expires.RFC3339()},
               {"validityDays", kCertValidityDays},
               {"protocol", "opamp"}});
  }
  logging::Info(
      "opamp.OfferCertificate: shipped",
      {{"collectorId", collector_id}, {"serial", serial}, {"expiresAt", expires.RFC3339()}});
}

// Returns without an offer when no external URL is set or the collector has an active token, and
// throws when an offer is due but cannot be made. The token is minted after all checks, because an
// active one blocks later offers.
void Server::OfferOwnMetrics(const Context& ctx, const std::string& collector_id) {
  if (store_ == nullptr) throw Error::FailedPrecondition("opamp: server not initialized");
  if (collector_id.empty()) throw Error::FailedPrecondition("opamp: empty collectorID");
  if (external_url_.empty()) {
    logging::Debug("opamp.OfferOwnMetrics: no externalURL — skipping offer",
                   {{"collectorId", collector_id}});
    return;
  }
  const std::string endpoint = OwnMetricsEndpointURL(external_url_);
  auto [conn, session] = Lookup(collector_id);
  std::vector<models::OTLPToken> tokens;
  try {
    tokens = store_->OTLPTokens().ListByCollector(ctx, collector_id);
  } catch (const std::exception&) {
  }
  // One active token is enough to stop here. RotateOwnMetricsToken gets past this loop by revoking
  // first.
  for (const auto& t : tokens) {
    if (t.IsActive(Now())) {
      logging::Debug("opamp.OfferOwnMetrics: active token exists — skipping mint+offer",
                     {{"collectorId", collector_id}, {"tokenId", t.id.Hex()}});
      return;
    }
  }
  // A bearer token travels only over a protected link, and only to an agent that reports its
  // own metrics; nothing is minted otherwise.
  if (!conn->Secure()) {
    throw Error::FailedPrecondition("opamp: own-metrics offers need a secure connection");
  }
  pb::ServerToAgent msg;
  {
    std::lock_guard lock(session->mu);
    if (!Has(session->capabilities, pb::AgentCapabilities_ReportsOwnMetrics)) {
      throw Error::FailedPrecondition("opamp: agent does not report own metrics");
    }
    msg.set_instance_uid(session->InstanceUid);
  }
  std::string raw;
  try {
    raw = store_->OTLPTokens().Mint(ctx, collector_id, Duration::zero());
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("opamp.OfferOwnMetrics: mint token: ") + e.what());
  }
  if (raw.empty()) throw Error::Internal("opamp.OfferOwnMetrics: built empty offer");
  auto* om = msg.mutable_connection_settings()->mutable_own_metrics();
  om->set_destination_endpoint(endpoint);
  auto* h = om->mutable_headers()->add_headers();
  h->set_key("Authorization");
  h->set_value("Bearer " + raw);
  try {
    conn->Send(msg);
  } catch (const std::exception& e) {
    // The token never reached the agent: revoke it, so the next offer mints a fresh one.
    try {
      // Left active, the token would end each later offer at the loop above, although the agent
      // does not have it. A failed revocation is logged and not thrown, so the caller still sees
      // the send error.
      store_->OTLPTokens().Revoke(ctx, collector_id);
    } catch (const std::exception& re) {
      logging::Warn("opamp.OfferOwnMetrics: revoking the unsent token failed",
                    {{"collectorId", collector_id}, {"err", re.what()}});
    }
    throw SendError("opamp.OfferOwnMetrics: send", e);
  }
  EmitEvent(ctx, collector_id, "own_metrics_offered",
            "OpAMP own_metrics destination + bearer offered to Standards collector",
            {{"endpoint", endpoint}, {"protocol", "otlp/http"}});
  logging::Info("opamp.OfferOwnMetrics: shipped",
                {{"collectorId", collector_id}, {"endpoint", endpoint}});
}

// Revoke must come first, since OfferOwnMetrics returns early while an active token exists. If the
// offer then throws, for an offline agent say, the old token stays revoked and the next offer
// mints a new one.
void Server::RotateOwnMetricsToken(const Context& ctx, const std::string& collector_id) {
  if (store_ == nullptr) throw Error::FailedPrecondition("opamp: server not initialized");
  if (collector_id.empty()) throw Error::FailedPrecondition("opamp: empty collectorID");
  try {
    store_->OTLPTokens().Revoke(ctx, collector_id);
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("opamp.RotateOwnMetricsToken: revoke: ") + e.what());
  }
  OfferOwnMetrics(ctx, collector_id);
}

}  // namespace dovretan::opamp
