#pragma once

#include <cstdint>

namespace quenlark {

// The order of a user tensor's elements: packed (the channels of a pixel are
// adjacent) or planar (one plane per channel).
enum class MemoryFormat : uint8_t {
  HWC = 0,
  CHW = 1,
  Undetermined = 127,  // not known yet; never reaches a conversion
};

}  // namespace quenlark
