// Command-line dispatch of dovretan-server's maintenance commands: "help" (also "-h",
// "--help"), "cert init|show|renew" (cert_commands.h), "list-users" and "reset-password"
// (user_commands.h).
//
// Results go to out, errors to err; every function returns the process exit status (0 on
// success, 1 on any error). Not meant to run concurrently with itself.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/config/config.h"

namespace dovretan::cli {

// True when arg names a maintenance command (the program's first argument).
bool IsCommand(std::string_view arg);

// Runs the command named by args[0] with the arguments after it. An empty list or an unknown
// command prints the help text to err and returns 1.
int Run(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

// Writes the help text.
void PrintHelp(std::ostream& out);

}  // namespace dovretan::cli
