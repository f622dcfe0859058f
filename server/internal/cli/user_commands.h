// The user maintenance commands "list-users" and "reset-password". Both talk to the running
// server's internal API over plain HTTP on the loopback host name and the configured `port`,
// sending jwt.secret in the header "X-Internal-Secret". A refused or failed call prints one
// "Error: ..." line (two for an unreachable server) on err and returns 1.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "server/internal/config/config.h"

namespace dovretan::cli {

// "http://localhost:<port>".
std::string InternalBaseURL(const config::Config& cfg);

// Prints the users as a table (e-mail, name, role, active) followed by "Total: N users", or
// "No users found." when there are none.
int ListUsers(const config::Config& cfg, std::ostream& out, std::ostream& err);

// Sets a user's password. With an empty password one of 16 characters is generated and printed
// once ("New password: ...").
int ResetPassword(const config::Config& cfg, const std::string& email, const std::string& password,
                  std::ostream& out, std::ostream& err);

// "--email VALUE" and "--password VALUE" in args (the arguments after "reset-password"); a later
// occurrence replaces an earlier one; a flag without a value and other arguments are ignored.
struct ResetFlags {
  std::string email;
  std::string password;
};
ResetFlags ParseResetFlags(const std::vector<std::string>& args);

}  // namespace dovretan::cli
