// The agent program end to end: its command line and start-up refusals, and an agent enrolled
// through the server's REST road (login, enrollment token, bootstrap) that registers over mutual
// TLS with the real server binary, reports heartbeats with host figures and a fake collector's
// per-component rates, rides out a server restart and a revoked certificate, and stops on a
// signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "tests/e2e/agent_enrol.h"

namespace dovretan::e2e {
namespace {

using nlohmann::json;
using std::chrono::seconds;

const Binary kAgent{AgentBinary()};

// The agent's log lines (standard error) without their date prefix; every line must have one.
std::vector<std::string> AgentLines(const std::string& err) {
  // An undated line stays in the result behind "UNDATED: ", so comparisons with an expected line
  // fail visibly instead of losing it. A dated line such as "2024/01/02 03:04:05 Agent stopped"
  // becomes "Agent stopped"; an empty line counts as undated.
  static const std::regex dated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, dated) ? m[1].str() : "UNDATED: " + line);
  }
  return out;
}

// Compares whole lines after the date prefix is gone; a line that merely contains the text does
// not count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Used physical memory in percent, as /proc/meminfo says now.
double UsedMemoryPercent() {
  std::ifstream in("/proc/meminfo");
  std::string k, unit;
  double v = 0, total = 0, avail = 0;
  // Reads a key and its number, then lets getline take the rest of the line, so the unit, or its
  // absence, does not shift the next key. The loop ends at end of file or at a line whose second
  // field is not a number.
  while (in >> k >> v) {
    std::getline(in, unit);
    if (k == "MemTotal:") total = v;
    if (k == "MemAvailable:") avail = v;
  }
  // With 16000 kB in total and 4000 kB available this gives 75. Memory the kernel can reclaim
  // counts as available, so caches do not inflate the figure.
  return (total - avail) / total * 100;
}

// Used space of the root file system in MiB, as statvfs says now.
double UsedDiskMiB() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return 0;
  // f_bfree includes the blocks reserved for the superuser, so these count as free here. Block
  // counts are in units of f_frsize: 1,000,000 used blocks of 4096 bytes make 3906.25 MiB.
  return static_cast<double>(st.f_blocks - st.f_bfree) * st.f_frsize / 1048576.0;
}

// The lowest and highest of a reading.
struct Range {
  // The bounds start reversed so that the first Add sets both: after Add(40) lo and hi are 40, and
  // Add(42) then moves hi alone. Until a value is added, lo is greater than hi.
  double lo = 1e300, hi = -1e300;
  void Add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// Samples the host's used memory and disk every 50 ms while it lives: the figures a heartbeat
// carries are compared with what the system said around the time they were taken, on a machine
// whose memory and disk move (other tests write files meanwhile).
class HostSampler {
 public:
  HostSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // The readings are taken before the lock, so Memory() and Disk() wait at most for the
            // two Add calls and not for file system access.
            const double memory = UsedMemoryPercent(), disk = UsedDiskMiB();
            {
              std::lock_guard lock(mu_);
              memory_.Add(memory);
              disk_.Add(disk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  Range Memory() {
    std::lock_guard lock(mu_);
    return memory_;
  }
  Range Disk() {
    std::lock_guard lock(mu_);
    return disk_;
  }

 private:
  std::mutex mu_;
  Range memory_, disk_;  // guarded by mu_
  // Must stay the last member. Members are built in order of declaration, so the mutex and ranges
  // exist before the thread uses them; they are destroyed in reverse, so the jthread requests a
  // stop and joins while they are still alive.
  std::jthread thread_;
};

// The fake collector (tests/peers/collector) on a free loopback port, killed on destruction.
class FakeCollector {
 public:
  // Starts the script under node with its standard output on a pipe, then blocks until the first
  // line announces the port. Once the constructor returns, URL() gives addresses that can be used
  // without further waiting.
  explicit FakeCollector(int rate) {
    const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
    const std::string script =
        std::string(src ? src : ".") + "/tests/peers/collector/collector.mjs";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the node process. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag, so standard output survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // The child must not return into the test. If node cannot be executed it leaves through
    // _exit(127), which skips the parent's exit handlers and closes the pipe, so the parent reads
    // end of file.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string r = std::to_string(rate);
      ::execlp("node", "node", script.c_str(), r.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now; otherwise a child that dies without printing
    // would leave the read below blocked for good instead of ending it with an empty line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("listening ")) throw std::runtime_error("fake collector did not start");
    base_ = "http://127.0.0.1:" + line.substr(10);
  }
  ~FakeCollector() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string URL(const std::string& path) const { return base_ + path; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

// Lines of the server's JSON log with this message and this collector id.
size_t ServerLogCount(ServerProcess& server, const std::string& msg, const std::string& id) {
  size_t n = 0;
  std::istringstream in(server.Output());
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which
    // is_object() rejects, so plain text mixed into the output is skipped.
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg && j.value("collectorId", "") == id) ++n;
  }
  return n;
}

// Waits until the server's output holds at least n such lines. n is a total over the whole output,
// not a number of new lines: after waiting for 1, the next heartbeat is awaited with 2. False
// means the time ran out or the server ended.
bool WaitServerLog(ServerProcess& server, const std::string& msg, const std::string& id, size_t n,
                   seconds timeout = seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The count by collector id is repeated after each wake-up, because the wait inside knows just
  // the message text. Its one-second limit also lets the loop notice the deadline or a dead server
  // when no further line comes.
  while (ServerLogCount(server, msg, id) < n) {
    if (std::chrono::steady_clock::now() > until || !server.Running()) return false;
    // Woken by the next line of this message from any collector.
    server.WaitForCount(msg, CountOf(server.Output(), msg) + 1, seconds(1));
  }
  return true;
}

TEST(AgentProgramE2E, CommandLineAndStartupRefusals) {
  TempDir dir;
  // Runs the agent to its end and collects both streams after the exit, so the checks see complete
  // output.
  auto run = [&](std::vector<std::string> args) {
    ServerProcess p(kAgent, dir.path(), std::move(args));
    const int status = p.Wait();
    return CommandResult{status, p.StdOut(), p.StdErr(), {}};
  };
  CommandResult version = run({"version"});
  EXPECT_EQ(version.status, 0);
  // regex_match has to cover the whole of standard output, the final newline included, so an extra
  // line would fail the test too.
  EXPECT_TRUE(std::regex_match(
      version.out,
      std::regex(
          R"(pelistrand-agent \S+ \(commit: \S+, built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << version.out;

  CommandResult bare = run({});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(AgentLines(bare.err),
            std::vector<std::string>{"Error: --config flag is required. "
                                     "Usage: pelistrand-agent --config agent.yaml"});
  EXPECT_EQ(run({"--bogus"}).status, 1);
  EXPECT_EQ(run({"nonsense"}).status, 1);

  WriteFile(dir.path() / "no-url.yaml", "agent:\n  id: x\n");
  CommandResult no_url = run({"--config", (dir.path() / "no-url.yaml").string()});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_EQ(AgentLines(no_url.err),
            std::vector<std::string>{"Error loading config: server.url is required in config"});

  // TLS material that cannot work ends start-up before anything is dialled.
  auto& pki = agentsim::TestPKI::Shared();
  const auto mine = pki.Client("agent-x");
  // A second valid identity from the same CA: its key is well formed but does not belong to
  // agent-x's certificate, which is what the third case needs.
  const auto other = pki.Client("agent-y");
  const auto& d = dir.path();
  WriteFile(d / "ca.crt", pki.caPEM());
  WriteFile(d / "empty-ca.crt", "nothing\n");
  WriteFile(d / "client.crt", mine.certPEM);
  WriteFile(d / "client.key", mine.keyPEM);
  WriteFile(d / "other.key", other.keyPEM);
  struct Case {
    std::string ca, key, error;
  };
  // One thing is wrong in each case while the rest is usable: a key file that does not exist, a CA
  // file without a certificate, and a key of another certificate. This ties the expected error to
  // a single cause.
  const std::vector<Case> cases = {
      {"ca.crt", "missing.key",
       "loading client certificate: open " + (d / "missing.key").string() +
           ": No such file or directory"},
      {"empty-ca.crt", "client.key", "failed to parse CA certificate"},
      {"ca.crt", "other.key",
       "loading client certificate: tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    WriteFile(d / "agent.yaml",
              "server:\n  url: 127.0.0.1:1\nagent:\n  id: agent-x\n"
              "certificates:\n  caCertPath: " +
                  (d / c.ca).string() + "\n  clientCertPath: " + (d / "client.crt").string() +
                  "\n  clientKeyPath: " + (d / c.key).string() + "\n");
    CommandResult r = run({"--config", (d / "agent.yaml").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = AgentLines(r.err);
    // Four opening lines and four closing ones are checked below, so with fewer than 8 the two
    // groups would overlap or the indexing would leave the vector.
    ASSERT_GE(lines.size(), 8u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("pelistrand-agent ")) << r.err;
    EXPECT_EQ(lines[1], "Server URL: 127.0.0.1:1");
    EXPECT_EQ(lines[2], "Agent ID: agent-x");
    // The configuration above sets no environment, so this is the agent's default.
    EXPECT_EQ(lines[3], "Environment: production");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{
                  "TLS configuration error: " + c.error,
                  "Ensure certificate files exist and are valid. The agent will not retry with "
                  "invalid certificates.",
                  "Failed to establish gRPC connection: " + c.error,
                  "Agent will exit — fix certificates and restart"}))
        << r.err;
  }
}

TEST(AgentProgramE2E, EnrolledAgentRegistersAndReportsHeartbeats) {
  EnrolServer s;
  FakeCollector collector(300);
  auto good = Enrol(s, collector.URL("/metrics"));
  auto missing = Enrol(s, collector.URL("/missing"));
  auto garbage = Enrol(s, collector.URL("/garbage"));
  // Started before the agents, so the ranges already cover the time in which the first heartbeat's
  // figures are taken.
  HostSampler sampler;
  auto agent = RunAgent(*good);
  auto agent_404 = RunAgent(*missing);
  auto agent_garbage = RunAgent(*garbage);

  ASSERT_TRUE(agent->WaitForOutput("Stream connected, waiting for disconnect..."))
      << agent->StdErr();
  auto lines = AgentLines(agent->StdErr());
  for (const std::string& want :
       {std::string("Connection state: disconnected -> connecting"),
        std::string("gRPC client initialized, connecting to 127.0.0.1:") +
            std::to_string(s.grpc_port),
        std::string("No collector configured or detected — collector management disabled"),
        "Registration sent to server (collectorId=" + good->id + ")"}) {
    EXPECT_TRUE(Has(lines, want)) << want << "\n" << agent->StdErr();
  }
  // The lines copied above may predate this change of state, so it is waited for instead of looked
  // up.
  ASSERT_TRUE(agent->WaitForOutput("Connection state: connecting -> connected")) << agent->StdErr();
  ASSERT_TRUE(WaitServerLog(*s.process, "Agent registered", good->id, 1)) << s.process->Output();

  // The zeroed buffer and the length shortened by one keep the name terminated even if it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The expected version comes from the binary's own "version" output, so the check on the
  // collector's record holds for whatever build is under test.
  const std::string agent_version = [] {
    TempDir d;
    ServerProcess p(kAgent, d.path(), {"version"});
    p.Wait();
    std::smatch m;
    const std::string out = p.StdOut();
    std::regex_search(out, m, std::regex(R"(pelistrand-agent (\S+) )"));
    return m[1].str();
  }();
  HttpAnswer got = s.api.Call("GET", "/api/v1/collectors/" + good->id);
  ASSERT_EQ(got.status, 200) << got.body;
  json c = Data(got);
  EXPECT_EQ(c.at("managementMode"), "agent");
  EXPECT_EQ(c.at("hostname"), host);
  EXPECT_EQ(c.at("version"), agent_version);
  EXPECT_EQ(c.at("status"), "healthy");

  // The first heartbeat (one interval after the start) carries the host's figures.
  ASSERT_TRUE(WaitServerLog(*s.process, "Heartbeat processed", good->id, 1)) << agent->StdErr();
  c = Data(s.api.Call("GET", "/api/v1/collectors/" + good->id));
  const json m = c.at("metrics");
  const Range mem = sampler.Memory(), disk = sampler.Disk();
  // Memory may lie 5 percentage points outside the sampled range and disk 1 %: samples of 40 to 42
  // accept 35 to 47, and 10000 to 10200 MiB accept 9900 to 10302. A failed check prints the bound
  // it compared, so the message adds the opposite one.
  EXPECT_GE(m.at("hostMemoryPercent").get<double>(), mem.lo - 5) << m.dump() << " " << mem.hi;
  EXPECT_LE(m.at("hostMemoryPercent").get<double>(), mem.hi + 5) << m.dump() << " " << mem.lo;
  EXPECT_GE(m.at("diskUsageMb").get<double>(), disk.lo * 0.99) << m.dump() << " " << disk.hi;
  EXPECT_LE(m.at("diskUsageMb").get<double>(), disk.hi * 1.01) << m.dump() << " " << disk.lo;
  EXPECT_GT(m.at("uptimeSeconds").get<double>(), 10);
  EXPECT_GE(m.at("hostCpuPercent").get<double>(), 0);
  EXPECT_LE(m.at("hostCpuPercent").get<double>(), 100);
  EXPECT_EQ(c.at("status"), "healthy");

  // The second heartbeat carries the rates since the first scrape.
  ASSERT_TRUE(WaitServerLog(*s.process, "Heartbeat processed", good->id, 2)) << agent->StdErr();
  HttpAnswer tp = s.api.Call("GET", "/api/v1/collectors/" + good->id + "/throughput");
  ASSERT_EQ(tp.status, 200) << tp.body;
  std::map<std::string, json> rows;
  for (const auto& r : Data(tp)) rows[r.at("componentKey")] = r;
  // Asserted before the row is read: operator[] would insert a null value for a missing key, and
  // at() on that throws instead of reporting the answer's body.
  ASSERT_EQ(rows.count("receiver/otlp"), 1u) << tp.body;
  EXPECT_EQ(rows["receiver/otlp"].at("componentType"), "receiver");
  // The fake collector was started with a rate of 300; a tolerance of 30 accepts 270 to 330, since
  // the scrapes are not exactly evenly spaced.
  EXPECT_NEAR(rows["receiver/otlp"].at("recordsPerSec").get<double>(), 300, 30) << tp.body;
  ASSERT_EQ(rows.count("exporter/otlphttp"), 1u) << tp.body;
  EXPECT_NEAR(rows["exporter/otlphttp"].at("recordsPerSec").get<double>(), 300, 30) << tp.body;
  EXPECT_EQ(rows["exporter/otlphttp"].at("queueSize"), 7);

  // Endpoints that answer 404 or garbage give no entries, and the agents keep going.
  for (const auto& [a, p] : std::vector<std::pair<EnrolledAgent*, ServerProcess*>>{
           {missing.get(), agent_404.get()}, {garbage.get(), agent_garbage.get()}}) {
    // Two heartbeats are needed here as well: the first has no earlier scrape to compute rates
    // from, so an empty answer after it would prove nothing.
    ASSERT_TRUE(WaitServerLog(*s.process, "Heartbeat processed", a->id, 2)) << p->StdErr();
    HttpAnswer none = s.api.Call("GET", "/api/v1/collectors/" + a->id + "/throughput");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(Data(none).size(), 0u) << none.body;
    EXPECT_TRUE(p->Running());
  }

  // A stop signal, and a second one during the stop, end the agent with status 0.
  const auto stop_at = std::chrono::steady_clock::now();
  // Standard signals do not queue, so the second may merge with a first that is still pending. The
  // checks below fit both outcomes: a single "Received signal" line and a normal exit.
  agent->Signal(SIGTERM);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(15)), 0) << agent->StdErr();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, seconds(10));
  lines = AgentLines(agent->StdErr());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Received signal terminated, shutting down"), 1)
      << agent->StdErr();
  EXPECT_EQ(lines.back(), "Agent stopped") << agent->StdErr();
  // A stop that the agent itself asked for must not be logged as a stream failure.
  EXPECT_FALSE(Has(lines, "Server stream error: EOF")) << agent->StdErr();
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("UNDATED")) << l;
  agent_404->Signal(SIGINT);
  EXPECT_EQ(agent_404->Wait(seconds(15)), 0) << agent_404->StdErr();
  EXPECT_TRUE(Has(AgentLines(agent_404->StdErr()), "Received signal interrupt, shutting down"));
}

TEST(AgentProgramE2E, RevokedCertificateIsRefusedAndRetriedWithBackOff) {
  EnrolServer s;
  auto a = Enrol(s, "http://127.0.0.1:1/metrics");
  HttpAnswer revoke = s.api.Call(
      "POST", "/api/v1/certificates/revoke",
      json{{"serialNumber", a->serial}, {"collectorId", a->id}, {"reason", "lost"}}.dump());
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  auto agent = RunAgent(*a);
  // The third failure announces 4 s, so by this line the agent has waited 1 s and then 2 s, about
  // 3 s of back-off in all.
  ASSERT_TRUE(agent->WaitForOutput("(retry in 4s)")) << agent->StdErr();
  const auto lines = AgentLines(agent->StdErr());
  std::vector<std::string> retries;
  for (const auto& l : lines) {
    if (l.starts_with("Stream connect failed: ")) {
      EXPECT_NE(l.find("code = Unauthenticated"), std::string::npos) << l;
      // Cuts from the last opening parenthesis, as the error text before it may contain others;
      // what remains is, for example, "(retry in 1s)".
      retries.push_back(l.substr(l.rfind('(')));
    }
  }
  // An exact comparison works because the fourth attempt comes 4 s after the line waited for, well
  // after the output was copied.
  EXPECT_EQ(retries, (std::vector<std::string>{"(retry in 1s)", "(retry in 2s)", "(retry in 4s)"}));
  EXPECT_TRUE(s.process->WaitForOutput("Agent stream refused: client certificate revoked"));
  // A refusal by the server leaves the agent running and retrying, unlike unusable certificate
  // files, which end it at start-up.
  EXPECT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(15)), 0) << agent->StdErr();
}

TEST(AgentProgramE2E, ServerRestartIsRetriedAndTheAgentRegistersAgain) {
  EnrolServer s;
  auto a = Enrol(s, "http://127.0.0.1:1/metrics");
  auto agent = RunAgent(*a);
  ASSERT_TRUE(agent->WaitForOutput("Stream connected, waiting for disconnect..."))
      << agent->StdErr();
  // The server is stopped after a completed registration, so what follows is the loss of a working
  // stream and not a failed first connection.
  ASSERT_TRUE(WaitServerLog(*s.process, "Agent registered", a->id, 1)) << s.process->Output();

  s.Stop();
  ASSERT_TRUE(agent->WaitForOutput("(retry in 2s)")) << agent->StdErr();
  auto lines = AgentLines(agent->StdErr());
  const auto error_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Server stream error: ");
  });
  ASSERT_NE(error_at, lines.end()) << agent->StdErr();
  std::vector<std::string> retries;
  // Counting begins at the stream error, which leaves out connection failures from start-up. The
  // delays after the loss must begin again at 1 s.
  for (auto it = error_at; it != lines.end(); ++it) {
    if (it->starts_with("Stream connect failed: ")) retries.push_back(it->substr(it->rfind('(')));
  }
  ASSERT_GE(retries.size(), 2u) << agent->StdErr();
  EXPECT_EQ(retries[0], "(retry in 1s)");
  EXPECT_EQ(retries[1], "(retry in 2s)");

  s.Start();
  // The agent process is the same throughout, so its output still holds the line from before the
  // restart and the new stream makes it 2. The long limit leaves room for the back-off that grew
  // while the server was down.
  ASSERT_TRUE(agent->WaitForCount("Stream connected, waiting for disconnect...", 2,
                                  std::chrono::seconds(90)))
      << agent->StdErr();
  ASSERT_TRUE(WaitServerLog(*s.process, "Agent registered", a->id, 1)) << s.process->Output();
  EXPECT_EQ(s.process->Output().find("before registration"), std::string::npos);
  // Exactly two: one registration for each of the two streams, with none repeated on the same
  // stream.
  EXPECT_EQ(CountOf(agent->StdErr(), "Registration sent to server (collectorId=" + a->id + ")"),
            2u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(15)), 0) << agent->StdErr();
}

}  // namespace
}  // namespace dovretan::e2e
