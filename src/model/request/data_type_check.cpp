/*
 * Tests the element types of a request's inputs against the sets an operation accepts, and
 * converts between DataType and the tensor library's scalar types. Tensors are first reduced to a
 * list of DataType values, which is then compared input by input and stops at the first refusal.
 * The check of user data adds the layout check, reached only when the types pass. Nothing here
 * keeps state.
 */
#include "model/request/data_type_check.h"

#include <string>

#include <spdlog/spdlog.h>

#include "graph/npu_op_desc.h"
#include "kestrel/tensor.h"
#include "summary/model_impl_strings.h"

namespace quenlark {

bool isDataTypeSupported(const std::set<kpx::DataType>& accepted, DataType requested, std::string_view kind,
                         size_t index) {
  // The cast compares by number, so the two enums must keep equal values for equal types.
  const auto wanted = static_cast<kpx::DataType>(requested);
  if (accepted.count(wanted) != 0) return true;
  // The set keeps its values in ascending order, which is the order shown.
  std::string supported;
  for (const kpx::DataType type : accepted) {
    if (!supported.empty()) supported += '/';
    supported += toString(type);
  }
  SPDLOG_ERROR("Invalid {}[{}] data type - Requested: {}, Supported: {}", kind, index, toString(wanted), supported);
  return false;
}

StatusCode checkInputTypes(const NPUOpDesc& desc, const std::vector<DataType>& types) {
  // Only positions present in both lists are compared; a differing count of tensors is refused by
  // checkTensors in the request path.
  for (size_t j = 0; j < types.size() && j < desc.inputDataTypes.size(); ++j) {
    if (!isDataTypeSupported(desc.inputDataTypes[j], types[j], "input", j)) return StatusCode::Model_DtypeMismatched;
  }
  return StatusCode::OK;
}

StatusCode checkInputTypes(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs) {
  std::vector<DataType> types;
  types.reserve(inputs.size());
  // An element type without a mapping becomes DataType::Error here, so it is refused unless the
  // accepted set holds that very value.
  for (const kestrel::Tensor& input : inputs) types.push_back(dataTypeOf(input.dtype()));
  return checkInputTypes(desc, types);
}

StatusCode checkUserData(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs) {
  const StatusCode types = checkInputTypes(desc, inputs);
  return types != StatusCode::OK ? types : desc.checkUserLayouts(true, true);
}

kestrel::ScalarType getScalarType(DataType type) {
  switch (type) {
    case DataType::Float32: return kestrel::kF32;
    case DataType::Int8: return kestrel::kI8;
    case DataType::Uint8: return kestrel::kU8;
    default: break;
  }
  SPDLOG_ERROR("Unsupported DataType {} for torch::ScalarType conversion.", static_cast<int>(type));
  return kestrel::kF32;
}

DataType dataTypeOf(kestrel::ScalarType type) {
  switch (type) {
    case kestrel::kU8: return DataType::Uint8;
    case kestrel::kI8: return DataType::Int8;
    case kestrel::kF32: return DataType::Float32;
    default: return DataType::Error;
  }
}

}  // namespace quenlark
