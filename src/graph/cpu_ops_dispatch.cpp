// OpDesc::runCPU: the host operator of a layer, chosen by its exact layer
// type, and the operand collection the operators share.

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "graph/detail/cpu_ops.h"
#include "graph/op_desc.h"
#include "graph/rq_spline.h"
#include "kestrel/free_functions.h"
#include "kestrel/functional.h"

namespace quenlark {
namespace cpu_ops {
namespace {

using kestrel::Tensor;

// How many inputs an entry reads by position: the entries that may take
// constants collect their operands themselves and read none here.
struct Entry {
  const char* name;
  // A minimum that runCPU checks through hasInputs before the call; extra inputs pass. Concatenate
  // declares 1 and still joins the whole list. With 0, the operator has to check its own operands,
  // as logical and mod do through operands2.
  int reads;           // inputs read as x, y
  // Only `constant` is tested for this flag, not constant2. An operator that can do without the
  // constant must leave it false, since runCPU refuses the layer otherwise.
  bool needsConstant;  // reads `constant` as an operand
  Operation run;
};

// The output an operator with a status of its own computed, or that status.
Output outputOr(StatusCode status, Tensor&& out) {
  // On failure the tensor is dropped, so a half-built output never travels on with an error
  // status.
  if (status != StatusCode::OK) return status;
  return std::move(out);
}

// The operators with a status of their own: it becomes the layer's.
template <StatusCode (OpDesc::*predict)(const Inputs&, Tensor&) const>
Output ownStatus(const OpDesc& op, const Inputs& in) {
  // The member function is a template argument, so each instantiation has the same signature as
  // the free operators and can stand in the table beside them.
  Tensor out;
  const StatusCode status = (op.*predict)(in, out);
  return outputOr(status, std::move(out));
}

Output gatherND(const OpDesc& op, const Inputs& in) {
  // Either operand may be the layer's constant, which is why the table entry reads no inputs by
  // position and the count is settled here.
  const auto operands = operands2(op, in);
  if (!operands) return operands.status();
  const auto& [data, indices] = *operands;
  Tensor out;
  const StatusCode status = op.predictGatherND(data, indices, op.batch_dims, out);
  return outputOr(status, std::move(out));
}

Output spline(const OpDesc& op, const Inputs& in) {
  Tensor out;
  const StatusCode status = runSplineTransform(op, in, out);
  return outputOr(status, std::move(out));
}

Output logical(const OpDesc& op, const Inputs& in) {
  const auto operands = operands2(op, in);
  if (!operands) return operands.status();
  const auto& [a, b] = *operands;
  // One function serves six table entries, so the type is compared a second time here. The last
  // return takes whatever is left: a further type pointed at this function needs its own test
  // above it, or it would be computed as a > b.
  const std::string& t = op.layerType;
  if (t == "And") return kestrel::logical_and(a, b);
  if (t == "Or") return kestrel::logical_or(a, b);
  if (t == "Xor") return kestrel::logical_xor(a, b);
  if (t == "Less") return a < b;
  if (t == "Equal") return a == b;
  return a > b;  // "Greater"
}

Output mod(const OpDesc& op, const Inputs& in) {
  const auto operands = operands2(op, in);
  if (!operands) return operands.status();
  // The order matters for both functions: operands2 puts the constant in a when is_const_first is
  // set, and in b otherwise.
  const auto& [a, b] = *operands;
  return op.fmod != 0 ? kestrel::fmod(a, b) : kestrel::remainder(a, b);
}

Output where(const OpDesc& op, const Inputs& in) {
  // Held without const, unlike in the other operators, because the condition in slot 0 may be
  // replaced by its bool form below.
  auto operands = operands3(op, in);
  if (!operands) return operands.status();
  std::array<Tensor, 3>& o = *operands;
  // A constant condition is stored as float32 like every constant; the
  // library takes only a bool condition.
  if (op.is_const_first && o[0].dtype() != kestrel::kBool) o[0] = o[0] != 0.0;
  // Slot 0 is the condition, slot 1 the values taken where it holds and slot 2 the values taken
  // elsewhere. Only a constant condition was converted above; one that arrives as an input keeps
  // its own dtype.
  return o[1].where(o[0], o[2]);
}

// Operand words: x is inputs[0], y is inputs[1]; the dispatch has checked
// that they exist.
#define ZK_X(expr)                                                          \
  []([[maybe_unused]] const OpDesc& op, const Inputs& in) -> Output { \
    const Tensor& x = in[0];                                            \
    return expr;                                                        \
  }
// For entries that read 2 inputs: in[1] is touched without a check here. The descriptor is unnamed
// because these operators depend on nothing but their two operands.
#define ZK_XY(expr)                                  \
  [](const OpDesc&, const Inputs& in) -> Output { \
    const Tensor& x = in[0];                         \
    const Tensor& y = in[1];                         \
    return expr;                                     \
  }

// In the order of comparison; the first exact match wins.
const Entry kEntries[] = {
    {"Input", 1, false, ZK_X(x)},
    // The descriptor refuses these types, or the model description drops
    // their layers, so no loaded model reaches the next four entries.
    {"input", 1, false, ZK_X(x.clone())},
    {"Output", 1, false, ZK_X(x)},
    {"Relu", 1, false, ZK_X(x.relu())},
    {"Erf", 1, false, ZK_X(kestrel::erf(x))},
    {"Sigmoid", 1, false, ZK_X(kestrel::sigmoid(x))},
    {"Tanh", 1, false, ZK_X(kestrel::tanh(x))},
    {"Softplus", 1, false, ZK_X(kestrel::softplus(x))},
    {"HardSwish", 1, false, ZK_X(kestrel::hardswish(x))},
    {"Reshape", 1, false, ownStatus<&OpDesc::predictReshape>},
    {"Expand", 0, false, expand},
    {"Transpose", 1, false, transpose},
    {"Split", 1, false, split},
    {"Pow", 1, false, ZK_X(kestrel::pow(x, op.pow))},
    {"Concatenate", 1, false,
     [](const OpDesc& op, const Inputs& in) -> Output {
       // The count comes from the list itself, so a single input is accepted and joined alone.
       return kestrel::cat(in.data(), static_cast<int>(in.size()), op.axis);
     }},
    {"AddingConstant", 1, true, ZK_X(x + op.constant)},
    {"MultiplyConstant", 1, true, ZK_X(x * op.constant)},
    {"DivConstant", 1, true, ZK_X(op.is_const_first ? op.constant / x : x / op.constant)},
    {"SubConstant", 1, true, ZK_X(op.is_const_first ? op.constant - x : x - op.constant)},
    {"InputConstant", 0, true, [](const OpDesc& op, const Inputs&) -> Output { return op.constant; }},
    {"inputConstant", 0, true, [](const OpDesc& op, const Inputs&) -> Output { return op.constant; }},
    {"Gather", 0, false, gather},
    {"GatherConstant", 1, true, gatherConstant},
    {"GatherND", 0, false, gatherND},
    {"GatherElements", 2, false, gatherElements},
    {"HeaderView", 1, false, headerView},
    {"Unsqueeze", 1, false, unsqueeze},
    {"Squeeze", 1, false, squeeze},
    {"Flip", 1, false, flip},
    {"Softmax", 1, false, ZK_X(kestrel::softmax(x, op.axis))},
    {"ArgMax", 1, false, ZK_X(x.argmax(op.axis, op.keepdims))},
    {"Flatten", 1, false, flatten},
    {"Sqrt", 1, false, ZK_X(kestrel::sqrt(x))},
    {"Div", 2, false, ZK_XY(x / y)},
    {"Adding", 2, false, ZK_XY(x + y)},
    {"Sub", 2, false, ZK_XY(x - y)},
    {"Multiply", 2, false, ZK_XY(x * y)},
    {"Slice", 1, false, slice},
    {"MeloTTSPiecewiseRationalQuadraticTransform", 2, false, spline},
    {"ScatterND", 0, false, scatterND},
    {"GroupNormalization", 1, false, groupNorm},
    {"InstanceNormalization", 1, false, instanceNorm},
    {"LayerNormalization", 1, false, layerNorm},
    {"ReduceMin", 1, false, ownStatus<&OpDesc::predictReduce>},
    {"ReduceMax", 1, false, ownStatus<&OpDesc::predictReduce>},
    {"ReduceProd", 1, false, ownStatus<&OpDesc::predictReduce>},
    {"ReduceMean", 1, false, ownStatus<&OpDesc::predictReduce>},
    {"ReduceSum", 1, false, ownStatus<&OpDesc::predictReduce>},
    {"Tile", 1, false, tile},
    {"MatMul", 2, false, ZK_XY(x.matmul(y))},
    {"Exp", 1, false, ZK_X(kestrel::exp(x))},
    {"Log", 1, false, ZK_X(kestrel::log(x))},
    {"TopKValues", 0, false, topK},
    {"TopKIndices", 0, false, topK},
    {"And", 0, false, logical},
    {"Or", 0, false, logical},
    {"Xor", 0, false, logical},
    {"Less", 0, false, logical},
    {"Equal", 0, false, logical},
    {"Greater", 0, false, logical},
    {"Mod", 0, false, mod},
    {"Abs", 1, false, ZK_X(kestrel::abs(x))},
    {"Not", 1, false, ZK_X(kestrel::logical_not(x))},
    {"Cast", 1, false, ZK_X(x.to(op.data_type))},
    {"Resize", 1, false, ownStatus<&OpDesc::predictResize>},
    {"Where", 0, false, where},
    {"Range", 0, false, range},
    {"NonZero", 1, false, nonZero},
    {"Shape", 1, false, shape},
    {"ConstantOfShape", 1, false, constantOfShape},
    {"Bridge", 1, false, ownStatus<&OpDesc::predictBridge>},
    {"Reverse", 1, false, reverse},
    {"Clip", 1, false,
     ZK_X(x.clamp(static_cast<double>(op.clip_min_value), static_cast<double>(op.clip_max_value)))},
    {"Pooling", 1, false, pooling},
};

#undef ZK_X
#undef ZK_XY

// Whether the inputs and constants fill exactly the operand positions.
bool fills2(const OpDesc& op, size_t inputCount) {
  // With two inputs a defined constant is ignored, matching prepareInputs2. One input without a
  // constant fails, as does an empty list or a list of three.
  return inputCount == 2 || (inputCount == 1 && op.constant.defined());
}

bool fills3(const OpDesc& op, size_t inputCount) {
  // Counts the constants that exist, while the next line counts the positions that claim one. The
  // two must agree, or prepareInputs3 leaves a position undefined.
  const size_t constants = (op.constant.defined() ? 1 : 0) + (op.constant2.defined() ? 1 : 0);
  const size_t flags = (op.is_const_first ? 1 : 0) + (op.is_const_second ? 1 : 0) + (op.is_const_third ? 1 : 0);
  // Two inputs, one constant and is_const_first give 2 + 1 == 3 and 1 == 1, which passes. The same
  // operands without a flag give 1 against 0 and are refused, because the third position would
  // have no source.
  return inputCount + constants == 3 && constants == flags;
}

}  // namespace

Result<std::pair<kestrel::Tensor, kestrel::Tensor>> operands2(const OpDesc& op, const Inputs& inputs) {
  // Runs before the count check on purpose of order: prepareInputs2 logs what is wrong but cannot
  // report it to its caller, so fills2 then turns the same conditions into a status. Undefined
  // operands therefore never leave this function.
  std::pair<kestrel::Tensor, kestrel::Tensor> operands = op.prepareInputs2(inputs);
  if (!fills2(op, inputs.size())) return kRefused;
  return operands;
}

Result<std::array<kestrel::Tensor, 3>> operands3(const OpDesc& op, const Inputs& inputs) {
  // The same division of work as in operands2: prepareInputs3 logs and fills what it can, and
  // fills3 decides whether the result may be used.
  std::array<kestrel::Tensor, 3> operands = op.prepareInputs3(inputs);
  if (!fills3(op, inputs.size())) return kRefused;
  return operands;
}

bool hasInputs(const OpDesc& op, const Inputs& inputs, size_t count) {
  // Only a shortage is refused. Surplus inputs are left to the operator, which may read the whole
  // list.
  if (inputs.size() >= count) return true;
  ZK_CPU_OP_ERROR("runCPU", "Layer {} of type {} reads {} input(s), but {} were given.", op.layerName, op.layerType,
                  count, inputs.size());
  return false;
}

Result<int64_t> resolveAxis(const OpDesc& op, int64_t axis, int64_t rank) {
  // For rank 4 the accepted axes are -4 to 3. Rank 0 leaves no valid axis, so a tensor without
  // dimensions is refused here and callers can use the result with size() directly.
  if (axis < -rank || axis >= rank) {
    ZK_CPU_OP_ERROR("runCPU", "Axis {} is out of range for a tensor of rank {}. LayerName: {}, LayerType: {}", axis,
                    rank, op.layerName, op.layerType);
    return kRefused;
  }
  // Negative axes count from the end: -1 at rank 4 becomes 3.
  return axis < 0 ? axis + rank : axis;
}

bool allWithin(const kestrel::Tensor& positions, int64_t low, int64_t high) {
  // An empty tensor has no smallest or largest element to ask for, and no position that could be
  // wrong.
  if (positions.numel() == 0) return true;
  // The range is half open, low included and high excluded, so a dimension's size can be passed as
  // high. Checking the two extremes covers every value in between.
  return positions.min().item<int64_t>() >= low && positions.max().item<int64_t>() < high;
}

}  // namespace cpu_ops

// Reports through sc, and every failure path returns an undefined tensor with it, so callers must
// look at sc before they use the result.
kestrel::Tensor OpDesc::runCPU(const std::vector<kestrel::Tensor>& inputs, StatusCode& sc) const {
  sc = StatusCode::OK;
  for (const cpu_ops::Entry& entry : cpu_ops::kEntries) {
    // The comparison is case-sensitive, so "Input" and "input" are separate entries. The scan is
    // linear and runs once per call.
    if (layerType != entry.name) continue;
    // Operands that are not there are refused here, before any operator
    // could read past the list.
    if (!cpu_ops::hasInputs(*this, inputs, static_cast<size_t>(entry.reads))) {
      sc = StatusCode::Model_PredictError;
      return kestrel::Tensor();
    }
    // Checked before the entry runs because the table's expressions use op.constant directly, such
    // as x + op.constant, with no test of their own.
    if (entry.needsConstant && !constant.defined()) {
      SPDLOG_ERROR("Layer {} of type {} needs a constant operand, but it has none.", layerName, layerType);
      sc = StatusCode::Model_PredictError;
      return kestrel::Tensor();
    }
    cpu_ops::Output output = entry.run(*this, inputs);
    // An operator's refusal keeps its own status here, whereas the two checks above always give
    // Model_PredictError.
    if (!output) {
      sc = output.status();
      return kestrel::Tensor();
    }
    return std::move(output).value();
  }
  // Reached only when no name matched. NotImplemented lets a caller tell an unknown layer type
  // from a known one that failed.
  SPDLOG_ERROR("Predict Layer {} is not yet implemented for CPU offload.", layerType);
  sc = StatusCode::NotImplemented;
  return kestrel::Tensor();
}

std::pair<kestrel::Tensor, kestrel::Tensor> OpDesc::prepareInputs2(const std::vector<kestrel::Tensor>& inputs) const {
  if (inputs.size() == 1) {
    // The missing constant is logged but the pair is still returned, with an undefined tensor in
    // the constant's place. A caller that goes on to compute should use operands2, which refuses
    // that case.
    if (!constant.defined()) {
      SPDLOG_ERROR(
          "Layer {} of type {} is expected to have two inputs, but only one input is provided from the previous "
          "layer. A constant value is required, but it cannot be found.",
          layerName, layerType);
    }
    // Decides the side for operators that are not symmetric: for Less with constant 5 and input x,
    // the flag gives 5 < x, and without it the result is x < 5.
    if (is_const_first) return {constant, inputs[0]};
    return {inputs[0], constant};
  }
  // Two real inputs fill both places in list order; is_const_first and any constant have no
  // effect.
  if (inputs.size() == 2) return {inputs[0], inputs[1]};
  SPDLOG_ERROR("The size of inputTensors is not 1 or 2, but {}", inputs.size());
  return {};
}

std::array<kestrel::Tensor, 3> OpDesc::prepareInputs3(const std::vector<kestrel::Tensor>& inputs) const {
  const size_t n = inputs.size();
  // This test and the two below only log. Filling continues after a mismatch, which the bounds
  // tests in the loop make possible, and operands3 does the refusing.
  if (n > 3 || n == 0) {
    SPDLOG_ERROR("inputTensor is expected to have 1, 2, or 3 elements, but it has {} elements.", n);
  }
  // Constants are packed without gaps: if only constant2 is defined, it becomes the first one
  // handed out.
  std::vector<kestrel::Tensor> constants;
  if (constant.defined()) constants.push_back(constant);
  if (constant2.defined()) constants.push_back(constant2);
  if (n + constants.size() != 3) {
    SPDLOG_ERROR("Total number of constant and nonconstant inputs is expected to be 3, but it is {}.",
                 n + constants.size());
  }
  // The flags mark which of the three positions are constants. They do not tie `constant` or
  // `constant2` to a position; those are simply dealt out in that order.
  const bool flags[3] = {is_const_first, is_const_second, is_const_third};
  const size_t flagCount = (flags[0] ? 1 : 0) + (flags[1] ? 1 : 0) + (flags[2] ? 1 : 0);
  if (constants.size() != flagCount) {
    SPDLOG_ERROR("Number of constant inputs is expected to be {}, but it is {}.", constants.size(), flagCount);
  }
  // A position whose source has run out stays undefined.
  std::array<kestrel::Tensor, 3> operands;
  size_t nextInput = 0;
  size_t nextConstant = 0;
  // Each position draws from one of two queues. With inputs A and B, one constant C and only
  // is_const_second set, the result is A, C, B.
  for (size_t k = 0; k < 3; ++k) {
    if (flags[k]) {
      if (nextConstant < constants.size()) operands[k] = constants[nextConstant++];
    } else if (nextInput < n) {
      operands[k] = inputs[nextInput++];
    }
  }
  return operands;
}

}  // namespace quenlark
