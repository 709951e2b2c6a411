#pragma once

// Encoding: lowered scenario ops packed into command words by the bit fields
// the interface description gives each op, in chunks that no op straddles
// unless it is longer than a chunk.

#include <cstdint>
#include <vector>

#include "global_core/gc_abi.h"
#include "global_core/scenario_lowering.h"

namespace quenlark::gc_scenario {

// The most words one op may occupy when a scenario uses it. The executor's
// ops carry at most three 32-bit parameters; the bound keeps an interface
// description from making every request build and upload gigabytes of
// command words. An op of no words cannot be encoded at all: the executor
// would never see it, and without its HALT would run on into the slots.
// The description may hold such ops; only a scenario that uses one is
// refused, when it is encoded. A scenario uses the NOP when it pads.
inline constexpr uint32_t kMaxOpWords = 256;

// The layout stored under op's name; std::runtime_error
// "op not in ABI: <name>" when there is none.
const OpLayout& findOpLayout(const GcAbi& abi, Op op);

// The command words, padding included, that ops encode to. Counted in 64
// bits, so that no interface description can make the count wrap.
uint64_t CountScenarioWords(const GcAbi& abi, const std::vector<ScenarioOp>& ops);

// The command words of ops, chunk padding included; the padding word is the
// first word of the NOP. LinkError for an op that ops use, the NOP when
// some op needs padding before it, whose layout has no words or more than
// kMaxOpWords; std::runtime_error (findOpLayout) for one the interface does
// not describe.
std::vector<uint32_t> encodeScenario(const GcAbi& abi, const std::vector<ScenarioOp>& ops);

// Appends op's words, packed by layout, to words.
void packOpFields(const OpLayout& layout, const ScenarioOp& op, std::vector<uint32_t>& words);

}  // namespace quenlark::gc_scenario
