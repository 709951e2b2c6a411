#pragma once

#include <cstdint>

#include "hwdep/parser.h"

namespace quenlark::hwdep {

class ParserV4 : public Parser {
 public:
  bool populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) override;
  // Finds the identifier number kind (or any later one) from `from` on,
  // looking at no byte beyond from + remaining; returns the position just
  // after it, or null (logged) when there is none.
  static const uint8_t* goOffset(uint32_t kind, const uint8_t* from, uint32_t remaining);
};

}  // namespace quenlark::hwdep
