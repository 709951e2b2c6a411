#pragma once

// The model the pinned-memory tests load: the in-place model of the C++
// tests (zktest::inPlaceModel) with one input of kPinnedShape, float32 or
// uint8. It runs on Cluster0's Core0 of a bellmir card whose core
// interprets the programs placed in its memory
// (EmulatedCards::runLoadedPrograms).

#include <cstdint>
#include <string>

#include "kpx/model.h"

namespace fixture {

inline constexpr int64_t kPinnedShape[3] = {2, 4, 16};

// Writes the model to `path`; `uint8` gives
// a uint8 input. std::invalid_argument for a card without pinned memory,
// std::runtime_error when the writer refuses.
void writePinnedModel(const std::string& path, const std::string& hardware, bool uint8);

}  // namespace fixture
