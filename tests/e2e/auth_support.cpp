/*
 * Gives the end-to-end tests a blocking HTTP client, a loopback identity provider and a shortcut
 * to an admin session. Fetch is the base: token minting, the key-fetch counter and the admin login
 * all go through it. The provider is a Node child process that lives as long as its FakeIdP object
 * and reports its port over a pipe before the constructor returns. Failures in setup are thrown as
 * exceptions, while HTTP error statuses are handed back to the caller.
 */
#include "tests/e2e/auth_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/e2e/server_process.h"

namespace dovretan::e2e {
namespace {

// May run several times for one response, so it appends. Returning anything but the full byte
// count would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Runs once per header line. The status line and the closing blank line have no colon and are
// skipped. Names are lower-cased so callers can look them up in one spelling: "Retry-After: 1" is
// stored as retry-after with the value 1. A repeated header keeps its last value.
size_t Header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

}  // namespace

// Throws only when the transfer itself fails; a 401 or 429 is a normal result.
HttpAnswer Fetch(const std::string& method, const std::string& url,
                 const std::vector<std::string>& headers, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  HttpAnswer out;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A custom request word alone does not tell libcurl that a HEAD answer has no body, and it would
  // wait for one.
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps the pointer without copying, so body must stay alive until the transfer is
    // done. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &out.headers);
  CURLcode rc = curl_easy_perform(curl.get());
  // Freed before the result is checked, so the throw below does not leak the list.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("fetch: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

FakeIdP::FakeIdP() {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/tests/peers/idp/idp.mjs";
  int out[2];
  // Close-on-exec removes both pipe ends from the new program, leaving only the copy made on its
  // standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execlp("node", "node", script.c_str(), "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The provider prints "listening <port>" once it accepts connections.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // If the child exits early, the read hits end of file and the line lacks this prefix.
  if (!line.starts_with("listening "))
    throw std::runtime_error("fake identity provider did not start");
  // The prefix is 10 characters long, so "listening 40123" gives port 40123.
  issuer_ = "http://127.0.0.1:" + line.substr(10);
}

FakeIdP::~FakeIdP() {
  // Zero or a negative id would make kill address a group of processes. Waiting afterwards reaps
  // the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The provider does the signing, so the private key stays in its process. Claims that are not
// valid JSON, or an answer without a token, throw.
std::string FakeIdP::Mint(const std::string& claims_json, const std::string& alg,
                          const std::string& kid) {
  nlohmann::json req = {{"claims", nlohmann::json::parse(claims_json)}, {"alg", alg}, {"kid", kid}};
  HttpAnswer a = Fetch("POST", issuer_ + "/mint", {"Content-Type: application/json"}, req.dump());
  return nlohmann::json::parse(a.body).at("token");
}

int FakeIdP::JWKSFetches() {
  return nlohmann::json::parse(Fetch("GET", issuer_ + "/stats").body).at("jwksFetches");
}

// Needs a server already running on this directory and port. Each call sets a new admin password,
// so one obtained earlier stops working.
std::string LoginAsAdmin(const std::filesystem::path& dir, int port) {
  auto [status, out] = RunServerCommand(dir, {"reset-password", "--email", "admin"});
  const auto pos = out.find("New password: ");
  if (status != 0 || pos == std::string::npos) {
    throw std::runtime_error("reset-password failed: " + out);
  }
  const std::string password = out.substr(pos + 14, out.find('\n', pos) - pos - 14);
  HttpAnswer login =
      Fetch("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/auth/login",
            {"Content-Type: application/json"},
            nlohmann::json{{"email", "admin"}, {"password", password}}.dump());
  // Parsed without exceptions so that an unreadable answer ends in the error below, which includes
  // the body.
  auto body = nlohmann::json::parse(login.body, nullptr, false);
  if (login.status != 200 || !body.is_object() || !body.contains("token")) {
    throw std::runtime_error("login failed: " + login.body);
  }
  return body["token"].get<std::string>();
}

}  // namespace dovretan::e2e
