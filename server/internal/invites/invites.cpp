/*
 * Runs the life of an invitation on top of the data store: Invite writes a pending record and
 * mails its link, Check and Accept find that record again from the raw token, and Revoke ends it
 * by id. Check and Accept share FindValid, so both refuse a token for the same reasons and in the
 * same order. Expected refusals leave as InviteError, while store and mail failures leave as Error
 * with a prefix naming the step. The two types are unrelated, which lets a refusal thrown inside a
 * try block pass its catch for Error. The clock is injected, so expiry can be tested.
 */
#include "server/internal/invites/invites.h"

#include <cctype>

#include "common/error.h"
#include "common/hash.h"
#include "server/internal/auth/password.h"
#include "server/internal/logging/logging.h"

namespace dovretan::invites {
namespace {

constexpr std::string_view kPrefix = "dvin_";
constexpr size_t kTokenLength = 69;  // prefix + 64 hex
constexpr size_t kPreviewLimit = 2048;
constexpr std::string_view kMask = "••••••••";

// Uppercase is refused because the digest covers the exact characters: a token with changed case
// would hash to something else and never match.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string ProductName(std::string_view install_name) {
  return install_name.empty() ? std::string("Dovretan") : std::string(install_name);
}

}  // namespace

InviteError InviteError::Of(Kind kind) {
  // There is no default case, so a compiler with switch warnings can point at a new kind that
  // lacks its text. The return below serves values outside the enumerators.
  switch (kind) {
    case Kind::kMalformedToken:
      return {kind, "invite: malformed token (missing dvin_ prefix or wrong length)"};
    case Kind::kUnknownToken:
      return {kind, "invite: token not recognised"};
    case Kind::kExpired:
      return {kind, "invite: token expired"};
    case Kind::kAccepted:
      return {kind, "invite: already accepted"};
    case Kind::kRevoked:
      return {kind, "invite: revoked by admin"};
    case Kind::kEmailRequired:
      return {kind, "invite: recipient email required"};
    case Kind::kActiveUser:
      return {kind, "invite: an active user already exists for this email"};
    case Kind::kPendingInvite:
      return {kind, "invite: a pending invite already exists for this email"};
    case Kind::kNoBaseURL:
      return {kind, "invite: PublicBaseURL not configured"};
    case Kind::kPasswordInvalid:
      return {kind, "invite: password must be 1 to 72 bytes"};
  }
  return {kind, "invite: error"};
}

std::string HashToken(std::string_view raw_token) { return Sha256Hex(raw_token); }

std::string MintToken() { return std::string(kPrefix) + HexEncode(RandomBytes(32)); }

// Copies the text piece by piece, resuming after each token found. Everything alphanumeric after
// the prefix counts as token body, not just 64 hex characters, so shortened or altered tokens are
// masked as well. For "a dvin_0123abcd b" it copies "a ", the prefix and the mask, then goes on at
// " b".
std::string MaskInviteTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t found = text.find(kPrefix, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    // end starts behind the prefix, so at moves on by at least five characters each round and the
    // loop ends.
    size_t end = found + kPrefix.size();
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(at, found - at));
    out.append(kPrefix);
    // A bare "dvin_" with no body is copied as it is, without a mask.
    if (end > found + kPrefix.size()) out.append(kMask);
    at = end;
  }
}

// Fills the plain and the HTML body from the same values. The plain text takes the link and
// product name unchanged, the HTML takes the escaped copies, so a new value placed in the HTML
// needs esc as well.
InviteText BuildInviteEmail(std::string_view install_name, std::string_view /*email*/,
                            std::string_view link, int64_t hours) {
  const std::string product = ProductName(install_name);
  const std::string l(link);
  InviteText t;
  t.subject = "You're invited to " + product;
  t.text = "Hi,\n\nYou've been invited to " + product +
           ".\n\nClick the link below to set your password and activate your account:\n\n  " + l +
           "\n\nThis link expires in " + std::to_string(hours) +
           " hours. After that, ask your administrator for a fresh invite.\n\nIf you weren't "
           "expecting this email, you can safely ignore it.\n\n— " +
           product + "\n";
  // The link and the product name are written into HTML: escape them.
  auto esc = [](std::string_view s) {
    std::string o;
    // One pass over the input, so the ampersands it writes are not escaped again: "<t>" becomes
    // "&lt;t&gt;". Quotes are covered because the link also stands inside a quoted href attribute.
    for (char c : s) {
      switch (c) {
        case '&':
          o += "&amp;";
          break;
        case '<':
          o += "&lt;";
          break;
        case '>':
          o += "&gt;";
          break;
        case '"':
          o += "&quot;";
          break;
        case '\'':
          o += "&#39;";
          break;
        default:
          o += c;
      }
    }
    return o;
  };
  const std::string p = esc(product), h = esc(l);
  t.html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>You're invited to " + p +
      "</title></head><body style=\"margin:0;padding:24px;font-family:-apple-system,"
      "BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;color:#1f2328;\">"
      "<div style=\"max-width:560px;margin:0 auto;\">"
      "<h1 style=\"font-size:20px;\">You're invited to " +
      p +
      "</h1>"
      "<p>Hi,</p><p>You've been invited to <strong>" +
      p +
      "</strong>. Click below to set your password and activate your account:</p>"
      "<p style=\"text-align:center;margin:32px 0;\"><a href=\"" +
      h +
      "\" style=\"display:inline-block;padding:12px 24px;background:#2563eb;color:#ffffff;"
      "text-decoration:none;border-radius:6px;font-weight:600;\">Accept invitation</a></p>"
      "<p>Or paste this link into your browser:</p>"
      "<p><code style=\"word-break:break-all;background:#f3f4f6;padding:2px 4px;\">" +
      h +
      "</code></p>"
      "<p style=\"font-size:13px;color:#6b7280;\">This link expires in " +
      std::to_string(hours) +
      " hours. After that, ask your administrator for a fresh invite.</p>"
      "<p style=\"font-size:12px;color:#9ca3af;\">If you weren't expecting this email, you can "
      "safely ignore it.</p></div></body></html>";
  return t;
}

LogEmailSender::LogEmailSender() {
  logging::Warn(
      "invites: LogEmailSender active — invite emails will NOT be delivered. Copy the link from "
      "the invitation's create answer and forward manually until cfg.Email.Transport is set.");
}

void LogEmailSender::Send(const std::string& to, const std::string& subject, const std::string&,
                          const std::string& text) {
  // Masking comes before the cut, so the limit counts masked text: a 69-byte token shrinks to 29
  // bytes, the prefix plus eight bullets of three bytes each.
  std::string preview = MaskInviteTokens(text);
  if (preview.size() > kPreviewLimit) {
    preview.resize(kPreviewLimit);
    // Never end inside a UTF-8 sequence.
    while (!preview.empty() && (static_cast<unsigned char>(preview.back()) & 0xC0) == 0x80) {
      preview.pop_back();
    }
    if (!preview.empty() && (static_cast<unsigned char>(preview.back()) & 0x80) != 0) {
      preview.pop_back();
    }
    // Trims whitespace left at the cut, so that the truncation mark follows visible text.
    while (!preview.empty() && (preview.back() == ' ' || preview.back() == '\n' ||
                                preview.back() == '\r' || preview.back() == '\t')) {
      preview.pop_back();
    }
    preview += "…[truncated]";
  }
  logging::Info("invites.LogEmailSender: WOULD SEND",
                {{"to", to}, {"subject", subject}, {"text_preview", preview}});
}

// clock_ reads options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before clock_.
Service::Service(store::DataStore& ds, ServiceOptions options)
    : ds_(ds),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock::Default()) {}

std::string Service::Link(std::string_view raw_token) const {
  std::string base = options_.public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/invite/accept?token=" + std::string(raw_token);
}

// Checks, mints, stores and then sends. Nothing is written until the checks have passed, and the
// record is stored before the mail goes out, so a link cannot reach its reader ahead of its
// record.
InviteResult Service::Invite(const Context& ctx, const std::string& email, const std::string& role,
                             const std::string& invited_by, Duration valid_for) {
  using K = InviteError::Kind;
  if (options_.public_base_url.empty()) throw InviteError::Of(K::kNoBaseURL);
  if (email.empty()) throw InviteError::Of(K::kEmailRequired);
  try {
    // An inactive user does not block an invitation. The refusal is no Error, so it passes the
    // catch below, where not found is the expected case and other errors end the call.
    if (ds_.Users().GetByEmail(ctx, email).isActive) throw InviteError::Of(K::kActiveUser);
  } catch (const Error& e) {
    if (!e.IsNotFound()) throw e.Wrap("Invite: user lookup");
  }
  try {
    if (ds_.UserInvites().FindByEmail(ctx, email).IsPending(clock_->Now())) {
      throw InviteError::Of(K::kPendingInvite);
    }
  } catch (const Error& e) {
    if (!e.IsNotFound()) throw e.Wrap("Invite: invite lookup");
  }
  // Checked after both lookups, so a negative duration for an address with an active user is
  // reported as kActiveUser.
  if (valid_for < Duration::zero()) {
    throw Error::InvalidArgument("Invite: negative ExpiresIn (" + FormatDuration(valid_for) +
                                 ") — would mint a pre-expired invite");
  }
  // Zero means unset: with the default options that gives 24 * 7 = 168 hours.
  const Duration expiry = valid_for == Duration::zero() ? options_.expiry : valid_for;
  std::string token;
  try {
    token = MintToken();
  } catch (const std::exception& e) {
    throw Error::Internal(std::string("Invite: entropy: ") + e.what());
  }
  // One clock reading serves both fields, so expiresAt minus createdAt is exactly the expiry.
  const Time now = clock_->Now();
  models::UserInvite invite;
  invite.id = ObjectID::New();
  invite.email = email;
  invite.tokenHash = HashToken(token);
  invite.role = role.empty() ? options_.default_role : role;
  invite.invitedBy = invited_by;
  invite.expiresAt = now + expiry;
  invite.createdAt = now;
  try {
    ds_.UserInvites().Create(ctx, invite);
  } catch (...) {
    throw WrapCurrent("Invite: persist");
  }
  // The raw token has to leave here: the record holds its digest, from which the link cannot be
  // rebuilt later.
  InviteResult result{invite, Link(token), token};
  // Without a sender the invitation stays stored, and the caller has to pass on the link from the
  // result.
  if (options_.sender) {
    // The cast drops part hours: an expiry of 90 minutes is written as 1 hour in the text.
    const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(expiry).count();
    InviteText t = BuildInviteEmail(options_.install_name, email, result.url, hours);
    try {
      options_.sender->Send(email, t.subject, t.html, t.text);
    } catch (const std::exception& e) {
      try {
        // Takes the record back, because a pending one would make the next try for this address
        // fail with kPendingInvite.
        ds_.UserInvites().Delete(ctx, invite.id.Hex());
      } catch (const std::exception& del) {
        // Logged instead of thrown, so the caller still gets the send failure, which is the real
        // cause.
        logging::Warn("invites: removing an unsent invitation failed", {{"err", del.what()}});
      }
      throw Error::Unavailable(std::string("Invite: email send failed: ") + e.what());
    }
  }
  return result;
}

// Tests the form, then looks up the digest, then tests the state. A badly formed token is refused
// before any hashing or store access.
models::UserInvite Service::FindValid(const Context& ctx, std::string_view raw_token) {
  using K = InviteError::Kind;
  bool well_formed = raw_token.size() == kTokenLength && raw_token.starts_with(kPrefix);
  // Starts at index 5, behind the prefix, and stops at the first character that is not lowercase
  // hex. If length or prefix failed, it does not run at all.
  for (size_t i = kPrefix.size(); well_formed && i < raw_token.size(); ++i) {
    well_formed = IsLowerHex(raw_token[i]);
  }
  if (!well_formed) throw InviteError::Of(K::kMalformedToken);
  models::UserInvite invite;
  try {
    invite = ds_.UserInvites().FindByHash(ctx, HashToken(raw_token));
  } catch (const Error& e) {
    if (e.IsNotFound()) throw InviteError::Of(K::kUnknownToken);
    throw e.Wrap("findValidInvite: store lookup");
  }
  // The order decides which reason is shown when several hold: a 168-hour invitation revoked after
  // 169 hours reports kRevoked, not kExpired.
  if (invite.IsRevoked()) throw InviteError::Of(K::kRevoked);
  if (invite.IsAccepted()) throw InviteError::Of(K::kAccepted);
  if (invite.IsExpired(clock_->Now())) throw InviteError::Of(K::kExpired);
  return invite;
}

// Reads without changing the invitation, so it can be called repeatedly before Accept.
CheckResult Service::Check(const Context& ctx, std::string_view raw_token) {
  models::UserInvite invite = FindValid(ctx, raw_token);
  return {invite.email, invite.expiresAt};
}

AcceptResult Service::Accept(const Context& ctx, std::string_view raw_token,
                             std::string_view password, const std::string& name) {
  using K = InviteError::Kind;
  // Tested before the token, so a bad password is reported even with a bad token, and the
  // invitation stays usable for another try.
  if (password.empty() || password.size() > auth::kMaxPasswordBytes) {
    throw InviteError::Of(K::kPasswordInvalid);
  }
  models::UserInvite invite = FindValid(ctx, raw_token);
  try {
    // The refusal is an InviteError, so the catch below, which swallows Error, lets it through.
    if (ds_.Users().GetByEmail(ctx, invite.email).isActive) throw InviteError::Of(K::kActiveUser);
  } catch (const Error&) {
    // None, or the lookup failed: the store's own duplicate check below decides.
  }
  std::string hash;
  try {
    hash = auth::HashPassword(password);
  } catch (const Error& e) {
    // Gives a password the hash function rejects the same kind as the length check above.
    if (e.IsInvalidArgument()) throw InviteError::Of(K::kPasswordInvalid);
    throw e.Wrap("Accept: hash password");
  }
  const Time now = clock_->Now();
  models::User user;
  user.id = ObjectID::New();
  user.email = invite.email;
  user.name = name;
  user.passwordHash = std::move(hash);
  user.role = invite.role;
  user.isActive = true;
  user.createdAt = now;
  user.updatedAt = now;
  try {
    // The user is created before the invitation is marked. The other way round, a failed create
    // would use up the invitation and leave no account.
    ds_.Users().Create(ctx, user);
  } catch (const Error& e) {
    // If another request creates the user after the check above, the caller still sees
    // kActiveUser.
    if (e.IsDuplicate()) throw InviteError::Of(K::kActiveUser);
    throw e.Wrap("Accept: create user");
  }
  try {
    ds_.UserInvites().MarkAccepted(ctx, invite.id.Hex(), now);
  } catch (...) {
    // The account exists by now although the call fails. Another Accept with the same token would
    // find the active user and report kActiveUser.
    throw WrapCurrent("Accept: created user but failed to mark invite accepted");
  }
  return {user};
}

// Takes the record's id in hex, not the raw token, although a missing record is reported as
// kUnknownToken.
void Service::Revoke(const Context& ctx, std::string_view id) {
  try {
    ds_.UserInvites().Revoke(ctx, id, clock_->Now());
  } catch (const Error& e) {
    if (e.IsNotFound()) throw InviteError::Of(InviteError::Kind::kUnknownToken);
    throw e.Wrap("Revoke");
  }
}

}  // namespace dovretan::invites
