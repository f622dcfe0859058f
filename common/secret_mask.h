// The masking of secret settings in a collector configuration text, shared by the server's
// configuration previews and the agent's `config show`.
#pragma once

#include <string>
#include <string_view>

namespace dovretan {

// What a masked secret value reads.
inline constexpr char kSecretMask[] = "••••••••";

// Masks the values of secret settings (password, token, api_key, api_token, secret,
// client_secret, bearer_token, ...) in a generated configuration text, YAML ("key: value") or
// Alloy ("key = value"); values that refer to an environment variable are kept. Pure.
std::string MaskSecretSettings(std::string_view config);

}  // namespace dovretan
