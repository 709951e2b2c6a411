#pragma once

// The NPU's 64-bit instruction words as the runtime reads and writes them in
// programs held on the host: opcodes, the filler words, the value word and
// the RMEM-write word of each hardware (by its index, device/hardware_index.h),
// and the shape every INIT_START program has. Programs are byte sequences of
// little-endian words.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quenlark {

inline constexpr uint32_t kOpcodeValue = 8;       // carries a 32-bit value for the word after it
inline constexpr uint32_t kOpcodeClose = 26;      // the program's last real instruction
inline constexpr uint32_t kOpcodeMarker = 27;     // every INIT_START program has one
inline constexpr uint32_t kOpcodeRmemWrite = 29;  // writes the value word before it into RMEM

// A word that is neither 0 nor this does something.
inline constexpr uint64_t kFillerWord = 0x6400004000000000;

// Instruction words hold device addresses of at most 40 bits: the low 32 in
// one word, bits 32 to 39 in another.
inline constexpr uint64_t kInstructionAddressLimit = uint64_t{1} << 40;

// The RMEM address field of bellmir-ra's RMEM-write word (kBellmirRaIndex,
// device/hardware_index.h) is bits 38 to 55 (18 bits).
inline constexpr uint32_t kBellmirRaRmemAddressLimit = uint32_t{1} << 18;

inline uint32_t opcodeOf(uint64_t word) { return static_cast<uint32_t>(word >> 58); }
inline bool isFiller(uint64_t word) { return word == 0 || word == kFillerWord; }

uint64_t readInstructionWord(const uint8_t* program, size_t index);
void writeInstructionWord(uint8_t* program, size_t index, uint64_t word);

// The value word that carries value (its 6-bit field set to 6).
uint64_t makeValueWord(uint32_t value);
// The value word with its value replaced: the 6-bit field kept, bits 38 to
// 57 cleared.
uint64_t replaceValue(uint64_t valueWord, uint32_t value);

// The RMEM-write word for an RMEM address on the hardware of the index;
// absent when the address does not fit the hardware's address field.
std::optional<uint64_t> makeRmemWriteWord(int hwIndex, uint32_t address);
// The RMEM address an RMEM-write word names on the hardware of the index.
uint32_t rmemWriteAddress(int hwIndex, uint64_t word);

// Checks that the program is a whole INIT_START program: a multiple of 8
// bytes, at least 3 words, a marker word somewhere, and as its last word that
// is not filler a closing instruction. Gives 0 and the closing instruction's
// index, 1 for a size not a multiple of 8, 2 for anything else.
int findClosingInstruction(const uint8_t* program, size_t size, size_t& closeIndex);

}  // namespace quenlark
