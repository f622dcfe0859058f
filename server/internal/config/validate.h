// Start-up policy over a loaded configuration: the checks that end start-up when a setting
// cannot work (login-token secret, agent-channel certificate files, HTTP port).
//
// Each check returns the problem to log at error level (message plus attributes) before the
// process ends, or nullopt when the setting is usable. The checks are separate because the
// server runs each at its own point of start-up. All are thread-safe and never throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/internal/config/config.h"
#include "server/internal/logging/logging.h"

namespace dovretan::config {

// Fewest bytes of jwt.secret the server accepts.
inline constexpr size_t kMinJWTSecretBytes = 32;

// A check that failed: the error message and its attributes, as logged.
struct Problem {
  std::string message;
  logging::Attrs attrs;
};

// jwt.secret must be set and hold at least kMinJWTSecretBytes bytes (bytes of the text, not
// characters).
std::optional<Problem> CheckJWTSecret(const Config& cfg);

// grpc.certFile and grpc.keyFile must be set, and both files must be examinable (stat). Only
// presence is checked; the agent-channel server reads the files itself.
std::optional<Problem> CheckGRPCCertificatePresent(const Config& cfg);

// port must lie in 1..65535. The problem reads "HTTP server error" with "error".
std::optional<Problem> CheckHTTPPort(const Config& cfg);

}  // namespace dovretan::config
