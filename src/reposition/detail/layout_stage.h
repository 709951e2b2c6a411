#pragma once

#include <cstdint>

#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/detail/reposition_geometry.h"
#include "reposition/reposition.h"

namespace quenlark::detail {

// The layout stage of the per-NPU-type routines, for planes (1, or 2 for
// BInt16) of elements of elementBytes bytes: user planes g.total elements
// apart, NPU planes g.npuCount apart. A tensor that needs no repositioning
// (needsReposition) is only interleaved (deinterleaved) or copied, straight
// into the destination; everything else is laid out as the descriptor
// says, through a scratch buffer in packed order when the tensor is planar.
// Checks first that the NPU buffer takes the layout.
StatusCode layoutInput(uint8_t* dst, const uint8_t* src, const BufferDescriptor& desc, const ReposGeometry& g,
                       SeqlensHwc seqlens, int elementBytes, int planes);
StatusCode layoutOutput(uint8_t* dst, const uint8_t* src, const BufferDescriptor& desc, const ReposGeometry& g,
                        SeqlensHwc seqlens, int elementBytes, int planes);

}  // namespace quenlark::detail
