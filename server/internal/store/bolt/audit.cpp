// The audit log of the embedded store.
//
// Entries are kept under "<createdAt RFC 3339>_<id hex>" in "audit_logs" and leave the bucket
// through the store's expiry once older than the audit retention.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/internal/store/bolt/fleet_util.h"
#include "server/internal/store/bolt/substore_util.h"
#include "server/internal/store/bolt/substores.h"

namespace dovretan::store::bolt {
namespace {

class BoltAuditLogStore final : public AuditLogStore {
 public:
  explicit BoltAuditLogStore(const StoreDeps& deps)
      : records_(deps.db, Bucket::kAuditLogs), clock_(deps.clock) {}

  // A zero id gets a fresh one and a zero createdAt becomes now (both written back).
  void Create(const Context&, models::AuditLog& entry) override {
    const std::string key = PrepareAuditLogEntry(entry, clock_);
    records_.Put(key, entry);
  }

  // The distinct actions present, in ascending order.
  std::vector<std::string> DistinctActions(const Context&) override {
    auto all = records_.List();
    std::set<std::string> actions;
    for (const auto& e : all) actions.insert(e.action);
    return {actions.begin(), actions.end()};
  }

  // Filters, then orders newest createdAt first; total counts the matches before skip/limit.
  // Since and Until are inclusive.
  AuditLogPage List(const Context&, const AuditLogListOpts& opts) override {
    auto all = records_.List();
    std::erase_if(all, [&](const models::AuditLog& e) { return !Matches(e, opts); });
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    AuditLogPage page;
    page.total = static_cast<int64_t>(all.size());
    size_t begin = opts.skip > 0 ? static_cast<size_t>(opts.skip) : 0;
    if (begin >= all.size()) return page;
    size_t end = all.size();
    if (opts.limit > 0 && begin + static_cast<size_t>(opts.limit) < end) {
      end = begin + static_cast<size_t>(opts.limit);
    }
    page.entries.assign(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(begin)),
                        std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
    return page;
  }

 private:
  static bool Matches(const models::AuditLog& e, const AuditLogListOpts& o) {
    if (!o.action.empty() && e.action != o.action) return false;
    if (!o.actorId.empty() && e.actorId != o.actorId) return false;
    if (!o.resource.empty() && e.resource != o.resource) return false;
    if (!o.search.empty() && !ContainsFold(e.actorEmail, o.search) &&
        !ContainsFold(e.resource, o.search)) {
      return false;
    }
    if (o.since && e.createdAt < *o.since) return false;
    if (o.until && e.createdAt > *o.until) return false;
    return true;
  }

  RecordBucket<models::AuditLog> records_;
  const Clock& clock_;
};

}  // namespace

std::string PrepareAuditLogEntry(models::AuditLog& entry, const Clock& clock) {
  AssignIdIfZero(entry.id);
  if (entry.createdAt.IsZero()) entry.createdAt = clock.Now();
  return KeyTime(entry.createdAt) + "_" + entry.id.Hex();
}

std::unique_ptr<AuditLogStore> NewAuditLogStore(const StoreDeps& deps) {
  return std::make_unique<BoltAuditLogStore>(deps);
}

}  // namespace dovretan::store::bolt
