// Discovery and service detection: operators ask a collector's agent to scan its host, read the
// latest report the agent sent, and approve an entry, which becomes `Source` records of the
// store plus source activations on the collector in the GitOps working tree.
//
// DiscoveryHandler and ServiceDetectionHandler have the same three plain routes, bound one by
// one by the route table below "/api/v1/collectors/{collectorId}/discovery" and
// ".../service-detection" (GET "/" List, POST "/approve" Approve, POST "/scan" Scan), answered
// with the `respond` envelope. The reports live in the agent server's memory and are read
// through the provider interfaces below; commands go through CommandSender. Approvals need an
// active collector record (404 "Collector not found") and a collector id that can name its
// folder (400), checked before anything is written.
//
// Neither handler keeps state of its own; both are thread-safe when their providers are.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/clock.h"
#include "server/internal/api/router.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/proto/agent.pb.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

namespace agentpb = ::pelistrand::agent::v1;

// The latest discovery report per collector (the agent server implements it).
class DiscoveryProvider {
 public:
  virtual ~DiscoveryProvider() = default;
  // The report and true, or null and false when the collector sent none.
  virtual std::pair<std::shared_ptr<const agentpb::DiscoveryReport>, bool> Get(
      const std::string& collector_id) const = 0;
};

// The latest service-detection report per collector.
class ServiceDetectionProvider {
 public:
  virtual ~ServiceDetectionProvider() = default;
  virtual std::pair<std::shared_ptr<const agentpb::ServiceDetectionReport>, bool> Get(
      const std::string& collector_id) const = 0;
};

// Sends a command to a collector's agent; throws when the agent is not connected or the send
// fails.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual void SendCommand(const std::string& collector_id, const std::string& command,
                           const std::map<std::string, std::string>& params) = 0;
};

// Adapters over the agent server's report stores and registry (any type with the same Get or
// SendCommand), so this package does not depend on the agent server. The adapted object must
// outlive the adapter.
template <class Store>
class DiscoveryReportsOf final : public DiscoveryProvider {
 public:
  explicit DiscoveryReportsOf(const Store& store) : store_(store) {}
  std::pair<std::shared_ptr<const agentpb::DiscoveryReport>, bool> Get(
      const std::string& collector_id) const override {
    return store_.Get(collector_id);
  }

 private:
  const Store& store_;
};
template <class Store>
class ServiceDetectionReportsOf final : public ServiceDetectionProvider {
 public:
  explicit ServiceDetectionReportsOf(const Store& store) : store_(store) {}
  std::pair<std::shared_ptr<const agentpb::ServiceDetectionReport>, bool> Get(
      const std::string& collector_id) const override {
    return store_.Get(collector_id);
  }

 private:
  const Store& store_;
};
template <class Sender>
class CommandSenderOf final : public CommandSender {
 public:
  explicit CommandSenderOf(Sender& sender) : sender_(sender) {}
  void SendCommand(const std::string& collector_id, const std::string& command,
                   const std::map<std::string, std::string>& params) override {
    sender_.SendCommand(collector_id, command, params);
  }

 private:
  Sender& sender_;
};

// What both handlers share.
struct DiscoveryDeps {
  store::DataStore* ds = nullptr;       // required
  gitops::YAMLService* yaml = nullptr;  // required
  CommandSender* commander = nullptr;   // absent: scans answer 503
  std::shared_ptr<const Clock> clock;   // the wall clock when null
};

class DiscoveryHandler {
 public:
  // reports may be null (every collector then has the empty report).
  DiscoveryHandler(DiscoveryDeps deps, const DiscoveryProvider* reports);

  // 200 with the latest report, or the empty report.
  void List(Request& req, Response& res);
  // Body sourceId: 201 with the new source's id, its activation id, receiver type and service.
  void Approve(Request& req, Response& res);
  // Sends "discover": 200 {status: "requested", collectorId}; 409 when the agent is not
  // connected, 503 without a command channel. Writes the audit "discovery_scan_requested".
  void Scan(Request& req, Response& res);

 private:
  DiscoveryDeps deps_;
  const DiscoveryProvider* reports_;
};

class ServiceDetectionHandler {
 public:
  ServiceDetectionHandler(DiscoveryDeps deps, const ServiceDetectionProvider* reports);

  void List(Request& req, Response& res);
  // Body serviceId: one source and activation per supported receiver of the service's
  // template; 201 with the created and the skipped receivers.
  void Approve(Request& req, Response& res);
  // Sends "detect"; as DiscoveryHandler::Scan.
  void Scan(Request& req, Response& res);

 private:
  DiscoveryDeps deps_;
  const ServiceDetectionProvider* reports_;
};

}  // namespace dovretan::api::handlers
