#include "model/request/data_type_check.h"

#include <string>

#include <spdlog/spdlog.h>

#include "summary/model_impl_strings.h"

namespace quenlark {

bool isDataTypeSupported(const std::set<kpx::DataType>& accepted, DataType requested, std::string_view kind,
                         size_t index) {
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
