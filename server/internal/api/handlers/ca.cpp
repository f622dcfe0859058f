/*
 * Maps HTTP requests for collector enrollment, certificate revocation and renewal onto the
 * certificate services and the data store, and turns their exceptions into status codes. CAHandler
 * registers lambdas that pull loosely typed fields out of the JSON body with the helpers at the
 * top, call a service or store, and wrap the encoded result in a success object. RenewalHandler
 * parses its body by hand and writes through the respond envelope. A successful token exchange
 * also notes the new certificate on the collector's record, which the certificate list and the
 * expiring list read back later. Registered lambdas capture the handler's this pointer, so a
 * handler has to outlive the routers it was registered on.
 */
#include "server/internal/api/handlers/ca.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/objectid.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/ca/pki.h"
#include "server/internal/logging/logging.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {
namespace {

// Inputs whose body is any JSON object: the operations read the keys they know and judge their
// types themselves (a key of another type counts as absent).
struct AnyBody {
  models::Map body;
};
// Filled from the URL path through the InputParams specialization below, not from a body.
struct TokenIdInput {
  std::string id;
};

// The text under key, or "" when absent or not a text.
std::string TextOf(const models::Map& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  // A value of another type reads the same as a missing one: {"token":5} gives "" and so ends as
  // "Token is required", not as a type error. OptionalText is the stricter variant for fields
  // where that difference has to reach the client.
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The text under key: "" when absent or null; any other type is the client's mistake (400).
std::string OptionalText(const models::Map& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw Error400(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// The number under key, or nullopt when absent or not a number.
std::optional<double> NumberOf(const models::Map& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A double as int, truncated toward zero and held within int's range.
int ClampToInt(double v) {
  // NaN compares false with both bounds, so std::clamp would hand it through, and converting NaN
  // to int is undefined behaviour. It becomes 0, the same as no number given.
  if (std::isnan(v)) return 0;
  constexpr double kMax = std::numeric_limits<int>::max();
  constexpr double kMin = std::numeric_limits<int>::min();
  // The clamp has to come before the cast, because converting a double outside int's range is
  // undefined. Both limits are exact as doubles. 1e12 becomes 2147483647, 2.9 becomes 2, and 0.5
  // and -0.5 both become 0.
  return static_cast<int>(std::trunc(std::clamp(v, kMin, kMax)));
}

// The e-mail of the request's principal, "system" without one.
std::string ActorEmail(const Request& req) {
  auto user = middleware::GetUser(req);
  return user ? user->Email : "system";
}

// The ordered JSON type keeps insertion order, so "success" comes before "data" in the answer.
OrderedJson Ok(OrderedJson data) {
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

// An unset time becomes an explicit JSON null, so the key stays present in the answer.
OrderedJson TimeOrNull(const std::optional<Time>& t) {
  return t ? OrderedJson(t->RFC3339()) : OrderedJson(nullptr);
}

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
// Ties the {id} segment of the delete route to TokenIdInput::id. The specialization sits in
// dovretan::api, the namespace of the primary template, and has to be visible before
// Register<TokenIdInput, ...> is instantiated further down.
template <>
struct InputParams<handlers::TokenIdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::TokenIdInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

// Takes serial and expiry from the issued PEM itself, then updates the collector if it is known or
// creates a minimal record if not. It runs after the exchange has succeeded, so parse and store
// failures are caught here instead of costing the client its answer.
void CAHandler::RecordIssuedCertificate(const Context& ctx, const ca::BootstrapResult& issued) {
  ca::X509Ptr cert;
  try {
    cert = ca::ParseCertificatePEM(issued.certPEM);
  } catch (const std::exception&) {
    // A PEM that does not parse leaves the store as it was, with no log entry. The null check
    // below ends the same way.
    return;
  }
  if (!cert) return;
  const std::string serial = ca::SerialHex(cert.get());
  const Time expires = ca::NotAfter(cert.get());
  // Get serves as an existence probe and its result is dropped. A throw of whatever kind leaves
  // exists false and leads to the stub branch, where a failing Create is logged.
  bool exists = false;
  try {
    ds_.Collectors().Get(ctx, issued.collectorId);
    exists = true;
  } catch (const std::exception&) {
  }
  if (exists) {
    try {
      // Names just the two certificate fields, so the rest of the record is not part of this
      // write. The expiry is wrapped in std::optional<Time> to match the optional certExpiresAt of
      // the record.
      ds_.Collectors().UpdateFields(
          ctx, issued.collectorId,
          {{"certSerialNumber", serial}, {"certExpiresAt", std::optional<Time>(expires)}});
    } catch (const std::exception& e) {
      logging::Warn("Failed to update collector cert fields",
                    {{"collectorId", issued.collectorId}, {"error", e.what()}});
    }
    // Leaves after a failed update too, so a collector that was found is not also sent to Create.
    return;
  }
  // The stub holds what is known at enrollment: the id, the certificate data and two starting
  // values. Name, hostname and environment keep their defaults.
  models::Collector stub;
  stub.collectorId = issued.collectorId;
  stub.status = "awaiting_connection";
  stub.managementMode = "agent";
  stub.certSerialNumber = serial;
  stub.certExpiresAt = expires;
  try {
    ds_.Collectors().Create(ctx, stub);
  } catch (const std::exception& e) {
    logging::Warn("Failed to create collector stub on bootstrap",
                  {{"collectorId", issued.collectorId}, {"error", e.what()}});
  }
}

void CAHandler::RegisterBootstrap(RestAPI& api) {
  // The security list is present but empty. In an OpenAPI document that marks the operation as
  // needing no authentication, whereas leaving the member out would let the document's default
  // apply.
  Register<AnyBody, OrderedJson>(api,
                                 {.method = http::verb::post,
                                  .path = "/",
                                  .operation_id = "bootstrap-collector",
                                  .summary = "Exchange a single-use enrollment token for a signed "
                                             "client cert + CA cert + private key",
                                  .tags = {"CA — Bootstrap"},
                                  .security = std::vector<std::string>{}},
                                 [this](Request& req, AnyBody& in) -> OrderedJson {
                                   const std::string token = TextOf(in.body, "token");
                                   // Refused before the exchange, so an empty token does not reach
                                   // the bootstrap service. This is a 400, while a token the
                                   // service turns down is a 401.
                                   if (token.empty()) throw Error400("Token is required");
                                   ca::BootstrapResult issued;
                                   try {
                                     // Only the exchange sits inside the try. The recording step
                                     // stays outside, so it cannot turn an issued certificate into
                                     // a 401.
                                     issued = bootstrap_.Bootstrap(req.ctx, token);
                                   } catch (const std::exception& e) {
                                     throw NewError(401, e.what());
                                   }
                                   // The exchange is complete here and the certificate issued.
                                   // Whatever becomes of the record, the answer below still
                                   // delivers the certificate, key and collector id.
                                   RecordIssuedCertificate(req.ctx, issued);
                                   OrderedJson data;
                                   data["caCertificate"] = issued.caCertPEM;
                                   data["clientCertificate"] = issued.certPEM;
                                   data["clientKey"] = issued.keyPEM;
                                   data["collectorId"] = issued.collectorId;
                                   return Ok(std::move(data));
                                 });
}

void CAHandler::RegisterTokens(RestAPI& api) {
  const std::vector<std::string> tags{"CA — Enrollment Tokens"};
  Register<NoInput, OrderedJson>(api,
                                 {.method = http::verb::get,
                                  .path = "/",
                                  .operation_id = "list-enrollment-tokens",
                                  .summary = "List enrollment tokens",
                                  .tags = tags},
                                 [this](Request& req, NoInput&) -> OrderedJson {
                                   std::vector<models::EnrollmentToken> tokens;
                                   try {
                                     tokens = bootstrap_.ListTokens(req.ctx);
                                   } catch (const std::exception& e) {
                                     throw Error500(e.what());
                                   }
                                   // Starts as an explicit array so that no tokens gives [] in the
                                   // answer; a default-constructed JSON value would give null.
                                   OrderedJson list = OrderedJson::array();
                                   // Taken by non-const reference because the raw token is blanked
                                   // in the local vector before encoding. Clearing after Encode
                                   // would leave the value in the answer.
                                   for (auto& t : tokens) {
                                     t.token.clear();  // the raw value is shown once, at creation
                                     list.push_back(models::codec::Encode<OrderedJson>(t));
                                   }
                                   return Ok(std::move(list));
                                 });
  Register<AnyBody, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/",
       .operation_id = "create-enrollment-token",
       .summary =
           "Create an enrollment token (supports ttlHours or ttlSeconds; system user when not "
           "provided)",
       .tags = tags,
       .status = 201},
      [this](Request& req, AnyBody& in) -> OrderedJson {
        // Zero means no lifetime was asked for, and CreateToken then applies its own default, 24
        // hours in the tests. {"ttlHours":0.5} also ends there, since it truncates to 0.
        int hours = 0;
        if (auto h = NumberOf(in.body, "ttlHours")) hours = ClampToInt(*h);
        // A positive ttlSeconds wins over ttlHours; zero, a negative value or a non-number leaves
        // the hours as read above.
        if (auto s = NumberOf(in.body, "ttlSeconds"); s && *s > 0) {
          // Lifetimes are whole hours, rounded down but at least 1. 60 seconds gives floor(0.016)
          // = 0, raised to 1; 7200 gives 2; 5400 gives 1. Without the lower bound a short request
          // would become 0 and so take the 24-hour default.
          hours = std::max(1, ClampToInt(std::floor(*s / 3600)));
        }
        models::EnrollmentToken token;
        try {
          token = bootstrap_.CreateToken(req.ctx, TextOf(in.body, "label"),
                                         TextOf(in.body, "collectorId"), ActorEmail(req), hours);
        } catch (const Error& e) {
          // The service judges label, collector id and hours. An invalid argument, such as the
          // collector id "../x", is the caller's mistake and becomes 400; other codes become 500.
          // This handler stands before the std::exception one so that the code can still be read.
          throw NewError(e.code() == Code::kInvalidArgument ? 400 : 500, e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The token is encoded as created, raw value included, in contrast to the list operation.
        return Ok(models::codec::Encode<OrderedJson>(token));
      });
  Register<TokenIdInput, OrderedJson>(api,
                                      {.method = http::verb::delete_,
                                       .path = "/{id}",
                                       .operation_id = "delete-enrollment-token",
                                       .summary = "Delete an enrollment token",
                                       .tags = tags},
                                      [this](Request& req, TokenIdInput& in) -> OrderedJson {
                                        // Checked before the store is asked, so a malformed id
                                        // gives 400 and only a well-formed one can give 404.
                                        if (!ObjectID::IsValidHex(in.id))
                                          throw Error400("invalid token id");
                                        try {
                                          // Get is called for its exception: an unknown id raises
                                          // not-found here, which becomes the 404 below. The
                                          // answer thus does not depend on how DeleteToken treats
                                          // an id it does not know.
                                          ds_.EnrollmentTokens().Get(req.ctx, in.id);
                                          bootstrap_.DeleteToken(req.ctx, in.id);
                                        } catch (const Error& e) {
                                          if (e.IsNotFound())
                                            throw Error404("Enrollment token not found");
                                          throw Error500(e.what());
                                        } catch (const std::exception& e) {
                                          throw Error500(e.what());
                                        }
                                        OrderedJson out;
                                        out["success"] = true;
                                        out["deleted"] = true;
                                        return out;
                                      });
}

// Registers two routes in different ways. The certificate needs a router handler plus a
// hand-written document entry, whose path, verb and operation id must be kept equal to those of
// the handler. The revocation list goes through Register like the other JSON operations.
void CAHandler::RegisterPublicCA(RestAPI& api) {
  const std::vector<std::string> tags{"CA — Public"};
  // The PEM answer is no JSON, so the route is a plain one with its entry in the document.
  api.document().AddOperation(
      api.DocumentPath("/certificate"), "get", "get-ca-certificate",
      Json{{"operationId", "get-ca-certificate"},
           {"summary", "Download the root CA certificate in PEM form (no auth — public endpoint)"},
           {"tags", tags},
           {"security", Json::array()},
           {"responses",
            {{"200",
              {{"description", "OK"},
               {"content", {{"application/x-pem-file", {{"schema", {{"type", "string"}}}}}}}}},
             {"503", {{"description", "CA not initialized"}}}}}});
  api.router().Handle(http::verb::get, "/certificate",
                      [this](Request& req, Response& res) {
                        std::string pem;
                        try {
                          // A throw here, whatever its cause, is answered as 503 and its text is
                          // not passed on. Before EnsureRootCA has run, this is the path taken.
                          pem = ca_.GetCACertPEM(req.ctx);
                        } catch (const std::exception&) {
                          return WriteAppError(res, NewError(503, "CA not initialized"));
                        }
                        res.result(http::status::ok);
                        res.set(http::field::content_type, "application/x-pem-file");
                        // The PEM becomes the whole body, without the success envelope, so a
                        // client can save it to a file unchanged.
                        res.body() = std::move(pem);
                      },
                      {.operation_id = "get-ca-certificate"});
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/crl",
       .operation_id = "get-ca-crl",
       .summary = "List revoked certificates (Certificate Revocation List JSON view)",
       .tags = tags,
       .security = std::vector<std::string>{}},
      [this](Request& req, NoInput&) -> OrderedJson {
        std::vector<models::RevokedCertificate> rows;
        try {
          rows = ds_.RevokedCertificates().List(req.ctx);
        } catch (const std::exception& e) {
          // A failed read has to be an error: an empty list would tell the client that no
          // certificate is revoked.
          throw Error500(e.what());
        }
        OrderedJson list = OrderedJson::array();
        for (const auto& r : rows) list.push_back(models::codec::Encode<OrderedJson>(r));
        return Ok(std::move(list));
      });
}

void CAHandler::RegisterRevoke(RestAPI& api) {
  Register<AnyBody, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/revoke",
       .operation_id = "revoke-certificate",
       .summary = "Revoke a certificate by serial number",
       .tags = {"CA — Certificates"}},
      [this](Request& req, AnyBody& in) -> OrderedJson {
        // A revocation without a serial would name no certificate.
        const std::string serial = OptionalText(in.body, "serialNumber");
        // Reached for an absent, null or empty serial. A serial of another type has already left
        // OptionalText with its own 400: {"serialNumber":12} gives "serialNumber must be a
        // string".
        if (serial.empty()) throw Error400("serialNumber is required");
        // Collector and reason may be left out and are then passed on as "". A wrong type is still
        // refused, before anything is revoked.
        const std::string collector = OptionalText(in.body, "collectorId");
        const std::string reason = OptionalText(in.body, "reason");
        try {
          // The principal's e-mail goes along as the one who revoked, or "system" when the request
          // has none.
          ca_.RevokeCert(req.ctx, serial, collector, reason, ActorEmail(req));
        } catch (const Error& e) {
          // A serial number the store refuses is the caller's fault; a store that keeps one row
          // per serial refuses a second.
          if (e.IsInvalidArgument()) throw Error400(e.what());
          // A second revocation of the same serial is told apart from a failure with 409, so a
          // client that retries can treat it as already done.
          if (e.IsDuplicate()) throw Error409("Certificate already revoked");
          throw Error500(e.what());
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        OrderedJson out;
        out["success"] = true;
        out["revoked"] = true;
        return out;
      });
}

void CAHandler::RegisterCertificateList(RestAPI& api) {
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-collector-certificates",
       .summary = "List certificate-relevant collector metadata (serial, expiry, status)",
       .tags = {"CA — Certificates"}},
      [this](Request& req, NoInput&) -> OrderedJson {
        std::vector<models::Collector> collectors;
        try {
          // Asks the store for collectors that are still registered. The check inside the loop
          // repeats the condition on each row, so the answer keeps to it whatever rows come back.
          collectors = ds_.Collectors().List(req.ctx, {.deregistered = false});
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        OrderedJson list = OrderedJson::array();
        for (const auto& c : collectors) {
          if (c.deregistered) continue;
          OrderedJson e;
          e["collectorId"] = c.collectorId;
          e["name"] = c.name;
          e["hostname"] = c.hostname;
          e["status"] = c.status;
          e["certSerialNumber"] = c.certSerialNumber;
          // A collector without a recorded expiry is still listed, with null here, unlike in the
          // expiring list, which leaves it out.
          e["certExpiresAt"] = TimeOrNull(c.certExpiresAt);
          e["environment"] = c.environment;
          list.push_back(std::move(e));
        }
        OrderedJson out;
        out["success"] = true;
        // Has to precede the move on the next line: a moved-from list no longer holds its
        // elements, and the count would be wrong.
        out["count"] = list.size();
        out["data"] = std::move(list);
        return out;
      });
}

// ---- Renewal ---------------------------------------------------------------------------------

void RenewalHandler::Routes(Router& router) {
  router.Post("/", [this](Request& req, Response& res) { Renew(req, res); });
  router.Get("/expiring", [this](Request& req, Response& res) { Expiring(req, res); });
}

// Validates the body in stages, lets the renewal service compare serials and issue a new
// certificate and key, then maps each failure kind to a status. The texts in these answers are
// what the tests compare.
void RenewalHandler::Renew(Request& req, Response& res) {
  using S = respond::Status;
  // With exceptions turned off, parse returns a discarded value for malformed text, which the
  // check below catches together with arrays and plain values.
  nlohmann::json body = nlohmann::json::parse(req.msg.body(), nullptr, false);
  if (body.is_null()) body = nlohmann::json::object();  // "null" decodes as no fields
  if (body.is_discarded() || !body.is_object()) {
    return respond::Error(res, S::bad_request, "Invalid request body");
  }
  // Gives three outcomes: nullopt for a wrong type, "" for an absent or null member, otherwise the
  // text. The callers need the first two apart, because they lead to different messages.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto collector_id = text("collectorId");
  auto current = text("currentSerialNumber");
  // Types of both fields are judged before either is required. {"currentSerialNumber":5} therefore
  // gives "Invalid request body", although collectorId is missing as well.
  if (!collector_id || !current) return respond::Error(res, S::bad_request, "Invalid request body");
  if (collector_id->empty()) return respond::Error(res, S::bad_request, "collectorId is required");
  if (current->empty()) {
    return respond::Error(res, S::bad_request, "currentSerialNumber is required");
  }
  ca::RenewedCertificate renewed;
  try {
    // The serial has to match the recorded one exactly, case included: with "abc" on record, "ABC"
    // is answered with 409.
    renewed = renewal_->RenewWithNewKey(req.ctx, *collector_id, *current);
  } catch (const ca::RenewalError& e) {
    using F = ca::RenewalFailure;
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added failure kind.
    switch (e.failure()) {
      case F::kNoCollector:
        return respond::Error(res, S::not_found, "Collector not found");
      case F::kSerialMismatch:
        return respond::Error(res, S::conflict, "Serial number does not match current certificate");
      case F::kSign:
        return respond::Error(res, S::internal_server_error,
                              std::string("Failed to sign certificate: ") + e.what());
      case F::kRecord:
        return respond::Error(res, S::internal_server_error,
                              "Failed to update collector certificate metadata");
      case F::kCACertificate:
        return respond::Error(res, S::internal_server_error, "Failed to retrieve CA certificate");
      // These kinds have no answer text of their own. They leave the switch and share the 500
      // below, which carries the exception's message.
      case F::kBadRequest:
      case F::kStore:
      case F::kRevoked:
        break;
    }
    return respond::Error(res, S::internal_server_error, e.what());
  }
  respond::Json data;
  // The private key belongs to the new certificate, so the client has to replace both together.
  data["clientCertificate"] = renewed.certPEM;
  data["clientKey"] = renewed.keyPEM;
  data["caCertificate"] = renewed.caCertPEM;
  data["certExpiresAt"] = renewed.expiresAt.RFC3339();
  respond::Success(res, std::move(data));
}

// Lists certificates still valid now that run out before the horizon. The clock is read once, so
// every row is judged against the same instant.
void RenewalHandler::Expiring(Request& req, Response& res) {
  const Time now = clock_->Now();
  // 24 * 30 = 720 hours ahead, a fixed span rather than a calendar month.
  const Time horizon = now + std::chrono::hours(24 * kExpiringWithinDays);
  std::vector<models::Collector> collectors;
  try {
    collectors = ds_.Collectors().List(req.ctx, {.deregistered = false});
  } catch (const std::exception& e) {
    return respond::Error(res, respond::Status::internal_server_error, e.what());
  }
  respond::Json list = respond::Json::array();
  for (const auto& c : collectors) {
    // A collector lacking either a serial or an expiry has no certificate to renew. The test for
    // an empty optional also guards the dereferences below.
    if (c.deregistered || c.certSerialNumber.empty() || !c.certExpiresAt) continue;
    // Both ends are open: an expiry equal to now or exactly 720 hours ahead is left out, one
    // second less than 720 hours is listed. Certificates already expired do not appear.
    if (!(*c.certExpiresAt > now && *c.certExpiresAt < horizon)) continue;
    respond::Json e;
    e["collectorId"] = c.collectorId;
    e["name"] = c.name;
    e["environment"] = c.environment;
    e["certSerialNumber"] = c.certSerialNumber;
    e["certExpiresAt"] = c.certExpiresAt->RFC3339();
    e["status"] = c.status;
    list.push_back(std::move(e));
  }
  // Taken before the list is moved into the envelope, for the same reason as in the certificate
  // list.
  const auto count = static_cast<int64_t>(list.size());
  respond::JSON(res, respond::Status::ok,
                {.success = true, .data = std::move(list), .count = count});
}

}  // namespace dovretan::api::handlers
