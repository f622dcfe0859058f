// Invitations: an administrator invites an e-mail address with a role; the invited person opens
// the link, and accepting it with a password creates an active local user with that role.
//
// The raw token ("dvin_" + 64 lowercase hex from 32 random bytes) travels only inside the
// invitation link; the store keeps its SHA-256 digest. The e-mail sender gets the link inside the
// invitation text; the logging sender writes the text to the server log with the token masked,
// so the log never holds a working link (the link reaches the administrator in the create
// answer).
//
// Service is built once by the router and keeps no mutable state; thread-safe.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/time.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::invites {

// The service's own refusals, told apart by kind (never by text).
class InviteError : public std::runtime_error {
 public:
  enum class Kind {
    kMalformedToken,   // "invite: malformed token (missing dvin_ prefix or wrong length)"
    kUnknownToken,     // "invite: token not recognised"
    kExpired,          // "invite: token expired"
    kAccepted,         // "invite: already accepted"
    kRevoked,          // "invite: revoked by admin"
    kEmailRequired,    // "invite: recipient email required"
    kActiveUser,       // "invite: an active user already exists for this email"
    kPendingInvite,    // "invite: a pending invite already exists for this email"
    kNoBaseURL,        // "invite: PublicBaseURL not configured"
    kPasswordInvalid,  // empty or longer than bcrypt takes (72 bytes)
  };
  InviteError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }
  static InviteError Of(Kind kind);

 private:
  Kind kind_;
};

// Delivers an invitation text. Implementations say which thread they run on; the service calls
// Send on the request's thread.
class EmailSender {
 public:
  virtual ~EmailSender() = default;
  virtual void Send(const std::string& to, const std::string& subject, const std::string& html,
                    const std::string& text) = 0;
};

// Delivers nothing: logs "invites.LogEmailSender: WOULD SEND" with "to", "subject" and
// "text_preview" (the plain text with every invitation token masked, at most 2048 bytes). Never
// fails. Thread-safe.
class LogEmailSender final : public EmailSender {
 public:
  // Logs once, at warning level, that invitations are not delivered.
  LogEmailSender();
  void Send(const std::string& to, const std::string& subject, const std::string& html,
            const std::string& text) override;
};

// text with the body of every "dvin_" token replaced by "••••••••" (no token survives).
std::string MaskInviteTokens(std::string_view text);

struct InviteText {
  std::string subject;
  std::string html;
  std::string text;
};
// The invitation texts; the product name is install_name, or "Dovretan" when empty.
InviteText BuildInviteEmail(std::string_view install_name, std::string_view email,
                            std::string_view link, int64_t hours);

struct InviteResult {
  models::UserInvite invite;  // as stored
  std::string url;            // the invitation link
  std::string token;          // the raw token
};
struct CheckResult {
  std::string email;
  Time expiresAt;
};
struct AcceptResult {
  models::User user;  // as stored
};

struct ServiceOptions {
  std::shared_ptr<EmailSender> sender;  // none: nothing is sent
  std::string public_base_url;          // the configured externalUrl
  std::string install_name;             // "" reads "Dovretan" in the texts
  Duration expiry = std::chrono::hours(24 * 7);
  std::string default_role = "viewer";
  std::shared_ptr<const Clock> clock;  // the system clock when null
};

class Service {
 public:
  // ds must outlive the service.
  Service(store::DataStore& ds, ServiceOptions options);

  // A new pending invitation for email (role: the default one when empty; the caller checks that
  // it exists). valid_for 0 takes the service's expiry. Refusals: kNoBaseURL, kEmailRequired,
  // kActiveUser, kPendingInvite; InvalidArgument for a negative valid_for; other failures are
  // Errors beginning "Invite: entropy: ", "Invite: persist: ", "Invite: email send failed: " (the
  // stored invitation is then deleted again).
  InviteResult Invite(const Context& ctx, const std::string& email, const std::string& role,
                      const std::string& invited_by, Duration valid_for = Duration::zero());

  // The e-mail and expiry of a pending invitation. Refusals: kMalformedToken, kUnknownToken,
  // then in this order kRevoked, kAccepted, kExpired.
  CheckResult Check(const Context& ctx, std::string_view raw_token);

  // Creates the active user of a pending invitation and marks it accepted. Refusals: those of
  // Check, kPasswordInvalid (empty or over 72 bytes), kActiveUser (also when the store refuses
  // the e-mail as a duplicate). When the user was created but the invitation could not be marked,
  // throws an Error beginning "Accept: created user but failed to mark invite accepted: ".
  AcceptResult Accept(const Context& ctx, std::string_view raw_token, std::string_view password,
                      const std::string& name);

  // Marks the invitation revoked (again: no change). kUnknownToken when there is none; other
  // failures "Revoke: " + cause.
  void Revoke(const Context& ctx, std::string_view id);

  // The invitation link of a raw token.
  std::string Link(std::string_view raw_token) const;

 private:
  models::UserInvite FindValid(const Context& ctx, std::string_view raw_token);

  store::DataStore& ds_;
  const ServiceOptions options_;
  const std::shared_ptr<const Clock> clock_;
};

// SHA-256 of the whole raw token, 64 lowercase hex.
std::string HashToken(std::string_view raw_token);
// "dvin_" + 64 lowercase hex from 32 random bytes.
std::string MintToken();

}  // namespace dovretan::invites
