/*
 * Looks up a program's relocation record by bundle and address, and rewrites a program's
 * instruction words from such a record through the general instruction patcher.
 */
#include "model/launch/program_patch.h"

#include <map>

#include <spdlog/spdlog.h>

#include "relocation/instruction_patch.h"

namespace quenlark {

Result<const ProgramRelocation*> findProgramRelocation(const std::vector<ProgramRelocations>& table, size_t bundle,
                                                       uint64_t address) {
  // A bundle index past the table ends in the same error as an unknown address.
  if (bundle < table.size()) {
    const auto found = table[bundle].find(address);
    // Points into the caller's table, so it holds only as long as that entry does.
    if (found != table[bundle].end()) return &found->second;
  }
  SPDLOG_ERROR("Bundle {} has no relocation record for its program at 0x{:x}. Please regenerate the KPX file.", bundle,
               address);
  return StatusCode::Model_BrokenKPX;
}

StatusCode patchOwnAddresses(const ProgramRelocation& record, std::span<uint8_t> program) {
  // The record's addresses are the relocated ones already.
  std::map<uint64_t, uint64_t> addresses;
  // Each address maps to itself, say 0x4000 to 0x4000, so patching moves nothing; the end hint
  // affects only insertion speed.
  for (const auto& [address, entry] : record.relocEntries) addresses.emplace_hint(addresses.end(), address, address);
  // The patch has logged the word that did not fit.
  return patchInstructionAddresses(record.relocEntries, program, addresses) ? StatusCode::OK
                                                                            : StatusCode::InternalError;
}

}  // namespace quenlark
