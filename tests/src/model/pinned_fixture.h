#pragma once

// Models whose card program reads its input and writes its output in place,
// as inference on pinned memory needs: NPU data of Float32 or Uint8 whose
// layout is the user's. The program in device memory adds one to every
// byte of the input and writes it to the output, once per input-sized
// piece of the output (a float output of a uint8 input is four pieces), so
// the bytes a run gives are known whatever road it takes. Its addresses
// carry relocation records, so the card computes the right bytes only where
// the program was relocated for the buffers it runs on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "npu_data_fixture.h"
#include "scoped_env.h"

namespace pinnedtest {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

inline constexpr uint64_t kInput = 0x100000;
inline constexpr uint64_t kOutput = 0x180000;
inline constexpr uint64_t kProgram = 0x200000;
inline constexpr uint64_t kIoBlockSize = 0x10000;
inline constexpr uint64_t kProgramBlockSize = 0x1000;

// What a model is made of: its one input's and output's NPU data types and
// layout, and the item's shape.
struct PinnedModelSpec {
  kpx::DataType inputType = kpx::DataType::Float32;
  kpx::RepositionType layout = kpx::RepositionType::NPUReposition;
  kpx::Shape3 shape{2, 4, 16};
  // The NPU's output rows twice as wide as the user's: the card writes
  // more than the user's shape holds.
  bool paddedOutput = false;
};

// The bytes of the item in the user's shape.
inline uint64_t bytesOf(const PinnedModelSpec& spec, kpx::DataType type) {
  const kpx::Shape3& s = spec.shape;
  return uint64_t{s[0]} * s[1] * s[2] * (type == kpx::DataType::Float32 ? 4 : 1);
}

// A target at a device address: launch places a relocatable model's blocks
// in the card's device memory, so an address relative to the core's own
// memory would be moved twice.
inline kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

class PinnedModels {
 public:
  // The model for Core0 of the hardware.
  std::unique_ptr<ModelImpl> create(const Hardware& hardware, const PinnedModelSpec& spec = {}) {
    const std::string path = write(hardware, spec);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, singleConfig({c00}), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

  std::string write(const Hardware& hardware, const PinnedModelSpec& spec = {}) {
    const std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
    kpx::Bundle bundle = zktest::makeBundle(cores);
    kpx::Shape3 npuOut = spec.shape;
    if (spec.paddedOutput) npuOut[1] *= 2;
    kpx::Input input = zktest::makeInput(spec.shape, spec.shape, spec.shape, {deviceTarget(cores[0], kInput)});
    input.npuDataType = spec.inputType;
    input.repositionType = spec.layout;
    input.userDataTypes = {spec.inputType};
    kpx::Output output = zktest::makeOutput(spec.shape, npuOut, npuOut, {deviceTarget(cores[0], kOutput)});
    output.npuDataType = kpx::DataType::Float32;
    output.repositionType = spec.layout;
    output.userDataTypes = {kpx::DataType::Float32};
    if (spec.layout == kpx::RepositionType::Efficient) {
      // One run: the NPU's layout is the user's.
      const auto elements = static_cast<int32_t>(spec.shape[0] * spec.shape[1] * spec.shape[2]);
      input.references = {{{0}, {elements}, {0}}};
      output.references = {{{0}, {elements}, {0}}};
    }
    bundle.setInputs({input});
    bundle.setOutputs({output});

    const auto inBytes = static_cast<uint32_t>(bytesOf(spec, spec.inputType));
    const uint64_t outBytes = bytesOf(spec, kpx::DataType::Float32);
    emu::isa::ProgramBuilder program(hardware.name);
    program.marker();
    for (uint64_t at = 0; at < outBytes; at += inBytes) program.sourceAndTarget(kInput, kOutput + at).addOne(inBytes);
    emu::isa::ProgramBuilder initStart(hardware.name);
    initStart.marker().sourceAndTarget(kProgram, kProgram).call();
    const uint64_t imem = npudatatest::imemOf(hardware, c00);
    bundle.setSectionBinaries(
        {section(kpx::SectionIdentifier::DDR_IMEM, emu::isa::bytesOf(program.close()), cores[0], kProgram),
         section(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()), cores[0], imem)});

    // Blocks large enough for the item; the output's block ends where the
    // program's begins.
    const uint64_t ioBlock = std::max<uint64_t>(kIoBlockSize, (outBytes * (spec.paddedOutput ? 2 : 1) + 4095) / 4096 * 4096);
    const std::vector<kpx::RelocationBlock> blocks{
        {kInput, ioBlock, 1}, {kOutput, ioBlock, 2}, {kProgram, kProgramBlockSize, 0}};
    kpx::RelocationInfo main = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0);
    npudatatest::addSites(main, program.sites());
    main.values = {kProgram};
    kpx::RelocationInfo init = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 1);
    npudatatest::addSites(init, initStart.sites());
    init.values = {imem};
    bundle.setRelocationInfo({main, init});
    return files_.write(modelFor(hardware, {bundle}));
  }

 private:
  kpx::SectionBinary section(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                             const kpx::CoreConfig& core, uint64_t address) {
    const std::string path = files_.directory() + "/payload" + std::to_string(payloads_++) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    kpx::SectionBinary binary;
    binary.sectionIdentifier = id;
    binary.payloadPath = path;
    binary.payloadSize = bytes.size();
    binary.noPayload = false;
    binary.inPlace = false;
    binary.targets = {zktest::makeTarget(core, address)};
    return binary;
  }

  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files_;
  size_t payloads_ = 0;
};

// Input bytes that differ from their neighbours; as floats, ordinary
// numbers both as they are and with one added to every byte.
inline std::vector<uint8_t> inputBytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i % 4 == 3) ? 0x3e : (i * 7 + seed) % 200);
  return bytes;
}

// What the program makes of the input: one added to every byte, repeated
// over the output.
inline std::vector<uint8_t> expectedBytes(const std::vector<uint8_t>& input, size_t outputBytes) {
  std::vector<uint8_t> out(outputBytes);
  for (size_t i = 0; i < outputBytes; ++i) out[i] = static_cast<uint8_t>(input[i % input.size()] + 1);
  return out;
}

template <typename T>
std::vector<uint8_t> bytesIn(const PinnedMemory<T>& memory) {
  const auto* data = reinterpret_cast<const uint8_t*>(memory.data());
  return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + memory.size());
}

template <typename T>
void fill(const PinnedMemory<T>& memory, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(memory.size(), bytes.size());
  std::memcpy(memory.data(), bytes.data(), bytes.size());
}

// A pinned-compatible model launched on its own emulated card, whose core
// runs the interpreter.
class LaunchedPinned {
 public:
  // On a card of the hardware's own device name, or of `device`.
  explicit LaunchedPinned(const Hardware& hardware, const PinnedModelSpec& spec = {}, const std::string& device = {})
      : acc_(std::make_unique<EmulatedAccelerator>(device.empty() ? std::string(hardware.name) : device)) {
    model_ = models_.create(hardware, spec);
    if (!model_) return;
    acc_->card().attachProgram(c00, emu::programs::interpreter());
    const StatusCode launched = model_->launch(acc_->acc());
    EXPECT_EQ(launched, StatusCode::OK) << statusCodeToString(launched);
  }
  ~LaunchedPinned() {
    if (model_ && acc_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }

  ModelImpl& model() { return *model_; }
  const PinnedRequests& pinned() { return model_->pinnedRequests(); }
  bool ready() { return model_ != nullptr && Peer::launched(*model_); }
  EmulatedAccelerator& acc() { return *acc_; }
  // Destroys the accelerator, which checks that the card holds nothing.
  void destroyAccelerator() { acc_.reset(); }

  template <typename T>
  PinnedMemory<T> allocate(const std::vector<int64_t>& shape) {
    StatusCode status = StatusCode::InternalError;
    PinnedMemory<T> memory = acc_->acc().allocatePinnedMemory<T>(shape, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return memory;
  }

 private:
  PinnedModels models_;
  std::unique_ptr<EmulatedAccelerator> acc_;
  std::unique_ptr<ModelImpl> model_;
};

}  // namespace pinnedtest
