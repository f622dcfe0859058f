// Secret settings in the answers that show activation settings (configOverrides of source and
// destination activations, of collectors and of groups).
//
// A setting is secret by its key (password, api_key, token, api_token, secret, client_secret,
// bearer_token, private_key and the like, at any depth). Answers show a secret that is set as
// kMaskedSecret; the files keep the value, and the configuration delivered to collectors carries
// it. An update that sends the mask back unchanged keeps the stored value, so a form filled from
// an answer can be saved as it is. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "server/internal/gitops/yaml_value.h"

namespace dovretan::api::handlers {

// The value that replaces a secret setting in answers and configuration previews.
inline constexpr char kMaskedSecret[] = "••••••••";

// True when a setting named key holds a credential.
bool IsSecretSettingKey(std::string_view key);

// v with every secret setting that is set (not null, not "", not an object) replaced by the
// mask, at any depth of objects and lists; other values as they are, in their order.
nlohmann::ordered_json MaskSecretValues(const nlohmann::ordered_json& v);
nlohmann::json MaskSecretValues(const nlohmann::json& v);

// Where incoming (the settings an update sends) holds the mask under a secret key, puts back the
// value stored under the same key path (stored may be null: nothing to restore). A mask without
// a stored value stays as sent.
void RestoreMaskedSecrets(gitops::Value& incoming, const gitops::Value* stored);

}  // namespace dovretan::api::handlers
