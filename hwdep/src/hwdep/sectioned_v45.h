#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlark {
class Platform;
}

namespace quenlark::hwdep {

// What sets the two sectioned formats apart; every step is otherwise shared.
struct SectionedLayout {
  uint32_t coreRecordSize;  // kind word and the addresses
  size_t addressCount;      // addresses per core record
  size_t globalWordCount;   // words of ".GBL"
  size_t switchByteCount;   // bytes of ".SWC"
  size_t volumeWordCount;   // words of ".VOL"
};

extern const SectionedLayout kLayoutV4;
extern const SectionedLayout kLayoutV5;

// The section search over the identifiers of these two formats.
const uint8_t* goOffsetV45(uint32_t kind, const uint8_t* from, uint32_t remaining);

// Fills the description from the whole blob; false when a section is missing
// or the blob ends before a field that the format places inside it. What was
// stored before a failure stays.
bool populateSectioned(Platform& platform, const uint8_t* blob, uint32_t blobSize, const SectionedLayout& layout);

// Reads the ".SYS" content (its exact length, checked by the caller) into the
// clusters and the system words.
bool parseSys(Platform& platform, const uint8_t* content, size_t length, const SectionedLayout& layout);

}  // namespace quenlark::hwdep
