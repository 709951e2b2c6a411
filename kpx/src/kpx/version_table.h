#pragma once

#include <cstdint>
#include <string>

#include "kpx/model.h"

namespace kpx {

using VersionWriter = bool (*)(const std::string& path, const Model& model, uint32_t formatVersion);

// The reader and the writer of a format version word; null when this build
// has none for it.
VersionReader findVersionReader(uint32_t formatVersion);
VersionWriter findVersionWriter(uint32_t formatVersion);

}  // namespace kpx
