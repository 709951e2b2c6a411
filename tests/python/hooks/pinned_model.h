#pragma once

// The model the pinned-memory tests load: a relocatable model whose card
// program reads its input and writes its output in place, as inference on
// pinned memory needs. One input of kPinnedShape in the user's layout, of
// float32 or uint8 as the NPU takes it, and one float32 output of the same
// shape; the program adds one to every byte of the input and writes the
// result over the output, once per input-sized stretch (a float output of a
// uint8 input is four stretches). It runs on Cluster0's Core0 of a bellmir
// card whose core interprets the programs placed in its memory
// (EmulatedCards::runLoadedPrograms).

#include <cstdint>
#include <string>

#include "kpx/model.h"

namespace fixture {

inline constexpr int64_t kPinnedShape[3] = {2, 4, 16};

// Writes the model to `path`, its program payloads beside it; `uint8` gives
// a uint8 input. std::invalid_argument for a card without pinned memory,
// std::runtime_error when the writer refuses.
void writePinnedModel(const std::string& path, const std::string& hardware, bool uint8);

}  // namespace fixture
