// Names of settings that hold credentials, and the sealing label of a notification channel's
// config secrets.
#pragma once

#include <string_view>

namespace dovretan::store {

// A notification channel's config `url` and its members with secret names (see SecretSealer).
inline constexpr std::string_view kNotificationConfigLabel = "dovretan notification config";

// Whether a setting of that name holds a credential (password, token, api_key, secret, ...),
// compared without regard to ASCII case. Such settings are sealed at rest and masked in answers.
bool IsSecretSettingName(std::string_view name);

}  // namespace dovretan::store
