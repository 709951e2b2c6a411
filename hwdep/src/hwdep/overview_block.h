#pragma once

#include <cstdint>

#include "hwdep/blob_cursor.h"

namespace quenlark {
class Platform;
}

namespace quenlark::hwdep {

// Reads the three texts (vendor, description, hardware name) and the 20-byte
// overview block after them into the description. The word at +14 counts
// from 1 and is kept, less one, up to `highestWord14`; any other value is
// stored as unset. False (logged, naming `section`) when the blob ends first.
bool readOverview(Platform& platform, BlobCursor& at, int32_t highestWord14, const char* section);

// Size of the overview block that follows the three texts.
inline constexpr size_t kOverviewBlockSize = 20;

}  // namespace quenlark::hwdep
