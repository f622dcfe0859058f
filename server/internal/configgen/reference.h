// What the OpenTelemetry Collector (contrib distribution) accepts of each component the
// generator can write: the settings keys and their nesting, the required settings, the signals a
// component implements and whether the distribution carries it. The collector refuses a key its
// component does not have at any level, a missing required setting, and a component in a
// pipeline of a signal it does not implement; the table lets generation and the validator apply
// the same rules before a configuration is sent.
//
// The table is built once on first use and never changes; every function is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

// The section a component is defined in.
enum class ComponentKind { kReceiver, kProcessor, kExporter, kConnector, kExtension };

// "receiver", "processor", ... (for messages).
const char* KindName(ComponentKind kind);

// One component type of the table.
struct ComponentRef;

// The entry of a component type (a renamed type's new name finds the same entry), or nullptr
// for a type the table does not describe.
const ComponentRef* FindComponent(ComponentKind kind, std::string_view type);

// True when the contrib distribution builds the component (false for types it dropped, such as
// the logstransform processor and the loki exporter).
bool Carried(const ComponentRef& ref);

// The signals ("logs", "metrics", "traces") the component implements.
const std::vector<std::string>& Signals(const ComponentRef& ref);

// The signals a processor type implements: all three for a type the table does not describe.
const std::vector<std::string>& ProcessorSignals(std::string_view type);

// The settings problems of the component `id` (type or type/name) with configuration `config`:
// keys the component does not have ("'<path>' has invalid keys: <key>"), required settings that
// are missing or empty, values outside a setting's fixed set, a text where a list belongs, and
// the processor/exporter rules that tie two settings together. Empty for a type the table does
// not describe.
std::vector<std::string> CheckComponent(ComponentKind kind, const std::string& id,
                                        const Value& config);

// Removes from config every key the component does not have (at any level) and returns the
// paths removed ("tls.insecure"), so generation can leave out, with a logged reason, what the
// collector would refuse. Leaves config unchanged for a type the table does not describe.
std::vector<std::string> DropUnknownKeys(ComponentKind kind, std::string_view type, Value& config);

// True when config holds a key the component does not have (what DropUnknownKeys would remove);
// reads only.
bool HasUnknownKeys(ComponentKind kind, std::string_view type, const Value& config);

// Checks a whole parsed configuration against the table and appends one line per problem: the
// settings of every component (CheckComponent), components in pipelines of signals they do not
// implement, unknown keys of the service section, and authenticators that are not defined
// extensions listed in service.extensions. Graph rules are ValidateOtelConfig's.
void CheckReferenceRules(const Value& doc, std::vector<std::string>& problems);

}  // namespace dovretan::configgen
