/*
 * Serves two read-only operations over the stored audit records. The list operation decodes its
 * query into AuditListInput, normalises page and limit through AuditPaging, passes filters, skip
 * and limit to the store, and wraps the returned entries together with the paging numbers. The
 * actions operation hands on the store's distinct names as they come. In both, an exception from
 * the store is logged and turned into a 500 that carries its text.
 */
#include "server/internal/api/handlers/audit_log.h"

#include <limits>

#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

struct AuditListInput {
  int64_t page = 1;
  int64_t limit = 50;
  std::string action;
  std::string actor;
  std::string resourceType;
  std::string from;
  std::string to;
};

}  // namespace
}  // namespace dovretan::api::handlers

namespace dovretan::api {
using handlers::AuditListInput;
// The specialisation has to be declared in a namespace that encloses InputParams, so the handlers
// namespace is closed before it and reopened after it.
template <>
struct InputParams<AuditListInput> {
  static constexpr auto kParams = std::make_tuple(
      QueryParam("page", &AuditListInput::page, "1"),
      QueryParam("limit", &AuditListInput::limit, "50"),
      QueryParam("action", &AuditListInput::action), QueryParam("actor", &AuditListInput::actor),
      QueryParam("resourceType", &AuditListInput::resourceType),
      QueryParam("from", &AuditListInput::from), QueryParam("to", &AuditListInput::to));
};
}  // namespace dovretan::api

namespace dovretan::api::handlers {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

AuditPaging AuditPaging::Of(int64_t page, int64_t limit) {
  AuditPaging p;
  // The result is at least 1, which the divisions in Skip and Pages rely on. A limit of 500 gives
  // 50, not the nearest bound 200.
  p.limit = limit >= 1 && limit <= 200 ? limit : 50;
  p.page = page < 1 ? 1 : page;
  return p;
}

// Dividing first detects an overflow before the multiplication, because signed overflow is
// undefined. Page 3 at limit 200 gives 2 * 200 = 400.
int64_t AuditPaging::Skip() const { return page - 1 > kMax / limit ? kMax : (page - 1) * limit; }

int64_t AuditPaging::Pages(int64_t total) const {
  if (total <= 0) return 0;
  // Adding the remainder's page separately avoids total + limit - 1, which could overflow: 101
  // records at limit 50 give 2 + 1 = 3.
  return total / limit + (total % limit != 0 ? 1 : 0);
}

// The registered lambdas capture this, so the handler must outlive the API that calls them.
void AuditLogHandler::RegisterOperations(RestAPI& api) {
  const std::vector<std::string> tags{"Audit Log"};

  Register<AuditListInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-audit-log",
       .summary = "Paginated audit log; filter by action, actor, resourceType, RFC3339 time range",
       .tags = tags},
      [this](Request& req, AuditListInput& in) -> OrderedJson {
        const AuditPaging paging = AuditPaging::Of(in.page, in.limit);
        store::AuditLogListOpts opts;
        opts.action = in.action;
        opts.actorId = in.actor;
        opts.resource = in.resourceType;
        // A time that does not parse counts as absent.
        if (!in.from.empty()) opts.since = Time::TryParseRFC3339(in.from);
        if (!in.to.empty()) opts.until = Time::TryParseRFC3339(in.to);
        opts.skip = paging.Skip();
        opts.limit = paging.limit;
        // A store that cannot be read is an error, never an empty log.
        store::AuditLogPage page;
        try {
          page = ds_.AuditLogs().List(req.ctx, opts);
        } catch (const std::exception& e) {
          logging::Warn("audit log: list failed", {{"err", e.what()}});
          throw Error500(std::string("list audit log: ") + e.what());
        }
        // An explicit array makes a page without entries appear as [] and not as null.
        OrderedJson data = OrderedJson::array();
        for (const auto& entry : page.entries) {
          data.push_back(models::codec::Encode<OrderedJson>(entry));
        }
        OrderedJson out;
        out["success"] = true;
        out["data"] = std::move(data);
        // Reports the normalised page and limit, the ones the query really used, which may differ
        // from what the client sent.
        out["pagination"] = {{"page", paging.page},
                             {"limit", paging.limit},
                             {"total", page.total},
                             {"pages", paging.Pages(page.total)}};
        return out;
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/actions",
       .operation_id = "list-audit-actions",
       .summary = "Distinct action names recorded in the audit log (for filter UIs)",
       .tags = tags},
      [this](Request& req, NoInput&) -> OrderedJson {
        std::vector<std::string> actions;
        try {
          actions = ds_.AuditLogs().DistinctActions(req.ctx);
        } catch (const std::exception& e) {
          logging::Warn("audit log: distinct actions failed", {{"err", e.what()}});
          throw Error500(std::string("list audit actions: ") + e.what());
        }
        OrderedJson out;
        out["success"] = true;
        out["data"] = actions;
        return out;
      });
}

}  // namespace dovretan::api::handlers
