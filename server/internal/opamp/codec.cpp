/*
 * Turns bytes from agents into protobuf messages and plain values, and server replies into frames.
 * A WebSocket frame goes through DecodeWSMessage, while a gzipped body is inflated under a size
 * limit and left for the caller to parse. From a parsed message the other helpers derive the
 * agent's identity, a refusal for overlong text, and the hash and single text of its
 * configuration. No function keeps state between calls.
 */
#include "server/internal/opamp/codec.h"

#include <zlib.h>

#include <algorithm>

#include "common/error.h"
#include "common/hash.h"
#include "common/strings.h"
#include "common/text_limits.h"

namespace dovretan::opamp {

// The string starts as one zero byte and AppendToString adds the encoding behind it, so an empty
// message still gives a one-byte frame.
std::string EncodeWSMessage(const pb::ServerToAgent& msg) {
  std::string out(1, '\0');
  msg.AppendToString(&out);
  return out;
}

void DecodeWSMessage(std::string_view frame, pb::AgentToServer& out) {
  // The header is a base-128 varint of at most 10 bytes.
  uint64_t header = 0;
  size_t i = 0;
  // Each byte gives its low 7 bits, lowest group first, and a clear top bit ends the header. So
  // 0x80 0x01 gives 0 + (1 << 7) = 128, while 0x80 0x00 is a two-byte form of 0 and passes.
  for (;; ++i) {
    // Checked before frame[i] is read, so an empty frame or one that ends on a continuation byte
    // throws here instead of reading past the end.
    if (i >= frame.size() || i >= 10) throw Error::InvalidArgument("opamp: truncated header");
    const auto b = static_cast<uint8_t>(frame[i]);
    header |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (header != 0) {
    throw Error::InvalidArgument("opamp: unsupported message header " + std::to_string(header));
  }
  // i is still the index of the last header byte, so the message starts at i + 1 and not at a
  // fixed offset. After a lone header byte the rest is empty, which parses as a message with no
  // fields set.
  const std::string_view data = frame.substr(i + 1);
  if (!out.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    throw Error::InvalidArgument("opamp: malformed AgentToServer");
  }
}

std::optional<std::string> InflateGzip(std::string_view body, size_t limit,
                                       const std::function<bool(size_t)>& reserve) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper; raw or zlib-wrapped data fails
  // as a bad body. Once this succeeds, each exit below has to call inflateEnd, or the inflate
  // state leaks.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Error::Internal("opamp: inflateInit2");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR lands here too: inflate returns it when it can neither consume nor produce, as
    // with an empty body or a stream cut off after its data came out.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw Error::InvalidArgument("opamp: bad gzip body");
    }
    const size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so out stays within limit. With limit 100, a first round that
    // produces 101 bytes returns nothing, while exactly 100 bytes pass.
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    if (reserve && out.size() + produced > out.capacity()) {
      // Grown as the string would grow itself, so the reservation covers what it allocates.
      out.reserve(std::min(limit, std::max(out.size() + produced, 2 * out.capacity())));
      if (!reserve(out.capacity())) {
        inflateEnd(&zs);
        throw Error::Unavailable("opamp: inflated bodies over their bound");
      }
    }
    out.append(buf, produced);
    // The input ran out with no output and no end of stream, for example when the body holds just
    // part of the gzip header.
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw Error::InvalidArgument("opamp: bad gzip body");  // truncated stream
    }
  }
  inflateEnd(&zs);
  return out;
}

// The zero bytes keep names and bodies apart: without them a file "ab" with body "c" and a file
// "a" with body "bc" would both hash "abc".
std::array<uint8_t, 32> ComputeConfigHash(const std::map<std::string, std::string>& files) {
  std::string input;
  for (const auto& [name, body] : files) {  // std::map orders names bytewise
    input.append(name).push_back('\0');
    input.append(body).push_back('\0');
  }
  return Sha256(input);
}

namespace {

// Protobuf map iteration order is unspecified. Copying into std::map gives ascending names, which
// ComputeConfigHash needs for a stable hash and RenderEffectiveConfig for its choice of the first
// file.
std::map<std::string, std::string> FilesOf(const pb::AgentConfigMap& map) {
  std::map<std::string, std::string> files;
  for (const auto& [name, file] : map.config_map()) files[name] = file.body();
  return files;
}

}  // namespace

std::string HashEffectiveConfig(const pb::AgentConfigMap& map) {
  if (map.config_map().empty()) return "";
  const auto hash = ComputeConfigHash(FilesOf(map));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

RenderedConfig RenderEffectiveConfig(const pb::AgentConfigMap& map) {
  RenderedConfig out;
  const auto files = FilesOf(map);
  if (files.empty()) return out;
  if (files.size() == 1) {
    out.text = files.begin()->second;
    if (!files.begin()->first.empty()) out.files = files;
    return out;
  }
  auto unnamed = files.find("");
  // files.begin() is the lowest name in byte order: a.yaml is chosen over b.yaml, whichever the
  // agent listed first.
  out.text = unnamed != files.end() ? unnamed->second : files.begin()->second;
  out.files = files;
  return out;
}

std::string NormalizeCollectorType(std::string_view name) {
  if (name == "otelcol" || name == "opentelemetry-collector") return "otelcol";
  if (name == "otelcol-contrib" || name == "opentelemetry-collector-contrib") {
    return "otelcol-contrib";
  }
  if (name == "alloy" || name == "grafana-alloy") return "alloy";
  return std::string(name);
}

AgentInfo ExtractAgentInfo(const pb::AgentDescription& desc) {
  // Only string values count; the last occurrence of a key wins.
  auto find = [](const auto& list, std::string_view key) {
    std::string value;
    for (const pb::KeyValue& kv : list) {
      if (kv.key() != key) continue;
      // A later match overwrites value even when it is not a string, so os.type "linux" followed
      // by an integer os.type ends as "".
      value =
          kv.value().value_case() == pb::AnyValue::kStringValue ? kv.value().string_value() : "";
    }
    return value;
  };
  AgentInfo info;
  info.Hostname = find(desc.non_identifying_attributes(), "host.name");
  info.CollectorType = NormalizeCollectorType(find(desc.identifying_attributes(), "service.name"));
  info.Version = find(desc.identifying_attributes(), "service.version");
  info.OSType = find(desc.non_identifying_attributes(), "os.type");
  info.OSArch = find(desc.non_identifying_attributes(), "host.arch");
  // The dash needs both parts: linux and amd64 give linux-amd64, linux alone gives linux, and
  // neither gives "".
  if (!info.OSType.empty() && !info.OSArch.empty()) {
    info.Platform = info.OSType + "-" + info.OSArch;
  } else {
    info.Platform = info.OSType.empty() ? info.OSArch : info.OSType;
  }
  return info;
}

// Later checks are skipped once why is set, so the first refusal found is the one returned. The
// collector type is measured after normalisation, in the form ExtractAgentInfo returns.
std::string OverlongText(const pb::AgentToServer& msg) {
  std::string why;
  if (msg.has_agent_description()) {
    const AgentInfo info = ExtractAgentInfo(msg.agent_description());
    why = FirstTooLong({{"host.name", info.Hostname, kMaxHostnameBytes},
                        {"service.name", info.CollectorType, kMaxShortTextBytes},
                        {"service.version", info.Version, kMaxShortTextBytes},
                        {"os.type", info.OSType, kMaxShortTextBytes},
                        {"host.arch", info.OSArch, kMaxShortTextBytes}});
  }
  if (why.empty() && msg.has_health()) {
    why = FirstTooLong({{"health.last_error", msg.health().last_error(), kMaxReportTextBytes},
                        {"health.status", msg.health().status(), kMaxShortTextBytes}});
  }
  if (why.empty() && msg.has_remote_config_status()) {
    why = FirstTooLong({{"remote_config_status.error_message",
                         msg.remote_config_status().error_message(), kMaxReportTextBytes}});
  }
  return why;
}

std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  // Matching the seven-character prefix guarantees that the substr below starts within the text.
  // "Bearer" alone has six characters and is refused.
  if (authorization.size() <= 6 || authorization.substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(TrimSpace(authorization.substr(kPrefix.size())));
}

}  // namespace dovretan::opamp
