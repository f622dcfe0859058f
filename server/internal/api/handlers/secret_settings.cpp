/*
 * Hides credentials in settings trees on the way out and puts them back on the way in. Both
 * directions walk maps and lists recursively and use the same key check, so a mask written by one
 * is recognised by the other.
 */
#include "server/internal/api/handlers/secret_settings.h"

#include <set>
#include <string>

namespace dovretan::api::handlers {
namespace {

template <class J>
J Mask(const J& v) {
  if (v.is_array()) {
    J out = J::array();
    for (const auto& item : v) out.push_back(Mask(item));
    return out;
  }
  if (!v.is_object()) return v;
  J out = J::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const J& item = it.value();
    const bool set = !item.is_null() &&
                     !(item.is_string() && item.template get_ref<const std::string&>().empty());
    // A list under a secret key becomes a single mask. An object there is walked instead, and its
    // inner keys are judged on their own.
    out[it.key()] =
        IsSecretSettingKey(it.key()) && set && !item.is_object() ? J(kMaskedSecret) : Mask(item);
  }
  return out;
}

}  // namespace

bool IsSecretSettingKey(std::string_view key) {
  // Matches whole keys in exact case: "token" is found, "Token" is not. std::less<> allows the
  // lookup without building a string.
  static const std::set<std::string, std::less<>> kSecret = {
      "password",   "api_key",      "apikey", "token",         "api_token",  "access_token",
      "auth_token", "bearer_token", "secret", "client_secret", "secret_key", "private_key"};
  return kSecret.count(key) != 0;
}

nlohmann::ordered_json MaskSecretValues(const nlohmann::ordered_json& v) { return Mask(v); }
nlohmann::json MaskSecretValues(const nlohmann::json& v) { return Mask(v); }

void RestoreMaskedSecrets(gitops::Value& incoming, const gitops::Value* stored) {
  if (stored == nullptr) return;
  if (incoming.IsList() && stored->IsList()) {
    // Lists sent back as they were shown: item by item, while both have one.
    gitops::Value::List& items = *incoming.AsList();
    const gitops::Value::List& old = *stored->AsList();
    for (size_t i = 0; i < items.size() && i < old.size(); ++i) {
      RestoreMaskedSecrets(items[i], &old[i]);
    }
    return;
  }
  if (!incoming.IsMap() || !stored->IsMap()) return;
  for (auto& [k, item] : *incoming.AsMap()) {
    const gitops::Value* old = stored->Find(k);
    if (old == nullptr) continue;
    const std::string* text = item.AsString();
    if (IsSecretSettingKey(k) && text != nullptr && *text == kMaskedSecret) {
      // Copies the stored value whatever its type, so a list shown as one mask comes back whole.
      item = *old;
    } else {
      RestoreMaskedSecrets(item, old);
    }
  }
}

}  // namespace dovretan::api::handlers
