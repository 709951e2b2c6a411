#include "kpx_v2_fields.h"

#include <bit>

#include <spdlog/spdlog.h>

namespace kpx::v2 {

namespace {

// Integer base-2 logarithm; 0 for 0 and 1.
uint32_t floorLog2(uint32_t value) { return value > 1 ? static_cast<uint32_t>(std::bit_width(value)) - 1 : 0; }

// The bit of a core value in a core-bit field of the given width. Only the
// numbered cores have one; the unset, multi-core and global identifiers
// (0xffff, 0xfffd, 0xfffe) name none, and shifting by them would be
// undefined.
uint32_t coreBit(uint32_t core, uint32_t width) { return core >= 1 && core <= width ? 1u << (core - 1) : 0; }

// Core values of target-flag bits 4 to 9, in bit order.
constexpr uint32_t kTargetBitCores[] = {kCore0, kCore1, kCore2, kCore3, 0xfffd, kGlobalCore};

}  // namespace

void decodeCoreFlags(uint32_t flags, CoreConfig& core) {
  const uint32_t mode = flags & 3u;
  core.coreMode = mode == 3 ? CoreMode::Error : static_cast<CoreMode>(mode);
  core.sizePeInput = 1u << (flags >> 2 & 0xfu);
  core.sizePeOutput = 1u << (flags >> 6 & 0xfu);
  core.flag = (flags >> 10 & 1u) != 0;
}

std::optional<uint32_t> encodeCoreFlags(const CoreConfig& core) {
  const uint32_t peInput = floorLog2(core.sizePeInput);
  const uint32_t peOutput = floorLog2(core.sizePeOutput);
  // A logarithm above 15 would run into the neighbouring field and come
  // back as another size and flag.
  if (peInput > 15 || peOutput > 15) {
    SPDLOG_ERROR("Processing-element sizes {} and {} do not fit the version 2 core flags", core.sizePeInput,
                 core.sizePeOutput);
    return std::nullopt;
  }
  const uint32_t mode = static_cast<uint32_t>(core.coreMode);
  uint32_t coreBits = coreBit(core.core, 6);
  for (uint32_t id : core.targetCores) coreBits |= coreBit(id, 6);
  uint32_t clusterBits = 0;
  for (uint32_t cluster : core.targetClusters) clusterBits |= coreBit(cluster >> 16, 2);
  return (mode < 4 ? mode : 3u) | peInput << 2 | peOutput << 6 | static_cast<uint32_t>(core.flag) << 10 |
         coreBits << 12 | clusterBits << 18;
}

void decodeTargetFlags(uint32_t flags, Target& target) {
  target.auxiliaryMode = static_cast<int32_t>(flags & 3u);
  target.absolute = (flags >> 10 & 1u) != 0;
  for (uint32_t k = 0; k < 6; ++k) {
    const uint32_t core = kTargetBitCores[k];
    if ((flags >> (4 + k) & 1u) != 0 && core != target.core) target.auxiliaryList.push_back(core);
  }
  target.coreConfig.cluster = target.cluster;
  target.coreConfig.core = target.core;
  target.coreConfig.coreMode = static_cast<CoreMode>(target.auxiliaryMode);
  target.coreConfig.targetCores = target.auxiliaryList;
}

uint32_t encodeTargetFlags(const Target& target) {
  // The cluster and core the packed id names: the embedded designation's
  // when the target's own pair is unset (as after loading any later
  // version). The cluster number has two bits; an unset cluster gets none
  // rather than flooding the core bits and the absolute flag.
  const uint32_t clusterNumber = target.placementCluster() >> 16;
  const uint32_t cluster = clusterNumber <= 2 ? clusterNumber : 0;
  // Cores 1 to 6 fill bits 4 to 9; nothing reaches bit 10, the absolute
  // flag.
  uint32_t coreBits = coreBit(target.placementCore(), 6);
  for (uint32_t id : target.auxiliaryList) coreBits |= coreBit(id, 6);
  return (static_cast<uint32_t>(target.auxiliaryMode) & 3u) | cluster << 2 | coreBits << 4 |
         static_cast<uint32_t>(target.absolute) << 10;
}

}  // namespace kpx::v2
