#pragma once

// What the builder was given, compared with what the executor's decoder
// (emu/scenario_decoder.h) reads back from the image it linked.

#include <string>
#include <vector>

#include "emu/scenario_decoder.h"
#include "global_core/scenario_lowering.h"

namespace gc_test {

namespace gcs = quenlark::gc_scenario;

// Empty when they agree, else what differs. dual and trailingSync are what
// the list was linked with.
std::string roundTripMismatch(const std::vector<gcs::HLOp>& original, bool dual, bool trailingSync,
                              const emu::gc::DecodedScenario& decoded);

}  // namespace gc_test
