#pragma once

// What a synchronous request makes of the caller's memory: views of its
// inputs, shaped as the model variant expects them, and its outputs, sized
// for the request and viewed for the conversions that fill them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "kestrel/tensor.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "reposition/memory_format.h"

namespace quenlark {

// "[(1, 224, 224, 3), (1, 10)]"; an empty list gives "[]".
std::string shapesToString(const std::vector<std::vector<int64_t>>& shapes);

// One view per input over the caller's memory, never a copy. A shape of
// three dimensions gets a leading 1 when the variant's source shape has
// four; one of four loses a leading 1 when the source shape has three.
// Model_ShapeMismatched (logged) for an input without memory or, in the
// pointer form, a pointer list and a shape list of different lengths.
template <typename T>
Result<std::vector<kestrel::Tensor>> buildInputTensorViews(const ModelDesc& variant,
                                                           const std::vector<NDArray<T>>& inputs);
template <typename T>
Result<std::vector<kestrel::Tensor>> buildInputTensorViews(const ModelDesc& variant, const std::vector<T*>& inputs,
                                                           const std::vector<std::vector<int64_t>>& shapes);

// Sizes the caller's outputs for the request, one per output of the bundle,
// and views each with its batched shape. An array that already has the
// expected shape (batched when keepBatch is set) is written in place; any
// other is replaced by a new one. A list is resized to the batched shape.
template <typename T>
StatusCode acquireUserOutputs(const NPUOpDesc& desc, std::vector<NDArray<T>>& outputs,
                              std::vector<kestrel::Tensor>& views, int32_t batch, bool keepBatch, MemoryFormat format,
                              const std::vector<std::vector<int32_t>>& outputSeqlensHwc);
template <typename T>
StatusCode acquireUserOutputs(const NPUOpDesc& desc, std::vector<std::vector<T>>& outputs,
                              std::vector<kestrel::Tensor>& views, int32_t batch, MemoryFormat format,
                              const std::vector<std::vector<int32_t>>& outputSeqlensHwc);

}  // namespace quenlark
