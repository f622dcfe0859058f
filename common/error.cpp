/*
 * Turns error codes into names and builds errors whose text grows from the left, with the newest
 * context first and the original cause last. Wrapping an Error keeps its code, while errno values
 * and foreign exceptions are given one here.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <exception>

namespace dovretan {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kUnknown:
      return "unknown";
    case Code::kNotFound:
      return "not_found";
    case Code::kDuplicate:
      return "duplicate";
    case Code::kConflict:
      return "conflict";
    case Code::kInvalidArgument:
      return "invalid_argument";
    case Code::kFailedPrecondition:
      return "failed_precondition";
    case Code::kUnauthenticated:
      return "unauthenticated";
    case Code::kPermissionDenied:
      return "permission_denied";
    case Code::kUnavailable:
      return "unavailable";
    case Code::kDeadlineExceeded:
      return "deadline_exceeded";
    case Code::kCancelled:
      return "cancelled";
    case Code::kIO:
      return "io";
    case Code::kInternal:
      return "internal";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kAlreadySeeded:
      return "already_seeded";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Error Error::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += what();
  return Error(code_, std::move(text));
}

Error ErrnoError(std::string_view context, int err) {
  std::string text(context);
  text += ": ";
  text += std::strerror(err);
  Code code = Code::kIO;
  if (err == ENOENT) code = Code::kNotFound;
  if (err == EACCES || err == EPERM) code = Code::kPermissionDenied;
  return Error(code, std::move(text));
}

Error WrapCurrent(std::string_view context) {
  try {
    // Rethrows the exception being handled so the handlers below can sort it by type; with none in
    // flight, this calls std::terminate. Error must be caught before std::exception, its base, or
    // its code would become kUnknown.
    throw;
  } catch (const Error& e) {
    return e.Wrap(context);
  } catch (const std::exception& e) {
    return Error(Code::kUnknown, std::string(context) + ": " + e.what());
  } catch (...) {
    return Error(Code::kUnknown, std::string(context) + ": unknown error");
  }
}

}  // namespace dovretan
