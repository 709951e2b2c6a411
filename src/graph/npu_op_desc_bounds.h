#pragma once

// What a request may cost and where it may write. A request moves its
// whole buffer between card and host (or, for the buffers a recurrent
// request splits by part, one slice per part), and converts into and out of
// it. The NPU shape of a file is one sequence step's: a request takes that
// shape times its own step counts (npuBufferBytes), and the largest request
// the file declares (largestRequestSteps) takes it times the largest. How
// far a buffer is padded past its user tensor is its compiler's choice,
// bounded by what the file and the card set, not by its user elements: the
// buffer at its largest request must be counted, lie in its own relocation
// block or clear of the model's sections, and be claimed from the card by
// the launch; every request stays in that room. The floor (a buffer too
// small for its user tensor) is checked beside these, in the descriptor.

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

// The most sequence steps along height, width and channel a request may
// give input (or output) index of the bundle, whose info is given: what
// its sequence lengths allow (the info's largest extents over its
// original dimensions), and for a request of BatchParams what each
// sequence length's batched length allows: an input holds as many
// positions as its own max batch data size, and an output takes a length
// every input the sequence length governs must carry, so no more than the
// least of their sizes; where it governs no input, a Batch sequence
// length counts items (batchItemLimit), which may be more.
std::array<int64_t, 3> largestRequestSteps(const kpx::Bundle& bundle, bool input, size_t index,
                                           const BufferInfo& info);

// The most items a request of BatchParams may give where the sequence
// length sets no positions of an input: its Max SeqLen for a Batch
// sequence length (it counts items), and its max cache batch size when it
// is cached (every item holds a cache of its own); 0 where neither applies.
uint64_t batchItemLimit(const kpx::SequenceLength& s);

// The bytes of card memory a request may move through the buffer in one
// transfer, from its device address on, in `room`: the buffer at its
// largest request (steps), or for a buffer a recurrent request splits by
// part one step of it (the Parts hand each part a slice of the whole at
// one address, and no slice outgrows the first step); for a relocatable
// bundle no more than the rest of the relocation block that holds each
// target, the least of them. Refuses (Model_BrokenKPX, logged) a buffer
// that cannot be counted at its largest request, whose smallest request
// (one step) does not fit its block, or whose extent reaches into one of
// the bundle's sections of device memory where its addresses are fixed,
// where the launch claims it. A largest request that does not fit the
// block is logged as a warning naming the largest request that does: the
// requests beyond are refused (checkRequestBytes). Buffers that stay on the
// card, and buffers placed nowhere, get their largest extent; neither is
// checked against a block or a section.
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
