#pragma once

// What a request may cost and where it may write. A request moves its
// whole buffer between card and host (or, for the buffers a recurrent
// request splits by part, one slice per part), and converts into and out of
// it, so a buffer larger than its layout needs costs every request,
// whatever the user hands over; and it writes that buffer at the device
// address the file gives, so a buffer larger than the memory there writes
// over what lies behind it. The NPU shape of a file is one sequence step's:
// a request takes that shape times its own step counts (npuBufferBytes),
// and the largest request the file declares (largestRequestSteps) takes it
// times the largest. The floor (a buffer too small for its user tensor) is
// checked beside these, in the descriptor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/bundle_extents.h"
#include "kpx/bundle.h"
#include "kpx/enums.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

// What a buffer may move between host and card at the largest request its
// file declares, and take in host buffers: at most one channel block (64
// elements on every card) of 4-byte elements per user element of that
// request, each moved once, and a fixed allowance besides (for rows of a
// fixed length, which a request of one step moves whole, and channels
// padded to a block).
inline constexpr uint64_t kNpuBytesPerUserElement = 64 * 4;
inline constexpr uint64_t kNpuBytesBesides = uint64_t{64} << 10;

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

// The most sequence steps along height, width and channel a request may
// give input (or output) index of the bundle, whose info is given: what
// its sequence lengths allow (the info's largest extents over its
// original dimensions), and for a request of BatchParams as many positions
// as the inputs the sequence length governs take (their max batch data
// sizes), or as many items as a Batch sequence length no input governs
// takes (batchItemLimit), which may be more.
std::array<int64_t, 3> largestRequestSteps(const kpx::Bundle& bundle, bool input, size_t index,
                                           const BufferInfo& info);

// The most items a request of BatchParams may give where the sequence
// length sets no positions of an input: its Max SeqLen for a Batch
// sequence length (it counts items), and its max cache batch size when it
// is cached (every item holds a cache of its own); 0 where neither applies.
uint64_t batchItemLimit(const kpx::SequenceLength& s);

// Refuses (Model_BrokenKPX, logged with the field that is too large) a
// shape whose step holds more than largestNpuStepElements; a row length
// (max batch data size) whose rows hold more than the longest row a request
// brings at the largest steps (batch positions counted); and a buffer that
// moves more than kNpuBytesPerUserElement per user element, and
// kNpuBytesBesides besides, at its largest request (steps, from
// largestRequestSteps), or more than can be counted. A smaller request
// moves no more than that one: its rows are as long and its steps fewer.
// Buffers that stay on the card are not bounded: no request moves them.
// name is "Inputs" or "Outputs", for the message.
StatusCode checkBufferCeiling(const BufferDescriptor& desc, kpx::IOType ioType, bool input,
                              const std::array<int64_t, 3>& steps, const char* name, size_t index);

// The bytes of card memory a request may move through the buffer in one
// transfer, from its device address on, in `room`: the buffer at its
// largest request (steps), or for a buffer a recurrent request splits by
// part one step of it (the Parts hand each part a slice of the whole at
// one address, and no slice outgrows the first step); for a relocatable
// bundle no more than the rest of the relocation block that holds each
// target, the least of them. Refuses (Model_BrokenKPX, logged) a buffer
// whose smallest request (one step) does not fit that block, or whose
// extent reaches into one of the bundle's sections of device memory where
// its addresses are fixed, where the launch claims it. A largest request
// that does not fit the block is logged as a warning naming the largest
// request that does: the requests beyond are refused (checkRequestBytes).
// Buffers that stay on the card get their largest extent and are not
// checked; buffers placed nowhere are not bounded. desc must have passed
// checkBufferCeiling.
StatusCode boundBufferRoom(const BufferDescriptor& desc, kpx::IOType ioType, const std::vector<kpx::Target>& targets,
                           const kpx::Bundle& bundle, const BundleExtents& extents, bool input,
                           const std::array<int64_t, 3>& steps, const char* name, size_t index, uint64_t& room);

// Refuses (Model_ShapeMismatched, logged) a request whose counts (height,
// width, channel) make one transfer of the buffer (the whole buffer, or
// one of `parts` slices where the buffer moves by slice) more than `room`
// bytes, or more than can be counted. name is "Inputs" or "Outputs", for
// the message.
StatusCode checkRequestBytes(const BufferDescriptor& desc, const std::vector<int32_t>& counts, int32_t parts,
                             uint64_t room, const char* name, size_t index);

}  // namespace quenlark
