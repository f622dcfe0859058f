// Internals of the transformation language shared by its parser, paths and functions.
// Not part of the package's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/internal/dryrun/ottl.h"

namespace dovretan::dryrun::ottl {

using ExprPtr = std::unique_ptr<Expr>;

// A node of the evaluation tree.
class Expr {
 public:
  virtual ~Expr() = default;
  virtual Value Eval(EvalContext& ctx) const = 0;
  // A constant node's value (literals, enums, constant lists), for compile-time use.
  virtual const Value* Constant() const { return nullptr; }
};

// An index applied to a path or converter result: a text or int literal, or an expression.
struct Key {
  std::string str;
  int64_t index = 0;
  bool is_int = false;
  ExprPtr expr;  // set for computed keys
};

// Returns the key's value for ctx: a string or an int64 (throws on other kinds).
std::variant<std::string, int64_t> ResolveKey(const Key& key, EvalContext& ctx);
// Applies keys to a value (maps by text, lists by position); a missing entry gives nil.
Value ApplyKeys(Value v, const std::vector<Key>& keys, EvalContext& ctx);

// A path compiled for one context: readable, writable and, for map-valued paths, editable in place.
class PathExpr : public Expr {
 public:
  using MapAcc = pdata::Map* (*)(EvalContext&);
  using ValAcc = pdata::Value* (*)(EvalContext&);
  using ScalarGet = Value (*)(EvalContext&);
  using ScalarSet = void (*)(EvalContext&, const Value&);

  MapAcc map_acc = nullptr;  // attribute-like field
  ValAcc val_acc = nullptr;  // AnyValue field (body)
  ScalarGet get = nullptr;   // other fields
  ScalarSet set = nullptr;
  std::vector<Key> keys;
  std::string text;  // for messages

  Value Eval(EvalContext& ctx) const override;
  // Sets the value (creating intermediate maps for keyed paths). Values of a kind the field
  // cannot hold are ignored, as the collector does.
  void Set(EvalContext& ctx, const Value& v) const;
  // The map at the path for in-place edits; throws when the path holds no map.
  pdata::Map* MutableMap(EvalContext& ctx) const;
  // The AnyValue at the path for in-place edits, or nullptr when the path is not an AnyValue
  // (scalar fields) or missing.
  pdata::Value* MutableValue(EvalContext& ctx) const;
};

struct PathSegment {
  std::string name;
  std::vector<Key> keys;
};

// The element expressions of a list literal, or nullptr when e is no list literal.
const std::vector<ExprPtr>* ListItems(const Expr* e);

// Compiles path segments for a context; throws InvalidArgument for unknown paths.
std::unique_ptr<PathExpr> CompilePath(std::vector<PathSegment> segments, ContextKind kind);

// The value of an enum symbol (SEVERITY_NUMBER_*, SPAN_KIND_*, ...) in a context; nullopt when
// unknown or not one of the context's enums (severities belong to logs, span kinds and status
// codes to spans and span events, metric data types and temporalities to metrics and data points,
// flags to data points).
std::optional<int64_t> LookupEnum(std::string_view name, ContextKind kind);

// ---- functions ----

enum class ParamKind {
  kAny,       // any expression
  kPath,      // a path (target of an editor)
  kFunction,  // the name of a converter taking one argument
};

struct ParamSpec {
  std::string name;
  ParamKind kind = ParamKind::kAny;
  bool optional = false;
};

struct Callable;
using Fn = std::function<Value(EvalContext&)>;

// Arguments resolved to parameters; missing optional ones are null.
struct BoundArgs {
  std::vector<ExprPtr> exprs;          // per parameter (PathExpr for kPath)
  std::vector<std::string> functions;  // per parameter, for kFunction
  const PathExpr* Path(size_t i) const { return static_cast<const PathExpr*>(exprs[i].get()); }
  bool Has(size_t i) const { return exprs[i] != nullptr || !functions[i].empty(); }
};

struct FunctionSpec {
  std::string name;
  bool editor = false;
  std::vector<ParamSpec> params;
  // Builds the evaluation of a call from its arguments; throws InvalidArgument for invalid
  // constant arguments (a bad pattern, an unknown mode). The arguments stay alive as long as the
  // fn.
  std::function<Fn(BoundArgs& args)> build;
};

// The function with that name, or nullptr.
const FunctionSpec* LookupFunction(std::string_view name);

// Value helpers.
[[noreturn]] void EvalFail(std::string msg);
bool IsNil(const Value& v);
// Text forms as the collector's "string-like" getters make them; nullopt for nil.
std::optional<std::string> StringLike(const Value& v);
std::string FormatFloat(double d);
std::optional<bool> CompareValues(const Value& a, const Value& b, std::string_view op);

}  // namespace dovretan::dryrun::ottl
