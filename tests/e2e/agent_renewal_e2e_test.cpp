// Certificate renewal end to end: the real agent binary renews its client certificate with the
// real server binary over the mutual-TLS agent channel, automatically (checked every second
// here instead of every 6 hours) and on the server's renew_cert command. Certificates part of
// whose lifetime has passed are signed for the test with the server's own CA while it is
// stopped. The relay of the agent stream (tests/peers/relay) loses or holds answers on the way,
// injects the command and reaches the server's plain port.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "server/internal/ca/service.h"
#include "tests/e2e/agent_host.h"

namespace dovretan::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kServerSecret = "agent-e2e";  // EnrolServer's ca.serverSecret
constexpr const char* kNoMetrics = "http://127.0.0.1:1/metrics";

std::string SerialOf(const std::string& pem) {
  return ca::SerialHex(ca::ParseCertificatePEM(pem).get());
}

// Gives the agent a certificate for cn, valid for `days` days of which `passed` have passed,
// signed by the stopped server's CA; with on_record the collector's record names it.
void IssuePartlyUsed(EnrolServer& s, EnrolledAgent& a, const std::string& cn, int days, int passed,
                     bool on_record) {
  WithStore(s.dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto clock = std::make_shared<FakeClock>(Time::Now() - std::chrono::hours(24 * passed));
    ca::Service authority(st, kServerSecret, 0, 0, ca::Subject{},
                          {.leafKeyBits = 2048, .clock = clock});
    const ca::IssuedCert issued = authority.SignClientCert(ctx, cn, days);
    WriteFile(a.dir.path() / "client.crt", issued.certPEM);
    WriteFile(a.dir.path() / "client.key", issued.keyPEM);
    a.serial = issued.serialHex;
    if (on_record) {
      st.Collectors().UpdateFields(ctx, a.id, {{"certSerialNumber", issued.serialHex}});
    }
  });
}

// Points the agent's configuration at port (a relay).
void PointAt(EnrolledAgent& a, int port) {
  const auto& p = a.dir.path();
  WriteFile(a.config,
            "server:\n  url: 127.0.0.1:" + std::to_string(port) + "\nagent:\n  id: " + a.id +
                "\n  environment: e2e\ncertificates:\n  caCertPath: " + (p / "ca.crt").string() +
                "\n  clientCertPath: " + (p / "client.crt").string() + "\n  clientKeyPath: " +
                (p / "client.key").string() + "\ncollector:\n  metricsUrl: " + kNoMetrics + "\n");
}

// The agent with its automatic renewal checking every second (its status socket in a /run of
// its own, as RunAgent gives it).
std::unique_ptr<ServerProcess> RunRenewingAgent(const EnrolledAgent& a) {
  return RunAgent(a, {{"DOVRETAN_TEST_HOOKS", "1"}, {"DOVRETAN_TEST_RENEWAL_CHECK_MS", "1000"}});
}

// The agent's three certificate files as they are now.
struct Files {
  std::string cert, key, ca;
  bool operator==(const Files&) const = default;
};
Files FilesOf(const EnrolledAgent& a) {
  const auto& p = a.dir.path();
  return {ReadFile(p / "client.crt"), ReadFile(p / "client.key"), ReadFile(p / "ca.crt")};
}

// The agent's files hold a certificate for id that its key matches and its CA file verifies.
void ExpectMatchingPair(const EnrolledAgent& a) {
  const Files f = FilesOf(a);
  auto cert = ca::ParseCertificatePEM(f.cert);
  auto key = ca::ParsePrivateKeyPEM(f.key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << a.id;
  EXPECT_EQ(ca::SubjectCommonName(cert.get()), a.id);
  EXPECT_EQ(ca::VerifyAgainstRoot(cert.get(), ca::ParseCertificatePEM(f.ca).get()), "") << a.id;
  EXPECT_EQ(ModeOf(a.dir.path() / "client.key"), 0600u) << a.id;
}

// The server's JSON log lines with this message.
std::vector<json> ServerLines(ServerProcess& server, const std::string& msg) {
  std::vector<json> out;
  std::istringstream in(server.Output());
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

// Waits until the server logged the agent's registration with the certificate of serial.
bool WaitRegisteredWith(ServerProcess& server, const std::string& id, const std::string& serial,
                        seconds limit = seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& l : ServerLines(server, "Agent registered")) {
      if (l.value("collectorId", "") == id && l.value("clientSerial", "") == serial) return true;
    }
    server.WaitForCount("Agent registered", CountOf(server.Output(), "Agent registered") + 1,
                        seconds(1));
  }
  return false;
}

// The reason of every revocation of serial in the public revocation view.
std::vector<std::string> RevokedAs(EnrolServer& s, const std::string& serial) {
  HttpAnswer crl = s.api.Call("GET", "/api/v1/ca/crl", "", "");
  std::vector<std::string> out;
  for (const auto& r : Data(crl)) {
    if (r.value("serialNumber", "") == serial) out.push_back(r.value("reason", ""));
  }
  return out;
}

size_t Position(const std::string& text, const std::string& what) {
  const size_t p = text.find(what);
  return p == std::string::npos ? text.size() : p;
}

TEST(AgentRenewalE2E, AutomaticRenewalAfterTwoThirdsAndWhatIsRefused) {
  EnrolServer s(/*insecure_proxy=*/true);  // the plain relay reaches the plain listener
  auto due = Enrol(s, kNoMetrics);
  auto fresh = Enrol(s, kNoMetrics);
  auto other_cn = Enrol(s, kNoMetrics);
  auto stale = Enrol(s, kNoMetrics);
  auto plain = Enrol(s, kNoMetrics);
  s.Stop();
  IssuePartlyUsed(s, *due, due->id, 10, 7, true);
  IssuePartlyUsed(s, *fresh, fresh->id, 10, 1, true);
  IssuePartlyUsed(s, *other_cn, fresh->id, 10, 7, false);  // another collector's certificate
  IssuePartlyUsed(s, *stale, stale->id, 10, 7, false);     // the record names the enrolled one
  IssuePartlyUsed(s, *plain, plain->id, 10, 7, true);
  s.Start();
  Relay plain_relay(s, *plain, /*plain_upstream=*/true);
  PointAt(*plain, plain_relay.grpc_port);
  const std::string old_serial = due->serial;
  std::map<std::string, Files> before;
  for (auto* a : {fresh.get(), other_cn.get(), stale.get(), plain.get()}) {
    before[a->id] = FilesOf(*a);
  }

  auto due_agent = RunRenewingAgent(*due);
  auto fresh_agent = RunRenewingAgent(*fresh);
  auto other_agent = RunRenewingAgent(*other_cn);
  auto stale_agent = RunRenewingAgent(*stale);
  auto plain_agent = RunRenewingAgent(*plain);

  // At 70 % of its life: renewed at the first check, with a key of its own, and used at once.
  ASSERT_TRUE(due_agent->WaitForOutput("Certificate renewed successfully, new expiry: "))
      << due_agent->StdErr() << s.process->Output();
  const std::string log = due_agent->StdErr();
  EXPECT_NE(log.find("Certificate expires in 72h0m0s (renewal needed)"), std::string::npos) << log;
  EXPECT_NE(log.find("Certificate renewal needed (72h0m0s remaining), requesting new cert..."),
            std::string::npos)
      << log;
  ExpectMatchingPair(*due);
  const std::string new_serial = SerialOf(FilesOf(*due).cert);
  EXPECT_NE(new_serial, old_serial);
  EXPECT_TRUE(WaitRegisteredWith(*s.process, due->id, new_serial)) << s.process->Output();
  EXPECT_EQ(RevokedAs(s, old_serial), std::vector<std::string>{"renewed"});
  EXPECT_TRUE(RevokedAs(s, new_serial).empty());
  HttpAnswer record = s.api.Call("GET", "/api/v1/ca/certificates");
  bool listed = false;
  for (const auto& c : Data(record)) {
    if (c.value("collectorId", "") == due->id) {
      listed = true;
      EXPECT_EQ(c.value("certSerialNumber", ""), new_serial);
    }
  }
  EXPECT_TRUE(listed) << record.body;
  // The next check finds the 90-day certificate young.
  EXPECT_TRUE(due_agent->WaitForOutput("Certificate OK — 2160h0m0s remaining"))
      << due_agent->StdErr();

  // At 10 % of its life: nothing to do.
  EXPECT_TRUE(fresh_agent->WaitForOutput("Certificate OK — 216h0m0s remaining"))
      << fresh_agent->StdErr();
  EXPECT_NE(fresh_agent->StdErr().find("Certificate expires in 216h0m0s (renewal not needed yet)"),
            std::string::npos);

  // Refused, each with the reason; the files stay as they were.
  const std::string failed = "Certificate renewal failed: renewal failed: rpc error: code = ";
  struct Refusal {
    ServerProcess* agent;
    std::string why;
  } refusals[] = {
      {other_agent.get(),
       failed + "PermissionDenied desc = collector_id does not match the client certificate"},
      {stale_agent.get(),
       failed + "FailedPrecondition desc = Serial number does not match current certificate"},
      {plain_agent.get(),
       failed + "PermissionDenied desc = certificate renewal is served on the TLS port only"},
  };
  for (const auto& r : refusals) {
    EXPECT_TRUE(r.agent->WaitForOutput(r.why)) << r.why << "\n" << r.agent->StdErr();
  }
  // The command is refused alike, and says so in its one report.
  ASSERT_TRUE(plain_agent->WaitForOutput("Stream connected, waiting for disconnect..."))
      << plain_agent->StdErr() << plain_relay.Process().Output();
  plain_relay.Command("renew_cert");
  const auto refused = plain_relay.WaitFromAgent("command_report", 1);
  ASSERT_EQ(refused.size(), 1u) << plain_agent->StdErr() << plain_relay.Process().StdOut();
  EXPECT_EQ(refused[0],
            (json{{"command", "renew_cert"},
                  {"stage", "failed"},
                  {"message",
                   "renewal failed: rpc error: code = PermissionDenied desc = certificate renewal "
                   "is served on the TLS port only"},
                  {"success", false}}));
  EXPECT_EQ(FilesOf(*fresh), before[fresh->id]);
  EXPECT_EQ(FilesOf(*other_cn), before[other_cn->id]);
  EXPECT_EQ(FilesOf(*stale), before[stale->id]);
  EXPECT_EQ(FilesOf(*plain), before[plain->id]);
  EXPECT_GE(ServerLines(*s.process, "Certificate renewal refused").size(), 3u);
  EXPECT_EQ(ServerLines(*s.process, "Certificate renewed").size(), 1u);

  for (auto* p : {due_agent.get(), fresh_agent.get(), other_agent.get(), stale_agent.get(),
                  plain_agent.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(seconds(15)), 0) << p->StdErr();
  }
}

TEST(AgentRenewalE2E, AnAnswerLostOnTheWayIsMadeUpForByTheNextCheck) {
  EnrolServer s;
  auto a = Enrol(s, kNoMetrics);
  s.Stop();
  IssuePartlyUsed(s, *a, a->id, 10, 7, true);
  s.Start();
  Relay relay(s, *a);
  PointAt(*a, relay.grpc_port);
  const std::string held = a->serial;
  ASSERT_EQ(relay.Post("/renewals", {{"drop", 1}}).status, 200);
  auto agent = RunRenewingAgent(*a);

  const auto dropped = relay.WaitPrinted("relay", "renewal_dropped", 1);
  ASSERT_EQ(dropped.size(), 1u) << relay.Process().Output() << agent->StdErr();
  EXPECT_TRUE(
      agent->WaitForOutput("Certificate renewal failed: renewal request failed: rpc error: "
                           "code = Unavailable desc = answer lost on the way"))
      << agent->StdErr();
  ASSERT_TRUE(agent->WaitForOutput("Certificate renewed successfully, new expiry: "))
      << agent->StdErr() << s.process->Output();

  // Both attempts presented the certificate the agent held; the second one's answer arrived.
  const auto requests = relay.Printed("agent", "renewal");
  ASSERT_EQ(requests.size(), 2u) << relay.Process().StdOut();
  for (const auto& r : requests) EXPECT_EQ(r.value("current_serial_number", ""), held);
  const auto answers = relay.Printed("server", "renewal");
  ASSERT_EQ(answers.size(), 1u);
  const std::string lost = SerialOf(dropped[0].at("client_certificate"));
  const std::string got = SerialOf(answers[0].at("client_certificate"));
  ExpectMatchingPair(*a);
  EXPECT_EQ(SerialOf(FilesOf(*a).cert), got);
  EXPECT_EQ(RevokedAs(s, held), std::vector<std::string>{"renewed"});
  EXPECT_EQ(RevokedAs(s, lost), std::vector<std::string>{"renewed"}) << "never delivered";
  EXPECT_TRUE(WaitRegisteredWith(*s.process, a->id, got)) << s.process->Output();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(15)), 0) << agent->StdErr();
}

TEST(AgentRenewalE2E, RenewCommandDuringAnAutomaticRenewalRunsAfterIt) {
  EnrolServer s;
  auto a = Enrol(s, kNoMetrics);
  s.Stop();
  IssuePartlyUsed(s, *a, a->id, 10, 7, true);
  s.Start();
  Relay relay(s, *a);
  PointAt(*a, relay.grpc_port);
  ASSERT_EQ(relay.Post("/renewals", {{"delay_ms", 3000}}).status, 200);
  auto agent = RunRenewingAgent(*a);
  ASSERT_TRUE(agent->WaitForOutput("Stream connected, waiting for disconnect..."))
      << agent->StdErr();

  // The automatic renewal's answer is on its way when the command comes.
  ASSERT_EQ(relay.WaitPrinted("agent", "renewal", 1).size(), 1u) << relay.Process().Output();
  relay.Command("renew_cert", {{"server_url", "https://elsewhere.invalid/"}});
  ASSERT_TRUE(agent->WaitForOutput("Certificate renewal requested by server")) << agent->StdErr();
  const auto reports = relay.WaitFromAgent("command_report", 1, seconds(60));
  ASSERT_EQ(reports.size(), 1u) << agent->StdErr() << relay.Process().StdOut();
  EXPECT_EQ(reports[0], (json{{"command", "renew_cert"},
                              {"stage", "completed"},
                              {"message", "Certificate renewed — reconnecting"},
                              {"success", true}}));
  const auto report_at = std::chrono::steady_clock::now();

  // The command waited for the automatic renewal and renewed the certificate it had written.
  const std::string log = agent->StdErr();
  EXPECT_EQ(CountOf(log, "Certificate renewed successfully, new expiry: "), 2u) << log;
  EXPECT_LT(Position(log, "Certificate renewal requested by server"),
            Position(log, "Certificate renewed successfully"))
      << log;
  const auto requests = relay.Printed("agent", "renewal");
  const auto answers = relay.Printed("server", "renewal");
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  const std::string first = SerialOf(answers[0].at("client_certificate"));
  const std::string second = SerialOf(answers[1].at("client_certificate"));
  EXPECT_EQ(requests[1].value("current_serial_number", ""), first);
  ExpectMatchingPair(*a);
  EXPECT_EQ(SerialOf(FilesOf(*a).cert), second);

  // A new stream with the newest certificate, within seconds of the report.
  ASSERT_TRUE(WaitRegisteredWith(*s.process, a->id, second)) << s.process->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - report_at, seconds(15));
  EXPECT_GE(relay.FromAgent("registration").size(), 2u);
  EXPECT_EQ(RevokedAs(s, first), std::vector<std::string>{"renewed"});
  // One command, one report.
  EXPECT_EQ(relay.FromAgent("command_report").size(), 1u) << relay.Process().StdOut();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(15)), 0) << agent->StdErr();
}

}  // namespace
}  // namespace dovretan::e2e
