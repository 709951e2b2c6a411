#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "hwdep/hw_dep.h"
#include "hwdep/parser.h"

namespace quenlark::hwdep {

// Reader of the oldest format: fixed fields and one 184-byte record per core,
// all in cluster 0.
class ParserV1 : public Parser {
 public:
  bool populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) override;

 private:
  // The core names, ascending.
  std::vector<Platform::CoreName> getSortedCoreNames() const;

  // Position of each core's record, counted from byte 4 of the blob; a
  // repeated name keeps its last record. Lives for one parse.
  std::map<Platform::CoreName, uint32_t> coreNameOffsets;
};

}  // namespace quenlark::hwdep
