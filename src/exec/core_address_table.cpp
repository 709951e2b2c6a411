/*
 * Works out, for one run of a bundle, the status register of each core it runs on and the address
 * of each input and output on the cores that need one. The core mode decides which cores those
 * are, then their registers are checked and each port's targets are matched to them. The lists
 * hold no core ids: position alone ties an entry to its core.
 */
#include "exec/core_address_table.h"

#include <spdlog/spdlog.h>

#include "graph/npu_op_desc.h"

namespace quenlark {

namespace {

// Per input (output), the address of its first target on each address core,
// relative addresses moved into the core's DDR window.
template <typename Ports>
bool collectAddresses(const Ports& ports, const char* kind, const NPUOpDesc& desc,
                      const std::vector<CoreId>& addressCores, std::vector<std::vector<uint64_t>>& lists) {
  lists.clear();
  for (size_t k = 0; k < ports.size(); ++k) {
    std::vector<uint64_t>& addresses = lists.emplace_back();
    for (const CoreId& core : addressCores) {
      const uint64_t ddr = desc.coreRegisters.at(core).ddr;
      const uint32_t wanted = packedCoreId(core);
      bool found = false;
      for (const kpx::Target& target : ports[k].targets) {
        if (target.placementId() != wanted) continue;
        // With ddr 0x100000000, a relative target at 0x1000 becomes 0x100001000; an absolute one
        // stays 0x1000.
        addresses.push_back(target.address + (target.absolute ? 0 : ddr));
        found = true;
        break;
      }
      // Skipping the core instead would shift later addresses onto the wrong core.
      if (!found) {
        SPDLOG_ERROR("The {} {} of the bundle has no target on core 0x{:x}.", kind, k, wanted);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::vector<CoreId> addressCoresOf(uint8_t coreMode, const std::vector<CoreId>& cores,
                                   const std::vector<CoreId>& targetCores, CoreId primaryCore) {
  if (coreMode == kCoreModeSingle || coreMode > kCoreModeGlobal8) return cores;
  if (coreMode != kCoreModeMulti) return {primaryCore};
  std::vector<CoreId> addressCores;
  // A cluster's global core expands to that cluster's listed targets, in targetCores order; two
  // entries of one cluster would list them twice.
  for (const CoreId& core : cores)
    for (const CoreId& target : targetCores)
      if (target.cluster == core.cluster && target.core != Core::GlobalCore) addressCores.push_back(target);
  return addressCores;
}

Result<CoreAddressTable> buildCoreAddressTable(const NPUOpDesc& desc, const kpx::Bundle& bundle, uint8_t coreMode,
                                               const std::vector<CoreId>& cores, const std::vector<CoreId>& targetCores,
                                               CoreId primaryCore) {
  CoreAddressTable table;
  const std::vector<CoreId> addressCores = addressCoresOf(coreMode, cores, targetCores, primaryCore);
  // Both lists are checked before any lookup, because at() throws for a missing core and the
  // address cores need not be among the run's cores.
  for (const std::vector<CoreId>* list : {&cores, &addressCores}) {
    for (const CoreId& core : *list) {
      if (desc.coreRegisters.count(core) == 0) {
        SPDLOG_ERROR("The bundle has no registers for core 0x{:x}.", packedCoreId(core));
        return StatusCode::Model_BrokenKPX;
      }
    }
  }
  for (const CoreId& core : cores) table.statusRegisters.push_back(desc.coreRegisters.at(core).statusRegister);
  if (!collectAddresses(bundle.getInputs(), "input", desc, addressCores, table.inputAddresses) ||
      !collectAddresses(bundle.getOutputs(), "output", desc, addressCores, table.outputAddresses))
    return StatusCode::Model_BrokenKPX;
  return table;
}

}  // namespace quenlark
