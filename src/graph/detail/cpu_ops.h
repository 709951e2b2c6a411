#pragma once

// The host operators behind OpDesc::runCPU that take more than one call on
// the tensor library. Each takes the layer's descriptor and its input
// tensors and returns the layer's one output, or Model_PredictError (after
// one logged error) when it refuses its operands.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/result.h"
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
using Output = Result<kestrel::Tensor>;
using Operation = Output (*)(const OpDesc& op, const Inputs& inputs);

// The two or three operands of an operation that may take constants, or
// Model_PredictError when the inputs and constants do not fill every
// position (the collector has logged why).
Result<std::pair<kestrel::Tensor, kestrel::Tensor>> operands2(const OpDesc& op, const Inputs& inputs);
Result<std::array<kestrel::Tensor, 3>> operands3(const OpDesc& op, const Inputs& inputs);

// What a refused layer gives, once its reason is logged.
inline constexpr StatusCode kRefused = StatusCode::Model_PredictError;

// Whether at least count inputs are there; otherwise logs why the layer
// cannot run.
bool hasInputs(const OpDesc& op, const Inputs& inputs, size_t count);

// A dimension counted from the end when negative; refused (logged) when it
// lies outside [-rank, rank).
Result<int64_t> resolveAxis(const OpDesc& op, int64_t axis, int64_t rank);

// True when every element of the int64 tensor lies in [low, high); an empty
// tensor passes.
bool allWithin(const kestrel::Tensor& positions, int64_t low, int64_t high);

// Shape and indexing operators (cpu_ops_shape.cpp).
Output expand(const OpDesc& op, const Inputs& inputs);
Output transpose(const OpDesc& op, const Inputs& inputs);
Output split(const OpDesc& op, const Inputs& inputs);
Output tile(const OpDesc& op, const Inputs& inputs);
Output unsqueeze(const OpDesc& op, const Inputs& inputs);
Output squeeze(const OpDesc& op, const Inputs& inputs);
Output flip(const OpDesc& op, const Inputs& inputs);
Output reverse(const OpDesc& op, const Inputs& inputs);
Output flatten(const OpDesc& op, const Inputs& inputs);
Output headerView(const OpDesc& op, const Inputs& inputs);
Output slice(const OpDesc& op, const Inputs& inputs);
Output nonZero(const OpDesc& op, const Inputs& inputs);
Output shape(const OpDesc& op, const Inputs& inputs);
Output constantOfShape(const OpDesc& op, const Inputs& inputs);

// The gather family and the scatter (cpu_ops_gather.cpp).
Output gather(const OpDesc& op, const Inputs& inputs);
Output gatherConstant(const OpDesc& op, const Inputs& inputs);
Output gatherElements(const OpDesc& op, const Inputs& inputs);
Output scatterND(const OpDesc& op, const Inputs& inputs);

// Numeric operators (cpu_ops_numeric.cpp).
Output groupNorm(const OpDesc& op, const Inputs& inputs);
Output instanceNorm(const OpDesc& op, const Inputs& inputs);
Output layerNorm(const OpDesc& op, const Inputs& inputs);
Output pooling(const OpDesc& op, const Inputs& inputs);
Output topK(const OpDesc& op, const Inputs& inputs);
Output range(const OpDesc& op, const Inputs& inputs);

}  // namespace quenlark::cpu_ops
