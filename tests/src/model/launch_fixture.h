#pragma once

// Models to launch on the emulated card, written by the kpx writer with
// real section payloads: a program in device memory whose words name the
// model's buffers, its weights, an INITSTART program and the on-chip cache
// programs, placed either relocatably (with the relocation records that
// move it) or at the fixed device-memory addresses of each core. What the
// launch tests check of the card: the bytes of every section at its placed
// address, and the state a launch leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_test_support.h"
#include "relocation/npu_instruction.h"

namespace launchtest {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

// Where the relocatable fixture compiles things (any address: relocation
// moves them), inside four blocks: inputs, outputs, program and weights,
// KV cache.
inline constexpr uint64_t kInput = 0x100000;
inline constexpr uint64_t kOutput = 0x180000;
inline constexpr uint64_t kProgram = 0x200000;
inline constexpr uint64_t kProgramSize = 0x1000;
inline constexpr uint64_t kWeights = 0x201000;
inline constexpr uint64_t kWeightsSize = 0x800;
inline constexpr uint64_t kCache = 0x300000;
inline constexpr uint64_t kIoBlockSize = 0x10000;
// A word of the program that jumps within it.
inline constexpr uint64_t kJumpTarget = kProgram + 0x800;
// An address in the input block but far past the input itself.
inline constexpr uint64_t kPastInput = kInput + 0x8000;

// The program's words that carry addresses: the input, the output, the
// weights (low word and byte 0 of another), the jump; with pastInput, one
// past the input.
inline constexpr uint32_t kInputWord = 1;
inline constexpr uint32_t kOutputWord = 2;
inline constexpr uint32_t kWeightsLowWord = 3;
inline constexpr uint32_t kWeightsHighWord = 4;
inline constexpr uint32_t kJumpWord = 5;
inline constexpr uint32_t kPastInputWord = 6;

// The sizes of the on-chip programs, placed in the core's IMEM.
inline constexpr uint64_t kCacheProgramOffset = 0x40000;
inline constexpr uint64_t kCacheProgramSize = 0x100;
inline constexpr uint64_t kRearrangeOffset = 0x80000;
inline constexpr uint64_t kRearrangeSize = 0x40;

inline uint64_t word(const std::vector<uint8_t>& program, size_t index) {
  return readInstructionWord(program.data(), index);
}

// An INITSTART program: its marker, a word for the input's address, a
// filler and its end.
inline std::vector<uint8_t> initStartProgram() {
  std::vector<uint8_t> bytes(4 * 8);
  writeInstructionWord(bytes.data(), 0, uint64_t{kOpcodeMarker} << 58);
  writeInstructionWord(bytes.data(), 1, 0x0123456700000000);
  writeInstructionWord(bytes.data(), 2, kFillerWord);
  writeInstructionWord(bytes.data(), 3, uint64_t{kOpcodeClose} << 58);
  return bytes;
}

inline uint64_t imemOf(const Hardware& hardware, CoreId core) {
  Platform platform(hardware.name);
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  return cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(constant::platform::MemorySection::IMEM);
}

inline uint64_t ddrOf(const Hardware& hardware, CoreId core) {
  Platform platform(hardware.name);
  Platform::ClusterInfo cluster = platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster));
  return cluster.getOrAddCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(constant::platform::MemorySection::DDR);
}

// How a fixture model is put together.
struct ModelOptions {
  bool relocatable = true;
  // The program names an address in the input block past the input.
  bool pastInput = false;
  // The relocation record of the program names the program's address.
  bool programRecord = true;
  // RMEM ids for the INITSTART program to write.
  std::vector<uint32_t> rmemIds;
  // A second INITSTART program that is not one (no marker).
  bool brokenSecondInitStart = false;
  // Which on-chip programs the bundle carries.
  bool initStart = true;
  bool imemInit = false;
  bool sectionImages = false;
};

// The payloads the fixture wrote, by section kind.
struct Payloads {
  std::vector<uint8_t> program;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> initStart;
  std::vector<uint8_t> cacheProgram;
  std::vector<uint8_t> rearrange;
};

class LaunchFixture : public ::testing::Test {
 protected:
  kpx::SectionBinary payloadSection(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                                    std::vector<kpx::Target> targets) {
    return files_.section(id, bytes, std::move(targets));
  }

  // One Single bundle on the cores. A relocatable one compiles everything
  // at the addresses above on every core; a fixed one puts each core's
  // buffers and sections into its own device memory.
  kpx::Bundle fixtureBundle(const Hardware& hardware, const std::vector<CoreId>& cores, const ModelOptions& options) {
    const std::vector<kpx::CoreConfig> designations = designate(kpx::CoreMode::Single, cores);
    kpx::Bundle bundle = zktest::makeBundle(designations);
    const auto at = [&](size_t i, uint64_t address) {
      return options.relocatable ? address : ddrOf(hardware, cores[i]) + address;
    };
    const auto targets = [&](uint64_t address) {
      std::vector<kpx::Target> list;
      for (size_t i = 0; i < cores.size(); ++i) list.push_back(zktest::makeTarget(designations[i], at(i, address)));
      return list;
    };
    const auto onChip = [&](uint64_t offset) {
      std::vector<kpx::Target> list;
      for (size_t i = 0; i < cores.size(); ++i)
        list.push_back(zktest::makeTarget(designations[i], imemOf(hardware, cores[i]) + offset));
      return list;
    };
    bundle.setInputs({zktest::makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, targets(kInput))});
    bundle.setOutputs({zktest::makeOutput({2, 2, 8}, {2, 2, 8}, {2, 2, 8}, targets(kOutput))});

    // The sections the placement writes come first in the file, so that a
    // file cut short further on lets the launch get further.
    std::vector<kpx::SectionBinary> sections;
    using S = kpx::SectionIdentifier;
    sections.push_back(payloadSection(S::DDR_IMEM, payloads_.program, targets(kProgram)));
    sections.push_back(payloadSection(S::DDR_weight, payloads_.weights, targets(kWeights)));
    // A cache program in instruction memory has no place in the copies of a
    // relocatable model: expansion refuses it.
    if (!options.relocatable)
      sections.push_back(payloadSection(S::IMEM_CACHE, payloads_.cacheProgram, onChip(kCacheProgramOffset)));
    if (options.initStart) sections.push_back(payloadSection(S::IMEM_INITSTART, payloads_.initStart, onChip(0)));
    if (options.brokenSecondInitStart) {
      std::vector<uint8_t> broken = payloads_.initStart;
      writeInstructionWord(broken.data(), 0, kFillerWord);
      sections.push_back(payloadSection(S::IMEM_INITSTART, broken, onChip(0x1000)));
    }
    if (options.imemInit) sections.push_back(payloadSection(S::IMEM_INIT, payloads_.initStart, onChip(0x2000)));
    if (options.sectionImages) {
      sections.push_back(payloadSection(S::IMEM, payloads_.cacheProgram, onChip(0x3000)));
      sections.push_back(payloadSection(S::SRAM, payloads_.rearrange, onChip(0x4000)));
    }
    sections.push_back(payloadSection(S::IMEM_CACHE_REARRANGE, payloads_.rearrange, onChip(kRearrangeOffset)));
    bundle.setSectionBinaries(sections);

    std::vector<kpx::RmemId> rmem;
    for (uint32_t id : options.rmemIds) rmem.push_back({kpx::RmemType::DramBaseOffset, id, 1.0f, 0.0f});
    bundle.setRmemIds(rmem);

    kpx::CacheDesignation cache;
    cache.name = "kv";
    cache.size = 0x100;
    cache.type = kpx::CacheType::Batch;
    cache.batches = {{0, targets(kCache)}};
    bundle.setCacheDesignations({cache});

    if (options.relocatable) addRelocationRecords(bundle, cores, hardware, options);
    return bundle;
  }

  void addRelocationRecords(kpx::Bundle& bundle, const std::vector<CoreId>& cores, const Hardware& hardware,
                            const ModelOptions& options) {
    const std::vector<kpx::RelocationBlock> blocks{{kInput, kIoBlockSize, 1},
                                                   {kOutput, kIoBlockSize, 2},
                                                   {kProgram, kProgramSize + kWeightsSize, 0},
                                                   {kCache, 0x1000, 0}};
    kpx::RelocationInfo main = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0);
    main.relocAddrs[kInput].first = {kInputWord};
    main.relocAddrs[kOutput].first = {kOutputWord};
    main.relocAddrs[kWeights].first = {kWeightsLowWord};
    main.relocAddrs[kWeights].third = {kWeightsHighWord};
    main.relocAddrs[kJumpTarget].first = {kJumpWord};
    if (options.pastInput) main.relocAddrs[kPastInput].first = {kPastInputWord};
    if (options.programRecord) main.values = {kProgram};

    kpx::RelocationInfo init = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 1);
    init.relocAddrs[kInput].first = {1};
    // Init-start programs are named by their core's instruction memory, where
    // a copy of the model puts every one of them.
    for (const CoreId& core : cores) init.values.push_back(imemOf(hardware, core));
    bundle.setRelocationInfo({main, init});
  }

  // The model of one bundle written to a file and created for the cores.
  std::unique_ptr<ModelImpl> createModel(const Hardware& hardware, const std::vector<CoreId>& cores,
                                         const ModelOptions& options = {}, ModelConfig config = {}) {
    if (config.getCoreIds().empty() && config.getNumCores() == 0) config = singleConfig(cores);
    const kpx::Model file = modelFor(hardware, {fixtureBundle(hardware, cores, options)});
    path_ = files_.write(file, options.relocatable ? kpx::kVersion7_1 : kpx::kVersion6);
    StatusCode status = StatusCode::InternalError;
    auto model = ModelImpl::create(path_, config, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (model) {
      EXPECT_EQ(model->description().relocatable(), options.relocatable);
    }
    return model;
  }

  // The bytes at a device address as the card holds them.
  static std::vector<uint8_t> cardBytes(EmulatedAccelerator& acc, uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(acc.card().read(address, bytes.data(), size)) << fmt::format("0x{:x}", address);
    return bytes;
  }

  // Host writes of the card that touched the address.
  static size_t writesAt(EmulatedAccelerator& acc, uint64_t address) {
    emu::EventFilter filter;
    filter.kind = emu::EventKind::Write;
    filter.address = address;
    return acc.card().journal().count(filter);
  }

  // The target of the first section of the kind on the core, as the model
  // now places it.
  static uint64_t placedAddress(const ModelImpl& model, kpx::SectionIdentifier id, CoreId core) {
    for (const kpx::SectionBinary& section : Peer::placedBundles(model).at(0).getSectionBinaries())
      if (section.sectionIdentifier == id)
        for (const kpx::Target& target : section.targets)
          if (target.placementCluster() == static_cast<uint32_t>(core.cluster) &&
              target.placementCore() == static_cast<uint32_t>(core.core))
            return target.address;
    ADD_FAILURE() << "no section of that kind on the core";
    return 0;
  }

  static uint64_t inputAddress(const ModelImpl& model, size_t core = 0) {
    return Peer::placedBundles(model).at(0).getInputs().at(0).targets.at(core).address;
  }
  static uint64_t outputAddress(const ModelImpl& model, size_t core = 0) {
    return Peer::placedBundles(model).at(0).getOutputs().at(0).targets.at(core).address;
  }

  Payloads payloads_{zktest::pattern(kProgramSize, 3), zktest::pattern(kWeightsSize, 41), initStartProgram(),
                     zktest::pattern(kCacheProgramSize, 77), zktest::pattern(kRearrangeSize, 99)};
  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files_;
  std::string path_;
};

// What a launch leaves on the accelerator and in the model, to compare
// before and after a launch that fails.
// One model on one chip family: the cores it is compiled for, and whether
// it is relocatable; the parameter of the launch tests that run on every
// family.
struct CardCase {
  Hardware hardware;
  std::vector<CoreId> cores;
  bool relocatable;
};

inline void PrintTo(const CardCase& c, std::ostream* out) {
  *out << c.hardware.name << (c.relocatable ? " relocatable on " : " fixed on ") << c.cores.size() << " core(s)";
}

inline std::string cardCaseName(const ::testing::TestParamInfo<CardCase>& info) {
  std::string name = std::string(info.param.hardware.name) + (info.param.relocatable ? "_relocatable" : "_fixed") +
                     "_" + std::to_string(info.param.cores.size()) + "core";
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

struct LaunchState {
  std::vector<std::string> ledger;
  size_t models = 0;
  // Models the accelerator still waits for when it goes.
  size_t ties = 0;
  size_t memoryRecords = 0;
  size_t poolBuffers = 0;
  bool hasQueue = false;
  bool hasScheduler = false;
  size_t binarySets = 0;
  size_t hostSets = 0;
  bool watchdogView = false;
  bool accelerator = false;

  static LaunchState of(EmulatedAccelerator& acc, ModelImpl& model) { return of(acc.acc(), acc.card(), model); }
  static LaunchState of(AcceleratorImpl& acc, emu::CardModel& card, ModelImpl& model) {
    LaunchState state;
    state.ledger = card.ledger().describe();
    state.models = acc.launchedModels().size();
    state.ties = acc.tiedModelCount();
    state.memoryRecords = acc.modelMemory(&model).size();
    state.poolBuffers = Peer::memoryPool(model).bufferCount();
    state.hasQueue = acc.hasTaskQueue(&model);
    state.hasScheduler = acc.hasScheduler(&model);
    state.binarySets = Peer::watchdogView(model).programs.size();
    state.hostSets = Peer::watchdogView(model).supplementaryPrograms.size();
    state.watchdogView = Peer::watchdogView(model).memoryPool != nullptr || !Peer::watchdogView(model).opDescs.empty();
    state.accelerator = Peer::accelerator(model) != nullptr;
    return state;
  }

  bool operator==(const LaunchState&) const = default;
};

// A pool without allocator refuses without allocating.
inline bool poolHasAllocator(ModelImpl& model) {
  void* probe = nullptr;
  const StatusCode status = Peer::memoryPool(model).allocateHostMemory(&probe, 1);
  if (status == StatusCode::OK) {
    EXPECT_EQ(Peer::memoryPool(model).freeHostMemory(probe), StatusCode::OK);
  }
  return status != StatusCode::MemoryPool_AllocatorNotSet;
}

inline std::ostream& operator<<(std::ostream& out, const LaunchState& state) {
  return out << fmt::format(
             "ledger [{}], {} models, {} ties, {} memory records, {} pool buffers, queue {}, scheduler {}, "
             "{} binary sets, {} host sets, accelerator {}",
             fmt::join(state.ledger, "; "), state.models, state.ties, state.memoryRecords, state.poolBuffers, state.hasQueue, state.hasScheduler, state.binarySets, state.hostSets,
             state.accelerator);
}

}  // namespace launchtest
