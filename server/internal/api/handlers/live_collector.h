// Whether a collector is live: it has a stored record that is not deregistered. Writes filed
// under a collector's id (activations and canvas edges in its folder of the working tree, scan
// requests) need one, so that the clean-up of orphaned folders never removes what a user wrote.
//
// Pure functions over the store; thread-safe.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "server/internal/api/respond/respond.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// True when ds holds a record of that collector that is not deregistered; false when it holds
// none, or one that is deregistered, or the id is one it cannot hold. Other store failures are
// thrown.
inline bool IsLiveCollector(store::DataStore& ds, const Context& ctx, const std::string& id) {
  try {
    return !ds.Collectors().Get(ctx, id).deregistered;
  } catch (const Error& e) {
    if (e.IsNotFound() || e.IsInvalidArgument()) return false;
    throw;
  }
}

// Returns true when the collector is live (IsLiveCollector). Otherwise answers res, 404
// "Collector not found" or, when the store cannot be read, 500 with its text, and returns false.
inline bool AnswerUnlessLiveCollector(store::DataStore& ds, const Context& ctx,
                                      respond::HttpResponse& res, const std::string& id) {
  try {
    if (IsLiveCollector(ds, ctx, id)) return true;
  } catch (const Error& e) {
    respond::Error(res, respond::Status::internal_server_error, e.what());
    return false;
  }
  respond::Error(res, respond::Status::not_found, "Collector not found");
  return false;
}

}  // namespace dovretan::api::handlers
