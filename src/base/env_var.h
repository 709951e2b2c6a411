#pragma once

#include <cstdint>
#include <vector>

#include "quenlark/status_code.h"

namespace quenlark {

// False when unset, empty or exactly "0"; true for anything else.
bool getEnvBool(const char* name);

// Reads an unsigned decimal number (digits only, fitting 64 bits). False,
// with `value` untouched, when unset or empty (silently) or malformed
// (logged).
bool getEnvUInt64(const char* name, uint64_t& value);

// The device ids of ZKRUNTIME_VISIBLE_DEVICES in the order written. Reading
// stops at the first part that is not a 32-bit number; a repeated id is an
// InternalError with an empty list, and so is an unset variable.
std::vector<int> getVisibleDevicesFromEnv(StatusCode& sc);

}  // namespace quenlark
