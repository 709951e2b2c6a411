#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "kpx/bundle.h"

namespace quenlark::detail {

// Per input (or output) its sequence-length index for height, width and
// channel.
using SeqLenIndexTable = std::vector<std::array<int32_t, 3>>;

// Whether the bundle's sequence-length records agree with each other, with
// the inputs' and outputs' sequence-length indices and with its RMEM ids, so
// that request sizing can rely on them. Logs the first disagreement.
bool checkSequenceLengthValid(const kpx::Bundle& bundle);

// Whether the axes map of sequence length i names existing inputs (or
// outputs), valid axes, and the axes whose index in the table is i, each at
// most once.
bool checkSequenceLengthAxes(int32_t i, const kpx::SequenceLength& seqLen,
                             const std::map<uint32_t, std::vector<kpx::SequenceLengthAxis>>& axes,
                             const SeqLenIndexTable& table);

}  // namespace quenlark::detail
