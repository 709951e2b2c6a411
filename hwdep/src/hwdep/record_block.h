#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hwdep/hw_dep.h"

namespace quenlark::hwdep {

// Reads the record block of the indexed formats (a record count, then
// cluster records and core records) and gives every listed core the address
// base + clusterIndex x clusterStep + coreIndex x coreStep of each of
// `sections`, from the description's indirect-address tables. False (logged)
// for a negative count or a record that runs past the block's end; clusters
// read before that stay.
bool parseRecordBlock(Platform& platform, const uint8_t* block, size_t length,
                      std::span<const constant::platform::MemorySection> sections);

}  // namespace quenlark::hwdep
