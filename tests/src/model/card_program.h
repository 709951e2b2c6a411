#pragma once

// The emulated card's program for the inference fixture's bundle: each core
// reads the input of every item placed on it (a Multi bundle's global core:
// on each core of its cluster), changes it as programOf says and writes the
// output, at the addresses the launched model placed them.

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

// Runs the program for `desc` on the context's core, at the addresses of
// `bundle`, its bundle where the launch placed it; false when the card
// refused a transfer.
inline bool runCardProgram(const NPUOpDesc& desc, const kpx::Bundle& bundle, emu::ProgramContext& context) {
  int64_t elements = 0;
  if (!npuElementCount(desc.inputs[0], 1, 1, 1, elements)) return false;
  std::vector<int8_t> bytes(static_cast<size_t>(elements));
  const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
  const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
  for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
    if (!placedOn(inputs[t], context.core())) continue;
    if (!context.read(inputs[t].address, bytes.data(), bytes.size())) return false;
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = programOf(bytes[k], k);
    if (!context.write(outputs[t].address, bytes.data(), bytes.size())) return false;
  }
  return true;
}

}  // namespace infertest
