#pragma once

// The core placement of one bundle once the configuration was reconciled
// with the model file and the hardware.

#include <cstdint>
#include <vector>

#include "exec/core_address_table.h"  // packedCoreId: a core as one word
#include "quenlark/type.h"

namespace quenlark {

// A bundle's core mode after resolution; the same numbers as CoreMode and
// kpx::CoreMode, so the three compare by value.
enum class InternalCoreMode : uint8_t { Single = 0, Multi = 1, Global = 2, Global4 = 3, Global8 = 4 };

struct ResolvedBundleConfig {
  InternalCoreMode coreMode = InternalCoreMode::Single;
  // Auto: the accelerator picks among coreIds at launch; Manual: exactly
  // coreIds.
  CoreAllocationPolicy allocationPolicy = CoreAllocationPolicy::Manual;
  std::vector<CoreId> coreIds;
  std::vector<Cluster> clusters;
  // The configured count for Single, the length of coreIds otherwise.
  int32_t numCores = 0;
  int32_t activationSlots = 0;

  bool operator==(const ResolvedBundleConfig&) const = default;
};

}  // namespace quenlark
