/*
 * Builds programs of 64-bit words for the emulated card. A ProgramBuilder appends to words_ in
 * call order and returns itself, so calls chain. Methods that place an address also note next() in
 * sites_ under that address, with separate lists for low words, high words and packed high bytes.
 * The interpreter in programs.cpp takes these words apart again, so a change of layout must be
 * made on both sides.
 */
#include "emu/isa.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace emu::isa {

namespace {

bool keepsIndexHigh(const std::string& hardwareName) {
  std::string lower = hardwareName;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "bellmir-ra";
}

}  // namespace

// The bellmir-ra form keeps the index in bits 38 to 55: bit 56 and the
// opcode above it are fixed bits of the word, not part of the index.
constexpr uint64_t kHighIndexMask = 0x3FFFF;

// On bellmir-ra, index 5 gives 0x7500014600000000. An index above 0x3FFFF loses its upper bits
// there, while the other form carries all 32 bits in the low half.
uint64_t rmemWrite(uint32_t index, const std::string& hardwareName) {
  if (keepsIndexHigh(hardwareName)) return 0x7500000600000000ull | ((index & kHighIndexMask) << 38);
  return 0x7480018000000000ull | index;
}

uint32_t rmemIndex(uint64_t word, const std::string& hardwareName) {
  return keepsIndexHigh(hardwareName) ? static_cast<uint32_t>((word >> 38) & kHighIndexMask)
                                      : static_cast<uint32_t>(word);
}

// Shifting puts the lowest byte first whatever the host's byte order: 0x0102 starts with 02, then
// 01.
std::vector<uint8_t> bytesOf(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 8);
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  return bytes;
}

ProgramBuilder& ProgramBuilder::marker() {
  words_.push_back(word(kMarker, 0));
  return *this;
}

ProgramBuilder& ProgramBuilder::filler(size_t words) {
  words_.insert(words_.end(), words, kFiller);
  return *this;
}

// The value word must come directly before the write word, because the interpreter refuses a write
// that follows anything else.
ProgramBuilder& ProgramBuilder::rmem(uint32_t index, uint32_t v) {
  words_.push_back(value(v));
  words_.push_back(rmemWrite(index, hardware_));
  return *this;
}

// The address is split into its low 32 bits and bits 32 to 39; higher bits are dropped. Each
// next() is taken before the push it belongs to.
ProgramBuilder& ProgramBuilder::source(uint64_t address) {
  sites_[address].lowWords.push_back(next());
  words_.push_back(word(kSourceLow, static_cast<uint32_t>(address)));
  sites_[address].highWords.push_back(next());
  words_.push_back(word(kSourceHigh, static_cast<uint32_t>((address >> 32) & 0xFF)));
  return *this;
}

ProgramBuilder& ProgramBuilder::target(uint64_t address) {
  sites_[address].lowWords.push_back(next());
  words_.push_back(word(kTargetLow, static_cast<uint32_t>(address)));
  sites_[address].highWords.push_back(next());
  words_.push_back(word(kTargetHigh, static_cast<uint32_t>((address >> 32) & 0xFF)));
  return *this;
}

ProgramBuilder& ProgramBuilder::sourceAndTarget(uint64_t source, uint64_t target) {
  sites_[source].lowWords.push_back(next());
  words_.push_back(word(kSourceLow, static_cast<uint32_t>(source)));
  sites_[target].lowWords.push_back(next());
  words_.push_back(word(kTargetLow, static_cast<uint32_t>(target)));
  sites_[source].highByte0.push_back(next());
  sites_[target].highByte1.push_back(next());
  // The source's high byte goes in byte 0 and the target's in byte 1: 0x12 and 0x34 give 0x3412.
  const uint32_t high = static_cast<uint32_t>(((source >> 32) & 0xFF) | (((target >> 32) & 0xFF) << 8));
  words_.push_back(word(kHighBytes, high));
  return *this;
}

ProgramBuilder& ProgramBuilder::addRmemToSource(uint32_t index) {
  words_.push_back(word(kAddRmemToSource, index));
  return *this;
}

ProgramBuilder& ProgramBuilder::addRmemToTarget(uint32_t index) {
  words_.push_back(word(kAddRmemToTarget, index));
  return *this;
}

ProgramBuilder& ProgramBuilder::lengthFromRmem(uint32_t index) {
  words_.push_back(word(kLengthFromRmem, index));
  return *this;
}

// With 0 bytes the interpreter takes the length last loaded by lengthFromRmem().
ProgramBuilder& ProgramBuilder::copy(uint32_t bytes) {
  words_.push_back(word(kCopy, bytes));
  return *this;
}

ProgramBuilder& ProgramBuilder::addOne(uint32_t bytes) {
  words_.push_back(word(kAddOne, bytes));
  return *this;
}

ProgramBuilder& ProgramBuilder::call() {
  words_.push_back(word(kCall, 0));
  return *this;
}

ProgramBuilder& ProgramBuilder::start() {
  words_.push_back(word(kHandOverAtClose, 0));
  return *this;
}

std::vector<uint64_t> ProgramBuilder::close() {
  // The closing word goes on a copy, so the builder can be extended and closed again.
  std::vector<uint64_t> program = words_;
  program.push_back(word(kClose, 0));
  return program;
}

}  // namespace emu::isa
