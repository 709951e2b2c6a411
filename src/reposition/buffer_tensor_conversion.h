#pragma once

// The door through which the runtime converts user data into NPU buffers and
// back: picks the repositioning of reposition.h by the user's data type and,
// for tensors, finds the batch item, hands the buffer over through its
// BufferStatus and names the model input or output in failures.
//
// seqlens are the request's counts (s_h, s_w, s_c) of the input or output;
// one batch item holds original_height x original_width x original_channel
// x s_h x s_w x s_c user elements.

#include <cstdint>
#include <string>
#include <vector>

#include "device/tracked_buffer.h"
#include "kestrel/tensor.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"
#include "reposition/reposition.h"

namespace quenlark {

// Pointer forms, on raw memory whose sizes the caller vouches for. Float32,
// Int8 and Uint8 user data; any other type is logged and gives
// Model_DtypeMismatched. They neither wait nor touch a buffer state.
StatusCode tensorToBuffer(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                          SeqlensHwc seqlens, DataType dataType);
StatusCode bufferToTensor(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                          SeqlensHwc seqlens, DataType dataType);

// Batch item batchIndex of a uint8, int8 or float32 tensor (any layout: a
// view that is not contiguous is converted from a contiguous copy) into the
// buffer, which then turns done and wakes its waiters. Every failure is
// logged with "Failed to reposition input" and the name, and leaves the
// buffer's state as it was: the caller fails the request's pending buffers.
// Model_ShapeMismatched when the tensor has no such item or the buffer
// holds fewer bytes than the NPU layout needs (or no storage).
StatusCode tensorToBuffer(TrackedBuffer& dst, const kestrel::Tensor& src, const std::string& name,
                          const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex, SeqlensHwc seqlens);

// Waits, without a time limit, until the buffer is done or failed; a failed
// buffer gives Driver_FailedToReadMemoryBuffer with the destination
// untouched. Otherwise writes batch item batchIndex of the destination, a
// contiguous uint8, int8 or float32 tensor, in place. Model_ShapeMismatched,
// logged, for a destination that is not contiguous or too small, or a buffer
// too small. A buffer without a status counts as done.
StatusCode bufferToTensor(kestrel::Tensor& dst, const TrackedBuffer& src, const std::string& name,
                          const BufferDescriptor& desc, MemoryFormat format, int32_t batchIndex, SeqlensHwc seqlens);

// Item i of the tensor into buffer i, one after the other, each buffer done
// as soon as its item is written; the first failure ends the walk, leaving
// that buffer and the later ones as they were. The buffer count must equal
// the tensor's first dimension.
StatusCode tensorToBuffers(std::vector<TrackedBuffer>& dst, const kestrel::Tensor& src, const std::string& name,
                           const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens);

// Buffer i into item i of an int8 or float32 tensor, each as soon as it is
// done. A four-dimensional destination takes one buffer per item of its
// first dimension; any other exactly one buffer.
StatusCode buffersToTensor(kestrel::Tensor& dst, const std::vector<TrackedBuffer>& src, const std::string& name,
                           const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens);

}  // namespace quenlark
