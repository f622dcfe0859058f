/*
 * Takes OTLP metric exports over HTTP and passes them to the mapper. The intake settles media type
 * and content coding first, inflates gzip, decodes the body, dispatches it and answers in the
 * request's encoding. JSON takes an extra step: the pdata codec parses it and the ToProto
 * overloads copy the result into protobuf messages, so the mapper sees one request type for both
 * encodings. The decoded request lives in an arena local to the call, so nothing may keep a
 * pointer into it after the answer.
 */
#include "server/internal/api/handlers/otlp.h"

#include <google/protobuf/arena.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/error.h"
#include "common/strings.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/connect/gzip.h"
#include "server/internal/dryrun/pdata.h"
#include "server/internal/proto/otlp/metrics_service.pb.h"

namespace dovretan::api::handlers {

namespace pb = opentelemetry::proto;
namespace pdata = dryrun::pdata;
using pb::collector::metrics::v1::ExportMetricsServiceRequest;
using pb::collector::metrics::v1::ExportMetricsServiceResponse;

namespace {

// ---- OTLP/JSON (decoded by the dry run's codec) into the protobuf messages ----

void ToProto(const pdata::Value& v, pb::common::v1::AnyValue* out);

// Appends one entry per attribute in the order of the source, and recurses through the value
// overload for nested maps and lists.
void ToProto(const pdata::Map& attrs,
             google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const pdata::KeyValue& kv : attrs.items()) {
    auto* e = out->Add();
    e->set_key(kv.key);
    // An empty value keeps its key but leaves the field unset; mutable_value() would create a
    // message that is present with nothing in it.
    if (!kv.value.IsEmpty()) ToProto(kv.value, e->mutable_value());
  }
}

// Each setter selects its member of the AnyValue oneof, so "", 0 and false remain distinct from an
// empty value, for which nothing is set.
void ToProto(const pdata::Value& v, pb::common::v1::AnyValue* out) {
  using T = pdata::Value::Type;
  switch (v.type()) {
    case T::kEmpty:
      return;
    case T::kStr:
      out->set_string_value(std::get<std::string>(v.v));
      return;
    case T::kBool:
      out->set_bool_value(std::get<bool>(v.v));
      return;
    case T::kInt:
      out->set_int_value(std::get<int64_t>(v.v));
      return;
    case T::kDouble:
      out->set_double_value(std::get<double>(v.v));
      return;
    case T::kBytes:
      out->set_bytes_value(std::get<pdata::Bytes>(v.v).data);
      return;
    case T::kSlice: {
      // Selected before the loop, so an empty list still arrives as an array. An empty element
      // becomes an AnyValue with nothing set, which keeps the positions of the others.
      auto* arr = out->mutable_array_value();
      for (const pdata::Value& e : *v.SlicePtr()) ToProto(e, arr->add_values());
      return;
    }
    case T::kMap:
      ToProto(*v.MapPtr(), out->mutable_kvlist_value()->mutable_values());
      return;
  }
}

void ToProto(const pdata::NumberDataPoint& p, pb::metrics::v1::NumberDataPoint* out) {
  ToProto(p.attributes, out->mutable_attributes());
  out->set_start_time_unix_nano(p.start_time_unix_nano);
  out->set_time_unix_nano(p.time_unix_nano);
  // The value is a variant, so at most one of these two tests matches; if neither does, the point
  // goes on without a value.
  if (const double* d = std::get_if<double>(&p.value)) out->set_as_double(*d);
  if (const int64_t* i = std::get_if<int64_t>(&p.value)) out->set_as_int(*i);
  out->set_flags(p.flags);
}

// The parts of a metric the intake reads: name, kind, temporality, number points, and the count
// of the points of the other kinds.
void ToProto(const pdata::Metric& m, pb::metrics::v1::Metric* out) {
  out->set_name(m.name);
  const auto temporality =
      static_cast<pb::metrics::v1::AggregationTemporality>(m.aggregation_temporality);
  // A number that the protobuf enum does not define is not copied, and the sum then keeps the
  // default, unspecified temporality.
  const bool known_temporality =
      pb::metrics::v1::AggregationTemporality_IsValid(static_cast<int>(m.aggregation_temporality));
  switch (m.type) {
    case pdata::MetricType::kGauge:
      for (const auto& p : m.number_points) {
        ToProto(p, out->mutable_gauge()->add_data_points());
      }
      // Selects the gauge kind when there are no points, since the loop above then never touched
      // it.
      out->mutable_gauge();
      break;
    case pdata::MetricType::kSum: {
      auto* sum = out->mutable_sum();
      if (known_temporality) sum->set_aggregation_temporality(temporality);
      sum->set_is_monotonic(m.is_monotonic);
      for (const auto& p : m.number_points) ToProto(p, sum->add_data_points());
      break;
    }
    case pdata::MetricType::kHistogram: {
      auto* h = out->mutable_histogram();
      // Three histogram points become three default messages, without attributes, times or
      // buckets. The two kinds below are handled the same way.
      for (size_t i = 0; i < m.histogram_points.size(); ++i) h->add_data_points();
      break;
    }
    case pdata::MetricType::kExponentialHistogram: {
      auto* h = out->mutable_exponential_histogram();
      for (size_t i = 0; i < m.exp_histogram_points.size(); ++i) h->add_data_points();
      break;
    }
    case pdata::MetricType::kSummary: {
      auto* s = out->mutable_summary();
      for (size_t i = 0; i < m.summary_points.size(); ++i) s->add_data_points();
      break;
    }
    // Leaves the data oneof unset, so such a metric passes on with just its name.
    case pdata::MetricType::kNone:
      break;
  }
}

// Rebuilds the nesting of resource, scope and metric one to one; a resource or scope without
// children is kept.
void ToProto(const pdata::Metrics& metrics, ExportMetricsServiceRequest* out) {
  for (const pdata::ResourceMetrics& rm : metrics.resource_metrics) {
    auto* r = out->add_resource_metrics();
    ToProto(rm.resource.attributes, r->mutable_resource()->mutable_attributes());
    for (const pdata::ScopeMetrics& sm : rm.scope_metrics) {
      auto* s = r->add_scope_metrics();
      s->mutable_scope()->set_name(sm.scope.name);
      s->mutable_scope()->set_version(sm.scope.version);
      for (const pdata::Metric& m : sm.metrics) ToProto(m, s->add_metrics());
    }
  }
}

// The answer in the request's encoding.
std::string EncodeAnswer(const MappingReport& report, OTLPEncoding encoding) {
  if (encoding == OTLPEncoding::kProtobuf) {
    ExportMetricsServiceResponse answer;
    // Set only when points were rejected, so a full success serializes to zero bytes, the protobuf
    // counterpart of "{}".
    if (report.rejected > 0) {
      auto* partial = answer.mutable_partial_success();
      partial->set_rejected_data_points(report.rejected);
      partial->set_error_message(report.ErrorMessage());
    }
    return answer.SerializeAsString();
  }
  if (report.rejected <= 0) return "{}";
  // The count is written as a string because the protobuf JSON mapping does so for 64-bit
  // integers: 3 rejected points give "rejectedDataPoints":"3". The ordered type keeps the members
  // in the order given here.
  nlohmann::ordered_json j = {{"partialSuccess",
                               {{"rejectedDataPoints", std::to_string(report.rejected)},
                                {"errorMessage", report.ErrorMessage()}}}};
  return j.dump();
}

}  // namespace

// Parameters, letter case and surrounding space do not matter: "Application/JSON; charset=utf-8"
// gives kJSON. A missing or blank header counts as JSON, and an unknown type gives nullopt.
std::optional<OTLPEncoding> OTLPEncodingOf(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const std::string m = AsciiLower(TrimSpace(media));
  if (m.empty() || m == "application/json") return OTLPEncoding::kJSON;
  if (m == "application/x-protobuf" || m == "application/protobuf") {
    return OTLPEncoding::kProtobuf;
  }
  return std::nullopt;
}

// The arena owns the returned message: the caller must not delete it or use it once the arena is
// gone. An empty protobuf body is a valid request with no metrics.
ExportMetricsServiceRequest* DecodeOTLPMetrics(std::string_view body, OTLPEncoding encoding,
                                               google::protobuf::Arena& arena) {
  auto* request = google::protobuf::Arena::CreateMessage<ExportMetricsServiceRequest>(&arena);
  if (encoding == OTLPEncoding::kProtobuf) {
    // ParseFromArray takes an int length, so a larger body is refused before the cast could change
    // its size.
    if (body.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !request->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      throw Error::InvalidArgument(
          "decode protobuf: not a valid ExportMetricsServiceRequest message");
    }
    return request;
  }
  pdata::Metrics metrics;
  try {
    metrics = pdata::DecodeMetrics(body);
  } catch (const Error& e) {
    // Rethrown with a prefix that names the encoding, as the protobuf branch does; the intake
    // answers 400 with this text.
    throw Error::InvalidArgument(std::string("decode json: ") + e.what());
  }
  ToProto(metrics, request);
  return request;
}

OTLPHandler::OTLPHandler(store::DataStore& ds, std::shared_ptr<const Clock> clock,
                         CounterMemoryLimits limits)
    : mapper_(ds, std::move(clock), limits) {}

void OTLPHandler::IngestMetrics(Request& req, Response& res) {
  const std::string_view content_type = req.Header("Content-Type");
  const auto encoding = OTLPEncodingOf(content_type);
  if (!encoding) {
    return respond::Error(res, http::status::unsupported_media_type,
                          "unsupported Content-Type: " + std::string(content_type));
  }
  const std::string_view content_encoding = req.Header("Content-Encoding");
  const std::string coding = AsciiLower(TrimSpace(content_encoding));
  // Declared outside the gzip branch because body becomes a view into it and is read later by the
  // decoder.
  std::string inflated;
  std::string_view body = req.msg.body();
  if (coding == "gzip") {
    // The size limit and a broken stream are told apart: the first answers 413, the second 400.
    try {
      inflated = connect::GzipDecompress(body, kOTLPInflatedLimit);
    } catch (const connect::GzipTooLarge&) {
      return respond::Error(
          res, http::status::payload_too_large,
          "read body: inflated body exceeds " + std::to_string(kOTLPInflatedLimit) + " bytes");
    } catch (const Error& e) {
      return respond::Error(res, http::status::bad_request, std::string("read body: ") + e.what());
    }
    body = inflated;
  } else if (!coding.empty() && coding != "identity") {
    // Reached for codings such as "deflate"; a missing header or "identity" leaves the body as
    // received.
    return respond::Error(res, http::status::unsupported_media_type,
                          "unsupported Content-Encoding: " + std::string(content_encoding));
  }

  // Must outlive the try block, since the mapper still reads the request after decoding.
  google::protobuf::Arena arena;
  ExportMetricsServiceRequest* request = nullptr;
  try {
    request = DecodeOTLPMetrics(body, *encoding, arena);
  } catch (const Error& e) {
    return respond::Error(res, http::status::bad_request, e.what());
  }
  // The collector ID comes from the request context, not from the payload.
  const MappingReport report =
      mapper_.Dispatch(req.ctx, middleware::OTLPCollectorIDFromContext(req.ctx), *request);

  // Rejected points do not change the status; the sender learns of them from the report in the
  // body.
  res.result(http::status::ok);
  // Echoes the request's header, parameters included. Without one the body was decoded as JSON, so
  // the answer says so.
  res.set(http::field::content_type,
          content_type.empty() ? std::string_view("application/json") : content_type);
  res.body() = EncodeAnswer(report, *encoding);
  res.prepare_payload();
}

}  // namespace dovretan::api::handlers
