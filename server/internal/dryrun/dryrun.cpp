/*
 * Runs a processor chain over one sample and writes the outcome as JSON. SampleToData turns the
 * sample into a Data variant, which Run hands to the step functions found in a Registry; they
 * change it in place, one after another. Between steps Run keeps the data's encoded text as a
 * shared snapshot and encodes again only after a step function was called, so skipped steps cost
 * no encoding. A failing step is recorded and the chain goes on, while a dropping step makes the
 * rest skipped. ToJsonText splices the snapshots into the answer unparsed.
 */
#include "server/internal/dryrun/dryrun.h"

#include "common/gofmt.h"
#include "common/time.h"

namespace dovretan::dryrun {
namespace {

bool PassthroughFn(const Context&, std::string_view, const nlohmann::json&, Data&) { return false; }

// Whole milliseconds, cut off rather than rounded: a step of 1.9 ms reports 1, and one under a
// millisecond reports 0.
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

// The encoding of the current data: its snapshot, or why it could not be encoded.
struct Encoded {
  Snapshot text;  // null when the encoding failed
  std::string error;
};

// Turns an encoding Error into a null snapshot plus its text, so that Run can report it on a step
// instead of ending.
Encoded Encode(const Data& data) {
  try {
    return Encoded{std::make_shared<const std::string>(DataToText(data)), {}};
  } catch (const Error& e) {
    return Encoded{nullptr, e.what()};
  }
}

// "{}" is the text of data without resource entries, as left by a step that dropped everything.
bool SnapshotEmpty(const Snapshot& s) { return !s || *s == "{}"; }

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

void AppendStep(std::string& out, const StepResult& step) {
  out += "{\"index\":";
  AppendInt(out, step.index);
  out += ",\"templateSlug\":";
  pdata::AppendJsonString(out, step.templateSlug);
  out += ",\"order\":";
  AppendInt(out, step.order);
  out += step.supported ? ",\"supported\":true" : ",\"supported\":false";
  if (!step.skipReason.empty()) {
    out += ",\"skipReason\":";
    pdata::AppendJsonString(out, step.skipReason);
  }
  out += ",\"before\":";
  // `before` is always written, as null when there is no snapshot, whereas `after` is left out
  // when it is null or "{}".
  out += step.before ? *step.before : "null";
  if (!SnapshotEmpty(step.after)) {
    out += ",\"after\":";
    out += *step.after;
  }
  out += step.dropped ? ",\"dropped\":true" : ",\"dropped\":false";
  out += ",\"durationMs\":";
  AppendInt(out, step.durationMs);
  if (!step.errors.empty()) {
    out += ",\"errors\":[";
    for (size_t i = 0; i < step.errors.size(); ++i) {
      if (i) out += ',';
      pdata::AppendJsonString(out, step.errors[i]);
    }
    out += ']';
  }
  out += '}';
}

constexpr std::string_view kNotJson = "invalid OTLP/JSON: the sample is not valid JSON";

// The bytes of a text or binary sample.
std::string_view SampleBytes(const nlohmann::json& sample) {
  // The view points into sample, which must outlive it. Callers check for text or binary first,
  // because get_binary throws on other kinds.
  if (sample.is_string()) return sample.get_ref<const std::string&>();
  const auto& b = sample.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

bool IsChainTooLong(const Error& e) {
  // The code kInvalidArgument is shared with other failures, so the text decides. The sample check
  // below compares only the start, since Run appends the cause there.
  return e.IsInvalidArgument() && std::string_view(e.what()) == kErrChainTooLong;
}

bool IsSampleMalformed(const Error& e) {
  return e.IsInvalidArgument() && std::string_view(e.what()).starts_with(kErrSampleMalformed);
}

void Registry::Register(std::string slug, FactorySupport support, FactoryFn fn) {
  // Checked explicitly because emplace would silently keep the old entry for a slug that is
  // already present.
  if (entries_.count(slug))
    throw Error::Internal("dryrun: duplicate factory registration for slug " + slug);
  entries_.emplace(std::move(slug), Entry{std::move(fn), support});
}

const Registry::Entry* Registry::Lookup(std::string_view slug) const {
  // std::less<> lets find take the string_view without building a string. The pointer stays valid
  // as long as the registry does, since entries are not removed.
  auto it = entries_.find(slug);
  return it == entries_.end() ? nullptr : &it->second;
}

const Registry& DefaultRegistry() {
  // Built on the first call; C++ makes this initialization happen once even when several threads
  // arrive together.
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

std::string DataToText(const Data& data) {
  return std::visit([](const auto& d) { return pdata::EncodeText(d); }, data);
}

// Goes through the text, so both forms come from the same encoder.
Json DataToJson(const Data& data) { return Json::parse(DataToText(data)); }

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
  if (signal != kSignalLogs && signal != kSignalMetrics && signal != kSignalTraces) {
    // Text that is not JSON is reported as such before the signal is looked at.
    if (sample.is_string() || sample.is_binary()) {
      std::string_view bytes = SampleBytes(sample);
      if (!nlohmann::json::accept(bytes)) throw Error::InvalidArgument(std::string(kNotJson));
    }
    throw Error::InvalidArgument("unknown signalType " + GoQuote(signal));
  }
  if (sample.is_string() || sample.is_binary()) {
    std::string_view bytes = SampleBytes(sample);
    if (signal == kSignalLogs) return pdata::DecodeLogs(bytes, kNotJson);
    if (signal == kSignalMetrics) return pdata::DecodeMetrics(bytes, kNotJson);
    return pdata::DecodeTraces(bytes, kNotJson);
  }
  // A sample that is neither text nor binary is taken as already decoded JSON and goes to the
  // decoder without a parse.
  if (signal == kSignalLogs) return pdata::DecodeLogs(sample);
  if (signal == kSignalMetrics) return pdata::DecodeMetrics(sample);
  return pdata::DecodeTraces(sample);
}

Result Run(const Context& ctx, const std::vector<ProcessorSpec>& steps, std::string_view signal,
           std::string_view format, const nlohmann::json& sample, const RunOptions& options) {
  // Checked before the sample is converted, so an overlong chain with a malformed sample reports
  // the chain.
  if (steps.size() > kMaxChainSteps) throw Error::InvalidArgument(std::string(kErrChainTooLong));
  Data data;
  try {
    data = SampleToData(signal, format, sample);
  } catch (const std::exception& e) {
    // Catches std::exception rather than Error, so JSON library failures get the same prefix,
    // which IsSampleMalformed looks for.
    throw Error::InvalidArgument(std::string(kErrSampleMalformed) + ": " + e.what());
  }
  const Registry& registry = options.registry ? *options.registry : DefaultRegistry();
  const std::string budget_message =
      "step exceeded " + FormatDuration(options.step_budget) + " budget";

  Result result;
  result.steps.reserve(steps.size());
  auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  // The snapshot of the current data, kept between steps so unchanged data is encoded once.
  Encoded current = Encode(data);

  for (size_t i = 0; i < steps.size(); ++i) {
    const ProcessorSpec& spec = steps[i];
    StepResult& step = result.steps.emplace_back();
    step.index = int(i);
    step.templateSlug = spec.templateSlug;
    step.order = spec.order;
    step.before = current.text;

    if (dropped) {
      step.skipReason = kSkipPreviousStepDropped;
      continue;
    }
    // Tested before the registry lookup: a disabled step counts as supported even when its slug is
    // unknown.
    if (!spec.enabled) {
      step.supported = true;
      step.skipReason = kSkipDisabled;
      step.after = current.text;
      continue;
    }
    const Registry::Entry* entry = registry.Lookup(spec.templateSlug);
    if (!entry || entry->support == FactorySupport::kUnsupported) {
      step.skipReason = kSkipUnsupported;
      step.after = current.text;
      continue;
    }
    // The entry's function is not called, so the current snapshot serves as `after` without
    // another encoding.
    if (entry->support == FactorySupport::kPassthrough) {
      step.supported = true;
      step.skipReason = kSkipPassthrough;
      step.after = current.text;
      continue;
    }

    step.supported = true;
    // Derived from ctx, so the step ends at the earlier of its own budget and the caller's
    // deadline.
    CancelSource step_cancel(ctx.WithTimeout(options.step_budget));
    Context step_ctx = step_cancel.context();
    auto step_start = std::chrono::steady_clock::now();
    bool step_dropped = false;
    std::optional<std::string> failure;
    try {
      step_dropped = entry->fn(step_ctx, signal, spec.config, data);
    } catch (const Error& e) {
      // Any Error thrown after the deadline passed counts as over budget, whatever its code,
      // unless the step or caller was cancelled; then the error's own text is kept.
      bool deadline = e.Is(Code::kDeadlineExceeded) ||
                      (step_ctx.Done() && !step_ctx.Cancelled() && !ctx.Cancelled());
      failure = deadline ? budget_message : std::string(e.what());
    } catch (const std::exception& e) {
      failure = std::string(e.what());
    }
    // Must stay behind the catch blocks: they read step_ctx.Cancelled(), and an earlier cancel
    // would hide an expired deadline.
    step_cancel.Cancel();
    step.durationMs = ElapsedMs(step_start);

    // Added before the step's own failure, so it comes first in the list. Skipped steps do not
    // report it.
    if (!current.text) step.errors.push_back("encode-before: " + current.error);
    if (failure) {
      step.errors.push_back(*failure);
      step.after = step.before;
      // The data keeps whatever the step changed in place; later steps see it.
      current = Encode(data);
      continue;
    }
    if (step_dropped) {
      step.dropped = true;
      dropped = true;
      // `after` stays null here; the new snapshot becomes the `before` of the skipped steps that
      // follow.
      current = Encode(data);
      continue;
    }
    current = Encode(data);
    if (!current.text) {
      step.errors.push_back("encode-after: " + current.error);
      step.after = step.before;
      continue;
    }
    step.after = current.text;
  }

  result.totalDurationMs = ElapsedMs(start);
  // Left out after a drop, for data without resource entries and for data that could not be
  // encoded. A failed step alone does not remove it.
  if (!dropped && !SnapshotEmpty(current.text)) result.final = current.text;
  return result;
}

std::string ToJsonText(const Result& result) {
  // Only a reservation: 64 bytes for the frame and 256 per step for keys and numbers, plus slugs
  // and snapshots. Error texts are not counted, so the string may still grow.
  size_t size = 64;
  for (const auto& step : result.steps) {
    size += 256 + step.templateSlug.size();
    if (step.before) size += step.before->size();
    if (step.after) size += step.after->size();
  }
  if (result.final) size += result.final->size();
  std::string out;
  out.reserve(size);
  out += "{\"steps\":[";
  for (size_t i = 0; i < result.steps.size(); ++i) {
    if (i) out += ',';
    AppendStep(out, result.steps[i]);
  }
  out += ']';
  if (result.final) {
    out += ",\"final\":";
    out += *result.final;
  }
  out += ",\"totalDurationMs\":";
  AppendInt(out, result.totalDurationMs);
  out += '}';
  return out;
}

Json ToJson(const StepResult& step) {
  std::string text;
  AppendStep(text, step);
  return Json::parse(text);
}

Json ToJson(const Result& result) { return Json::parse(ToJsonText(result)); }

}  // namespace dovretan::dryrun
