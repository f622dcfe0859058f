/*
 * Turns a channel's config and a notification into a webhook request and sends it once.
 * WebhookTargetOf reads the config, NotificationPayload builds the JSON, and SendWebhookOnce
 * passes the serialized body through WebhookRequest to the client. Failures come back as values,
 * sorted by whether another attempt could help.
 */
#include "server/internal/alerting/webhook.h"

#include <cstring>

#include "common/ascii.h"
#include "common/error.h"

namespace dovretan::alerting {
namespace {

bool IsTokenChar(unsigned char c) {
  // strchr also finds the terminating NUL of its string, so c == 0 must be ruled out first.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only "-" raises the next character; a digit ends the word start too, so "x-2fa" becomes
    // "X-2fa".
    upper = c == '-';
  }
  return out;
}

std::optional<WebhookTarget> WebhookTargetOf(const models::Map& config) {
  if (!config.is_object()) return std::nullopt;
  auto url = config.find("url");
  // The type is checked before get_ref, which throws on a value that is not a string.
  if (url == config.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  WebhookTarget t;
  t.url = url->get<std::string>();
  if (auto m = config.find("method");
      m != config.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
    t.method = m->get<std::string>();
  }
  if (auto h = config.find("headers"); h != config.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;
      std::string canonical = CanonicalHeaderName(name);
      // Drops an earlier entry with the same canonical name, so the last one read stays. Names
      // returned unchanged for a forbidden character are compared as they stand, so "bad name" and
      // "Bad name" both remain.
      std::erase_if(t.headers, [&](const auto& kv) { return kv.first == canonical; });
      t.headers.emplace_back(std::move(canonical), value.get<std::string>());
    }
  }
  return t;
}

std::string SummaryMarker(std::string_view severity, std::string_view status) {
  // Tested before the severity, so a resolved critical alert gets the check mark and not the
  // rotating light.
  if (status == "resolved") return ":white_check_mark:";
  if (severity == "critical") return ":rotating_light:";
  return ":warning:";
}

nlohmann::ordered_json NotificationPayload(const models::AlertNotification& n) {
  // ordered_json keeps the members in the order they are assigned below; moving an assignment
  // changes the delivered text.
  nlohmann::ordered_json p;
  p["alertId"] = n.id.Hex();
  p["collectorId"] = n.collectorId;
  p["collectorName"] = n.collectorName;
  p["currentValue"] = n.currentValue;
  p["firedAt"] = n.firedAt.RFC3339();
  p["message"] = n.message;
  p["metric"] = n.metric;
  p["resolvedAt"] = n.resolvedAt ? nlohmann::ordered_json(n.resolvedAt->RFC3339())
                                 : nlohmann::ordered_json(nullptr);
  p["ruleName"] = n.ruleName;
  p["severity"] = n.severity;
  p["status"] = n.status;
  p["text"] = SummaryMarker(n.severity, n.status) + " *" + n.status + "* \u2014 " + n.message;
  p["threshold"] = n.threshold;
  return p;
}

netsec::Request WebhookRequest(const WebhookTarget& target, std::string body) {
  netsec::Request req{.method = target.method, .url = target.url, .body = std::move(body)};
  bool own_content_type = false;
  for (const auto& [name, value] : target.headers) {
    // An exact comparison is enough because WebhookTargetOf stores canonical names; a target
    // filled in another way must use the same spelling.
    own_content_type = own_content_type || name == "Content-Type";
  }
  // The default goes into headers and not host_headers, so it is not among those dropped on a
  // redirect to another host.
  if (!own_content_type) req.headers.emplace_back("Content-Type", "application/json");
  req.host_headers = target.headers;
  return req;
}

std::optional<AttemptFailure> SendWebhookOnce(const netsec::GuardedClient& client,
                                              const WebhookTarget& target, const std::string& body,
                                              const Context& ctx) {
  netsec::Response resp;
  try {
    // The request is built inside the try as well, and body is copied into it, so the caller can
    // use the same text for another attempt.
    resp = client.Do(WebhookRequest(target, body), ctx);
  } catch (const Error& e) {
    // Only an invalid argument counts as a request that cannot be built; every other Error code is
    // reported as a transport failure.
    const auto kind = e.code() == Code::kInvalidArgument ? AttemptFailure::Kind::kCreate
                                                         : AttemptFailure::Kind::kTransport;
    return AttemptFailure{kind, e.what()};
  } catch (const std::exception& e) {
    return AttemptFailure{AttemptFailure::Kind::kTransport, e.what()};
  }
  if (resp.status >= 200 && resp.status <= 299) return std::nullopt;
  return AttemptFailure{AttemptFailure::Kind::kStatus,
                        "webhook returned " + std::to_string(resp.status)};
}

}  // namespace dovretan::alerting
