/*
 * Works out how many bytes each input or output of an operation needs and gathers that many host
 * buffers from the pool, one inner list per descriptor. Sizes come from the descriptor and an
 * optional height, width, channel triple per index. The gathering code is one template for plain
 * buffers and for buffers paired with a completion status. It is all or nothing: on an error the
 * buffers gathered so far go back to the pool and the caller gets an empty result with the status
 * set.
 */
#include "graph/buffer_allocation.h"

#include <memory>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "reposition/npu_buffer_size.h"

namespace quenlark {

namespace {

template <typename B>
B makeEntry(Buffer buffer, const std::shared_ptr<BufferStatus>& shared) {
  // The branches return different types, so the choice has to be made at compile time. A null
  // `shared` gives the entry a status of its own.
  if constexpr (std::is_same_v<B, TrackedBuffer>)
    return TrackedBuffer{buffer, shared ? shared : std::make_shared<BufferStatus>()};
  else
    return buffer;
}

}  // namespace

Result<uint64_t> requestBufferBytes(const BufferDescriptor& desc, size_t index,
                                    const std::vector<std::vector<int32_t>>& seqlens) {
  int64_t sh = 1, sw = 1, sc = 1;
  // An empty list means 1, 1, 1 for every index; a list that is not empty must reach `index`, and
  // entries beyond the descriptors are never looked at.
  if (!seqlens.empty()) {
    if (index >= seqlens.size()) {
      SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc has {} entries, none for index {}.", seqlens.size(),
                   index);
      return StatusCode::Model_ShapeMismatched;
    }
    const std::vector<int32_t>& entry = seqlens[index];
    if (entry.size() != 3) {
      SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc[{}].size() != 3 (actual: {}).", index, entry.size());
      return StatusCode::Model_ShapeMismatched;
    }
    sh = entry[0];
    sw = entry[1];
    sc = entry[2];
  }
  uint64_t size = 0;
  if (!npuBufferBytes(desc, sh, sw, sc, size)) {
    SPDLOG_ERROR("Failed to acquire a Buffer - no NPU buffer for seqlens_hwc[{}] = ({}, {}, {}).", index, sh, sw, sc);
    return StatusCode::Model_ShapeMismatched;
  }
  return size;
}

// Wraps existing buffers, keeping the shape of the lists. Every buffer gets a separate status,
// already settled as kDone when `done` is set, so nothing has to settle it later.
std::vector<std::vector<TrackedBuffer>> makeTrackedBuffers(const std::vector<std::vector<Buffer>>& lists, bool done) {
  std::vector<std::vector<TrackedBuffer>> tracked;
  tracked.reserve(lists.size());
  for (const std::vector<Buffer>& list : lists) {
    std::vector<TrackedBuffer>& entry = tracked.emplace_back();
    entry.reserve(list.size());
    for (const Buffer& buffer : list) {
      auto status = std::make_shared<BufferStatus>();
      if (done) status->settle(BufferStatus::kDone);
      entry.push_back(TrackedBuffer{buffer, std::move(status)});
    }
  }
  return tracked;
}

// Returns `count` buffers for each descriptor of the chosen side. `seqlens` is indexed by position
// within that side, and the bundle must list its inputs or outputs in the descriptors' order. A
// count of 0 still checks every size and gives empty inner lists with OK.
template <typename B>
std::vector<std::vector<B>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& desc, int32_t count,
                                            const std::vector<std::vector<int32_t>>& seqlens, bool input,
                                            StatusCode& status) {
  const std::vector<BufferDescriptor>& descs = input ? desc.inputs : desc.outputs;
  const kpx::Bundle& bundle = desc.getBundle();
  std::vector<std::vector<B>> lists(descs.size());
  auto fail = [&](StatusCode code) {
    // The failure being reported is the one that matters; the pool logs any
    // buffer it did not know.
    (void)pool.freeHostMemory(lists);
    status = code;
    return std::vector<std::vector<B>>{};
  };
  if (count < 0) {
    SPDLOG_ERROR("Failed to acquire a Buffer - a count of {} buffers.", count);
    return fail(StatusCode::Model_ShapeMismatched);
  }
  for (size_t i = 0; i < descs.size(); ++i) {
    const Result<uint64_t> sized = requestBufferBytes(descs[i], i, seqlens);
    if (!sized) return fail(sized.status());
    const uint64_t bytes = *sized;
    const kpx::IOType ioType = input ? bundle.getInputs()[i].ioType : bundle.getOutputs()[i].ioType;
    std::vector<B>& list = lists[i];
    list.reserve(static_cast<size_t>(count));
    if (ioType == kpx::IOType::InNPU) {
      // The data stays in device memory; one status stands for all of it.
      const auto shared = std::is_same_v<B, TrackedBuffer> ? std::make_shared<BufferStatus>() : nullptr;
      // These entries carry the size but a null data pointer. With tracked buffers and a count of
      // 3, all three point at the same status, so settling one settles them all.
      for (int32_t n = 0; n < count; ++n) list.push_back(makeEntry<B>(Buffer{nullptr, bytes}, shared));
      continue;
    }
    for (int32_t n = 0; n < count; ++n) {
      void* data = nullptr;
      const StatusCode taken = pool.allocateHostMemory(&data, bytes);
      if (taken != StatusCode::OK) return fail(taken);
      // Each buffer enters `lists` before the next is requested, because `fail` returns only what
      // is listed there.
      list.push_back(makeEntry<B>(Buffer{static_cast<int8_t*>(data), bytes}, nullptr));
    }
  }
  status = StatusCode::OK;
  return lists;
}

std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& desc,
                                                 const std::vector<std::vector<int32_t>>& seqlens, bool input,
                                                 StatusCode& status) {
  return acquireBufferss<Buffer>(pool, desc, 1, seqlens, input, status);
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here; a further entry type needs its own line.
template std::vector<std::vector<Buffer>> acquireBufferss<Buffer>(MemoryPool&, const NPUOpDesc&, int32_t,
                                                                  const std::vector<std::vector<int32_t>>&, bool,
                                                                  StatusCode&);
template std::vector<std::vector<TrackedBuffer>> acquireBufferss<TrackedBuffer>(
    MemoryPool&, const NPUOpDesc&, int32_t, const std::vector<std::vector<int32_t>>&, bool, StatusCode&);

}  // namespace quenlark
