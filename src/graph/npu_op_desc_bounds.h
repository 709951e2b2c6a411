#pragma once

// What a request may cost. A request moves its whole buffer between card
// and host, and converts into and out of it, so a buffer larger than its
// layout needs costs every request, whatever the user hands over. The NPU
// shape of a file is one sequence step's: a request takes that shape times
// its own step counts (npuElementCount), and the largest request the
// sequence lengths allow takes it times the largest
// (largestNpuBufferBytes). The floor (a buffer too small for its user
// tensor) is checked beside this, in the descriptor.

#include <cstddef>
#include <cstdint>

#include "kpx/enums.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

// The bytes a request may move between host and card, and take in host
// buffers, for one user element: at most one channel block (64 elements on
// every card) of 4-byte elements, each moved once.
inline constexpr uint64_t kNpuBytesPerUserElement = 64 * 4;

// The elements (of one plane) one sequence step of the NPU buffer of desc
// may hold: at most one channel block (sizePE) per user element and, for
// the layouts that place every element themselves (Default,
// RuntimeSequential), no row of the buffer past the one that holds the last
// element the layout reaches for the original shape. A sequential-normal
// buffer may also be as large as its original shape's area with the
// channels padded to 64. desc must be filled as far as the geometry, the
// channel block and the row length; a Default geometry must have passed
// checkIndexGeometry.
int64_t largestNpuStepElements(const BufferDescriptor& desc, kpx::IOType ioType, bool input);

// Refuses (Model_BrokenKPX, logged with the field that is too large) a
// shape whose step holds more than largestNpuStepElements; a row length
// (max batch data size) whose rows hold more than the longest row a
// request of the sequence lengths brings; and a buffer of which a request
// of one step moves more than kNpuBytesPerUserElement per user element
// (the row length and the channel block a sequence length pads to count
// there), since every step a request adds moves no more than its first.
// Buffers that stay on the card are not bounded: no request moves them.
// name is "Inputs" or "Outputs", for the message.
StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input, const char* name,
                              size_t index);

}  // namespace quenlark
