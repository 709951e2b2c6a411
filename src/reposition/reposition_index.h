#pragma once

// The fixed map from the elements of a user tensor (one sequence step of
// original_height x original_width x original_channel elements) to element
// positions of the NPU buffer, and its compression into runs of consecutive
// positions that repositioning moves with block copies.

#include <cstdint>
#include <string>
#include <vector>

#include "quenlark/type.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"

namespace quenlark {

// Three lists of equal length: run r copies lengths[r] elements from
// srcStarts[r] to dstStarts[r].
struct RunIndex {
  std::vector<int32_t> runSrcStarts;
  std::vector<int32_t> runLengths;
  std::vector<int32_t> runDstStarts;
};

// Entry i is the NPU position of user element i, the user elements counted
// in the given format. Inputs of at most three channels whose NPU pixels hold
// at most three channels are plain HWC on the NPU side; everything else is
// the channel-blocked layout of blockSize channels per pixel slot. The
// geometry must pass checkIndexGeometry.
std::vector<int32_t> calcHWC(const BufferInfo& info, int32_t blockSize, MemoryFormat format, bool input);

// The channel-blocked layout alone (calcHWC's general case).
std::vector<int32_t> calcReposIndicesDefaultBase(const BufferInfo& info, int32_t blockSize, MemoryFormat format);

// The runs of a table of at least one entry, in table order. An input's runs
// copy from user offsets to NPU offsets, an output's from NPU offsets to user
// offsets.
RunIndex buildRunLengthIndex(const std::vector<int32_t>& table, bool input);

// The runs as one strided group (BufferDescriptor::runGroup), or a group of
// no pixels when they are none. An input's runs copy from user offsets, an
// output's to them.
RunGroup findRunGroup(const std::vector<int32_t>& srcStarts, const std::vector<int32_t>& lengths,
                      const std::vector<int32_t>& dstStarts, bool input);

// Fills the descriptor's hwcIndices, chwIndices and runs from its geometry
// and channel block (sizePE), which must pass checkIndexGeometry, and the
// runs' group; nothing for a layout that refuses user data. They cost
// 8 bytes per user element and 12 per run, up to a run per element: only
// memory already held in proportion (the buffer claimed on a card, or the
// caller's data) bounds them, never the file that describes the buffer. An
// allocation that fails throws and leaves the descriptor unchanged.
void buildIndexTables(BufferDescriptor& desc, bool input);

// Why calcHWC cannot build the tables of this geometry, or the empty text
// when it can: the dimensions it counts with or divides by must be positive,
// and the element count and every position must fit in int32.
std::string checkIndexGeometry(const BufferInfo& info, int32_t blockSize, bool input);

// One past the furthest NPU position calcHWC gives a geometry that passes
// checkIndexGeometry, exactly: how many elements of one step the layout
// reaches.
int64_t reachedNpuElements(const BufferInfo& info, int32_t blockSize, bool input);

// Whether calcHWC's table of a geometry that passes checkIndexGeometry is
// 0, 1, 2, ...: one run from the first position, which a conversion may
// copy whole.
bool isOneRun(const BufferInfo& info, int32_t blockSize, bool input);

// Why the runs cannot be applied to a source block of srcSize and a
// destination block of dstSize elements, or the empty text when they can
// (equal list lengths, no negative start or length, every run inside both
// blocks). An empty run list passes.
std::string checkRunIndex(const RunIndex& runs, int64_t srcSize, int64_t dstSize);

// How many elements of one step's user block the runs place: their user
// side (an input's sources, an output's destinations), each element
// counted once however many runs name it. Fewer than the block leaves user
// elements that no conversion reads or writes. The runs must pass
// checkRunIndex.
int64_t placedUserElements(const RunIndex& runs, bool input);

}  // namespace quenlark
