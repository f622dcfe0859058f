/*
 * Keeps the table of connected agents, one entry per collector id, and passes commands to their
 * streams. Lookups share the lock and changes take it exclusively; logging and sending happen
 * after it is released. Callers receive copies, so an entry may be replaced or removed while a
 * copy is still in use.
 */
#include "server/internal/grpc/registry.h"

#include <mutex>

#include "common/error.h"
#include "server/internal/logging/logging.h"

namespace dovretan::grpc {

Registry::Registry(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock::Default()) {}

// The logged fields are copied first because the agent is moved into the table. A reconnecting id
// overwrites its old entry, so the total does not grow.
void Registry::Register(ConnectedAgent agent) {
  std::string id = agent.CollectorID;
  std::string hostname = agent.Hostname;
  std::string version = agent.Version;
  size_t total;
  {
    std::unique_lock lock(mu_);
    agents_[id] = std::move(agent);
    total = agents_.size();
  }
  logging::Info(
      "Agent registered",
      {{"collectorId", id}, {"hostname", hostname}, {"version", version}, {"total", total}});
}

// Removes the entry only if it still holds the caller's stream. When an agent reconnects before
// its old stream ends, the late call for the old stream must not drop the new connection.
void Registry::Unregister(const std::string& collector_id, const AgentStream* stream) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(collector_id);
    if (it == agents_.end() || it->second.Stream.get() != stream) return;
    agents_.erase(it);
    total = agents_.size();
  }
  logging::Info("Agent disconnected", {{"collectorId", collector_id}, {"total", total}});
}

std::optional<ConnectedAgent> Registry::Get(const std::string& collector_id) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(collector_id);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

// An unknown id is ignored, so a late call after Unregister creates no entry.
void Registry::Touch(const std::string& collector_id) {
  Time now = clock_->Now();
  std::unique_lock lock(mu_);
  auto it = agents_.find(collector_id);
  if (it != agents_.end()) it->second.LastSeenAt = now;
}

size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return agents_.size();
}

std::vector<ConnectedAgent> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<ConnectedAgent> out;
  out.reserve(agents_.size());
  for (const auto& [id, agent] : agents_) out.push_back(agent);
  return out;
}

// The shared pointer is copied under the lock and used outside it, so a slow send does not block
// the table and the stream outlives a concurrent Unregister.
void Registry::SendCommand(const std::string& collector_id, const std::string& type,
                           const std::map<std::string, std::string>& params) {
  std::shared_ptr<AgentStream> stream;
  {
    std::shared_lock lock(mu_);
    auto it = agents_.find(collector_id);
    if (it != agents_.end()) stream = it->second.Stream;
  }
  // Covers both an unknown id and an entry registered without a stream.
  if (!stream) throw Error::Unavailable("agent not connected");
  stream->SendCommand(type, params);
}

}  // namespace dovretan::grpc
