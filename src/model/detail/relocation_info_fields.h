#pragma once

// What the two 4-bit fields of a stored relocation record mean to the model
// core.

#include <cstdint>

#include "kpx/records.h"

namespace quenlark::detail {

// The core mode the record was compiled for.
inline uint32_t compiledCoreMode(const kpx::RelocationInfo& info) { return info.lowNibble; }

// Whether the record patches the bundle's main instruction program; any
// other kind patches an init-start program.
inline bool isMainProgram(const kpx::RelocationInfo& info) { return info.highNibble == 0; }

}  // namespace quenlark::detail
