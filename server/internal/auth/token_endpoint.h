// Which token endpoints the authorization-code exchange may use. Pure function; thread-safe.
#pragma once

#include <string_view>

namespace dovretan::auth {

// Refuses a token endpoint the code exchange must not use (the client secret travels in the
// request body): anything but https, except http to a loopback host ("localhost", 127.0.0.0/8,
// [::1]). Throws Error(kInvalidArgument) with the reason.
void CheckTokenEndpoint(std::string_view url);

}  // namespace dovretan::auth
