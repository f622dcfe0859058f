// The server's configuration record and its loader.
//
// Load() merges built-in defaults, one optional YAML file ("config" plus one of several
// extensions, searched in ".", "/etc/dovretan/", "/etc/pelistrand/") and the environment
// ("DOVRETAN_<KEY>" with "." -> "_", alias variables such as JWT_SECRET, and legacy
// "PELISTRAND_" variables copied to the new prefix). Members are named after their keys.
// The record is immutable after Load and read by many threads without locking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovretan::config {

struct HTTPConfig {
  std::vector<std::string> trustedProxies;
};

struct StorageConfig {
  std::string backend;
  std::string boltPath;
  int64_t auditLogRetentionDays = 0;
};

struct DatabaseConfig {
  std::string uri;
  std::string server;
  std::string user;
  std::string password;
  std::string database;

  // The MongoDB connection text: uri when set; otherwise built from server, user, password and
  // database ("mongodb://127.0.0.1:27017/pelistrand" when server is empty).
  std::string MongoURI() const;
};

struct LocalAuthConfig {
  std::string adminEmail;
  std::string adminPassword;
};

struct ExternalAuthConfig {
  std::string issuer;
  std::string authUrl;
  std::string tokenUrl;
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string redirectUrl;
  std::string authApiUrl;
  std::string frontendUrl;
  std::string defaultRole;
  std::string groupsClaim;
  bool requireApproval = false;
};

struct AuthConfig {
  std::string mode;
  LocalAuthConfig local;
  ExternalAuthConfig external;
  std::string tokenExpiry;
};

struct JWTConfig {
  std::string secret;
};

struct CASubjectConfig {
  std::string CN;
  std::string O;
  std::string OU;
};

struct CAConfig {
  std::string serverSecret;
  int64_t keySize = 0;
  int64_t validityYears = 0;
  CASubjectConfig subject;
};

struct GRPCConfig {
  int64_t port = 0;
  std::string externalUrl;
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  // Starts the plain listener on 127.0.0.1 at port+1 for a local proxy that terminates TLS. It
  // believes the agent_id each stream sends, so it is off unless asked for.
  bool insecureProxy = false;
};

struct GitConfig {
  std::string workingClonePath;
  std::string productionClonePath;
  bool autoInit = false;
  // Allows file:// and local-path remotes (tests and air-gapped set-ups); off by default.
  bool allowLocalRemotes = false;
};

struct LoggingConfig {
  bool enabled = false;
  std::string level;
};

struct AgentConfig {
  std::string binaryDir;
};

struct RateLimitConfig {
  int64_t windowMs = 0;
  int64_t max = 0;
};

struct CORSConfig {
  std::vector<std::string> allowedOrigins;
  bool credentials = false;
  std::vector<std::string> methods;
  std::vector<std::string> allowedHeaders;
};

struct SecurityConfig {
  RateLimitConfig rateLimit;
  CORSConfig cors;
  bool allowPrivateWebhookTargets = false;
};

struct OpAMPConfig {
  bool enabled = false;
  bool requireTls = false;
};

struct Config {
  std::string app;
  int64_t port = 0;
  std::string environment;
  std::string externalUrl;
  HTTPConfig http;
  StorageConfig storage;
  DatabaseConfig database;
  AuthConfig auth;
  JWTConfig jwt;
  CAConfig ca;
  GRPCConfig grpc;
  GitConfig git;
  LoggingConfig logging;
  AgentConfig agent;
  SecurityConfig security;
  OpAMPConfig opamp;
};

// Loads the configuration. Throws dovretan::Error with the texts "reading config: ...",
// "unmarshaling config: ..." or the external-issuer message. A missing file is not an error.
Config Load();

// As Load, but with the search directories and the environment given (for tests).
struct LoadOptions {
  std::vector<std::string> searchDirs = {".", "/etc/dovretan/", "/etc/pelistrand/"};
  // When set, replaces the process environment as the variable source; the legacy copy then
  // writes into this map instead of the process environment.
  std::vector<std::pair<std::string, std::string>>* environment = nullptr;
};
Config Load(const LoadOptions& options);

}  // namespace dovretan::config
