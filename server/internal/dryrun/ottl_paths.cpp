// Paths of the transformation language's contexts and its enum symbols.
#include <array>

#include "common/hash.h"
#include "server/internal/dryrun/ottl_internal.h"

namespace dovretan::dryrun::ottl {
namespace {

using pdata::Map;

// ---- value navigation for keyed paths ----

const pdata::Value* NavigateConst(const pdata::Value* v, const std::vector<Key>& keys, size_t from,
                                  EvalContext& ctx) {
  // A missing map key makes v null and ends the walk, so the caller sees "no value" and not a
  // failure. With keys "a", "b" and no "a" in the map, Find gives null and "b" is not even
  // resolved.
  for (size_t i = from; i < keys.size() && v; ++i) {
    // The key is resolved before the value is looked at, so a key that fails to resolve is
    // reported even when the value here is empty.
    auto k = ResolveKey(keys[i], ctx);
    // An empty value with keys still to apply counts as absent, whereas a non-empty value of the
    // wrong type fails below.
    if (v->IsEmpty()) return nullptr;
    if (auto* s = std::get_if<std::string>(&k)) {
      const Map* m = v->MapPtr();
      if (!m)
        EvalFail("type " + std::string(TypeName(FromPdata(*v))) +
                 " does not support string indexing");
      v = m->Find(*s);
    } else {
      int64_t idx = std::get<int64_t>(k);
      const pdata::Array* a = v->SlicePtr();
      if (!a)
        EvalFail("type " + std::string(TypeName(FromPdata(*v))) + " does not support int indexing");
      // Negative indexes do not count from the end. For an array of 3, indexes 0 to 2 are
      // accepted, while -1 and 3 fail the evaluation.
      if (idx < 0 || idx >= int64_t(a->size()))
        EvalFail("index " + std::to_string(idx) + " out of bounds");
      v = &(*a)[size_t(idx)];
    }
  }
  // With no keys left from the start position the loop does not run and v comes back unchanged,
  // which is how an unkeyed value path reads its whole value.
  return v;
}

// Walks keys from v, creating maps for missing text keys; returns the slot to write.
pdata::Value* NavigateCreate(pdata::Value* v, const std::vector<Key>& keys, size_t from,
                             EvalContext& ctx) {
  // Each step leaves v on a live slot inside the tree, so the caller can assign through the
  // result. Unlike NavigateConst, an empty value is something to fill here and not a reason to
  // stop.
  for (size_t i = from; i < keys.size(); ++i) {
    auto k = ResolveKey(keys[i], ctx);
    if (auto* s = std::get_if<std::string>(&k)) {
      if (!v->MapPtr()) {
        // Just an empty slot may be turned into a map. Text, a number or an array in the way fails
        // the evaluation, so existing data is not replaced by a map on the way down.
        if (!v->IsEmpty())
          EvalFail("type " + std::string(TypeName(FromPdata(*v))) +
                   " does not support string indexing");
        v->v = Map{};
      }
      v = &v->MapPtr()->PutEmpty(*s);
    } else {
      int64_t idx = std::get<int64_t>(k);
      pdata::Array* a = v->SlicePtr();
      // Arrays are neither created nor extended: an integer key on an empty slot fails here, and
      // an index equal to the size fails below. Maps can grow by assignment, arrays cannot.
      if (!a)
        EvalFail("type " + std::string(TypeName(FromPdata(*v))) + " does not support int indexing");
      if (idx < 0 || idx >= int64_t(a->size()))
        EvalFail("index " + std::to_string(idx) + " out of bounds");
      v = &(*a)[size_t(idx)];
    }
  }
  return v;
}

// ---- per-context field accessors ----

template <typename T>
T* DP(EvalContext& c) {
  // The variant holds a pointer to one kind of point. A different kind held, or a null pointer of
  // the right kind, both give null, so callers need a single test.
  auto* p = std::get_if<T*>(&c.datapoint);
  return p ? *p : nullptr;
}

// Finds the attribute map of whichever point kind is present. On a null result, PathExpr::Eval
// yields a default Value, PathExpr::Set does nothing and PathExpr::MutableMap fails.
Map* DataPointAttributes(EvalContext& c) {
  if (auto* p = DP<pdata::NumberDataPoint>(c)) return &p->attributes;
  if (auto* p = DP<pdata::HistogramDataPoint>(c)) return &p->attributes;
  if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c)) return &p->attributes;
  if (auto* p = DP<pdata::SummaryDataPoint>(c)) return &p->attributes;
  return nullptr;
}

// Calls fn with the current point, whatever its kind. The body is instantiated for all four kinds,
// so fn may touch just the members they share and must return the same type for each, which is why
// the getters spell out "-> Value". With no point it fails the evaluation, unlike OnlyFor.
template <typename Fn>
auto WithDataPoint(EvalContext& c, Fn fn) {
  if (auto* p = DP<pdata::NumberDataPoint>(c)) return fn(*p);
  if (auto* p = DP<pdata::HistogramDataPoint>(c)) return fn(*p);
  if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c)) return fn(*p);
  if (auto* p = DP<pdata::SummaryDataPoint>(c)) return fn(*p);
  EvalFail("no data point in context");
}

// These two match the exact stored type and convert nothing: a double 5.0 is not an integer and
// the text "5" is not one either. The setters rely on the null result to ignore values of the
// wrong type. The pointer refers into v and must not outlive it.
const int64_t* AsInt(const Value& v) { return std::get_if<int64_t>(&v); }
const std::string* AsStr(const Value& v) { return std::get_if<std::string>(&v); }

// Sets a raw id from an id or bytes of the right size, or from hex text of the right length.
void SetId(std::string& field, const Value& v, size_t size) {
  if (auto* id = std::get_if<IdValue>(&v)) {
    // A wrong length is ignored without failing, and the field keeps its old id. An 8-byte id
    // assigned to a 16-byte field therefore changes nothing.
    if (id->bytes.size() == size) field = id->bytes;
    return;
  }
  if (auto* b = std::get_if<pdata::Bytes>(&v)) {
    if (b->data.size() == size) field = b->data;
    return;
  }
  // Two hex digits make one byte, so a 16-byte id needs 32 characters and an 8-byte id needs 16.
  // Text of the right length that does not decode leaves the field unchanged.
  if (auto* s = AsStr(v); s && s->size() == size * 2) {
    if (auto raw = HexDecode(*s)) field = std::move(*raw);
  }
}

// The bytes of an id as the language sees them: an unset id is all zero bytes.
std::string IdRaw(const std::string& raw, size_t size) {
  // Just the empty string is widened, so an unset id with size 8 reads as eight zero bytes. A
  // non-empty id is returned as stored, whatever its length.
  return raw.empty() ? std::string(size, '\0') : raw;
}

// Yields the id type, not text, so that reading an id and assigning it to another id field goes
// through the first branch of SetId.
Value IdOf(const std::string& raw, size_t size) { return IdValue{IdRaw(raw, size)}; }

// The text form of an id: the lowercase hex of its bytes, as the hex and string converters give
// it (all zeros for an unset id).
Value IdText(const std::string& raw, size_t size) { return HexEncode(IdRaw(raw, size)); }

// The position in this array is the kind number, and both the getter and the setter of
// "kind.string" depend on it: index 2 is "Server". Reordering the entries would change what is
// read and written.
constexpr std::array<std::string_view, 6> kSpanKindStrings = {
    "Unspecified", "Internal", "Server", "Client", "Producer", "Consumer"};

// One row of a context's field table. A row fills in map_acc, or val_acc, or the get and set pair;
// CompilePath copies these pointers into the PathExpr, which tests them in that order.
struct FieldDef {
  std::string_view name;  // one or two segments joined by "."
  // Gives the live map, or null when the context lacks its owner. Keys can be applied to it, and
  // writes reach the telemetry directly.
  PathExpr::MapAcc map_acc = nullptr;
  // Gives a live value of any type, which keys can be applied to from the first key on.
  PathExpr::ValAcc val_acc = nullptr;
  // Reads a field that cannot be indexed; CompilePath refuses keys on such a row.
  PathExpr::ScalarGet get = nullptr;
  // Writes the same field. The setter itself checks the type of the value it is given.
  PathExpr::ScalarSet set = nullptr;
};

// The language has signed 64-bit integers, so an unsigned 64-bit member above the signed maximum
// reads as negative: all bits set reads as -1, and writing -1 sets all bits again. The cast to the
// member's own type narrows a value too large for a smaller member. OBJ is dereferenced directly
// and must be set when the path runs.
#define U64_FIELD(NAME, OBJ, MEMBER)                                                      \
  FieldDef {                                                                              \
    NAME, nullptr, nullptr, [](EvalContext& c) -> Value { return int64_t(OBJ->MEMBER); }, \
        [](EvalContext& c, const Value& v) {                                              \
          if (auto* i = AsInt(v)) OBJ->MEMBER = decltype(OBJ->MEMBER)(*i);                \
        }                                                                                 \
  }
// Shows a nanosecond count as a time value. It can share its member with a U64_FIELD row, so a
// write through one name is visible through the other. An integer assigned here is ignored; it has
// to go through the integer row.
#define TIME_FIELD(NAME, OBJ, MEMBER)                                                     \
  FieldDef {                                                                              \
    NAME, nullptr, nullptr,                                                               \
        [](EvalContext& c) -> Value { return TimeValue{int64_t(OBJ->MEMBER)}; },          \
        [](EvalContext& c, const Value& v) {                                              \
          if (auto* t = std::get_if<TimeValue>(&v)) OBJ->MEMBER = uint64_t(t->unix_nano); \
        }                                                                                 \
  }
// Accepts text alone; a number or a map assigned to such a field is ignored, not converted.
#define STR_FIELD(NAME, OBJ, MEMBER)                                             \
  FieldDef {                                                                     \
    NAME, nullptr, nullptr, [](EvalContext& c) -> Value { return OBJ->MEMBER; }, \
        [](EvalContext& c, const Value& v) {                                     \
          if (auto* s = AsStr(v)) OBJ->MEMBER = *s;                              \
        }                                                                        \
  }
// Expands to two rows separated by a comma, so it fits only inside an initializer list. NAME has
// to be a string literal because ".string" is joined to it by the preprocessor. The ".string"
// setter lets just text through to SetId, while the plain row also takes ids and bytes.
#define ID_FIELDS(NAME, OBJ, MEMBER, SIZE)                                       \
  FieldDef{NAME, nullptr, nullptr,                                               \
           [](EvalContext& c) -> Value { return IdOf(OBJ->MEMBER, SIZE); },      \
           [](EvalContext& c, const Value& v) { SetId(OBJ->MEMBER, v, SIZE); }}, \
      FieldDef {                                                                 \
    NAME ".string", nullptr, nullptr,                                            \
        [](EvalContext& c) -> Value { return IdText(OBJ->MEMBER, SIZE); },       \
        [](EvalContext& c, const Value& v) {                                     \
          if (AsStr(v)) SetId(OBJ->MEMBER, v, SIZE);                             \
        }                                                                        \
  }
// Like U64_FIELD, but for a member that all four point kinds have. The type of the value is tested
// first, so a non-integer is ignored before the point is looked up.
#define DP_U64_FIELD(NAME, MEMBER)                                                     \
  FieldDef {                                                                           \
    NAME, nullptr, nullptr,                                                            \
        [](EvalContext& c) -> Value {                                                  \
          return WithDataPoint(c, [](auto& p) -> Value { return int64_t(p.MEMBER); }); \
        },                                                                             \
        [](EvalContext& c, const Value& v) {                                           \
          if (auto* i = AsInt(v))                                                      \
            WithDataPoint(c, [&](auto& p) { p.MEMBER = decltype(p.MEMBER)(*i); });     \
        }                                                                              \
  }

// The schema URL of the enclosing resource or scope entry, reached through a pointer that is
// null when the context has no such entry.
#define SCHEMA_URL_FIELD(PTR)                                               \
  FieldDef {                                                                \
    "schema_url", nullptr, nullptr,                                         \
        [](EvalContext& c) -> Value { return PTR ? *PTR : std::string(); }, \
        [](EvalContext& c, const Value& v) {                                \
          if (auto* s = AsStr(v); s && PTR) *PTR = *s;                      \
        }                                                                   \
  }

// The table is built on the first call and lives until the program ends, so references and row
// pointers into it stay valid. The lambdas capture nothing and reach their object through the
// EvalContext passed at evaluation time.
const std::vector<FieldDef>& ResourceFields() {
  static const std::vector<FieldDef> f = {
      {"attributes",
       [](EvalContext& c) -> Map* { return c.resource ? &c.resource->attributes : nullptr; }},
      U64_FIELD("dropped_attributes_count", c.resource, dropped_attributes_count),
      SCHEMA_URL_FIELD(c.resource_schema_url),
  };
  return f;
}

const std::vector<FieldDef>& ScopeFields() {
  static const std::vector<FieldDef> f = {
      {"attributes",
       [](EvalContext& c) -> Map* { return c.scope ? &c.scope->attributes : nullptr; }},
      STR_FIELD("name", c.scope, name),
      STR_FIELD("version", c.scope, version),
      U64_FIELD("dropped_attributes_count", c.scope, dropped_attributes_count),
      SCHEMA_URL_FIELD(c.scope_schema_url),
  };
  return f;
}

// "body" is a value row, so keys can descend into it, as in body["a"][0]. "body.string" is a
// separate row that CompilePath tries first when the path has two segments, and it takes no keys.
const std::vector<FieldDef>& LogFields() {
  static const std::vector<FieldDef> f = {
      {"attributes", [](EvalContext& c) -> Map* { return &c.log->attributes; }},
      {"body", nullptr, [](EvalContext& c) -> pdata::Value* { return &c.log->body; }},
      FieldDef{"body.string", nullptr, nullptr,
               [](EvalContext& c) -> Value { return c.log->body.AsString(); },
               [](EvalContext& c, const Value& v) {
                 // Replaces the whole body with a text value, whatever type it had before,
                 // including a map or an array.
                 if (auto* s = AsStr(v)) c.log->body = pdata::Value(*s);
               }},
      U64_FIELD("time_unix_nano", c.log, time_unix_nano),
      U64_FIELD("observed_time_unix_nano", c.log, observed_time_unix_nano),
      TIME_FIELD("time", c.log, time_unix_nano),
      TIME_FIELD("observed_time", c.log, observed_time_unix_nano),
      U64_FIELD("severity_number", c.log, severity_number),
      STR_FIELD("severity_text", c.log, severity_text),
      U64_FIELD("dropped_attributes_count", c.log, dropped_attributes_count),
      U64_FIELD("flags", c.log, flags),
      ID_FIELDS("trace_id", c.log, trace_id, 16),
      ID_FIELDS("span_id", c.log, span_id, 8),
      STR_FIELD("event_name", c.log, event_name),
  };
  return f;
}

// Dotted names such as "status.code" are plain row names, not nested lookups. The table therefore
// has no row for "status" alone, and a path that names just that is refused.
const std::vector<FieldDef>& SpanFields() {
  static const std::vector<FieldDef> f = {
      {"attributes", [](EvalContext& c) -> Map* { return &c.span->attributes; }},
      ID_FIELDS("trace_id", c.span, trace_id, 16),
      ID_FIELDS("span_id", c.span, span_id, 8),
      ID_FIELDS("parent_span_id", c.span, parent_span_id, 8),
      STR_FIELD("trace_state", c.span, trace_state),
      STR_FIELD("name", c.span, name),
      U64_FIELD("kind", c.span, kind),
      FieldDef{"kind.string", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 int k = c.span->kind;
                 // A kind outside 0 to 5 reads as empty text: 3 gives "Client", 9 gives "".
                 return std::string(k >= 0 && k < 6 ? kSpanKindStrings[size_t(k)] : "");
               },
               [](EvalContext& c, const Value& v) {
                 // The match is exact and case-sensitive. "Client" sets kind 3, while "client" or
                 // an unknown word leaves the kind as it was.
                 if (auto* s = AsStr(v))
                   for (size_t i = 0; i < kSpanKindStrings.size(); ++i)
                     if (kSpanKindStrings[i] == *s) c.span->kind = int32_t(i);
               }},
      U64_FIELD("start_time_unix_nano", c.span, start_time_unix_nano),
      U64_FIELD("end_time_unix_nano", c.span, end_time_unix_nano),
      TIME_FIELD("start_time", c.span, start_time_unix_nano),
      TIME_FIELD("end_time", c.span, end_time_unix_nano),
      U64_FIELD("dropped_attributes_count", c.span, dropped_attributes_count),
      U64_FIELD("dropped_events_count", c.span, dropped_events_count),
      U64_FIELD("dropped_links_count", c.span, dropped_links_count),
      U64_FIELD("flags", c.span, flags),
      U64_FIELD("status.code", c.span, status.code),
      STR_FIELD("status.message", c.span, status.message),
  };
  return f;
}

const std::vector<FieldDef>& SpanEventFields() {
  static const std::vector<FieldDef> f = {
      {"attributes", [](EvalContext& c) -> Map* { return &c.span_event->attributes; }},
      STR_FIELD("name", c.span_event, name),
      U64_FIELD("time_unix_nano", c.span_event, time_unix_nano),
      TIME_FIELD("time", c.span_event, time_unix_nano),
      U64_FIELD("dropped_attributes_count", c.span_event, dropped_attributes_count),
      // The event's position among its span's events; read-only.
      FieldDef{"event_index", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 // A negative index marks the position as unknown, so reading it fails the
                 // evaluation; 0 is a valid position.
                 if (c.span_event_index < 0) EvalFail("current event index undefined");
                 return c.span_event_index;
               },
               [](EvalContext&, const Value&) { EvalFail("event_index is read-only"); }},
  };
  return f;
}

// The map row here is "metadata"; there is no "attributes" row, so that name is refused in the
// metric context. Writing "type" is silently ignored, in contrast to the failing write of
// "event_index".
const std::vector<FieldDef>& MetricFields() {
  static const std::vector<FieldDef> f = {
      {"metadata", [](EvalContext& c) -> Map* { return &c.metric->metadata; }},
      STR_FIELD("name", c.metric, name),
      STR_FIELD("description", c.metric, description),
      STR_FIELD("unit", c.metric, unit),
      FieldDef{"type", nullptr, nullptr,
               [](EvalContext& c) -> Value { return int64_t(c.metric->type); },
               [](EvalContext&, const Value&) {}},
      FieldDef{"aggregation_temporality", nullptr, nullptr,
               [](EvalContext& c) -> Value { return int64_t(c.metric->aggregation_temporality); },
               [](EvalContext& c, const Value& v) {
                 // Temporality can be read on any metric but is written just for the three types
                 // listed below. An assignment on a gauge or a summary is ignored.
                 auto t = c.metric->type;
                 if (auto* i = AsInt(v);
                     i && (t == pdata::MetricType::kSum || t == pdata::MetricType::kHistogram ||
                           t == pdata::MetricType::kExponentialHistogram))
                   c.metric->aggregation_temporality = int32_t(*i);
               }},
      FieldDef{"is_monotonic", nullptr, nullptr,
               [](EvalContext& c) -> Value { return c.metric->is_monotonic; },
               [](EvalContext& c, const Value& v) {
                 // Monotonicity is written for sums alone, and only from a boolean; the integer 1
                 // is ignored.
                 if (auto* b = std::get_if<bool>(&v);
                     b && c.metric->type == pdata::MetricType::kSum)
                   c.metric->is_monotonic = *b;
               }},
  };
  return f;
}

// Builds a new array, so changing the result does not touch the data point; SetU64List is the way
// back. Counts above the signed 64-bit maximum appear as negative numbers.
Value U64List(const std::vector<uint64_t>& v) {
  pdata::Array a;
  for (uint64_t x : v) a.emplace_back().v = int64_t(x);
  return a;
}

void SetU64List(std::vector<uint64_t>& out, const Value& v) {
  auto* a = std::get_if<pdata::Array>(&v);
  if (!a) return;
  // The new list is collected apart from the target so that a bad element leaves the target whole:
  // with [4, "x"], the 4 is dropped along with the rest and the old counts remain. An empty array
  // is valid and clears the list.
  std::vector<uint64_t> res;
  for (const auto& e : *a) {
    auto* i = std::get_if<int64_t>(&e.v);
    if (!i) return;
    res.push_back(uint64_t(*i));
  }
  out = std::move(res);
}

// Calls fn if the point is of kind T and otherwise yields a default Value. A field that the
// point's kind lacks thus reads as unset and does not fail.
template <typename T, typename Fn>
Value OnlyFor(EvalContext& c, Fn fn) {
  if (auto* p = DP<T>(c)) return fn(*p);
  return Value{};
}

// Integer and bucket-count fields that only exponential histogram points carry.
#define EXP_INT_FIELD(NAME, MEMBER)                                      \
  FieldDef {                                                             \
    NAME, nullptr, nullptr,                                              \
        [](EvalContext& c) -> Value {                                    \
          return OnlyFor<pdata::ExponentialHistogramDataPoint>(          \
              c, [](auto& p) -> Value { return int64_t(p.MEMBER); });    \
        },                                                               \
        [](EvalContext& c, const Value& v) {                             \
          if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c))     \
            if (auto* i = AsInt(v)) p->MEMBER = decltype(p->MEMBER)(*i); \
        }                                                                \
  }
// The list counterpart of EXP_INT_FIELD. Writes follow the all-or-nothing rule of SetU64List and
// are ignored for other kinds of point.
#define EXP_U64_LIST_FIELD(NAME, MEMBER)                                                       \
  FieldDef {                                                                                   \
    NAME, nullptr, nullptr,                                                                    \
        [](EvalContext& c) -> Value {                                                          \
          return OnlyFor<pdata::ExponentialHistogramDataPoint>(                                \
              c, [](auto& p) { return U64List(p.MEMBER); });                                   \
        },                                                                                     \
        [](EvalContext& c, const Value& v) {                                                   \
          if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c)) SetU64List(p->MEMBER, v); \
        }                                                                                      \
  }

// One table serves all four point kinds, since the kind is known only at evaluation. Shared
// members go through WithDataPoint, which fails without a point; members of some kinds yield a
// default Value on the others and ignore writes.
const std::vector<FieldDef>& DataPointFields() {
  static const std::vector<FieldDef> f = {
      {"attributes", DataPointAttributes},
      DP_U64_FIELD("start_time_unix_nano", start_time_unix_nano),
      DP_U64_FIELD("time_unix_nano", time_unix_nano),
      DP_U64_FIELD("flags", flags),
      FieldDef{"start_time", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return WithDataPoint(c, [](auto& p) -> Value {
                   return TimeValue{int64_t(p.start_time_unix_nano)};
                 });
               },
               [](EvalContext& c, const Value& v) {
                 // A value that is not a time is ignored before the point is looked up, so
                 // WithDataPoint can fail here only for a proper time value.
                 if (auto* t = std::get_if<TimeValue>(&v))
                   WithDataPoint(c,
                                 [&](auto& p) { p.start_time_unix_nano = uint64_t(t->unix_nano); });
               }},
      FieldDef{"time", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return WithDataPoint(
                     c, [](auto& p) -> Value { return TimeValue{int64_t(p.time_unix_nano)}; });
               },
               [](EvalContext& c, const Value& v) {
                 if (auto* t = std::get_if<TimeValue>(&v))
                   WithDataPoint(c, [&](auto& p) { p.time_unix_nano = uint64_t(t->unix_nano); });
               }},
      FieldDef{"value_double", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return OnlyFor<pdata::NumberDataPoint>(c, [](auto& p) -> Value {
                   // No conversion takes place: a point that holds the integer 7 reads 0.0 here
                   // and 7 through "value_int".
                   if (auto* d = std::get_if<double>(&p.value)) return *d;
                   return 0.0;
                 });
               },
               [](EvalContext& c, const Value& v) {
                 // The assignment also switches the stored type. After writing 2.5 to a point that
                 // held an integer, "value_int" reads 0.
                 if (auto* p = DP<pdata::NumberDataPoint>(c))
                   if (auto* d = std::get_if<double>(&v)) p->value = *d;
               }},
      FieldDef{"value_int", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return OnlyFor<pdata::NumberDataPoint>(c, [](auto& p) -> Value {
                   if (auto* i = std::get_if<int64_t>(&p.value)) return *i;
                   return int64_t{0};
                 });
               },
               [](EvalContext& c, const Value& v) {
                 // The reverse switch: a point that held a double holds an integer afterwards, and
                 // "value_double" then reads 0.0.
                 if (auto* p = DP<pdata::NumberDataPoint>(c))
                   if (auto* i = AsInt(v)) p->value = *i;
               }},
      FieldDef{"count", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 if (auto* p = DP<pdata::HistogramDataPoint>(c)) return int64_t(p->count);
                 if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c))
                   return int64_t(p->count);
                 if (auto* p = DP<pdata::SummaryDataPoint>(c)) return int64_t(p->count);
                 // Number points have no count, so the result is a default Value, not zero.
                 return Value{};
               },
               [](EvalContext& c, const Value& v) {
                 auto* i = AsInt(v);
                 if (!i) return;
                 // The context holds one kind of point, so at most one of these three tests
                 // succeeds and no else is needed.
                 if (auto* p = DP<pdata::HistogramDataPoint>(c)) p->count = uint64_t(*i);
                 if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c)) p->count = uint64_t(*i);
                 if (auto* p = DP<pdata::SummaryDataPoint>(c)) p->count = uint64_t(*i);
               }},
      FieldDef{"sum", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 // An absent sum reads as 0.0 and cannot be told apart here from a stored zero.
                 if (auto* p = DP<pdata::HistogramDataPoint>(c)) return p->sum.value_or(0.0);
                 if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c))
                   return p->sum.value_or(0.0);
                 if (auto* p = DP<pdata::SummaryDataPoint>(c)) return p->sum;
                 return Value{};
               },
               [](EvalContext& c, const Value& v) {
                 auto* d = std::get_if<double>(&v);
                 // An integer is not widened to a double, so assigning 5 is ignored while 5.0 is
                 // stored.
                 if (!d) return;
                 // Writing a value also makes a previously absent sum present.
                 if (auto* p = DP<pdata::HistogramDataPoint>(c)) p->sum = *d;
                 if (auto* p = DP<pdata::ExponentialHistogramDataPoint>(c)) p->sum = *d;
                 if (auto* p = DP<pdata::SummaryDataPoint>(c)) p->sum = *d;
               }},
      FieldDef{"bucket_counts", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return OnlyFor<pdata::HistogramDataPoint>(
                     c, [](auto& p) { return U64List(p.bucket_counts); });
               },
               [](EvalContext& c, const Value& v) {
                 if (auto* p = DP<pdata::HistogramDataPoint>(c)) SetU64List(p->bucket_counts, v);
               }},
      FieldDef{"explicit_bounds", nullptr, nullptr,
               [](EvalContext& c) -> Value {
                 return OnlyFor<pdata::HistogramDataPoint>(c, [](auto& p) -> Value {
                   pdata::Array a;
                   for (double d : p.explicit_bounds) a.emplace_back().v = d;
                   return a;
                 });
               },
               [](EvalContext& c, const Value& v) {
                 auto* p = DP<pdata::HistogramDataPoint>(c);
                 auto* a = std::get_if<pdata::Array>(&v);
                 // Both the point kind and the value type must fit; otherwise the bounds stay as
                 // they are.
                 if (!p || !a) return;
                 std::vector<double> out;
                 for (const auto& e : *a) {
                   // Each element must be a double. One integer, as in [1.0, 2], abandons the
                   // whole assignment before the point has been touched.
                   if (auto* d = std::get_if<double>(&e.v))
                     out.push_back(*d);
                   else
                     return;
                 }
                 p->explicit_bounds = std::move(out);
               }},
      EXP_INT_FIELD("scale", scale),
      EXP_INT_FIELD("zero_count", zero_count),
      EXP_INT_FIELD("positive.offset", positive.offset),
      EXP_U64_LIST_FIELD("positive.bucket_counts", positive.bucket_counts),
      EXP_INT_FIELD("negative.offset", negative.offset),
      EXP_U64_LIST_FIELD("negative.bucket_counts", negative.bucket_counts),
  };
  return f;
}

// CompilePath passes the context that the prefix names, or the path's own context when there is no
// prefix.
const std::vector<FieldDef>& FieldsOf(ContextKind kind) {
  switch (kind) {
    case ContextKind::kResource:
      return ResourceFields();
    case ContextKind::kScope:
      return ScopeFields();
    case ContextKind::kLog:
      return LogFields();
    case ContextKind::kSpan:
      return SpanFields();
    case ContextKind::kSpanEvent:
      return SpanEventFields();
    case ContextKind::kMetric:
      return MetricFields();
    case ContextKind::kDataPoint:
      return DataPointFields();
  }
  return ResourceFields();
}

// Contexts whose fields a path in `from` may name by prefix.
bool Reachable(ContextKind from, ContextKind to) {
  // A context may always name itself, so "log.body" means the same as "body" in the log context.
  if (from == to) return true;
  switch (to) {
    case ContextKind::kResource:
    case ContextKind::kScope:
      // Equal contexts are settled above, so this refuses just the step from resource down to
      // scope. Each other context lies inside a scope and a resource and may name both.
      return from != ContextKind::kResource;
    case ContextKind::kSpan:
      return from == ContextKind::kSpanEvent;
    case ContextKind::kMetric:
      return from == ContextKind::kDataPoint;
    default:
      // Log, span event and data point can be named from within themselves alone. Prefixes lead
      // outward: a span event may name its span, but a span may not name an event, as it could
      // have several.
      return false;
  }
}

// The enum families; each context knows some of them.
enum class EnumGroup { kSeverity, kSpanEnums, kMetricEnums, kFlags };

// Several rows may share a number, since the lookup goes from name to number and not back.
struct EnumDef {
  std::string_view name;
  int64_t value;
  EnumGroup group;
};

// The enum families a context's conditions and statements may name: severities in the log
// context, span kinds and status codes for spans and their events, metric data types and
// temporalities for metrics and their data points, data point flags for data points; resource and
// scope have none.
bool KnowsEnums(ContextKind kind, EnumGroup group) {
  switch (kind) {
    case ContextKind::kLog:
      return group == EnumGroup::kSeverity;
    case ContextKind::kSpan:
    case ContextKind::kSpanEvent:
      return group == EnumGroup::kSpanEnums;
    case ContextKind::kMetric:
      return group == EnumGroup::kMetricEnums;
    case ContextKind::kDataPoint:
      return group == EnumGroup::kMetricEnums || group == EnumGroup::kFlags;
    case ContextKind::kResource:
    case ContextKind::kScope:
      break;
  }
  return false;
}

// Names must be unique across all families, because LookupEnum decides on the first row whose name
// matches and does not look further.
constexpr EnumDef kEnums[] = {
    {"SEVERITY_NUMBER_UNSPECIFIED", 0, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_TRACE", 1, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_TRACE2", 2, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_TRACE3", 3, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_TRACE4", 4, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_DEBUG", 5, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_DEBUG2", 6, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_DEBUG3", 7, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_DEBUG4", 8, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_INFO", 9, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_INFO2", 10, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_INFO3", 11, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_INFO4", 12, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_WARN", 13, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_WARN2", 14, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_WARN3", 15, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_WARN4", 16, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_ERROR", 17, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_ERROR2", 18, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_ERROR3", 19, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_ERROR4", 20, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_FATAL", 21, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_FATAL2", 22, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_FATAL3", 23, EnumGroup::kSeverity},
    {"SEVERITY_NUMBER_FATAL4", 24, EnumGroup::kSeverity},
    {"SPAN_KIND_UNSPECIFIED", 0, EnumGroup::kSpanEnums},
    {"SPAN_KIND_INTERNAL", 1, EnumGroup::kSpanEnums},
    {"SPAN_KIND_SERVER", 2, EnumGroup::kSpanEnums},
    {"SPAN_KIND_CLIENT", 3, EnumGroup::kSpanEnums},
    {"SPAN_KIND_PRODUCER", 4, EnumGroup::kSpanEnums},
    {"SPAN_KIND_CONSUMER", 5, EnumGroup::kSpanEnums},
    {"STATUS_CODE_UNSET", 0, EnumGroup::kSpanEnums},
    {"STATUS_CODE_OK", 1, EnumGroup::kSpanEnums},
    {"STATUS_CODE_ERROR", 2, EnumGroup::kSpanEnums},
    {"METRIC_DATA_TYPE_NONE", 0, EnumGroup::kMetricEnums},
    {"METRIC_DATA_TYPE_GAUGE", 1, EnumGroup::kMetricEnums},
    {"METRIC_DATA_TYPE_SUM", 2, EnumGroup::kMetricEnums},
    {"METRIC_DATA_TYPE_HISTOGRAM", 3, EnumGroup::kMetricEnums},
    {"METRIC_DATA_TYPE_EXPONENTIAL_HISTOGRAM", 4, EnumGroup::kMetricEnums},
    {"METRIC_DATA_TYPE_SUMMARY", 5, EnumGroup::kMetricEnums},
    {"AGGREGATION_TEMPORALITY_UNSPECIFIED", 0, EnumGroup::kMetricEnums},
    {"AGGREGATION_TEMPORALITY_DELTA", 1, EnumGroup::kMetricEnums},
    {"AGGREGATION_TEMPORALITY_CUMULATIVE", 2, EnumGroup::kMetricEnums},
    {"FLAG_NONE", 0, EnumGroup::kFlags},
    {"FLAG_NO_RECORDED_VALUE", 1, EnumGroup::kFlags},
};

}  // namespace

std::optional<int64_t> LookupEnum(std::string_view name, ContextKind kind) {
  // A known name from a family foreign to the context gives the same empty result as an unknown
  // name: SPAN_KIND_SERVER is 2 for a span and nothing for a log.
  for (const auto& e : kEnums)
    if (e.name == name) return KnowsEnums(kind, e.group) ? std::optional(e.value) : std::nullopt;
  return std::nullopt;
}

std::unique_ptr<PathExpr> CompilePath(std::vector<PathSegment> segs, ContextKind kind) {
  auto path = std::make_unique<PathExpr>();
  // The text is joined before any check so that the errors below and those at evaluation can quote
  // it. It holds the segment names without their keys.
  for (size_t i = 0; i < segs.size(); ++i) path->text += (i ? "." : "") + segs[i].name;
  if (segs.empty()) throw Error::InvalidArgument("empty path");

  // The cache belongs to the evaluation context and not to a telemetry object, so it is handled
  // before the field tables and works in every context.
  if (segs.size() == 1 && segs[0].name == "cache") {
    path->map_acc = [](EvalContext& c) -> Map* { return &c.cache; };
    path->keys = std::move(segs[0].keys);
    return path;
  }

  ContextKind target = kind;
  size_t first = 0;
  // A prefix must be followed by a field and carry no keys. If the first segment is not a context
  // name, as in "status.code", it stays part of the field name and first remains 0.
  if (segs.size() > 1 && segs[0].keys.empty()) {
    if (auto named = ContextFromName(segs[0].name)) {
      if (!Reachable(kind, *named))
        throw Error::InvalidArgument("path \"" + path->text + "\": context \"" + segs[0].name +
                                     "\" is not available in the " +
                                     std::string(ContextName(kind)) + " context");
      target = *named;
      first = 1;
    }
  }
  // A prefixed cache path leads to the same map as the bare one, whichever reachable context the
  // prefix names.
  if (first == 1 && segs.size() == 2 && segs[1].name == "cache") {
    path->map_acc = [](EvalContext& c) -> Map* { return &c.cache; };
    path->keys = std::move(segs[1].keys);
    return path;
  }

  // The field name is one segment, or two when the first carries no keys ("status.code").
  const auto& fields = FieldsOf(target);
  const FieldDef* def = nullptr;
  size_t last = first;
  // The two-segment name is tried first. For "span.status.code" from a span event, first is 1, the
  // joined name is "status.code" and last becomes 2. Keys on the first half rule this form out,
  // because a row has no place to apply them.
  if (segs.size() - first >= 2 && segs[first].keys.empty()) {
    std::string two = segs[first].name + "." + segs[first + 1].name;
    for (const auto& f : fields)
      if (f.name == two) def = &f;
    if (def) last = first + 1;
  }
  if (!def) {
    // Reading segs[first] is in range: the list is not empty, and first is 1 only when there are
    // at least two segments.
    for (const auto& f : fields)
      if (f.name == segs[first].name) def = &f;
  }
  // Segments left over after the field name make the path invalid. "attributes.foo" finds the row
  // "attributes" with last 0, but the path has 2 segments and is refused; the key form
  // attributes["foo"] is needed.
  if (!def || last + 1 != segs.size()) {
    throw Error::InvalidArgument("invalid path \"" + path->text + "\" for the " +
                                 std::string(ContextName(kind)) + " context");
  }
  path->map_acc = def->map_acc;
  path->val_acc = def->val_acc;
  path->get = def->get;
  path->set = def->set;
  path->keys = std::move(segs[last].keys);
  // Scalar rows have nothing to index, so keys on them are refused at compile time and PathExpr
  // can ignore keys when it calls get or set.
  if (!path->keys.empty() && !path->map_acc && !path->val_acc)
    throw Error::InvalidArgument("path \"" + path->text + "\" does not support keys");
  return path;
}

// ---- PathExpr ----

Value PathExpr::Eval(EvalContext& ctx) const {
  if (map_acc) {
    Map* m = map_acc(ctx);
    // An absent owner reads as a default Value, so a condition on it can still be evaluated.
    if (!m) return Value{};
    if (keys.empty()) return *m;
    // The first key is applied here because the accessor yields a Map and not a Value;
    // NavigateConst then goes on from index 1. An integer as the first key fails, since a map has
    // text keys.
    auto k = ResolveKey(keys[0], ctx);
    auto* s = std::get_if<std::string>(&k);
    if (!s) EvalFail("non-string indexing is not supported on " + text);
    const pdata::Value* v = m->Find(*s);
    if (!v) return Value{};
    v = NavigateConst(v, keys, 1, ctx);
    // Any missing step ends as a default Value. For attributes["a"]["b"], that holds when "a" is
    // missing, when "a" is empty and when "b" is missing from it.
    return v ? FromPdata(*v) : Value{};
  }
  if (val_acc) {
    // A value accessor has used up no key, so the walk starts at index 0 and, without keys,
    // returns the whole value.
    const pdata::Value* v = NavigateConst(val_acc(ctx), keys, 0, ctx);
    return v ? FromPdata(*v) : Value{};
  }
  return get(ctx);
}

void PathExpr::Set(EvalContext& ctx, const Value& v) const {
  if (map_acc) {
    Map* m = map_acc(ctx);
    // Assigning to a map whose owner is absent has no effect and does not fail, while MutableMap
    // fails in the same case.
    if (!m) return;
    if (keys.empty()) {
      // Without keys the whole map is replaced, not merged, and a value that is not a map is
      // ignored.
      if (auto* nm = std::get_if<Map>(&v)) *m = *nm;
      return;
    }
    auto k = ResolveKey(keys[0], ctx);
    auto* s = std::get_if<std::string>(&k);
    if (!s) EvalFail("non-string indexing is not supported on " + text);
    // A single key needs no navigation: the converted value is put straight into the map under
    // that key.
    if (keys.size() == 1) {
      m->Put(*s, ToPdata(v));
      return;
    }
    pdata::Value* slot = NavigateCreate(&m->PutEmpty(*s), keys, 1, ctx);
    *slot = ToPdata(v);
    return;
  }
  if (val_acc) {
    // Without keys the slot is the value itself, so assigning to "body" overwrites it whole. With
    // a text key, an empty body becomes a map first, while a body holding text fails.
    pdata::Value* slot = NavigateCreate(val_acc(ctx), keys, 0, ctx);
    *slot = ToPdata(v);
    return;
  }
  if (set) set(ctx, v);
}

pdata::Map* PathExpr::MutableMap(EvalContext& ctx) const {
  pdata::Value* v = nullptr;
  if (map_acc) {
    Map* m = map_acc(ctx);
    // The caller needs a map to change, so an absent one fails here, where Eval would yield a
    // default Value.
    if (!m) EvalFail("path " + text + " is not available");
    if (keys.empty()) return m;
    auto k = ResolveKey(keys[0], ctx);
    auto* s = std::get_if<std::string>(&k);
    if (!s) EvalFail("non-string indexing is not supported on " + text);
    v = m->Find(*s);
    // The cast is valid because the walk starts from a mutable value and NavigateConst adds const
    // just in its signature. Nothing is created on the way, so a missing key stays null and fails
    // below.
    if (v) v = const_cast<pdata::Value*>(NavigateConst(v, keys, 1, ctx));
  } else if (val_acc) {
    v = const_cast<pdata::Value*>(NavigateConst(val_acc(ctx), keys, 0, ctx));
  }
  // This one test covers a missing key, a value that is not a map, and scalar paths, for which v
  // was never set.
  if (!v || !v->MapPtr()) EvalFail("expected pcommon.Map at " + text);
  return v->MapPtr();
}

pdata::Value* PathExpr::MutableValue(EvalContext& ctx) const {
  if (map_acc) {
    // A whole attribute map is a Map and not a Value, so there is no value to point at; MutableMap
    // serves that case.
    if (keys.empty()) return nullptr;
    Map* m = map_acc(ctx);
    if (!m) return nullptr;
    auto k = ResolveKey(keys[0], ctx);
    auto* s = std::get_if<std::string>(&k);
    // An integer as the first key gives null here, where Eval and Set fail. Later keys still go
    // through NavigateConst, which fails on a type mismatch or an index out of bounds.
    if (!s) return nullptr;
    pdata::Value* v = m->Find(*s);
    return v ? const_cast<pdata::Value*>(NavigateConst(v, keys, 1, ctx)) : nullptr;
  }
  if (val_acc) return const_cast<pdata::Value*>(NavigateConst(val_acc(ctx), keys, 0, ctx));
  // Scalar fields are reachable through get and set alone, so callers must be ready for null.
  return nullptr;
}

}  // namespace dovretan::dryrun::ottl
