#pragma once

// The emulated card's program for the inference fixture's bundle: each core
// reads the input of every item placed on it (a Multi bundle's global core:
// on each core of its cluster), changes it as programOf says and writes the
// output, at the addresses the launched model placed them, moved on by the
// activation offsets its RMEM words hold when the bundle names such words,
// as a compiled program reads them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/card_model.h"
#include "infer_fixture.h"
#include "reposition/npu_buffer_size.h"

namespace infertest {

inline bool placedOn(const kpx::Target& target, CoreId core) {
  return target.placementCluster() == static_cast<uint32_t>(core.cluster) &&
         (core.core == Core::GlobalCore || target.placementCore() == static_cast<uint32_t>(core.core));
}

struct ActivationOffsets {
  uint64_t input = 0;
  uint64_t output = 0;
};

// What the core's RMEM holds for the bundle's activation offsets: one word
// that moves the whole activation area, or one for the inputs and one for
// the outputs; none when the bundle names no such word. False when the
// core has no RMEM to read.
inline bool readActivationOffsets(const kpx::Bundle& bundle, emu::ProgramContext& context,
                                  ActivationOffsets& offsets) {
  using T = kpx::RmemType;
  for (const kpx::RmemId& id : bundle.getRmemIds()) {
    const bool whole = id.type == T::DramActivationOffset;
    const bool input = whole || id.type == T::InputActivationOffset;
    const bool output = whole || id.type == T::OutputActivationOffset;
    if (!input && !output) continue;
    const auto rmem = context.section("RMEM");
    uint32_t value = 0;
    if (!rmem || !context.read(rmem->address + 4 * uint64_t{id.id}, &value, sizeof value)) return false;
    if (input) offsets.input = value;
    if (output) offsets.output = value;
  }
  return true;
}

// Runs the program for `desc` on the context's core, at the addresses of
// `bundle`, its bundle where the launch placed it; false when the card
// refused a transfer. Each item goes through two layers, as in a compiled
// network: the first keeps the input as an inner activation where the
// item's output goes, the second reads it back from there and writes the
// output, so that another run in the same activation area meanwhile (on a
// card that steps its programs) shows in the values.
inline bool runCardProgram(const NPUOpDesc& desc, const kpx::Bundle& bundle, emu::ProgramContext& context) {
  int64_t elements = 0;
  if (!npuElementCount(desc.inputs[0], 1, 1, 1, elements)) return false;
  ActivationOffsets offsets;
  if (!readActivationOffsets(bundle, context, offsets)) return false;
  std::vector<int8_t> bytes(static_cast<size_t>(elements));
  const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
  const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
  for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
    if (!placedOn(inputs[t], context.core())) continue;
    const uint64_t output = outputs[t].address + offsets.output;
    if (!context.read(inputs[t].address + offsets.input, bytes.data(), bytes.size()) ||
        !context.write(output, bytes.data(), bytes.size()) || !context.read(output, bytes.data(), bytes.size()))
      return false;
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = programOf(bytes[k], k);
    if (!context.write(output, bytes.data(), bytes.size())) return false;
  }
  return true;
}

}  // namespace infertest
