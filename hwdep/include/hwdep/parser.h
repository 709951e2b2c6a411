#pragma once

#include <cstdint>

namespace quenlark {
class Platform;

namespace hwdep {

// A reader of one blob format version. One reader object serves one parse
// and is destroyed right after it.
class Parser {
 public:
  virtual ~Parser() = default;
  // Fills the description from the blobSize bytes at blob; true when the
  // blob was read. Nothing outside those bytes is ever read.
  virtual bool populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) = 0;
};

}  // namespace hwdep
}  // namespace quenlark
