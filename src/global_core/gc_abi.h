#pragma once

// The executor's interface description: which scenario ops the card-side
// global-core executor understands and how each is packed into command
// words, and the sizes and shifts the scenario builder lays images out by.
// It arrives at launch as JSON text and is read once per launched model.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "global_core/abi_json.h"

namespace quenlark::gc_scenario {

// One bit field of an op, counted over the op's words (bit 0 is the lowest
// bit of its first word). A field with a fixed value is always packed with
// it; one without takes the op parameter of the same name.
struct AbiField {
  std::string name;
  uint32_t bit = 0;
  uint32_t width = 0;
  bool has_value = false;
  uint32_t value = 0;
};

// Any number of words is kept as the document gives it, 0 included: an op
// is refused, by the encoder, only when a scenario uses one it cannot
// encode.
struct OpLayout {
  uint32_t words = 0;
  std::vector<AbiField> fields;  // document order
};

struct GcAbi {
  std::string abi_version;                                // kept, never interpreted
  std::map<std::string, OpLayout> ops;                    // by op name, byte-wise order
  uint32_t scenario_chunk = 0;                            // words per command chunk, never 0
  uint32_t total_words = 0;                               // a local core's RMEM in words; 0 = no limit
  uint32_t addr_shift = 0;                                // 1 to 31
  uint32_t lc_start_info_words = 0;                       // 0 = no start-info block
  std::map<std::string, uint32_t> lc_start_info_offsets;  // word offsets, each below lc_start_info_words
};

// Reads and checks the whole document. Throws std::runtime_error (never
// LinkError) with the reader's or the document check's text.
GcAbi parseAbi(std::string_view text);

// The member of value named key; throws std::runtime_error
// "ABI JSON: missing key '<key>'" when there is none, also when value is not
// an object.
const AbiJsonValue& requireKey(const AbiJsonValue& value, const std::string& key);

}  // namespace quenlark::gc_scenario
