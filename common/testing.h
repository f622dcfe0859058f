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

}  // namespace dovretan::testing
