// Unary calls of the Connect protocol over the server's HTTP handlers.
//
// A ServiceHandler serves one protocol-buffer service under "/<package>.<Service>/<Method>":
//
//   connect::ServiceHandler h(GetConfigRequest::descriptor()->file()->service(0));
//   h.Unary<GetConfigRequest, GetConfigResponse>("GetConfig", [&](const Context& ctx,
//                                                                   const GetConfigRequest& r) {
//     return svc.GetConfig(ctx, r);
//   });
//   router.Mount(h.Path(), h.AsHandler());
//
// Requests:
//  - POST with Content-Type "application/proto" (binary) or "application/json" (the canonical
//    JSON mapping; a "charset=utf-8" parameter is accepted); any other type answers 415 with
//    "Accept-Post". "Connect-Protocol-Version", when sent, must be "1".
//  - GET, only for methods whose schema marks them free of side effects
//    (idempotency_level = NO_SIDE_EFFECTS): query keys "connect" (when sent, "v1"), "encoding"
//    ("proto" or "json", else 415), "message" (the payload; "base64=1" makes it URL-safe base64,
//    padded or not), "compression"; keys come in any order and unknown keys are ignored. A GET
//    with a body answers 415.
//  - Any other method, or GET on a method that has side effects: 405 with "Allow".
//  - "Content-Encoding" (POST) or "compression" (GET): "identity" or "gzip"; others answer
//    unimplemented. A zero-length payload is the empty message and is never decompressed. The
//    inflated payload is capped (`max_message_bytes`): beyond it resource_exhausted, and memory
//    never grows past the cap.
//  - "Connect-Timeout-Ms" (up to 10 digits) shortens the call's deadline.
//
// Answers: 200 with the response in the request's codec (gzip when the client accepts it and
// the body is large enough), or a Connect error: the HTTP status of its code and the JSON body
// {"code": "...", "message": "..."} with Content-Type "application/json". Unknown method paths
// answer a plain 404.
//
// Handlers throw dovretan::Error; its code becomes the Connect code (ErrorCodeFor). Other
// exceptions answer "unknown".
//
// Build the handler on one thread, then Serve may run concurrently.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/api/http.h"

namespace dovretan::connect {

// The Connect error codes (the numbers are the gRPC codes).
enum class Code {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code's text on the wire ("invalid_argument", ...).
std::string_view CodeName(Code code);
// The HTTP status of a code (canceled 499, unimplemented 501, resource_exhausted 429, ...).
unsigned HTTPStatus(Code code);
// The Connect code of a dovretan::Error code: not found, duplicate (already_exists), conflict
// (aborted), invalid argument, failed precondition, unauthenticated, permission denied,
// unavailable, deadline exceeded, cancelled, unimplemented map one to one; I/O and internal
// failures are internal; everything else unknown.
Code ErrorCodeFor(dovretan::Code code);

// Writes a Connect error: the code's status, Content-Type "application/json" and
// {"code":"...","message":"..."} (the message left out when empty).
void WriteError(api::Response& res, Code code, std::string_view message);

// A Connect error raised by the protocol layer itself.
class RPCError : public std::runtime_error {
 public:
  RPCError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

struct HandlerOptions {
  // Largest payload after decompression (also for uncompressed payloads).
  size_t max_message_bytes = 16 << 20;
  // Responses at least this large are gzipped when the client accepts gzip.
  size_t compress_min_bytes = 1024;
};

class ServiceHandler {
 public:
  // service must outlive the handler (generated descriptors live for the process).
  explicit ServiceHandler(const google::protobuf::ServiceDescriptor* service,
                          HandlerOptions options = {});

  // "/<full service name>/".
  std::string Path() const;

  // Serves method `name` of the service with fn. Throws std::logic_error when the service has no
  // such method, Req/Res are not its types, or the method was already added.
  template <typename Req, typename Res>
  void Unary(std::string_view name, std::function<Res(const Context&, const Req&)> fn) {
    Add(
        name, Req::descriptor(), Res::descriptor(),
        [fn = std::move(fn)](const Context& ctx, const google::protobuf::Message& req) {
          return std::unique_ptr<google::protobuf::Message>(
              new Res(fn(ctx, static_cast<const Req&>(req))));
        },
        [] { return std::unique_ptr<google::protobuf::Message>(new Req()); });
  }

  // Serves one request. The method is the last segment of req.route_path (a mounting router
  // leaves "/<Method>" there).
  void Serve(api::Request& req, api::Response& res) const;
  // Serve as a Handler; keeps a reference (this must outlive the handler).
  api::Handler AsHandler() const;

 private:
  using Call = std::function<std::unique_ptr<google::protobuf::Message>(
      const Context&, const google::protobuf::Message&)>;
  using Factory = std::function<std::unique_ptr<google::protobuf::Message>()>;
  struct Method {
    bool get_allowed = false;
    Call call;
    Factory make_request;
  };
  void Add(std::string_view name, const google::protobuf::Descriptor* req,
           const google::protobuf::Descriptor* res, Call call, Factory make_request);
  void ServeMethod(const Method& method, api::Request& req, api::Response& res) const;

  const google::protobuf::ServiceDescriptor* service_;
  const HandlerOptions options_;
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace dovretan::connect
