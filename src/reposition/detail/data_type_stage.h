#pragma once

// The data-type stage over a whole request tensor in user order, through the
// dispatched kernels. Channel c of a request whose channel count is repeated
// (sc > 1) takes the scale of channel c mod original_channel, the only
// scales a model carries.

#include <cstdint>

#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/detail/reposition_geometry.h"

namespace quenlark::detail {

// float32 user values to the NPU data type; planeOffset places the BInt16
// low plane.
StatusCode quantizeStage(void* dst, const float* src, const BufferDescriptor& desc, const ReposGeometry& g,
                         int64_t planeOffset);
StatusCode dequantizeStage(float* dst, const void* src, const BufferDescriptor& desc, const ReposGeometry& g,
                           int64_t planeOffset);

}  // namespace quenlark::detail
