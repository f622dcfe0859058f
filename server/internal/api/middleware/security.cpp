/*
 * Adds security headers to answers and decides which origins, methods and headers a browser may
 * use across sites. The two middlewares are independent: SecurityHeaders calls next and touches
 * res afterwards, while CORS fills res first and either ends a preflight itself or passes the
 * request on. CORS normalises its options once into a State that the handlers it builds share and
 * only read.
 */
#include "server/internal/api/middleware/security.h"

#include <algorithm>

#include "common/ascii.h"

namespace dovretan::api::middleware {

const char kContentSecurityPolicy[] =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com https://cdn.jsdelivr.net; "
    "font-src 'self' data: https://fonts.gstatic.com https://cdn.jsdelivr.net; "
    "img-src 'self' data:; "
    "connect-src 'self' ws: wss:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "frame-ancestors 'none'; "
    "form-action 'self'";

void ApplySecurityHeaders(Response& res, bool hsts) {
  // With hsts the headers are written again even if the policy is there, since an earlier call
  // without it left out Strict-Transport-Security; set replaces a field, so nothing is doubled.
  if (!hsts && res.find("Content-Security-Policy") != res.end()) return;  // already applied
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Permissions-Policy", "geolocation=(), microphone=(), camera=(), usb=(), payment=()");
  if (hsts) res.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      const bool hsts = req.tls || req.Header("X-Forwarded-Proto") == "https";
      next(req, res);
      // After the handler, so an answer it rebuilt keeps them; the server adds them to answers
      // that never got here (a failure in an earlier step).
      ApplySecurityHeaders(res, hsts);
    };
  };
}

std::vector<std::string> EffectiveOrigins(const std::vector<std::string>& allowed_origins,
                                          const std::string& external_url) {
  if (!allowed_origins.empty()) return allowed_origins;
  if (!external_url.empty()) return {external_url};
  return {};
}

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes s.size(), so an empty text or a trailing comma makes one last blank item,
  // which is dropped. "A, ,B" gives A and B.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view item = s.substr(i, j - i);
    const size_t b = item.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      const size_t e = item.find_last_not_of(" \t");
      out.emplace_back(item.substr(b, e - b + 1));
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

Middleware CORS(CORSOptions options) {
  struct State {
    std::vector<std::string> origins;
    std::vector<std::string> methods;  // upper case
    std::vector<std::string> headers;  // lower case
    bool credentials;
  };
  auto st = std::make_shared<State>();
  st->origins = std::move(options.allowed_origins);
  for (const auto& m : options.methods) st->methods.push_back(Upper(m));
  for (const auto& h : options.allowed_headers) st->headers.push_back(AsciiLower(h));
  // Lets a preflight that lists Origin itself pass without configuration.
  st->headers.push_back("origin");
  st->credentials = options.credentials;

  return [st](Handler next) -> Handler {
    return [st, next = std::move(next)](Request& req, Response& res) {
      const std::string_view origin = req.Header("Origin");
      // Presence is checked apart from the value, so a request without the header cannot match an
      // empty entry in the list.
      const bool has_origin = req.msg.find(http::field::origin) != req.msg.end();
      const bool origin_ok = has_origin && std::find(st->origins.begin(), st->origins.end(),
                                                     origin) != st->origins.end();
      auto method_ok = [&](const std::string& m) {
        // An empty method list refuses everything, OPTIONS included; otherwise OPTIONS passes even
        // when unlisted.
        if (st->methods.empty()) return false;
        if (m == "OPTIONS") return true;
        return std::find(st->methods.begin(), st->methods.end(), m) != st->methods.end();
      };
      const std::string_view requested = req.Header("Access-Control-Request-Method");
      // An OPTIONS request without Origin or Access-Control-Request-Method is no preflight and
      // goes on to the handler.
      if (req.Method() == http::verb::options && has_origin && !requested.empty()) {
        res.set(http::field::vary,
                "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        const std::string method = Upper(requested);
        const auto asked = SplitList(req.Header("Access-Control-Request-Headers"));
        bool headers_ok = true;
        for (const auto& h : asked) {
          if (std::find(st->headers.begin(), st->headers.end(), AsciiLower(h)) ==
              st->headers.end()) {
            headers_ok = false;
          }
        }
        // One unlisted header, a foreign origin or a refused method leaves the allow headers out.
        // The answer is still 200, and the browser blocks the real request because they are
        // missing.
        if (origin_ok && method_ok(method) && headers_ok) {
          res.set(http::field::access_control_allow_origin, origin);
          res.set(http::field::access_control_allow_methods, method);
          if (!asked.empty()) {
            std::string joined;
            for (const auto& h : asked) joined += (joined.empty() ? "" : ", ") + h;
            res.set(http::field::access_control_allow_headers, joined);
          }
          if (st->credentials) res.set(http::field::access_control_allow_credentials, "true");
          res.set(http::field::access_control_max_age, "300");
        }
        res.result(http::status::ok);
        return;
      }
      // Set for refused origins too, so a shared cache does not hand one origin's answer to
      // another.
      res.set(http::field::vary, "Origin");
      // A request from an origin that is not allowed still reaches the handler; only the headers
      // that let a page read the answer are missing.
      if (origin_ok && method_ok(Upper(std::string(http::to_string(req.Method()))))) {
        res.set(http::field::access_control_allow_origin, origin);
        if (st->credentials) res.set(http::field::access_control_allow_credentials, "true");
      }
      next(req, res);
    };
  };
}

}  // namespace dovretan::api::middleware
