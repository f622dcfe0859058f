// Webhook requests of the alert notifications: the payload of a notification, the settings a
// webhook channel keeps in its config, and one delivery attempt through the guarded client.
//
// Everything here is a pure function of its arguments except SendWebhookOnce, which sends; all
// of it is thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "server/internal/models/codec.h"
#include "server/internal/models/identity.h"
#include "server/internal/netsec/guarded_client.h"

namespace dovretan::alerting {

// Where and how a webhook channel is called, read from its config object.
struct WebhookTarget {
  std::string url;              // the non-empty text `url`
  std::string method = "POST";  // `method` when it is a non-empty text
  // Every text member of the object `headers`, the name in canonical form ("x-api-key" becomes
  // "X-Api-Key"); of two names with one canonical form the later (in key order) wins. Other
  // members, and a `headers` that is not an object, are ignored.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The target of a channel's config, or nullopt when it has no non-empty text `url`.
std::optional<WebhookTarget> WebhookTargetOf(const models::Map& config);

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the others lower case. A name holding a character that is not allowed in header names is
// returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// The marker that opens a payload's `text`: ":white_check_mark:" when status is exactly
// "resolved", else ":rotating_light:" when severity is exactly "critical", else ":warning:".
std::string SummaryMarker(std::string_view severity, std::string_view status);

// The JSON object a notification is delivered as: alertId, collectorId, collectorName,
// currentValue, firedAt, message, metric, resolvedAt (null when unset), ruleName, severity,
// status, text ("<marker> *<status>* — <message>"), threshold; members in that order.
nlohmann::ordered_json NotificationPayload(const models::AlertNotification& n);

// Why one attempt failed.
struct AttemptFailure {
  enum class Kind {
    kCreate,     // the request cannot be built (an invalid method or header); retrying is useless
    kTransport,  // the exchange failed (refused address, time-out, connection failure)
    kStatus,     // the receiver answered a status outside 200..299
  };
  Kind kind;
  std::string text;  // the cause; for kStatus "webhook returned <status>"
};

// The request of one attempt: Content-Type "application/json", then the target's headers (a
// configured Content-Type replaces it), which a redirect to another host drops.
netsec::Request WebhookRequest(const WebhookTarget& target, std::string body);

// Sends body to target once with client. Returns nullopt when the receiver answered 200..299
// (the answer's body is not looked at), otherwise why not. Texts name the URL by scheme, host
// and port only. Never throws for a failed exchange.
std::optional<AttemptFailure> SendWebhookOnce(const netsec::GuardedClient& client,
                                              const WebhookTarget& target, const std::string& body,
                                              const Context& ctx = Context::Background());

}  // namespace dovretan::alerting
