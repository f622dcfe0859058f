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
#include <functional>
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

// Runs this process as the service named name under the system's service protocol (the
// Windows Service Control Manager) until it is told to stop: reports "start pending", runs
// start, reports "running" accepting stop and shutdown requests, and on one of them reports
// "stop pending", runs stop and returns (the service then counts as stopped). Interrogations
// are answered, other requests ignored. Throws dovretan::Error when the service protocol cannot
// be started (here always: a systemd service is a console program).
void RunAsService(const std::string& name, const std::function<void()>& start,
                  const std::function<void()>& stop);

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

// Quotes one argument of a command line so that the program's start-up code reads it back
// unchanged (Windows: the C runtime's rules for backslashes and double quotes; here the argument
// vector travels unquoted, so the text comes back as given).
std::string QuoteArgument(const std::string& arg);

// Runs the program at path with args in place of this process, with this process's standard
// input, output and error (the stop signals unblocked). Returns only when it cannot be started
// (throws dovretan::Error with the system's reason). Windows starts it as a new process and ends
// this one.
[[noreturn]] void ReplaceProcess(const std::string& path, const std::vector<std::string>& args);

// Whether a service manager runs this process and starts it again when it ends (systemd's
// Restart=always, whose services carry INVOCATION_ID; Windows: the Service Control Manager with
// the agent service's failure actions).
bool RestartedByServiceManager();

// Ends this process at once (no clean-up) so that the service manager starts the service's
// executable again: with status 0 for systemd's Restart=always; under the Windows Service
// Control Manager as a failure, which its failure actions answer with a start.
[[noreturn]] void EndForServiceRestart();

// ---- The agent's own service ------------------------------------------------------------------

// The agent's service as this system registers it ("dovretan-agent", a systemd unit here).
std::string AgentServiceName();

// The service manager as the operator knows it, with what opening it needs (for the message of
// a refusal): "systemd (run as root)" here.
std::string ServiceManagerText();

// Registers the agent as a service started at boot that runs program --config config_path and
// is started again when it ends (both paths as given; the caller makes them absolute where the
// system needs it). Throws dovretan::Error: kPermissionDenied when the service manager cannot be
// opened for writing, kDuplicate when the service exists (nothing changed), another code when
// the service manager refuses (nothing left behind).
void InstallAgentService(const std::string& program, const std::string& config_path);

// Asks the agent's service to stop (without waiting) and removes it. Throws dovretan::Error:
// kPermissionDenied as above, kNotFound when there is none, another code when the removal is
// refused.
void UninstallAgentService();

// The line that tells the operator how to start the installed service.
std::string AgentServiceStartHint();

// ---- The local query channel ------------------------------------------------------------------

// One connection of the local query channel. Not thread-safe; closed by the destructor.
class LocalStream {
 public:
  virtual ~LocalStream() = default;
  // Writes all of data before deadline; throws dovretan::Error.
  virtual void Write(const std::string& data, std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the writing direction, so that the peer reads the end of the data.
  virtual void CloseWrite() = 0;
  // Reads until the peer ends its writing direction, at most limit bytes, before deadline;
  // throws dovretan::Error (kDeadlineExceeded "i/o timeout" when the deadline passes,
  // kInvalidArgument when more than limit bytes come).
  virtual std::string ReadAll(std::chrono::steady_clock::time_point deadline, size_t limit) = 0;
};

// Connects to the local socket at path within limit; throws dovretan::Error when nothing
// accepts there.
std::unique_ptr<LocalStream> ConnectLocal(const std::string& path, std::chrono::milliseconds limit);

// A listening local socket that only this process's user and the administrator (root) can
// reach: the socket file has mode 0600, and Accept closes connections of any other peer.
class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // The next connection of a permitted peer; empty once Close was called. Refused peers are
  // closed at once, reported through the listener's refused function and skipped.
  virtual std::unique_ptr<LocalStream> Accept() = 0;
  // Ends Accept (any thread) and removes the socket file.
  virtual void Close() = 0;
};

// Listens at path. A socket file left there by an ended process is replaced; one that still
// accepts connections, or any other kind of file, makes this throw dovretan::Error
// (kDuplicate "<path> is in use", kFailedPrecondition "<path> is not a socket").
std::unique_ptr<LocalListener> ListenLocal(const std::string& path,
                                           std::function<void(const std::string&)> refused = {});

}  // namespace dovretan::agent::platform
