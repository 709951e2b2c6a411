#pragma once

// The element types a request hands over, checked against what an input or
// output of a bundle accepts, and mapped between the user's element types,
// the runtime's DataType and the tensor library's.

#include <cstdint>
#include <set>
#include <string_view>

#include "kestrel/scalar_type.h"
#include "kpx/enums.h"
#include "quenlark/type.h"

namespace quenlark {

// Whether the requested type is one the input or output (kind "input" or
// "output", its index) accepts; a refusal is logged with the accepted types.
bool isDataTypeSupported(const std::set<kpx::DataType>& accepted, DataType requested, std::string_view kind,
                         size_t index);

// Float32, Int8 and Uint8 map to their element types; any other value is
// logged and gives float32.
kestrel::ScalarType getScalarType(DataType type);

// uint8, int8 and float32 elements map to their DataType, every other
// element type to Error.
DataType dataTypeOf(kestrel::ScalarType type);

}  // namespace quenlark
