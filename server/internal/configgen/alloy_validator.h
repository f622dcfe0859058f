// Validator of Grafana Alloy configurations: reads the configuration syntax (blocks with labels,
// attributes, lists, objects, texts, numbers, booleans, null, references and function calls) and
// checks it against the components Alloy has, the way Alloy refuses a configuration at load:
//  - the text parses (one statement per line, commas between list and object items that span
//    lines, balanced braces, closed texts and comments);
//  - every top-level block is a component Alloy has (or the unlabelled `logging` block), labelled
//    with an identifier, declared once per name and label;
//  - attributes and blocks are ones the component (or enclosing block) takes, required ones are
//    present, blocks that may appear once appear once;
//  - every reference names a declared component and an export it has, of the kind the attribute
//    takes: `output` lists take otelcol consumers (`.input`) that accept that signal, `forward_to`
//    takes Loki or Prometheus receivers of the component's kind, `auth` takes an authenticator
//    `handler`, `targets` takes a target list;
//  - calls are to functions Alloy has (`sys.env`, and the deprecated `env`);
//  - the transformation-language conditions of `otelcol.processor.filter` and the statements of
//    `otelcol.processor.transform` parse in their contexts;
//  - no two receivers listen on one port of one transport on overlapping hosts.
//
// Stability gates (public-preview, experimental and community components need run flags) are not
// problems of the text; AlloyComponentStage reports them.
//
// Pure functions over read-only tables; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovretan::configgen {

// One line per problem, each starting with "<file>:<line>: "; empty when the files form one
// acceptable configuration (Alloy loads every file of a directory as one configuration, so
// references may cross files).
std::vector<std::string> ValidateAlloyFiles(const std::map<std::string, std::string>& files);

// The same for one text, named "config.alloy" in the problems.
std::vector<std::string> ValidateAlloyText(std::string_view text);

// True when Alloy has a component of this name ("otelcol.processor.batch").
bool AlloyComponentExists(std::string_view name);

// The stability stage of a component Alloy has: "ga", "public-preview", "experimental" or
// "community"; "" for a name Alloy does not have.
std::string_view AlloyComponentStage(std::string_view name);

// The signals ("logs", "metrics", "traces") the `input` export of an otelcol component accepts;
// empty for a name without an `input` export.
const std::vector<std::string>& AlloyInputSignals(std::string_view name);

// True when the component's body takes an attribute or block of this name.
bool AlloyTakesSetting(std::string_view component, std::string_view name);

// The attribute and block names a component (or a block path below it, "client.tls") takes;
// empty for an unknown name or a block whose contents are not checked.
std::vector<std::string> AlloyKnownNames(std::string_view component, std::string_view block_path);

}  // namespace dovretan::configgen
