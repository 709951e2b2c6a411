#pragma once

// The element types a request hands over, checked against what an input or
// output of a bundle accepts, and mapped between the user's element types,
// the runtime's DataType and the tensor library's.

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "kestrel/scalar_type.h"
#include "kpx/enums.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class NPUOpDesc;
namespace kestrel {
class Tensor;
}

// Whether the requested type is one the input or output (kind "input" or
// "output", its index) accepts; a refusal is logged with the accepted types.
bool isDataTypeSupported(const std::set<kpx::DataType>& accepted, DataType requested, std::string_view kind,
                         size_t index);

// The element types of a request's inputs, in input order, against what
// the operation's inputs accept: OK, or Model_DtypeMismatched at the first
// one refused (logged by isDataTypeSupported).
StatusCode checkInputTypes(const NPUOpDesc& desc, const std::vector<DataType>& types);
StatusCode checkInputTypes(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs);

// What a request of user data on the operation must pass, once it is sized
// and before anything is allocated for it, in this order: the element
// types of its inputs, then the layouts of the buffers whose user data it
// converts (NPUOpDesc::checkUserLayouts, inputs and outputs). A type the
// input does not take is what the caller can mend, and is named as such
// whatever the layout would make of data of a type it takes.
StatusCode checkUserData(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs);

// Float32, Int8 and Uint8 map to their element types; any other value is
// logged and gives float32.
kestrel::ScalarType getScalarType(DataType type);

// uint8, int8 and float32 elements map to their DataType, every other
// element type to Error.
DataType dataTypeOf(kestrel::ScalarType type);

}  // namespace quenlark
