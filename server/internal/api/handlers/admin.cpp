/*
 * Compares the collector directories in the working tree with the collectors the store still holds
 * as live, and either lists the leftovers or removes them. Both operations take the tree lock,
 * build the live set with LiveCollectors and hand it to the YAML service, and exceptions on the
 * way become 500 answers. Only the clean-up goes on to log and audit what it removed.
 */
#include "server/internal/api/handlers/admin.h"

#include <set>
#include <string>
#include <vector>

#include "server/internal/api/handlers/audit.h"
#include "server/internal/logging/logging.h"

namespace dovretan::api::handlers {
namespace {

const std::vector<std::string> kTags{"Admin"};

// The collectorId of every collector that is not deregistered; store failures answer 500.
std::set<std::string> LiveCollectors(store::DataStore& ds, const Context& ctx) {
  store::CollectorListOpts opts;
  opts.deregistered = false;
  std::set<std::string> out;
  try {
    for (const models::Collector& c : ds.Collectors().List(ctx, opts)) out.insert(c.collectorId);
  } catch (const std::exception& e) {
    // An empty set in place of this error would make each collector directory look orphaned, and
    // the clean-up would then remove them all.
    throw Error500(e.what());
  }
  return out;
}

// With key "k" and the ids a and b the result is
// {"success":true,"data":{"k":["a","b"],"count":2}}.
OrderedJson Report(const char* list_key, const std::vector<std::string>& ids) {
  OrderedJson data;
  data[list_key] = ids;
  data["count"] = ids.size();
  OrderedJson out;
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

}  // namespace

void AdminHandler::RegisterOperations(RestAPI& api) {
  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::get,
       .path = "/",
       .operation_id = "list-yaml-orphans",
       .summary = "List YAML collector dirs with no matching live DB collector (read-only "
                  "inspection)",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        auto lock = yaml_.LockTree();
        const std::set<std::string> live = LiveCollectors(ds_, req.ctx);
        std::vector<std::string> orphans;
        try {
          orphans = yaml_.FindOrphanCollectorDirs(live);
        } catch (const std::exception& e) {
          throw Error500(e.what());
        }
        return Report("orphanCollectorIds", orphans);
      });

  Register<NoInput, OrderedJson>(
      api,
      {.method = http::verb::post,
       .path = "/cleanup",
       .operation_id = "cleanup-yaml-orphans",
       .summary = "Remove every YAML collector dir not present in the DB live set; returns "
                  "removed ids",
       .tags = kTags},
      [this](Request& req, NoInput&) -> OrderedJson {
        gitops::OrphanCleanupResult result;
        {
          // The inner block ends the lock's scope before logging and auditing, so the audit write
          // does not hold up the tree.
          auto lock = yaml_.LockTree();
          const std::set<std::string> live = LiveCollectors(ds_, req.ctx);
          try {
            result = yaml_.CleanupOrphanCollectorDirs(live);
          } catch (const std::exception& e) {
            throw Error500(e.what());
          }
        }
        if (result.error) {
          // A failure can also come back inside the result, beside the ids already removed; they
          // are logged because the 500 answer does not carry them.
          logging::Error("orphan YAML cleanup failed (admin endpoint)",
                         {{"error", result.error->what()}, {"removedBefore", result.removed}});
          throw Error500(result.error->what());
        }
        if (!result.removed.empty()) {
          logging::Info("removed orphan YAML collector dirs (admin endpoint)",
                        {{"count", result.removed.size()}, {"collectorIds", result.removed}});
        }
        // Runs when nothing was removed too, with removedCount 0, unlike the log line above.
        AuditCtx(ds_, req.ctx, "yaml_orphans_cleaned", "Admin",
                 {{"removedCount", result.removed.size()}, {"removedCollectorIds", result.removed}},
                 "yaml-orphans");
        return Report("removedCollectorIds", result.removed);
      });
}

}  // namespace dovretan::api::handlers
