#pragma once

// A relocatable model whose card program really moves data: per variant, an
// INIT_START program in instruction memory starts a program in device memory
// that adds one to every NPU byte of the input and writes it to the output.
// Both carry their compile-time addresses in instruction words with
// relocation records, so the card computes the right result only where
// relocation (at launch, or for the device memory of NPU-resident data) put
// the right addresses in. The INIT_START program hands the core over to the
// device-memory program at its closing word, so that RMEM writes placed in
// front of that word (the runtime's, for a model with RMEM words) land
// before the program reads them. The emulated card's interpreter
// (emu::programs::interpreter) runs the programs.
//
// The C++ model tests and the Python tests' test-only module write it alike.

#include <cstddef>  // before kpx/format.h, which uses size_t without including it
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/isa.h"
#include "kpx/format.h"
#include "kpx/model.h"
#include "quenlark/type.h"

namespace zktest {

// Compile-time addresses of variant 0; variant k lies kAddOneVariantStride x k
// past them, so that no two variants' blocks meet.
inline constexpr uint64_t kAddOneInput = 0x100000;
inline constexpr uint64_t kAddOneOutput = 0x180000;
inline constexpr uint64_t kAddOneProgram = 0x200000;
inline constexpr uint64_t kAddOneIoBlockSize = 0x10000;
inline constexpr uint64_t kAddOneProgramBlockSize = 0x1000;
inline constexpr uint64_t kAddOneVariantStride = 0x200000;
// The RMEM words of a model with activation offsets: the offsets of the
// input and of the output activation slot in use.
inline constexpr uint32_t kAddOneInputOffsetWord = 20;
inline constexpr uint32_t kAddOneOutputOffsetWord = 21;
// The RMEM word of an in-place model's sequence length: the NPU bytes of
// the request's item.
inline constexpr uint32_t kInPlaceLengthWord = 22;

// One variant: one int8 input and one int8 output of the shape
// (height, width, channel), one NPU byte per value, and their scales.
struct AddOneVariant {
  kpx::Shape3 shape{2, 4, 64};
  float inputScale = 4.0f;
  float outputScale = 0.5f;
  // The bundle names its input and output activation offsets as RMEM words
  // (kAddOneInputOffsetWord, kAddOneOutputOffsetWord), which gives the
  // model activation slots, and its program adds them to the addresses it
  // reads and writes, as a compiled one does.
  bool activationOffsets = false;
  // The variant reads its input where variant 0 reads its own, in variant
  // 0's input block: the two bundles then share an activation block.
  bool readsFirstInput = false;
  // The program works in two layers, as a compiled network does: the first
  // writes the input plus one to an inner activation kAddOneInnerOffset
  // bytes into the output's block (moved on by the output's activation
  // offset), the second copies it to the output. The same values come out.
  bool innerActivation = false;
};

// Where the inner activation lies, from the output's address.
inline constexpr uint64_t kAddOneInnerOffset = 0x8000;

// The start of the core's instruction memory on the hardware.
uint64_t imemOf(const std::string& hardwareName, quenlark::CoreId core);

// Adds the program's address sites to the relocation record.
void addSites(kpx::RelocationInfo& info, const std::map<uint64_t, emu::isa::AddressSites>& sites);

// The bundle's two relocation records, both within `blocks`: its program,
// at `address` in device memory, and the INITSTART program at `imem` in
// instruction memory that starts it.
void relocatePrograms(kpx::Bundle& bundle, const std::vector<kpx::RelocationBlock>& blocks,
                      const emu::isa::ProgramBuilder& program, uint64_t address,
                      const emu::isa::ProgramBuilder& initStart, uint64_t imem);

// The model for the hardware, compiled for core 0 of cluster 0 (a
// relocatable model is copied for each core it runs on): one bundle per
// variant, and with more than one variant a layer graph per variant that
// runs its own bundle. Float32, Int8 and Float16 users in (16-bit floats
// taken, so that NPU-resident data's own refusal of them shows), Float32 and
// Int8 out. The programs' payloads are written into `payloadDirectory`, which
// must hold them until the model is saved (the saved file carries them).
// An empty model when a payload cannot be written.
kpx::Model addOneModel(const std::string& hardwareName, kpx::HardwareVersion version,
                       const std::vector<AddOneVariant>& variants, const std::string& payloadDirectory);

// A model whose program reads its input and writes its output in place, as
// inference on pinned memory needs: NPU data of Float32 or Uint8 whose
// layout is the user's. The program adds one to every byte of the input and
// writes it to the output, once per input-sized piece of the output (a
// float output of a uint8 input is four pieces), so the bytes a run gives
// are known whatever road it takes. Same addresses as variant 0 above.
struct InPlaceModelSpec {
  kpx::DataType inputType = kpx::DataType::Float32;
  kpx::RepositionType layout = kpx::RepositionType::NPUReposition;
  kpx::Shape3 shape{2, 4, 16};
  // The NPU's output rows twice as wide as the user's: the card writes
  // more than the user's shape holds.
  bool paddedOutput = false;
  // As AddOneVariant's.
  bool activationOffsets = false;
  // Above 0: the item's height is a sequence length of 1 to this many
  // stored heights, and the program moves as many NPU bytes as RMEM word
  // kInPlaceLengthWord holds (float input and output only). The shape and
  // the bytes below are of one stored height.
  uint32_t lengthSteps = 0;
  // RMEM writes the INIT_START program makes itself before it hands over,
  // as a compiler may put them in: word index -> compiled value.
  std::map<uint32_t, uint32_t> startWrites{};
};

// The bytes of the item in the user's shape.
uint64_t inPlaceBytes(const InPlaceModelSpec& spec, kpx::DataType type);

// The in-place model for the hardware, compiled for core 0 of cluster 0,
// its payloads written as addOneModel's; an empty model when a payload
// cannot be written.
kpx::Model inPlaceModel(const std::string& hardwareName, kpx::HardwareVersion version, const InPlaceModelSpec& spec,
                        const std::string& payloadDirectory);

}  // namespace zktest
