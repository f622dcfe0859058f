// Text forms shared by both configuration outputs: the default text form of a value, the quoted
// form of a text, short ids, the signal tables and the checks on names that come from users.
//
// Values are nlohmann::json documents (null, bool, int64, uint64, double, text, list, map). Maps
// are std::map based, so iterating one visits its keys in ascending byte order.
//
// Everything here is a pure function over its arguments or a read-only table; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dovretan::configgen {

using Value = nlohmann::json;

// The three signals, in their fixed order ("all signals").
const std::vector<std::string>& AllSignals();

// Default text form of a value: null "<nil>", texts verbatim, booleans true/false, integers in
// decimal, floats in Go's shortest form (3.0 -> "3", 1e6 -> "1e+06"), lists "[a b]", maps
// "map[k:v k2:v2]" in ascending key order.
std::string DefaultText(const Value& v);

// Quoted form of a text (Go's %q): double quotes, backslash escapes for quote, backslash and
// control characters, \x.. for invalid UTF-8.
std::string Quote(std::string_view s);
// Appends the quoted form of s to out.
void AppendQuoted(std::string& out, std::string_view s);

// The last eight characters of an id, or the whole id when it is shorter.
std::string ShortID(std::string_view id);

// True for a non-empty text made of [A-Za-z0-9_./-] only: the names (configuration keys,
// header names) that may be written unquoted into a generated configuration.
bool IsSafeKey(std::string_view s);

// True for a component type that may start a component id: [A-Za-z0-9_.-]+ (no "/", which
// separates the type from the name).
bool IsSafeType(std::string_view s);

// True for an activation id usable in labels and file names: exactly 24 lowercase hex digits.
bool IsActivationID(std::string_view s);

// Throws InvalidArgument ("<what> <quoted text> is not allowed ...") unless IsSafeKey(s).
void CheckKey(std::string_view s, std::string_view what);
// Throws InvalidArgument unless IsSafeType(s).
void CheckType(std::string_view s, std::string_view what);

// Receiver signal table: the signals of a receiver type; {"logs"} for a type without a row.
const std::vector<std::string>& ReceiverSignals(std::string_view receiver_type);
// The signals of a receiver type that has a row in the receiver signal table (the types
// generation supports), or nullptr for any other type.
const std::vector<std::string>* KnownReceiverSignals(std::string_view receiver_type);
// Exporter signal table: the signals of an exporter type, or nullptr for a type without a row.
const std::vector<std::string>* ExporterSignals(std::string_view exporter_type);

// Text made safe for a one-line comment: every control character becomes a blank, so a name
// or condition can never end the comment and start a configuration line.
std::string CommentText(std::string_view s);

// Returns the text under key of a map when it is a non-empty text, else fallback.
std::string StringOr(const Value& map, std::string_view key, std::string_view fallback);

}  // namespace dovretan::configgen
