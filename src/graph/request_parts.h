#pragma once

// The parts a request runs in: the time steps of a recurrent bundle run one
// after another, each writing its slice of the inputs and reading its slice
// of the outputs that are split by part, at the same device addresses.

#include <cstdint>
#include <vector>

#include "kpx/enums.h"

namespace quenlark {

// RNN, LSTM and their backward forms.
bool isRecurrent(kpx::InferenceScenario scenario);
// The backward forms, whose parts take the slices last to first.
bool isBackward(kpx::InferenceScenario scenario);

// The parts of a request of the scenario whose inputs have the counts
// given (height, width, channel each): for a recurrent scenario the
// longest of its inputs' sequences (the product of an input's counts), at
// least 1 and at most INT32_MAX; 1 for every other scenario.
int32_t requestParts(kpx::InferenceScenario scenario, const std::vector<std::vector<int32_t>>& inputSeqlensHwc);

// Whether the buffer moves one slice of size / parts in each part (a Normal
// input, a TotalHidden output) rather than the whole buffer.
bool movesBySlice(kpx::IOType type, bool input);

}  // namespace quenlark
