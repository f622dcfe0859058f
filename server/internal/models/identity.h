// Identity, security, audit and alerting records.
//
// Plain data; members are named after their JSON keys ("_id" -> id; C++ keywords get a trailing
// underscore: operator_). Each record's field table (Schema<R>) fixes key order and
// omit-when-empty rules; see codec.h for the type mapping. The rules (IsExpired, IsActive, ...)
// are pure functions of the record and the given current time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/internal/models/codec.h"

namespace dovretan::models {

// A person who logs in.
struct User {
  ObjectID id;
  std::string email;
  std::string name;
  std::string passwordHash;  // bcrypt; left out of JSON when empty, always in documents
  std::string role;          // slug of the user's Role
  bool isActive = false;
  Time createdAt;
  Time updatedAt;
  int64_t version = 0;
};
template <>
struct Schema<User> {
  using R = User;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("email", &R::email), F("name", &R::name),
      F("passwordHash", &R::passwordHash, kOmitEmptyInJson), F("role", &R::role),
      F("isActive", &R::isActive), F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt),
      F("version", &R::version));
};

// A named permission set.
struct Role {
  ObjectID id;
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> permissions;
  bool isDefault = false;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<Role> {
  using R = Role;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("slug", &R::slug), F("name", &R::name),
      F("description", &R::description), F("permissions", &R::permissions),
      F("isDefault", &R::isDefault), F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// A non-human principal that uses API tokens.
struct ServiceAccount {
  ObjectID id;
  std::string name;
  std::string description;
  Time createdAt;
  Time updatedAt;
  std::string createdBy;
  bool isActive = false;
  std::optional<std::vector<std::string>> permissions;
};
template <>
struct Schema<ServiceAccount> {
  using R = ServiceAccount;
  static constexpr auto kFields =
      std::make_tuple(F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name),
                      F("description", &R::description, kOmitEmpty), F("createdAt", &R::createdAt),
                      F("updatedAt", &R::updatedAt), F("createdBy", &R::createdBy, kOmitEmpty),
                      F("isActive", &R::isActive), F("permissions", &R::permissions));
};

// One token of a service account ("dvsat_" + 64 hex; only its SHA-256 is stored).
struct APIToken {
  ObjectID id;
  ObjectID serviceAccountId;
  std::string label;
  std::string tokenHash;
  std::string prefix;
  std::optional<std::vector<std::string>> permissions;
  Time createdAt;
  std::optional<Time> expiresAt;
  std::optional<Time> lastUsedAt;
  bool revoked = false;
  std::optional<Time> revokedAt;

  // True when expiresAt is present and now is strictly after it.
  bool IsExpired(Time now) const { return expiresAt && now > *expiresAt; }
  bool IsActive(Time now) const { return !revoked && !IsExpired(now); }
};
template <>
struct Schema<APIToken> {
  using R = APIToken;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("serviceAccountId", &R::serviceAccountId),
      F("label", &R::label), F("tokenHash", &R::tokenHash), F("prefix", &R::prefix),
      F("permissions", &R::permissions), F("createdAt", &R::createdAt),
      F("expiresAt", &R::expiresAt, kOmitEmpty), F("lastUsedAt", &R::lastUsedAt, kOmitEmpty),
      F("revoked", &R::revoked), F("revokedAt", &R::revokedAt, kOmitEmpty));
};

// Maps a claim of the identity provider to a role.
struct ClaimMapping {
  ObjectID id;
  std::string claimPath;
  std::string value;
  std::string role;
  int64_t priority = 0;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<ClaimMapping> {
  using R = ClaimMapping;
  static constexpr auto kFields =
      std::make_tuple(F("_id", &R::id, kOmitZeroInDocument), F("claimPath", &R::claimPath),
                      F("value", &R::value), F("role", &R::role), F("priority", &R::priority),
                      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// An invitation to create a user ("dvin_" + 64 hex; only its SHA-256 is stored).
struct UserInvite {
  ObjectID id;
  std::string email;
  std::string tokenHash;
  std::string role;
  std::string invitedBy;
  Time expiresAt;
  std::optional<Time> acceptedAt;
  std::optional<Time> revokedAt;
  Time createdAt;

  bool IsExpired(Time now) const { return now > expiresAt; }
  bool IsAccepted() const { return acceptedAt.has_value(); }
  bool IsRevoked() const { return revokedAt.has_value(); }
  bool IsPending(Time now) const { return !IsAccepted() && !IsRevoked() && !IsExpired(now); }
};
template <>
struct Schema<UserInvite> {
  using R = UserInvite;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("email", &R::email), F("tokenHash", &R::tokenHash),
      F("role", &R::role), F("invitedBy", &R::invitedBy, kOmitEmpty), F("expiresAt", &R::expiresAt),
      F("acceptedAt", &R::acceptedAt, kOmitEmpty), F("revokedAt", &R::revokedAt, kOmitEmpty),
      F("createdAt", &R::createdAt));
};

// One audit entry.
struct AuditLog {
  ObjectID id;
  std::string action;
  std::string actorId;
  std::string actorEmail;
  std::string resource;
  std::string resourceId;
  Map details;
  std::string ip;
  Time createdAt;
};
template <>
struct Schema<AuditLog> {
  using R = AuditLog;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("action", &R::action), F("actorId", &R::actorId),
      F("actorEmail", &R::actorEmail), F("resource", &R::resource), F("resourceId", &R::resourceId),
      F("details", &R::details, kOmitEmpty), F("ip", &R::ip), F("createdAt", &R::createdAt));
};

// A single-use enrollment token. token holds the SHA-256 digest (64 hex) of the token that was
// shown once to its creator; the raw token is never stored.
struct EnrollmentToken {
  ObjectID id;
  std::string token;
  std::string label;
  std::string collectorId;
  bool used = false;
  std::optional<Time> usedAt;
  std::string usedBy;
  Time expiresAt;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<EnrollmentToken> {
  using R = EnrollmentToken;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("token", &R::token), F("label", &R::label),
      F("collectorId", &R::collectorId, kOmitEmpty), F("used", &R::used),
      F("usedAt", &R::usedAt, kOmitEmpty), F("usedBy", &R::usedBy, kOmitEmpty),
      F("expiresAt", &R::expiresAt), F("createdBy", &R::createdBy), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// A collector's bearer token for the OTLP intake and Alloy remote configuration.
struct OTLPToken {
  ObjectID id;
  std::string collectorId;
  std::string tokenHash;
  Time issuedAt;
  Time expiresAt;  // the zero time means no expiry
  bool revoked = false;
  std::optional<Time> revokedAt;

  bool IsExpired(Time now) const { return !expiresAt.IsZero() && now > expiresAt; }
  bool IsActive(Time now) const { return !revoked && !IsExpired(now); }
};
template <>
struct Schema<OTLPToken> {
  using R = OTLPToken;
  static constexpr auto kFields =
      std::make_tuple(F("_id", &R::id, kOmitZeroInDocument), F("collectorId", &R::collectorId),
                      F("tokenHash", &R::tokenHash), F("issuedAt", &R::issuedAt),
                      F("expiresAt", &R::expiresAt, kOmitZeroInDocument), F("revoked", &R::revoked),
                      F("revokedAt", &R::revokedAt, kOmitEmpty));
};

// One root certificate of the internal certificate authority.
struct CACertificate {
  ObjectID id;
  std::string certificate;  // one PEM block
  std::string encryptedKey;
  std::string serialNumber;  // decimal
  std::string subject;
  Time notBefore;
  Time notAfter;
  bool isActive = false;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<CACertificate> {
  using R = CACertificate;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("certificate", &R::certificate),
      F("encryptedKey", &R::encryptedKey), F("serialNumber", &R::serialNumber),
      F("subject", &R::subject), F("notBefore", &R::notBefore), F("notAfter", &R::notAfter),
      F("isActive", &R::isActive), F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// One revoked client certificate.
struct RevokedCertificate {
  ObjectID id;
  std::string serialNumber;  // as the caller gives it (collector serials are hex)
  std::string collectorId;
  std::string reason;
  Time revokedAt;
  std::string revokedBy;
  Time createdAt;
};
template <>
struct Schema<RevokedCertificate> {
  using R = RevokedCertificate;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("serialNumber", &R::serialNumber),
      F("collectorId", &R::collectorId), F("reason", &R::reason), F("revokedAt", &R::revokedAt),
      F("revokedBy", &R::revokedBy), F("createdAt", &R::createdAt));
};

// A threshold rule over collectors' throughput.
struct AlertRule {
  ObjectID id;
  std::string name;
  std::string description;
  std::string metric;
  std::string operator_;  // JSON key "operator"
  double threshold = 0;
  int64_t duration = 0;
  std::string severity;
  bool enabled = false;
  Map targets;
  std::string createdBy;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<AlertRule> {
  using R = AlertRule;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name), F("description", &R::description),
      F("metric", &R::metric), F("operator", &R::operator_), F("threshold", &R::threshold),
      F("duration", &R::duration), F("severity", &R::severity), F("enabled", &R::enabled),
      F("targets", &R::targets, kOmitEmpty), F("createdBy", &R::createdBy),
      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

// One firing of a rule for one collector. status: "firing", "resolved", "acknowledged".
struct AlertNotification {
  ObjectID id;
  ObjectID ruleId;
  std::string ruleName;
  std::string collectorId;
  std::string collectorName;
  std::string metric;
  std::string operator_;  // JSON key "operator"
  double threshold = 0;
  double currentValue = 0;
  std::string severity;
  std::string status;
  std::string message;
  Time firedAt;
  std::optional<Time> acknowledgedAt;
  std::string acknowledgedBy;
  std::optional<Time> resolvedAt;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<AlertNotification> {
  using R = AlertNotification;
  static constexpr auto kFields = std::make_tuple(
      F("_id", &R::id, kOmitZeroInDocument), F("ruleId", &R::ruleId), F("ruleName", &R::ruleName),
      F("collectorId", &R::collectorId), F("collectorName", &R::collectorName),
      F("metric", &R::metric), F("operator", &R::operator_), F("threshold", &R::threshold),
      F("currentValue", &R::currentValue), F("severity", &R::severity), F("status", &R::status),
      F("message", &R::message), F("firedAt", &R::firedAt),
      F("acknowledgedAt", &R::acknowledgedAt, kOmitEmpty),
      F("acknowledgedBy", &R::acknowledgedBy, kOmitEmpty),
      F("resolvedAt", &R::resolvedAt, kOmitEmpty), F("createdAt", &R::createdAt),
      F("updatedAt", &R::updatedAt));
};

// Where notifications are sent. A webhook channel's config needs "url".
struct NotificationChannel {
  ObjectID id;
  std::string name;
  std::string type;  // "webhook" or "email"
  Map config;
  bool enabled = false;
  Time createdAt;
  Time updatedAt;
};
template <>
struct Schema<NotificationChannel> {
  using R = NotificationChannel;
  static constexpr auto kFields =
      std::make_tuple(F("_id", &R::id, kOmitZeroInDocument), F("name", &R::name),
                      F("type", &R::type), F("config", &R::config), F("enabled", &R::enabled),
                      F("createdAt", &R::createdAt), F("updatedAt", &R::updatedAt));
};

}  // namespace dovretan::models
