// The agent's operating-system layer: the few things the agent needs of its host, behind narrow
// interfaces, so that everything outside this directory is portable C++. One implementation per
// system is compiled (linux.cpp here: /proc, statvfs, systemd through /usr/bin/systemctl).
//
// Failures of a reading give an empty optional; operations that act throw dovretan::Error with
// the system's reason translated once here.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovretan::agent::platform {

// The local calendar time of t.
std::tm LocalTime(std::time_t t);

// The host's name as the system reports it; empty optional when it cannot be read.
std::optional<std::string> HostName();

// The path of the volume root whose usage the heartbeat reports ("/" here).
std::string RootVolume();

// PEM text of the system's trusted root certificates; empty when they cannot be read.
std::string SystemRootCertificatesPEM();

// Cumulative CPU time of all processors together, in the system's ticks.
struct CPUTimes {
  uint64_t busy = 0;   // every state but idle and I/O wait
  uint64_t total = 0;  // all states
};

// Physical memory in bytes.
struct MemoryInfo {
  uint64_t total = 0;
  uint64_t available = 0;  // what programs can still use without swapping
};

// Byte counts received and sent over every network interface together since boot (loopback
// included, as the system counts it).
struct NetworkCounters {
  uint64_t received = 0;
  uint64_t sent = 0;
};

// Host statistics. Implementations are thread-safe and keep no state between calls.
class HostStats {
 public:
  virtual ~HostStats() = default;
  virtual std::optional<CPUTimes> CPU() = 0;
  virtual std::optional<MemoryInfo> Memory() = 0;
  // Used bytes of the volume that holds path.
  virtual std::optional<uint64_t> UsedDiskBytes(const std::string& path) = 0;
  // Empty when no interface can be read.
  virtual std::optional<NetworkCounters> Network() = 0;
};

// The agent's own service host. True when the process was started by the system's service
// manager in a way that needs the service protocol (the Windows Service Control Manager). A
// systemd service is run like a console program and stopped with SIGTERM, so false here.
bool UnderServiceManager();

// Console mode's stop signals (interrupt and termination). BlockStopSignals must run before any
// thread starts, so that no thread takes them; WaitForStopSignal then waits for the next one
// and returns its name as Go prints it ("interrupt", "terminated"). Signals that arrive later
// stay pending and have no effect.
void BlockStopSignals();
std::string WaitForStopSignal();

// The host's own statistics (Linux: /proc/stat, /proc/meminfo, statvfs, /proc/net/dev).
std::unique_ptr<HostStats> NewHostStats();

// What a tool run left behind.
struct ToolResult {
  int exitCode = -1;   // -1 when it was killed (time limit) or ended by a signal
  std::string output;  // standard output and standard error together, as written
  bool timedOut = false;
};

// Runs the program at the absolute path with args (never looked up through PATH, no shell),
// waits at most limit, and kills it when the limit passes. Throws dovretan::Error when it
// cannot be started (the system's reason).
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit);

// Control of the local collector's service. Implementations are thread-safe.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Starts the service; one that already runs is success. Stop and Restart likewise.
  // Each throws dovretan::Error: kDeadlineExceeded past the time limit, kUnavailable when the
  // service manager refuses (its own words in the message).
  virtual void Start(const std::string& name) = 0;
  virtual void Stop(const std::string& name) = 0;
  virtual void Restart(const std::string& name) = 0;
  // Ends every process of the service at once (SIGKILL), without its orderly stop.
  virtual void Kill(const std::string& name) = 0;
  // Whether the service runs now; false also when it cannot be asked.
  virtual bool IsRunning(const std::string& name) = 0;
};

// The system's service manager (here systemd through tool, /usr/bin/systemctl by default), each
// call limited to limit.
std::unique_ptr<ServiceControl> NewServiceControl(
    std::chrono::milliseconds limit = std::chrono::seconds(30),
    const std::string& tool = "/usr/bin/systemctl");

// One collector kind as it installs on this system: its executable and configuration
// candidates (absolute paths, probed in order) and its service's name.
struct KnownCollector {
  std::string name;  // the collector kind ("alloy", "otelcol-contrib", "otelcol")
  std::vector<std::string> binaries;
  std::vector<std::string> configs;
  std::string serviceName;
};

// The collector kinds the agent detects, in probing order (here the upstream Linux packages:
// /usr/bin/<name> with /etc/<name>/ and a systemd unit of the same name).
const std::vector<KnownCollector>& KnownCollectors();

// The absolute path of the running program.
std::string ExecutablePath();

// Puts replacement in the place of current, keeping current as backup (an old backup is
// replaced). When the second step fails, current is put back. Throws dovretan::Error.
void SwapExecutable(const std::string& current, const std::string& replacement,
                    const std::string& backup);

}  // namespace dovretan::agent::platform
