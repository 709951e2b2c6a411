/*
 * Converts user data to NPU buffer layout and back, choosing a reposition routine by data type.
 * The raw-pointer overloads call the routine directly, while the tensor overloads go through
 * convertInputItem or convertOutputItem, which handle one batch item against one buffer. Both rely
 * on placeItem to prove that the item and the buffer are large enough before a raw pointer reaches
 * a routine. The shared state is the buffer's status: input conversion settles it after writing,
 * and output conversion waits on it before reading.
 */
#include "reposition/buffer_tensor_conversion.h"

#include <spdlog/spdlog.h>

#include "reposition/detail/checked_math.h"
#include "reposition/detail/reposition_geometry.h"
#include "reposition/npu_buffer_size.h"

namespace quenlark {

namespace {

using kestrel::ScalarType;
using Routine = StatusCode (*)(void*, const void*, const BufferDescriptor&, MemoryFormat, SeqlensHwc);

// Null marks an unsupported type, leaving the caller to log it together with the tensor's name.
Routine inputRoutine(ScalarType type) {
  switch (type) {
    case ScalarType::kU8:
      return repositionUintInput;
    case ScalarType::kI8:
      return repositionInt8Input;
    case ScalarType::kF32:
      return repositionFloatInput;
    default:
      return nullptr;
  }
}

// acceptUint8 separates the two callers: bufferToTensor passes true, buffersToTensor passes false,
// so a uint8 destination is refused there just like an unknown type.
Routine outputRoutine(ScalarType type, bool acceptUint8) {
  switch (type) {
    case ScalarType::kU8:
      return acceptUint8 ? repositionUintOutput : nullptr;
    case ScalarType::kI8:
      return repositionInt8Output;
    case ScalarType::kF32:
      return repositionFloatOutput;
    default:
      return nullptr;
  }
}

// The byte offset of batch item batchIndex in the tensor, once the tensor is
// known to hold that item and the buffer the NPU layout of one item.
StatusCode placeItem(const kestrel::Tensor& tensor, const Buffer& buffer, const std::string& name,
                     const BufferDescriptor& desc, SeqlensHwc seqlens, int32_t batchIndex, int64_t& byteOffset) {
  detail::ReposGeometry g;
  // HWC is passed whatever order the caller uses, because only the counts total and npuCount are
  // read from g here; the routine later receives the real format.
  StatusCode status = detail::makeReposGeometry(desc, MemoryFormat::HWC, seqlens, g);
  if (status != StatusCode::OK) return status;
  int64_t end = 0, npuBytes = 0;
  // The index is widened before adding 1, so the largest int32_t cannot overflow. The item is
  // found by element count alone: the tensor's shape is not compared with the descriptor's.
  if (batchIndex < 0 || !detail::mulChecked(int64_t{batchIndex} + 1, g.total, end) || end > tensor.numel()) {
    SPDLOG_ERROR("\"{}\": a tensor of {} elements has no batch item {} of {} elements.", name, tensor.numel(),
                 batchIndex, g.total);
    return StatusCode::Model_ShapeMismatched;
  }
  // The product is checked first because the size comparison reads npuBytes, which means something
  // only when the multiplication fits.
  if (!detail::mulChecked(g.npuCount, npuElementBytes(desc.npuDataType), npuBytes) || buffer.data == nullptr ||
      buffer.size < static_cast<uint64_t>(npuBytes)) {
    SPDLOG_ERROR("\"{}\": the NPU buffer of {} bytes{} cannot hold the {} bytes of its layout.", name, buffer.size,
                 buffer.data == nullptr ? " without storage" : "", npuBytes);
    return StatusCode::Model_ShapeMismatched;
  }
  // end is one past the item, so its start is end - total. With 224 x 224 x 3 = 150528 elements
  // per item, batchIndex 2 gives end 451584 and start 301056, which is byte 1204224 for float32.
  byteOffset = (end - g.total) * tensor.itemsize();
  return StatusCode::OK;
}

// One item of a contiguous tensor into its buffer, which then turns done.
StatusCode convertInputItem(TrackedBuffer& dst, const kestrel::Tensor& src, const std::string& name,
                            const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex,
                            SeqlensHwc seqlens) {
  const Routine routine = inputRoutine(src.dtype());
  if (routine == nullptr) {
    SPDLOG_ERROR("\"{}\": unexpected dtype, {}", name, static_cast<int>(src.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  int64_t offset = 0;
  StatusCode status = placeItem(src, dst.buffer, name, desc, seqlens, batchIndex, offset);
  if (status != StatusCode::OK) return status;
  status = routine(dst.buffer.data, src.data_ptr<uint8_t>() + offset, desc, format, seqlens);
  if (status != StatusCode::OK) return status;
  // Settling comes last: waiters may read the buffer as soon as it is done, so its data must
  // already be complete. Each earlier return leaves the status untouched.
  if (dst.status) dst.status->settle(BufferStatus::kDone);
  return StatusCode::OK;
}

// Adds the input's name after the more specific message and passes the status through unchanged.
StatusCode failedInput(StatusCode status, const std::string& name) {
  SPDLOG_ERROR("Failed to reposition input \"{}\".", name);
  return status;
}

// One buffer, once done, into one item of the destination tensor.
StatusCode convertOutputItem(kestrel::Tensor& dst, const TrackedBuffer& src, const std::string& name,
                             const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex,
                             SeqlensHwc seqlens, bool acceptUint8) {
  // The failure was logged by whoever failed the buffer.
  if (src.status && src.status->wait() != BufferStatus::kDone) return StatusCode::Driver_FailedToReadMemoryBuffer;
  // The wait comes before these checks, so an unsupported dtype is reported only once the buffer
  // is done.
  const Routine routine = outputRoutine(dst.dtype(), acceptUint8);
  if (routine == nullptr) {
    SPDLOG_ERROR("\"{}\": Unexpected dtype, {}", name, static_cast<int>(dst.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  // The routine writes densely through a raw pointer. Unlike an input, the destination cannot be
  // swapped for a contiguous copy, since the results would land in the copy and not in the
  // caller's tensor.
  if (!dst.is_contiguous()) {
    SPDLOG_ERROR("\"{}\": the destination tensor is not contiguous.", name);
    return StatusCode::Model_ShapeMismatched;
  }
  int64_t offset = 0;
  const StatusCode status = placeItem(dst, src.buffer, name, desc, seqlens, batchIndex, offset);
  if (status != StatusCode::OK) return status;
  return routine(dst.data_ptr<uint8_t>() + offset, src.buffer.data, desc, format, seqlens);
}

}  // namespace

// Raw pointers carry no sizes, so the check placeItem makes for tensors has no counterpart here.
StatusCode tensorToBuffer(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                          SeqlensHwc seqlens, DataType dataType) {
  switch (dataType) {
    case DataType::Float32:
      return repositionFloatInput(dst, src, desc, format, seqlens);
    case DataType::Int8:
      return repositionInt8Input(dst, src, desc, format, seqlens);
    case DataType::Uint8:
      return repositionUintInput(dst, src, desc, format, seqlens);
    default:
      SPDLOG_ERROR("unexpected dtype, {}", static_cast<int>(dataType));
      return StatusCode::Model_DtypeMismatched;
  }
}

StatusCode bufferToTensor(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                          SeqlensHwc seqlens, DataType dataType) {
  switch (dataType) {
    case DataType::Float32:
      return repositionFloatOutput(dst, src, desc, format, seqlens);
    case DataType::Int8:
      return repositionInt8Output(dst, src, desc, format, seqlens);
    case DataType::Uint8:
      return repositionUintOutput(dst, src, desc, format, seqlens);
    default:
      SPDLOG_ERROR("Unexpected dtype, {}", static_cast<int>(dataType));
      return StatusCode::Model_DtypeMismatched;
  }
}

StatusCode tensorToBuffer(TrackedBuffer& dst, const kestrel::Tensor& src, const std::string& name,
                          const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex, SeqlensHwc seqlens) {
  // The temporary from contiguous() lives until the full expression ends, so its data stays valid
  // throughout the conversion.
  const StatusCode status = convertInputItem(dst, src.contiguous(), name, desc, format, batchIndex, seqlens);
  return status == StatusCode::OK ? status : failedInput(status, name);
}

StatusCode bufferToTensor(kestrel::Tensor& dst, const TrackedBuffer& src, const std::string& name,
                          const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex, SeqlensHwc seqlens) {
  return convertOutputItem(dst, src, name, desc, format, batchIndex, seqlens, true);
}

StatusCode tensorToBuffers(std::vector<TrackedBuffer>& dst, const kestrel::Tensor& src, const std::string& name,
                           const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens) {
  // The first dimension counts as the batch whatever the rank, so a single image needs a leading
  // 1. A tensor without dimensions counts as one item.
  const int64_t batch = src.dim() > 0 ? src.size(0) : 1;
  if (static_cast<int64_t>(dst.size()) != batch) {
    SPDLOG_ERROR("Batch size does not match, {} vs. {}", dst.size(), batch);
    return StatusCode::Model_ShapeMismatched;
  }
  // Made contiguous once before the loop, so a strided view is not copied again for each item.
  const kestrel::Tensor contiguous = src.contiguous();
  for (size_t i = 0; i < dst.size(); ++i) {
    const StatusCode status =
        convertInputItem(dst[i], contiguous, name, desc, format, static_cast<int32_t>(i), seqlens);
    // Buffers before i are already done at this point and stay so.
    if (status != StatusCode::OK) return failedInput(status, name);
  }
  return StatusCode::OK;
}

StatusCode buffersToTensor(kestrel::Tensor& dst, const std::vector<TrackedBuffer>& src, const std::string& name,
                           const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens) {
  if (dst.dim() == 4) {
    if (static_cast<int64_t>(src.size()) != dst.size(0)) {
      SPDLOG_ERROR("Batch size does not match, {} vs. {}", src.size(), dst.size(0));
      return StatusCode::Model_ShapeMismatched;
    }
  } else if (src.size() != 1) {
    SPDLOG_ERROR("Buf batch size is not 1, even though tensor shape has no batch dim");
    // Only two or more buffers return here; an empty list goes on to the check below, which gives
    // InternalError.
    if (src.size() >= 2) return StatusCode::Model_ShapeMismatched;
  }
  // A four-dimensional tensor gets here with no buffers when its first dimension is 0. Other ranks
  // have already logged the empty list, hence the condition on the message.
  if (src.empty()) {
    if (dst.dim() == 4) SPDLOG_ERROR("\"{}\": there is no buffer to convert.", name);
    return StatusCode::InternalError;
  }
  // Buffers are awaited in index order. A failure at i leaves items before it written and later
  // buffers neither awaited nor read.
  for (size_t i = 0; i < src.size(); ++i) {
    const StatusCode status =
        convertOutputItem(dst, src[i], name, desc, format, static_cast<int32_t>(i), seqlens, false);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

}  // namespace quenlark
