/*
 * Talks to an OpenID Connect provider over libcurl and turns its answers into verified claims, a
 * role and a local user record. Init must run first: it stores the discovered endpoints and issuer
 * and loads the signing keys that ValidateToken later finds through GetKey, which reloads them
 * when a key id is unknown. The claims can then go to ResolveRole, whose role is what
 * ProvisionExternalUser writes to the store. In JWKSValidator, mu_ guards the fields and is not
 * held during HTTP, while refresh_mu_ serialises key loads and is taken before mu_, never while
 * holding it.
 */
#include "server/internal/auth/oidc.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "common/error.h"
#include "common/objectid.h"
#include "common/strings.h"
#include "server/internal/auth/token_endpoint.h"
#include "server/internal/logging/logging.h"

namespace dovretan::auth {
namespace {

// A ceiling, not a fixed value: Exchange shortens it when the caller's context has less time left.
constexpr long kHTTPTimeoutMs = 10000;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// status stays 0 until a transfer has succeeded, so it never looks like an HTTP answer before
// then.
struct Answer {
  long status = 0;
  std::string body;
};

// The libcurl write callback, which may run several times for one body. Returning a count other
// than len makes libcurl fail with CURLE_WRITE_ERROR, which Exchange turns into the size message.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the cap: exactly 1048576 bytes are
  // accepted, one more is refused.
  if (out->size() + len > kMaxProviderAnswerBytes) return 0;  // aborts the transfer
  out->append(data, len);
  return len;
}

// One exchange; throws Unavailable with curl's reason on a transport failure.
Answer Exchange(const std::string& url, const std::string* form, const Context* ctx) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw Error::Internal("curl: init failed");
  Answer out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeout = kHTTPTimeoutMs;
  if (ctx != nullptr) {
    if (auto rem = ctx->Remaining()) {
      // The remaining time is divided from nanoseconds to milliseconds: 2.5 s left gives 2500, and
      // 30 s left is cut to 10000. The lower bound of 1 matters because libcurl takes a timeout of
      // 0 as no timeout, so a context that has just run out would otherwise wait without limit.
      timeout = std::max<long>(1, std::min<long>(timeout, long(rem->count() / 1000000)));
    }
  }
  std::unique_ptr<curl_slist, SListFree> headers;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not work well in a process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout);
  // Some URLs come from the provider's own discovery document, so other schemes such as file are
  // shut out here.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  if (form != nullptr) {
    list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // libcurl does not copy this buffer; the caller's form string must live until the transfer
    // ends.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, long(form->size()));
  }
  // libcurl keeps only the pointer to the list, so headers owns it until the function returns or
  // throws.
  headers.reset(list);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // errbuf was zeroed at the start, so an empty one means libcurl left no detail and the general
    // text for the code is used.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) why = "answer larger than 1 MiB";
    throw Error::Unavailable(why);
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// GET url; any status but 200 is "HTTP <n> from <url>".
std::string GetJSON(const std::string& url) {
  Answer a = Exchange(url, nullptr, nullptr);
  // Redirects are not followed, as libcurl does so only on request, so a 302 ends here as an error
  // too.
  if (a.status != 200) {
    throw Error::Unavailable("HTTP " + std::to_string(a.status) + " from " + url);
  }
  return a.body;
}

// Absent keys and values of another type both give an empty string, so callers need only one
// emptiness test: {"kid": 7} reads like a key with no kid.
std::string TextOf(const jwt::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Percent-encodes a form value, so that characters such as & and = inside it cannot start a new
// field: "a b&c" becomes "a%20b%26c".
std::string Escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

DiscoveryDocument DiscoverOIDC(std::string_view issuer) {
  if (issuer.empty()) throw Error::InvalidArgument("OIDC issuer is empty");
  // Trimming first avoids a double slash: an issuer ending in "/realm/" gives
  // "/realm/.well-known/openid-configuration".
  std::string url = TrimSlashes(issuer) + "/.well-known/openid-configuration";
  std::string body;
  try {
    body = GetJSON(url);
  } catch (const Error& e) {
    // The code is kept so that callers can still tell an unreachable provider from a bad document;
    // only the text gains context.
    throw Error(e.code(), "OIDC discovery failed for " + url + ": " + e.message());
  }
  // With exceptions switched off, a syntax error yields a discarded value, for which is_object()
  // is false. Broken JSON and a valid non-object thus share one error.
  jwt::Json doc = jwt::Json::parse(body, nullptr, false);
  if (!doc.is_object()) {
    throw Error::InvalidArgument("parsing OIDC discovery document from " + url +
                                 ": not a JSON object");
  }
  // Only jwks_uri is required here. The other fields may be empty: Init compares the issuer, and
  // ExchangeCode refuses an empty token endpoint.
  DiscoveryDocument out{TextOf(doc, "issuer"), TextOf(doc, "jwks_uri"),
                        TextOf(doc, "authorization_endpoint"), TextOf(doc, "token_endpoint")};
  if (out.JWKSURI.empty()) {
    throw Error::InvalidArgument("OIDC discovery document from " + url + " is missing jwks_uri");
  }
  return out;
}

JWKSValidator::JWKSValidator(std::string issuer, std::string client_id)
    : JWKSValidator(std::move(issuer), std::move(client_id), Options{}) {}

// Does no network work; until Init has run there is no key, key URI or expected issuer.
JWKSValidator::JWKSValidator(std::string issuer, std::string client_id, Options options)
    : issuer_(std::move(issuer)),
      client_id_(std::move(client_id)),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Default()),
      min_refresh_interval_(options.min_refresh_interval) {}

void JWKSValidator::Init() {
  DiscoveryDocument doc = DiscoverOIDC(issuer_);
  // Trailing slashes are ignored for this comparison only. The discovered spelling is what gets
  // stored, and ValidateToken compares "iss" with it exactly: if the configured issuer lacks a
  // final slash and the discovered one has it, tokens must carry the slash.
  if (TrimSlashes(doc.Issuer) != TrimSlashes(issuer_)) {
    throw Error::FailedPrecondition("OIDC discovery document names issuer " + doc.Issuer +
                                    ", expected " + issuer_);
  }
  {
    // This lock must end with the block, because RefreshKeys locks mu_ itself and a shared_mutex
    // cannot be locked twice by one thread.
    std::unique_lock lock(mu_);
    discovered_issuer_ = doc.Issuer;
    jwks_uri_ = doc.JWKSURI;
    authz_endpoint_ = doc.AuthorizationEndpoint;
    token_endpoint_ = doc.TokenEndpoint;
  }
  logging::Info("OIDC discovery complete", {{"issuer", doc.Issuer},
                                            {"jwks_uri", doc.JWKSURI},
                                            {"authorization_endpoint", doc.AuthorizationEndpoint},
                                            {"token_endpoint", doc.TokenEndpoint}});
  // If this load throws, the endpoints stored above remain, so a later GetKey miss can try again.
  // Init leaves last_attempt_ alone, so the first miss after it is not held back by the interval.
  std::lock_guard refresh(refresh_mu_);
  RefreshKeys();
}

// Fetches the key set and replaces keys_ as a whole; the caller must hold refresh_mu_. The new map
// is built aside, so a failed fetch or parse leaves the old keys in use. After a success, keys the
// provider no longer lists are gone, though callers still holding a shared_ptr keep theirs.
void JWKSValidator::RefreshKeys() {
  std::string uri;
  {
    // The URI is copied so that mu_ is free during the HTTP exchange and lookups of known keys go
    // on. The counter rises first, so failed loads count as well.
    std::unique_lock lock(mu_);
    uri = jwks_uri_;
    loads_++;
  }
  if (uri.empty()) throw Error::FailedPrecondition("JWKS URI not set — call Init() first");
  std::string body;
  try {
    body = GetJSON(uri);
  } catch (const Error& e) {
    throw Error(e.code(), "fetching JWKS: " + e.message());
  }
  jwt::Json doc = jwt::Json::parse(body, nullptr, false);
  // An object without "keys" counts as an empty set and clears the stored keys, whereas "keys" of
  // another type, null included, is an error.
  if (!doc.is_object() || (doc.contains("keys") && !doc["keys"].is_array())) {
    throw Error::InvalidArgument("parsing JWKS: not a key set");
  }
  std::map<std::string, std::shared_ptr<const jwt::RSAPublicKey>, std::less<>> keys;
  for (const auto& k : doc.value("keys", jwt::Json::array())) {
    // A key that does not state its use is skipped as well, since TextOf gives an empty string,
    // which is not "sig".
    if (!k.is_object() || TextOf(k, "kty") != "RSA" || TextOf(k, "use") != "sig") continue;
    std::string kid = TextOf(k, "kid");
    // Each key has its own try, so one malformed entry costs only itself and not the whole set.
    try {
      auto n = jwt::Base64URLDecode(TextOf(k, "n"));
      if (!n) throw Error::InvalidArgument("decoding modulus: illegal base64url data");
      auto e = jwt::Base64URLDecode(TextOf(k, "e"));
      if (!e) throw Error::InvalidArgument("decoding exponent: illegal base64url data");
      // The right side of the assignment is evaluated first, so if FromComponents throws, no null
      // entry is left under kid. When a kid occurs twice, the later usable key wins.
      keys[kid] = jwt::RSAPublicKey::FromComponents(*n, *e);
    } catch (const std::exception& ex) {
      logging::Warn("skipping JWKS key", {{"kid", kid}, {"error", ex.what()}});
    }
  }
  // Must be read before the move below, which leaves keys in an unspecified state.
  size_t count = keys.size();
  {
    std::unique_lock lock(mu_);
    keys_ = std::move(keys);
  }
  logging::Info("JWKS refreshed", {{"keys", count}});
}

// Looks under a shared lock first, so known keys never wait for a load. A miss goes through the
// interval check, then takes refresh_mu_ and repeats both tests before loading.
std::shared_ptr<const jwt::RSAPublicKey> JWKSValidator::GetKey(std::string_view kid) {
  auto lookup = [&]() -> std::shared_ptr<const jwt::RSAPublicKey> {
    std::shared_lock lock(mu_);
    auto it = keys_.find(kid);
    return it != keys_.end() ? it->second : nullptr;
  };
  if (auto key = lookup()) return key;
  auto recent = [&] {
    std::shared_lock lock(mu_);
    // With the default 30 s, a miss 29 s after the last attempt is refused and one at 30 s may
    // load. An unset last_attempt_ counts as not recent.
    return last_attempt_ && clock_->Now() - *last_attempt_ < min_refresh_interval_;
  };
  if (recent()) throw Error::Unauthenticated("unknown key ID: " + std::string(kid));
  {
    std::lock_guard refresh(refresh_mu_);
    // Another miss may have loaded the keys while this one waited.
    if (auto key = lookup()) return key;
    // The load this thread waited for may have failed or lacked the kid. Without this second test,
    // each waiting thread would then start a load of its own in turn.
    if (recent()) throw Error::Unauthenticated("unknown key ID: " + std::string(kid));
    logging::Info("unknown kid, refreshing JWKS", {{"kid", std::string(kid)}});
    {
      std::unique_lock lock(mu_);
      // Set before the load, so that a failing provider is also asked at most once per interval by
      // misses.
      last_attempt_ = clock_->Now();
    }
    try {
      RefreshKeys();
    } catch (const std::exception& e) {
      throw Error::Unauthenticated(std::string("refreshing JWKS: ") + e.what());
    }
  }
  if (auto key = lookup()) return key;
  throw Error::Unauthenticated("unknown key ID after refresh: " + std::string(kid));
}

// The checks run from cheap to costly: a token with a wrong algorithm or no kid is refused before
// GetKey can trigger a load. The claims are judged only after the signature has been verified.
jwt::Json JWKSValidator::ValidateToken(std::string_view token) {
  jwt::Decoded decoded = jwt::Decode(token);
  // The algorithm comes from the token itself, so it is held to the RSA list before a key is used;
  // "none" and the HMAC family stop here.
  if (!jwt::kRSAAlgorithms.contains(decoded.alg)) {
    throw Error::Unauthenticated("unexpected signing method: " + decoded.alg);
  }
  if (decoded.kid.empty()) throw Error::Unauthenticated("token header has no kid");
  auto key = GetKey(decoded.kid);
  if (!jwt::VerifyRSA(decoded, *key)) throw Error::Unauthenticated("signature is invalid");
  jwt::CheckTimes(decoded.claims, clock_->Now(), /*require_exp=*/true);
  std::string expected_issuer;
  {
    std::shared_lock lock(mu_);
    expected_issuer = discovered_issuer_;
  }
  // TextOf gives an empty string for a missing "iss", which would equal an issuer not yet
  // discovered; the second test refuses that case.
  if (TextOf(decoded.claims, "iss") != expected_issuer || expected_issuer.empty()) {
    throw Error::Unauthenticated("token has an unexpected issuer");
  }
  // Starts as false, so a token without "aud", or with one that is neither text nor a list, is
  // refused. In a list one match is enough, and entries that are not text are passed over.
  bool audience_ok = false;
  if (auto aud = decoded.claims.find("aud"); aud != decoded.claims.end()) {
    if (aud->is_string()) {
      audience_ok = *aud == client_id_;
    } else if (aud->is_array()) {
      audience_ok = std::any_of(aud->begin(), aud->end(), [&](const jwt::Json& a) {
        return a.is_string() && a == client_id_;
      });
    }
  }
  if (!audience_ok) throw Error::Unauthenticated("token has an unexpected audience");
  return decoded.claims;
}

// Returns a copy made under the lock, because Init may be writing the field; empty before Init.
std::string JWKSValidator::AuthorizationEndpoint() const {
  std::shared_lock lock(mu_);
  return authz_endpoint_;
}

std::string JWKSValidator::TokenEndpoint() const {
  std::shared_lock lock(mu_);
  return token_endpoint_;
}

int JWKSValidator::KeyLoadsForTest() const {
  std::shared_lock lock(mu_);
  return loads_;
}

TokenResponse ExchangeCode(const Context& ctx, std::string_view token_endpoint,
                           std::string_view client_id, std::string_view client_secret,
                           std::string_view code, std::string_view code_verifier,
                           std::string_view redirect_uri) {
  if (token_endpoint.empty()) {
    throw Error::FailedPrecondition("OAuth token endpoint is not configured");
  }
  // Each value is escaped separately, since escaping the joined string would also encode the
  // separators.
  std::string form = "grant_type=authorization_code&code=" + Escape(code) +
                     "&redirect_uri=" + Escape(redirect_uri) + "&client_id=" + Escape(client_id) +
                     "&code_verifier=" + Escape(code_verifier);
  if (!client_secret.empty()) form += "&client_secret=" + Escape(client_secret);
  Answer a;
  try {
    // Unlike the discovery and key fetches, this passes the context, so the caller's deadline can
    // shorten the exchange.
    a = Exchange(std::string(token_endpoint), &form, &ctx);
  } catch (const Error& e) {
    throw Error(e.code(), "token exchange request failed: " + e.message());
  }
  if (a.status != 200) {
    throw Error::Unauthenticated("token endpoint returned HTTP " + std::to_string(a.status) + ": " +
                                 std::string(TrimSpace(a.body)));
  }
  jwt::Json doc = jwt::Json::parse(a.body, nullptr, false);
  if (!doc.is_object()) throw Error::InvalidArgument("parsing token response: not a JSON object");
  TokenResponse out{TextOf(doc, "id_token"), TextOf(doc, "access_token"), TextOf(doc, "token_type"),
                    0};
  // Anything but a JSON integer, such as the text "3600", leaves ExpiresIn at 0.
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) {
    out.ExpiresIn = it->get<int64_t>();
  }
  if (out.IDToken.empty()) throw Error::InvalidArgument("token response missing id_token");
  return out;
}

namespace {

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL part, or "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part) {
  // curl_url_get allocates the text, so it is copied and then released with curl_free.
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

// Judges the host by its text alone, without a name lookup, so a name that merely resolves to a
// loopback address is refused.
bool IsLoopbackHost(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // libcurl returns an IPv6 host with its brackets, which inet_pton does not accept: "[::1]" has
  // length 5, and substr(1, 3) gives "::1". Only that address passes; IPv4-mapped ones do not.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

// Returns normally for an acceptable URL and throws otherwise: https passes with whatever host it
// names, http only with a loopback host.
void CheckTokenEndpoint(std::string_view url) {
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  if (!u) throw Error::Internal("curl: url init failed");
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw Error::InvalidArgument("token endpoint is not a URL");
  }
  std::string scheme = URLPart(u.get(), CURLUPART_SCHEME);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return;
  if (scheme != "http") {
    throw Error::InvalidArgument("token endpoint must use https, not " + scheme);
  }
  if (!IsLoopbackHost(URLPart(u.get(), CURLUPART_HOST))) {
    throw Error::InvalidArgument("token endpoint must use https (http only on loopback)");
  }
}

// Walks one object level per path segment. For "org.team" the first dot is at 3, so "org" is
// looked up, start becomes 4, and "team" is the last segment. Lists are not entered, and a claim
// whose own name contains a dot cannot be reached. The result points into claims and lives no
// longer than they do.
const jwt::Json* GetClaimValue(const jwt::Json& claims, std::string_view path) {
  const jwt::Json* cur = &claims;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view name =
        path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(name));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string ClaimMapper::ResolveRole(const Context& ctx, const jwt::Json& claims) const {
  std::vector<models::ClaimMapping> mappings;
  try {
    mappings = ds_.ClaimMappings().List(ctx);
  } catch (const std::exception& e) {
    logging::Warn("claim mappings could not be read; using the default role", {{"err", e.what()}});
    return default_role_;
  }
  // Points into mappings, so that vector must not change until the role has been returned.
  const models::ClaimMapping* best = nullptr;
  for (const auto& m : mappings) {
    const jwt::Json* v = GetClaimValue(claims, m.claimPath);
    if (v == nullptr) continue;
    // Only text matches, with exact case: the number 1 does not match a mapping value of "1".
    bool match = (v->is_string() && *v == m.value) ||
                 (v->is_array() && std::any_of(v->begin(), v->end(), [&](const jwt::Json& e) {
                    return e.is_string() && e == m.value;
                  }));
    // The strict comparison keeps the earlier mapping on a tie; with priorities 5 and 10 both
    // matching, the one with 10 wins.
    if (match && (best == nullptr || m.priority > best->priority)) best = &m;
  }
  return best ? best->role : default_role_;
}

namespace {

// True when user is the only active user with the "admin" role.
bool IsLastActiveAdmin(const Context& ctx, store::DataStore& ds, const models::User& user) {
  // Settled without reading the store, so the user list is fetched only for an active
  // administrator.
  if (user.role != "admin" || !user.isActive) return false;
  try {
    for (const auto& u : ds.Users().List(ctx)) {
      if (u.id != user.id && u.isActive && u.role == "admin") return false;
    }
  } catch (const std::exception&) {
    return true;  // when unsure, keep the administrator
  }
  return true;
}

}  // namespace

std::optional<models::User> ProvisionExternalUser(const Context& ctx, store::DataStore& ds,
                                                  std::string_view email, std::string_view name,
                                                  bool require_approval, std::string_view role,
                                                  Time now) {
  if (email.empty()) return std::nullopt;
  models::User user;
  try {
    // The store reports a missing user by throwing, which is why creation happens inside the
    // handler below.
    user = ds.Users().GetByEmail(ctx, email);
  } catch (const Error& e) {
    if (!e.IsNotFound()) {
      logging::Warn("external user lookup failed",
                    {{"email", std::string(email)}, {"error", e.what()}});
      return std::nullopt;
    }
    if (require_approval) {
      logging::Warn(
          "external user provisioning blocked: requireApproval=true and no pre-existing record",
          {{"email", std::string(email)}});
      return std::nullopt;
    }
    models::User created;
    created.id = ObjectID::New();
    created.email = std::string(email);
    created.name = std::string(name);
    created.role = std::string(role);
    created.isActive = true;
    created.createdAt = now;
    created.updatedAt = now;
    try {
      ds.Users().Create(ctx, created);
    } catch (const std::exception& ce) {
      logging::Warn("failed to create external user",
                    {{"email", std::string(email)}, {"error", ce.what()}});
      return std::nullopt;
    }
    logging::Info("auto-provisioned external user",
                  {{"email", std::string(email)}, {"role", std::string(role)}});
    return created;
  }
  // Tested before the role and name are touched, so a deactivated record is neither changed nor
  // reactivated by an external sign-in.
  if (!user.isActive) return std::nullopt;
  bool changed = false;
  if (user.role != role) {
    // Skips only the role change; a new name is still applied below.
    if (IsLastActiveAdmin(ctx, ds, user)) {
      logging::Warn("external user keeps the admin role: last active administrator",
                    {{"email", std::string(email)}, {"mappedRole", std::string(role)}});
    } else {
      user.role = std::string(role);
      changed = true;
    }
  }
  if (!name.empty() && user.name != name) {
    user.name = std::string(name);
    changed = true;
  }
  // An unchanged user causes no write, and updatedAt keeps its value.
  if (changed) {
    user.updatedAt = now;
    try {
      ds.Users().Update(ctx, user);
    } catch (const std::exception& e) {
      // A failed write is only logged: the caller still gets the user, with the new values in the
      // returned copy.
      logging::Warn("failed to update external user",
                    {{"email", std::string(email)}, {"error", e.what()}});
    }
  }
  return user;
}

}  // namespace dovretan::auth
