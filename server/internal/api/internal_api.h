// The internal API under "/api/internal", through which the maintenance commands `list-users`
// and `reset-password` on the same host reach the running server.
//
// Guards, in this order, on every request (the first also before the body is read, through the
// router's admission check; bodies over 4 KiB are refused with 413):
//  1. the TCP peer (the socket's address, never a forwarding header) must be a loopback address,
//     else 403 "Internal API is only available from the local host";
//  2. the header "X-Internal-Secret" must equal jwt.secret, compared in constant time (also in
//     its length), else 401 "Invalid internal secret". An empty jwt.secret refuses everything.
// Routes:
//  GET  /users           200, data = every user without its password hash; 500 on a store error
//  POST /reset-password  {"email","password"}: 400 "email and password are required" (also for
//                        a body that does not decode), 400 for a password over 72 bytes, 404
//                        "User not found", 500 "Failed to hash password" / "Failed to update
//                        user" (also when the audit record cannot be written: the new hash and
//                        the record are one transaction); 200 data {"message":"Password
//                        reset","email":...} and an audit record "user_password_reset".
//  POST /test/alert-dispatch  test only, registered when a dispatch function is given (the
//                        server does so only with DOVRETAN_TEST_HOOKS=1): {"notification":
//                        {AlertNotification}, "count": n (1..10000, default 1)} hands the
//                        notification n times to the webhook dispatcher, as the alert evaluator
//                        does; 200 data {"dispatched": n, "dropped": deliveries the full queue
//                        refused meanwhile}; 400 for a body that does not decode.
//
// Handlers block on the store and bcrypt; the HTTP server runs them on its worker pool.
// Thread-safe once built.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "server/internal/api/router.h"
#include "server/internal/config/config.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::api {

// Largest request body of the internal API.
inline constexpr size_t kInternalBodyLimit = 4096;

// Test only: hands a notification `count` times to the webhook dispatcher; returns how many
// deliveries were dropped meanwhile.
using AlertDispatchForTest =
    std::function<size_t(const models::AlertNotification& notification, int64_t count)>;

// Builds the internal API's router, to be mounted at "/api/internal". cfg and store must outlive
// it. clock stamps updatedAt and the audit record (the system clock when null).
std::shared_ptr<Router> NewInternalAPI(const config::Config& cfg, store::DataStore& store,
                                       std::shared_ptr<const Clock> clock = nullptr,
                                       AlertDispatchForTest dispatch_for_test = nullptr);

}  // namespace dovretan::api
