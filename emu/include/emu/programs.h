#pragma once

#include <cstdint>
#include <string>

#include "emu/card_model.h"

namespace emu::programs {

// Copies `size` bytes from `from` to `to`.
Program copy(uint64_t from, uint64_t to, uint64_t size);
// Adds one to each of `size` int8 values at `from` and stores them at `to`.
Program addOne(uint64_t from, uint64_t to, uint64_t size);

// What an echo writes about its run.
struct EchoRecord {
  uint32_t cluster = 0;
  uint32_t core = 0;
  uint64_t lockId = 0;
  uint64_t runIndex = 0;
  uint32_t commandQueueAddress = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(EchoRecord) == 32);

// Writes the record of its run at `address`: which core ran, under which
// claim, the how-manieth time and from which command queue.
Program echo(uint64_t address);
// The same at `offset` into the core's own memory section, so one program
// attached to every core leaves one record per core.
Program echoInto(const std::string& section, uint64_t offset = 0);

// Runs the instruction words (emu/isa.h) that start at the beginning of the
// core's memory section, or at a fixed address: RMEM writes land in the
// core's RMEM section, moves read and write card memory, and addresses are
// whatever the words say, so a wrong patch or a wrong RMEM image shows as a
// wrong output. The run fails, with a recorded fault saying why, on a word
// it does not know, an RMEM write without its value word, a program without
// its marker, a move outside the card's memory, or more than a million
// words.
Program interpreter(const std::string& section = "IMEM");
Program interpreterAt(uint64_t address);

}  // namespace emu::programs
