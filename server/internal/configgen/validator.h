// Structural validator of OpenTelemetry Collector configurations: the graph rules the collector
// applies when it loads a configuration, so a generated file can be checked before it is sent.
//
// Rules checked:
//  - the text is a YAML mapping; component ids are "type" or "type/name" with a valid type;
//  - service.pipelines holds at least one pipeline; pipeline ids are "<signal>[/name]" with a
//    signal of logs, metrics or traces; each pipeline has receivers and exporters;
//  - every receiver, processor and exporter a pipeline names is defined (receivers and exporters
//    may also be connectors); no id is listed twice in one list;
//  - every defined connector is used as exporter in one pipeline and as receiver in another, and
//    a forward connector only between pipelines of the same signal;
//  - receivers carry their required settings (otlp protocols, hostmetrics scrapers, filelog
//    include, syslog tcp/udp, tcplog/udplog listen_address);
//  - no two receivers bind one port of one transport on overlapping hosts (an unspecified or
//    wildcard host overlaps every host);
//  - processors hold their required lists non-empty (EmptyRequiredList);
//  - every component's settings follow the component table (reference.h: unknown keys, required
//    settings, fixed value sets, components the contrib distribution lacks), every component in
//    a pipeline implements the pipeline's signal, and authenticators are defined extensions
//    listed in service.extensions.
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/configgen/text.h"

namespace dovretan::configgen {

// The problem of a processor of type `type` whose required list is missing or empty, or "" when
// it has none: attributes without "actions", resource without "attributes", transform without
// any statement (or with a statement group whose "statements" is empty), filter without any
// condition.
std::string EmptyRequiredList(std::string_view type, const Value& config);

// One address a receiver listens on: transport ("tcp", "udp"), host (loopback names made one,
// "" for a wildcard or unspecified host), port, and the address as written.
struct ReceiverBind {
  std::string receiver, transport, host, port, address;
};

// The addresses the receiver `id` with configuration `config` listens on (endpoint,
// listen_address, the otlp protocols' endpoints, the tcp/udp blocks' listen_address).
std::vector<ReceiverBind> ReceiverBinds(const std::string& id, const Value& config);

// The problem line for the first of binds that shares a transport and port with one of taken on
// an overlapping host (a wildcard host overlaps every host), or "" when none does.
std::string BindCollision(const std::vector<ReceiverBind>& binds,
                          const std::vector<ReceiverBind>& taken);

// Returns one line per problem found; an empty list means the configuration is acceptable.
std::vector<std::string> ValidateOtelConfig(std::string_view yaml);

}  // namespace dovretan::configgen
