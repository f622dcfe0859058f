/*
 * Builds middleware as closures around the next handler; a step can act before next, after it, or
 * answer without calling it. Steps hand data on by replacing req.ctx with an extended context,
 * which later steps and handlers then see. The id prefix and the request counter are the only
 * state shared between requests. In the header's order the logger encloses the recoverer, so it
 * logs the 500 the recoverer wrote.
 */
#include "server/internal/api/chain.h"

#include <atomic>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <chrono>
#include <iostream>

#include "common/hash.h"
#include "common/time.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api {

namespace {
std::string RequestIDPrefix() {
  // A function-local static is initialized once, on first use, even when several threads arrive
  // together; all generated ids of the process therefore share one prefix.
  static const std::string prefix = RandomHex(5);
  return prefix;
}
// Atomic because requests may run concurrently; a plain counter could give two of them the same
// number.
std::atomic<uint64_t> request_counter{0};
}  // namespace

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      std::string id(req.Header("X-Request-Id"));
      if (id.empty()) {
        char counter[16];
        // Pads to at least six digits: the first generated id ends in "-000001", and from 1000000
        // on the number simply grows wider.
        std::snprintf(counter, sizeof(counter), "%06llu",
                      static_cast<unsigned long long>(++request_counter));
        id = RequestIDPrefix() + "-" + counter;
      }
      // Must happen before next, or the later steps would find no id through GetRequestID.
      req.ctx = req.ctx.WithValue(kRequestIDKey, std::move(id));
      next(req, res);
    };
  };
}

std::string GetRequestID(const Request& req) {
  // The type asked for has to match the std::string that RequestID stores under this key.
  const std::string* id = req.ctx.Value<std::string>(kRequestIDKey);
  return id ? *id : std::string();
}

namespace {

// Percent-encodes every byte that may not stand as is in a path (or, with query, a query).
std::string Encode(std::string_view text, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, as isalnum and the kHex index need. A space
  // (0x20) gives the digits 2 and 0, hence "%20".
  for (unsigned char c : text) {
    // In a path "?" becomes "%3F", so it cannot begin a query, and "%" becomes "%25" because the
    // path is already decoded. The raw query keeps its "%", since its escapes would otherwise be
    // encoded twice.
    const bool keep = std::isalnum(c) ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                          std::string_view::npos ||
                      (query && (c == '?' || c == '%'));
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Middleware RedirectTrailingSlash() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      const std::string& path = req.path;
      // The size test lets "/" itself pass; it would otherwise redirect to itself forever.
      if (path.size() > 1 && path.back() == '/') {
        std::string clean = path;
        for (char& c : clean) {
          if (c == '\\') c = '/';
        }
        const size_t first = clean.find_first_not_of('/');
        const size_t last = clean.find_last_not_of('/');
        // "//a/b//" becomes "a/b", and a path of slashes alone becomes empty, giving "/". Removing
        // all leading slashes matters: a Location starting with "//" would be read as naming
        // another host.
        clean = first == std::string::npos ? "" : clean.substr(first, last - first + 1);
        // Built from the decoded path and encoded again, so no control character (CR, LF, NUL)
        // reaches the header.
        std::string location = "/" + Encode(clean, false);
        if (!req.raw_query.empty()) location += "?" + Encode(req.raw_query, true);
        res.result(http::status::moved_permanently);
        res.set(http::field::location, location);
        return;
      }
      next(req, res);
    };
  };
}

Middleware RequestLogger() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      const auto start = std::chrono::steady_clock::now();
      // Reads the response when called, not when defined, so status and duration are those after
      // the chain has run. Both the normal and the exception path use it.
      auto log = [&] {
        if (!logging::Enabled(logging::Level::kDebug)) return;
        logging::Debug("HTTP request",
                       {{"method", std::string(http::to_string(req.Method()))},
                        {"path", req.path},
                        {"status", res.result_int()},
                        {"duration", FormatDuration(std::chrono::steady_clock::now() - start)}});
      };
      try {
        next(req, res);
      } catch (...) {
        log();
        // Logging does not consume the exception; it travels on to whatever encloses this step.
        throw;
      }
      log();
    };
  };
}

namespace {

// A 500 answer that keeps the headers already set (security headers, CORS) but nothing else.
void Answer500(const Request& req, Response& res) {
  // Starts from an empty response and copies selected fields, so a half-written body, its length
  // or its type cannot reach the client with the 500.
  Response fresh;
  fresh.version(req.msg.version());
  for (const auto& field : res) {
    const auto name = field.name_string();
    if (boost::beast::iequals(name.substr(0, 16), "Access-Control-A") ||
        boost::beast::iequals(name, "Vary") ||
        boost::beast::iequals(name, "Content-Security-Policy") ||
        boost::beast::iequals(name, "X-Frame-Options") ||
        boost::beast::iequals(name, "X-Content-Type-Options") ||
        boost::beast::iequals(name, "Referrer-Policy") ||
        boost::beast::iequals(name, "Permissions-Policy") ||
        boost::beast::iequals(name, "Strict-Transport-Security")) {
      // insert adds a field without replacing one of the same name, so repeated Vary lines all
      // survive.
      fresh.insert(field.name_string(), field.value());
    }
  }
  fresh.result(http::status::internal_server_error);
  res = std::move(fresh);
}

}  // namespace

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      try {
        next(req, res);
      } catch (const std::exception& e) {
        std::cerr << "panic: " << e.what() << " (" << req.Method() << " " << req.path << ")\n";
        // A request that asks for an upgrade keeps its response as the failed step left it.
        if (!req.WantsUpgrade()) Answer500(req, res);
      } catch (...) {
        std::cerr << "panic: unknown exception (" << req.Method() << " " << req.path << ")\n";
        if (!req.WantsUpgrade()) Answer500(req, res);
      }
    };
  };
}

Middleware RequestTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Handler next) -> Handler {
    return [next = std::move(next), timeout](Request& req, Response& res) {
      // The deadline does not interrupt a running handler; it only takes effect where code looks
      // at the context. The check below runs once next has returned.
      req.ctx = req.ctx.WithTimeout(timeout);
      next(req, res);
      const auto left = req.ctx.Remaining();
      // A status of 0 means nothing was answered. A late but finished answer is kept, and an
      // upgraded connection is left alone.
      if (res.result_int() == 0 && !req.upgrade && left && left->count() == 0) {
        res.result(http::status::gateway_timeout);
      }
    };
  };
}

}  // namespace dovretan::api
