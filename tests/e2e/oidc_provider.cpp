/*
 * Runs the OpenID provider as a child node process and steers it over its own HTTP port. The
 * constructor reads the port from the child's standard output and builds issuer_ from it, the base
 * URL for the account, authorization and statistics requests. Those requests need a running,
 * unpaused process, while pausing and stopping work by signals alone.
 */
#include "tests/e2e/oidc_provider.h"

#include <signal.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {

OIDCProvider::OIDCProvider(std::string client_id, std::string client_secret,
                           std::vector<std::string> redirect_uris)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  // Without the variable, the script is looked up relative to the working directory.
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  std::vector<std::string> args{std::string(src ? src : ".") + "/tests/peers/oidc/provider.mjs",
                                client_id_, client_secret_};
  args.insert(args.end(), redirect_uris.begin(), redirect_uris.end());
  process_ = std::make_unique<ServerProcess>(Binary{"/usr/bin/node"}, dir_.path(), args);
  if (!process_->WaitForOutput("listening ")) {
    throw std::runtime_error("OpenID provider did not start: " + process_->Output());
  }
  // The line is complete once its line break arrived.
  std::smatch m;
  // Declared outside the loop because the match in m holds iterators into this string, and m[1] is
  // read after the loop.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = process_->StdOut();
    static const std::regex kLine("listening ([0-9]+)\n");
    if (std::regex_search(out, m, kLine)) break;
    process_->WaitForOutput("\n", std::chrono::milliseconds(100));
  }
  // A failed search leaves m empty, so this catches 100 tries without a full line.
  if (m.empty()) throw std::runtime_error("OpenID provider printed no port: " + out);
  issuer_ = "http://127.0.0.1:" + m[1].str();
}

OIDCProvider::~OIDCProvider() { Stop(); }

void OIDCProvider::SetAccount(const std::string& id, const nlohmann::json& claims) {
  HttpAnswer a = Fetch("PUT", issuer_ + "/test/accounts/" + id, {"Content-Type: application/json"},
                       claims.dump());
  if (a.status != 200) throw std::runtime_error("provider refused the account: " + a.body);
}

OIDCProvider::Authorization OIDCProvider::Authorize(const std::string& account,
                                                    const std::string& redirect_uri) {
  HttpAnswer a = Fetch("POST", issuer_ + "/test/authorize", {"Content-Type: application/json"},
                       nlohmann::json{{"account", account}, {"redirect_uri", redirect_uri}}.dump());
  // Parsing without exceptions turns a non-JSON answer into a discarded value, which fails
  // is_object() and is reported with its raw text.
  auto body = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 200 || !body.is_object() || !body.contains("code")) {
    throw std::runtime_error("authorization failed: " + a.body);
  }
  return {body["code"].get<std::string>(), body["verifier"].get<std::string>()};
}

int OIDCProvider::TokenRequests() {
  return nlohmann::json::parse(Fetch("GET", issuer_ + "/test/stats").body).at("tokenRequests");
}

// The kernel still completes connections to the stopped process's listening socket, so clients
// wait instead of being refused.
void OIDCProvider::Pause() { process_->Signal(SIGSTOP); }
void OIDCProvider::Resume() { process_->Signal(SIGCONT); }

void OIDCProvider::Stop() {
  // The check lets the destructor run after an explicit Stop(). SIGKILL also ends a process still
  // frozen by Pause().
  if (process_ && process_->Running()) {
    process_->Signal(SIGKILL);
    process_->Wait();
  }
}

}  // namespace dovretan::e2e
