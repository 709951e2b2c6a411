#include "version_table.h"

#include "kpx/format.h"
#include "kpx/kpx_v2.h"
#include "kpx/record_io.h"

namespace kpx {

// Each format family registers its reader and writer here as it is added;
// a word without an entry is refused by load and save as an unknown version.
VersionReader findVersionReader(uint32_t formatVersion) {
  switch (formatVersion) {
    case kVersion2_0:
    case kVersion2_1:
    case kVersion2_2:
      return loadV2;
    case kVersion3:
      return loadV3;
    case kVersion4:
      return loadV4;
    case kVersion5:
      return loadV5;
    case kVersion6:
      return loadV6;
    case kVersion7_0:
    case kVersion7_1:
      return loadV7;
    default:
      return nullptr;
  }
}

VersionWriter findVersionWriter(uint32_t formatVersion) {
  switch (formatVersion) {
    case kVersion2_0:
    case kVersion2_1:
    case kVersion2_2:
      return saveV2;
    case kVersion3:
      return saveV3;
    case kVersion4:
      return saveV4;
    case kVersion5:
      return saveV5;
    case kVersion6:
      return saveV6;
    case kVersion7_0:
    case kVersion7_1:
      return saveV7;
    default:
      return nullptr;
  }
}

}  // namespace kpx
