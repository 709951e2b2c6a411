#pragma once

// A relocatable model whose card program really moves data: its INIT_START
// program in instruction memory calls a program in device memory that adds
// one to every NPU byte of the input and writes it to the output. Both carry
// their compile-time addresses in instruction words with relocation
// records, so the card computes the right result only where relocation (at
// launch, or for the device memory of NPU-resident data) put the right
// addresses in. The emulated card's interpreter runs the programs.

#include <gtest/gtest.h>

#include <cstdint>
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
#include "model/npu_data_impl.h"
#include "model_test_support.h"

namespace npudatatest {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

inline constexpr uint64_t kInput = 0x100000;
inline constexpr uint64_t kOutput = 0x180000;
inline constexpr uint64_t kProgram = 0x200000;
inline constexpr uint64_t kIoBlockSize = 0x10000;
inline constexpr uint64_t kProgramBlockSize = 0x1000;
// One item: [2, 4, 64] int8, one NPU byte per value.
inline constexpr kpx::Shape3 kShape{2, 4, 64};
inline constexpr uint32_t kNpuBytes = 2 * 4 * 64;
// The user's value is four times the NPU's on the way in, the NPU's half
// the user's on the way out.
inline constexpr float kInputScale = 4.0f;
inline constexpr float kOutputScale = 0.5f;

inline uint64_t imemOf(const Hardware& hardware, CoreId core) {
  Platform platform(hardware.name);
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  return cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(constant::platform::MemorySection::IMEM);
}

inline void addSites(kpx::RelocationInfo& info, const std::map<uint64_t, emu::isa::AddressSites>& sites) {
  for (const auto& [address, at] : sites) {
    kpx::RelocAddrSets& sets = info.relocAddrs[address];
    sets.first.insert(at.lowWords.begin(), at.lowWords.end());
    sets.second.insert(at.highByte1.begin(), at.highByte1.end());
    sets.third.insert(at.highByte0.begin(), at.highByte0.end());
  }
}

// A target at a device address. A relocatable model's addresses lie in its
// relocation blocks, which launch places in the card's device memory: an
// address relative to the core's own memory would be moved twice.
inline kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

// Writes model files of the add-one model into a scratch directory.
class AddOneModels {
 public:
  // The model, compiled for one core, on the cores of the configuration
  // (core 0 of cluster 0 when it names none); a relocatable model is
  // copied for each of them.
  std::unique_ptr<ModelImpl> create(const Hardware& hardware, ModelConfig config = {}) {
    const std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
    kpx::Bundle bundle = zktest::makeBundle(cores);
    kpx::Input input = zktest::makeInput(kShape, kShape, kShape, {deviceTarget(cores[0], kInput)});
    input.scales = {kInputScale};
    // Taken, so that NPUData's own refusal of 16-bit floats shows.
    input.userDataTypes.push_back(kpx::DataType::Float16);
    kpx::Output output = zktest::makeOutput(kShape, kShape, kShape, {deviceTarget(cores[0], kOutput)});
    output.scales = {kOutputScale};
    bundle.setInputs({input});
    bundle.setOutputs({output});

    emu::isa::ProgramBuilder program(hardware.name);
    program.marker().sourceAndTarget(kInput, kOutput).addOne(kNpuBytes);
    emu::isa::ProgramBuilder initStart(hardware.name);
    initStart.marker().sourceAndTarget(kProgram, kProgram).call();
    const uint64_t imem = imemOf(hardware, c00);
    bundle.setSectionBinaries(
        {section(kpx::SectionIdentifier::DDR_IMEM, emu::isa::bytesOf(program.close()), cores[0], kProgram),
         section(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()), cores[0], imem)});

    const std::vector<kpx::RelocationBlock> blocks{
        {kInput, kIoBlockSize, 1}, {kOutput, kIoBlockSize, 2}, {kProgram, kProgramBlockSize, 0}};
    kpx::RelocationInfo main = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0);
    addSites(main, program.sites());
    main.values = {kProgram};
    kpx::RelocationInfo init = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 1);
    addSites(init, initStart.sites());
    init.values = {imem};
    bundle.setRelocationInfo({main, init});

    const std::string path = files_.write(modelFor(hardware, {bundle}));
    if (config.getCoreIds().empty()) config = singleConfig({c00});
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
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

// An item of user values in HWC order that the scales carry exactly: the
// NPU value of element e is (e * 7 + seed) % 41 - 20.
inline std::vector<float> itemValues(int seed) {
  std::vector<float> values(kNpuBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = kInputScale * static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed)) % 41) - 20);
  return values;
}

// What the model gives for an item, whichever the NPU layout: each NPU
// value plus one, at the output scale.
inline std::vector<float> expectedOf(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (size_t e = 0; e < values.size(); ++e) out[e] = (values[e] / kInputScale + 1.0f) * kOutputScale;
  return out;
}

// The host copy of float data on the host.
inline std::vector<float> hostValues(NPUDataImpl& data) {
  StatusCode status = StatusCode::InternalError;
  const auto* values = static_cast<const float*>(data.rawData(status));
  EXPECT_EQ(status, StatusCode::OK);
  if (values == nullptr) return {};
  return std::vector<float>(values, values + data.dataSize() / sizeof(float));
}

inline void setHostValues(NPUDataImpl& data, const std::vector<float>& values) {
  StatusCode status = StatusCode::InternalError;
  auto* host = static_cast<float*>(data.rawData(status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(values.size() * sizeof(float), data.dataSize());
  std::copy(values.begin(), values.end(), host);
}

// A model launched on its own emulated card running the interpreter on
// every core the model runs on (the configuration's; core 0 of cluster 0
// when it names none).
class LaunchedAddOne {
 public:
  explicit LaunchedAddOne(const Hardware& hardware, ModelConfig config = {})
      : hardware_(hardware), acc_(std::make_unique<EmulatedAccelerator>(hardware.name)) {
    model_ = models_.create(hardware, config);
    if (!model_) return;
    for (const CoreId& core : model_->description().targetCoreIds)
      acc_->card().attachProgram(core, emu::programs::interpreter());
    const StatusCode launched = model_->launch(acc_->acc());
    EXPECT_EQ(launched, StatusCode::OK) << statusCodeToString(launched);
  }
  ~LaunchedAddOne() {
    if (model_ && acc_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }

  ModelImpl& model() { return *model_; }
  bool ready() { return model_ != nullptr && Peer::launched(*model_); }
  EmulatedAccelerator& acc() { return *acc_; }
  // Destroys the accelerator and checks that the card holds nothing.
  void destroyAccelerator() { acc_.reset(); }

 private:
  Hardware hardware_;
  AddOneModels models_;
  std::unique_ptr<EmulatedAccelerator> acc_;
  std::unique_ptr<ModelImpl> model_;
};

}  // namespace npudatatest
