#pragma once

// The global-core executor as the emulated card knows it: the binary a model
// file carries ("GC executor" payload) and the interface description that
// comes with it ("GC executor ABI" payload). The binary opens with an
// isa::kExecutor word and carries the interface text it was made for, so
// the card's executor reads its scenarios by the same description the host
// builds them by, whichever one a test chooses.
//
// The image, all integers little-endian:
//   0   8 bytes  isa::word(isa::kExecutor, n)
//   8   n bytes  the interface text (JSON)
//   8+n          zero bytes up to a multiple of 8

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global_core/gc_abi.h"

namespace emu::gc {

// The default interface's "rmem" values: the RMEM word of a global core at
// which the host writes a run's three-word start block, and the two values
// the host validates and keeps.
constexpr uint32_t kStartBlockIndex = 16;
constexpr uint32_t kImemDramInfo = 24;
constexpr uint32_t kMode = 0;

// The emulated executor's own interface description, as JSON text: every
// op the builder emits, told apart by an opcode in bits 24 to 31 of its
// first word; chunks of 16 words; a local RMEM of 2^18 words; an 8-word
// start-info block (imem_dma_size at 0, core k's address at 1 + k); an
// address shift of 4; the start block at kStartBlockIndex.
std::string executorAbiText();
// The same document as MessagePack, the form of the model file's payload.
std::vector<uint8_t> executorAbiMessagePack();

// The executor binary for an interface text.
std::vector<uint8_t> executorImage(const std::string& abiText = executorAbiText());
// The size of that binary: the executor reloads itself from the model
// memory it was placed in at launch, and knows its own length.
uint64_t executorImageSize(uint64_t abiTextBytes);

// What the executor takes from its interface text.
struct ExecutorInterface {
  quenlark::gc_scenario::GcAbi abi;
  uint32_t startBlockIndex = 0;  // "rmem" -> "scenario_dram_info"
};

// Reads an interface text as the executor does. Empty, with the reason in
// `why`, for anything but a well-formed description: not one JSON object,
// nested deeper than a description is, a required member missing or of
// another type, a number out of range (a chunk of 0 words, an address shift
// outside 1 to 31, a start-info offset outside its block).
std::optional<ExecutorInterface> readExecutorInterface(std::string_view text, std::string& why);

}  // namespace emu::gc
