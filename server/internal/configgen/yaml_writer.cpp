/*
 * Writes JSON values as YAML text by appending to one output string. Maps are walked entry by
 * entry, and WriteEntry picks the layout for each value: non-empty maps and lists that contain a
 * map become indented blocks, everything else stays on the key's line. The block writers and
 * WriteEntry call each other for nested content, passing the next indentation down. Entries follow
 * the map's own iteration order, except at the top level of RenderYAMLDoc, where the caller's key
 * list decides.
 */
#include "server/internal/configgen/yaml_writer.h"

#include <cmath>

#include "common/error.h"
#include "common/gofmt.h"
#include "server/internal/gitops/yaml_emit.h"

namespace dovretan::configgen {

namespace {

// n must not be negative, as the cast would turn it into a huge count.
void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// Looks at direct elements only: [[{a: 1}]] gives false and is written in flow form.
bool HasMapElement(const Value& list) {
  for (const auto& e : list) {
    if (e.is_object()) return true;
  }
  return false;
}

// Keys are written without quotes, so each one passes through CheckKey before it reaches the
// output.
const std::string& CheckedKey(const std::string& key) {
  CheckKey(key, "configuration key");
  return key;
}

std::string FloatText(double d) {
  if (const char* special = gitops::NonFiniteYAML(d)) return special;
  // 2^63: whole numbers below it print as integers (3.0 -> 3); larger ones keep the
  // shortest float form, which YAML reads back as a float.
  if (std::fabs(d) < 9223372036854775808.0 && d == std::trunc(d)) {
    // The bound above makes this cast defined, which is also why NaN and the infinities are
    // handled first. 2.5 fails the trunc test and goes to GoFormatFloat.
    return std::to_string(static_cast<int64_t>(d));
  }
  return GoFormatFloat(d);
}

// Declared ahead because AppendFlowList and AppendFlow call each other.
void AppendFlow(std::string& out, const Value& v);

// Appends a scalar: texts quoted, whole floats as integers, null as null.
void AppendScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Null, floats and unsigned integers end up here, and so do lists and maps, which YAMLScalar
    // renders in flow form.
    default:
      out += YAMLScalar(v);
  }
}

// Adds no brackets, so JoinYAMLSeq can return the bare elements: [1, "a"] gives 1, "a".
void AppendFlowList(std::string& out, const Value& list) {
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ", ";
    first = false;
    AppendFlow(out, e);
  }
}

// One element of a flow collection: texts quoted, lists and maps as nested flow collections.
void AppendFlow(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += '[';
    AppendFlowList(out, v);
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += CheckedKey(it.key());
      out += ": ";
      AppendFlow(out, it.value());
    }
    out += '}';
  } else {
    AppendScalar(out, v);
  }
}

// Writes "key" plus the value of one map entry; nested content goes to nested_indent.
void WriteEntry(std::string& out, const std::string& key, const Value& v, int nested_indent,
                int step) {
  out += CheckedKey(key);
  if (v.is_object()) {
    // A bare "key:" would read back as null, so an empty map is spelled out.
    if (v.empty()) {
      out += ": {}\n";
    } else {
      out += ":\n";
      WriteYAMLDeterministic(out, v, nested_indent, step);
    }
  } else if (v.is_array()) {
    // An empty list has no map element and therefore comes out as [].
    if (HasMapElement(v)) {
      out += ":\n";
      WriteYAMLSeqBlock(out, v, nested_indent, step);
    } else {
      out += ": [";
      AppendFlowList(out, v);
      out += "]\n";
    }
  } else {
    out += ": ";
    AppendScalar(out, v);
    out += '\n';
  }
}

}  // namespace

std::string YAMLScalar(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::string:
      return Quote(v.get_ref<const std::string&>());
    case Value::value_t::number_float:
      return FloatText(v.get<double>());
    case Value::value_t::array:
    case Value::value_t::object: {
      std::string out;
      AppendFlow(out, v);
      return out;
    }
    default:
      return DefaultText(v);
  }
}

void WriteYAMLEntry(std::string& out, const std::string& key, const Value& v, int indent,
                    int step) {
  Indent(out, indent);
  WriteEntry(out, key, v, indent + step, step);
}

void WriteYAMLDeterministic(std::string& out, const Value& map, int indent, int step) {
  // Anything but a map writes nothing.
  if (!map.is_object()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    Indent(out, indent);
    WriteEntry(out, it.key(), it.value(), indent + step, step);
  }
}

std::string JoinYAMLSeq(const Value& list) {
  std::string out;
  if (list.is_array()) AppendFlowList(out, list);
  return out;
}

void WriteYAMLSeqBlock(std::string& out, const Value& list, int indent, int step) {
  for (const auto& e : list) {
    Indent(out, indent);
    out += "- ";
    if (e.is_object() && !e.empty()) {
      // The first entry shares the line with "- "; the later ones are indented by two more, the
      // width of that marker, so that they belong to the same element.
      bool first = true;
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!first) Indent(out, indent + 2);
        first = false;
        WriteEntry(out, it.key(), it.value(), indent + 2 + step, step);
      }
    } else if (e.is_object()) {
      out += "{}\n";  // an element without entries still has to be an element
    } else {
      // A list inside the list lands here too and is written on one line, as in "- [1, 2]".
      AppendScalar(out, e);
      out += '\n';
    }
  }
}

// keys sets both order and selection: a key missing from doc is skipped, and an entry of doc that
// keys does not name is not written.
std::string RenderYAMLDoc(const std::vector<std::string>& keys, const Value& doc, int step) {
  std::string out;
  // Reserves 64 KiB at once to spare repeated growth while appending.
  out.reserve(64 * 1024);
  out += kGeneratedHeader;
  out += "\n\n";
  for (const auto& key : keys) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    Indent(out, 0);
    WriteEntry(out, key, *it, step, step);
  }
  return out;
}

std::string RenderYAMLSorted(const Value& doc, int step) {
  std::string out;
  out.reserve(64 * 1024);
  WriteYAMLDeterministic(out, doc, 0, step);
  return out;
}

}  // namespace dovretan::configgen
