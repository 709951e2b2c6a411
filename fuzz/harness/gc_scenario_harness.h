#pragma once

// The body of the scenario-builder fuzz target, shared by the libFuzzer
// entry point and by the replay test.
//
// One input: a flags byte, then an interface description as JSON text, then
// optionally the separator "\n#ops\n" and op records (see the .cpp). The text
// goes through the document reader; the ops are built against it when it is
// accepted, and always against a fixed interface whose images the test
// decoder reads back, so that every image built there must give back the ops
// it was made from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global_core/scenario_lowering.h"

namespace gc_fuzz {

struct Outcome {
  bool textAccepted = false;    // the document reader took the text
  bool builtWithText = false;   // the ops were built against it
  bool builtWithFixed = false;  // ... and against the fixed interface (and read back)
};

// An input taken apart: payload bytes are a pattern of the harness's own,
// only their lengths come from the input.
struct Input {
  uint8_t flags = 0;
  std::string_view text;
  std::vector<std::vector<quenlark::gc_scenario::HLOp>> lists;
};
Input splitInput(const uint8_t* data, size_t size);

// Runs one input; a broken promise (an image that does not read back, an
// exception of the wrong type) aborts.
Outcome buildOneInput(const uint8_t* data, size_t size);

// An input made of its parts, for the seeds and the tests. Flags bits 4 and 5
// give the number of op lists (0 to 3), bit 6 sends every rendezvous to both
// lists of a pair, bits 0 to 2 pick the fixed interface's chunk length.
std::vector<uint8_t> makeInput(uint8_t flags, const std::string& abiText,
                               const std::vector<std::vector<quenlark::gc_scenario::HLOp>>& lists);

// Writes one input per seed into directory (a file of the same name is
// replaced); returns the paths written.
std::vector<std::string> writeSeeds(const std::string& directory);

}  // namespace gc_fuzz
