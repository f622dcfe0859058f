/*
 * Builds a router that lists users, resets a password and, when given a dispatch function, passes
 * test notifications to it. A request goes through the peer check and then the secret check before
 * a handler runs. The handlers work on one store held by reference, and each returns straight
 * after writing an error, so no later step can overwrite that answer.
 */
#include "server/internal/api/internal_api.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/api/rest.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/models.h"

namespace dovretan::api {
namespace {

using Status = http::status;

// Loopback peers only. The decision uses the socket's peer address, which no header can change.
Middleware LoopbackOnly() {
  // The outer function takes the next handler and the inner one keeps it. Returning without
  // calling next ends the chain with the 403 as the answer.
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (!IsLoopback(req.peer.address())) {
        respond::Forbidden(res, "Internal API is only available from the local host");
        return;
      }
      next(req, res);
    };
  };
}

// Compares the presented secret with jwt.secret. Both sides are hashed first so that the
// comparison takes the same time whatever the lengths and wherever the texts differ.
Middleware InternalSecret(const config::Config& cfg) {
  // The configuration is captured by reference and the secret read on each request, so a change to
  // it applies to a router already built.
  return [&cfg](Handler next) -> Handler {
    return [&cfg, next = std::move(next)](Request& req, Response& res) {
      const std::string_view given = req.Header("X-Internal-Secret");
      const auto a = Sha256(given);
      const auto b = Sha256(cfg.jwt.secret);
      const bool match =
          ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                            std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      // The empty check is needed besides the match: a missing header reads as empty text, which
      // would hash to the same digest as an empty configured secret and so pass.
      if (cfg.jwt.secret.empty() || !match) {
        respond::Error(res, Status::unauthorized, "Invalid internal secret");
        return;
      }
      next(req, res);
    };
  };
}

void ListUsers(store::DataStore& store, Request& req, Response& res) {
  std::vector<models::User> users;
  try {
    users = store.Users().List(req.ctx);
  } catch (const std::exception& e) {
    respond::Error(res, Status::internal_server_error, e.what());
    return;
  }
  respond::Json data = respond::Json::array();
  // The loop takes a mutable reference so that the hash is cleared in the very element that is
  // then converted to JSON.
  for (auto& u : users) {
    u.passwordHash.clear();  // left out of the JSON when empty
    data.push_back(u);
  }
  respond::Success(res, std::move(data));
}

// Checks the input, looks the user up, hashes the password and then writes. The cheap checks come
// first, so a bad body costs neither a store lookup nor a bcrypt run, and nothing is stored until
// the last step.
void ResetPassword(store::DataStore& store, const Clock& clock, Request& req, Response& res) {
  std::string email, password;
  // The nesting limit is tested before parsing. A body nested too deeply becomes a null value and
  // malformed text a discarded one, without an exception; neither is an object, so both end in the
  // 400 below.
  const nlohmann::json body = rest_detail::NestedTooDeeply(req.msg.body(), 8)
                                  ? nlohmann::json()
                                  : nlohmann::json::parse(req.msg.body(), nullptr, false);
  if (body.is_object()) {
    auto text = [&body](const char* key) {
      auto it = body.find(key);
      // A value of another type, such as the number 5, counts as missing; get would throw on it.
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    email = text("email");
    password = text("password");
  }
  if (email.empty() || password.empty()) {
    respond::Error(res, Status::bad_request, "email and password are required");
    return;
  }
  // The limit counts bytes, not characters: 36 two-byte characters make 72 and pass, 37 make 74
  // and are refused.
  if (password.size() > auth::kMaxPasswordBytes) {
    respond::Error(res, Status::bad_request, "password must be at most 72 bytes");
    return;
  }
  if (password.find('\0') != std::string::npos) {
    respond::Error(res, Status::bad_request, "password must not contain NUL characters");
    return;
  }

  models::User user;
  try {
    user = store.Users().GetByEmail(req.ctx, email);
  } catch (const Error& e) {
    // Only a missing user is "not found"; a store that cannot answer is a server error.
    if (e.IsNotFound()) {
      respond::Error(res, Status::not_found, "User not found");
    } else {
      respond::Error(res, Status::internal_server_error, e.what());
    }
    return;
  }
  try {
    // Hashing comes before the write, so a failure here leaves the stored user as it was.
    user.passwordHash = auth::HashPassword(password);
  } catch (const std::exception&) {
    respond::Error(res, Status::internal_server_error, "Failed to hash password");
    return;
  }
  user.updatedAt = clock.Now();

  // The new hash and its audit record are written together: a crash or a failed write never
  // leaves a changed password without its record.
  models::AuditLog entry;
  entry.id = ObjectID::New();
  entry.action = "user_password_reset";
  // The request proves only knowledge of the shared secret and names no person, so the record
  // carries a fixed actor.
  entry.actorId = "system";
  entry.actorEmail = "system";
  entry.resource = "User";
  entry.resourceId = user.id.Hex();
  entry.details = models::Map{{"email", email}, {"via", "internal_api"}};
  entry.ip = req.remote_addr;
  entry.createdAt = clock.Now();
  try {
    store.Users().UpdateWithAudit(req.ctx, user, entry);
  } catch (const std::exception& e) {
    // The cause goes to the log only; the caller gets a fixed text.
    logging::Warn("password reset not stored", {{"error", e.what()}});
    respond::Error(res, Status::internal_server_error, "Failed to update user");
    return;
  }

  respond::Success(res, respond::Json{{"message", "Password reset"}, {"email", email}});
}

}  // namespace

namespace {

// The test hook of the webhook dispatcher (see internal_api.h).
void DispatchForTest(const AlertDispatchForTest& dispatch, Request& req, Response& res) {
  constexpr int64_t kMaxCount = 10000;
  const nlohmann::json body = rest_detail::NestedTooDeeply(req.msg.body(), 8)
                                  ? nlohmann::json()
                                  : nlohmann::json::parse(req.msg.body(), nullptr, false);
  models::AlertNotification n;
  int64_t count = 1;
  try {
    // Thrown inside the try so that a missing notification and a value of the wrong type share one
    // 400 answer with the prefix "invalid body: ".
    if (!body.is_object() || !body.contains("notification")) {
      throw Error::InvalidArgument("notification is required");
    }
    body.at("notification").get_to(n);
    if (body.contains("count")) count = body.at("count").get<int64_t>();
  } catch (const std::exception& e) {
    respond::Error(res, Status::bad_request, std::string("invalid body: ") + e.what());
    return;
  }
  // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused before anything is
  // dispatched.
  if (count < 1 || count > kMaxCount) {
    respond::Error(res, Status::bad_request, "count must be between 1 and 10000");
    return;
  }
  // Called once with the count; the repetition is left to the function.
  const size_t dropped = dispatch(n, count);
  respond::Success(res, respond::Json{{"dispatched", count}, {"dropped", dropped}});
}

}  // namespace

std::shared_ptr<Router> NewInternalAPI(const config::Config& cfg, store::DataStore& store,
                                       std::shared_ptr<const Clock> clock,
                                       AlertDispatchForTest dispatch_for_test) {
  // Must come before the routes are set up, because the reset handler captures this pointer and
  // dereferences it without a null check.
  if (!clock) clock = SystemClock::Default();
  auto r = std::make_shared<Router>();
  // Loopback peers are checked from the headers, before any body is read; the commands' bodies
  // are about a hundred bytes.
  r->SetAdmission([](const Request& req, Response& res) {
    if (IsLoopback(req.peer.address())) return true;
    respond::Forbidden(res, "Internal API is only available from the local host");
    return false;
  });
  r->SetBodyLimit(kInternalBodyLimit);
  // The peer check stands before the secret check, so a remote peer gets 403 whether or not its
  // secret is right.
  r->Use(LoopbackOnly());
  r->Use(InternalSecret(cfg));
  r->Get("/users", [&store](Request& req, Response& res) { ListUsers(store, req, res); });
  r->Post("/reset-password",
          [&store, clock](Request& req, Response& res) { ResetPassword(store, *clock, req, res); });
  // An empty function tests false, and the route is then not registered at all.
  if (dispatch_for_test) {
    r->Post("/test/alert-dispatch", [dispatch_for_test](Request& req, Response& res) {
      DispatchForTest(dispatch_for_test, req, res);
    });
  }
  return r;
}

}  // namespace dovretan::api
