// The OTLP metrics intake: POST "/v1/metrics", OTLP over HTTP in protobuf or JSON, behind the
// collector bearer authentication (OTLPBearerAuth), which names the collector.
//
// The request's media type (compared without case and without parameters) chooses the codec:
// none or "application/json" is OTLP/JSON, "application/x-protobuf" and "application/protobuf"
// are protobuf; others answer 415 "unsupported Content-Type: <header>". A gzip body
// ("Content-Encoding: gzip") is inflated to at most 16 MiB (413 beyond); another encoding
// answers 415. The route's own body limit (8 MiB, kOTLPBodyLimit) refuses longer bodies with 413
// before they are read. Decoding failures answer 400 ("decode protobuf: ...", "decode json:
// ..."); these error answers use the respond envelope.
//
// A decoded request always answers 200 with an ExportMetricsServiceResponse, encoded like the
// request and with the request's Content-Type: empty, or carrying a partial success
// (rejected data points and OTLPMetricMapper's message) when any data point was not used.
//
// Thread-safe: one handler serves every request; its mapper holds the shared counter memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "server/internal/api/handlers/otlp_mapper.h"
#include "server/internal/api/http.h"
#include "server/internal/store/store.h"

namespace google::protobuf {
class Arena;
}

namespace dovretan::api::handlers {

// The largest request body taken in, and the largest inflated gzip body.
inline constexpr size_t kOTLPBodyLimit = 8 << 20;
inline constexpr size_t kOTLPInflatedLimit = 16 << 20;

enum class OTLPEncoding { kJSON, kProtobuf };

// The codec of a Content-Type header value, or none for a media type the intake does not take.
std::optional<OTLPEncoding> OTLPEncodingOf(std::string_view content_type);

// Decodes an export request in encoding into a message on arena. Throws InvalidArgument with
// the answer's text ("decode protobuf: ...", "decode json: ...").
opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest* DecodeOTLPMetrics(
    std::string_view body, OTLPEncoding encoding, google::protobuf::Arena& arena);

class OTLPHandler {
 public:
  explicit OTLPHandler(store::DataStore& ds, std::shared_ptr<const Clock> clock = nullptr,
                       CounterMemoryLimits limits = {});

  // POST /v1/metrics.
  void IngestMetrics(Request& req, Response& res);

  OTLPMetricMapper& mapper() { return mapper_; }

 private:
  OTLPMetricMapper mapper_;
};

}  // namespace dovretan::api::handlers
