#pragma once

// Interface descriptions for the scenario builder's tests and fuzz target,
// written with a general JSON library so that the builder's own reader is
// checked against an independent writer.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace gc_test {

// The fixed opcode every op of fullAbiDocument carries in bits 24 to 31.
constexpr uint32_t kOpcodeBase = 0x40;

// A field object; value < 0 leaves "value" out.
nlohmann::json field(const std::string& name, uint32_t bit, uint32_t width, int64_t value = -1);

// An op of the given words: its opcode field first (opcode = kOpcodeBase +
// code), then the parameter fields.
// (A vector rather than a json value: a braced list of one json value is a
// copy of it for some compilers and an array for others.)
nlohmann::json opWithCode(const std::string& name, uint32_t code, uint32_t words,
                          std::vector<nlohmann::json> parameterFields);

// Every op the builder emits, each told apart by its opcode, with one-, two-
// and four-word layouts; chunk 16, RMEM of 4096 words, an 8-word start-info
// block (imem_dma_size at 0, core k at 1 + k) and an address shift of 4.
nlohmann::json fullAbiDocument();

// fullAbiDocument as compact text, the form the model side hands over.
std::string fullAbiText();

}  // namespace gc_test
