#pragma once

#include "kestrel/scalar_type.h"

namespace quenlark::kestrel {

// Copies one element from src to dst.
using ElementCopyFn = void (*)(void* dst, const void* src);

// One entry per dtype kU8 to kBool (1, 1, 2, 4, 8, 4, 8, 1 bytes); no entry
// for kUndefined.
extern const ElementCopyFn kElementCopyTable[kNumScalarTypes];

}  // namespace quenlark::kestrel
