// Support for the identity end-to-end tests: a small HTTP client and the loopback fake identity
// provider (tests/peers/idp/idp.mjs under node).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dovretan::e2e {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One request with libcurl; throws std::runtime_error on a transport failure.
HttpAnswer Fetch(const std::string& method, const std::string& url,
                 const std::vector<std::string>& headers = {}, const std::string& body = "");

// Gives the seeded administrator ("admin") a new password with the maintenance command in dir
// and logs in to the server on port; returns the session token. Throws std::runtime_error when
// either step fails.
std::string LoginAsAdmin(const std::filesystem::path& dir, int port);

// The fake identity provider, started on a free loopback port and killed on destruction.
class FakeIdP {
 public:
  FakeIdP();
  ~FakeIdP();
  FakeIdP(const FakeIdP&) = delete;
  FakeIdP& operator=(const FakeIdP&) = delete;

  const std::string& issuer() const { return issuer_; }
  // A token signed as asked (see idp.mjs): alg "RS256", "PS256", "HS256-public", ...
  std::string Mint(const std::string& claims_json, const std::string& alg = "RS256",
                   const std::string& kid = "e2e-key-1");
  int JWKSFetches();

 private:
  pid_t pid_ = -1;
  std::string issuer_;
};

}  // namespace dovretan::e2e
