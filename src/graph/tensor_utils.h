#pragma once

// Conversions between tensors of the tensor library and the runtime's own
// data: constant operands from lists of numbers, results back into lists,
// layer dumps into raw files.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

namespace quenlark {

class NPUOpDesc;

// A new one-dimensional tensor holding a copy of the values, in order: int32
// elements for int32 values, float64 elements for doubles. The list may go
// away afterwards.
kestrel::Tensor tensorFromVector(const std::vector<int32_t>& values);
kestrel::Tensor tensorFromVector(const std::vector<double>& values);

// Replaces the list's content with the float32 tensor's values in row-major
// order of its shape; Model_DtypeMismatched, with the list untouched, for
// any other element type.
StatusCode tensorToVector(const kestrel::Tensor& tensor, std::vector<float>& values);

// Appends ".bin" to path and writes the tensor's values there as raw
// little-endian float32 numbers in row-major order, without a header;
// Model_FailedToSaveTensor when the file cannot be opened.
StatusCode saveTensor(const kestrel::Tensor& tensor, std::string& path);

// Whether output `index` of the operation keeps its data on the card (IO
// type InNPU): a request reads nothing of it back, so whatever is handed
// out for it must be cleared, not left as the memory held it.
bool outputStaysOnCard(const NPUOpDesc& op, size_t index);

// The shape of each output of the operation (as many as the model
// description gave it output shapes): [batch, H, W, C], or [batch, C, H, W]
// when chw is set, of the output's original dimensions. Sizing factors,
// when given, hold three factors (height, width, channel) per output that
// multiply its dimensions; too few lists, or a list of another length, is
// logged and gives no shapes. Nothing is allocated: a road that leaves an
// output on the card knows its shape without holding its values.
std::vector<std::vector<int64_t>> outputTensorShapes(const NPUOpDesc& op, int batch,
                                                     const std::vector<std::vector<int32_t>>& factors, bool chw);

// One new tensor per shape of outputTensorShapes, uninitialised but for the
// zeros of an output that stays on the card. A tensor that cannot be
// allocated is logged by the tensor library and left undefined.
std::vector<kestrel::Tensor> createOutputTensors(const NPUOpDesc& op, int batch,
                                                 const std::vector<std::vector<int32_t>>& factors,
                                                 kestrel::ScalarType type, bool chw);
std::vector<kestrel::Tensor> createOutputTensors(const NPUOpDesc& op, int batch, kestrel::ScalarType type, bool chw);

}  // namespace quenlark
