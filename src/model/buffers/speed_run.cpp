// A speed run: the variant's NPU program run once on whatever the device
// memory of its inputs holds. No input is converted, taken from the pool or
// written to the card, so the call measures the program alone; given
// buffers, it reads the outputs back into them in NPU layout.

#include <cstdint>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/posted_tasks.h"
#include "device/task.h"
#include "graph/buffer_allocation.h"
#include "model/buffers/raw_buffers.h"
#include "model/model_impl.h"
#include "model/request/request_scope.h"

namespace quenlark {

namespace {

// The request's value of each RMEM id of the bundle, by position: a single
// position of a single item for the counts a request sets, nothing for the
// rest.
std::vector<uint32_t> speedrunRmemValues(const kpx::Bundle& bundle) {
  std::vector<uint32_t> values;
  values.reserve(bundle.getRmemIds().size());
  for (const kpx::RmemId& id : bundle.getRmemIds()) {
    switch (id.type) {
      case kpx::RmemType::SequenceLength:
      case kpx::RmemType::CacheSize:
      case kpx::RmemType::BatchLen:
      case kpx::RmemType::BatchSeqLen: values.push_back(1); break;
      default: values.push_back(0); break;
    }
  }
  return values;
}

// One list per output, holding that output's single buffer cut to the size
// the card writes into it; the lists share one state, which the read of the
// last output settles. Model_ShapeMismatched, logged, for buffers that do
// not match the outputs; MemoryPool_BufNotFound for one the pool does not
// hold.
Result<std::vector<std::vector<TrackedBuffer>>> outputLists(const NPUOpDesc& desc, const std::vector<Buffer>& buffers,
                                                            const MemoryPool& pool) {
  std::vector<std::vector<TrackedBuffer>> lists;
  if (buffers.empty()) return lists;
  std::vector<std::vector<Buffer>> perOutput;
  perOutput.reserve(buffers.size());
  for (const Buffer& buffer : buffers) perOutput.push_back({buffer});
  Result<std::vector<std::vector<Buffer>>> fitted = rawbuffers::fitBuffers(desc, false, perOutput, {}, pool);
  if (!fitted) return fitted.status();
  const auto status = std::make_shared<BufferStatus>();
  lists.reserve(fitted->size());
  for (const std::vector<Buffer>& list : *fitted) lists.push_back({TrackedBuffer{list.front(), status}});
  return lists;
}

}  // namespace

StatusCode ModelImpl::runNPUModelTest(int32_t variant, const std::vector<Buffer>& outputBuffers) {
  RequestScope scope(placement_, requests_, rawbuffers::kBufferRequest);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    const Result<const ModelDesc*> modelDesc = rawbuffers::variantOf(description_, variant);
    if (!modelDesc) return modelDesc.status();
    if (!(*modelDesc)->isNpuOnly()) {
      SPDLOG_ERROR("inferSpeedrun is not supported for a model with CPU-offload.");
      return StatusCode::Model_DtypeMismatched;
    }
    const int32_t bundle = (*modelDesc)->getFirstSupportedOpDesc().bundleIndex;
    const NPUOpDesc& desc = indexTables_.operation(static_cast<size_t>(bundle));
    Result<std::vector<std::vector<TrackedBuffer>>> outputs =
        outputLists(desc, outputBuffers, placement_.getMemoryPool());
    if (!outputs) return outputs.status();

    Task task;
    task.requestId = scope.requestId();
    task.outputBuffers = std::move(*outputs);
    task.bundleIndex = bundle;
    task.lastBundleIndex = (*modelDesc)->getLastSupportedOpDesc().bundleIndex;
    task.partCount = 1;
    task.requestRmemValues = speedrunRmemValues(desc.getBundle());
    task.coreMode = static_cast<uint8_t>(description_.resolvedConfigs()[static_cast<size_t>(bundle)].coreMode);
    task.candidateCores = placement_.getBundleTargetCoreIds(bundle, description_);
    task.dmaSync = std::make_shared<DmaSyncManager>();
    {
      // Not shared yet; the lock only keeps the annotations honest.
      LockGuard lock(task.dmaSync->mutex);
      task.dmaSync->expectedParts = 1;
      task.dmaSync->completedParts = 0;
    }
    // The caller's output buffers are the Task's until it has ended.
    PostedTasks posted;
    TaskQueue<Task>* const queue = placement_.getTaskQueue();
    if (queue == nullptr || !posted.post(*queue, std::move(task))) return StatusCode::Model_NotLaunched;
    return posted.awaitAll(StatusCode::OK);
  });
}

}  // namespace quenlark
