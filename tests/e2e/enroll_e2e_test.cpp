// Enrollment and the certificate authority end to end: an operator's enrollment tokens, the
// public exchange for a client certificate that then opens the agent stream, revocation,
// renewal and the certificate lists, through the real binary logged in as a real user.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "server/internal/ca/pki.h"
#include "tests/e2e/agent_e2e_util.h"
#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {
namespace {

using ::grpc::StatusCode;
using nlohmann::json;
using std::chrono::hours;

std::string ErrorOf(const HttpAnswer& a) {
  auto j = json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
}

json Data(const HttpAnswer& a) { return json::parse(a.body).at("data"); }

models::Collector WithCert(const std::string& id, const std::string& serial,
                           std::optional<Time> expires, bool deregistered = false) {
  models::Collector c;
  c.collectorId = id;
  c.name = id;
  c.status = "offline";
  c.managementMode = "agent";
  c.certSerialNumber = serial;
  c.certExpiresAt = expires;
  c.deregistered = deregistered;
  return c;
}

TEST(EnrollE2E, TokensExchangeRevocationAndRenewal) {
  TempDir dir;
  const std::string secret = "e2e-ca-secret";
  const int port = FreePort();
  WriteFile(dir.path() / "config.yaml",
            ServerConfig(
                dir.path(),
                {.port = port, .extra = "ca:\n  serverSecret: " + secret + "\n  keySize: 2048\n"}));
  auto [init_status, init_out] = RunServerCommand(dir.path(), {"cert", "init"});
  ASSERT_EQ(init_status, 0) << init_out;
  // Collectors the lists judge, and a service account that may only read certificates.
  std::string reader_token;
  const Time now = Time::Now();
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    for (auto c :
         {WithCert("soon", "a1", now + hours(24 * 29)), WithCert("expired", "a2", now - hours(24)),
          WithCert("later", "a3", now + hours(24 * 31)), WithCert("unsigned", "", now + hours(24)),
          WithCert("gone", "a4", now + hours(24), true)}) {
      st.Collectors().Create(ctx, c);
    }
    reader_token = ServiceAccountToken(st, ctx, "reader", {"*"}, {"certificates:read"});
  });
  const int grpc_port = GRPCPort(dir.path());
  ServerProcess server(dir.path());
  ASSERT_TRUE(server.WaitForOutput("Dovretan Server started")) << server.Output();
  Api api{port, LoginAsAdmin(dir.path(), port)};

  // The root certificate is public and is the one the agent stream trusts.
  std::ifstream ca_in(dir.path() / "grpc/ca.crt");
  const std::string ca_file((std::istreambuf_iterator<char>(ca_in)), {});
  HttpAnswer ca_pem = api.Call("GET", "/api/v1/ca/certificate", "", "");
  ASSERT_EQ(ca_pem.status, 200) << ca_pem.body;
  EXPECT_EQ(ca_pem.headers["content-type"], "application/x-pem-file");
  EXPECT_EQ(ca_pem.body, ca_file);

  // Gates.
  EXPECT_EQ(api.Call("GET", "/api/v1/enrollment-tokens", "", "").status, 401);
  EXPECT_EQ(api.Call("GET", "/api/v1/enrollment-tokens", "", reader_token).status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/enrollment-tokens"},
           {"POST", "/api/v1/certificates/revoke"},
           {"POST", "/api/v1/certificates/renew"},
           {"GET", "/api/v1/certificates/renew/expiring"}}) {
    HttpAnswer a = api.Call(method, path, "{}", reader_token);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(ErrorOf(a), "Insufficient permissions");
  }

  // Create: the raw token is shown once; the list never shows it.
  HttpAnswer created = api.Call("POST", "/api/v1/enrollment-tokens",
                                json{{"label", "rack 4"}, {"ttlSeconds", 60}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json token = Data(created);
  const std::string raw = token.at("token");
  EXPECT_TRUE(std::regex_match(raw, std::regex("[0-9a-f]{64}"))) << raw;
  EXPECT_EQ(token.at("createdBy"), "admin");
  const Time expires = Time::ParseRFC3339(token.at("expiresAt").get<std::string>());
  EXPECT_GT(expires, now + std::chrono::minutes(59));
  EXPECT_LT(expires, Time::Now() + std::chrono::minutes(61));
  HttpAnswer listed = api.Call("GET", "/api/v1/enrollment-tokens");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(Data(listed).size(), 1u);
  EXPECT_EQ(Data(listed)[0].at("token"), "");
  EXPECT_EQ(Data(listed)[0].at("label"), "rack 4");

  // Exchange.
  EXPECT_EQ(ErrorOf(api.Call("POST", "/api/v1/bootstrap", R"({"token":12})", "")),
            "Token is required");
  HttpAnswer boot = api.Call("POST", "/api/v1/bootstrap", json{{"token", raw}}.dump(), "");
  ASSERT_EQ(boot.status, 200) << boot.body;
  const json issued = Data(boot);
  const std::string collector_id = issued.at("collectorId");
  EXPECT_TRUE(std::regex_match(collector_id, std::regex("[0-9a-f]{24}"))) << collector_id;
  EXPECT_EQ(issued.at("caCertificate"), ca_file);
  EXPECT_NE(issued.at("clientKey").get<std::string>().find("BEGIN RSA PRIVATE KEY"),
            std::string::npos);
  auto cert = ca::ParseCertificatePEM(issued.at("clientCertificate").get<std::string>());
  EXPECT_EQ(ca::SubjectCommonName(cert.get()), collector_id);
  EXPECT_EQ(ca::NotAfter(cert.get()) - ca::NotBefore(cert.get()), hours(24 * 365));
  const std::string serial = ca::SerialHex(cert.get());
  HttpAnswer again = api.Call("POST", "/api/v1/bootstrap", json{{"token", raw}}.dump(), "");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(ErrorOf(again), "invalid or already used token");
  EXPECT_EQ(Data(api.Call("GET", "/api/v1/enrollment-tokens"))[0].at("used"), true);

  // The stub is in the certificate list; deregistered collectors are not.
  HttpAnswer certs = api.Call("GET", "/api/v1/ca/certificates");
  ASSERT_EQ(certs.status, 200) << certs.body;
  std::map<std::string, json> by_id;
  for (const auto& c : Data(certs)) by_id[c.at("collectorId")] = c;
  EXPECT_EQ(json::parse(certs.body).at("count"), by_id.size());
  EXPECT_EQ(by_id.count("gone"), 0u);
  EXPECT_EQ(by_id.count("soon"), 1u);
  ASSERT_EQ(by_id.count(collector_id), 1u);
  EXPECT_EQ(by_id[collector_id].at("status"), "awaiting_connection");
  EXPECT_EQ(by_id[collector_id].at("certSerialNumber"), serial);
  EXPECT_EQ(by_id["unsigned"].at("certSerialNumber"), "");

  // A preset collector id, an expired token, and one token raced by several hosts.
  auto make = [&](const json& body) {
    HttpAnswer a = api.Call("POST", "/api/v1/enrollment-tokens", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return Data(a).at("token").get<std::string>();
  };
  HttpAnswer preset = api.Call("POST", "/api/v1/bootstrap",
                               json{{"token", make({{"collectorId", "edge-7"}})}}.dump(), "");
  ASSERT_EQ(preset.status, 200) << preset.body;
  EXPECT_EQ(Data(preset).at("collectorId"), "edge-7");
  HttpAnswer expired =
      api.Call("POST", "/api/v1/bootstrap", json{{"token", make({{"ttlHours", -1}})}}.dump(), "");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(ErrorOf(expired), "token expired");
  const std::string raced = make(json::object());
  std::atomic<int> won{0}, refused{0};
  {
    std::vector<std::jthread> hosts;
    for (int i = 0; i < 6; ++i) {
      hosts.emplace_back([&] {
        long s = api.Call("POST", "/api/v1/bootstrap", json{{"token", raced}}.dump(), "").status;
        (s == 200 ? won : refused)++;
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 5);

  // The issued certificate registers on the agent stream; once revoked it is refused.
  const agentsim::TLSMaterial tls{ca_file, issued.at("clientCertificate"), issued.at("clientKey")};
  {
    auto agent = TLSAgent(grpc_port, tls);
    agent->Register(collector_id, "host-e2e");
    EXPECT_EQ(agent->Close().error_code(), StatusCode::OK);
  }

  // Renewal.
  auto renew = [&](const json& body) {
    return api.Call("POST", "/api/v1/certificates/renew", body.dump());
  };
  EXPECT_EQ(ErrorOf(renew({{"currentSerialNumber", serial}})), "collectorId is required");
  EXPECT_EQ(ErrorOf(renew({{"collectorId", collector_id}})), "currentSerialNumber is required");
  HttpAnswer stale = renew({{"collectorId", collector_id}, {"currentSerialNumber", "ff"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(ErrorOf(stale), "Serial number does not match current certificate");
  EXPECT_EQ(renew({{"collectorId", "gone"}, {"currentSerialNumber", "a4"}}).status, 404);
  HttpAnswer renewed = renew({{"collectorId", collector_id}, {"currentSerialNumber", serial}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto new_cert = ca::ParseCertificatePEM(Data(renewed).at("clientCertificate").get<std::string>());
  EXPECT_EQ(ca::NotAfter(new_cert.get()) - ca::NotBefore(new_cert.get()), hours(24 * 90));
  const std::string new_serial = ca::SerialHex(new_cert.get());
  EXPECT_EQ(renew({{"collectorId", collector_id}, {"currentSerialNumber", serial}}).status, 409);
  for (const auto& c : Data(api.Call("GET", "/api/v1/ca/certificates"))) {
    if (c.at("collectorId") == collector_id) EXPECT_EQ(c.at("certSerialNumber"), new_serial);
  }
  HttpAnswer crl = api.Call("GET", "/api/v1/ca/crl", "", "");
  ASSERT_EQ(crl.status, 200) << crl.body;
  bool listed_old = false;
  for (const auto& r : Data(crl)) {
    if (r.at("serialNumber") == serial) {
      listed_old = true;
      EXPECT_EQ(r.at("reason"), "renewed");
      EXPECT_EQ(r.at("revokedBy"), "renewal");
    }
  }
  EXPECT_TRUE(listed_old) << crl.body;
  HttpAnswer expiring = api.Call("GET", "/api/v1/certificates/renew/expiring");
  ASSERT_EQ(expiring.status, 200) << expiring.body;
  ASSERT_EQ(Data(expiring).size(), 1u) << expiring.body;
  EXPECT_EQ(Data(expiring)[0].at("collectorId"), "soon");
  EXPECT_EQ(json::parse(expiring.body).at("count"), 1);

  // Revocation: a body that names no serial, or gives a field of the wrong type, is refused
  // and stores nothing.
  for (const char* bad :
       {R"({})", R"({"serialNumber":null})", R"({"serialNumber":""})", R"({"serialNumber":42})",
        R"({"serialNumber":["ab"]})", R"({"collectorId":"edge-7","reason":"lost"})",
        R"({"serialNumber":"ab","collectorId":7})",
        R"({"serialNumber":"ab","reason":{"why":"lost"}})"}) {
    HttpAnswer refused = api.Call("POST", "/api/v1/certificates/revoke", bad);
    EXPECT_EQ(refused.status, 400) << bad << " " << refused.body;
  }
  HttpAnswer crl_after = api.Call("GET", "/api/v1/ca/crl", "", "");
  for (const auto& r : Data(crl_after)) {
    EXPECT_NE(r.at("serialNumber"), "ab");
    EXPECT_NE(r.at("serialNumber"), "");
  }
  // Revocation: the renewed certificate is refused on the next connection.
  HttpAnswer revoke = api.Call(
      "POST", "/api/v1/certificates/revoke",
      json{{"serialNumber", new_serial}, {"collectorId", collector_id}, {"reason", "lost"}}.dump());
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  EXPECT_EQ(json::parse(revoke.body), (json{{"success", true}, {"revoked", true}}));
  {
    const agentsim::TLSMaterial renewed_tls{ca_file, Data(renewed).at("clientCertificate"),
                                            Data(renewed).at("clientKey")};
    auto agent = TLSAgent(grpc_port, renewed_tls);
    agent->Register(collector_id, "host-e2e");
    EXPECT_EQ(agent->WaitDone(std::chrono::seconds(30))->error_code(), StatusCode::UNAUTHENTICATED);
  }

  // Deleting: a known token goes, an unknown one is 404, a malformed one 400.
  const std::string id = token.at("_id");
  EXPECT_EQ(api.Call("DELETE", "/api/v1/enrollment-tokens/" + id).status, 200);
  EXPECT_EQ(api.Call("DELETE", "/api/v1/enrollment-tokens/" + id).status, 404);
  EXPECT_EQ(api.Call("DELETE", "/api/v1/enrollment-tokens/nope").status, 400);

  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(), 0) << server.Output();

  // The stub of a collector that enrolled but never connected holds only the enrollment fields.
  WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
    auto stub = st.Collectors().Get(ctx, "edge-7");
    EXPECT_EQ(stub.status, "awaiting_connection");
    EXPECT_EQ(stub.managementMode, "agent");
    EXPECT_EQ(stub.name, "");
    EXPECT_EQ(stub.hostname, "");
    EXPECT_FALSE(stub.certSerialNumber.empty());
    ASSERT_TRUE(stub.certExpiresAt.has_value());
    EXPECT_GT(*stub.certExpiresAt, now + hours(24 * 364));
  });
}

}  // namespace
}  // namespace dovretan::e2e
