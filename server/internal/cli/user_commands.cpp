/*
 * Lists users and resets passwords by calling the internal HTTP API of the server running on this
 * host. Both commands follow the same path: Call sends the request with the shared secret, Decode
 * turns the reply into a JSON object or prints why it cannot, and the command then checks the HTTP
 * status before it uses the answer. Users are changed and read only through the server, so it must
 * be running.
 */
#include "server/internal/cli/user_commands.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/unicode.h"
#include "server/internal/auth/password.h"

namespace dovretan::cli {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may call this several times for one reply, with data that is not null-terminated.
// Returning any other count than the one received would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The defaults describe a failed call, so Call can return early at any point. The status and body
// count only when transport_ok is true; a transfer that breaks off may leave part of a body
// behind.
struct Reply {
  bool transport_ok = false;
  long status = 0;
  std::string body;
};

// One request to the internal API. No overall time limit (a reset hashes with bcrypt); the
// connection attempt is bounded. Proxies are never used: the request carries the secret and is
// meant for this host only.
Reply Call(const config::Config& cfg, const std::string& path, const std::string* post_body) {
  // The static makes the global set-up run once per process, on the first call; a failure is
  // remembered and fails later calls as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Reply reply;
  if (!initialised) return reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return reply;
  const std::string url = InternalBaseURL(cfg) + path;
  const std::string secret_header = "X-Internal-Secret: " + cfg.jwt.secret;
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, secret_header.c_str()));
  if (!headers) return reply;
  // Appending to a non-empty list keeps its head; on failure the list stays as it was.
  if (post_body) curl_slist_append(headers.get(), "Content-Type: application/json");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without the proxy options libcurl could take a proxy from environment variables such as
  // http_proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data, so post_body must stay alive and
    // unchanged until the transfer ends. The explicit size saves it from measuring the text as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (curl_easy_perform(c) != CURLE_OK) return reply;
  // Any HTTP answer counts as a working transport, even a 403 or 500; the callers judge the
  // status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.transport_ok = true;
  return reply;
}

// Decodes the answer; prints the transport or decoding error and returns false on failure.
bool Decode(const config::Config& cfg, const Reply& reply, nlohmann::json& out, std::ostream& err) {
  if (!reply.transport_ok) {
    err << "Error: cannot connect to server at " << InternalBaseURL(cfg)
        << "\nIs the server running?\n";
    return false;
  }
  try {
    out = nlohmann::json::parse(reply.body);
    // Thrown into the handler just below, so both kinds of bad answer are reported alike. After
    // success the callers can rely on having an object.
    if (!out.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const std::exception& e) {
    err << "Error: decode response: " << e.what() << "\n";
    return false;
  }
  return true;
}

// Prefers the server's own message. A 500 whose "error" is missing, empty or not a string gives
// "server answered HTTP 500".
std::string ErrorText(const nlohmann::json& answer, long status) {
  auto it = answer.find("error");
  if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
    return it->get<std::string>();
  }
  return "server answered HTTP " + std::to_string(status);
}

// Yields an empty string for a missing or non-string field, so an incomplete user still gets a
// row.
std::string Text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Row(const std::string& a, const std::string& b, const std::string& c,
                const std::string& d) {
  std::string out;
  // Columns are counted in characters, so that names and e-mails beyond ASCII line up.
  auto pad = [&out](const std::string& s, size_t width) {
    out += s;
    // "Zoë" takes 4 bytes in UTF-8 but counts as 3 characters, so a 20-wide column adds 17 spaces.
    // Longer values are kept whole.
    const size_t chars = CountCodePoints(s);
    if (chars < width) out.append(width - chars, ' ');
  };
  pad(a, 35);
  out += ' ';
  pad(b, 20);
  out += ' ';
  pad(c, 20);
  out += ' ';
  pad(d, 8);
  out += '\n';
  return out;
}

}  // namespace

std::string InternalBaseURL(const config::Config& cfg) {
  return "http://localhost:" + std::to_string(cfg.port);
}

int ListUsers(const config::Config& cfg, std::ostream& out, std::ostream& err) {
  const Reply reply = Call(cfg, "/api/internal/users", nullptr);
  nlohmann::json answer;
  if (!Decode(cfg, reply, answer, err)) return 1;
  // A refused call is an error, not an empty user list.
  if (reply.status != 200) {
    err << "Error: " << ErrorText(answer, reply.status) << "\n";
    return 1;
  }
  auto data = answer.find("data");
  // A missing "data", one that is not an array and an empty array all end here, with exit status
  // 0.
  if (data == answer.end() || !data->is_array() || data->empty()) {
    out << "No users found.\n";
    return 0;
  }
  out << Row("EMAIL", "NAME", "ROLE", "ACTIVE") << std::string(81, '-') << "\n";
  for (const auto& u : *data) {
    // Only an explicit false shows "no"; a user without the field is listed as active.
    bool active = true;
    if (u.is_object()) {
      auto it = u.find("isActive");
      if (it != u.end() && it->is_boolean() && !it->get<bool>()) active = false;
    }
    out << Row(Text(u, "email"), Text(u, "name"), Text(u, "role"), active ? "yes" : "no");
  }
  out << "\nTotal: " << data->size() << " users\n";
  return 0;
}

int ResetPassword(const config::Config& cfg, const std::string& email, const std::string& password,
                  std::ostream& out, std::ostream& err) {
  if (email.empty()) {
    err << "Error: --email is required\n";
    return 1;
  }
  // An omitted password and an empty one look the same here, and both lead to a generated one of
  // 16 characters.
  const bool generated = password.empty();
  const std::string pw = generated ? auth::GeneratePassword(16) : password;
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = pw;
  std::string text;
  // dump throws when a string is not valid UTF-8, which command-line arguments may contain;
  // nothing has been sent by then.
  try {
    text = body.dump();
  } catch (const std::exception&) {
    err << "Error: --email and --password must be valid UTF-8\n";
    return 1;
  }
  const Reply reply = Call(cfg, "/api/internal/reset-password", &text);
  nlohmann::json answer;
  if (!Decode(cfg, reply, answer, err)) return 1;
  if (reply.status != 200) {
    err << "Error: " << ErrorText(answer, reply.status) << "\n";
    return 1;
  }
  out << "Password reset for " << email << "\n";
  // A generated password is printed only after the server has accepted it, since the user has not
  // seen it before.
  if (generated) out << "New password: " << pw << "\n";
  return 0;
}

ResetFlags ParseResetFlags(const std::vector<std::string>& args) {
  ResetFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    // The last argument can have no value after it, so it is never read as a flag. In "x
    // --password p --email e y" the loop skips x, takes p and e as values and stops at y.
    if (i + 1 >= args.size()) break;
    if (args[i] == "--email") {
      flags.email = args[++i];
    } else if (args[i] == "--password") {
      flags.password = args[++i];
    }
  }
  return flags;
}

}  // namespace dovretan::cli
