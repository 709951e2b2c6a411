#pragma once

// The ceiling of an NPU buffer: a request moves its whole buffer between
// card and host, and converts into and out of it, so a buffer larger than
// its layout needs costs every request, whatever the user hands over. The
// floor (a buffer too small for its user tensor) is checked beside it, in
// the descriptor.

#include <cstddef>
#include <cstdint>

#include "kpx/enums.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

// The elements (of one plane) one step of the NPU buffer of desc may hold:
// at most one channel block (sizePE) per user element and, for the layouts
// that place every element themselves (Default, RuntimeSequential), no row
// of the buffer past the one that holds the last element the layout
// reaches for the original shape; times the most sequence steps a request
// can have, as a buffer of a sequence length may be sized for its largest
// request. A sequential-normal buffer may also be as large as its area at
// the largest request, channels padded to 64. desc must be filled as far
// as the geometry, the channel block and the row length; a Default
// geometry must have passed checkIndexGeometry.
int64_t largestNpuStepElements(const BufferDescriptor& desc, kpx::IOType ioType, bool input);

// Refuses (Model_BrokenKPX, logged with the field that is too large) a
// shape whose step holds more than largestNpuStepElements, or a row length
// (max batch data size) whose rows make the step hold more. Buffers that
// stay on the card are not bounded: no request moves them. name is
// "Inputs" or "Outputs", for the message.
StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input, const char* name,
                              size_t index);

}  // namespace quenlark
