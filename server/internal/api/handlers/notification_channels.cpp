/*
 * Serves the list, create, read, update, delete and test operations for notification channels, and
 * keeps their secrets out of the answers. A channel leaves through ChannelJSON, which masks its
 * config; a client may send that masked config back, and the update puts the stored secrets in
 * place of the masks before it checks and saves. Masking and restoring must therefore follow the
 * same rules: a change to MaskedChannelConfig needs its counterpart in RestoreMaskedChannelConfig,
 * or a mask would be saved as the secret. The test operation works on the stored, unmasked config.
 */
#include "server/internal/api/handlers/notification_channels.h"

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "server/internal/alerting/webhook.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/handlers/collectors.h"
#include "server/internal/netsec/guarded_client.h"
#include "server/internal/netsec/netsec.h"
#include "server/internal/store/secret_names.h"

namespace dovretan::api::handlers {
namespace {

// An absent config stays null and an absent enabled stays empty, which lets the create operation
// answer "config is required" for the one and take true for the other.
struct ChannelCreateBody {
  std::string name;
  std::string type;
  models::Map config;
  std::optional<bool> enabled;
};
// Optional members tell "absent" from a given value: the update overwrites just what was sent, so
// {"enabled": false} disables a channel and leaves its name, type and config alone.
struct ChannelUpdateBody {
  std::optional<std::string> name;
  std::optional<std::string> type;
  models::Map config;  // null while absent
  std::optional<bool> enabled;
};
struct ChannelCreateInput {
  ChannelCreateBody body;
};
struct ChannelIdInput {
  std::string id;
};
struct ChannelUpdateInput {
  std::string id;
  ChannelUpdateBody body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A specialization has to be declared in the template's own namespace and before the first use
// that would instantiate it, so the handlers namespace is closed above and opened again below. The
// body types sit in an unnamed namespace but can still be named from here, within the same source
// file.
template <>
struct Schema<api::handlers::ChannelCreateBody> {
  using R = api::handlers::ChannelCreateBody;
  static constexpr std::string_view kName = "NotifChannelCreateBody";
  static constexpr auto kFields = std::make_tuple(
      F("name", &R::name), F("type", &R::type), F("config", &R::config), F("enabled", &R::enabled));
};
template <>
struct Schema<api::handlers::ChannelUpdateBody> {
  using R = api::handlers::ChannelUpdateBody;
  static constexpr std::string_view kName = "NotifChannelUpdateBody";
  static constexpr auto kFields =
      std::make_tuple(F("name", &R::name), F("type", &R::type), F("config", &R::config, kOmitEmpty),
                      F("enabled", &R::enabled));
};
}  // namespace dovretan::models

namespace dovretan::api {
// Binds the "{id}" part of the path to the input's id; the name given here must match the one in
// the route.
template <>
struct InputParams<handlers::ChannelIdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::ChannelIdInput::id));
};
template <>
struct InputParams<handlers::ChannelUpdateInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("id", &handlers::ChannelUpdateInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

const std::vector<std::string> kTags{"Notification Channels"};

// Keeps the part of the URL that RedactedURL gives and puts the mask where the rest was. When
// nothing can be kept the result is the mask alone. The result must depend on the URL only,
// because RestoreMaskedChannelConfig computes it again to recognise an unchanged URL.
std::string MaskedURL(const std::string& url) {
  const std::string base = netsec::RedactedURL(url);
  return base.empty() ? std::string(kMaskedSecret) : base + "/" + kMaskedSecret;
}

// An empty text counts as not set and is shown as it is, so a client can tell a missing secret
// from a hidden one.
bool IsSetText(const models::Map& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// v with the set texts of secret-named members (at any depth) masked.
models::Map MaskSecretMembers(const models::Map& v) {
  if (v.is_array()) {
    models::Map out = models::Map::array();
    for (const auto& item : v) out.push_back(MaskSecretMembers(item));
    return out;
  }
  if (!v.is_object()) return v;
  models::Map out = models::Map::object();
  for (const auto& [k, item] : v.items()) {
    // The name decides first. A secret-named member that is not a set text, such as an object, is
    // not replaced whole but searched for further secret names.
    out[k] = store::IsSecretSettingName(k) && IsSetText(item) ? models::Map(kMaskedSecret)
                                                              : MaskSecretMembers(item);
  }
  return out;
}

// Puts stored secret-named texts back where incoming holds the mask, at any depth (list items
// by position).
void RestoreSecretMembers(models::Map& incoming, const models::Map& stored) {
  if (incoming.is_array() && stored.is_array()) {
    // Stops at the end of the shorter list: with three incoming items and two stored, the third
    // has no counterpart and stays as sent.
    for (size_t i = 0; i < incoming.size() && i < stored.size(); ++i) {
      RestoreSecretMembers(incoming[i], stored[i]);
    }
    return;
  }
  if (!incoming.is_object() || !stored.is_object()) return;
  for (auto& [k, item] : incoming.items()) {
    auto old = stored.find(k);
    // A member that is new in this request has nothing to restore and is kept as sent.
    if (old == stored.end()) continue;
    // Only the exact mask stands for "unchanged". Any other text, an empty one included, is a new
    // value and replaces the stored one.
    if (store::IsSecretSettingName(k) && item == kMaskedSecret && old->is_string()) {
      item = *old;
    } else {
      RestoreSecretMembers(item, *old);
    }
  }
}

// A header name or value holding CR, LF or NUL would split or end the request's header block.
bool BreaksHeaderBlock(std::string_view s) {
  // The length is given because a view made from the plain literal would end at the NUL and search
  // for CR and LF alone.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses config "headers" whose names or text values hold CR, LF or NUL.
void CheckHeaders(const models::Map& config) {
  if (!config.is_object()) return;
  auto headers = config.find("headers");
  if (headers == config.end() || !headers->is_object()) return;
  for (const auto& [name, value] : headers->items()) {
    // The type is tested before get_ref, which throws when the value is not a text.
    if (BreaksHeaderBlock(name) ||
        (value.is_string() && BreaksHeaderBlock(value.get_ref<const std::string&>()))) {
      throw Error400("config.headers: header names and values may not hold CR, LF or NUL");
    }
  }
}

// The webhook URL of config when it is a non-empty text.
std::optional<std::string> WebhookURL(const models::Map& config) {
  // Gives no value for a missing, empty or non-text "url" alike; each caller decides whether that
  // is an error.
  if (!config.is_object()) return std::nullopt;
  auto url = config.find("url");
  if (url == config.end() || !IsSetText(*url)) return std::nullopt;
  return url->get<std::string>();
}

// Turns the validator's exception into a 400 that carries its reason, so the client sees why the
// URL was refused.
void CheckWebhookURL(const std::string& url) {
  try {
    netsec::ValidateOutboundURL(url);
  } catch (const std::exception& e) {
    throw Error400(std::string("invalid webhook url: ") + e.what());
  }
}

// The encoded record first holds the raw config, and the next step overwrites it. The list,
// create, read and update operations all answer through here; a channel encoded directly would
// show its secrets.
OrderedJson ChannelJSON(const models::NotificationChannel& c) {
  OrderedJson out = models::codec::Encode<OrderedJson>(c);
  out["config"] = MaskedChannelConfig(c.config);
  return out;
}

// Gives the by-id operations one common first step: an unknown id ends the request as 404 and
// another store failure as 500 with its text as detail.
models::NotificationChannel Read(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return ds.NotificationChannels().Get(ctx, id);
  } catch (const Error& e) {
    // Errors thrown inside this handler are not caught by the std::exception handler below it, so
    // the 404 leaves the function as it is.
    if (e.IsNotFound()) throw Error404("Notification channel not found");
    throw Error500("Failed to read channel", {e.what()});
  } catch (const std::exception& e) {
    throw Error500("Failed to read channel", {e.what()});
  }
}

// The test notification: eleven members in key order.
std::string TestPayload(const Time& now) {
  // nlohmann::json sorts its members by name, so the text begins with alertId, collectorName and
  // currentValue whatever the order here. The time goes through whole Unix seconds, which drops
  // any fraction from firedAt.
  nlohmann::json p = {{"alertId", "test"},
                      {"ruleName", "Test Alert"},
                      {"collectorName", "test-collector"},
                      {"metric", "throughput"},
                      {"severity", "info"},
                      {"status", "firing"},
                      {"currentValue", 0},
                      {"threshold", 100},
                      {"message", "This is a test notification from Dovretan"},
                      {"firedAt", Time::FromUnix(now.Unix()).RFC3339()},
                      {"test", true}};
  return p.dump();
}

}  // namespace

// The "url" and "headers" rules hold for the top level only; members further down are judged by
// their names alone. A config that is no object is returned unchanged.
models::Map MaskedChannelConfig(const models::Map& config) {
  if (!config.is_object()) return config;
  models::Map out = models::Map::object();
  for (const auto& [k, v] : config.items()) {
    if (k == "url" && IsSetText(v)) {
      out[k] = MaskedURL(v.get<std::string>());
    } else if (k == "headers" && v.is_object()) {
      models::Map headers = models::Map::object();
      for (const auto& [name, value] : v.items()) {
        // Header values are masked whatever the header is called, since a credential can sit under
        // any name. The names stay readable, and the update uses them to find the stored values.
        headers[name] = IsSetText(value) ? models::Map(kMaskedSecret) : value;
      }
      out[k] = std::move(headers);
    } else {
      out[k] = store::IsSecretSettingName(k) && IsSetText(v) ? models::Map(kMaskedSecret)
                                                             : MaskSecretMembers(v);
    }
  }
  return out;
}

// Walks the incoming members only, so the result has exactly the members the client sent: a stored
// member that was left out is not brought back.
models::Map RestoreMaskedChannelConfig(models::Map incoming, const models::Map& stored) {
  if (!incoming.is_object() || !stored.is_object()) return incoming;
  for (auto& [k, v] : incoming.items()) {
    auto old = stored.find(k);
    if (old == stored.end()) continue;
    if (k == "url") {
      // The stored URL is masked again and compared with what came in. If they are equal, the
      // client returned what it was shown and the full URL goes back in; any other text is taken
      // as a new URL.
      if (old->is_string() && IsSetText(*old) && v == MaskedURL(old->get<std::string>())) {
        v = *old;
      }
    } else if (k == "headers" && v.is_object() && old->is_object()) {
      for (auto& [name, value] : v.items()) {
        auto was = old->find(name);
        // Mirrors the masking of headers: the value alone decides, with no test for a secret name.
        // A masked header without a stored counterpart is left as sent.
        if (value == kMaskedSecret && was != old->end() && was->is_string()) value = *was;
      }
    } else if (store::IsSecretSettingName(k) && v == kMaskedSecret && old->is_string()) {
      v = *old;
    } else {
      // Other members may hold secrets further down, which MaskSecretMembers has masked; this is
      // the matching way back.
      RestoreSecretMembers(v, *old);
    }
  }
  return incoming;
}

// The store is kept by reference and must outlive the handler; the options are taken over by
// value.
NotificationChannelsHandler::NotificationChannelsHandler(store::DataStore& ds, Options options)
    : ds_(ds), options_(std::move(options)) {}

void NotificationChannelsHandler::RegisterOperations(RestAPI& api) {
  // The operations copy the clock but capture this, so the handler must outlive the API they are
  // registered with. A clock set in the options replaces the system one and fixes the times in
  // records and test payloads.
  auto clock = options_.clock ? options_.clock : SystemClock::Default();

  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/",
                                  .operation_id = "list-notification-channels",
                                  .summary = "List notification channels",
                                  .tags = kTags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   std::vector<models::NotificationChannel> channels;
                                   try {
                                     channels = ds_.NotificationChannels().List(req.ctx);
                                   } catch (const std::exception& e) {
                                     throw Error500("Failed to list channels", {e.what()});
                                   }
                                   OrderedJson list = OrderedJson::array();
                                   for (const auto& c : channels) list.push_back(ChannelJSON(c));
                                   OrderedJson out = Ok(std::move(list));
                                   out["count"] = channels.size();
                                   return out;
                                 });

  Register<ChannelCreateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-notification-channel",
       .summary = "Create a notification channel (webhook or email)",
       .tags = kTags,
       .status = 201},
      [this, clock](Request& req, ChannelCreateInput& in) -> OrderedJson {
        const ChannelCreateBody& b = in.body;
        if (b.name.empty()) throw Error400("name is required");
        if (b.type != "webhook" && b.type != "email") {
          throw Error400("type must be 'webhook' or 'email'");
        }
        // Null is tested before the object check, so a missing config and one of the wrong type
        // get different messages.
        if (b.config.is_null()) throw Error400("config is required");
        if (!b.config.is_object()) throw Error400("config must be an object");
        // Only webhook channels need a URL. An email channel is stored without a look at its
        // config beyond the header check below.
        if (b.type == "webhook") {
          std::optional<std::string> url = WebhookURL(b.config);
          if (!url) throw Error400("config.url is required for webhook channels");
          CheckWebhookURL(*url);
        }
        CheckHeaders(b.config);
        // One reading of the clock serves both times, so a new channel has equal createdAt and
        // updatedAt.
        const Time now = clock->Now();
        models::NotificationChannel c{.id = ObjectID::New(),
                                      .name = b.name,
                                      .type = b.type,
                                      .config = b.config,
                                      .enabled = b.enabled.value_or(true),
                                      .createdAt = now,
                                      .updatedAt = now};
        try {
          ds_.NotificationChannels().Create(req.ctx, c);
        } catch (const std::exception&) {
          throw Error500("Failed to create channel");
        }
        // Answers the record just built, masked, so even its creator does not get the secrets
        // back.
        return Ok(ChannelJSON(c));
      });

  Register<ChannelIdInput, OrderedJson>(api,
                                        {.method = http::verb::get,
                                         .path = "/{id}",
                                         .operation_id = "get-notification-channel",
                                         .summary = "Get a notification channel by id",
                                         .tags = kTags},
                                        [this](Request& req, ChannelIdInput& in) -> OrderedJson {
                                          return Ok(ChannelJSON(Read(ds_, req.ctx, in.id)));
                                        });

  Register<ChannelUpdateInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = "/{id}",
       .operation_id = "update-notification-channel",
       .summary = "Update a notification channel (absent fields preserve existing values)",
       .tags = kTags},
      [this, clock](Request& req, ChannelUpdateInput& in) -> OrderedJson {
        // The update works on the stored record: the sent fields are laid over it, the merged
        // result is checked, and the whole record is saved.
        models::NotificationChannel c = Read(ds_, req.ctx, in.id);
        ChannelUpdateBody& b = in.body;
        if (b.name) c.name = *b.name;
        if (b.type) c.type = *b.type;
        if (!b.config.is_null()) {
          if (!b.config.is_object()) throw Error400("config must be an object");
          // The config is replaced, not merged. If the stored one has "url" and "headers" and the
          // request sends only "url", the headers are gone afterwards. Secrets are restored before
          // the checks below, which would otherwise see masks in place of the real values.
          c.config = RestoreMaskedChannelConfig(std::move(b.config), c.config);
        }
        if (b.enabled) c.enabled = *b.enabled;
        CheckHeaders(c.config);
        if (c.type == "webhook") {
          // Tests the merged record and not the request, so a change of type alone, from email to
          // webhook, also has the URL already stored checked.
          if (std::optional<std::string> url = WebhookURL(c.config)) CheckWebhookURL(*url);
        }
        c.updatedAt = clock->Now();
        try {
          ds_.NotificationChannels().Update(req.ctx, c);
        } catch (const std::exception&) {
          throw Error500("Failed to update channel");
        }
        return Ok(ChannelJSON(c));
      });

  Register<ChannelIdInput, OrderedJson>(api,
                                        {.method = http::verb::delete_,
                                         .path = "/{id}",
                                         .operation_id = "delete-notification-channel",
                                         .summary = "Delete a notification channel",
                                         .tags = kTags},
                                        [this](Request& req, ChannelIdInput& in) -> OrderedJson {
                                          // The record itself is not needed; the call is made for
                                          // its 404, before anything is deleted.
                                          Read(ds_, req.ctx, in.id);  // an unknown id is 404
                                          try {
                                            ds_.NotificationChannels().Delete(req.ctx, in.id);
                                          } catch (const std::exception& e) {
                                            throw Error500("Failed to delete channel", {e.what()});
                                          }
                                          // Put together by hand because there is no record left
                                          // to show, just the id.
                                          OrderedJson out;
                                          out["success"] = true;
                                          out["deleted"] = true;
                                          out["id"] = in.id;
                                          return out;
                                        });

  Register<ChannelIdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/{id}/test",
       .operation_id = "test-notification-channel",
       .summary = "Send a test notification through a channel (webhook → POSTs a sample payload)",
       .tags = kTags},
      [this, clock](Request& req, ChannelIdInput& in) -> OrderedJson {
        models::NotificationChannel c = Read(ds_, req.ctx, in.id);
        if (c.type != "webhook") throw Error400("Test not supported for channel type: " + c.type);
        std::optional<alerting::WebhookTarget> target = alerting::WebhookTargetOf(c.config);
        if (!target) throw Error400("Channel has no webhook URL configured");
        // Gathers the reason from either the URL check or the delivery, so both end in the same
        // 502 with one prefix.
        std::string failure;
        try {
          // The stored URL is checked again right before use. A refusal here is reported as a
          // failed delivery, not as the 400 of CheckWebhookURL, because the request itself was in
          // order.
          netsec::ValidateOutboundURL(target->url);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (failure.empty()) {
          const netsec::GuardedClient client(options_.test_timeout);
          // Makes a single attempt, bounded by the client's test_timeout, and the caller waits for
          // its outcome. The target comes from the stored config, so the real URL is used and not
          // its mask.
          std::optional<alerting::AttemptFailure> f =
              alerting::SendWebhookOnce(client, *target, TestPayload(clock->Now()), req.ctx);
          if (f) {
            // Marks failures that came before anything was sent. With the text "bad header" the
            // client reads "Webhook delivery failed: create request: bad header".
            failure = f->kind == alerting::AttemptFailure::Kind::kCreate
                          ? "create request: " + f->text
                          : f->text;
          }
        }
        if (!failure.empty()) throw NewError(502, "Webhook delivery failed: " + failure);
        OrderedJson out;
        out["success"] = true;
        out["status"] = "delivered";
        out["channel"] = c.name;
        return out;
      });
}

}  // namespace dovretan::api::handlers
