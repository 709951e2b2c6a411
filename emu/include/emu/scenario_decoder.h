#pragma once

// An executor's reading of a linked scenario image, written apart from the
// builder: it walks the command words the way the card-side executor does
// (ops told apart by their fixed fields, chunk padding stepped over, HALT
// ends the walk), reads each op's payload slot and gives back the high-level
// ops the image carries. It checks the image's layout on the way and throws
// DecodeError at the first thing out of place. The card's executor runs what
// it reads; the builder's tests compare it with what the builder was given.
//
// Everything read from the image is bounded by the image: a damaged or
// hostile image ends in DecodeError, never in a read past its end or an
// allocation larger than itself.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "global_core/gc_abi.h"
#include "global_core/scenario_lowering.h"

namespace emu::gc {

namespace gcs = quenlark::gc_scenario;

// The executor's op names, in code order: its own list, apart from the
// builder's.
extern const char* const kOpNames[11];

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodedOp {
  std::string name;
  std::map<std::string, uint32_t> params;  // every field without a fixed value
  size_t word = 0;                         // where the op starts
};

struct DecodedScenario {
  std::vector<DecodedOp> ops;  // in order, padding left out, HALT last
  size_t padding_words = 0;
  size_t command_words = 0;  // up to and including HALT
  size_t command_area = 0;   // bytes before the first slot
  size_t image_bytes = 0;    // up to the end of the last slot
  // The high-level ops read back, and the name of the op each came from.
  // Image payloads come back at their announced size, zero padding included.
  std::vector<gcs::HLOp> hlops;
  std::vector<std::string> origins;
  // For each high-level op: the index in ops of the op it came from, and the
  // byte offset of its slot in the image (0 for an op without one; no slot
  // starts at 0, the command area comes first).
  std::vector<size_t> source_ops;
  std::vector<size_t> slot_offsets;
};

// Reads the image. With wholeImage the last slot must end where the image
// does; without, bytes may follow it, as when the card reads a scenario from
// its address to the end of the memory that holds it.
DecodedScenario decodeScenario(const std::vector<uint8_t>& blob, const gcs::GcAbi& abi, bool wholeImage = true);

}  // namespace emu::gc
