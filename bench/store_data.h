// Where the store benchmarks keep their files and the records they write: a collector as an
// agent registers it and a batch of component throughput rows as one report carries them.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "server/internal/models/models.h"

namespace dovretan::bench {

// A new directory in $DOVRETAN_BENCH_DIR (default /var/tmp), its name prefix followed by a
// random suffix. The caller removes it.
inline std::string MakeBenchDir(const std::string& prefix) {
  const char* base = getenv("DOVRETAN_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/var/tmp") + "/" + prefix + "_XXXXXX";
  return mkdtemp(tmpl.data());
}

// A healthy agent-managed collector with that id, created and updated now.
inline models::Collector MakeCollector(const std::string& id) {
  models::Collector c;
  c.collectorId = id;
  c.name = "collector " + id;
  c.hostname = "host-" + id;
  c.status = "healthy";
  c.managementMode = "agent";
  c.environment = "production";
  c.tags = std::vector<std::string>{"linux", "edge"};
  c.processors = std::vector<models::ProcessorRef>{};
  c.createdAt = Time::Now();
  c.updatedAt = c.createdAt;
  return c;
}

// n throughput rows of one collector at one time, components receiver/otlp_0 ... _n-1 typed in
// turn receiver, processor, exporter.
inline std::vector<models::ComponentThroughput> MakeThroughputBatch(const std::string& collector,
                                                                    int n, Time at) {
  std::vector<models::ComponentThroughput> rows;
  for (int i = 0; i < n; ++i) {
    models::ComponentThroughput s;
    s.collectorId = collector;
    s.componentKey = "receiver/otlp_" + std::to_string(i);
    s.componentType = i % 3 == 0 ? "receiver" : i % 3 == 1 ? "processor" : "exporter";
    s.recordsPerSec = 100 + i;
    s.bytesPerSec = 1000 + i;
    s.timestamp = at;
    rows.push_back(std::move(s));
  }
  return rows;
}

}  // namespace dovretan::bench
