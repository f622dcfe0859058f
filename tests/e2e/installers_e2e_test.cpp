// The rendered installers run for real: fetched from the real server binary, checked with
// `shellcheck -s sh` and run under dash, as root inside a mount and PID namespace of their own
// (unshare): /usr/local/bin is an empty tmpfs there, and /etc and /var/lib are overlays whose
// changes live in a tmpfs, so nothing the scripts write reaches the host, and their pkill sees
// only the namespace's processes. A stand-in `systemctl`, first on PATH, records its calls; the
// units written are checked with `systemd-analyze verify` inside the namespace. The agent
// installer downloads the agent program built here; the OpAMP installer's upstream is an HTTPS
// server of the test on loopback (tests/peers/releases). Needs root and unshare; skipped
// otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "tests/e2e/auth_support.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that is missing or can't be opened gives an empty string, not an error, so a step that
// left no output reads as "".
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips newlines and spaces from the end only, so "600\n" from stat becomes "600"; leading blanks
// and tabs stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs cmd with /bin/sh; {status, standard output and error}.
std::pair<int, std::string> Shell(const std::string& cmd) {
  // The redirection is appended to the text and so binds to the last command in cmd. Callers pass
  // a single command; with "a; b" the errors of a would not be captured.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called only after the read loop has met end of file, so the child is never left blocked on a
  // full pipe. pclose then waits for it and returns a wait status, not an exit code.
  const int rc = ::pclose(p);
  // Exit code 3 arrives as 768 and WEXITSTATUS turns it back into 3. A shell ended by a signal
  // gives a plain 128, without the signal's number.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : 128, out};
}

// The environment variable wins over the path compiled in, so a moved source tree can still be
// found. A variable set to the empty string counts as set.
std::string SourceDir() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  return src ? src : DOVRETAN_SOURCE_DIR;
}

// Why the scripts cannot run here; empty when they can.
std::string Unavailable() {
  // The cheapest check comes first, and the first reason found is returned as the skip message.
  if (::geteuid() != 0) return "needs root";
  for (const char* tool :
       {"dash", "shellcheck", "systemd-analyze", "unshare", "setpriv", "openssl", "curl", "node"}) {
    // command -v is built into the shell, so it has to go through Shell; a non-zero status means
    // the tool is not on PATH.
    if (Shell(std::string("command -v ") + tool).first != 0) {
      return std::string(tool) + " is not installed (scripts/install-deps.sh)";
    }
  }
  // Root inside a container may still be forbidden to make namespaces, so the real thing is tried
  // once with the same kinds of namespace that Session::Run uses.
  auto [rc, out] = Shell("unshare --mount --pid --fork --mount-proc true");
  if (rc != 0) return "unshare: " + out;
  return "";
}

// A scratch directory for one namespace session: the script, the stand-in systemctl (which
// appends its arguments to systemctl.log and says every unit is inactive), a temporary
// directory and an empty home, all reachable for an unprivileged user too.
class Session {
 public:
  // Prepares the directory before any script runs. The modes set here matter for the unprivileged
  // run: the user 65534 must be able to enter the directory, write temporary files, append to the
  // log and own its home.
  Session() {
    S_ = dir_.path();
    for (const char* d : {"bin", "tmp", "home", "ns", "out"}) fs::create_directories(S_ / d);
    // Each call adds one line with its arguments joined by spaces, such as "enable
    // dovretan-agent". The log's absolute path is written into the script, so it works from any
    // working directory. Status 3 is what systemctl is-active gives for an inactive unit.
    WriteFile(S_ / "bin/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" +
                                        (S_ / "systemctl.log").string() +
                                        "'\ncase \"$1\" in is-active) exit 3 ;; esac\nexit 0\n");
    // Execute permission for others is needed because the user 65534 finds this program on PATH
    // too.
    fs::permissions(S_ / "bin/systemctl", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
    // Created up front so that it can be opened to all users; the log also exists, empty, when a
    // script makes no call.
    WriteFile(S_ / "systemctl.log", "");
    ::chmod(S_.c_str(), 0755);
    ::chmod((S_ / "tmp").c_str(), 01777);
    ::chmod((S_ / "systemctl.log").c_str(), 0666);
    ::chown((S_ / "home").c_str(), 65534, 65534);
  }
  const fs::path& path() const { return S_; }

  // The environment of a script run: the stand-ins first on PATH.
  std::string Env(const std::string& extra = "", const std::string& home = "/root") const {
    // env -i drops the test's own environment, so anything a script needs beyond PATH, TMPDIR and
    // HOME must come through extra as NAME='value' words. The text ends in a space, ready for the
    // command to follow. /usr/local/bin is not on this PATH, so steps call installed programs by
    // their full path.
    return "env -i PATH='" + (S_ / "bin").string() +
           ":/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin' TMPDIR='" + (S_ / "tmp").string() +
           "' HOME='" + home + "' " + extra + " ";
  }

  // Runs body (sh) as root in a mount and PID namespace of its own, after the mounts described
  // at the top of this file. Returns the exit status and output of body.
  std::pair<int, std::string> Run(const std::string& body) const {
    // Mount point of the tmpfs that holds the overlays' upper and work directories, which
    // overlayfs requires to be on one filesystem. It exists only inside the namespace, so results
    // worth keeping must be copied to out instead.
    const std::string ns = (S_ / "ns").string();
    // The mounts run under set -e: if one fails, the session ends before body could write to the
    // real /etc or /var/lib. Only then does set +e let body go on past failing commands. The sed
    // call makes flat names: "var/lib" becomes "var_lib", giving var_lib.up and var_lib.work.
    const std::string wrapper =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 tmpfs '" +
        ns +
        "'\n"
        "for d in etc var/lib; do\n"
        "  n=$(printf '%s' \"$d\" | sed 's|/|_|')\n"
        "  mkdir -p '" +
        ns + "'/$n.up '" + ns +
        "'/$n.work\n"
        "  mount -t overlay overlay -o lowerdir=/$d,upperdir='" +
        ns + "'/$n.up,workdir='" + ns +
        "'/$n.work /$d\n"
        "done\n"
        "mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin\n"
        "set +e\n" +
        body;
    // Passing the script as a file spares body another level of shell quoting. Each Run overwrites
    // the previous session.sh.
    WriteFile(S_ / "session.sh", wrapper);
    // Private propagation keeps these mounts from showing up on the host. --fork is needed because
    // only children of unshare enter the new PID namespace, and --mount-proc gives them a /proc
    // that matches it. When the sh started here ends, the kernel kills whatever the scripts left
    // running.
    return Shell("unshare --mount --propagation private --pid --fork --mount-proc sh '" +
                 (S_ / "session.sh").string() + "'");
  }

  // Readable after the namespace is gone, because out lies in the scratch directory itself and not
  // on the tmpfs.
  std::string Out(const std::string& name) const { return ReadText(S_ / "out" / name); }
  // Calls come back in the order they were made, one string each, gathered over the whole life of
  // the session.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadText(S_ / "systemctl.log"));
    std::string line;
    while (std::getline(in, line)) calls.push_back(line);
    return calls;
  }

 private:
  TempDir dir_;
  // The path of dir_. It is pasted into single-quoted shell text throughout, so it must not
  // contain a single quote.
  fs::path S_;
};

// "dash SCRIPT ARGS" with its output in out/NAME and its status in out/NAME.status.
std::string Step(const Session& s, const std::string& name, const std::string& cmd) {
  // The closing echo saves the status of cmd and itself succeeds, so a failing step neither stops
  // the body nor changes the status of Run. The redirection covers one command only, so cmd must
  // not be a list.
  const std::string out = (s.path() / "out" / name).string();
  return cmd + " >'" + out + "' 2>&1; echo $? >'" + out + ".status'\n";
}
int StatusOf(const Session& s, const std::string& name) {
  // The leading "0" keeps stoi from throwing on empty text. It does not mean octal, since stoi
  // reads base 10: "0127" is 127.
  return std::stoi("0" + Trimmed(s.Out(name + ".status")));
}

// A server with its own CA whose binaryDir offers the agent program built here for linux-amd64.
struct AgentServer {
  // Declared before process, so it is destroyed after it: the server is gone before its directory
  // is.
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<ServerProcess> process;
  Api api;

  AgentServer() {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The platform suffix in the link's name marks which build this is; a link avoids copying the
    // program.
    fs::create_symlink(DOVRETAN_AGENT_BINARY, bin / "pelistrand-agent-linux-amd64");
    // Written first, since both the cert init command and the server are started on this
    // directory.
    WriteFile(dir.path() / "config.yaml",
              ServerConfig(dir.path(), {.port = port,
                                        .extra = "ca:\n  serverSecret: installers-e2e\n"
                                                 "  keySize: 2048\nagent:\n  binaryDir: " +
                                                 bin.string() + "\n"}));
    auto [status, out] = RunServerCommand(dir.path(), {"cert", "init"});
    // Failures are thrown because gtest's ASSERT macros cannot be used in a constructor; gtest
    // reports the exception as a failure of the test.
    if (status != 0) throw std::runtime_error("cert init: " + out);
    process = std::make_unique<ServerProcess>(dir.path());
    if (!process->WaitForOutput("Dovretan Server started")) {
      throw std::runtime_error("server did not start: " + process->Output());
    }
    // Logging in needs a listening server, hence only after the start message.
    api = Api{port, LoginAsAdmin(dir.path(), port)};
  }
  // Creates a new token at each call. Enrollment uses a token up, so every installation that is to
  // succeed needs its own.
  std::string Token() {
    HttpAnswer a =
        api.Call("POST", "/api/v1/enrollment-tokens", json{{"label", "installer e2e"}}.dump());
    if (a.status != 201) throw std::runtime_error("token: " + a.body);
    // If the field were missing, the lookup would give null and the conversion to string would
    // throw.
    return json::parse(a.body)["data"]["token"];
  }
  // The script as the server renders it for a client that reached it at 127.0.0.1:port.
  std::string Script(const std::string& name) {
    HttpResponse r =
        Fetch(port, http::verb::get, "/" + name, {{"Host", "127.0.0.1:" + std::to_string(port)}});
    if (r.result_int() != 200) throw std::runtime_error(name + ": " + r.body());
    return r.body();
  }
};

// All installer runs of a session happen in one Run call, and the checks afterwards read only what
// was copied to out. The root session comes first; a second session repeats the installation as an
// unprivileged user.
TEST(InstallersE2E, AgentInstallerAsRootAndAsAUser) {
  if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  AgentServer server;
  // The first token serves the root session, where it is also offered again to be refused; the
  // second is kept unused for the user session.
  const std::string first = server.Token(), second = server.Token();
  Session s;
  const fs::path script = s.path() / "install.sh";
  WriteFile(script, server.Script("install.sh"));
  ::chmod(script.c_str(), 0644);
  auto [lint, lint_out] = Shell("shellcheck -s sh '" + script.string() + "'");
  EXPECT_EQ(lint, 0) << lint_out;

  const std::string run = s.Env() + "dash '" + script.string() + "' ";
  const std::string out = (s.path() / "out").string();
  // The order matters. The plain-http step must leave the token unused for the root step, verify
  // and version need what root installed, and the copies must be made before the namespace and its
  // /etc vanish. The repeated run comes last so that it cannot touch the copied files.
  auto [rc, text] =
      s.Run(Step(s, "plain-http", run + "--token " + first) +
            Step(s, "root", run + "--token " + first + " --insecure --env e2e") +
            "stat -c %a /etc/dovretan-agent/client.key >'" + out +
            "/key.mode'\n"
            "cp /etc/dovretan-agent/config.yaml /etc/dovretan-agent/ca.crt "
            "/etc/dovretan-agent/client.crt '" +
            out +
            "/'\n"
            "cp /etc/systemd/system/dovretan-agent.service '" +
            out + "/'\n" +
            Step(s, "verify", "systemd-analyze verify /etc/systemd/system/dovretan-agent.service") +
            Step(s, "version", "/usr/local/bin/dovretan-agent version") +
            Step(s, "again", run + "--token " + first + " --insecure"));
  // Every step ends in an echo, so this shows only that the mounts worked and the body ran to its
  // end; the steps' own results are checked one by one below.
  ASSERT_EQ(rc, 0) << text;

  // Plain HTTP without --insecure: refused before the token leaves the host.
  EXPECT_EQ(StatusOf(s, "plain-http"), 1);
  EXPECT_THAT(s.Out("plain-http"), HasSubstr("[FAIL] Refusing plain HTTP to http://127.0.0.1:"));

  ASSERT_EQ(StatusOf(s, "root"), 0) << s.Out("root");
  EXPECT_THAT(s.Out("root"), HasSubstr("[OK] Service dovretan-agent enabled and started"));
  EXPECT_EQ(Trimmed(s.Out("key.mode")), "600");
  // Run on the copies, outside the namespace: the client certificate must chain to the very CA
  // file the installer stored beside it.
  auto [verified, verify_out] =
      Shell("openssl verify -CAfile '" + out + "/ca.crt' '" + out + "/client.crt'");
  EXPECT_EQ(verified, 0) << verify_out;
  const std::string config = s.Out("config.yaml");
  // No grpc.externalUrl: the server URL's host on port 50051.
  EXPECT_THAT(config, HasSubstr("server:\n  url: '127.0.0.1:50051'\n"));
  // The id is 24 lowercase hex digits, that is 12 bytes, and the environment is the value given
  // with --env.
  EXPECT_THAT(config, ContainsRegex("agent:\n  id: '[0-9a-f]{24}'\n  environment: 'e2e'\n"));
  EXPECT_THAT(config, HasSubstr("  caCertPath: '/etc/dovretan-agent/ca.crt'\n"
                                "  clientCertPath: '/etc/dovretan-agent/client.crt'\n"
                                "  clientKeyPath: '/etc/dovretan-agent/client.key'\n"));
  EXPECT_EQ(StatusOf(s, "verify"), 0) << s.Out("verify");
  EXPECT_THAT(s.Out("dovretan-agent.service"),
              HasSubstr("ExecStart=\"/usr/local/bin/dovretan-agent\" --config "
                        "\"/etc/dovretan-agent/config.yaml\"\n"));
  EXPECT_EQ(StatusOf(s, "version"), 0) << s.Out("version");
  // The program is installed as dovretan-agent but reports its version under this other name.
  EXPECT_THAT(s.Out("version"), HasSubstr("pelistrand-agent "));

  std::vector<std::string> calls = s.SystemctlCalls();
  const std::vector<std::string> service = {"daemon-reload", "enable dovretan-agent",
                                            "start dovretan-agent"};
  // Looks for the three calls directly after one another. Other calls may come before or after,
  // but one in between, or another order, fails the test; the reload has to precede enable so that
  // systemd knows the new unit.
  auto at = std::search(calls.begin(), calls.end(), service.begin(), service.end());
  EXPECT_NE(at, calls.end()) << ::testing::PrintToString(calls);

  // The used token again: the server's refusal, exit 1.
  EXPECT_EQ(StatusOf(s, "again"), 1);
  EXPECT_THAT(s.Out("again"), HasSubstr("[FAIL] Enrollment failed: {"));

  // As an unprivileged user: files under its home, no service.
  Session user;
  // A fresh session has an empty systemctl log, so the calls of the root installation cannot
  // disturb the check at the end.
  const fs::path user_script = user.path() / "install.sh";
  WriteFile(user_script, server.Script("install.sh"));
  ::chmod(user_script.c_str(), 0644);
  const std::string home = (user.path() / "home").string();
  const std::string uout = (user.path() / "out").string();
  // Run itself needs root for its mounts, so privileges are dropped only for the installer:
  // setpriv changes user and group and clears root's extra groups, then env sets HOME to the
  // directory that user owns. The checks after the step run as root again.
  auto [urc, utext] =
      user.Run(Step(user, "user",
                    "setpriv --reuid=65534 --regid=65534 --clear-groups " + user.Env("", home) +
                        "dash '" + user_script.string() + "' --token " + second + " --insecure") +
               "stat -c %a '" + home + "/.dovretan-agent/client.key' >'" + uout +
               "/key.mode'\n"
               "cp '" +
               home + "/.dovretan-agent/config.yaml' '" + uout +
               "/'\n"
               "test -x '" +
               home + "/.local/bin/dovretan-agent'; echo $? >'" + uout + "/program'\n");
  ASSERT_EQ(urc, 0) << utext;
  ASSERT_EQ(StatusOf(user, "user"), 0) << user.Out("user");
  EXPECT_EQ(Trimmed(user.Out("key.mode")), "600");
  // This is the status of test -x, so "0" means the program exists and is executable.
  EXPECT_EQ(Trimmed(user.Out("program")), "0");
  EXPECT_THAT(user.Out("config.yaml"),
              HasSubstr("  caCertPath: '" + home + "/.dovretan-agent/ca.crt'\n"));
  // Other calls, such as status queries, are allowed, and so is no call at all.
  for (const std::string& call : user.SystemctlCalls()) {
    EXPECT_THAT(call, Not(HasSubstr("enable"))) << call;
    EXPECT_THAT(call, Not(HasSubstr("start dovretan-agent"))) << call;
  }
}

// The release stand-in on loopback HTTPS, with a certificate made for 127.0.0.1.
struct Releases {
  TempDir dir;
  fs::path root;
  std::string cert;
  std::unique_ptr<ServerProcess> process;
  // Stays 0 until the constructor has read the real port from the server's output.
  int port = 0;

  Releases() {
    root = dir.path() / "root";
    fs::create_directories(root);
    // Self-signed, so the same file is both the server's certificate and the CA bundle handed to
    // curl. The address must be in subjectAltName as an IP entry, because clients check an IP
    // address in a URL against that.
    cert = (dir.path() / "cert.pem").string();
    const std::string key = (dir.path() / "key.pem").string();
    auto [rc, out] = Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "'");
    if (rc != 0) throw std::runtime_error("openssl: " + out);
    // Assumes Unavailable has already found node; the newline printed by command -v must go before
    // the path can name a program.
    const std::string node = Trimmed(Shell("command -v node").second);
    process = std::make_unique<ServerProcess>(
        Binary{node}, dir.path(),
        std::vector<std::string>{SourceDir() + "/tests/peers/releases/serve.mjs", root.string(),
                                 cert, key});
    if (!process->WaitForOutput("{\"port\":")) {
      throw std::runtime_error("release server: " + process->Output());
    }
    // Only the first line is parsed, because the server also logs requests to the same output.
    // From {"port":40123} followed by further lines, port becomes 40123.
    const std::string first = process->StdOut();
    port = json::parse(first.substr(0, first.find('\n')))["port"];
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port); }
  // rel is used literally as a path below root, so a %2F in it stays three characters of a file
  // name.
  void Put(const std::string& rel, const std::string& content) { WriteFile(root / rel, content); }
};

TEST(InstallersE2E, OpAMPInstaller) {
  if (const std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  // The mirror holds the collector archive (a tar.gz with the file otelcol-contrib) only.
  WriteFile(dir.path() / "pack/otelcol-contrib", "#!/bin/sh\necho otelcol-contrib\n");
  fs::create_directories(bin / "opamp");
  // With -C the archive entry is the bare name otelcol-contrib, without the pack directory in
  // front.
  auto [tar, tar_out] =
      Shell("tar -czf '" + (bin / "opamp/otelcol-contrib_0.153.0_linux_amd64.tar.gz").string() +
            "' -C '" + (dir.path() / "pack").string() + "' otelcol-contrib");
  ASSERT_EQ(tar, 0) << tar_out;
  WriteTestCerts(dir.path());
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml",
            ServerConfig(dir.path(),
                         {.port = port, .extra = "agent:\n  binaryDir: " + bin.string() + "\n"}));
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();

  // Upstream: the supervisor 0.153.0 with its checksums; 0.151.0 with a wrong sum; a "mirror"
  // file whose sum beside it is wrong.
  Releases up;
  const std::string supervisor = "#!/bin/sh\necho opampsupervisor\n";
  // The release tag contains slashes, which travel encoded in the URL. Here they stay encoded, so
  // the tag and version form a single directory name, such as cmd%2Fopampsupervisor%2Fv0.153.0.
  const std::string tag = "cmd%2Fopampsupervisor%2Fv";
  const std::string sums = "opentelemetry-collector-releases_opampsupervisor_checksums.txt";
  up.Put(tag + "0.153.0/opampsupervisor_0.153.0_linux_amd64", supervisor);
  // The arm64 line comes first with a different sum, so an installer that took the first line
  // instead of the one for its own file would fail.
  up.Put(tag + "0.153.0/" + sums, Sha256Hex("other") + "  opampsupervisor_0.153.0_linux_arm64\n" +
                                      Sha256Hex(supervisor) +
                                      "  opampsupervisor_0.153.0_linux_amd64\n");
  // The same bytes as for 0.153.0, so only the wrong sum can make this version fail.
  up.Put(tag + "0.151.0/opampsupervisor_0.151.0_linux_amd64", supervisor);
  up.Put(tag + "0.151.0/" + sums,
         Sha256Hex("tampered") + "  opampsupervisor_0.151.0_linux_amd64\n");
  up.Put("elsewhere/otelcol.tar.gz", "not what the sum says");
  up.Put("elsewhere/otelcol.tar.gz.sha256", Sha256Hex("something else") + "  otelcol.tar.gz\n");

  Session s;
  const fs::path script = s.path() / "install-opamp.sh";
  HttpResponse r = Fetch(port, http::verb::get, "/install-opamp.sh",
                         {{"Host", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_EQ(r.result_int(), 200);
  WriteFile(script, r.body());
  auto [lint, lint_out] = Shell("shellcheck -s sh '" + script.string() + "'");
  EXPECT_EQ(lint, 0) << lint_out;

  // Never registered with the server: the test only checks that the installer writes it into the
  // supervisor's configuration.
  const std::string token = RandomHex(32);
  // These must pass through Env, which clears everything else. The first points the installer at
  // the local releases server, the second makes curl accept its self-signed certificate.
  const std::string env =
      s.Env("OTEL_RELEASES_URL='" + up.URL() + "' CURL_CA_BUNDLE='" + up.cert + "'");
  const std::string run = env + "dash '" + script.string() + "' --token " + token + " ";
  const std::string out = (s.path() / "out").string();
  // The good installation comes first and its files are copied before the failing runs start. For
  // mirror-mismatch, OTELCOL_URL leads to the file with the wrong sum, and version 9.9.9 exists
  // neither in the mirror nor upstream, so no source is left. For upstream-mismatch, the mirror
  // has no supervisor and the sum for 0.151.0 is wrong. The last step differs from the first in
  // lacking --insecure and --transport.
  auto [rc, text] = s.Run(
      Step(s, "install", run + "--transport http --insecure") +
      "stat -c %a /etc/otelcol-supervisor/supervisor.yaml >'" + out +
      "/config.mode'\n"
      "cp /etc/otelcol-supervisor/supervisor.yaml /etc/systemd/system/opamp-supervisor.service '" +
      out + "/'\n" +
      Step(s, "verify", "systemd-analyze verify /etc/systemd/system/opamp-supervisor.service") +
      Step(s, "collector", "/usr/local/bin/otelcol-contrib") +
      Step(s, "transport", run + "--transport grpc --insecure") +
      Step(s, "mirror-mismatch",
           s.Env("OTELCOL_URL='" + up.URL() + "/elsewhere/otelcol.tar.gz' OTEL_RELEASES_URL='" +
                 up.URL() + "' CURL_CA_BUNDLE='" + up.cert + "'") +
               "dash '" + script.string() + "' --token " + token +
               " --insecure --otelcol-version 9.9.9") +
      Step(s, "upstream-mismatch", run + "--insecure --supervisor-version 0.151.0") +
      Step(s, "plain-http", run));
  ASSERT_EQ(rc, 0) << text;

  ASSERT_EQ(StatusOf(s, "install"), 0) << s.Out("install");
  EXPECT_THAT(s.Out("install"), HasSubstr("[OK] otelcol-contrib from the Dovretan mirror"));
  EXPECT_THAT(s.Out("install"),
              HasSubstr("[INFO] opampsupervisor not in mirror, falling back to upstream OTel "
                        "release"));
  EXPECT_THAT(s.Out("install"), HasSubstr("[OK] opampsupervisor from the upstream release"));
  EXPECT_EQ(Trimmed(s.Out("config.mode")), "600");
  const std::string yaml = s.Out("supervisor.yaml");
  EXPECT_THAT(yaml,
              HasSubstr("endpoint: \"http://127.0.0.1:" + std::to_string(port) + "/v1/opamp\""));
  // The file holds the token in clear text, which is why its mode is checked to be 600.
  EXPECT_THAT(yaml, HasSubstr("Authorization: \"Bearer " + token + "\""));
  EXPECT_EQ(StatusOf(s, "verify"), 0) << s.Out("verify");
  EXPECT_THAT(s.Out("opamp-supervisor.service"), HasSubstr("StateDirectory=otelcol-supervisor\n"));
  // Running the installed file shows that it was unpacked from the archive to the right place and
  // made executable.
  EXPECT_EQ(Trimmed(s.Out("collector")), "otelcol-contrib");
  std::vector<std::string> calls = s.SystemctlCalls();
  const std::vector<std::string> service = {"daemon-reload", "enable opamp-supervisor",
                                            "start opamp-supervisor"};
  EXPECT_NE(std::search(calls.begin(), calls.end(), service.begin(), service.end()), calls.end())
      << ::testing::PrintToString(calls);
  // The releases server's own log confirms where the supervisor came from, and that the slashes in
  // the tag were requested in encoded form.
  EXPECT_THAT(up.process->StdOut(),
              HasSubstr("\"path\":\"/" + tag + "0.153.0/opampsupervisor_0.153.0_linux_amd64\""));

  EXPECT_EQ(StatusOf(s, "transport"), 1);
  EXPECT_THAT(s.Out("transport"),
              HasSubstr("[FAIL] Unknown --transport: grpc (must be 'ws' or 'http')"));
  EXPECT_EQ(StatusOf(s, "mirror-mismatch"), 1);
  EXPECT_THAT(s.Out("mirror-mismatch"),
              HasSubstr("otelcol-contrib from the mirror does not match its SHA-256 sum"));
  // A wrong sum is not final by itself: the installer reports it, tries the next source and gives
  // up only when that fails too.
  EXPECT_THAT(s.Out("mirror-mismatch"),
              HasSubstr("[FAIL] Download failed (mirror + upstream): otelcol-contrib"));
  EXPECT_EQ(StatusOf(s, "upstream-mismatch"), 1);
  EXPECT_THAT(s.Out("upstream-mismatch"),
              HasSubstr("opampsupervisor from the upstream release does not match the release's "
                        "checksums"));
  EXPECT_THAT(s.Out("upstream-mismatch"),
              HasSubstr("[FAIL] Download failed (mirror + upstream): opampsupervisor"));
  EXPECT_EQ(StatusOf(s, "plain-http"), 1);
  EXPECT_THAT(s.Out("plain-http"), HasSubstr("[FAIL] Refusing plain HTTP to http://127.0.0.1:"));
}

}  // namespace
}  // namespace dovretan::e2e
