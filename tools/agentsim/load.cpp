/*
 * Drives a load of simulated agents against a server, works out from the server's store what
 * became of it, and samples a process's peak thread count and memory. RunLoad takes each agent
 * through connect, optional storm, paced heartbeats and close, and counts the messages written per
 * agent id. AnalyzeStore rebuilds the same ids from the same options and compares those counts
 * with the stored rows, so both need equal LoadOptions and AnalyzeStore needs the finished
 * LoadResult. The link between them is the first component of each heartbeat, whose key and two
 * queue fields must stay in step on both sides.
 */
#include "tools/agentsim/load.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/internal/store/bolt/bolt_store.h"
#include "server/internal/store/store.h"
#include "tools/agentsim/sim.h"

namespace dovretan::agentsim {
namespace {

using Clock = std::chrono::steady_clock;

std::string AgentID(const LoadOptions& o, int i) { return o.prefix + std::to_string(i); }

std::unique_ptr<SimAgent> Connect(const LoadOptions& o, int i) {
  auto agent = std::make_unique<SimAgent>(MakeChannel(o.target, std::nullopt));
  agent->Register(AgentID(o, i), "host-" + std::to_string(i), "1.0.0", "otelcol", "load");
  return agent;
}

// Only component 0 carries the sequence number and send time; AnalyzeStore finds it as
// "receiver/c0", so changing the first kind or the key format breaks the analysis. With no
// components nothing can be matched.
agentpb::Heartbeat MakeHeartbeat(const LoadOptions& o, int64_t seq) {
  static const char* kKinds[] = {"receiver", "processor", "exporter", "connector"};
  agentpb::Heartbeat hb;
  hb.set_cpu_percent(12.5);
  hb.set_memory_mb(256);
  hb.set_uptime_seconds(static_cast<double>(seq) * 15);
  hb.set_host_cpu_percent(30);
  hb.set_host_memory_percent(40);
  for (int c = 0; c < o.components; ++c) {
    auto* cm = hb.add_component_metrics();
    cm->set_component_type(kKinds[c % 4]);
    cm->set_component_key(std::string(kKinds[c % 4]) + "/c" + std::to_string(c));
    cm->set_records_per_sec(100 + c);
    cm->set_bytes_per_sec(10000 + c);
    if (c == 0) {
      cm->set_queue_size(seq);
      cm->set_queue_capacity(Time::Now().UnixMilli());
    }
  }
  return hb;
}

// Waits for a due time counted from start, not from the previous step, so one slow step does not
// delay the rest: at 500 per second, step 250 is due after 0.5 s. A step already late runs at
// once, and a rate of zero or less means no pacing.
void Pace(Clock::time_point start, int done, double per_second) {
  if (per_second <= 0) return;
  auto due = start + std::chrono::microseconds(static_cast<int64_t>(done * 1e6 / per_second));
  std::this_thread::sleep_until(due);
}

}  // namespace

LoadResult RunLoad(const LoadOptions& o) {
  auto note = [&](const std::string& phase) {
    if (o.onPhase) o.onPhase(phase);
  };
  LoadResult r;
  r.agents = o.agents;
  std::vector<std::unique_ptr<SimAgent>> agents(o.agents);
  // Numbers start at 1 and run on across the storm, so an agent's heartbeats stay distinct over
  // both of its streams.
  std::vector<int64_t> seq(o.agents, 0);

  note("ramp-up");
  auto start = Clock::now();
  for (int i = 0; i < o.agents; ++i) {
    Pace(start, i, o.registrationsPerSecond);
    agents[i] = Connect(o, i);
  }
  for (auto& a : agents) a->Flush();
  r.rampSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  auto send_heartbeat = [&](int i) {
    int64_t s = ++seq[i];
    if (agents[i]->SendHeartbeat(AgentID(o, i), MakeHeartbeat(o, s))) ++r.heartbeatsQueued;
  };

  if (o.storm) {
    note("storm");
    // Every stream drops, then all return within one second and report at once.
    r.stormStart = Time::Now();
    // The steady clock measures durations here, while stormStart is wall time because AnalyzeStore
    // compares it with stored timestamps.
    auto storm_start = Clock::now();
    for (auto& a : agents) a->Cancel();
    std::vector<size_t> written(o.agents);
    for (int i = 0; i < o.agents; ++i) {
      agents[i]->WaitDone(std::chrono::seconds(30));
      // The count is read before reset() destroys the agent, as it goes with the stream.
      written[i] = agents[i]->MessagesWritten();
    }
    for (int i = 0; i < o.agents; ++i) {
      r.sentPerAgent[AgentID(o, i)] += static_cast<int64_t>(written[i]) - 1;  // less registration
      agents[i].reset();
    }
    auto back = Clock::now();
    for (int i = 0; i < o.agents; ++i) {
      // Spreads the returns over 0.9 s: with 300 agents the last one is due after about 0.897 s.
      Pace(back, i, o.agents / 0.9);
      agents[i] = Connect(o, i);
      send_heartbeat(i);
    }
    r.stormReconnectSeconds = std::chrono::duration<double>(Clock::now() - storm_start).count();
    for (auto& a : agents) a->Flush();
  }

  note("heartbeats");
  auto phase_start = Clock::now();
  auto phase_end = phase_start + o.heartbeatPhase;
  const auto interval = o.heartbeatInterval;
  // Agent i sends at phase_start + offset_i + k * interval.
  std::vector<Clock::time_point> next(o.agents);
  for (int i = 0; i < o.agents; ++i) {
    // With 300 agents and a 15 s interval the offsets are 50 ms apart.
    next[i] = phase_start + interval * i / std::max(1, o.agents);
  }
  while (true) {
    auto now = Clock::now();
    if (now >= phase_end) break;
    auto soonest = phase_end;
    for (int i = 0; i < o.agents; ++i) {
      if (next[i] <= now) {
        send_heartbeat(i);
        // Advances from the planned time, not from now, so a late send does not shift the agent's
        // later ones.
        next[i] += interval;
      }
      soonest = std::min(soonest, next[i]);
    }
    std::this_thread::sleep_until(std::min(soonest, now + std::chrono::milliseconds(50)));
  }

  note("closing");
  for (auto& a : agents) a->Flush(std::chrono::seconds(60));
  for (int i = 0; i < o.agents; ++i) {
    // Checked before Close(), which would end the streams itself.
    if (agents[i]->Done()) ++r.streamsEndedEarly;
    // Added to any count from before the storm: 5 messages written on this stream add 4
    // heartbeats.
    size_t written = agents[i]->MessagesWritten();
    // Less the registration message of this stream.
    r.sentPerAgent[AgentID(o, i)] += static_cast<int64_t>(written) - 1;
  }
  // The streams are closed by a few threads at once: one by one, each waiting for the server's
  // status, thousands of them would take a round trip each.
  const size_t closers = std::min<size_t>(32, agents.size());
  std::vector<std::thread> closing;
  for (size_t t = 0; t < closers; ++t) {
    // Thread t takes agents t, t + closers, t + 2 * closers and so on, so no two threads touch the
    // same agent and no lock is needed.
    closing.emplace_back([&agents, t, closers] {
      for (size_t i = t; i < agents.size(); i += closers) agents[i]->Close();
    });
  }
  for (auto& t : closing) t.join();
  for (const auto& [id, n] : r.sentPerAgent) r.heartbeatsSent += n;
  return r;
}

LoadAnalysis AnalyzeStore(const std::string& store_path, const LoadOptions& o,
                          const LoadResult& result) {
  LoadAnalysis a;
  // Read before the store is opened, so that opening it cannot affect the size.
  a.storeFileBytes = std::filesystem::file_size(store_path);
  auto store = store::bolt::NewBoltStore(store_path, {});
  const Context ctx = Context::Background();
  std::vector<double> latencies;
  Time last_back;
  for (int i = 0; i < o.agents; ++i) {
    const std::string id = AgentID(o, i);
    try {
      store->Collectors().Get(ctx, id);
      ++a.agentsRegistered;
    } catch (const Error&) {
    }
    auto rows = store->ComponentThroughput().FindByCollector(ctx, {.collectorId = id});
    a.rows += static_cast<int64_t>(rows.size());
    // A set, so a heartbeat stored twice counts once and cannot hide a lost one.
    std::set<int64_t> seqs;
    std::optional<Time> first_after_storm;
    for (const auto& row : rows) {
      if (row.componentKey != "receiver/c0") continue;
      seqs.insert(row.queueSize);
      latencies.push_back(static_cast<double>(row.timestamp.UnixMilli() - row.queueCapacity));
      // Keeps the earliest matching row, whatever order the rows come in.
      if (!result.stormStart.IsZero() && row.timestamp >= result.stormStart &&
          (!first_after_storm || row.timestamp < *first_after_storm)) {
        first_after_storm = row.timestamp;
      }
    }
    a.heartbeatsStored += static_cast<int64_t>(seqs.size());
    auto sent = result.sentPerAgent.find(id);
    if (sent != result.sentPerAgent.end()) {
      // With 10 sent and 8 distinct stored, 2 are lost; the floor of zero keeps one agent's
      // surplus from offsetting another's loss.
      a.heartbeatsLost += std::max<int64_t>(0, sent->second - static_cast<int64_t>(seqs.size()));
    }
    if (first_after_storm) {
      ++a.agentsBackAfterStorm;
      if (*first_after_storm > last_back) last_back = *first_after_storm;
    }
  }
  store->Close(ctx);
  if (!result.stormStart.IsZero() && a.agentsBackAfterStorm > 0) {
    a.stormRecoverySeconds = std::chrono::duration<double>(last_back - result.stormStart).count();
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Picks the sorted value at index q * size, rounded down: of 10 latencies, p50 is the sixth
    // smallest and p99 the largest.
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latencies.size())))];
    };
    a.p50Ms = at(0.50);
    a.p99Ms = at(0.99);
    a.maxMs = latencies.back();
  }
  return a;
}

ProcessSampler::ProcessSampler(pid_t pid) : pid_(pid) {
  thread_ = std::thread([this] {
    while (!stop_) {
      // Reopened for each sample to get current values; if the process has gone, nothing is read
      // and the maxima stay.
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string key;
      while (in >> key) {
        if (key == "Threads:") {
          int n = 0;
          in >> n;
          max_threads_ = std::max(max_threads_.load(), n);
        } else if (key == "VmRSS:") {
          uint64_t kb = 0;
          in >> kb;
          // The kernel reports VmRSS in kB, hence the factor 1024.
          max_rss_ = std::max(max_rss_.load(), kb * 1024);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

// The join can take up to about one 100 ms sleep, and must come before the members the thread uses
// are destroyed.
ProcessSampler::~ProcessSampler() {
  stop_ = true;
  thread_.join();
}

}  // namespace dovretan::agentsim
