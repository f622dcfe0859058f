// Certificate renewal over the agent channel: the latency of one RenewCertificate call to the
// real server binary on loopback, made as the agent makes it (a new mutual-TLS connection with
// the current certificate, the same certificate request every time), against signing that same
// request with the same CA certificate and key by `openssl x509 -req`, in the same run.
//
// The CA is the server's own (made by `cert init`, 4096 bits as by default); its key is read
// from the stopped server's store for openssl.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "server/internal/ca/service.h"
#include "server/internal/proto/agent.grpc.pb.h"
#include "tests/e2e/agent_e2e_util.h"

extern char** environ;

namespace dovretan {
namespace {

namespace agentpb = ::pelistrand::agent::v1;

constexpr const char* kSecret = "renewal-bench";
constexpr const char* kCollector = "bench-agent";

std::string RequestFor(EVP_PKEY* key) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kCollector), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), key, EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The server with its CA, one collector with a client certificate, and the request; shared by
// both benchmarks so they sign with the same CA.
struct Setup {
  e2e::TempDir dir;
  int grpc_port = 0;
  std::string ca_pem, cert_pem, request_pem;
  ca::PKeyPtr key;
  std::unique_ptr<e2e::ServerProcess> server;
  std::string error;

  Setup() {
    e2e::WriteFile(
        dir.path() / "config.yaml",
        e2e::ServerConfig(dir.path(), {.extra = std::string("ca:\n  serverSecret: ") + kSecret +
                                                "\nlogging:\n  level: warn\n"}));
    auto [status, out] = e2e::RunServerCommand(dir.path(), {"cert", "init"});
    if (status != 0) {
      error = "cert init: " + out;
      return;
    }
    grpc_port = e2e::GRPCPort(dir.path());
    key = ca::GenerateRSAKey(2048);
    request_pem = RequestFor(key.get());
    std::ofstream(dir.path() / "req.pem") << request_pem;
    e2e::WithStore(dir.path(), [&](store::DataStore& st, const Context& ctx) {
      auto authority = ca::NewService(st, kSecret, 0, 0, ca::Subject{});
      ca::RootCA root = authority->EnsureRootCA(ctx);
      ca_pem = authority->GetCACertPEM(ctx);
      std::ofstream(dir.path() / "ca.crt") << ca_pem;
      std::ofstream(dir.path() / "ca.key") << ca::PrivateKeyToPKCS1PEM(root.key.get());
      const ca::IssuedCert client =
          authority->SignClientCertForKey(ctx, kCollector, 365, key.get());
      cert_pem = client.certPEM;
      models::Collector c;
      c.collectorId = kCollector;
      c.managementMode = "agent";
      c.certSerialNumber = client.serialHex;
      st.Collectors().Create(ctx, c);
    });
    server = std::make_unique<e2e::ServerProcess>(dir.path());
    if (!server->WaitForOutput("Dovretan Server started") && !e2e::WaitListening(grpc_port)) {
      error = "server did not start: " + server->Output();
    }
  }
  ~Setup() {
    if (server) {
      server->Signal(SIGTERM);
      server->Wait(std::chrono::seconds(30));
    }
  }
  static Setup& Shared() {
    static Setup s;  // the server stops when the program ends
    return s;
  }
};

void BM_RenewCertificateCall(benchmark::State& state) {
  Setup& s = Setup::Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string key_pem = ca::PrivateKeyToPKCS1PEM(s.key.get());
  for (auto _ : state) {
    auto channel = agentsim::MakeChannel("127.0.0.1:" + std::to_string(s.grpc_port),
                                         agentsim::TLSMaterial{s.ca_pem, s.cert_pem, key_pem});
    auto stub = agentpb::AgentService::NewStub(channel);
    agentpb::RenewCertificateRequest req;
    req.set_collector_id(kCollector);
    req.set_current_serial_number(ca::SerialHex(ca::ParseCertificatePEM(s.cert_pem).get()));
    req.set_certificate_request(s.request_pem);
    agentpb::RenewCertificateResponse resp;
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const ::grpc::Status st = stub->RenewCertificate(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
    // The next renewal presents the certificate this one answered, as the agent would.
    s.cert_pem = resp.client_certificate();
  }
}

void BM_OpensslX509Req(benchmark::State& state) {
  Setup& s = Setup::Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto d = s.dir.path();
  uint64_t serial = 1;
  for (auto _ : state) {
    const std::string serial_text = std::to_string(serial++);
    std::vector<std::string> args = {"openssl",
                                     "x509",
                                     "-req",
                                     "-in",
                                     (d / "req.pem").string(),
                                     "-CA",
                                     (d / "ca.crt").string(),
                                     "-CAkey",
                                     (d / "ca.key").string(),
                                     "-set_serial",
                                     serial_text,
                                     "-days",
                                     "90",
                                     "-sha256",
                                     "-out",
                                     (d / "openssl.crt").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl x509 -req failed");
      return;
    }
  }
}

BENCHMARK(BM_RenewCertificateCall)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslX509Req)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace dovretan

BENCHMARK_MAIN();
