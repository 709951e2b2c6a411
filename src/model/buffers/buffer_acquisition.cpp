// The model's NPU-layout buffers for users who prepare the data themselves:
// taken from the model's pool, sized by the variant's first (inputs) or
// last (outputs) NPU operation, and given back to it.

#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "graph/buffer_allocation.h"
#include "model/buffers/raw_buffers.h"
#include "model/model_impl.h"

namespace quenlark {

namespace {

// Inputs start from zero bytes: whatever the user leaves unwritten (the
// padding of the NPU layout, mostly) reaches the card as zero, not as what
// an earlier request left in a reused buffer.
void zeroFill(std::vector<std::vector<Buffer>>& lists) {
  for (std::vector<Buffer>& list : lists)
    for (Buffer& buffer : list)
      if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.size);
}

// The buffers of the variant's inputs (input true) or outputs, `count` per
// entry; empty, after the failure was logged, when they cannot be had.
// The pool has no memory before launch and after dispose.
std::vector<std::vector<Buffer>> acquire(const ModelDescription& description, const IndexTables& tables,
                                         MemoryPool& pool, int32_t variant, int32_t count,
                                         const std::vector<std::vector<int32_t>>& seqlens, bool input) {
  const Result<const ModelDesc*> desc = rawbuffers::variantOf(description, variant);
  if (!desc) return {};
  const NPUOpDesc& op =
      input ? rawbuffers::firstNpuOp(tables, **desc) : rawbuffers::lastNpuOp(tables, **desc);
  StatusCode status = StatusCode::OK;
  std::vector<std::vector<Buffer>> lists = acquireBufferss<Buffer>(pool, op, count, seqlens, input, status);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR("Failed to acquire the {} buffers of model variant {}: {}.", input ? "input" : "output", variant,
                 statusCodeToString(status));
    return {};
  }
  if (input) zeroFill(lists);
  return lists;
}

std::vector<Buffer> flatten(std::vector<std::vector<Buffer>>&& lists) {
  std::vector<Buffer> buffers;
  buffers.reserve(lists.size());
  for (std::vector<Buffer>& list : lists) buffers.push_back(list.front());
  return buffers;
}

}  // namespace

// The buffers are sized from the NPU operations as requests read them
// (IndexTables); each call holds the use lock shared, since the pool's
// memory is the launch's.

namespace {

// An acquisition's answer once it failed: no buffers.
template <typename List>
List none(StatusCode /*status*/) {
  return {};
}

}  // namespace

std::vector<Buffer> ModelImpl::acquireInputBuffer(int32_t variant, const std::vector<std::vector<int32_t>>& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        return flatten(acquire(description_, indexTables_, placement_.getMemoryPool(), variant, 1, seqlens, true));
      },
      none<std::vector<Buffer>>);
}

std::vector<Buffer> ModelImpl::acquireOutputBuffer(int32_t variant,
                                                   const std::vector<std::vector<int32_t>>& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        return flatten(acquire(description_, indexTables_, placement_.getMemoryPool(), variant, 1, seqlens, false));
      },
      none<std::vector<Buffer>>);
}

std::vector<std::vector<Buffer>> ModelImpl::acquireInputBuffers(int32_t variant, int32_t count,
                                                                const std::vector<std::vector<int32_t>>& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        return acquire(description_, indexTables_, placement_.getMemoryPool(), variant, count, seqlens, true);
      },
      none<std::vector<std::vector<Buffer>>>);
}

std::vector<std::vector<Buffer>> ModelImpl::acquireOutputBuffers(int32_t variant, int32_t count,
                                                                 const std::vector<std::vector<int32_t>>& seqlens) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(
      placement_,
      [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
        return acquire(description_, indexTables_, placement_.getMemoryPool(), variant, count, seqlens, false);
      },
      none<std::vector<std::vector<Buffer>>>);
}

// A buffer the pool does not hold (released already, or another model's)
// is logged by the pool and skipped: the pool's list form answers OK, and
// so does the release. A model never launched has no pool memory to take
// them back into.

StatusCode ModelImpl::releaseBuffer(std::vector<Buffer>& buffers) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    if (placement_.getAccelerator() == nullptr) return StatusCode::Model_NotLaunched;
    std::vector<std::vector<Buffer>> lists;
    lists.reserve(buffers.size());
    for (const Buffer& buffer : buffers) lists.push_back({buffer});
    const StatusCode status = placement_.getMemoryPool().freeHostMemory(lists);
    buffers.clear();
    return status;
  });
}

StatusCode ModelImpl::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) {
  RequestScope scope(placement_, rawbuffers::kBufferUse);
  return scope.run(placement_, [&]() ZK_REQUIRES_SHARED(placement_.useMutex()) {
    if (placement_.getAccelerator() == nullptr) return StatusCode::Model_NotLaunched;
    return placement_.getMemoryPool().freeHostMemory(buffers);
  });
}

}  // namespace quenlark
