// The two shell installers the server renders for itself (install.sh for the agent,
// install-opamp.sh for an OpAMP-managed collector), the OpAMP supervisor configuration, and the
// rules for the values rendered into them.
//
// Templates are printf-style: each "%s" takes the next value, "%%" stands for "%". Every value
// rendered into a script is a single-quoted shell word ("'" written "'\''"), so no value can
// end its quote or run a command, and the scripts check their own options before they use them
// (token, environment, versions, endpoints). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovretan::api::handlers {

// Substitutes values for the "%s" places of tmpl in order ("%%" gives "%"), inserted as given.
// Throws std::logic_error when the counts differ (a template fault).
std::string RenderPrintf(std::string_view tmpl, const std::vector<std::string>& values);

// text as one single-quoted POSIX shell word.
std::string ShellQuote(std::string_view text);

// text as the inside of a YAML double-quoted scalar ("\" and """ escaped, control characters as
// \xNN).
std::string YAMLDoubleQuoted(std::string_view text);

// "host[:port]": a DNS name or IPv4 address (letters, digits, ".", "-", "_", labels of 1 to 63
// characters, at most 253 in all) or a bracketed IPv6 address, then optionally ":" and a port
// of 1 to 65535.
bool ValidHostPort(std::string_view text);
// An enrollment token: exactly 64 lowercase hexadecimal characters.
bool ValidEnrollmentToken(std::string_view text);
// A release version: a letter or digit, then up to 63 letters, digits, ".", "+" or "-".
bool ValidReleaseVersion(std::string_view text);
// An environment name: the tag pattern (1 to 63 letters, digits, ".", "_" or "-", beginning and
// ending with a letter or digit).
bool ValidEnvironment(std::string_view text);

// The OpAMP endpoint forms of a server URL: "http://" -> "ws://" (first occurrence), then
// "https://" -> "wss://", then "/v1/opamp" appended; the HTTP form drops every trailing "/"
// before appending "/v1/opamp".
std::string OpAMPWebSocketEndpoint(std::string_view server_url);
std::string OpAMPHTTPEndpoint(std::string_view server_url);

// The supervisor configuration for an endpoint, token and environment (YAML-quoted).
std::string RenderSupervisorConfig(std::string_view endpoint, std::string_view token,
                                   std::string_view environment);

// The agent installer for a server URL and the configured gRPC address (may be empty).
std::string RenderAgentInstaller(std::string_view server_url, std::string_view grpc_url);

// The OpAMP installer for a server URL (default collector and supervisor versions from the
// supported bundles).
std::string RenderOpAMPInstaller(std::string_view server_url);

// The supervisor's systemd unit, written by the OpAMP installer.
extern const std::string_view kSupervisorServiceUnit;

}  // namespace dovretan::api::handlers
