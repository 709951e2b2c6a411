/*
 * Reads version 4 blobs by handing kLayoutV4 to the shared sectioned reader; the section search is
 * the shared one too.
 */
#include "hwdep/parser_v4.h"

#include "hwdep/sectioned_v45.h"

namespace quenlark::hwdep {

bool ParserV4::populate(Platform& platform, const uint8_t* blob, uint32_t blobSize) {
  return populateSectioned(platform, blob, blobSize, kLayoutV4);
}

const uint8_t* ParserV4::goOffset(uint32_t kind, const uint8_t* from, uint32_t remaining) {
  return goOffsetV45(kind, from, remaining);
}

}  // namespace quenlark::hwdep
