#pragma once

#include <cstddef>
#include <cstdint>

#include "hwdep/parser.h"

namespace quenlark::hwdep {

// Reader of the sectioned format whose cores are addressed through the
// indirect-address tables.
class ParserV3 : public Parser {
 public:
  bool populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) override;
  // Finds the identifier number kind (".OVL" 0 to ".CSW" 10) or any later
  // one from `from` on, looking at no byte beyond from + remaining; returns
  // the position just after it, or null (logged) when there is none.
  static const uint8_t* goOffset(uint32_t kind, const uint8_t* from, uint32_t remaining);
  // Reads the record block and computes the addresses of its ten sections.
  static bool parseSds(Platform& platform, const uint8_t* block, size_t length);
};

}  // namespace quenlark::hwdep
