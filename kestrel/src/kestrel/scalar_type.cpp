#include "kestrel/scalar_type.h"

#include "kestrel/tensor_options.h"

namespace quenlark::kestrel {

namespace {
// Indexed by the value; the last entry names kUndefined.
constexpr const char* kDisplayNames[kNumScalarTypes + 1] = {"uint8", "int8",    "int16", "int32",    "int64",
                                                            "float32", "float64", "bool",  "undefined"};
}  // namespace

const char* scalarTypeName(ScalarType t) {
  const auto raw = static_cast<uint8_t>(t);
  // A byte outside the enum (a corrupted value) must not index past the
  // table.
  if (raw > static_cast<uint8_t>(kUndefined)) return "undefined";
  return kDisplayNames[raw];
}

std::string toString(const TensorOptions& options) {
  return std::string("TensorOptions(dtype=") + (options.dtype ? scalarTypeName(*options.dtype) : "none") + ")";
}

}  // namespace quenlark::kestrel
