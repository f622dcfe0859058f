// Runs the real dovretan-server binary for end-to-end tests: a temporary working directory with
// a config.yaml, captured standard output and error, waiting for log lines, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovretan::e2e {

// A scratch directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes text to path (creating parent directories).
void WriteFile(const std::filesystem::path& path, const std::string& text);

// Writes working agent-channel TLS files into dir/grpc (server.crt, server.key, ca.crt) from a
// throw-away CA made once per test process.
void WriteTestCerts(const std::filesystem::path& dir);

// Returns a TCP port below the ephemeral range that was free a moment ago.
int FreePort();
// Returns a port P below the ephemeral range such that P and P+1 were free a moment ago (the
// agent channel listens on both).
int FreePortPair();

// A config.yaml that lets the server start inside dir: store, certificate paths and clones below
// dir, JSON logs, free ports unless given.
struct ConfigOptions {
  int port = 0;                               // HTTP port; 0: a free one
  std::string secret = std::string(64, 'k');  // jwt.secret
  std::optional<std::string> cert_file;       // grpc.certFile; default dir/grpc/server.crt
  bool insecure_proxy = false;                // grpc.insecureProxy: the plain agent listener
  std::string extra;                          // appended as is: further top-level keys
};
std::string ServerConfig(const std::filesystem::path& dir, const ConfigOptions& o = {});

// The "msg" of every JSON log line of output, in order.
std::vector<std::string> LogMessages(const std::string& output);

// A program other than the server, for ServerProcess.
struct Binary {
  std::string path;
};

class ServerProcess {
 public:
  // Starts the server binary with args in dir, with extra environment variables.
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> args = {},
                std::map<std::string, std::string> env = {});
  // Starts another program the same way (the agent, a peer).
  ServerProcess(const Binary& binary, const std::filesystem::path& dir,
                std::vector<std::string> args = {}, std::map<std::string, std::string> env = {});
  ~ServerProcess();  // kills the process if still running

  // Waits until the combined output contains text (woken by each piece of output, so it returns
  // as soon as the text arrives); false on timeout or when both streams ended without it. The
  // default leaves room for a sanitized server starting on a machine loaded by other tests.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the combined output holds text at least count times (same wake-ups as above).
  bool WaitForCount(const std::string& text, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Signal(int sig);
  // Waits for the process to end; returns the exit status (128+signal when killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Output();  // standard output and error so far, interleaved as they arrived
  std::string StdOut();  // standard output alone
  std::string StdErr();  // standard error alone
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  void Reader(int fd, std::string* own);
  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable output_cv_;  // notified on new output and at the end of each stream
  int open_streams_ = 2;               // guarded by mu_
  std::string output_;                 // guarded by mu_
  std::string stdout_;                 // guarded by mu_
  std::string stderr_;                 // guarded by mu_
  std::vector<std::thread> readers_;
};

// Peak resident memory (VmHWM) of a process in KiB, or -1 when it cannot be read.
long PeakRSSKiB(pid_t pid);
// Resident memory (VmRSS) of a process in KiB, or -1 when it cannot be read.
long RSSKiB(pid_t pid);
// Anonymous resident memory (RssAnon: its heap, not the files it maps) in KiB, or -1.
long AnonymousRSSKiB(pid_t pid);
// Runs fn(0) ... fn(n-1) on n threads at once while sampling the process's resident memory;
// returns the highest figure seen (KiB) above the one before they started. Waits at most 90 s.
long PeakGrowthKiB(pid_t pid, int n, const std::function<void(int)>& fn);
// Environment for a server whose memory a test measures: the address sanitizer keeps freed
// blocks in a quarantine (256 MiB by default) before it returns them; a small one lets the
// figures show what the server itself holds.
std::map<std::string, std::string> SmallSanitizerQuarantine();

// Waits (up to a minute) until something accepts TCP connections on 127.0.0.1:port.
bool WaitListening(int port);

// Path of the server binary under test.
std::string ServerBinary();

// The store the server binary runs on in these tests: with DOVRETAN_E2E_MONGO_DIR naming the
// directory of the MongoDB-wire test server of the fixture "test_mongo" every server started in
// a directory gets storage.backend "mongodb" and a database of its own for that directory, so
// a restart in the same directory finds its data again; otherwise the embedded store below
// the directory. Without the test server the embedded store stays, unless CI=true: then the
// start throws.
bool E2EOnMongo();
// The MongoDB URI (with its database) of the server started in dir.
std::string E2EMongoURI(const std::filesystem::path& dir);

// Runs the binary to completion (for maintenance commands); returns {exit status, output}.
std::pair<int, std::string> RunServerCommand(const std::filesystem::path& dir,
                                             std::vector<std::string> args,
                                             std::map<std::string, std::string> env = {});

// A finished run with its two streams apart.
struct CommandResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::steady_clock::duration took{};
};
CommandResult RunServerCommandStreams(const std::filesystem::path& dir,
                                      std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {});

}  // namespace dovretan::e2e
