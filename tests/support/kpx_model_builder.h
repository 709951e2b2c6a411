#pragma once

// Small model files for tests of what the runtime makes of them: records
// built in memory with plain defaults, then written by the project's own kpx
// writer and read back, so that a test sees a model exactly as a file gives
// it.

#include <cstddef>  // before kpx/format.h, which uses size_t without including it
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kpx/format.h"
#include "kpx/model.h"

namespace zktest {

// A core of a bundle; PE sizes of 0 leave them to the hardware.
kpx::CoreConfig makeCore(uint32_t cluster, uint32_t core, kpx::CoreMode mode = kpx::CoreMode::Single,
                         uint32_t sizePeInput = 0, uint32_t sizePeOutput = 0);

// A placement on the core, named through the embedded core designation (the
// packed pair left unset), as current model files carry it.
kpx::Target makeTarget(const kpx::CoreConfig& core, uint64_t address);

// An int8 input or output with a uniform scale of 1 (zero point 0: the file
// carries one per scale for outputs, and for asymmetric inputs), reposition type
// Default, IO type Normal, no sequence lengths, Float32 and Int8 as user
// types; shapes are (height, width, channel).
kpx::Input makeInput(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped,
                     std::vector<kpx::Target> targets = {});
kpx::Output makeOutput(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped,
                       std::vector<kpx::Target> targets = {});

// A section without payload bytes of the given size.
kpx::SectionBinary makeSection(kpx::SectionIdentifier id, uint64_t size, std::vector<kpx::Target> targets);

kpx::SequenceLengthAxis makeAxis(kpx::SequenceLengthAxisType type, kpx::Axis axis, float multiplier = 1.0f,
                                 float bias = 0.0f);

// Input 0's and output 0's height governed by one Default sequence length
// of at most maxSteps, whose value goes to the bundle's RMEM id at
// position rmemPosition (the caller puts the id there).
void governHeightByLength(kpx::Bundle& bundle, uint32_t maxSteps, uint32_t rmemPosition);

// One relocation record holding the blocks (start, size, kind), compiled for
// the core mode and patching the kind of program (0 the main program, any
// other an init-start program).
kpx::RelocationInfo makeRelocation(const std::vector<kpx::RelocationBlock>& blocks,
                                   kpx::CoreMode mode = kpx::CoreMode::Single, uint8_t programKind = 0);

// A bundle of inference scenario Normal on the given cores.
kpx::Bundle makeBundle(std::vector<kpx::CoreConfig> cores);

// A model-level metadata entry holding the document as MessagePack: a layer
// graph of one model variant, as model metadata carries it.
kpx::Metadatum makeMetadatum(const nlohmann::json& document);

// A model of the bundles for the hardware, with a compiler version set.
kpx::Model makeModel(std::vector<kpx::Bundle> bundles,
                     kpx::HardwareVersion hardware = kpx::HardwareVersion::BellmirRA);

// The model written in the format version (7.1 unless given) and read back;
// a failure to write or read fails the calling test and gives an empty model.
kpx::Model writeAndRead(const kpx::Model& model, uint32_t formatVersion = kpx::kVersion7_1);

}  // namespace zktest
