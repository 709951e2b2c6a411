#pragma once

#include <cstdint>

#include "kpx/enums.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

// Elements of the NPU buffer of one input or output for a request with
// counts (sh, sw, sc): sh x height rows of (maxBatchDataSize, or sw x width)
// pixels of sc x channel channels, the channels rounded up to a multiple of
// sizePE when the channel axis has a sequence length (max_channel != 0). A
// BInt16 buffer holds this many elements in each of its two planes. False
// when a count is not positive, the channel block is not positive where it
// rounds, or the product leaves 63 bits.
bool npuElementCount(const BufferDescriptor& desc, int64_t sh, int64_t sw, int64_t sc, int64_t& count);

// Bytes of that buffer (npuElementCount elements of npuElementBytes each,
// both planes of a BInt16 buffer): what a request at counts (sh, sw, sc)
// takes on the host and moves to or from the card. The one count of a
// buffer's size at given step counts; false when it leaves 63 bits or
// cannot be counted.
bool npuBufferBytes(const BufferDescriptor& desc, int64_t sh, int64_t sw, int64_t sc, uint64_t& bytes);

// The sequence steps along one axis of the largest request: largest, the
// axis' extent at that request (max_height, max_width or max_channel of the
// buffer's info, 0 without a sequence length), over the original
// dimension; at least 1. The NPU shape of a file is one step's, so a
// request's buffer is that shape times its own step counts.
int64_t largestSteps(uint32_t largest, uint32_t original);

// Bytes of the NPU buffer of one input or output at the largest request its
// sequence lengths allow (one step along an axis without one); false when
// that leaves 64 bits or cannot be counted.
bool largestNpuBufferBytes(const BufferDescriptor& desc, uint64_t& bytes);

// Bytes per NPU element: 4 for Float32, 2 for Float16 and BInt16 (one byte
// in each plane), 1 for everything else.
int npuElementBytes(kpx::DataType type);

}  // namespace quenlark
