#pragma once

// The layout stage between a user tensor in HWC order and an NPU buffer, for
// one plane of elements of elementBytes (1, 2 or 4) bytes. The callers have
// checked with checkNpuBufferFits that the layout stays inside the NPU
// buffer.

#include <cstdint>

#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/detail/reposition_geometry.h"

namespace quenlark::detail {

// Step i of the user data (user block i) into NPU block i through the runs.
// With zeroFill the NPU block around the runs is cleared from the first run
// on (the whole block when the runs do not follow one another upwards).
// Model_BrokenKPX, logged, at the first run that leaves its blocks.
StatusCode copyRunsIn(uint8_t* npu, const uint8_t* user, const BufferDescriptor& desc, const ReposGeometry& g,
                      int elementBytes, bool zeroFill);
// The reverse: NPU block i through the runs into user block i; clears
// nothing.
StatusCode copyRunsOut(uint8_t* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g,
                       int elementBytes);

// The sequential layout: one plane of Hr rows x L pixels x sizePE elements
// per block of sizePE channels (L = maxBatchDataSize, or Wr). The input
// direction zeroes each pixel slot's unused channels and, with a
// maxBatchDataSize, the rest of each row.
void copySequentialIn(uint8_t* npu, const uint8_t* user, const BufferDescriptor& desc, const ReposGeometry& g,
                      int elementBytes);
void copySequentialOut(uint8_t* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g,
                       int elementBytes);

// Planar (CHW) to packed (HWC) order and back, Hr x Wr pixels of Cr channels.
void interleave(void* dst, const void* src, const ReposGeometry& g, int elementBytes);
void deinterleave(void* dst, const void* src, const ReposGeometry& g, int elementBytes);

}  // namespace quenlark::detail
