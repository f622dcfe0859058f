// Changes of stored alert notifications that depend on the status they were read in.
//
// The alert evaluator (refresh, resolution) and the REST API (acknowledgement) both rewrite whole
// notifications they read a moment before. Each such write goes through UpdateNotificationIfStatus,
// which writes the new one only while the stored status is still the one the writer read, in one
// conditional write of the store (a write transaction of the embedded store, a replace filtered
// on the status in MongoDB, so two servers on one database cannot both write): an
// acknowledgement is never overwritten by a refresh or resolution computed before it, and a
// resolution is never turned back into an acknowledgement.
#pragma once

#include <string_view>

#include "common/context.h"
#include "server/internal/models/identity.h"
#include "server/internal/store/store.h"

namespace dovretan::alerting {

// Replaces the stored notification with n's id by n when its stored status equals status: true
// when written, false when the status differs (nothing written). Throws what the store throws
// (ErrNotFound when absent).
bool UpdateNotificationIfStatus(store::DataStore& ds, const Context& ctx,
                                const models::AlertNotification& n, std::string_view status);

}  // namespace dovretan::alerting
