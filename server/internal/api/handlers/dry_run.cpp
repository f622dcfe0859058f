/*
 * Serves two POST operations that run a processor chain over one sample event, one with the chain
 * sent in the body and one with the chain of a stored pipeline. Both decode the body with
 * DecodeDryrunBody, turn their processors into engine steps and hand these to RunChain. RunChain
 * checks the caller's rate, takes a run slot, starts the deadline, runs the engine and turns its
 * failures into HTTP errors. The by-id operation takes only the sample from the body, since its
 * steps come from the store.
 */
#include "server/internal/api/handlers/dry_run.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/gitops/ids.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {
namespace {

// The request body.
struct DryrunProcessor {
  std::string templateId;
  std::string templateSlug;
  int32_t order = 0;
  bool enabled = false;
  models::Map config;
  std::string condition;
};
struct DryrunSample {
  std::string signalType;
  std::string format;
  models::Map data;  // any JSON value
};
struct DryrunRequest {
  std::vector<DryrunProcessor> processors;
  models::Map outputFilter;
  DryrunSample sample;
};

// Takes the body as undecoded JSON, so that the handler can move the sample's data out before
// decoding and word the decoding error itself.
struct AnyBody {
  models::Map body;
};
struct ByIdInput {
  std::string id;
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// The codec's field lists stand outside the unnamed namespace because a specialization must be
// declared in a namespace that encloses its template, and ahead of the first Decode that uses
// them.
template <>
struct Schema<api::handlers::DryrunProcessor> {
  using R = api::handlers::DryrunProcessor;
  static constexpr auto kFields = std::make_tuple(
      F("templateId", &R::templateId), F("templateSlug", &R::templateSlug), F("order", &R::order),
      F("enabled", &R::enabled), F("config", &R::config), F("condition", &R::condition));
};
template <>
struct Schema<api::handlers::DryrunSample> {
  using R = api::handlers::DryrunSample;
  static constexpr auto kFields = std::make_tuple(F("signalType", &R::signalType),
                                                  F("format", &R::format), F("data", &R::data));
};
template <>
struct Schema<api::handlers::DryrunRequest> {
  using R = api::handlers::DryrunRequest;
  static constexpr auto kFields =
      std::make_tuple(F("processors", &R::processors), F("outputFilter", &R::outputFilter),
                      F("sample", &R::sample));
};
}  // namespace dovretan::models

namespace dovretan::api {
// Only the id is bound as a path parameter; the body stays raw JSON until the handler decodes it.
template <>
struct InputParams<handlers::ByIdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::ByIdInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

constexpr std::string_view kTag = "Pipeline Dryrun";

// Decodes the body; the sample's data (often large) is moved out of the body, not copied.
DryrunRequest DecodeDryrunBody(models::Map& body) {
  // Stays null when the body has no sample object or the sample has no "data" key. A body of
  // another shape skips the move and is left for Decode to judge.
  models::Map data;
  if (body.is_object()) {
    auto sample = body.find("sample");
    if (sample != body.end() && sample->is_object()) {
      auto found = sample->find("data");
      if (found != sample->end()) {
        // The key stays in the body with a null value, so Decode has nothing large to copy.
        data = std::move(*found);
        *found = nullptr;
      }
    }
  }
  DryrunRequest out;
  // A value that does not fit its field ends here as a 400, for example "processors" given as a
  // string or an "order" of 1e12, which is beyond int32_t.
  try {
    models::codec::Decode(body, out, "");
  } catch (const std::exception& e) {
    throw Error400(std::string("invalid request body: ") + e.what());
  }
  // Must follow Decode, which would otherwise overwrite the data with the null left in the body.
  out.sample.data = std::move(data);
  return out;
}

// The key of the rate table. Requests without a principal, or with an empty id, share one budget
// under "anonymous".
std::string CallerID(const Request& req) {
  auto user = middleware::GetUser(req);
  return user && !user->ID.empty() ? user->ID : "anonymous";
}

// Replaces only null, the value of a config that was left out, with an empty object; other values
// pass through unchanged.
nlohmann::json ConfigOrEmpty(const models::Map& config) {
  return config.is_null() ? nlohmann::json::object() : config;
}

// Limits a wide stored order to the range of int instead of letting the cast change it: with a
// 32-bit int, 1e12 becomes 2147483647. Orders beyond the same limit become equal.
int ClampOrder(int64_t order) {
  return static_cast<int>(
      std::clamp<int64_t>(order, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Gives a slot back when the run ends, whatever the outcome.
class SlotGuard {
 public:
  // Does not acquire. The caller must already hold a slot, or the release would add one that was
  // never taken.
  explicit SlotGuard(std::counting_semaphore<PipelineDryRunHandler::kRunSlots>& slots)
      : slots_(slots) {}
  ~SlotGuard() { slots_.release(); }
  // A copy would release the same slot twice and let more than kRunSlots runs in.
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::counting_semaphore<PipelineDryRunHandler::kRunSlots>& slots_;
};

}  // namespace

PipelineDryRunHandler::PipelineDryRunHandler(gitops::PipelineStore& pipelines, Options options)
    : pipelines_(pipelines),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Default()),
      run_options_(options.run) {}

bool PipelineDryRunHandler::AllowUser(const std::string& caller) {
  const Time now = clock_->Now();
  // A start counts only when it is later than the cutoff. With now at 100 s the cutoff is 40 s: a
  // start at 40 s is dropped, one at 41 s still counts. Starts are appended at the back, so the
  // oldest are dropped from the front.
  const Time cutoff = now - kRateWindow;
  std::lock_guard lock(rate_mu_);
  // The lookup creates an empty list for a caller seen for the first time.
  std::deque<Time>& times = rate_[caller];
  while (!times.empty() && !(times.front() > cutoff)) times.pop_front();
  if (times.size() >= kRunsPerMinute) return false;
  times.push_back(now);
  return true;
}

RawJson PipelineDryRunHandler::RunChain(Request& req,
                                        const std::vector<dryrun::ProcessorSpec>& steps,
                                        const std::string& signal, const std::string& format,
                                        const nlohmann::json& data) {
  if (!AllowUser(CallerID(req))) {
    throw NewError(429, "dry-run rate limit exceeded (30/min per user)");
  }
  if (!slots_.try_acquire()) throw NewError(503, "dry-run server is busy, retry in a moment");
  // Built right after the slot is taken, so each throw below gives the slot back.
  SlotGuard slot(slots_);
  // The timeout is derived from the request's own context, not from a fresh one.
  CancelSource deadline(req.ctx.WithTimeout(kRunDeadline));
  std::string text;
  try {
    dryrun::Result result =
        dryrun::Run(deadline.context(), steps, signal, format, data, run_options_);
    // Inside the try block, so a failure to write the result as text is also answered 422.
    text = dryrun::ToJsonText(result);
  } catch (const Error& e) {
    // The specific kinds are tested before the general 422, which would otherwise hide them.
    if (dryrun::IsSampleMalformed(e)) throw Error400(std::string("malformed sample: ") + e.what());
    if (dryrun::IsChainTooLong(e)) throw Error422("chain exceeds the dry-run length cap");
    if (e.Is(Code::kDeadlineExceeded)) throw NewError(504, "dry-run exceeded 5 s");
    throw Error422(std::string("dry-run failed: ") + e.what());
  } catch (const std::exception& e) {
    throw Error422(std::string("dry-run failed: ") + e.what());
  }
  deadline.Cancel();
  // The result is already JSON text, so the envelope is put around it as a string instead of
  // parsing it again. EscapeJSONText keeps characters such as "<" escaped in the answer.
  return RawJson{"{\"success\":true,\"data\":" + respond::EscapeJSONText(text) + "}\n"};
}

// The registered functions capture this, so the handler must outlive the API that calls them.
void PipelineDryRunHandler::RegisterOperations(RestAPI& api, std::string_view prefix) {
  const std::vector<std::string> tags{std::string(kTag)};
  Register<AnyBody, RawJson>(
      api,
      {.method = http::verb::post,
       .path = std::string(prefix) + "/dryrun",
       .operation_id = "pipeline-dryrun",
       .summary = "Run a chain (sent in the body) against a sample event \xE2\x80\x94 interactive "
                  "dry-run",
       .tags = tags},
      [this](Request& req, AnyBody& in) -> RawJson {
        DryrunRequest body = DecodeDryrunBody(in.body);
        std::vector<dryrun::ProcessorSpec> steps;
        steps.reserve(body.processors.size());
        for (auto& p : body.processors) {
          // The strings are moved out of the local body; RunChain below reads only its sample,
          // which the loop leaves alone.
          steps.push_back({.templateSlug = std::move(p.templateSlug),
                           .order = p.order,
                           .enabled = p.enabled,
                           .config = ConfigOrEmpty(p.config),
                           .condition = std::move(p.condition)});
        }
        return RunChain(req, steps, body.sample.signalType, body.sample.format, body.sample.data);
      });

  Register<ByIdInput, RawJson>(api,
                               {.method = http::verb::post,
                                .path = std::string(prefix) + "/{id}/dryrun",
                                .operation_id = "pipeline-dryrun-by-id",
                                .summary = "Run a stored pipeline's chain against a sample event",
                                .tags = tags},
                               [this](Request& req, ByIdInput& in) -> RawJson {
                                 // Checked before the store is asked, so a malformed id is a 400
                                 // and not a 404.
                                 if (!gitops::IsHexID(in.id)) {
                                   throw Error400("invalid pipeline id " + GoQuote(in.id) +
                                                  ": must be 24 hexadecimal characters");
                                 }
                                 std::optional<models::Pipeline> pipeline;
                                 // A store that throws is a 500, while an empty result is the 404
                                 // below.
                                 try {
                                   pipeline = pipelines_.Get(in.id);
                                 } catch (const std::exception& e) {
                                   throw Error500(std::string("read pipeline: ") + e.what());
                                 }
                                 if (!pipeline) throw Error404("pipeline not found");
                                 // Decoded only once the pipeline is found, so an unknown id
                                 // answers 404 even when the body cannot be decoded.
                                 DryrunRequest body = DecodeDryrunBody(in.body);
                                 std::vector<dryrun::ProcessorSpec> steps;
                                 steps.reserve(pipeline->processors.size());
                                 for (auto& p : pipeline->processors) {
                                   // Moving is fine here because pipeline is this request's own
                                   // object and is not read again.
                                   steps.push_back({.templateSlug = std::move(p.templateSlug),
                                                    .order = ClampOrder(p.order),
                                                    .enabled = p.enabled,
                                                    .config = ConfigOrEmpty(p.config),
                                                    .condition = std::move(p.condition)});
                                 }
                                 return RunChain(req, steps, body.sample.signalType,
                                                 body.sample.format, body.sample.data);
                               });
}

}  // namespace dovretan::api::handlers
