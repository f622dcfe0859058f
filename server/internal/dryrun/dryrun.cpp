#include "server/internal/dryrun/dryrun.h"

#include "common/gofmt.h"
#include "common/time.h"

namespace dovretan::dryrun {
namespace {

bool PassthroughFn(const Context&, std::string_view, const nlohmann::json&, Data&) { return false; }

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::binary:
      return "bytes";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "nil";
  }
}

// A raw text becomes one log record in one scope of one resource, body = the whole text.
pdata::Logs WrapRawLog(const std::string& text) {
  pdata::Logs logs;
  auto& rl = logs.resource_logs.emplace_back();
  auto& sl = rl.scope_logs.emplace_back();
  auto& rec = sl.log_records.emplace_back();
  rec.body = pdata::Value(text);
  return logs;
}

std::shared_ptr<const Json> EncodeShared(const Data& data) {
  return std::make_shared<const Json>(DataToJson(data));
}

bool JsonEmpty(const std::shared_ptr<const Json>& j) {
  return !j || (j->is_object() && j->empty());
}

}  // namespace

bool IsChainTooLong(const Error& e) {
  return e.IsInvalidArgument() && std::string_view(e.what()) == kErrChainTooLong;
}

bool IsSampleMalformed(const Error& e) {
  return e.IsInvalidArgument() && std::string_view(e.what()).starts_with(kErrSampleMalformed);
}

void Registry::Register(std::string slug, FactorySupport support, FactoryFn fn) {
  if (entries_.count(slug))
    throw Error::Internal("dryrun: duplicate factory registration for slug " + slug);
  entries_.emplace(std::move(slug), Entry{std::move(fn), support});
}

const Registry::Entry* Registry::Lookup(std::string_view slug) const {
  auto it = entries_.find(slug);
  return it == entries_.end() ? nullptr : &it->second;
}

const Registry& DefaultRegistry() {
  static const Registry registry = [] {
    Registry r;
    for (const char* slug : {"otel-filter", "filter", "custom-filter"})
      r.Register(slug, FactorySupport::kRun, FilterStep);
    for (const char* slug : {"otel-transform", "transform", "custom-transform"})
      r.Register(slug, FactorySupport::kRun, TransformStep);
    for (const char* slug : {"otel-batch", "batch", "otel-memory-limiter", "memory_limiter"})
      r.Register(slug, FactorySupport::kPassthrough, PassthroughFn);
    return r;
  }();
  return registry;
}

Json DataToJson(const Data& data) {
  return std::visit([](const auto& d) { return pdata::Encode(d); }, data);
}

Data SampleToData(std::string_view signal, std::string_view format, const nlohmann::json& sample) {
  if (format == kFormatRawText) {
    if (signal != kSignalLogs)
      throw Error::InvalidArgument("raw-text format only valid with signalType=logs (got " +
                                   GoQuote(signal) + ")");
    if (!sample.is_string())
      throw Error::InvalidArgument("raw-text format requires Data to be a string (got " +
                                   KindName(sample) + ")");
    return WrapRawLog(sample.get<std::string>());
  }
  if (format != kFormatOTLPJSON)
    throw Error::InvalidArgument("unknown sample format " + GoQuote(format));
  if (sample.is_null()) throw Error::InvalidArgument("sample data is empty");
  nlohmann::json parsed;
  const nlohmann::json* doc = &sample;
  if (sample.is_string() || sample.is_binary()) {
    std::string_view bytes;
    if (sample.is_string()) {
      bytes = sample.get_ref<const std::string&>();
    } else {
      const auto& b = sample.get_binary();
      bytes = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
      throw Error::InvalidArgument("invalid OTLP/JSON: the sample is not valid JSON");
    doc = &parsed;
  }
  if (signal == kSignalLogs) return pdata::DecodeLogs(*doc);
  if (signal == kSignalMetrics) return pdata::DecodeMetrics(*doc);
  if (signal == kSignalTraces) return pdata::DecodeTraces(*doc);
  throw Error::InvalidArgument("unknown signalType " + GoQuote(signal));
}

Result Run(const Context& ctx, const std::vector<ProcessorSpec>& steps, std::string_view signal,
           std::string_view format, const nlohmann::json& sample, const RunOptions& options) {
  if (steps.size() > kMaxChainSteps) throw Error::InvalidArgument(std::string(kErrChainTooLong));
  Data data;
  try {
    data = SampleToData(signal, format, sample);
  } catch (const std::exception& e) {
    throw Error::InvalidArgument(std::string(kErrSampleMalformed) + ": " + e.what());
  }
  const Registry& registry = options.registry ? *options.registry : DefaultRegistry();
  const std::string budget_message =
      "step exceeded " + FormatDuration(options.step_budget) + " budget";

  Result result;
  result.steps.reserve(steps.size());
  auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  // The JSON of the current data, kept between steps so unchanged data is encoded once.
  std::shared_ptr<const Json> current = EncodeShared(data);

  for (size_t i = 0; i < steps.size(); ++i) {
    const ProcessorSpec& spec = steps[i];
    StepResult& step = result.steps.emplace_back();
    step.index = int(i);
    step.templateSlug = spec.templateSlug;
    step.order = spec.order;
    step.before = current;

    if (dropped) {
      step.skipReason = kSkipPreviousStepDropped;
      continue;
    }
    if (!spec.enabled) {
      step.supported = true;
      step.skipReason = kSkipDisabled;
      step.after = current;
      continue;
    }
    const Registry::Entry* entry = registry.Lookup(spec.templateSlug);
    if (!entry || entry->support == FactorySupport::kUnsupported) {
      step.skipReason = kSkipUnsupported;
      step.after = current;
      continue;
    }
    if (entry->support == FactorySupport::kPassthrough) {
      step.supported = true;
      step.skipReason = kSkipPassthrough;
      step.after = current;
      continue;
    }

    step.supported = true;
    CancelSource step_cancel(ctx.WithTimeout(options.step_budget));
    Context step_ctx = step_cancel.context();
    auto step_start = std::chrono::steady_clock::now();
    bool step_dropped = false;
    std::optional<std::string> failure;
    try {
      step_dropped = entry->fn(step_ctx, signal, spec.config, data);
    } catch (const Error& e) {
      bool deadline = e.Is(Code::kDeadlineExceeded) ||
                      (step_ctx.Done() && !step_ctx.Cancelled() && !ctx.Cancelled());
      failure = deadline ? budget_message : std::string(e.what());
    } catch (const std::exception& e) {
      failure = std::string(e.what());
    }
    step_cancel.Cancel();
    step.durationMs = ElapsedMs(step_start);

    if (failure) {
      step.errors.push_back(*failure);
      step.after = current;
      // The data keeps whatever the step changed in place; later steps see it.
      current = EncodeShared(data);
      continue;
    }
    if (step_dropped) {
      step.dropped = true;
      dropped = true;
      current = EncodeShared(data);
      continue;
    }
    current = EncodeShared(data);
    step.after = current;
  }

  result.totalDurationMs = ElapsedMs(start);
  if (!dropped && !JsonEmpty(current)) result.final = current;
  return result;
}

Json ToJson(const StepResult& step) {
  Json o = Json::object();
  o["index"] = step.index;
  o["templateSlug"] = step.templateSlug;
  o["order"] = step.order;
  o["supported"] = step.supported;
  if (!step.skipReason.empty()) o["skipReason"] = step.skipReason;
  o["before"] = step.before ? *step.before : Json(nullptr);
  if (!JsonEmpty(step.after)) o["after"] = *step.after;
  o["dropped"] = step.dropped;
  o["durationMs"] = step.durationMs;
  if (!step.errors.empty()) o["errors"] = step.errors;
  return o;
}

Json ToJson(const Result& result) {
  Json o = Json::object();
  Json steps = Json::array();
  for (const auto& s : result.steps) steps.push_back(ToJson(s));
  o["steps"] = std::move(steps);
  if (result.final) o["final"] = *result.final;
  o["totalDurationMs"] = result.totalDurationMs;
  return o;
}

}  // namespace dovretan::dryrun
