/*
 * Checks that the scale and reference lists of input and output records have consistent lengths,
 * and writes the references, each framed by its element count, a sub-checksum and a marker.
 */
#include "io_sections.h"

#include <spdlog/spdlog.h>

#include "kpx/record_io.h"

namespace kpx {

bool carriesReferences(RepositionType type) {
  return type == RepositionType::Efficient || type == RepositionType::EfficientInterleave ||
         type == RepositionType::EfficientRuntimeInterleave;
}

bool checkScaleCount(size_t found, bool channelWise, uint32_t channels, const char* what) {
  const uint64_t expected = expectedScaleCount(channelWise, channels);
  if (found == expected) return true;
  if (channelWise || channels == 0) {
    SPDLOG_ERROR("Supposed to have {} {}, but {} {} are found.", expected, what, found, what);
  } else {
    SPDLOG_ERROR("Supposed to have uniform scale, but {} {} are found.", found, what);
  }
  return false;
}

bool attachReferences(const std::vector<RepositionReference>& references, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(references.size()));
  for (const RepositionReference& reference : references) {
    if (reference.src.size() != reference.num.size() || reference.src.size() != reference.dst.size()) {
      SPDLOG_ERROR("Wrong reposition reference composition");
      return false;
    }
    // The count is written before the sub-checksum opens, so the sum covers the three lists alone:
    // 24 bytes for 2 elements. One count serves all three, which is why unequal lengths are
    // refused above.
    saver.writeWord(static_cast<uint32_t>(reference.src.size()));
    saver.beginSubChecksum();
    for (const auto* list : {&reference.src, &reference.num, &reference.dst}) {
      for (int32_t value : *list) saver.writeI32(value);
    }
    saver.writeWord(saver.endSubChecksum());
    saver.writeWord(kBoundary);
  }
  return true;
}

}  // namespace kpx
