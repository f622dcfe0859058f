// The inputs of one generation and the logic both output forms share: the tree records read
// for one collector, the route chain and its order, the destinations of a route, pipeline
// parameters, processor resolution and conditions, and the output filter expressions.
//
// Internal to package configgen (exposed for its tests and benchmark). Pure functions over
// their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

#include "server/internal/configgen/text.h"
#include "server/internal/models/catalog.h"

namespace dovretan::configgen {

// A processor entry of an activation file.
struct YamlProcessorRef {
  std::string templateSlug;
  int64_t order = 0;
  Value config = Value::object();
  bool enabled = false;
};

// groups/<groupId>.yaml
struct YamlGroup {
  std::string groupId;
  std::vector<std::string> collectorIds;
};

// collectors/<collectorId>/sources/<id>.yaml
struct YamlSourceActivation {
  std::string sourceActivationId;
  std::string sourceName;
  std::string sourceReceiverType;
  std::vector<std::string> signalTypes;
  Value configOverrides = Value::object();
  std::vector<YamlProcessorRef> filters;
  std::vector<YamlProcessorRef> processors;
};

// collectors/<collectorId>/destinations/<id>.yaml and collector-groups/<g>/destinations/<id>.yaml
struct YamlDestActivation {
  std::string destinationActivationId;
  std::string destinationName;
  std::string destinationExporterType;
  std::vector<std::string> signalTypes;
  Value configOverrides = Value::object();
  std::vector<YamlProcessorRef> processors;
  std::map<std::string, std::string> tags;
};

// Decoders of the tree records from a parsed file; fields that fail to decode stay empty.
YamlGroup DecodeGroup(const Value& doc);
YamlSourceActivation DecodeSourceActivation(const Value& doc);
YamlDestActivation DecodeDestActivation(const Value& doc);

// A list of records that shares them with the decoding memo instead of copying them. Reading
// gives the records; operator[] and iteration of a mutable list copy a shared record before it
// can be changed (copy on write), so a change never reaches another list or the memo.
template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator =
      boost::indirect_iterator<typename std::vector<std::shared_ptr<T>>::const_iterator, const T>;
  using iterator =
      boost::indirect_iterator<typename std::vector<std::shared_ptr<T>>::iterator, T>;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) {
    items_.reserve(items.size());
    for (const auto& i : items) push_back(i);
  }

  void push_back(T v) { items_.push_back(std::make_shared<T>(std::move(v))); }
  // Shares a record that is never changed through another owner.
  void push_back(std::shared_ptr<const T> p) {
    items_.push_back(std::const_pointer_cast<T>(std::move(p)));
  }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return *items_[i]; }
  T& operator[](size_t i) {
    Unshare(items_[i]);
    return *items_[i];
  }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  iterator begin() {
    for (auto& p : items_) Unshare(p);
    return iterator(items_.begin());
  }
  iterator end() { return iterator(items_.end()); }

 private:
  static void Unshare(std::shared_ptr<T>& p) {
    if (p.use_count() > 1) p = std::make_shared<T>(*p);
  }
  std::vector<std::shared_ptr<T>> items_;
};

// Every input of one generation, read afresh per call.
struct Inputs {
  std::vector<std::string> groupIds;
  SharedList<models::Route> routes;                   // listed order: collector's, then groups'
  std::map<std::string, models::Pipeline> pipelines;  // by 24-hex id
  SharedList<YamlSourceActivation> sources;           // reading order
  SharedList<YamlDestActivation> dests;               // collector's, then groups', reading order
  std::map<std::string, models::ProcessorTemplate> templates;  // by slug, later replaces earlier
};

// One route of the chain with what both forms derive from it.
struct ChainRoute {
  const models::Route* route = nullptr;
  const models::Pipeline* pipeline = nullptr;    // nullptr: no pipeline (pass-through)
  std::string id;                                // 24-hex route id
  std::string r8;                                // short id
  std::string condition;                         // inputFilter, or "true" when empty
  std::vector<std::string> signals;              // the pipeline's signalTypes, or all signals
  std::vector<const YamlDestActivation*> dests;  // resolved destination activations, in order
  Value params = Value::object();                // parameter map (only with a pipeline)
};

// A pipeline processor resolved for one route.
struct ResolvedProcessor {
  std::string type;
  int64_t order = 0;
  std::string templateSlug;
  std::string condition;
  Value config = Value::object();
};

// Stable order of routes: priority ascending, then name by bytes, then listed order.
void SortRoutesForGeneration(std::vector<models::Route>& routes);

// The chain routes: sorted, enabled, and either without pipeline or with a loaded pipeline.
// Throws InvalidArgument when a pipeline's processor types or the route data cannot be
// written safely.
std::vector<ChainRoute> BuildChain(const Inputs& in);

// Destination activation ids of a route: explicit ids first (each once), then the activations
// whose tags hold every selector pair (an absent tag counts as "").
std::vector<std::string> ResolveRouteDestActivationIDs(const SharedList<YamlDestActivation>& dests,
                                                       const models::Route& route);

// Parameter map of a route: schema defaults (non-null), then the route's overrides.
Value BuildParams(const models::Pipeline& pipeline, const models::Route& route);

// Replaces "{{name}}" placeholders in every text of a configuration with the default text form
// of the parameter value. Keys never change.
Value SubstituteParams(const Value& config, const Value& params);
Value SubstituteParamsValue(const Value& v, const Value& params);

// Adds the condition to every map element of the transform statement lists.
Value ApplyProcessorCondition(Value config, const std::string& processor_type,
                              const std::string& condition);

// The enabled processors of a pipeline resolved for one route (type, merged config with
// parameters and condition), in stored order. Throws InvalidArgument for an unsafe type.
std::vector<ResolvedProcessor> ResolveProcessors(
    const models::Pipeline& pipeline, const Value& params,
    const std::map<std::string, models::ProcessorTemplate>& templates);

// Output filter conditions: log-record, metric, data-point, span.
struct OutputFilterExprs {
  std::vector<std::string> logRecord, metric, datapoint, span;
  bool empty() const {
    return logRecord.empty() && metric.empty() && datapoint.empty() && span.empty();
  }
};
OutputFilterExprs ExtractOutputFilterExprs(const Value& output_filter);

}  // namespace dovretan::configgen
