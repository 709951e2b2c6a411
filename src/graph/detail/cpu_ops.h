#pragma once

// The host operators behind OpDesc::runCPU that take more than one call on
// the tensor library. Each takes the layer's descriptor and its input
// tensors, returns the layer's one output and sets sc to Model_PredictError
// (after one logged error) when it refuses its operands; sc is OK on entry.

#include <array>
#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "graph/op_desc.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"

// Logs at error level under the given function name: the operators without
// an interface of their own report under the dispatch's name.
#define ZK_CPU_OP_ERROR(function, ...)                                                                  \
  spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, function}, spdlog::level::err, \
                                    __VA_ARGS__)

namespace quenlark::cpu_ops {

using Inputs = std::vector<kestrel::Tensor>;
using Operation = kestrel::Tensor (*)(const OpDesc& op, const Inputs& inputs, StatusCode& sc);

// The two or three operands of an operation that may take constants, or
// false with sc set when the inputs and constants do not fill every position
// (the collector has logged why).
bool operands2(const OpDesc& op, const Inputs& inputs, StatusCode& sc, kestrel::Tensor& a, kestrel::Tensor& b);
bool operands3(const OpDesc& op, const Inputs& inputs, StatusCode& sc, std::array<kestrel::Tensor, 3>& operands);

// The result of a refused layer: sc set, the undefined tensor. The reason
// is logged before.
inline kestrel::Tensor refused(StatusCode& sc) {
  sc = StatusCode::Model_PredictError;
  return kestrel::Tensor();
}

// Whether at least count inputs are there; otherwise logs why the layer
// cannot run.
bool hasInputs(const OpDesc& op, const Inputs& inputs, size_t count);

// A dimension counted from the end when negative; false (logged, sc set)
// when it lies outside [-rank, rank).
bool resolveAxis(const OpDesc& op, int64_t axis, int64_t rank, StatusCode& sc, int64_t& resolved);

// True when every element of the int64 tensor lies in [low, high); an empty
// tensor passes.
bool allWithin(const kestrel::Tensor& positions, int64_t low, int64_t high);

// Shape and indexing operators (cpu_ops_shape.cpp).
kestrel::Tensor expand(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor transpose(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor split(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor tile(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor unsqueeze(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor squeeze(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor flip(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor reverse(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor flatten(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor headerView(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor slice(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor nonZero(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor shape(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor constantOfShape(const OpDesc& op, const Inputs& inputs, StatusCode& sc);

// The gather family and the scatter (cpu_ops_gather.cpp).
kestrel::Tensor gather(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor gatherConstant(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor gatherElements(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor scatterND(const OpDesc& op, const Inputs& inputs, StatusCode& sc);

// Numeric operators (cpu_ops_numeric.cpp).
kestrel::Tensor groupNorm(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor instanceNorm(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor layerNorm(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor pooling(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor topK(const OpDesc& op, const Inputs& inputs, StatusCode& sc);
kestrel::Tensor range(const OpDesc& op, const Inputs& inputs, StatusCode& sc);

}  // namespace quenlark::cpu_ops
