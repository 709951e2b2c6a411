// The synchronous inference bodies: one request of host arrays or raw
// pointers, matched to a model variant, sized, run and written into the
// caller's outputs.

#include "model/request/host_requests.h"

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "async/future.h"
#include "graph/tensor_utils.h"
#include "model/request/data_type_check.h"
#include "model/request/request_scope.h"
#include "model/request/user_views.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// Name for the refusal message of a CPU-offload variant, used only when In is not float. With the
// pairs instantiated below, whatever is not int8_t is then uint8_t; a new input type needs its own
// branch.
template <typename In>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<In, int8_t>) return "Int8";
  return "Uint8";
}

// Only a shape of exactly four dimensions carries a batch: [8, 224, 224, 3] gives 8, while [224,
// 224, 3] gives 1. The request path applies the same rule to tensors, and the two must agree.
int64_t batchOf(const std::vector<int64_t>& shape) { return shape.size() == 4 ? shape.front() : 1; }

// What every body shares once the model is known to be launched: variant,
// views, sizing, outputs, the run on the request path or the walk of the
// variant's layer graph. makeViews(variant),
// makeOutputs(desc, views, batch, keepBatch, info) and takeResults(tensors)
// (the walk's float32 outputs into the caller's) stand for the container
// kind of the body.
template <typename In, typename Out, typename MakeViews, typename MakeOutputs, typename TakeResults>
StatusCode runRequest(const ModelDescription& description, const IndexTables& tables, RequestPath& requests,
                      const LayerGraphWalk& walk,
                      LaunchPlacement& placement, const std::vector<std::vector<int64_t>>& shapes,
                      MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& params,
                      uint64_t requestId, MakeViews makeViews, MakeOutputs makeOutputs, TakeResults takeResults)
    ZK_REQUIRES_SHARED(placement.useMutex()) {
  // A negative index comes with the status already set by the matching, so it is passed on as it
  // is.
  StatusCode status = StatusCode::OK;
  const int32_t variantIndex = description.checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variantIndex < 0) return status;
  const ModelDesc& variant = description.modelDescs()[static_cast<size_t>(variantIndex)];

  // These refusals depend only on the types and the format, so they come before any view is built.
  if (!variant.isNpuOnly()) {
    if constexpr (!std::is_same_v<In, float>) {
      SPDLOG_ERROR("{} inference is not supported for a model with CPU-offload.", typeName<In>());
      return StatusCode::Model_DtypeMismatched;
    }
    if (format == MemoryFormat::CHW) {
      SPDLOG_ERROR("CHW parameter is not expected for a model with CPU-offload.");
      return StatusCode::Model_ShapeMismatched;
    }
  }
  // The list has a first shape here, because the matching refuses an empty one, and all inputs
  // share its batch.
  const int64_t batch = batchOf(shapes.front());
  Result<std::vector<kestrel::Tensor>> views = makeViews(variant);
  if (!views) return views.status();

  if (!variant.isNpuOnly()) {
    // This refuses a batch of 0 as well as batches above 1.
    if (batch != 1) {
      SPDLOG_ERROR("Batched inference is not implemented yet for CPU-offload");
      return StatusCode::NotImplemented;
    }
    // The walk yields float32 tensors, so it is compiled for float in and float out only. Among
    // the instantiated pairs no other gets this far with a mixed variant: integer inputs have
    // returned above, and float input is paired with float output alone. A new pair such as float
    // to int8_t would fall through to the single-operation road below.
    if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
      // Tested before the narrowing cast: 2147483648 does not fit in int32_t and would turn
      // negative.
      if (cacheSize > static_cast<uint32_t>(INT32_MAX)) {
        SPDLOG_ERROR("A cache size of {} is beyond what a request can hold.", cacheSize);
        return StatusCode::Model_ShapeMismatched;
      }
      // The batch parameters go to the walk alone; the single-operation road below does not read
      // them. No format is passed either, since CHW was refused above.
      std::vector<kestrel::Tensor> results =
          walk.run(placement, *views, static_cast<int32_t>(cacheSize), params, variantIndex, requestId, status);
      if (status != StatusCode::OK) return status;
      // The event scope lives until the return expression has been evaluated, so it covers the
      // copying or moving in takeResults.
      qcommon::TSEventScope build(&qcommon::globalEventTracer, "", "build user output");
      return takeResults(results);
    }
  }

  // An NPU-only variant runs as one operation, whose bundle index selects the entry in the tables
  // and later the Tasks' programs.
  const int32_t bundle = variant.getFirstSupportedOpDesc().bundleIndex;
  const NPUOpDesc& desc = tables.operation(static_cast<size_t>(bundle));
  // Int8 results are given only if every output is Int8 on the NPU; a single output of another
  // type refuses the whole request, before it is sized.
  if constexpr (std::is_same_v<Out, int8_t>) {
    for (const BufferDescriptor& output : desc.outputs) {
      if (output.npuDataType != kpx::DataType::Int8) {
        SPDLOG_ERROR("Int8 Output is not supported for a model with non-Int8 NPU DataType.");
        return StatusCode::Model_DtypeMismatched;
      }
    }
  }
  if (cacheSize > static_cast<uint32_t>(INT32_MAX)) {
    SPDLOG_ERROR("A cache size of {} is beyond what a request can hold.", cacheSize);
    return StatusCode::Model_ShapeMismatched;
  }
  // The sizing is derived from the input views and must precede the outputs, because makeOutputs
  // takes each output's shape from the counts in info.
  InferInfo info = desc.acquireInferInfo(*views, format, static_cast<int32_t>(cacheSize), status);
  if (status != StatusCode::OK) return status;
  // The batch is narrowed to int32_t for makeOutputs. Only the upper bound needs a test, as the
  // matching has already refused negative dimensions.
  if (batch > INT32_MAX) {
    SPDLOG_ERROR("A batch of {} items is more than one request can hold.", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  // Before the outputs are made: a buffer that takes no user data may
  // declare a user shape of any size.
  status = checkUserData(desc, *views);
  if (status != StatusCode::OK) return status;
  std::vector<kestrel::Tensor> outputViews;
  // Whether the caller gave four dimensions is passed separately, because [1, H, W, C] and [H, W,
  // C] both have a batch of 1 and could not be told apart by it.
  status = makeOutputs(desc, outputViews, static_cast<int32_t>(batch), shapes.front().size() == 4, info);
  if (status != StatusCode::OK) return status;
  // The results reach the caller through outputViews, so takeResults is not called on this road.
  // The Tasks hold a pointer to the local info, which is why runNPUOp must not return before they
  // have ended.
  return requests.runNPUOp(placement, *views, outputViews, bundle, format, &info, RoadStep{}, requestId);
}

// Shared by both forms of infer below, so array and pointer requests open their scopes with the
// same kind.
constexpr RequestKind kInference{"infer", true, "inference"};

}  // namespace

// Returns the index of the first variant, in the order of modelDescs_, that accepts the shapes, or
// -1. The status starts as a mismatch, so each early return carries it, and only a match replaces
// it with OK. Later variants that would also fit are not looked at, so their order decides.
int32_t ModelDescription::checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                                      MemoryFormat format, StatusCode& status) const {
  status = StatusCode::Model_ShapeMismatched;
  if (shapes.empty()) {
    SPDLOG_ERROR("Input shape {} (empty input shape) is invalid.", shapesToString(shapes));
    return -1;
  }
  const int64_t batch = batchOf(shapes.front());
  for (size_t i = 1; i < shapes.size(); ++i) {
    // An input without a batch dimension counts as 1: [2, H, W, C] beside [H, W, C] compares 2
    // with 1 and is refused, while [1, H, W, C] beside [H, W, C] passes this test.
    if (batchOf(shapes[i]) != batch) {
      SPDLOG_ERROR("Batch size is not the same for {}th input tensor.", i);
      return -1;
    }
  }
  // A negative dimension anywhere, the batch included, names no memory the
  // views could cover.
  for (const std::vector<int64_t>& shape : shapes) {
    for (const int64_t dim : shape) {
      if (dim < 0) {
        SPDLOG_ERROR("Input shape {} is invalid.", shapesToString(shapes));
        return -1;
      }
    }
  }
  for (size_t v = 0; v < modelDescs_.size(); ++v) {
    if (modelDescs_[v].doesInputShapeMatch(shapes, format)) {
      status = StatusCode::OK;
      return static_cast<int32_t>(v);
    }
  }
  SPDLOG_ERROR("Input shape {} is invalid.", shapesToString(shapes));
  return -1;
}

// The form for arrays, which carry their own shapes. It supplies runRequest with three callbacks
// that know the container: one views the inputs, one prepares the outputs and their views, and one
// takes over the tensors of a graph walk.
template <typename In, typename Out>
StatusCode ModelImpl::infer(const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                            MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& params) {
  RequestScope request(placement_, requests_, kInference);
  // The body is annotated as needing the model's use lock held shared, as runRequest is, so work
  // that touches the launched model belongs inside this call.
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    std::vector<std::vector<int64_t>> shapes;
    shapes.reserve(inputs.size());
    for (const NDArray<In>& input : inputs) shapes.push_back(input.shape());
    return runRequest<In, Out>(
        description(), indexTables_, requests_, graphWalk_, placement_, shapes, format, cacheSize, params,
        request.requestId(),
        [&](const ModelDesc& variant) { return buildInputTensorViews(variant, inputs); },
        [&](const NPUOpDesc& desc, std::vector<kestrel::Tensor>& views, int32_t batch, bool keepBatch,
            const InferInfo& info) {
          return acquireUserOutputs(desc, outputs, views, batch, keepBatch, format, info.outputSeqlensHwc);
        },
        [&](auto& results) {
          // The list takes the number of results, so surplus arrays of the caller are dropped.
          // Each tensor is handed over by std::move and not read afterwards.
          outputs.resize(results.size());
          for (size_t i = 0; i < results.size(); ++i) outputs[i] = moveToNDArray<Out>(std::move(results[i]));
          return StatusCode::OK;
        });
  });
}

// The form for raw pointers, which carry no extents: the caller's shapes serve both the variant
// matching and the input views, and must describe the memory behind each pointer.
template <typename In, typename Out>
StatusCode ModelImpl::infer(const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                            const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize,
                            const std::vector<BatchParam>& params) {
  RequestScope request(placement_, requests_, kInference);
  return request.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return runRequest<In, Out>(
        description(), indexTables_, requests_, graphWalk_, placement_, shapes, format, cacheSize, params,
        request.requestId(),
        [&](const ModelDesc& variant) { return buildInputTensorViews(variant, inputs, shapes); },
        [&](const NPUOpDesc& desc, std::vector<kestrel::Tensor>& views, int32_t batch, bool /*keepBatch*/,
            const InferInfo& info) {
          return acquireUserOutputs(desc, outputs, views, batch, format, info.outputSeqlensHwc);
        },
        [&](auto& results) {
          outputs.resize(results.size());
          // Only float lists come this way (runRequest); the others never call.
          if constexpr (std::is_same_v<Out, float>) {
            for (size_t i = 0; i < results.size(); ++i) {
              // The first failing copy ends the request; lists before it are already filled, and
              // those after it keep what they held after the resize.
              if (const StatusCode copied = tensorToVector(results[i], outputs[i]); copied != StatusCode::OK)
                return copied;
            }
          }
          return StatusCode::OK;
        });
  });
}

// These definitions answer the extern declarations in the header. Template bodies are visible only
// here, so a new type pair needs a line in both places, or its callers will not link.
template StatusCode ModelImpl::infer<float, float>(const std::vector<NDArray<float>>&, std::vector<NDArray<float>>&,
                                                   MemoryFormat, uint32_t, const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&,
                                                     std::vector<NDArray<int8_t>>&, MemoryFormat, uint32_t,
                                                     const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<int8_t, float>(const std::vector<NDArray<int8_t>>&,
                                                    std::vector<NDArray<float>>&, MemoryFormat, uint32_t,
                                                    const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<uint8_t, float>(const std::vector<NDArray<uint8_t>>&,
                                                     std::vector<NDArray<float>>&, MemoryFormat, uint32_t,
                                                     const std::vector<BatchParam>&);
// The pointer forms use the same type arguments as the array forms above; the parameter list alone
// selects which overload is instantiated.
template StatusCode ModelImpl::infer<float, float>(const std::vector<float*>&, std::vector<std::vector<float>>&,
                                                   const std::vector<std::vector<int64_t>>&, MemoryFormat, uint32_t,
                                                   const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<int8_t, int8_t>(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                                     const std::vector<std::vector<int64_t>>&, MemoryFormat, uint32_t,
                                                     const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<int8_t, float>(const std::vector<int8_t*>&, std::vector<std::vector<float>>&,
                                                    const std::vector<std::vector<int64_t>>&, MemoryFormat, uint32_t,
                                                    const std::vector<BatchParam>&);
template StatusCode ModelImpl::infer<uint8_t, float>(const std::vector<uint8_t*>&, std::vector<std::vector<float>>&,
                                                     const std::vector<std::vector<int64_t>>&, MemoryFormat, uint32_t,
                                                     const std::vector<BatchParam>&);

}  // namespace quenlark
