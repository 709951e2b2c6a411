#include "global_core/scenario_encoding.h"

#include <array>
#include <stdexcept>
#include <string>

#include "global_core/link_error.h"

namespace quenlark::gc_scenario {
namespace {

using LayoutTable = std::array<const OpLayout*, kLastOpCode + 1>;

void requireChunk(const GcAbi& abi) {
  if (abi.scenario_chunk == 0) throw LinkError("scenario_chunk cannot be 0");
}

uint8_t checkedCode(const ScenarioOp& op) {
  const auto code = static_cast<uint8_t>(op.op);
  if (code > kLastOpCode) throw LinkError("unknown Op value");
  return code;
}

// Each code's layout is looked up once per scenario.
const OpLayout& cachedLayout(LayoutTable& table, const GcAbi& abi, const ScenarioOp& op) {
  const OpLayout*& entry = table[checkedCode(op)];
  if (entry == nullptr) entry = &findOpLayout(abi, op.op);
  return *entry;
}

// Where the op that follows position words lands: an op that would cross
// into the next chunk starts there instead (a whole chunk later when it is
// longer than a chunk and would start at a chunk's beginning).
uint64_t paddingBefore(uint64_t words, uint32_t chunk, uint32_t opWords) {
  const uint64_t inChunk = words % chunk;
  return inChunk + opWords > chunk ? chunk - inChunk : 0;
}

void requireEncodableWords(const OpLayout& layout, Op op) {
  if (layout.words == 0 || layout.words > kMaxOpWords) {
    throw LinkError(std::string(opName(op)) + ": op of " + std::to_string(layout.words) +
                    " words — cannot encode (1 to " + std::to_string(kMaxOpWords) + ")");
  }
}

uint64_t countWords(LayoutTable& table, const GcAbi& abi, const std::vector<ScenarioOp>& ops) {
  uint64_t words = 0;
  for (const ScenarioOp& op : ops) {
    const uint32_t opWords = cachedLayout(table, abi, op).words;
    words += paddingBefore(words, abi.scenario_chunk, opWords) + opWords;
  }
  return words;
}

// The word that pads up to a chunk's end: the first word of a NOP packed
// with its own layout. The NOP is an op the scenario uses to pad, held to
// what every op is held to.
uint32_t paddingWord(const GcAbi& abi) {
  const OpLayout& nop = findOpLayout(abi, Op::Nop);
  requireEncodableWords(nop, Op::Nop);
  std::vector<uint32_t> words;
  packOpFields(nop, ScenarioOp{Op::Nop, {}, 0}, words);
  return words.front();
}

}  // namespace

const OpLayout& findOpLayout(const GcAbi& abi, Op op) {
  const char* name = opName(op);
  const auto found = abi.ops.find(name);
  if (found == abi.ops.end()) throw std::runtime_error(std::string("op not in ABI: ") + name);
  return found->second;
}

uint64_t CountScenarioWords(const GcAbi& abi, const std::vector<ScenarioOp>& ops) {
  requireChunk(abi);
  LayoutTable table{};
  return countWords(table, abi, ops);
}

void packOpFields(const OpLayout& layout, const ScenarioOp& op, std::vector<uint32_t>& words) {
  const size_t first = words.size();
  words.resize(first + layout.words, 0);
  const std::string name = opName(op.op);
  for (const AbiField& field : layout.fields) {
    uint32_t value = field.value;
    if (!field.has_value) {
      const ScenarioParam* param = findParam(op, field.name);
      if (param == nullptr) throw LinkError(name + ": param '" + field.name + "' missing");
      value = param->value;
    }
    // Widths of 32 and more take any value; the masks are built in 64 bits
    // so that no width makes a shift undefined.
    const uint64_t mask = field.width >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << field.width) - 1;
    if (value > mask) {
      throw LinkError(name + " param '" + field.name + "' > " + std::to_string(field.width) + "bit — cannot encode");
    }
    const uint32_t word = field.bit / 32;
    const uint32_t shift = field.bit % 32;
    if (word >= layout.words || uint64_t{shift} + field.width > 32) {
      throw LinkError(name + " field '" + field.name + "' exceeds word boundary");
    }
    words[first + word] |= static_cast<uint32_t>((value & mask) << shift);
  }
}

std::vector<uint32_t> encodeScenario(const GcAbi& abi, const std::vector<ScenarioOp>& ops) {
  requireChunk(abi);
  const uint32_t chunk = abi.scenario_chunk;
  // Every op is looked up and its size checked before any word is made, so
  // that no layout's size is ever allocated unchecked.
  LayoutTable table{};
  uint64_t opWords = 0;
  for (const ScenarioOp& op : ops) {
    const OpLayout& layout = cachedLayout(table, abi, op);
    requireEncodableWords(layout, op.op);
    opWords += layout.words;
  }
  const uint64_t total = countWords(table, abi, ops);
  // The NOP is looked at, like any op, only when the scenario uses it: when
  // some op needs padding before it.
  const uint32_t padding = total > opWords ? paddingWord(abi) : 0;
  std::vector<uint32_t> words;
  words.reserve(total);
  for (const ScenarioOp& op : ops) {
    const OpLayout& layout = *table[static_cast<uint8_t>(op.op)];
    words.insert(words.end(), paddingBefore(words.size(), chunk, layout.words), padding);
    packOpFields(layout, op, words);
  }
  return words;
}

}  // namespace quenlark::gc_scenario
