// Certificates for simulated agents.
//
// TestPKI: a throw-away CA made in memory once per process, for servers and agents in tests
// that need working TLS material but not the server's own CA. IssueFromStore: a client
// certificate from the server's internal CA, read from its store file while the server is
// stopped (the store is locked by a running server). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/agentsim/sim.h"

namespace dovretan::agentsim {

struct IssuedPEM {
  std::string certPEM;
  std::string keyPEM;
  std::string serialHex;
};

class TestPKI {
 public:
  // The process-wide instance (its CA key is made on first use).
  static TestPKI& Shared();
  const std::string& caPEM() const { return ca_pem_; }
  // A server certificate for "localhost" and 127.0.0.1.
  IssuedPEM Server();
  // A client certificate with common name cn (made once per cn).
  IssuedPEM Client(const std::string& cn);
  TLSMaterial ClientTLS(const std::string& cn);
  ~TestPKI();

 private:
  TestPKI();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

// Signs a client certificate for cn with the internal CA stored in the bolt file at
// store_path, whose root key opens with server_secret. Throws the store's or CA's error.
IssuedPEM IssueFromStore(const std::string& store_path, const std::string& server_secret,
                         const std::string& cn);

}  // namespace dovretan::agentsim
