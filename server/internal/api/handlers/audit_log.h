// The audit-log REST group (mounted at "/api/v1/audit-log", tag "Audit Log"): one page of the
// records, newest first, with filters by action, actor, resource type and an inclusive time
// range, and the distinct action names for filter menus. A store that cannot be read answers
// 500, never an empty log.
//
// Built once by the router; keeps no state. Thread-safe.
#pragma once

#include <cstdint>

#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// The paging of one audit-log request: `limit` is used when it lies in 1..200 (else 50), `page`
// below 1 becomes 1. Skip is (page - 1) * limit and pages the total divided by limit rounded up,
// both saturating at the largest integer.
struct AuditPaging {
  int64_t page = 1;
  int64_t limit = 50;
  static AuditPaging Of(int64_t page, int64_t limit);
  int64_t Skip() const;
  int64_t Pages(int64_t total) const;
};

class AuditLogHandler {
 public:
  explicit AuditLogHandler(store::DataStore& ds) : ds_(ds) {}

  // list-audit-log, list-audit-actions.
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
};

}  // namespace dovretan::api::handlers
