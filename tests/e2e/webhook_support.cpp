/*
 * Starts the node receiver as a child process and then talks to it over HTTP alone: the child
 * records and holds requests, and the methods query or steer it through its /control/ paths. The
 * port the child reports at start-up is the base of every URL built here. A separate helper reads
 * a process's thread count from /proc.
 */
#include "tests/e2e/webhook_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/e2e/auth_support.h"

namespace dovretan::e2e {

// A colon marks an IPv6 address, so "::1" becomes "[::1]" in URLs while the child still gets the
// bare form.
WebhookReceiver::WebhookReceiver(const std::string& address)
    : host_(address.find(':') != std::string::npos ? "[" + address + "]" : address) {
  const char* src = std::getenv("DOVRETAN_TEST_SOURCE_DIR");
  const std::string script =
      std::string(src ? src : DOVRETAN_SOURCE_DIR) + "/tests/peers/webhook/receiver.mjs";
  int out[2];
  // Close-on-exec drops the child's original pipe ends; only its standard output stays connected,
  // so the read below ends if node exits or cannot be started.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execlp("node", "node", script.c_str(), address.c_str(), "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.starts_with("listening ")) throw std::runtime_error("webhook receiver did not start");
  // Skips the 10 characters of "listening ": "listening 40123" gives 40123.
  port_ = std::stoi(line.substr(10));
}

WebhookReceiver::~WebhookReceiver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string WebhookReceiver::URL(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

nlohmann::json WebhookReceiver::Requests() const {
  return nlohmann::json::parse(Fetch("GET", URL("/control/requests")).body);
}

int WebhookReceiver::Held() const {
  return nlohmann::json::parse(Fetch("GET", URL("/control/held")).body).at("held");
}

void WebhookReceiver::Release() const { Fetch("POST", URL("/control/release")); }

bool WebhookReceiver::WaitFor(int requests, int held) const {
  const nlohmann::json got =
      nlohmann::json::parse(Fetch("GET", URL("/control/wait?requests=" + std::to_string(requests) +
                                             "&held=" + std::to_string(held)))
                                .body);
  // The receiver also answers when its wait runs out, so the counts decide the result.
  return got.at("requests").get<int>() >= requests && got.at("held").get<int>() >= held;
}

int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
  }
  return -1;
}

}  // namespace dovretan::e2e
