// The agent build's identity: three texts fixed when the program is built.
#pragma once

#include <string>

namespace dovretan::agent::version {

// The release version, for example "1.21.0"; sent at registration.
extern const char* const Version;
// The source revision, for example "7c1655c".
extern const char* const Commit;
// The build time in RFC 3339 UTC, for example "2026-05-05T17:22:11Z".
extern const char* const BuildDate;

// "pelistrand-agent <Version> (commit: <Commit>, built: <BuildDate>)".
std::string Line();

}  // namespace dovretan::agent::version
