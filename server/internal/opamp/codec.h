// The OpAMP wire forms and the pure helpers of the OpAMP server: WebSocket message framing
// (a varint header, which must be 0, before the protobuf message), gzip request bodies with a
// size bound, the OpAMP configuration hash, and the readers of agent descriptions and effective
// configurations.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/proto/opamp.pb.h"

namespace dovretan::opamp {

namespace pb = ::opamp::proto::v1;

// Bound of a decoded message: an inflated HTTP body or a WebSocket message.
inline constexpr size_t kMaxMessageBytes = 16u << 20;
// Length of an instance UID.
inline constexpr size_t kInstanceUidBytes = 16;

// The WebSocket form of a server message: the header byte 0x00, then the protobuf encoding.
std::string EncodeWSMessage(const pb::ServerToAgent& msg);

// Reads a WebSocket message into out. Throws InvalidArgument for a header other than 0 ("opamp:
// unsupported message header N"), a truncated header or an unreadable protobuf ("opamp: malformed
// AgentToServer").
void DecodeWSMessage(std::string_view frame, pb::AgentToServer& out);

// Inflates a gzip body. Returns nothing as soon as the inflated bytes pass limit (memory stays
// bounded by limit whatever the compression ratio); throws InvalidArgument ("opamp: bad gzip
// body") for a damaged or truncated stream. When given, reserve is asked for the capacity the
// output is about to grow to before it grows; a false answer ends the inflation with
// Unavailable ("opamp: inflated bodies over their bound").
std::optional<std::string> InflateGzip(std::string_view body, size_t limit,
                                       const std::function<bool(size_t)>& reserve = {});

// The OpAMP configuration hash: SHA-256 over, for each file in ascending byte order of the names,
// the name, a zero byte, the body and a zero byte.
std::array<uint8_t, 32> ComputeConfigHash(const std::map<std::string, std::string>& files);

// The same over an agent's configuration map as 64 lowercase hexadecimal characters; an empty map
// gives "".
std::string HashEffectiveConfig(const pb::AgentConfigMap& map);

// The single configuration text and the file map of an effective configuration: no files gives
// ("", none); one file named "" gives (its body, none); one named file gives (its body, {it});
// several give (the body of "" when present, else of the first name, all files).
struct RenderedConfig {
  std::string text;
  std::optional<std::map<std::string, std::string>> files;
};
RenderedConfig RenderEffectiveConfig(const pb::AgentConfigMap& map);

// What an agent description tells about the collector.
struct AgentInfo {
  std::string Hostname;       // non-identifying "host.name"
  std::string CollectorType;  // identifying "service.name", normalised
  std::string Version;        // identifying "service.version"
  std::string Platform;       // OSType-OSArch, or whichever is present
  std::string OSType;         // non-identifying "os.type"
  std::string OSArch;         // non-identifying "host.arch"
};
AgentInfo ExtractAgentInfo(const pb::AgentDescription& desc);

// The refusal of a message whose reported text passes what the server keeps (the description's
// host name, type, version and platform parts; health and configuration-status messages),
// naming the attribute or field ("host.name is longer than 253 bytes"); "" when none does.
std::string OverlongText(const pb::AgentToServer& msg);

// "otelcol"/"opentelemetry-collector" -> "otelcol"; the "-contrib" forms -> "otelcol-contrib";
// "alloy" and "grafana-alloy" -> "alloy"; anything else unchanged.
std::string NormalizeCollectorType(std::string_view service_name);

// The bearer credential of an Authorization header value: the text after "Bearer " (that exact
// case) with surrounding white space trimmed; "" when the value is not longer than 6 characters
// or has another scheme.
std::string BearerToken(std::string_view authorization);

}  // namespace dovretan::opamp
