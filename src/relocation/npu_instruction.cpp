/*
 * Packs and unpacks the 64-bit words of NPU programs held as bytes in host memory. Indices count
 * whole words, and the accessors check no bounds, so callers must know the program's size. The
 * RMEM address sits in the low 32 bits, except on the kBellmirRaIndex hardware, where it sits
 * higher.
 */
#include "relocation/npu_instruction.h"

#include <bit>
#include <cstring>

#include "device/hardware_index.h"

namespace quenlark {

static_assert(std::endian::native == std::endian::little, "programs are read as host words");

namespace {

constexpr uint64_t kValueWord = uint64_t{kOpcodeValue} << 58;
constexpr uint64_t kValueField = 0x0000003f00000000;  // bits 32-37
constexpr uint64_t kRmemWrite = 0x7480018000000000;   // opcode 29, bits 39, 40 and 55
constexpr uint64_t kBellmirRaRmemWrite = 0x7500000600000000;  // opcode 29, bits 33, 34 and 56
constexpr int kBellmirRaAddressShift = 38;

}  // namespace

uint64_t readInstructionWord(const uint8_t* program, size_t index) {
  uint64_t word;
  // The program bytes need not be 8-byte aligned, which reading through a uint64_t pointer would
  // require.
  std::memcpy(&word, program + index * 8, 8);
  return word;
}

void writeInstructionWord(uint8_t* program, size_t index, uint64_t word) { std::memcpy(program + index * 8, &word, 8); }

// For value 5 this gives 0x2000000600000005: opcode 8 in the top six bits, 6 in bits 32 to 37, the
// value below.
uint64_t makeValueWord(uint32_t value) { return kValueWord | uint64_t{6} << 32 | value; }

uint64_t replaceValue(uint64_t valueWord, uint32_t value) { return (valueWord & kValueField) | kValueWord | value; }

std::optional<uint64_t> makeRmemWriteWord(int hwIndex, uint32_t address) {
  if (hwIndex != kBellmirRaIndex) return kRmemWrite | address;
  // Wider addresses would run into bit 56 and the opcode.
  if (address >= kBellmirRaRmemAddressLimit) return std::nullopt;
  return kBellmirRaRmemWrite | uint64_t{address} << kBellmirRaAddressShift;
}

uint32_t rmemWriteAddress(int hwIndex, uint64_t word) {
  if (hwIndex != kBellmirRaIndex) return static_cast<uint32_t>(word);
  // The mask drops bit 56 and the opcode, which the shift brings down to bit 18 and above.
  return static_cast<uint32_t>(word >> kBellmirRaAddressShift) & (kBellmirRaRmemAddressLimit - 1);
}

int findClosingInstruction(const uint8_t* program, size_t size, size_t& closeIndex) {
  if (size % 8 != 0) return 1;
  const size_t count = size / 8;
  if (count < 3) return 2;
  bool marked = false;
  for (size_t i = 0; i < count && !marked; ++i) marked = opcodeOf(readInstructionWord(program, i)) == kOpcodeMarker;
  if (!marked) return 2;
  // The words marker, close, 0, 0 leave index at 2, so closeIndex becomes 1; it is written only on
  // success.
  size_t index = count;
  while (index > 0 && isFiller(readInstructionWord(program, index - 1))) --index;
  if (index == 0 || opcodeOf(readInstructionWord(program, index - 1)) != kOpcodeClose) return 2;
  closeIndex = index - 1;
  return 0;
}

}  // namespace quenlark
