/*
 * Decides whether a first argument is a maintenance command, prints the help text and hands a
 * command to the code that carries it out. Run checks the name with IsCommand, strips it from the
 * list and returns the exit status of the chosen function. The functions here keep no state
 * between calls; configuration and both streams are passed in by the caller.
 */
#include "server/internal/cli/commands.h"

#include <string>

#include "server/internal/cli/cert_commands.h"
#include "server/internal/cli/user_commands.h"

namespace dovretan::cli {
namespace {

// Pairs of command and description, printed by PrintHelp in this order; dispatch does not read the
// table.
constexpr const char* kUsage[][2] = {
    {"dovretan-server", "Start the server"},
    {"dovretan-server reset-password [flags]", "Reset a user's password"},
    {"dovretan-server list-users", "List all local users"},
    {"dovretan-server cert init [--san ...]", "Generate internal CA + gRPC server cert"},
    {"dovretan-server cert show", "Print SANs + expiry of the on-disk cert"},
    {"dovretan-server cert renew", "Re-issue the cert keeping current SANs"},
    {"dovretan-server help", "Show this help"},
};

constexpr char kHelpRest[] =
    "\n"
    "Cert init SANs:\n"
    "  The host name, all non-loopback IP addresses, localhost and 127.0.0.1 are detected "
    "automatically.\n"
    "  Add more with repeated --san flags:\n"
    "    --san dns:dovretan.example.com\n"
    "    --san ip:198.51.100.42\n"
    "\n"
    "Reset Password:\n"
    "  --email <email>      User email (required)\n"
    "  --password <pass>    New password (optional, auto-generated if omitted)\n"
    "\n"
    "Examples:\n"
    "  # Direct VM install — done automatically by the .deb postinstall\n"
    "  sudo runuser -u dovretan -- dovretan-server cert init\n"
    "\n"
    "  # Behind a reverse proxy — add the public hostname to the cert SANs\n"
    "  sudo runuser -u dovretan -- dovretan-server cert init --san dns:dovretan.example.com\n"
    "\n"
    "  # Inspect what's currently issued\n"
    "  dovretan-server cert show\n"
    "\n"
    "  # Periodic rotation (keeps the same SANs)\n"
    "  sudo systemctl stop dovretan-server\n"
    "  sudo runuser -u dovretan -- dovretan-server cert renew\n"
    "  sudo systemctl start dovretan-server\n"
    "\n"
    "  # Reset admin password (auto-generates new password)\n"
    "  dovretan-server reset-password --email admin\n"
    "\n"
    "  # List all users\n"
    "  dovretan-server list-users\n";

}  // namespace

// Matching is exact and case-sensitive. A name added here also needs its own branch in Run,
// because whatever passes this check and matches no earlier branch there ends up as a password
// reset.
bool IsCommand(std::string_view arg) {
  return arg == "help" || arg == "-h" || arg == "--help" || arg == "cert" || arg == "list-users" ||
         arg == "reset-password";
}

void PrintHelp(std::ostream& out) {
  std::string text = "Dovretan Server — CLI Commands\n\nUsage:\n";
  for (const auto& [command, description] : kUsage) {
    std::string line = "  ";
    line += command;
    const size_t width = 2 + 45;
    // The comparison keeps the unsigned subtraction from wrapping around when a command is too
    // long. "dovretan-server" makes a 17-byte line and gets 30 spaces, so its description starts
    // after 47 bytes.
    if (line.size() < width) line.append(width - line.size(), ' ');
    text += line + description + "\n";
  }
  text += kHelpRest;
  out << text;
}

int Run(const config::Config& cfg, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  // The emptiness test must come first, since args[0] does not exist in an empty list.
  if (args.empty() || !IsCommand(args[0])) {
    PrintHelp(err);
    return 1;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "-h" || command == "--help") {
    PrintHelp(out);
    return 0;
  }
  if (command == "cert") return RunCert(cfg, rest, out, err);
  if (command == "list-users") return ListUsers(cfg, out, err);
  // Only reset-password can reach this point.
  const ResetFlags flags = ParseResetFlags(rest);
  return ResetPassword(cfg, flags.email, flags.password, out, err);
}

}  // namespace dovretan::cli
