/*
 * Helpers that work out the size, offset and source bytes of a request's transfers, with failures
 * logged or returned as a status. A buffer may be cut into equal parts, with sliceIndex naming the
 * slice a part stands for and partSource finding its bytes.
 */
#include "exec/detail/transfer_layout.h"

#include <cstring>
#include <new>
#include <optional>

#include <spdlog/spdlog.h>

#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "graph/request_parts.h"
#include "reposition/npu_buffer_size.h"

namespace quenlark {

int32_t sliceIndex(const kpx::Bundle& bundle, int32_t partCount, int32_t part) {
  // Backward runs count from the end: of 4 parts, part 0 is slice 3.
  return isBackward(bundle.getInferenceScenario()) ? partCount - 1 - part : part;
}

Result<uint64_t> mappedBytes(const BufferDescriptor& desc, const std::vector<int32_t>& seqlens) {
  uint64_t bytes = 0;
  // The length test comes first, since the three counts are read by index.
  if (seqlens.size() < 3 || !npuBufferBytes(desc, seqlens[0], seqlens[1], seqlens[2], bytes)) {
    SPDLOG_ERROR("The request's counts give a mapped buffer no size.");
    return StatusCode::InternalError;
  }
  return bytes;
}

Result<uint64_t> activationOffsetOf(const ActivationLayout& activations, int32_t bundle, int32_t slot, bool input) {
  const std::optional<uint64_t> offset = activations.findActivationOffset(bundle, slot, input);
  if (!offset) {
    SPDLOG_ERROR("Bundle {} has no {} activation offset for slot {}.", bundle, input ? "input" : "output", slot);
    return StatusCode::InternalError;
  }
  return *offset;
}

Result<PartSource> partSource(Driver& driver, const void* buffer, uint64_t size, int32_t partCount, int32_t slice,
                              bool inPlace, std::unique_ptr<StagingBuffer>& staging) {
  PartSource source;
  source.length = size / static_cast<uint64_t>(partCount);
  const uint8_t* part = static_cast<const uint8_t*>(buffer) + source.length * static_cast<uint64_t>(slice);
  // Slice 0 starts at the buffer's own address, so it needs no copy even when not in place.
  if (inPlace || slice == 0) {
    source.data = part;
    return source;
  }
  // The caller owns the staging buffer and must keep it as long as it uses source.data, which
  // points into it.
  staging = std::make_unique<StagingBuffer>(driver);
  if (const StatusCode status = staging->allocate(source.length); status != StatusCode::OK) return status;
  std::memcpy(staging->data(), part, source.length);
  source.data = staging->data();
  return source;
}

StatusCode convertRequestData(const std::function<StatusCode()>& conversion) {
  try {
    // Only a failed allocation becomes a status; other exceptions pass through.
    return conversion();
  } catch (const std::bad_alloc&) {
    SPDLOG_ERROR("Out of memory while converting the request's data on the direct road.");
    return StatusCode::BadAlloc;
  }
}

}  // namespace quenlark
