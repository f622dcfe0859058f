// The inputs of one generation and the logic both output forms share: the tree records read
// for one collector, the route chain and its order, the destinations of a route, pipeline
// parameters, processor resolution and conditions, and the output filter expressions.
//
// Internal to package configgen (exposed for its tests and benchmark). Pure functions over
// their arguments; thread-safe.
#pragma once

#include <boost/iterator/indirect_iterator.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/internal/configgen/text.h"
#include "server/internal/gitops/yaml_service.h"
#include "server/internal/models/catalog.h"

namespace dovretan::configgen {

// The activation and group records, read through the tree's own decoders.
using gitops::YamlDestActivation;
using gitops::YamlGroup;
using gitops::YamlProcessorRef;
using gitops::YamlSourceActivation;

// A list of records that shares them with the decoding memo instead of copying them. Reading
// gives the records; operator[] and iteration of a mutable list copy a shared record before it
// can be changed (copy on write), so a change never reaches another list or the memo.
template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator =
      boost::indirect_iterator<typename std::vector<std::shared_ptr<T>>::const_iterator, const T>;
  using iterator = boost::indirect_iterator<typename std::vector<std::shared_ptr<T>>::iterator, T>;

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

// A map by text key whose values may be shared with other maps, the same way: Find gives the
// value; operator[] of a mutable map copies a shared value before it can be changed.
template <typename T>
class SharedMap {
 public:
  // The value of key, creating it when absent.
  T& operator[](const std::string& key) {
    auto& p = items_[key];
    if (!p) {
      p = std::make_shared<T>();
    } else if (p.use_count() > 1) {
      p = std::make_shared<T>(*p);
    }
    return *p;
  }
  // Shares a value that is never changed through another owner; replaces an earlier one.
  void Share(const std::string& key, std::shared_ptr<const T> v) {
    items_.insert_or_assign(key, std::const_pointer_cast<T>(std::move(v)));
  }
  const T* Find(const std::string& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second.get();
  }
  void clear() { items_.clear(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::map<std::string, std::shared_ptr<T>, std::less<>> items_;
};

struct ResolvedProcessor;
class ResolvedMemo;

// Every input of one generation.
struct Inputs {
  std::vector<std::string> groupIds;
  SharedList<models::Route> routes;                // listed order: collector's, then groups'
  SharedMap<models::Pipeline> pipelines;           // by 24-hex id
  SharedList<YamlSourceActivation> sources;        // reading order
  SharedList<YamlDestActivation> dests;            // collector's, then groups', reading order
  SharedMap<models::ProcessorTemplate> templates;  // by slug
  // Set by a batch: the resolved processors of the (pipeline, parameters) pairs its collectors
  // share. Only for inputs whose pipelines and templates are the batch's, unchanged.
  std::shared_ptr<ResolvedMemo> resolved;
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
  std::vector<std::string> signals;  // the signals whose pipelines it goes in (empty: all)
  // The OpenTelemetry form's settings when they differ from config (settings the component
  // does not have taken out), else null.
  Value otelConfig;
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
    const SharedMap<models::ProcessorTemplate>& templates);

// The resolved processors of (pipeline id, parameters) pairs, for the collectors of one batch:
// their routes share pipelines and parameters, and so the result. Thread-safe.
class ResolvedMemo {
 public:
  using List = std::vector<ResolvedProcessor>;
  // The processors of r (which has a pipeline); throws as ResolveProcessors does.
  std::shared_ptr<const List> Get(const ChainRoute& r,
                                  const SharedMap<models::ProcessorTemplate>& templates);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const List>> map_;  // guarded by mu_
};

// The processors of a chain route with a pipeline, through in.resolved when it is set.
std::shared_ptr<const std::vector<ResolvedProcessor>> ResolveRouteProcessors(const Inputs& in,
                                                                             const ChainRoute& r);

// Output filter conditions: log-record, metric, data-point, span.
struct OutputFilterExprs {
  std::vector<std::string> logRecord, metric, datapoint, span;
  bool empty() const {
    return logRecord.empty() && metric.empty() && datapoint.empty() && span.empty();
  }
};
OutputFilterExprs ExtractOutputFilterExprs(const Value& output_filter);

}  // namespace dovretan::configgen
