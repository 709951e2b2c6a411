#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenlark::hwdep {

// A carried blob: a pointer into the library's read-only data and its size.
struct EmbeddedHardwareDescription {
  const uint8_t* blob = nullptr;
  uint32_t size = 0;
};

// The first carried description with exactly this name (case-sensitive), or
// a null blob of size 0.
EmbeddedHardwareDescription findEmbeddedHardwareDescription(const std::string& hwName);
// The names of the carried descriptions, in the order of the table.
std::vector<std::string> getEmbeddedHardwareNames();

}  // namespace quenlark::hwdep
