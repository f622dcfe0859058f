// Helpers for tests only.
#pragma once

#include "common/error.h"

namespace dovretan::testing {

// Runs fn and returns the code of the dovretan::Error it throws, or Code::kUnknown when it
// throws nothing. Other exceptions pass through.
template <typename Fn>
Code CodeOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.code();
  }
  return Code::kUnknown;
}

// Runs fn and returns the dovretan::Error it throws, or Error::Unknown("no error thrown") when it
// throws nothing. Other exceptions pass through.
template <typename Fn>
Error ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  return Error::Unknown("no error thrown");
}

}  // namespace dovretan::testing
