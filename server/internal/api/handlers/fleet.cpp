/*
 * Answers read-only questions about collectors from the data store: fleet totals with breakdowns,
 * a fleet health verdict, and single records. Each request reads the store afresh and keeps
 * nothing between calls. FleetHandler lets the store do the counting, while PipelineHealthHandler
 * lists the active collectors, counts their statuses itself and passes the counts to
 * FleetHealthVerdict. Both look up single collectors through GetOr404.
 */
#include "server/internal/api/handlers/fleet.h"

#include "server/internal/api/handlers/answers.h"
#include "server/internal/models/codec.h"

namespace dovretan::api::handlers {
namespace {

// Shared by the two "/{id}" operations.
struct CollectorIdInput {
  std::string id;
};

// Starts from an explicit object so that an empty map is answered as {} and not as null. Keys are
// added in the map's sorted order.
OrderedJson Counts(const std::map<std::string, int64_t>& counts) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, n] : counts) out[k] = n;
  return out;
}

models::Collector GetOr404(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return ds.Collectors().Get(ctx, id);
  } catch (const std::exception&) {
    throw Error404("Collector not found");
  }
}

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
template <>
struct InputParams<handlers::CollectorIdInput> {
  static constexpr auto kParams = std::make_tuple(PathParam("id", &handlers::CollectorIdInput::id));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

// The checks run from worst to mildest and the first match wins. Statuses without a check of their
// own matter only through total: one "awaiting_connection" with total 1 gives "healthy", because
// the offline count 0 is not 1.
std::string FleetHealthVerdict(const std::map<std::string, int64_t>& statuses, int64_t total) {
  auto count = [&](const char* s) {
    auto it = statuses.find(s);
    // A status missing from the map counts as zero.
    return it == statuses.end() ? int64_t{0} : it->second;
  };
  if (count("error") > 0) return "error";
  if (count("warning") > 0) return "warning";
  // Without the test for total > 0, an empty fleet would compare 0 with 0 and be called offline.
  if (total > 0 && count("offline") == total) return "offline";
  return "healthy";
}

void FleetHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Fleet"};
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "get-fleet-summary",
       .summary = "Fleet-wide collector totals + breakdowns by managementMode, status, environment",
       .tags = tags},
      [this](Request& req, NoInput&) -> OrderedJson {
        OrderedJson data;
        // One block covers all four queries, so a failure in one fails the whole answer and no
        // partial summary is sent.
        try {
          store::CollectorListOpts active;
          active.deregistered = false;
          data["total"] = ds_.Collectors().Count(req.ctx, active);
          // Unlike Count, CountByField takes no filter here; the breakdowns rely on the store to
          // leave out deregistered collectors, so that they agree with the total.
          data["byMode"] = Counts(ds_.Collectors().CountByField(req.ctx, "managementMode"));
          data["byStatus"] = Counts(ds_.Collectors().CountByField(req.ctx, "status"));
          data["byEnvironment"] = Counts(ds_.Collectors().CountByField(req.ctx, "environment"));
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Ok(std::move(data));
      });
  Register<CollectorIdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}",
       .operation_id = "get-fleet-collector",
       .summary = "Get a single collector by id",
       .tags = tags},
      [this](Request& req, CollectorIdInput& in) -> OrderedJson {
        return Ok(models::codec::Encode<OrderedJson>(GetOr404(ds_, req.ctx, in.id)));
      });
}

void PipelineHealthHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Pipeline Health"};
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "get-fleet-health",
       .summary = "Fleet-wide health summary",
       .tags = tags},
      [this](Request& req, NoInput&) -> OrderedJson {
        // Deregistered collectors are out of the fleet; a failed listing is an error, never an
        // empty healthy fleet.
        std::vector<models::Collector> collectors;
        try {
          store::CollectorListOpts active;
          active.deregistered = false;
          collectors = ds_.Collectors().List(req.ctx, active);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        // The four known statuses start at zero so that they appear in the answer even when no
        // collector has them. Another status found below gets its own key, counted up from zero.
        std::map<std::string, int64_t> statuses{
            {"healthy", 0}, {"warning", 0}, {"error", 0}, {"offline", 0}};
        for (const auto& c : collectors) ++statuses[c.status];
        // Taken from the same listing as the counts, so the counts add up to it, as the offline
        // check in FleetHealthVerdict needs.
        const auto total = static_cast<int64_t>(collectors.size());
        OrderedJson data;
        data["health"] = FleetHealthVerdict(statuses, total);
        data["collectors"] = total;
        data["statuses"] = Counts(statuses);
        return Ok(std::move(data));
      });
  Register<CollectorIdInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/{id}",
       .operation_id = "get-collector-pipeline-health",
       .summary = "Health of a single collector's pipelines",
       .tags = tags},
      [this](Request& req, CollectorIdInput& in) -> OrderedJson {
        const models::Collector c = GetOr404(ds_, req.ctx, in.id);
        OrderedJson data;
        data["collectorId"] = c.collectorId;
        data["name"] = c.name;
        data["status"] = c.status;
        // For a single collector the health is its stored status, repeated as it stands;
        // FleetHealthVerdict is not used, so values outside its four verdicts can appear.
        data["health"] = c.status;
        return Ok(std::move(data));
      });
}

}  // namespace dovretan::api::handlers
