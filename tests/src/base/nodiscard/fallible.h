#pragma once

// Two fallible steps, one of each form, for the files that call them.

#include "base/result.h"
#include "quenlark/status_code.h"

namespace quenlark::nodiscard_check {

inline StatusCode release(int handle) { return handle < 0 ? StatusCode::InternalError : StatusCode::OK; }

inline Result<int> openDevice(int device) {
  if (device < 0) return StatusCode::Driver_NotInitialized;
  return device + 3;
}

}  // namespace quenlark::nodiscard_check
