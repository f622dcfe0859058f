// The systemd unit of the Linux agent service, one text for every writer of it: the server's
// agent installer (rendered into install.sh) and the agent's own `install` command.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

inline constexpr char kAgentServiceName[] = "dovretan-agent";
inline constexpr char kAgentServiceUnitPath[] = "/etc/systemd/system/dovretan-agent.service";

// The unit with two "%s" places, in order: the agent program and its configuration file, each
// already quoted for a systemd command line (AgentServiceUnit does that).
inline constexpr std::string_view kAgentServiceUnit =
    "[Unit]\n"
    "Description=Dovretan Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=%s --config %s\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// One argument of a systemd command line: in double quotes, with "\" and """ escaped, "%" written
// "%%" (no specifier expansion) and "$" written "$$" (no variable expansion). Throws
// InvalidArgument for an empty text or one holding a control character.
std::string SystemdQuote(std::string_view arg);

// kAgentServiceUnit for an absolute program path and configuration path. Throws
// InvalidArgument when either is not absolute or SystemdQuote refuses it.
std::string AgentServiceUnit(std::string_view program, std::string_view config_path);

}  // namespace dovretan
