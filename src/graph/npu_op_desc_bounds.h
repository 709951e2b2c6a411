#pragma once

// What a request may cost and where it may write. A request moves its
// whole buffer between card and host, and converts into and out of it, so
// a buffer larger than its layout needs costs every request, whatever the
// user hands over; and it writes that buffer at the device address the
// file gives, so a buffer larger than the memory there writes over what
// lies behind it. The NPU shape of a file is one sequence step's: a request
// takes that shape times its own step counts (npuElementCount), and the
// largest request the sequence lengths allow takes it times the largest
// (largestNpuBufferBytes). The floor (a buffer too small for its user
// tensor) is checked beside these, in the descriptor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kpx/bundle.h"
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

// The most sequence steps along height, width and channel a request may
// give input (or output) index of the bundle, whose info is given: what
// its sequence lengths allow (the info's largest extents over its
// original dimensions), and for a request of BatchParams as many positions
// as the max batch data sizes of the inputs the sequence length governs
// take, which may be more.
std::array<int64_t, 3> largestRequestSteps(const kpx::Bundle& bundle, bool input, size_t index,
                                           const BufferInfo& info);

// The bytes of card memory a request may move through the buffer, from its
// device address on, in `room`: for a relocatable bundle (one with
// relocation records) the rest of the relocation block that holds each
// target, the least of them; for a bundle of fixed addresses the buffer's
// own extent at its largest request (largestRequestSteps), which the
// launch claims. Refuses (Model_BrokenKPX, logged) a buffer whose largest
// request does not fit that block, or whose extent at its largest request
// reaches into one of the bundle's sections of device memory. Buffers that
// stay on the card get their largest extent and are not checked; buffers
// placed nowhere are not bounded. desc must have passed checkBufferCeiling.
StatusCode boundBufferRoom(const BufferDescriptor& desc, kpx::IOType ioType, const std::vector<kpx::Target>& targets,
                           const kpx::Bundle& bundle, bool input, const char* name, size_t index, uint64_t& room);

// Refuses (Model_ShapeMismatched, logged) a request whose counts (height,
// width, channel) make the buffer move more than `room` bytes, or more
// than can be counted. name is "Inputs" or "Outputs", for the message.
StatusCode checkRequestBytes(const BufferDescriptor& desc, const std::vector<int32_t>& counts, uint64_t room,
                             const char* name, size_t index);

}  // namespace quenlark
