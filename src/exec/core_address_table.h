#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "device/platform_cores.h"
#include "kpx/bundle.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class NPUOpDesc;

// The InternalCoreMode values a watchdog tells apart.
inline constexpr uint8_t kCoreModeSingle = 0;
inline constexpr uint8_t kCoreModeMulti = 1;
inline constexpr uint8_t kCoreModeGlobal = 2;
inline constexpr uint8_t kCoreModeGlobal4 = 3;
inline constexpr uint8_t kCoreModeGlobal8 = 4;

// Where one bundle's data lies for one watchdog: the status register of
// each of its cores, and per input and output the device address on each
// address core. The j-th address of an input or output belongs to the j-th
// address core, and the j-th buffer of a Task's list goes there.
struct CoreAddressTable {
  std::vector<uint64_t> statusRegisters;
  std::vector<std::vector<uint64_t>> inputAddresses;
  std::vector<std::vector<uint64_t>> outputAddresses;
};

// The address cores of a watchdog in the core mode: its cores in single-core
// mode (and any mode above Global8); in multi-core mode, for each of its
// cores, the model's target cores of that cluster that are not global cores;
// in the global modes the primary core alone.
std::vector<CoreId> addressCoresOf(uint8_t coreMode, const std::vector<CoreId>& cores,
                                   const std::vector<CoreId>& targetCores, CoreId primaryCore);

// The table of the bundle the descriptor describes, its inputs and outputs
// where `bundle` (the descriptor's, placed where the model's launch put it)
// has them. Model_BrokenKPX, logged, when the descriptor has no registers for
// one of the cores or address cores, or an input or output has no target on
// an address core: the buffers after it would be paired with the wrong cores.
Result<CoreAddressTable> buildCoreAddressTable(const NPUOpDesc& desc, const kpx::Bundle& bundle, uint8_t coreMode,
                                               const std::vector<CoreId>& cores, const std::vector<CoreId>& targetCores,
                                               CoreId primaryCore);

}  // namespace quenlark
