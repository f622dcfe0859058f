// The in-memory state of the agent channel: which stream belongs to which collector (Registry)
// and the latest discovery and service-detection report of each collector (ReportStore).
//
// Nothing here is persisted: every structure starts empty at start-up and is lost at shutdown.
// Thread-safe: each structure has its own read-write lock, held only for the map operation,
// never during a send.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/time.h"
#include "server/internal/proto/agent.pb.h"

namespace dovretan::grpc {

namespace agentpb = ::pelistrand::agent::v1;

// The sending side of one agent stream. Sends on one stream are serialised (one write in flight,
// later sends wait their turn) and each send has a deadline; a send that misses it cancels the
// stream. Once the stream is done every send fails at once.
// Thread-safe: any task may send.
class AgentStream {
 public:
  virtual ~AgentStream() = default;
  // Sends a command (the server sends "discover" and "detect" with empty params). Blocks until
  // the message is written. Throws Unavailable ("agent stream closed") when the stream is done
  // or ends before the write, DeadlineExceeded when the write misses the send deadline (the
  // stream is then cancelled), Unavailable ("agent send queue full") when too many sends already
  // wait.
  virtual void SendCommand(const std::string& type,
                           const std::map<std::string, std::string>& params) = 0;
  // Sends a configuration push; failures as SendCommand.
  virtual void SendConfigPush(const std::string& config, int32_t version, const std::string& hash,
                              const std::map<std::string, std::string>& files) = 0;
  // True once the stream can no longer send.
  virtual bool Done() const = 0;
};

// One registered stream.
struct ConnectedAgent {
  std::string CollectorID;
  std::string Hostname;
  std::string Version;
  std::string Platform;  // always empty for agents
  std::string CollectorType;
  std::string ManagementMode = "agent";
  Time ConnectedAt;
  Time LastSeenAt;
  std::shared_ptr<AgentStream> Stream;
};

// Sends scan commands to connected agents; the API reaches the registry through it.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  // Throws Unavailable "agent not connected" when the collector has no open stream; otherwise
  // the stream's send failure.
  virtual void SendCommand(const std::string& collector_id, const std::string& type,
                           const std::map<std::string, std::string>& params) = 0;
};

// Collector id -> its newest registered stream.
class Registry : public CommandSender {
 public:
  explicit Registry(std::shared_ptr<const Clock> clock = nullptr);

  // Inserts or replaces the collector's entry; logs "Agent registered".
  void Register(ConnectedAgent agent);
  // Removes the entry only when it still holds stream (a newer stream's entry stays); logs
  // "Agent disconnected" when removed.
  void Unregister(const std::string& collector_id, const AgentStream* stream);
  std::optional<ConnectedAgent> Get(const std::string& collector_id) const;
  // Sets LastSeenAt to now; no effect without an entry.
  void Touch(const std::string& collector_id);
  size_t Count() const;
  std::vector<ConnectedAgent> All() const;

  void SendCommand(const std::string& collector_id, const std::string& type,
                   const std::map<std::string, std::string>& params) override;

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ConnectedAgent, std::less<>> agents_;  // guarded by mu_
};

// The latest report of one kind per collector, stored as received and never changed after.
// Readers share the stored object and must not modify it.
template <typename Report>
class ReportStore {
 public:
  void Put(const std::string& collector_id, std::shared_ptr<const Report> report) {
    std::unique_lock lock(mu_);
    reports_[collector_id] = std::move(report);
  }
  // The report and true, or null and false.
  std::pair<std::shared_ptr<const Report>, bool> Get(const std::string& collector_id) const {
    std::shared_lock lock(mu_);
    auto it = reports_.find(collector_id);
    if (it == reports_.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::map<std::string, std::shared_ptr<const Report>> All() const {
    std::shared_lock lock(mu_);
    return reports_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Report>> reports_;  // guarded by mu_
};

using DiscoveryStore = ReportStore<agentpb::DiscoveryReport>;
using ServiceDetectionStore = ReportStore<agentpb::ServiceDetectionReport>;

}  // namespace dovretan::grpc
