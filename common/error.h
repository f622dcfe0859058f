// The one error type of the code base.
//
// Failures are thrown as dovretan::Error. Every error carries a Code that stays the same when the
// error is wrapped with context, so callers test the code (e.IsNotFound(), e.code()), never the
// text. Wrapping builds "context: cause", like the lower layers' messages the operators read.
//
//   try { store.Get(ctx, id); }
//   catch (const Error& e) {
//     if (e.IsNotFound()) ...;
//     throw e.Wrap("loading collector");   // same code, text "loading collector: not found"
//   }
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace dovretan {

enum class Code {
  kUnknown = 0,         // a failure with no finer category
  kNotFound,            // the store's "not found"
  kDuplicate,           // the store's "duplicate" (a unique key is taken)
  kConflict,            // the store's "conflict" (stale optimistic version)
  kInvalidArgument,     // bad input from outside
  kFailedPrecondition,  // the system is not in a state that allows the operation
  kUnauthenticated,
  kPermissionDenied,
  kUnavailable,  // a peer or resource cannot be reached now
  kDeadlineExceeded,
  kCancelled,
  kIO,        // file system or device failure
  kInternal,  // a broken invariant or a library failure
  kUnimplemented,
  kAlreadySeeded,  // a one-time seed found its data already present
};

// Returns the lower-case name of a code ("not_found", ...), for logs and tests.
std::string_view CodeName(Code code);

class Error : public std::runtime_error {
 public:
  Error(Code code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}

  // Named constructors, one per code.
  static Error Unknown(std::string msg) { return Error(Code::kUnknown, std::move(msg)); }
  static Error NotFound(std::string msg = "not found") {
    return Error(Code::kNotFound, std::move(msg));
  }
  static Error Duplicate(std::string msg = "duplicate") {
    return Error(Code::kDuplicate, std::move(msg));
  }
  static Error Conflict(std::string msg = "conflict") {
    return Error(Code::kConflict, std::move(msg));
  }
  static Error InvalidArgument(std::string msg) {
    return Error(Code::kInvalidArgument, std::move(msg));
  }
  static Error FailedPrecondition(std::string msg) {
    return Error(Code::kFailedPrecondition, std::move(msg));
  }
  static Error Unauthenticated(std::string msg) {
    return Error(Code::kUnauthenticated, std::move(msg));
  }
  static Error PermissionDenied(std::string msg) {
    return Error(Code::kPermissionDenied, std::move(msg));
  }
  static Error Unavailable(std::string msg) { return Error(Code::kUnavailable, std::move(msg)); }
  static Error DeadlineExceeded(std::string msg = "context deadline exceeded") {
    return Error(Code::kDeadlineExceeded, std::move(msg));
  }
  static Error Cancelled(std::string msg = "context canceled") {
    return Error(Code::kCancelled, std::move(msg));
  }
  static Error IO(std::string msg) { return Error(Code::kIO, std::move(msg)); }
  static Error Internal(std::string msg) { return Error(Code::kInternal, std::move(msg)); }
  static Error Unimplemented(std::string msg) {
    return Error(Code::kUnimplemented, std::move(msg));
  }

  Code code() const noexcept { return code_; }
  std::string message() const { return what(); }

  bool Is(Code c) const noexcept { return code_ == c; }
  bool IsNotFound() const noexcept { return code_ == Code::kNotFound; }
  bool IsDuplicate() const noexcept { return code_ == Code::kDuplicate; }
  bool IsConflict() const noexcept { return code_ == Code::kConflict; }
  bool IsInvalidArgument() const noexcept { return code_ == Code::kInvalidArgument; }

  // Returns a copy with the text "context: <this text>" and the same code.
  [[nodiscard]] Error Wrap(std::string_view context) const;

 private:
  Code code_;
};

// Builds an error of the given code from errno-style failures: "<context>: <strerror(err)>".
// ENOENT becomes kNotFound, EACCES/EPERM kPermissionDenied, everything else kIO.
Error ErrnoError(std::string_view context, int err);

// Wraps any exception in flight as a dovretan::Error with context; keeps the code of an Error.
// Use inside a catch (...) block:  catch (...) { throw WrapCurrent("reading config"); }
Error WrapCurrent(std::string_view context);

}  // namespace dovretan
