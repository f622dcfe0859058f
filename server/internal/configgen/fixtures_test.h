// Builders of generation inputs shared by the configuration generator's tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/objectid.h"
#include "server/internal/configgen/forms.h"

namespace dovretan::configgen::fixtures {

// Ids whose last eight digits are easy to spot in component names.
inline std::string Hex(const std::string& tail8, char fill = 'a') {
  // Sixteen fill characters and eight digits make the 24 of an ObjectID, so `tail8` must have
  // exactly eight and `fill` must be a hex digit. Hex("00000001", 'd') gives
  // dddddddddddddddd00000001.
  return std::string(16, fill) + tail8;
}

inline YamlSourceActivation Source(const std::string& tail, const std::string& type,
                                   Value overrides = Value::object(), std::string name = "") {
  YamlSourceActivation s;
  s.sourceActivationId = Hex(tail, 'c');
  s.sourceName = name.empty() ? "src " + tail : name;
  s.sourceReceiverType = type;
  s.configOverrides = std::move(overrides);
  return s;
}

// The id is filled with 'd'; a route reaches this destination only if it lists Hex(tail, 'd').
inline YamlDestActivation Dest(const std::string& tail, const std::string& type,
                               Value overrides = Value::object(),
                               std::map<std::string, std::string> tags = {}) {
  YamlDestActivation d;
  d.destinationActivationId = Hex(tail, 'd');
  d.destinationName = "dst " + tail;
  d.destinationExporterType = type;
  d.configOverrides = std::move(overrides);
  d.tags = std::move(tags);
  return d;
}

// Takes `tail` as eight digits, but `dest_ids` and `pipeline` as full 24-digit ids.
inline models::Route Route(const std::string& tail, const std::string& name, int64_t priority,
                           bool final_, std::vector<std::string> dest_ids,
                           const std::string& pipeline = "", const std::string& filter = "",
                           char fill = 'e') {
  models::Route r;
  r.id = ObjectID::FromHex(Hex(tail, fill));
  r.name = name;
  r.priority = priority;
  r.isFinal = final_;
  r.inputFilter = filter;
  r.enabled = true;
  // An empty string leaves the pipeline unset instead of being parsed as an id.
  if (!pipeline.empty()) r.pipelineId = ObjectID::FromHex(pipeline);
  std::vector<ObjectID> ids;
  for (const auto& d : dest_ids) ids.push_back(ObjectID::FromHex(d));
  r.destinationIds = ids;
  return r;
}

// The slug must also be a key of the inputs' templates for the processor to be found.
inline models::ProcessorRef Proc(const std::string& slug, int64_t order,
                                 Value config = Value::object(),
                                 const std::string& condition = "") {
  models::ProcessorRef p;
  p.templateSlug = slug;
  p.order = order;
  p.config = std::move(config);
  p.enabled = true;
  p.condition = condition;
  return p;
}

inline models::Pipeline Pipe(const std::string& id, std::vector<models::ProcessorRef> procs,
                             std::vector<std::string> signals = {}) {
  models::Pipeline p;
  p.id = ObjectID::FromHex(id);
  // Drops the sixteen fill characters, so the name ends in the tail: "pipe 00000001".
  p.name = "pipe " + id.substr(16);
  p.processors = std::move(procs);
  // Without signals the field keeps its initial state, instead of being set to an empty list.
  if (!signals.empty()) p.signalTypes = signals;
  return p;
}

// Does not set the signal types; a test that depends on them assigns them afterwards.
inline models::ProcessorTemplate Template(const std::string& slug, const std::string& type,
                                          Value config) {
  models::ProcessorTemplate t;
  t.slug = slug;
  t.processorType = type;
  t.defaultConfig = std::move(config);
  return t;
}

}  // namespace dovretan::configgen::fixtures
