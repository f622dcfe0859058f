// Notification channels: where alert notifications are sent. Six REST operations, mounted at
// "/api/v1/notifications/channels" behind the "settings" permission (tag
// "Notification Channels"): list, create, get, update (absent members keep their values),
// delete, and a test send through a webhook channel.
//
// Two channel types exist: "webhook", which the webhook dispatcher delivers to, and "email",
// which is stored and listed but never sent to. Webhook URLs pass the outbound-address guard
// (netsec) when stored and when tested.
//
// Secrets never leave in answers: a channel's `config.url` is shown as
// "scheme://host[:port]/••••••••", its header values and every setting with a secret name
// (store::IsSecretSettingName, at any depth) as "••••••••". An update that sends a mask back
// unchanged keeps the stored value. The store keeps the same values sealed. Header names and
// values holding CR, LF or NUL are refused when saved.
//
// Store failures are errors (500), never empty success; an unknown id is 404 "Notification
// channel not found" (a delete too). The test send blocks its request for up to the test
// timeout. No state besides what is fixed at construction; thread-safe.
#pragma once

#include <chrono>
#include <memory>

#include "common/clock.h"
#include "server/internal/api/rest.h"
#include "server/internal/models/codec.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// The config as answers show it: URL, header values and secret-named settings masked.
models::Map MaskedChannelConfig(const models::Map& config);

// incoming with every mask that MaskedChannelConfig(stored) would show in its place replaced by
// the stored value.
models::Map RestoreMaskedChannelConfig(models::Map incoming, const models::Map& stored);

class NotificationChannelsHandler {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock;  // the system clock when null
    std::chrono::milliseconds test_timeout = std::chrono::seconds(10);  // one test exchange
  };
  NotificationChannelsHandler(store::DataStore& ds, Options options);

  // list-notification-channels, create-notification-channel (both at "/"),
  // get-, update-, delete-notification-channel ("/{id}") and test-notification-channel
  // ("/{id}/test").
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
  const Options options_;
};

}  // namespace dovretan::api::handlers
