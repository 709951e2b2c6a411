#pragma once

#include <cstdint>

#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"
#include "reposition/reposition.h"

namespace quenlark::detail {

// The sizes of one conversion, in elements. The user side is Hr x Wr x Cr;
// the run layout lays it out as `steps` user blocks, each into one NPU block.
struct ReposGeometry {
  int64_t hr = 0, wr = 0, cr = 0;  // user dimensions of the request
  int64_t total = 0;               // user elements, within int32
  int64_t steps = 0;               // sh x sw x sc
  int64_t userBlock = 0;           // original_height x original_width x original_channel
  int64_t npuBlock = 0;            // height x width x channel
  int64_t npuCount = 0;            // elements of the NPU buffer (of each BInt16 plane)
  int64_t sc = 0;                  // the channel count, for per-channel scales
  // A planar tensor of more than one channel and more than one pixel: CHW
  // and HWC orders differ.
  bool interleave = false;
  bool chw = false;
};

// The sizes, or Model_ShapeMismatched (logged) when the seqlens are not three
// positive counts or a size leaves its range.
StatusCode makeReposGeometry(const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens,
                             ReposGeometry& g);

// Whether the NPU buffer of g.npuCount elements takes what the conversion
// moves: the user's elements in HWC order when layoutStage is false, the
// descriptor's layout (runs or sequential) otherwise. Model_ShapeMismatched,
// logged, when it does not.
StatusCode checkNpuBufferFits(const BufferDescriptor& desc, const ReposGeometry& g, bool layoutStage);

// Whether the run layout clears the NPU block around its runs.
bool zeroFillsRuns(const BufferDescriptor& desc);

}  // namespace quenlark::detail
