// Security headers and cross-origin resource sharing (CORS) of every answer.
//
// SecurityHeaders sets the content-security policy and the other fixed headers on the answer
// once the handler is done (so an answer a later step rebuilt still gets them);
// "Strict-Transport-Security" only when the request came over TLS or carries
// "X-Forwarded-Proto: https" (which only a trusted proxy can send, see proxy.h).
//
// CORS answers preflight requests itself and marks other answers; origins are compared byte for
// byte with the allowed list (no case folding, no slash or port normalisation, no wildcard).
//
// Stateless after construction; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "server/internal/api/http.h"

namespace dovretan::api::middleware {

// The content-security policy of every answer.
extern const char kContentSecurityPolicy[];

// Sets the fixed security headers on res; with hsts also "Strict-Transport-Security". Does
// nothing (without hsts) when the policy header is already there.
void ApplySecurityHeaders(Response& res, bool hsts);

Middleware SecurityHeaders();

struct CORSOptions {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> methods;
  std::vector<std::string> allowed_headers;
  bool credentials = false;
};

// The allowed origins: allowedOrigins, else [externalUrl] when that is set, else none.
std::vector<std::string> EffectiveOrigins(const std::vector<std::string>& allowed_origins,
                                          const std::string& external_url);

Middleware CORS(CORSOptions options);

}  // namespace dovretan::api::middleware
