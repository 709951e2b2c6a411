/*
 * Turns the relocation records of bundles into patch records looked up by program address, one map
 * per bundle at the bundle's index. buildRelocationRecords separates main from init-start
 * programs, and buildActivationRelocations then reduces the main ones to a subset. Both return new
 * containers and leave their input unchanged.
 */
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"

namespace quenlark {

namespace {

ProgramRelocation makeProgramRelocation(const kpx::RelocationInfo& info) {
  ProgramRelocation record;
  for (const auto& [address, sets] : info.relocAddrs) {
    RelocEntry entry;
    entry.lowWordIndices = lowWordIndices(sets);
    entry.highByte1Indices = highByte1Indices(sets);
    entry.highByte0Indices = highByte0Indices(sets);
    record.relocEntries.emplace(address, std::move(entry));
  }
  // The map key and block.start are carried separately; relocateInfo gives both the same address
  // in moved records.
  for (const auto& [address, block] : info.blocks)
    record.blocks.emplace(address, BlockInfo{block.start, block.size, block.type});
  return record;
}

bool keptForActivation(const BlockInfo& block, uint64_t program) {
  return isActivationBlock(static_cast<uint32_t>(block.blockType)) || block.address == program;
}

}  // namespace

std::pair<std::vector<ProgramRelocations>, std::vector<ProgramRelocations>> buildRelocationRecords(
    const std::vector<kpx::Bundle>& bundles) {
  std::vector<ProgramRelocations> programs(bundles.size());
  std::vector<ProgramRelocations> initStarts(bundles.size());
  for (size_t i = 0; i < bundles.size(); ++i) {
    for (const kpx::RelocationInfo& info : bundles[i].getRelocationInfo()) {
      const ProgramRelocation record = makeProgramRelocation(info);
      ProgramRelocations& target = programKind(info) == kMainProgram ? programs[i] : initStarts[i];
      // One record can name several programs, and each gets its own copy; emplace ignores an
      // address already present.
      for (uint64_t program : info.values) target.emplace(program, record);
    }
  }
  return {std::move(programs), std::move(initStarts)};
}

std::vector<ProgramRelocations> buildActivationRelocations(const std::vector<ProgramRelocations>& programRelocations) {
  std::vector<ProgramRelocations> result;
  result.reserve(programRelocations.size());
  for (const ProgramRelocations& bundle : programRelocations) {
    ProgramRelocations filtered;
    for (const auto& [program, record] : bundle) {
      ProgramRelocation kept;
      for (const auto& [address, block] : record.blocks)
        if (keptForActivation(block, program)) kept.blocks.emplace(address, block);
      for (const auto& [address, entry] : record.relocEntries) {
        for (const auto& [base, block] : kept.blocks) {
          // Entries in dropped blocks go too: if only a block at 0x1000 is kept, an entry inside a
          // separate block at 0x8000 finds no match.
          if (blockContains(block.address, block.size, address)) {
            kept.relocEntries.emplace(address, entry);
            break;
          }
        }
      }
      // A program that keeps nothing still gets an empty record, so the result has the same
      // program addresses as the input.
      filtered.emplace(program, std::move(kept));
    }
    result.push_back(std::move(filtered));
  }
  return result;
}

}  // namespace quenlark
