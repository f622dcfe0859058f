// The secret texts of a notification channel's config, for the stores that seal them at rest:
// every header value (label kNotificationHeadersLabel), the url and every text member with a
// secret name (IsSecretSettingName) at any depth outside "headers" (label
// kNotificationConfigLabel). Other members are left as they are.
#pragma once

#include <string>
#include <string_view>

#include "server/internal/models/models.h"
#include "server/internal/store/secret_names.h"
#include "server/internal/store/secrets.h"

namespace dovretan::store {

namespace channel_secrets_detail {
template <class Fn>
void SecretMembers(models::Map& v, Fn& fn) {
  if (v.is_array()) {
    for (auto& item : v) SecretMembers(item, fn);
  } else if (v.is_object()) {
    for (auto& [name, item] : v.items()) {
      if (item.is_string() && IsSecretSettingName(name)) {
        item = fn(kNotificationConfigLabel, item.template get_ref<const std::string&>());
      } else {
        SecretMembers(item, fn);
      }
    }
  }
}
}  // namespace channel_secrets_detail

// Replaces every secret text of c's config by fn(label, text).
template <class Fn>
void ForEachChannelSecret(models::NotificationChannel& c, Fn fn) {
  if (!c.config.is_object()) return;
  for (auto& [name, value] : c.config.items()) {
    if (name == "headers" && value.is_object()) {
      for (auto& [header, text] : value.items()) {
        if (text.is_string()) {
          text = fn(kNotificationHeadersLabel, text.template get_ref<const std::string&>());
        }
      }
    } else if (value.is_string() && (name == "url" || IsSecretSettingName(name))) {
      value = fn(kNotificationConfigLabel, value.template get_ref<const std::string&>());
    } else {
      channel_secrets_detail::SecretMembers(value, fn);
    }
  }
}

// A copy of channel with its secrets sealed (unchanged without a sealer).
inline models::NotificationChannel SealChannel(const models::NotificationChannel& channel,
                                               const SecretSealer* sealer) {
  models::NotificationChannel out = channel;
  if (sealer) {
    ForEachChannelSecret(
        out, [&](std::string_view label, const std::string& v) { return sealer->Seal(label, v); });
  }
  return out;
}

// Opens the sealed secrets of c in place; throws Error(kFailedPrecondition) when one cannot be
// opened (altered, or sealed under another key).
inline void OpenChannel(models::NotificationChannel& c, const SecretSealer* sealer) {
  if (!sealer) return;
  try {
    ForEachChannelSecret(
        c, [&](std::string_view label, const std::string& v) { return sealer->Open(label, v); });
  } catch (const Error& e) {
    throw e.Wrap("reading notification channel " + c.id.Hex());
  }
}

}  // namespace dovretan::store
