#pragma once

// Linking: each executor's op list lowered, encoded and laid out as the one
// image the card-side executor reads, byte for byte:
//   [command words][zeros to a multiple of 64][slot 0][slot 1]...
// every slot starting at a multiple of 64, every "dram_offset" in the words
// the byte offset of its slot from the start of the image.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "global_core/gc_abi.h"
#include "global_core/scenario_lowering.h"

namespace quenlark::gc_scenario {

struct ScenarioRequest {
  GcAbi abi;
  std::vector<std::vector<HLOp>> gc_ops;  // one list per executor, in executor order
};

struct LinkedScenario {
  std::vector<uint8_t> blob;    // the image, little-endian
  std::vector<uint32_t> words;  // the command words that open it
};

// Links every list of request. Two lists are a dual pair and must meet at the
// same rendezvous points; any other number is linked one by one. Throws
// LinkError, or std::runtime_error for an op the interface does not describe.
std::vector<LinkedScenario> buildScenarios(const ScenarioRequest& request);

// Links one list.
LinkedScenario LinkScenario(const GcAbi& abi, const std::vector<HLOp>& ops, bool dual, const StartInfoLayout& layout,
                            bool trailingSync);

// The word offset of the start-info entry name; LinkError when it is absent
// or not inside a block of words words.
uint32_t lcStartInfoOffset(const std::map<std::string, uint32_t>& offsets, uint32_t words, const std::string& name);

}  // namespace quenlark::gc_scenario
