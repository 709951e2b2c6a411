#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu::isa {

// The instruction words of the card's programs: 64-bit little-endian words,
// the opcode in bits 63 to 58. Value words, RMEM writes, the marker, the
// closing word and the filler are laid out as the runtime's instruction
// patching and IMEM scan read and write them; the rest is this card's own
// small set of moves, whose address words are the ones relocation patches.
enum Opcode : unsigned {
  kValue = 8,       // bits 0-31: the value the next word uses; bits 32-37: a field kept when the value changes
  kClose = 26,      // the program's last word (filler and 0 may follow)
  kMarker = 27,     // a program carries one before its closing word
  kRmemWrite = 29,  // writes the value of the word right before it into an RMEM word of the core
  // This card's own:
  kSourceLow = 40,         // bits 0-31: bits 0-31 of the source address
  kSourceHigh = 41,        // bits 0-31: bits 32-39 of the source address
  kTargetLow = 42,         // bits 0-31: bits 0-31 of the target address
  kTargetHigh = 43,        // bits 0-31: bits 32-39 of the target address
  kHighBytes = 44,         // byte 0: bits 32-39 of the source; byte 1: bits 32-39 of the target
  kAddRmemToSource = 45,   // bits 0-31: an RMEM word index; its value is added to the source
  kAddRmemToTarget = 46,   // the same for the target
  kLengthFromRmem = 47,    // bits 0-31: an RMEM word index; its value is the length of moves of length 0
  kCopy = 48,              // bits 0-31: bytes copied from the source to the target
  kAddOne = 49,            // bits 0-31: bytes; each target byte is its source byte plus one
  kCall = 50,              // runs the program at the source address, then goes on
  // Opens the image of a global core's executor (emu/gc_executor_image.h):
  // bits 0-31 hold the length of the interface text that follows. Not an
  // instruction: the interpreter refuses it, a global core becomes the
  // executor when its IMEM starts with it.
  kExecutor = 51,
  // The program at the source address runs once this one has reached its
  // closing word, as an INIT_START program hands the core over to the
  // model's program: the RMEM writes the runtime puts in front of the
  // closing word land before the model's program reads them.
  kHandOverAtClose = 52,
};

constexpr uint64_t kFiller = 0x6400004000000000;

constexpr unsigned opcodeOf(uint64_t word) { return static_cast<unsigned>(word >> 58); }
constexpr uint64_t word(unsigned opcode, uint32_t low) { return (uint64_t{opcode} << 58) | low; }
// A value word with the field the runtime's own value words carry.
constexpr uint64_t value(uint32_t v, uint8_t field = 6) {
  return (uint64_t{kValue} << 58) | (uint64_t{field & 0x3Fu} << 32) | v;
}
// The RMEM write of word `index` as the hardware encodes it: bellmir-ra keeps
// the index in bits 38 to 55 (so at most 2^18 words, RMEM's size), every
// other card in bits 0 to 31.
uint64_t rmemWrite(uint32_t index, const std::string& hardwareName);
// The RMEM word index an RMEM write names on the hardware.
uint32_t rmemIndex(uint64_t word, const std::string& hardwareName);

// The bytes of a program as it lies in memory.
std::vector<uint8_t> bytesOf(const std::vector<uint64_t>& words);

// Where a program carries an address, as the relocation records list it:
// word indices whose low 32 bits hold address bits 0-31, whose low 32 bits
// hold bits 32-39, whose byte 1 or byte 0 holds bits 32-39.
struct AddressSites {
  std::vector<uint32_t> lowWords;
  std::vector<uint32_t> highWords;
  std::vector<uint32_t> highByte1;
  std::vector<uint32_t> highByte0;
};

// Writes programs word by word and remembers where each address went, so a
// test can hand the sites to relocation and see the patched program move
// the right bytes.
class ProgramBuilder {
 public:
  explicit ProgramBuilder(std::string hardwareName) : hardware_(std::move(hardwareName)) {}

  ProgramBuilder& marker();
  ProgramBuilder& filler(size_t words = 1);
  // A value word and the RMEM write that stores it in word `index`.
  ProgramBuilder& rmem(uint32_t index, uint32_t value);
  // The source and target in low and high words.
  ProgramBuilder& source(uint64_t address);
  ProgramBuilder& target(uint64_t address);
  // Both, with their high bits in the two bytes of one word.
  ProgramBuilder& sourceAndTarget(uint64_t source, uint64_t target);
  ProgramBuilder& addRmemToSource(uint32_t index);
  ProgramBuilder& addRmemToTarget(uint32_t index);
  ProgramBuilder& lengthFromRmem(uint32_t index);
  ProgramBuilder& copy(uint32_t bytes);
  ProgramBuilder& addOne(uint32_t bytes);
  ProgramBuilder& call();
  // Hands over to the program at the source address at the closing word.
  ProgramBuilder& start();
  // The program with its closing word.
  std::vector<uint64_t> close();

  const std::map<uint64_t, AddressSites>& sites() const { return sites_; }

 private:
  uint32_t next() const { return static_cast<uint32_t>(words_.size()); }

  std::string hardware_;
  std::vector<uint64_t> words_;
  std::map<uint64_t, AddressSites> sites_;
};

}  // namespace emu::isa
