/*
 * Writes mapped device addresses into a program's 8-byte words in two passes: the first refuses
 * any address that is too wide, the second edits the words. Each edit clears its own bits before
 * setting them and keeps the rest of the word, so a program can be patched again with other
 * addresses.
 */
#include "relocation/instruction_patch.h"

#include <spdlog/spdlog.h>

#include "relocation/npu_instruction.h"

namespace quenlark {

namespace {

// Passes each listed word through edit and stores what it returns; trailing bytes short of a whole
// word are not counted.
template <typename Edit>
void editWords(std::span<uint8_t> program, const std::set<uint32_t>& indices, Edit edit) {
  const size_t count = program.size() / 8;
  for (uint32_t index : indices) {
    if (index >= count) break;  // the set is ascending
    writeInstructionWord(program.data(), index, edit(readInstructionWord(program.data(), index)));
  }
}

}  // namespace

bool patchInstructionAddresses(const std::map<uint64_t, RelocEntry>& entries, std::span<uint8_t> program,
                               const std::map<uint64_t, uint64_t>& addresses) {
  // Checked first, so that a refused program is not left half patched.
  for (const auto& [address, entry] : entries) {
    const auto mapped = addresses.find(address);
    if (mapped != addresses.end() && mapped->second >= kInstructionAddressLimit) {
      SPDLOG_ERROR("Address 0x{:x} (for 0x{:x}) does not fit the 40 bits of an instruction word.", mapped->second,
                   address);
      return false;
    }
  }
  for (const auto& [address, entry] : entries) {
    const auto mapped = addresses.find(address);
    if (mapped == addresses.end()) continue;
    // For 0x1234567890, low is 0x34567890 and high is 0x12; the check above guarantees that
    // nothing lies beyond those 40 bits.
    const uint64_t low = mapped->second & 0xffffffffu;
    const uint64_t high = mapped->second >> 32 & 0xffu;
    editWords(program, entry.lowWordIndices, [&](uint64_t word) { return (word & ~uint64_t{0xffffffff}) | low; });
    // This clears the whole low half, so it must precede the byte edits: a word also listed for
    // byte 1 would otherwise lose that byte.
    editWords(program, entry.highWordIndices, [&](uint64_t word) { return (word & ~uint64_t{0xffffffff}) | high; });
    editWords(program, entry.highByte1Indices, [&](uint64_t word) { return (word & ~uint64_t{0xff00}) | high << 8; });
    editWords(program, entry.highByte0Indices, [&](uint64_t word) { return (word & ~uint64_t{0xff}) | high; });
  }
  return true;
}

}  // namespace quenlark
