// The agent's host in end-to-end tests: a relay of the agent stream and of certificate renewal
// between the agent and the real server (tests/peers/relay), and a fake host for one agent whose
// collector is installed in the upstream packages' locations.
//
// The agent runs in a mount namespace of its own, in which overlays on /usr/bin and /etc (their
// upper layers in the test's temporary directory) hold the collector's executable and
// configuration and a stand-in systemctl (tests/e2e/fake_systemctl.sh) that really starts and
// stops the fake collector (tests/peers/collector) as the unit's process, and /run is a
// directory of the test. The agent and all it starts live in a cgroup of their own, emptied and
// removed at the end; nothing outside the temporary directory changes.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/agent_enrol.h"

namespace dovretan::e2e {

namespace fs = std::filesystem;

inline std::string SourceDir() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  return src ? src : ".";
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteExecutable(const fs::path& p, const std::string& text) {
  WriteFile(p, text);
  fs::permissions(p, static_cast<fs::perms>(0755));
}

inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The cgroup hierarchy a test's own cgroup goes below: the pids controller's (cgroup v1) or the
// unified one (v2); empty when neither can be written.
inline fs::path CgroupParent() {
  for (const char* p : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    if (fs::exists(fs::path(p) / "cgroup.procs") && ::access(p, W_OK) == 0 &&
        (std::string(p) != "/sys/fs/cgroup" || fs::exists("/sys/fs/cgroup/cgroup.controllers"))) {
      return p;
    }
  }
  return {};
}

// Why these tests cannot run here; empty when they can.
inline std::string Unavailable() {
  if (::geteuid() != 0) return "needs root for a mount namespace, overlays and a cgroup";
  if (CgroupParent().empty()) return "no writable cgroup hierarchy";
  return "";
}

#define SKIP_UNLESS_AVAILABLE()                              \
  if (const std::string why = Unavailable(); !why.empty()) { \
    GTEST_SKIP() << why;                                     \
  }

// The relay between the agent and the server's TLS port (or, with plain_upstream, its
// loopback plain port), with the agent's own certificate as its files hold it at each call.
class Relay {
 public:
  Relay(const EnrolServer& s, const EnrolledAgent& a, bool plain_upstream = false) {
    const fs::path& grpc = s.dir.path() / "grpc";
    std::vector<std::string> args{
        SourceDir() + "/tests/peers/relay/relay.js",
        "--proto",
        SourceDir() + "/server/internal/proto/agent.proto",
        "--cert",
        (grpc / "server.crt").string(),
        "--key",
        (grpc / "server.key").string(),
        "--ca",
        (a.dir.path() / "ca.crt").string(),
        "--target",
        "127.0.0.1:" + std::to_string(s.grpc_port + (plain_upstream ? 1 : 0)),
        "--agent-cert",
        (a.dir.path() / "client.crt").string(),
        "--agent-key",
        (a.dir.path() / "client.key").string()};
    if (plain_upstream) args.push_back("--insecure-upstream");
    proc_ = std::make_unique<ServerProcess>(Binary{"/usr/bin/node"}, a.dir.path(), args);
    if (!proc_->WaitForOutput("listening ")) {
      throw std::runtime_error("relay did not start: " + proc_->Output());
    }
    std::smatch m;
    const std::string out = proc_->StdOut();
    if (!std::regex_search(out, m, std::regex(R"(listening (\d+) (\d+))"))) {
      throw std::runtime_error("relay: " + out);
    }
    grpc_port = std::stoi(m[1]);
    control_port_ = std::stoi(m[2]);
  }

  HttpAnswer Post(const std::string& path, const nlohmann::json& body) {
    return Fetch("POST", "http://127.0.0.1:" + std::to_string(control_port_) + path,
                 {"Content-Type: application/json"}, body.dump());
  }
  void Command(const std::string& type, const nlohmann::json& params = nlohmann::json::object()) {
    HttpAnswer a = Post("/command", {{"type", type}, {"params", params}});
    if (a.status != 200) throw std::runtime_error("relay command: " + a.body);
  }
  void Push(int version, const nlohmann::json& files, const std::string& config = "") {
    HttpAnswer a = Post("/push", {{"version", version}, {"files", files}, {"config", config}});
    if (a.status != 200) throw std::runtime_error("relay push: " + a.body);
  }

  // Every printed JSON line, in order.
  std::vector<nlohmann::json> Printed() {
    std::vector<nlohmann::json> out;
    std::istringstream in(proc_->StdOut());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // The printed lines that hold member (e.g. "renewal", "renewal_dropped"), from from.
  std::vector<nlohmann::json> Printed(const std::string& from, const std::string& member) {
    std::vector<nlohmann::json> out;
    for (const auto& l : Printed()) {
      if (l.value("from", "") == from && l.contains(member)) out.push_back(l[member]);
    }
    return out;
  }
  // Waits until n such lines were printed; returns them.
  std::vector<nlohmann::json> WaitPrinted(const std::string& from, const std::string& member,
                                          size_t n,
                                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto got = Printed(from, member);
      if (got.size() >= n || std::chrono::steady_clock::now() > until) return got;
      proc_->WaitForCount("\"" + member + "\"", CountOf(proc_->StdOut(), "\"" + member + "\"") + 1,
                          std::chrono::seconds(1));
    }
  }
  // Every printed message, in order.
  std::vector<nlohmann::json> Lines() {
    std::vector<nlohmann::json> out;
    std::istringstream in(proc_->StdOut());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("message")) out.push_back(j);
    }
    return out;
  }
  // The agent's messages holding member (e.g. "config_report"), in order.
  std::vector<nlohmann::json> FromAgent(const std::string& member) {
    std::vector<nlohmann::json> out;
    for (const auto& l : Lines()) {
      if (l["from"] == "agent" && l["message"].contains(member) &&
          !l["message"][member].is_null()) {
        out.push_back(l["message"][member]);
      }
    }
    return out;
  }
  // Waits until the agent has sent n messages holding member; returns them.
  std::vector<nlohmann::json> WaitFromAgent(const std::string& member, size_t n,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto got = FromAgent(member);
      if (got.size() >= n || std::chrono::steady_clock::now() > until) return got;
      proc_->WaitForCount("\"" + member + "\"", CountOf(proc_->StdOut(), "\"" + member + "\"") + 1,
                          std::chrono::seconds(1));
    }
  }
  ServerProcess& Process() { return *proc_; }

  int grpc_port = 0;

 private:
  std::unique_ptr<ServerProcess> proc_;
  int control_port_ = 0;
};

// A host for one agent: the overlays' upper layers, the stand-in service manager's state and
// the cgroup, all below one temporary directory.
class FakeHost {
 public:
  // kind: "otelcol-contrib" or "alloy" (installed as the upstream package would be), or ""
  // for a host without a collector.
  explicit FakeHost(std::string kind) : kind_(std::move(kind)) {
    metrics_port = FreePort();
    for (const char* d : {"usr-upper", "usr-work", "etc-upper", "etc-work", "systemd", "run"}) {
      fs::create_directories(dir_.path() / d);
    }
    WriteExecutable(UsrBin("systemctl"), ReadFile(SourceDir() + "/tests/e2e/fake_systemctl.sh"));
    if (kind_.empty()) return;
    WriteExecutable(UsrBin(kind_), CollectorScript("v1", metrics_port));
    WriteFile(ConfigPath(), kind_ == "alloy" ? "// installed\n" : "# installed\n");
    WriteFile(dir_.path() / "systemd" / (kind_ + ".service"),
              "/usr/bin/" + kind_ + " --config /etc/" + kind_ + "/" + ConfigName() + "\n");
    cgroup_ = CgroupParent() / ("dovretan-agent-e2e-" + std::to_string(std::random_device{}()));
    fs::create_directory(cgroup_);
  }
  ~FakeHost() {
    if (cgroup_.empty()) return;
    // Everything the agent started ends with the cgroup.
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(cgroup_ / "cgroup.procs");
      bool any = false;
      for (pid_t pid; in >> pid;) {
        ::kill(pid, SIGKILL);
        any = true;
      }
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::rmdir(cgroup_.c_str());
  }

  // A collector executable: answers --version, otherwise runs the fake collector on port.
  static std::string CollectorScript(const std::string& build, int port) {
    return "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'fake collector " + build +
           "'; exit 0; }\nexec /usr/bin/node " + SourceDir() +
           "/tests/peers/collector/collector.mjs 300 --port " + std::to_string(port) + " --build " +
           build + " \"$@\"\n";
  }

  std::string ConfigName() const { return kind_ == "alloy" ? "config.alloy" : "config.yaml"; }
  // Where the agent sees its collector's files, and where they really are.
  std::string ConfigPath() const { return (EtcDir() / ConfigName()).string(); }
  fs::path EtcDir() const { return dir_.path() / "etc-upper" / kind_; }
  fs::path UsrBin(const std::string& name) const { return dir_.path() / "usr-upper" / name; }
  const fs::path& Dir() const { return dir_.path(); }
  std::string Calls() { return ReadFile(dir_.path() / "systemd/calls"); }

  // The fake collector's own account of itself; empty when it does not answer.
  nlohmann::json Status() {
    try {
      HttpAnswer a = Fetch("GET", "http://127.0.0.1:" + std::to_string(metrics_port) + "/status");
      if (a.status == 200) return nlohmann::json::parse(a.body);
    } catch (const std::exception&) {
    }
    return nlohmann::json();
  }
  // Waits until the collector answers (or, with want false, stops answering).
  nlohmann::json WaitStatus(bool want, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      nlohmann::json s = Status();
      if (s.is_object() == want) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Status();
  }
  // Waits until a collector other than the process pid answers.
  nlohmann::json WaitNewProcess(int pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      nlohmann::json s = Status();
      if (s.is_object() && s["pid"] != pid) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Status();
  }

  // How RunAgent starts the agent.
  struct RunOptions {
    std::string binary;  // the agent program; AgentBinary() when empty
    // Its arguments ("{config}" stands for the agent's configuration file); --config and that
    // file when empty.
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // A shell command run inside the namespace before the agent (after the mounts).
    std::string before;
  };

  // Runs the agent in its own mount namespace and cgroup, the overlays mounted and /run (the
  // status socket's directory) bound to RunDir().
  std::unique_ptr<ServerProcess> RunAgent(const EnrolledAgent& a, RunOptions o = {}) {
    std::string script;
    if (!cgroup_.empty()) script += "echo $$ > " + (cgroup_ / "cgroup.procs").string() + " && ";
    script += Mounts() + " && " + (o.before.empty() ? "" : o.before + " && ") + "exec \"$@\"";
    std::vector<std::string> args{"-m",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  script,
                                  "sh",
                                  o.binary.empty() ? AgentBinary() : o.binary};
    if (o.args.empty()) o.args = {"--config", "{config}"};
    for (auto& arg : o.args) {
      if (arg == "{config}") arg = a.config.string();
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.env["FAKE_SYSTEMD_DIR"] = (dir_.path() / "systemd").string();
    return std::make_unique<ServerProcess>(Binary{"/usr/bin/unshare"}, a.dir.path(),
                                           std::move(args), std::move(o.env));
  }

  // The mounts of RunAgent, as one shell command.
  std::string Mounts() const {
    const auto& d = dir_.path();
    return "mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + (d / "usr-upper").string() +
           ",workdir=" + (d / "usr-work").string() +
           " /usr/bin && mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
           (d / "etc-upper").string() + ",workdir=" + (d / "etc-work").string() +
           " /etc && mount --bind " + RunDir().string() + " /run";
  }
  fs::path RunDir() const { return dir_.path() / "run"; }

  int metrics_port = 0;

 private:
  TempDir dir_;
  std::string kind_;
  fs::path cgroup_;
};

// An enrolled agent that talks to the server through a relay.
struct RelayedAgent {
  std::unique_ptr<EnrolledAgent> enrolled;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<ServerProcess> agent;
};

inline RelayedAgent StartRelayed(EnrolServer& s, FakeHost& host,
                                 FakeHost::RunOptions options = {}) {
  RelayedAgent r;
  r.enrolled = Enrol(s, "http://127.0.0.1:" + std::to_string(host.metrics_port) + "/metrics");
  r.relay = std::make_unique<Relay>(s, *r.enrolled);
  const auto& p = r.enrolled->dir.path();
  WriteFile(r.enrolled->config,
            "server:\n  url: 127.0.0.1:" + std::to_string(r.relay->grpc_port) +
                "\nagent:\n  id: " + r.enrolled->id +
                "\n  environment: e2e\ncertificates:\n  caCertPath: " + (p / "ca.crt").string() +
                "\n  clientCertPath: " + (p / "client.crt").string() + "\n  clientKeyPath: " +
                (p / "client.key").string() + "\ncollector:\n  metricsUrl: http://127.0.0.1:" +
                std::to_string(host.metrics_port) + "/metrics\n");
  r.agent = host.RunAgent(*r.enrolled, std::move(options));
  if (!r.agent->WaitForOutput("Stream connected, waiting for disconnect...")) {
    throw std::runtime_error("agent did not connect: " + r.agent->Output() +
                             r.relay->Process().Output());
  }
  return r;
}

inline bool WaitLine(ServerProcess& p, const std::string& text, size_t n = 1,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  return p.WaitForCount(text, n, limit);
}

// Runs program args to its end: {status, standard output, standard error}.
struct CommandRun {
  int status = -1;
  std::string out, err;
};
inline CommandRun RunToEnd(const fs::path& dir, const std::string& program,
                           std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
  ServerProcess p(Binary{program}, dir, std::move(args), std::move(env));
  CommandRun r;
  r.status = p.Wait(std::chrono::seconds(60));
  r.out = p.StdOut();
  r.err = p.StdErr();
  return r;
}

// An https download server on loopback (tests/peers/releases) with a certificate for 127.0.0.1,
// which the fake host's system trust roots (its /etc overlay) include.
struct Downloads {
  TempDir dir;
  fs::path root;
  std::unique_ptr<ServerProcess> process;
  int port = 0;

  explicit Downloads(FakeHost& host) {
    root = dir.path() / "root";
    fs::create_directories(root);
    const std::string cert = (dir.path() / "cert.pem").string();
    const std::string key = (dir.path() / "key.pem").string();
    const CommandRun made = RunToEnd(
        dir.path(), "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
    const fs::path bundle = host.Dir() / "etc-upper/ssl/certs/ca-certificates.crt";
    fs::create_directories(bundle.parent_path());
    WriteFile(bundle, ReadFile("/etc/ssl/certs/ca-certificates.crt") + ReadFile(cert));
    process = std::make_unique<ServerProcess>(
        Binary{"/usr/bin/node"}, dir.path(),
        std::vector<std::string>{SourceDir() + "/tests/peers/releases/serve.mjs", root.string(),
                                 cert, key});
    if (!process->WaitForOutput("{\"port\":")) {
      throw std::runtime_error("download server: " + process->Output());
    }
    const std::string first = process->StdOut();
    port = nlohmann::json::parse(first.substr(0, first.find('\n')))["port"];
  }
  std::string URL(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
};

// A copy of the agent program whose version text reads version (the release stamp of its
// ".dovretan_version" section, as a release build gets it), padded with zeros to size bytes.
inline void StampedAgent(const fs::path& out, const std::string& version, uintmax_t size = 0) {
  const fs::path slot = out.string() + ".version";
  CommandRun r = RunToEnd(out.parent_path(), "/usr/bin/objcopy",
                          {"--dump-section", ".dovretan_version=" + slot.string(), AgentBinary(),
                           (out.string() + ".unused")});
  if (r.status != 0) throw std::runtime_error("objcopy dump: " + r.err);
  fs::remove(out.string() + ".unused");
  std::string bytes = ReadFile(slot);
  if (bytes.size() < 64) throw std::runtime_error("version slot too small");
  std::fill(bytes.begin(), bytes.begin() + 64, '\0');
  std::copy(version.begin(), version.end(), bytes.begin());
  WriteFile(slot, bytes);
  r = RunToEnd(
      out.parent_path(), "/usr/bin/objcopy",
      {"--update-section", ".dovretan_version=" + slot.string(), AgentBinary(), out.string()});
  if (r.status != 0) throw std::runtime_error("objcopy update: " + r.err);
  fs::remove(slot);
  // Bytes past the program's end are never loaded: a larger build of the same program.
  if (fs::file_size(out) < size) fs::resize_file(out, size);
  fs::permissions(out, static_cast<fs::perms>(0755));
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The registrations the agent sent through the relay, in order: their versions.
inline std::vector<std::string> RegisteredVersions(Relay& relay) {
  std::vector<std::string> out;
  for (const auto& reg : relay.FromAgent("registration")) out.push_back(reg["version"]);
  return out;
}

inline bool WaitRegistrations(Relay& relay, size_t n,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
  return relay.WaitFromAgent("registration", n, limit).size() >= n;
}

}  // namespace dovretan::e2e
