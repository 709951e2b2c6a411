#pragma once

// The section-binary list "@BIN" in its two forms: version 3 with 32-bit
// sizes and its own placement flags, version 4 and later with 64-bit sizes.

#include <cstdint>
#include <string>
#include <vector>

#include "kpx/bundle.h"
#include "kpx/loader.h"
#include "kpx/saver.h"

namespace kpx {

class Model;

struct SectionBinaryForm {
  uint64_t minSectionBytes;  // the least one entry occupies
  void (*readTargets)(std::vector<Target>& list, Loader& loader);
  bool (*writeTargets)(const std::vector<Target>& list, Saver& saver, bool ownCoreFirst);
  // From version 4 on: the size is a 64-bit word, and a broken marker is
  // shown with the word found.
  bool wide;
};

bool loadSectionBinaryList(Bundle& bundle, Loader& loader, uint32_t bundleIndex, const std::string& path,
                           Model& model, bool inPlace, const SectionBinaryForm& form);
bool attachSectionBinaryList(const Bundle& bundle, Saver& saver, const SectionBinaryForm& form);

}  // namespace kpx
