// Asynchronous requests on the model's side: the pipeline made at launch
// and stopped at dispose, the checks a request passes before its job is
// queued, and the model's answers to the pipeline's workers.

#include "model/async/async_inference.h"

#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "async/pipeline/async_pipeline.h"
#include "model/request/data_type_check.h"
#include "model/request/request_scope.h"
#include "model/request/user_views.h"

namespace quenlark {

namespace {

// An empty Future with the reason.
template <typename R>
Future<R> refused(StatusCode reason, StatusCode& status) {
  status = reason;
  return Future<R>();
}

// The element types the request hands over and asks back must be ones the
// operation takes and gives, as for a synchronous request: an int8 result
// is the NPU's own bytes, which only an int8 output has.
template <typename R>
StatusCode checkElementTypes(const NPUOpDesc& desc, const std::vector<kestrel::Tensor>& inputs) {
  if (const StatusCode types = checkInputTypes(desc, inputs); types != StatusCode::OK) return types;
  if constexpr (std::is_same_v<R, int8_t>) {
    for (const BufferDescriptor& output : desc.outputs) {
      if (output.npuDataType != kpx::DataType::Int8) {
        SPDLOG_ERROR("Int8 Output is not supported for a model with non-Int8 NPU DataType.");
        return StatusCode::Model_DtypeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

constexpr RequestKind kHandOver{"inferAsync", true, "the hand-over of an asynchronous request"};

// A variant with host layers takes float HWC data only, as on the
// synchronous road: its host layers compute in float32 on the user's
// layout.
template <typename In>
StatusCode checkLayerGraphRequest(MemoryFormat format) {
  if constexpr (!std::is_same_v<In, float>) {
    SPDLOG_ERROR("{} inference is not supported for a model with CPU-offload.",
                 std::is_same_v<In, int8_t> ? "Int8" : "Uint8");
    return StatusCode::Model_DtypeMismatched;
  }
  if (format == MemoryFormat::CHW) {
    SPDLOG_ERROR("CHW parameter is not expected for a model with CPU-offload.");
    return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

}  // namespace

AsyncInference::AsyncInference(const ModelDescription& description, const IndexTables& tables,
                               LaunchPlacement& placement, RequestPath& requests, const LayerGraphWalk& walk)
    : description_(description), tables_(tables), placement_(placement), requests_(requests), walk_(walk) {}

AsyncInference::~AsyncInference() = default;

StatusCode AsyncInference::createAsyncPipeline(const LaunchPlacement& placement) {
  Result<std::unique_ptr<AsyncPipeline>> made = AsyncPipeline::create(*this);
  if (!made) return made.status();
  // The last launch's pipeline was stopped by its dispose; its Futures keep
  // its job manager.
  asyncPipeline_ = std::move(made).value();
  asyncPipeline_->setQueueCapacity(placement.targetCoreIds(description_).size());
  return StatusCode::OK;
}

void AsyncInference::stopAsyncPipeline(const LaunchPlacement& /*placement*/) {
  if (asyncPipeline_ != nullptr) asyncPipeline_->stop();
}

template <typename R, typename In>
Future<R> AsyncInference::inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                                     StatusCode& status) {
  RequestScope handOver(placement_, kHandOver);
  const auto refuse = [&](StatusCode reason) { return refused<R>(reason, status); };
  return handOver.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        if (asyncPipeline_ == nullptr) {
          SPDLOG_ERROR(
              "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
              "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline "
              "is set to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named "
              "`config`, call `config.setAsyncPipelineEnabled(true)`, and create the model using "
              "`Model::create(kpx_path, config, sc)`.");
          return refuse(StatusCode::Model_AsyncPipelineNotAlive);
        }
        // Every request that gets this far uses up a number, also one
        // refused below.
        const uint64_t requestId = requests_.nextRequestId();
        std::vector<std::vector<int64_t>> shapes;
        shapes.reserve(inputs.size());
        for (const NDArray<In>& input : inputs) shapes.push_back(input.shape());
        StatusCode matched = StatusCode::OK;
        const int32_t variantIndex = description_.checkInputShapesAndfindMatchingVariantIndex(shapes, format, matched);
        if (variantIndex < 0) return refuse(matched);
        const ModelDesc& variant = description_.modelDescs()[static_cast<size_t>(variantIndex)];
        const bool layerGraph = !variant.isNpuOnly();
        if (layerGraph) {
          // What the synchronous road refuses of such a variant.
          const StatusCode accepted = checkLayerGraphRequest<In>(format);
          if (accepted != StatusCode::OK) return refuse(accepted);
        }
        // Only the first input decides; the matcher has made the others agree.
        if (shapes.front().size() == 4 && shapes.front().front() != 1) {
          SPDLOG_ERROR("Batched inference is not supported for inferAsync");
          return refuse(StatusCode::NotImplemented);
        }

        AsyncRequest<In> request;
        request.requestId = requestId;
        request.memoryFormat = format;
        Result<std::vector<kestrel::Tensor>> views = buildInputTensorViews(variant, inputs);
        if (!views) return refuse(views.status());
        if (layerGraph) {
          request.variantIndex = variantIndex;
        } else {
          request.opIndex = variant.getFirstSupportedOpDesc().bundleIndex;
          const NPUOpDesc& desc = *npuOpDesc(request.opIndex);
          const StatusCode types = checkElementTypes<R>(desc, *views);
          if (types != StatusCode::OK) return refuse(types);
          // Known before the job is queued and its outputs are made, whose
          // user shape a buffer that takes no user data may declare of any
          // size.
          const StatusCode layouts = desc.checkUserLayouts(true, true);
          if (layouts != StatusCode::OK) return refuse(layouts);
        }
        request.inputs = std::move(views).value();
        request.arrays = inputs;

        Result<Future<R>> future = asyncPipeline_->template inferAsync<R, In>(std::move(request));
        if (!future) return refuse(future.status());
        status = StatusCode::OK;
        return std::move(future).value();
      },
      refuse);
}

// The workers' calls below read what the launch made without the use lock,
// which the dispose that ends them holds while it waits for them (see the
// header).

const NPUOpDesc* AsyncInference::npuOpDesc(int32_t opIndex) const {
  const std::span<const NPUOpDesc> descs = tables_.operations();
  if (opIndex < 0 || static_cast<size_t>(opIndex) >= descs.size()) return nullptr;
  return &descs[static_cast<size_t>(opIndex)];
}

MemoryPool& AsyncInference::memoryPool() { return placement_.getMemoryPool(); }

StatusCode AsyncInference::postNPUTasks(const Job& job, PostedTasks& done) {
  // Cut and routed as a synchronous request of one item on the operation's
  // bundle: its own core mode and cores, the request's sizing in every Task.
  return requests_.enqueueNPUTasks(placement_, job.inputBuffers, job.outputBuffers, job.opIndex,
                                   job.inferInfo.get(), RoadStep{}, job.requestId, done);
}

StatusCode AsyncInference::runLayerGraph(const Job& job, std::vector<kestrel::Tensor>& outputs) {
  // The synchronous road's own walk, on this worker: the request's NPU
  // layers wait here for their Tasks, its host layers run here. The walk
  // wants the use lock that requests hold; the worker runs without it
  // under the guarantee the header gives (dispose joins the workers while
  // it holds the lock, before it changes anything the walk reads).
  StatusCode status = StatusCode::OK;
  std::vector<kestrel::Tensor> results =
      walk_.run(placement_, job.tensors, 0, {}, job.variantIndex, job.requestId, status);
  if (status != StatusCode::OK) return status;
  outputs = std::move(results);
  return StatusCode::OK;
}

template Future<float> AsyncInference::inferAsync<float, float>(const std::vector<NDArray<float>>&, MemoryFormat,
                                                                StatusCode&);
template Future<int8_t> AsyncInference::inferAsync<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&,
                                                                   MemoryFormat, StatusCode&);
template Future<float> AsyncInference::inferAsync<float, int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                                 StatusCode&);
template Future<float> AsyncInference::inferAsync<float, uint8_t>(const std::vector<NDArray<uint8_t>>&,
                                                                  MemoryFormat, StatusCode&);

}  // namespace quenlark
