/*
 * Serves alert notifications and alert rules from the data store. The input structs and their
 * InputParams and Schema specialisations describe what a request may carry; the Register calls
 * bind each of them to a lambda that reads the store, builds the JSON answer and wraps it with Ok.
 * Rule bodies pass through RulesOf and Stamp before they are stored, while the evaluation combines
 * RowValue and RowHolds over recent throughput rows. The injected clock supplies the current time
 * throughout.
 */
#include "server/internal/api/handlers/alerts.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/internal/alerting/notification_writes.h"
#include "server/internal/api/handlers/answers.h"
#include "server/internal/api/middleware/auth.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {
namespace {

struct NotifListInput {
  // Zero or less means kDefaultListLimit; a positive value goes to the store as given.
  int64_t limit = 0;
  std::string status;  // accepted and ignored
};
struct AcknowledgeBody {
  std::optional<std::string> acknowledgedBy;  // accepted; the caller's e-mail is recorded
};
struct AcknowledgeInput {
  std::string alertId;
  AcknowledgeBody body;
};
struct PipelineIdInput {
  std::string pipelineId;
};
struct ReplaceRulesInput {
  std::string pipelineId;
  // Kept as loose JSON so that RulesOf can check it and word the 400 answers itself.
  models::Map body;
};
struct ApplyTemplateInput {
  models::Map body;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::models {
// A specialisation has to stand in a namespace that encloses its template, and before the first
// use that would instantiate it. That is why the handlers namespace is closed above and opened
// again below, ahead of the Register calls.
template <>
struct Schema<api::handlers::AcknowledgeBody> {
  using R = api::handlers::AcknowledgeBody;
  static constexpr std::string_view kName = "AlertAcknowledgeBody";
  static constexpr auto kFields = std::make_tuple(F("acknowledgedBy", &R::acknowledgedBy));
};
}  // namespace dovretan::models

namespace dovretan::api {
template <>
struct InputParams<handlers::NotifListInput> {
  // Only path and query parameters are listed in these tuples. An absent limit ends up as 0, which
  // the list operation replaces with its default.
  static constexpr auto kParams =
      std::make_tuple(QueryParam("limit", &handlers::NotifListInput::limit, "0"),
                      QueryParam("status", &handlers::NotifListInput::status));
};
template <>
struct InputParams<handlers::AcknowledgeInput> {
  // The name must match the {alertId} placeholder in the path of the acknowledge operation; the
  // pipelineId entries below depend on their paths in the same way.
  static constexpr auto kParams =
      std::make_tuple(PathParam("alertId", &handlers::AcknowledgeInput::alertId));
};
template <>
struct InputParams<handlers::PipelineIdInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("pipelineId", &handlers::PipelineIdInput::pipelineId));
};
template <>
struct InputParams<handlers::ReplaceRulesInput> {
  static constexpr auto kParams =
      std::make_tuple(PathParam("pipelineId", &handlers::ReplaceRulesInput::pipelineId));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {
namespace {

const std::vector<std::string> kNotificationTags{"Alert Notifications"};
const std::vector<std::string> kRuleTags{"Alerts"};
constexpr int64_t kDefaultListLimit = 20;
// The summary of evaluate-pipeline-alerts states this length in words, so the two have to change
// together.
const Duration kEvaluationWindow = std::chrono::minutes(5);

// Keeps the key in the answer with a null value when there is no time, instead of leaving it out.
OrderedJson TimeOrNull(const std::optional<Time>& t) {
  return t ? OrderedJson(t->RFC3339()) : OrderedJson(nullptr);
}

// A notification as the alert bell lists it.
OrderedJson NotificationJSON(const models::AlertNotification& n) {
  OrderedJson o;
  o["_id"] = n.id.Hex();
  o["severity"] = n.severity;
  o["status"] = n.status;
  o["message"] = n.message;
  o["collectorId"] = n.collectorId;
  o["collectorName"] = n.collectorName;
  o["pipelineName"] = n.collectorName;
  o["ruleName"] = n.ruleName;
  o["metric"] = n.metric;
  o["currentValue"] = n.currentValue;
  o["threshold"] = n.threshold;
  // Derived from the status: anything but "firing" counts, so a resolved notification shows true
  // even if nobody acknowledged it.
  o["acknowledged"] = n.status != "firing";
  o["firedAt"] = n.firedAt.RFC3339();
  o["resolvedAt"] = TimeOrNull(n.resolvedAt);
  o["createdAt"] = n.createdAt.RFC3339();
  return o;
}

// The body member "rules" as rules: absent or null gives none; anything but a list of rule
// objects is an error ("invalid request body: ...").
std::vector<models::AlertRule> RulesOf(const models::Map& body) {
  std::vector<models::AlertRule> rules;
  if (!body.is_object()) throw Error400("invalid request body: the body must be a JSON object");
  auto it = body.find("rules");
  // An empty result is valid input for the callers: replacing with the body {} stores an empty
  // rule list for the pipeline, and applying it to many pipelines changes nothing.
  if (it == body.end() || it->is_null()) return rules;
  if (!it->is_array()) throw Error400("invalid request body: rules must be a list");
  // Decoding errors are the sender's fault here, so they are turned into a 400 with the same
  // prefix as the checks above.
  try {
    models::codec::Decode(*it, rules, "rules");
  } catch (const std::exception& e) {
    throw Error400("invalid request body: " + std::string(e.what()));
  }
  return rules;
}

// The rule as stored: a fresh identifier, the request's time.
void Stamp(models::AlertRule& r, Time now) {
  // Overwrites whatever the body supplied. The template operation also relies on this, because it
  // stores copies of one rule under several pipelines and each copy needs its own identifier.
  r.id = ObjectID::New();
  r.createdAt = now;
  r.updatedAt = now;
}

// Picks the throughput figure that a rule's metric names. A name outside these three reads as 0
// rather than failing.
double RowValue(const std::string& metric, const models::ComponentThroughput& row) {
  if (metric == "recordsPerSec") return row.recordsPerSec;
  if (metric == "bytesPerSec") return row.bytesPerSec;
  if (metric == "errorsPerSec") return row.errorsPerSec;
  return 0;
}

// Compares value on the left with threshold on the right. With both at 0, "gt" and "lt" are false
// while "eq", "gte" and "lte" are true. An operator that is not spelled exactly like one of these
// words never holds.
bool RowHolds(const std::string& op, double value, double threshold) {
  if (op == "gt") return value > threshold;
  if (op == "lt") return value < threshold;
  if (op == "eq") return value == threshold;
  if (op == "gte") return value >= threshold;
  if (op == "lte") return value <= threshold;
  return false;
}

}  // namespace

// The clock decides the acknowledgement time, the stamps on rules and the start of the evaluation
// window, so a test can fix all three by passing its own.
AlertsHandler::AlertsHandler(store::DataStore& ds, std::shared_ptr<const Clock> clock)
    : ds_(ds), clock_(clock ? std::move(clock) : SystemClock::Default()) {}

// The lambdas registered here and in the other Register methods capture this, so the handler must
// outlive the API that calls them.
void AlertsHandler::RegisterNotificationReads(RestAPI& api, const std::string& prefix) {
  Register<NotifListInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = prefix + "/notifications",
       .operation_id = "list-alert-notifications",
       .summary = "Recent alert notifications for the AlertBell UI",
       .tags = kNotificationTags},
      [this](Request& req, NotifListInput& in) -> OrderedJson {
        std::vector<models::AlertNotification> list;
        try {
          list = ds_.AlertNotifications().List(
              req.ctx, {.limit = in.limit > 0 ? in.limit : kDefaultListLimit});
        } catch (const std::exception&) {
          list.clear();
        }
        OrderedJson data = OrderedJson::array();
        // The store's order is kept; nothing is sorted here.
        for (const auto& n : list) data.push_back(NotificationJSON(n));
        return Ok(std::move(data));
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = prefix + "/notifications/count",
       .operation_id = "count-alert-notifications",
       .summary = "Notification counts grouped by status (firing/acknowledged/resolved/total)",
       .tags = kNotificationTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        std::map<std::string, int64_t> counts;
        try {
          counts = ds_.AlertNotifications().CountByStatus(req.ctx);
        } catch (const std::exception&) {
          counts.clear();
        }
        int64_t total = 0;
        // Indexing the map inserts a 0 for a status the store did not report, which is how the
        // three keys always reach the answer, even after a failed read. With firing 25 and
        // acknowledged 1, resolved becomes 0 and the total 26. Another status would be listed
        // below but not added to the total.
        for (const char* s : {"firing", "acknowledged", "resolved"}) total += counts[s];
        OrderedJson data = OrderedJson::object();
        for (const auto& [status, n] : counts) data[status] = n;
        data["total"] = total;
        return Ok(std::move(data));
      });
}

void AlertsHandler::RegisterNotificationWrites(RestAPI& api, const std::string& prefix) {
  Register<AcknowledgeInput, OrderedJson>(
      api,
      {.method = http::verb::patch,
       .path = prefix + "/{alertId}/acknowledge",
       .operation_id = "acknowledge-alert-notification",
       .summary = "Acknowledge an alert notification; no-op + idempotent for already-resolved "
                  "notifications",
       .tags = kNotificationTags},
      [this](Request& req, AcknowledgeInput& in) -> OrderedJson {
        auto& store = ds_.AlertNotifications();
        models::AlertNotification n;
        try {
          n = store.Get(req.ctx, in.alertId);
        } catch (const std::exception&) {
          throw Error404("Alert notification not found");
        }
        // Used twice: for a notification found resolved on the first read, and for one that was
        // resolved between that read and the write.
        auto already_resolved = [] {
          OrderedJson data;
          data["status"] = "already resolved";
          return Ok(std::move(data));
        };
        if (n.status == "resolved") return already_resolved();
        // Must be taken before n.status is overwritten, since the conditional write compares the
        // stored status with it. For a notification that is already acknowledged it holds
        // "acknowledged", so the write goes ahead and records the new caller and time.
        const std::string was = n.status;
        const Time now = clock_->Now();
        auto user = middleware::GetUser(req);
        n.status = "acknowledged";
        n.acknowledgedAt = now;
        // Without a user on the request the name recorded is "system".
        n.acknowledgedBy = user ? user->Email : "system";
        n.updatedAt = now;
        bool written = false;
        try {
          // False means that the stored status no longer equals was and nothing was written; an
          // exception is a store failure.
          written = alerting::UpdateNotificationIfStatus(ds_, req.ctx, n, was);
        } catch (const std::exception&) {
          throw Error500("Failed to acknowledge alert");
        }
        if (!written) {
          // Changed since it was read: resolved by the evaluator, or acknowledged by another
          // caller.
          models::AlertNotification now_stored;
          try {
            now_stored = store.Get(req.ctx, in.alertId);
          } catch (const std::exception&) {
            throw Error500("Failed to acknowledge alert");
          }
          // The second read settles a lost race. If two callers both read "firing" and the first
          // one writes, the second gets false, finds "acknowledged" here and falls through to the
          // normal success answer, while the first caller's name stays stored. Any status besides
          // these two is answered with 500.
          if (now_stored.status == "resolved") return already_resolved();
          if (now_stored.status != "acknowledged") throw Error500("Failed to acknowledge alert");
        }
        OrderedJson data;
        data["_id"] = n.id.Hex();
        data["status"] = "acknowledged";
        return Ok(std::move(data));
      });
}

void AlertsHandler::RegisterRuleReads(RestAPI& api, const std::string& prefix) {
  Register<PipelineIdInput, OrderedJson>(api,
                                         {.method = http::verb::get,
                                          .path = prefix + "/{pipelineId}",
                                          .operation_id = "get-pipeline-alerts",
                                          .summary = "Get the alert rules attached to a pipeline",
                                          .tags = kRuleTags},
                                         [this](Request& req, PipelineIdInput& in) -> OrderedJson {
                                           std::vector<models::AlertRule> rules;
                                           try {
                                             rules = ds_.AlertRules().FindByPipeline(req.ctx,
                                                                                     in.pipelineId);
                                           } catch (const std::exception&) {
                                             rules.clear();
                                           }
                                           OrderedJson data = OrderedJson::array();
                                           // The codec encodes the whole rule, whereas
                                           // NotificationJSON picks its keys by hand.
                                           for (const auto& r : rules)
                                             data.push_back(models::codec::Encode<OrderedJson>(r));
                                           return Ok(std::move(data));
                                         });
}

void AlertsHandler::RegisterRuleWrites(RestAPI& api, const std::string& prefix) {
  Register<ApplyTemplateInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = prefix + "/template/apply",
       .operation_id = "apply-alert-template",
       .summary = "Bulk-apply a set of alert rules to many pipelines",
       .tags = kRuleTags},
      [this](Request& req, ApplyTemplateInput& in) -> OrderedJson {
        // Reading the ids is lenient: a missing or non-list pipelineIds gives no pipelines, and
        // entries that are not strings are skipped. The list [3, p, q] leaves p and q.
        std::vector<std::string> pipelines;
        if (in.body.is_object()) {
          auto it = in.body.find("pipelineIds");
          if (it != in.body.end() && it->is_array()) {
            for (const auto& id : *it) {
              if (id.is_string()) pipelines.push_back(id.get<std::string>());
            }
          }
        }
        // Strict, unlike the ids: a body that is not an object passes the block above and is
        // refused here with 400, before anything is stored.
        const std::vector<models::AlertRule> rules = RulesOf(in.body);
        const Time now = clock_->Now();
        int64_t applied = 0;
        std::vector<std::string> failed;
        auto& store = ds_.AlertRules();
        // Each round stores one rule on one pipeline by reading the current list, appending the
        // rule and writing the list back. The list is read again for each rule because it must
        // include the one stored the round before; a list read once per pipeline and left
        // unchanged would lose it on the next replace.
        for (const std::string& pipeline : pipelines) {
          for (const models::AlertRule& rule : rules) {
            models::AlertRule copy = rule;
            Stamp(copy, now);
            std::vector<models::AlertRule> current;
            try {
              current = store.FindByPipeline(req.ctx, pipeline);
            } catch (const std::exception&) {
              current.clear();
            }
            current.push_back(std::move(copy));
            try {
              store.ReplaceForPipeline(req.ctx, pipeline, current);
              // Counts pairs of pipeline and rule, not pipelines: two pipelines with two rules
              // give 4.
              ++applied;
            } catch (const std::exception& e) {
              // One failed pair does not stop the rest, so a pipeline can appear here once for
              // each rule that failed.
              failed.push_back(pipeline + ": " + e.what());
            }
          }
        }
        OrderedJson data;
        data["applied"] = applied;
        if (!failed.empty()) data["failed"] = failed;
        return Ok(std::move(data));
      });

  Register<ReplaceRulesInput, OrderedJson>(
      api,
      {.method = http::verb::put,
       .path = prefix + "/{pipelineId}",
       .operation_id = "replace-pipeline-alerts",
       .summary = "Replace the alert rules attached to a pipeline",
       .tags = kRuleTags},
      [this](Request& req, ReplaceRulesInput& in) -> OrderedJson {
        // Parsing comes first, so a malformed body is answered with 400 while the stored rules are
        // still untouched.
        std::vector<models::AlertRule> rules = RulesOf(in.body);
        const Time now = clock_->Now();
        // All rules of the request share one time but get separate identifiers.
        for (auto& r : rules) Stamp(r, now);
        try {
          ds_.AlertRules().ReplaceForPipeline(req.ctx, in.pipelineId, rules);
        } catch (const std::exception& e) {
          throw Error500("replace alert rules: " + std::string(e.what()));
        }
        OrderedJson data;
        data["pipelineId"] = in.pipelineId;
        data["count"] = rules.size();
        return Ok(std::move(data));
      });

  Register<PipelineIdInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = prefix + "/{pipelineId}/evaluate",
       .operation_id = "evaluate-pipeline-alerts",
       .summary = "Evaluate alert rules against recent throughput (last 5 minutes); returns "
                  "firing alerts without persisting",
       .tags = kRuleTags},
      [this](Request& req, PipelineIdInput& in) -> OrderedJson {
        // Filled in advance so that the early return below still answers with the full shape, an
        // empty firing list and evaluated 0.
        OrderedJson data;
        data["firing"] = OrderedJson::array();
        data["evaluated"] = 0;
        std::vector<models::AlertRule> rules;
        try {
          rules = ds_.AlertRules().FindEnabledByPipeline(req.ctx, in.pipelineId);
        } catch (const std::exception&) {
          return Ok(std::move(data));
        }
        std::vector<models::ComponentThroughput> rows;
        const Time since = clock_->Now() - kEvaluationWindow;
        try {
          // The pipeline id selects the rules only; the rows come from all collectors that are not
          // deregistered.
          for (const auto& c : ds_.Collectors().List(req.ctx, {.deregistered = false})) {
            try {
              auto got = ds_.ComponentThroughput().FindByCollector(
                  req.ctx, {.collectorId = c.collectorId, .since = since});
              std::move(got.begin(), got.end(), std::back_inserter(rows));
            } catch (const std::exception&) {
              // A collector whose rows cannot be read is skipped, unless the request's context is
              // done. An exception thrown here lands in the outer catch, which makes the same
              // check again and lets it leave the handler.
              req.ctx.ThrowIfDone();
            }
          }
        } catch (const std::exception&) {
          req.ctx.ThrowIfDone();
        }
        // Rows were appended collector by collector, so they are merged into one timeline, oldest
        // first. The stable sort keeps the collectors' order for equal timestamps, which makes the
        // row reported below predictable.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        for (const auto& rule : rules) {
          for (const auto& row : rows) {
            const double v = RowValue(rule.metric, row);
            if (!RowHolds(rule.operator_, v, rule.threshold)) continue;
            OrderedJson f;
            f["rule"] = rule.name;
            f["metric"] = rule.metric;
            f["value"] = v;
            f["threshold"] = rule.threshold;
            f["collectorId"] = row.collectorId;
            f["severity"] = rule.severity;
            data["firing"].push_back(std::move(f));
            // At most one entry for each rule, taken from the oldest matching row. With
            // errorsPerSec 0 three minutes ago and 0.5 one minute ago, "gte" 0 reports the value
            // 0.
            break;
          }
        }
        // Counts the enabled rules that were loaded, whether or not there were rows to compare
        // them with.
        data["evaluated"] = rules.size();
        return Ok(std::move(data));
      });
}

}  // namespace dovretan::api::handlers
