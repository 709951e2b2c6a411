#pragma once

// The small model of the demonstration and of the inference benchmark,
// written with the project's own model writer: one NPU program for tarsa-rb
// that takes an image of kHeight x kWidth x kChannels values and gives as
// many scores, compiled for a single core of either cluster. Its inputs
// and outputs lie at fixed offsets in the DDR window of the core it runs
// on, where the emulated card's program finds them.

#include <cstdint>

#include "kpx/model.h"

namespace demo {

inline constexpr int64_t kHeight = 2;
inline constexpr int64_t kWidth = 4;
inline constexpr int64_t kChannels = 64;
inline constexpr int64_t kElements = kHeight * kWidth * kChannels;
// The user value of one NPU step, in and out.
inline constexpr float kScale = 0.5f;
// Offsets in the core's DDR window.
inline constexpr uint64_t kImageOffset = 0x100000;
inline constexpr uint64_t kScoresOffset = 0x180000;
inline constexpr uint64_t kProgramOffset = 0x200000;

kpx::Model demoModel();
// The same program followed by a layer the host runs: a softmax over the
// channels of the scores, which the model gives as its output
// "probabilities".
kpx::Model demoHostModel();

}  // namespace demo
