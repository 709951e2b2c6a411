// Inference on NPU-layout buffers: the caller's input buffers go to the
// cores as they are, and the outputs come back in NPU layout into the
// caller's buffers, or converted into float outputs in the user's layout.

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "graph/buffer_allocation.h"
#include "model/buffers/raw_buffers.h"
#include "model/model_impl.h"
#include "model/request/request_scope.h"
#include "model/request/request_tasks.h"
#include "model/request/user_views.h"
#include "reposition/buffer_tensor_conversion.h"

namespace quenlark {

namespace {

// What both calls know once the request is matched and sized.
struct BufferRequest {
  int32_t bundle = 0;
  const NPUOpDesc* desc = nullptr;
  InferInfo info;
};

// Steps shared by both calls: the variant the shapes select (variant 0 with
// its own shapes when none are given), which must run on the NPU alone,
// and the request's sizing.
Result<BufferRequest> prepare(const ModelDescription& description, const IndexTables& tables,
                              const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize, const char* call) {
  StatusCode status = StatusCode::OK;
  int32_t variantIndex = 0;
  if (!shapes.empty()) {
    variantIndex = description.checkInputShapesAndfindMatchingVariantIndex(shapes, MemoryFormat::HWC, status);
    if (variantIndex < 0) return status;
  }
  if (description.modelDescs().empty()) {
    SPDLOG_ERROR("The model has no variant to run.");
    return StatusCode::Model_InvalidVariantIdx;
  }
  const ModelDesc& variant = description.modelDescs()[static_cast<size_t>(variantIndex)];
  if (!variant.isNpuOnly()) {
    SPDLOG_ERROR("{} is not supported for a model with CPU-offload.", call);
    return StatusCode::Model_DtypeMismatched;
  }
  if (cacheSize > static_cast<uint32_t>(INT32_MAX)) {
    SPDLOG_ERROR("A cache size of {} is beyond what a request can hold.", cacheSize);
    return StatusCode::Model_ShapeMismatched;
  }
  BufferRequest request;
  request.bundle = variant.getOpDescs().front().bundleIndex;
  request.desc = &tables.operation(static_cast<size_t>(request.bundle));
  request.info = request.desc->acquireInferInfo(shapes.empty() ? variant.getInputShapes() : shapes,
                                                MemoryFormat::HWC, static_cast<int32_t>(cacheSize), status);
  if (status != StatusCode::OK) return status;
  return request;
}

}  // namespace

StatusCode ModelImpl::inferBuffer(const std::vector<std::vector<Buffer>>& inputs,
                                  std::vector<std::vector<Buffer>>& outputs,
                                  const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  RequestScope scope(placement_, requests_, rawbuffers::kBufferRequest);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    Result<BufferRequest> request = prepare(description_, indexTables_, shapes, cacheSize, "inferBuffer");
    if (!request) return request.status();
    const NPUOpDesc& desc = *request->desc;
    const MemoryPool& pool = placement_.getMemoryPool();
    Result<std::vector<std::vector<Buffer>>> in =
        rawbuffers::fitBuffers(desc, true, inputs, request->info.inputSeqlensHwc, pool);
    if (!in) return in.status();
    Result<std::vector<std::vector<Buffer>>> out =
        rawbuffers::fitBuffers(desc, false, outputs, request->info.outputSeqlensHwc, pool);
    if (!out) return out.status();
    if (!out->empty() && !in->empty() && out->front().size() != in->front().size()) {
      SPDLOG_ERROR("{} output buffer(s) per output for {} batch item(s) of input.", out->front().size(),
                   in->front().size());
      return StatusCode::Model_ShapeMismatched;
    }

    // The inputs are ready; the outputs are the cores' to fill.
    const std::vector<std::vector<TrackedBuffer>> trackedInputs = makeTrackedBuffers(*in, true);
    const std::vector<std::vector<TrackedBuffer>> trackedOutputs = makeTrackedBuffers(*out, false);
    // Every Task is waited for, the failing ones too, however the call ends:
    // none may touch the caller's buffers once it has returned.
    PostedTasks posted;
    const StatusCode status =
        requests_.enqueueNPUTasks(placement_, trackedInputs, trackedOutputs, request->bundle, &request->info,
                                  RoadStep{}, scope.requestId(), posted);
    return posted.awaitAll(status);
  });
}

namespace {

// The float forms' common body once the user outputs are sized and
// viewed: the output buffers from the pool, the request run on the
// caller's inputs, each output converted as soon as it is back.
StatusCode runToFloat(RequestPath& requests, LaunchPlacement& placement, BufferRequest& request,
                      const std::vector<std::vector<Buffer>>& inputs, std::vector<kestrel::Tensor>& views,
                      int32_t batch, uint64_t requestId) ZK_REQUIRES_SHARED(placement.useMutex()) {
  const NPUOpDesc& desc = *request.desc;
  const InferInfo& info = request.info;
  MemoryPool& pool = placement.getMemoryPool();
  StatusCode status = StatusCode::OK;
  // Whatever ends the request from here, its Tasks end first and the pool
  // takes the output buffers back (RequestTasks); the inputs are the
  // caller's, ready from the start.
  RequestTasks tasks(pool);
  tasks.outputs = acquireBufferss<TrackedBuffer>(pool, desc, batch, info.outputSeqlensHwc, false, status);
  if (status != StatusCode::OK) return status;

  const std::vector<std::vector<TrackedBuffer>> trackedInputs = makeTrackedBuffers(inputs, true);
  status = requests.enqueueNPUTasks(placement, trackedInputs, tasks.outputs, request.bundle, &request.info,
                                    RoadStep{}, requestId, tasks.posted);
  const kpx::Bundle& bundle = desc.getBundle();
  static const std::string kUnnamed;
  for (int32_t b = 0; status == StatusCode::OK && b < batch; ++b) {
    for (size_t o = 0; o < views.size(); ++o) {
      // Its data stays on the card; nothing comes back to convert.
      if (bundle.getOutputs()[o].ioType == kpx::IOType::InNPU) continue;
      const std::string& name = o < desc.outputNames.size() ? desc.outputNames[o] : kUnnamed;
      status = bufferToTensor(views[o], tasks.outputs[o][static_cast<size_t>(b)], name, desc.outputs[o],
                              MemoryFormat::HWC, b, info.outputSeqlensHwc[o]);
      if (status != StatusCode::OK) break;
    }
  }
  return tasks.finish(status);
}

// What both float forms do around the sizing of their outputs, which
// acquireOutputs(desc, views, batch, info) does for the container kind.
template <typename AcquireOutputs>
StatusCode inferToFloat(const ModelDescription& description, const IndexTables& tables, RequestPath& requests,
                        LaunchPlacement& placement, const std::vector<std::vector<Buffer>>& inputs,
                        const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize, uint64_t requestId,
                        AcquireOutputs acquireOutputs) ZK_REQUIRES_SHARED(placement.useMutex()) {
  Result<BufferRequest> request = prepare(description, tables, shapes, cacheSize, "inferBufferToFloat");
  if (!request) return request.status();
  Result<std::vector<std::vector<Buffer>>> in =
      rawbuffers::fitBuffers(*request->desc, true, inputs, request->info.inputSeqlensHwc, placement.getMemoryPool());
  if (!in) return in.status();
  // The batch is the number of buffers of each input.
  const size_t items = in->front().size();
  if (items == 0 || items > static_cast<size_t>(INT32_MAX)) {
    SPDLOG_ERROR("{} buffers per input: a request needs 1 to {} batch items.", items, INT32_MAX);
    return StatusCode::Model_ShapeMismatched;
  }
  const auto batch = static_cast<int32_t>(items);
  // The inputs are in the NPU's layout; the outputs come back in the
  // user's, whose shape a buffer that takes no user data may declare of any
  // size: refused before they are made.
  const StatusCode layouts = request->desc->checkUserLayouts(false, true);
  if (layouts != StatusCode::OK) return layouts;
  std::vector<kestrel::Tensor> views;
  const StatusCode sized = acquireOutputs(*request->desc, views, batch, request->info);
  if (sized != StatusCode::OK) return sized;
  return runToFloat(requests, placement, *request, *in, views, batch, requestId);
}

}  // namespace

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<std::vector<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  RequestScope scope(placement_, requests_, rawbuffers::kBufferRequest);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return inferToFloat(
        description_, indexTables_, requests_, placement_, inputs, shapes, cacheSize, scope.requestId(),
        [&](const NPUOpDesc& desc, std::vector<kestrel::Tensor>& views, int32_t batch, const InferInfo& info) {
          return acquireUserOutputs(desc, outputs, views, batch, MemoryFormat::HWC, info.outputSeqlensHwc);
        });
  });
}

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<NDArray<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  RequestScope scope(placement_, requests_, rawbuffers::kBufferRequest);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    return inferToFloat(
        description_, indexTables_, requests_, placement_, inputs, shapes, cacheSize, scope.requestId(),
        [&](const NPUOpDesc& desc, std::vector<kestrel::Tensor>& views, int32_t batch, const InferInfo& info) {
          // A single item's arrays have no batch dimension.
          return acquireUserOutputs(desc, outputs, views, batch, batch > 1, MemoryFormat::HWC, info.outputSeqlensHwc);
        });
  });
}

}  // namespace quenlark
