#pragma once

#include <cstddef>
#include <cstdint>

#include "hwdep/parser.h"

namespace quenlark::hwdep {

// Reader of the fixed-position format whose cores are addressed through the
// indirect-address tables.
class ParserV2 : public Parser {
 public:
  bool populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) override;
  // Reads the record block and computes the addresses of its twenty-one
  // sections.
  static bool parseSds(Platform& platform, const uint8_t* block, size_t length);
};

}  // namespace quenlark::hwdep
