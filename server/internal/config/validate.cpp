/*
 * Tests a loaded configuration and builds, for the first rule it breaks, a message with attributes
 * ready for logging. The functions share no state and read only the Config passed in, so they can
 * run in any order. Each stops at its first failure, so one call reports one problem even when
 * several settings are wrong.
 */
#include "server/internal/config/validate.h"

#include <sys/stat.h>

namespace dovretan::config {

std::optional<Problem> CheckJWTSecret(const Config& cfg) {
  if (cfg.jwt.secret.empty()) {
    return Problem{"JWT secret is empty in config — aborting",
                   {{"hint",
                     "set jwt.secret in /etc/dovretan/config.yaml (the .deb postinstall normally "
                     "does this)"}}};
  }
  // Only the length goes into the attributes, not the secret. The hinted command prints 64 hex
  // characters, which passes the limit of 32.
  if (cfg.jwt.secret.size() < kMinJWTSecretBytes) {
    return Problem{"JWT secret is too short — aborting",
                   {{"have_bytes", cfg.jwt.secret.size()},
                    {"need_bytes", kMinJWTSecretBytes},
                    {"hint", "set jwt.secret to ≥32 bytes, e.g. `openssl rand -hex 32`"}}};
  }
  return std::nullopt;
}

std::optional<Problem> CheckGRPCCertificatePresent(const Config& cfg) {
  if (cfg.grpc.certFile.empty() || cfg.grpc.keyFile.empty()) {
    return Problem{"gRPC cert/key paths not configured",
                   {{"hint", "set grpc.certFile and grpc.keyFile in /etc/dovretan/config.yaml"}}};
  }
  struct stat st;
  // Only the return code counts; st is filled because the call demands it and is not read.
  if (::stat(cfg.grpc.certFile.c_str(), &st) != 0) {
    return Problem{
        "gRPC server cert missing",
        {{"path", cfg.grpc.certFile},
         {"hint",
          "run: dovretan-server cert init   (auto-detects SANs from local hostname + IPs and "
          "externalUrl/grpc.externalUrl; pass --san dns:HOST or --san ip:ADDR for more)"}}};
  }
  if (::stat(cfg.grpc.keyFile.c_str(), &st) != 0) {
    return Problem{"gRPC server key missing",
                   {{"path", cfg.grpc.keyFile}, {"hint", "run: dovretan-server cert init"}}};
  }
  return std::nullopt;
}

std::optional<Problem> CheckHTTPPort(const Config& cfg) {
  if (cfg.port < 1 || cfg.port > 65535) {
    return Problem{"HTTP server error",
                   {{"error", "port " + std::to_string(cfg.port) + " out of range"}}};
  }
  return std::nullopt;
}

}  // namespace dovretan::config
