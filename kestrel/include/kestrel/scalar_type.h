#pragma once

#include <cstdint>

namespace quenlark::kestrel {

// The element type of a tensor. The values index the kernel tables (0 to 7)
// and the promotion rule compares them, so their order must not change.
enum class ScalarType : uint8_t {
  kU8 = 0,
  kI8 = 1,
  kI16 = 2,
  kI32 = 3,
  kI64 = 4,
  kF32 = 5,
  kF64 = 6,
  kBool = 7,
  kUndefined = 8,
};
using enum ScalarType;

// Number of element types that have elements (kU8 to kBool).
inline constexpr int kNumScalarTypes = 8;

// Bytes per element, indexed by the value; kUndefined has no entry.
inline constexpr uint8_t kItemSizes[kNumScalarTypes] = {1, 1, 2, 4, 8, 4, 8, 1};

// True for kU8 to kBool: the types that have an item size and kernels.
constexpr bool isValidScalarType(ScalarType t) { return static_cast<uint8_t>(t) < kNumScalarTypes; }

// Bytes per element; 0 for kUndefined and any value outside the enum.
constexpr int itemSizeOf(ScalarType t) {
  return isValidScalarType(t) ? kItemSizes[static_cast<uint8_t>(t)] : 0;
}

// The display name ("uint8" ... "bool", "undefined"); messages and the text
// form print dtypes by it.
const char* scalarTypeName(ScalarType t);

}  // namespace quenlark::kestrel
