// Fleet roll-ups for the dashboard.
//
// FleetHandler (mounted at "/api/v1/fleet"): collector totals with breakdowns by management
// mode, status and environment over the active (not deregistered) collectors, and one
// collector's record. PipelineHealthHandler (mounted at "/api/v1/pipelines/health"): the fleet's
// health verdict with per-status counts over the active collectors, and one collector's health.
//
// Both only read the collector records; store failures are answered 500 with the store's text
// (a missing or unreadable single collector is 404 "Collector not found"). No state;
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/internal/api/rest.h"
#include "server/internal/store/store.h"

namespace dovretan::api::handlers {

// The health verdict of a list of statuses: "error" when one is "error", else "warning" when one
// is "warning", else "offline" when there is at least one and all are "offline", else "healthy".
std::string FleetHealthVerdict(const std::map<std::string, int64_t>& statuses, int64_t total);

class FleetHandler {
 public:
  explicit FleetHandler(store::DataStore& ds) : ds_(ds) {}
  // GET "/" (get-fleet-summary) and GET "/{id}" (get-fleet-collector), tag "Fleet".
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
};

class PipelineHealthHandler {
 public:
  explicit PipelineHealthHandler(store::DataStore& ds) : ds_(ds) {}
  // GET "/" (get-fleet-health) and GET "/{id}" (get-collector-pipeline-health), tag
  // "Pipeline Health".
  void RegisterOperations(RestAPI& api);

 private:
  store::DataStore& ds_;
};

}  // namespace dovretan::api::handlers
