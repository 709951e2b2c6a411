#pragma once

// The synchronous inference bodies that exist: one per pair of input and
// output element types and per container kind. Their definitions are compiled
// once, in the model layer; callers see only these declarations.

#include <cstdint>
#include <vector>

#include "model/model_impl.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

// Host arrays in, host arrays out (made, or reused when already of the
// expected shape).
extern template StatusCode ModelImpl::infer<float, float>(const std::vector<NDArray<float>>&,
                                                          std::vector<NDArray<float>>&, MemoryFormat, uint32_t,
                                                          const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&,
                                                            std::vector<NDArray<int8_t>>&, MemoryFormat, uint32_t,
                                                            const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<int8_t, float>(const std::vector<NDArray<int8_t>>&,
                                                           std::vector<NDArray<float>>&, MemoryFormat, uint32_t,
                                                           const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<uint8_t, float>(const std::vector<NDArray<uint8_t>>&,
                                                            std::vector<NDArray<float>>&, MemoryFormat, uint32_t,
                                                            const std::vector<BatchParam>&);

// Raw pointers with one shape per input in, resized lists out.
extern template StatusCode ModelImpl::infer<float, float>(const std::vector<float*>&,
                                                          std::vector<std::vector<float>>&,
                                                          const std::vector<std::vector<int64_t>>&, MemoryFormat,
                                                          uint32_t, const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<int8_t, int8_t>(const std::vector<int8_t*>&,
                                                            std::vector<std::vector<int8_t>>&,
                                                            const std::vector<std::vector<int64_t>>&, MemoryFormat,
                                                            uint32_t, const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<int8_t, float>(const std::vector<int8_t*>&,
                                                           std::vector<std::vector<float>>&,
                                                           const std::vector<std::vector<int64_t>>&, MemoryFormat,
                                                           uint32_t, const std::vector<BatchParam>&);
extern template StatusCode ModelImpl::infer<uint8_t, float>(const std::vector<uint8_t*>&,
                                                            std::vector<std::vector<float>>&,
                                                            const std::vector<std::vector<int64_t>>&, MemoryFormat,
                                                            uint32_t, const std::vector<BatchParam>&);

}  // namespace quenlark
