/*
 * Adds, lists and changes RMEM writes in a program made of 8-byte instruction words, where a write
 * takes its value from the word directly before it. Insertion builds a new program with the pairs
 * ahead of the closing instruction. Listing and updating both start from scanRmemWrites, which
 * checks the program and maps each written address to the index of its value word.
 */
#include "relocation/initstart_rmem.h"

#include <new>
#include <optional>

#include "device/hardware_index.h"
#include "relocation/npu_instruction.h"

namespace quenlark {

int insertInitstartRmem(const std::vector<uint8_t>& program, const RmemValues& values, const std::string& hwName,
                        std::vector<uint8_t>& out) {
  size_t close = 0;
  if (const int rc = findClosingInstruction(program.data(), program.size(), close); rc != kInitStartOk) return rc;
  const std::optional<int> hw = hwNameToIndex(hwName, std::nothrow);
  if (!hw) return kInitStartUnknownHw;

  // Room for the words before the closing one, two per value and the closing word itself: close =
  // 5 with 2 values gives 10 words, 80 bytes.
  std::vector<uint8_t> result((close + 2 * values.size() + 1) * 8);
  size_t index = 0;
  for (; index < close; ++index) writeInstructionWord(result.data(), index, readInstructionWord(program.data(), index));
  for (const auto& [address, value] : values) {
    const auto write = makeRmemWriteWord(*hw, address);
    // Leaving here discards only the local result, so out keeps its old content.
    if (!write) return kInitStartAddressTooWide;
    // The value word has to come first, since the scan below looks for it right before the write.
    // An address the program already writes gets a second pair, and that later one is what a scan
    // then finds.
    writeInstructionWord(result.data(), index++, makeValueWord(value));
    writeInstructionWord(result.data(), index++, *write);
  }
  // index is now close + 2 * values.size(), the last word of the result.
  writeInstructionWord(result.data(), index, readInstructionWord(program.data(), close));
  out = std::move(result);
  return kInitStartOk;
}

namespace {

// The index of the value word of each RMEM address the program writes (of
// two writes to one address, the later one's); the checks of an INIT_START
// program first.
int scanRmemWrites(const uint8_t* program, size_t size, const std::string& hwName,
                   std::map<uint32_t, size_t>& valueWords) {
  valueWords.clear();
  if (program == nullptr) return kInitStartNoProgram;
  size_t close = 0;
  if (const int rc = findClosingInstruction(program, size, close); rc != kInitStartOk) return rc;
  const std::optional<int> hw = hwNameToIndex(hwName, std::nothrow);
  if (!hw) return kInitStartUnknownHw;
  const size_t count = size / 8;
  for (size_t k = 0; k < count; ++k) {
    const uint64_t word = readInstructionWord(program, k);
    if (opcodeOf(word) != kOpcodeRmemWrite) continue;
    // Testing k == 0 first keeps k - 1 from wrapping around and reading outside the program.
    if (k == 0 || opcodeOf(readInstructionWord(program, k - 1)) != kOpcodeValue) return kInitStartUnpairedWrite;
    // Assignment lets a later write replace an earlier one: writes to one address at words 3 and 7
    // leave index 6. On a failing return the map may be partly filled, so callers use it only
    // after kInitStartOk.
    valueWords[rmemWriteAddress(*hw, word)] = k - 1;
  }
  return kInitStartOk;
}

}  // namespace

int initstartRmemAddresses(const uint8_t* program, size_t size, const std::string& hwName,
                           std::set<uint32_t>& addresses) {
  addresses.clear();
  std::map<uint32_t, size_t> valueWords;
  const int rc = scanRmemWrites(program, size, hwName, valueWords);
  if (rc != kInitStartOk) return rc;
  for (const auto& [address, index] : valueWords) addresses.insert(address);
  return kInitStartOk;
}

int updateInitstartRmem(uint8_t* program, size_t size, const RmemValues& values, const std::string& hwName) {
  std::map<uint32_t, size_t> valueWords;  // RMEM address -> index of the value word written there
  // The whole scan finishes before the first word is changed, so a refused program stays intact.
  if (const int rc = scanRmemWrites(program, size, hwName, valueWords); rc != kInitStartOk) return rc;
  for (const auto& [address, value] : values) {
    const auto found = valueWords.find(address);
    if (found == valueWords.end()) continue;
    // Only the value word is rewritten; the write word and the program's length stay the same,
    // which is why this can be done in place.
    writeInstructionWord(program, found->second, replaceValue(readInstructionWord(program, found->second), value));
  }
  return kInitStartOk;
}

}  // namespace quenlark
