#pragma once

// The data-type and layout stages of a float32 conversion in one pass:
// the user tensor is converted a chunk at a time into a staging buffer that
// stays in the first-level cache, and laid out from there (or, for long
// runs, converted straight between the user tensor and the NPU buffer), so
// that neither side goes through a whole-tensor scratch buffer. The bytes
// written are those of the two stages one after the other.

#include <cstdint>

#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/detail/reposition_geometry.h"
#include "reposition/reposition.h"

namespace quenlark::detail {

// Whether the conversion takes the one pass: a single-plane NPU type
// (Float32, Float16, Int8) and a layout stage of runs or the sequential
// layout. Inputs: packed user data with any scale, planar data (which the
// pass interleaves chunk by chunk; three channels to int8 are quantised and
// interleaved by one kernel) with a uniform scale and one step.
// Outputs: packed user data with a uniform scale.
bool takesOnePass(const BufferDescriptor& desc, const ReposGeometry& g, bool input, SeqlensHwc seqlens);

// The conversion itself, after takesOnePass: results as the two stages
// would give them (Model_ShapeMismatched when the layout does not fit the
// NPU buffer, Model_BrokenKPX at a run outside its blocks,
// Model_InvalidScaleValue for a short per-channel record).
StatusCode onePassInput(uint8_t* npu, const float* user, const BufferDescriptor& desc, const ReposGeometry& g);
StatusCode onePassOutput(float* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g);

}  // namespace quenlark::detail
