// Models launched on the emulated card of each chip family, relocatable and
// at fixed addresses: what reaches the card and where, what the model keeps
// on the host, and what dispose and a second launch make of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "launch_fixture.h"

namespace {

using namespace launchtest;
using spdlog::level::info;
using spdlog::level::warn;

class LaunchOnCard : public LaunchFixture, public ::testing::WithParamInterface<CardCase> {
 protected:
  // The card holds every written section at the address the model now
  // names, inside memory placed for the model; the programs that go with
  // each run were not written.
  // Whether the address range lies in a block the card holds for the model.
  static bool placedForModel(EmulatedAccelerator& acc, const ModelImpl& model, uint64_t address, uint64_t size) {
    const std::vector<MemoryRecord> memory = acc.acc().modelMemory(const_cast<ModelImpl*>(&model));
    const auto block = acc.card().findBlock(address, size);
    return block && std::any_of(memory.begin(), memory.end(),
                                [&](const MemoryRecord& record) { return record.address == block->first; });
  }

  void expectSectionsOnCard(EmulatedAccelerator& acc, const ModelImpl& model) {
    const auto placedForModel = [&](uint64_t address, uint64_t size) {
      return LaunchOnCard::placedForModel(acc, model, address, size);
    };
    using S = kpx::SectionIdentifier;
    for (size_t c = 0; c < GetParam().cores.size(); ++c) {
      const CoreId core = GetParam().cores[c];
      SCOPED_TRACE(::testing::Message() << "core 0x" << std::hex << packedCoreId(core));
      const uint64_t program = placedAddress(model, S::DDR_IMEM, core);
      const uint64_t weights = placedAddress(model, S::DDR_weight, core);
      EXPECT_TRUE(placedForModel(program, kProgramSize + kWeightsSize));
      EXPECT_EQ(cardBytes(acc, weights, kWeightsSize), payloads_.weights);

      const std::vector<uint8_t> onCard = cardBytes(acc, program, kProgramSize);
      std::vector<uint8_t> expected = payloads_.program;
      if (GetParam().relocatable) {
        // Each word that names a buffer names it where it was placed.
        const auto low = [](uint64_t a) { return a & 0xffffffffu; };
        EXPECT_EQ(word(onCard, kInputWord) & 0xffffffffu, low(inputAddress(model, c)));
        EXPECT_EQ(word(onCard, kOutputWord) & 0xffffffffu, low(outputAddress(model, c)));
        EXPECT_EQ(word(onCard, kWeightsLowWord) & 0xffffffffu, low(weights));
        EXPECT_EQ(word(onCard, kWeightsHighWord) & 0xffu, weights >> 32 & 0xffu);
        EXPECT_EQ(word(onCard, kJumpWord) & 0xffffffffu, low(program + (kJumpTarget - kProgram)));
        EXPECT_EQ(weights - program, kWeights - kProgram);
        EXPECT_NE(program, kProgram);
        for (uint32_t w : {kInputWord, kOutputWord, kWeightsLowWord, kWeightsHighWord, kJumpWord})
          writeInstructionWord(expected.data(), w, word(onCard, w));
      }
      EXPECT_EQ(onCard, expected);

      if (!GetParam().relocatable) {
        const uint64_t cacheProgram = placedAddress(model, S::IMEM_CACHE, core);
        EXPECT_EQ(cacheProgram, imemOf(GetParam().hardware, core) + kCacheProgramOffset);
        EXPECT_EQ(cardBytes(acc, cacheProgram, kCacheProgramSize), payloads_.cacheProgram);
      }
      EXPECT_EQ(writesAt(acc, placedAddress(model, S::IMEM_INITSTART, core)), 0u);
      EXPECT_EQ(writesAt(acc, placedAddress(model, S::IMEM_CACHE_REARRANGE, core)), 0u);
    }
  }

  // The host copies of the INITSTART program and of the host-kept sections.
  void expectHostBinaries(const ModelImpl& model) {
    const size_t cores = GetParam().cores.size();
    ASSERT_EQ(Peer::watchdogView(model).programs.size(), 1u);
    const BundleProgram& set = Peer::watchdogView(model).programs[0];
    EXPECT_EQ(set.kind, BundleProgram::kImemInitStart);
    EXPECT_FALSE(set.initStartCarriesRmem);
    ASSERT_EQ(set.chunks.size(), cores);
    for (size_t c = 0; c < cores; ++c) {
      const BinaryChunk& chunk = set.chunks[c];
      EXPECT_EQ(chunk.core, GetParam().cores[c]);
      EXPECT_EQ(chunk.address, imemOf(GetParam().hardware, GetParam().cores[c]));
      const std::vector<uint8_t> bytes(chunk.data, chunk.data + chunk.size);
      ASSERT_EQ(bytes.size(), payloads_.initStart.size());
      const uint64_t expected = GetParam().relocatable ? (word(payloads_.initStart, 1) & ~uint64_t{0xffffffff}) |
                                                             (inputAddress(model, c) & 0xffffffffu)
                                                       : word(payloads_.initStart, 1);
      EXPECT_EQ(word(bytes, 1), expected);
      EXPECT_EQ(word(bytes, 3), word(payloads_.initStart, 3));
    }

    // The rearrangement program, one buffer for every core; nothing else:
    // after it has run, the bundle's own program above is loaded again.
    ASSERT_EQ(Peer::watchdogView(model).supplementaryPrograms.size(), 1u);
    const SupplementaryPrograms& host = Peer::watchdogView(model).supplementaryPrograms[0];
    ASSERT_EQ(host.programs.size(), 1u);
    const SupplementaryProgram& rearrange = host.programs[0];
    EXPECT_EQ(rearrange.rmemTypes, (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(rearrange.chunks.size(), cores);
    EXPECT_EQ(std::vector<uint8_t>(rearrange.chunks[0].data, rearrange.chunks[0].data + kRearrangeSize),
              payloads_.rearrange);
    // A copy of a relocatable model loads its on-chip programs at the start
    // of its core's instruction memory.
    const uint64_t rearrangeOffset = GetParam().relocatable ? 0 : kRearrangeOffset;
    EXPECT_EQ(rearrange.chunks[0].address, imemOf(GetParam().hardware, GetParam().cores[0]) + rearrangeOffset);
  }

  // Where a fixed-address model's buffers are: its own addresses on tarsa,
  // moved with the one chunk a bellmir card granted somewhere else.
  void expectFixedPlacement(EmulatedAccelerator& acc, const ModelImpl& model) {
    const bool bellmir = acc.acc().config().family == DeviceFamily::Bellmir;
    for (size_t c = 0; c < GetParam().cores.size(); ++c) {
      const uint64_t ddr = ddrOf(GetParam().hardware, GetParam().cores[c]);
      const uint64_t input = inputAddress(model, c);
      if (!bellmir) {
        EXPECT_EQ(input, ddr + kInput);
        EXPECT_EQ(Peer::dramBaseOffset(model), 0);
        continue;
      }
      // The chunk was asked for at the input, the lowest address.
      const std::vector<MemoryRecord> memory = acc.acc().modelMemory(const_cast<ModelImpl*>(&model));
      ASSERT_EQ(memory.size(), 1u);
      EXPECT_EQ(input, memory[0].address);
      EXPECT_EQ(outputAddress(model, c), memory[0].address + (kOutput - kInput));
      EXPECT_EQ(Peer::dramBaseOffset(model), static_cast<int32_t>(static_cast<uint32_t>(memory[0].address - ddr)));
    }
  }
};

TEST_P(LaunchOnCard, LaunchDisposeAndLaunchAgain) {
  const CardCase& param = GetParam();
  EmulatedAccelerator acc(param.hardware.name);
  ModelOptions options;
  options.relocatable = param.relocatable;
  auto model = createModel(param.hardware, param.cores, options);
  ASSERT_NE(model, nullptr);
  const uint64_t compiledCache = model->description().cacheEntries().at(0).batches.at(0).targets.at(0).address;

  size_t poolBuffers = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first launch" : "launch after dispose");
    zktest::LogCapture log;
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_TRUE(log.contains(info, "Model launched."));
    EXPECT_TRUE(log.messages(err).empty());
    EXPECT_TRUE(Peer::launched(*model));
    EXPECT_EQ(Peer::accelerator(*model), &acc.acc());
    EXPECT_EQ(acc.acc().launchedModels(), std::vector<AcceleratedModel*>{model.get()});
    ASSERT_NE(Peer::taskQueue(*model), nullptr);
    EXPECT_EQ(Peer::taskQueue(*model), acc.acc().taskQueue(model.get()));
    EXPECT_TRUE(acc.acc().hasScheduler(model.get()));
    EXPECT_EQ(Peer::bundleTargetCoreIds(*model), std::vector<std::vector<CoreId>>{param.cores});

    expectSectionsOnCard(acc, *model);
    expectHostBinaries(*model);
    if (!param.relocatable) expectFixedPlacement(acc, *model);

    // What the scheduler's watchdogs read of the model.
    const WatchdogModelView& view = Peer::watchdogView(*model);
    EXPECT_EQ(view.opDescs.data(), Peer::indexTables(*model).operations().data());
    EXPECT_EQ(view.opDescs.size(), 1u);
    EXPECT_EQ(view.bundleCoreModes,
              std::vector<uint8_t>{static_cast<uint8_t>(model->description().resolvedConfigs()[0].coreMode)});
    EXPECT_EQ(view.targetCores, param.cores);
    EXPECT_EQ(view.activationLayout, &Peer::activationLayout(*model));
    EXPECT_EQ(view.relocatable, param.relocatable);
    EXPECT_EQ(view.supportBatchLLM, model->description().supportBatchLLM());
    EXPECT_EQ(view.configuredActivationSlots, model->description().config.getActivationSlots());
    EXPECT_EQ(view.dramBaseOffset, static_cast<uint32_t>(Peer::dramBaseOffset(*model)));
    EXPECT_EQ(view.pinnedImages, param.relocatable ? &Peer::pinnedPreparations(*model) : nullptr);
    EXPECT_EQ(view.mutex, &Peer::pinnedPrepMutex(*model));
    EXPECT_EQ(view.memoryPool, &Peer::memoryPool(*model));

    // The cache list names the cache where it now is.
    const uint64_t cache =
        Peer::placedBundles(*model)[0].getCacheDesignations().at(0).batches.at(0).targets.at(0).address;
    ASSERT_EQ(Peer::cacheEntries(*model).size(), 1u);
    EXPECT_EQ(Peer::cacheEntries(*model)[0].batches.at(0).targets.at(0).address, cache);
    // The expanded address space and the card's memory may start at the same
    // address, so where it now is is what shows that it moved.
    if (param.relocatable) {
      EXPECT_TRUE(placedForModel(acc, *model, cache, 0x100)) << std::hex << cache << " compiled at " << compiledCache;
    }
    // The description stays as the file has it: what the launch moved is the
    // launch's own, and the watchdogs read that.
    const std::vector<kpx::Bundle>& described = model->description().kpxModel().getBundles();
    EXPECT_EQ(model->description().cacheEntries().at(0).batches.at(0).targets.at(0).address, compiledCache);
    EXPECT_EQ(described[0].getCacheDesignations().at(0).batches.at(0).targets.at(0).address, compiledCache);
    EXPECT_EQ(&model->description().npuOpDescs()[0].getBundle(), &described[0]);
    EXPECT_EQ(view.bundles.data(), Peer::placedBundles(*model).data());
    EXPECT_EQ(view.bundles.size(), 1u);
    EXPECT_EQ(Peer::pinnedPreparations(*model).bundles.size(), param.relocatable ? 1u : 0u);

    // A launch after dispose starts from an empty pool.
    if (round == 0) poolBuffers = Peer::memoryPool(*model).bufferCount();
    EXPECT_EQ(Peer::memoryPool(*model).bufferCount(), poolBuffers);
    EXPECT_GT(poolBuffers, 0u);

    log.clear();
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_TRUE(log.contains(info, "Model disposed."));
    EXPECT_FALSE(Peer::launched(*model));
    EXPECT_EQ(Peer::accelerator(*model), &acc.acc());  // only a launch changes it
    EXPECT_EQ(Peer::taskQueue(*model), nullptr);
    EXPECT_TRUE(Peer::bundleTargetCoreIds(*model).empty());
    EXPECT_TRUE(Peer::watchdogView(*model).programs.empty());
    EXPECT_TRUE(Peer::watchdogView(*model).supplementaryPrograms.empty());
    EXPECT_TRUE(Peer::watchdogView(*model).opDescs.empty());
    EXPECT_TRUE(Peer::watchdogView(*model).bundles.empty());
    // What the launch moved went with it: the description answers again.
    EXPECT_TRUE(Peer::movedBundles(*model).empty());
    EXPECT_EQ(Peer::placedBundles(*model).data(), model->description().kpxModel().getBundles().data());
    EXPECT_EQ(Peer::cacheEntries(*model).at(0).batches.at(0).targets.at(0).address, compiledCache);
    EXPECT_EQ(Peer::watchdogView(*model).pinnedImages, nullptr);
    EXPECT_EQ(Peer::watchdogView(*model).memoryPool, nullptr);
    EXPECT_TRUE(acc.acc().launchedModels().empty());
    EXPECT_FALSE(acc.acc().hasTaskQueue(model.get()));
    EXPECT_FALSE(acc.acc().hasScheduler(model.get()));
    EXPECT_TRUE(acc.acc().modelMemory(model.get()).empty());
    EXPECT_EQ(Peer::memoryPool(*model).bufferCount(), 0u);
    EXPECT_FALSE(poolHasAllocator(*model));
    EXPECT_TRUE(acc.card().ledger().empty()) << fmt::format("{}", fmt::join(acc.card().ledger().describe(), "; "));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChipFamilies, LaunchOnCard,
    ::testing::Values(CardCase{zktest::kTarsaRB, {c00}, true}, CardCase{zktest::kTarsaRB, {c01, c12}, false},
                      CardCase{zktest::kBellmirRA, {c00}, true}, CardCase{zktest::kBellmirRA, {c00}, false},
                      CardCase{zktest::kBellmirRB, {c00}, true}, CardCase{zktest::kBellmirRB, {c00}, false}),
    cardCaseName);

class LaunchRules : public LaunchFixture {};

// A second launch is refused and leaves the first as it was.
TEST_F(LaunchRules, LaunchedModelIsNotLaunchedAgain) {
  EmulatedAccelerator acc("bellmir-ra");
  EmulatedAccelerator other("bellmir-ra");
  auto model = createModel(zktest::kBellmirRA, {c00});
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const LaunchState launched = LaunchState::of(acc, *model);
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(other.acc()), StatusCode::Model_AlreadyLaunched);
  EXPECT_TRUE(log.contains(
      err, "Model has already been launched on the `Accelerator`. Please check the usage of your model object."));
  EXPECT_EQ(LaunchState::of(acc, *model), launched);
  EXPECT_TRUE(Peer::launched(*model));
  EXPECT_TRUE(other.acc().launchedModels().empty());
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// A model for another device is refused before anything changes, naming
// the devices that can run it.
TEST_F(LaunchRules, ModelForAnotherDevice) {
  EmulatedAccelerator acc("tarsa-rb");
  auto model = createModel(zktest::kBellmirRB, {c00});
  const LaunchState before = LaunchState::of(acc, *model);
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_IsNotSupportedHardware);
  EXPECT_TRUE(log.contains(err, "Model targets device(s) \"bellmir-rb\", but the accelerator is \"tarsa-rb\"."));
  EXPECT_EQ(LaunchState::of(acc, *model), before);
  EXPECT_FALSE(poolHasAllocator(*model));
}

// Dispose of a model never launched touches nothing and says nothing.
TEST_F(LaunchRules, DisposeOfAModelNeverLaunched) {
  auto model = createModel(zktest::kBellmirRA, {c00});
  zktest::LogCapture log;
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(log.records().size(), 0u);
  EXPECT_EQ(Peer::accelerator(*model), nullptr);
}

// Buffers a user never gave back are reported when the pool lets go; the
// result is still the accelerator's, and a failure of the accelerator is
// reported as a warning after everything on the host went.
TEST_F(LaunchRules, DisposeReports) {
  EmulatedAccelerator acc("bellmir-rb");
  auto model = createModel(zktest::kBellmirRB, {c00});
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  void* held = nullptr;
  ASSERT_EQ(Peer::memoryPool(*model).allocateHostMemory(&held, 64), StatusCode::OK);
  zktest::LogCapture log;
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(log.contains(err,
                           "`MemoryPool::reset` called with 1 unreleased buffer(s); memory will be leaked. Call "
                           "`Model::releaseBuffer` (or `Model::releaseBuffers`) for every allocated buffer before "
                           "calling `Model::dispose`."));
  // The pool forgot it; it is the driver's until given back there.
  EXPECT_EQ(acc.driver().freeHostMemory(held), StatusCode::OK);

  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  // The accelerator lets the model go behind its back.
  EXPECT_EQ(acc.acc().dispose(model.get()), StatusCode::OK);
  log.clear();
  EXPECT_EQ(model->dispose(), StatusCode::Acc_NoSuchModel);
  EXPECT_TRUE(log.contains(warn, "Model disposed. (status code: 12)"));
  EXPECT_TRUE(Peer::watchdogView(*model).supplementaryPrograms.empty());
  EXPECT_EQ(Peer::memoryPool(*model).bufferCount(), 0u);
}

// Which program a bundle loads: INITSTART over INIT (with a warning),
// else INIT, else its section images.
TEST_F(LaunchRules, ProgramKinds) {
  struct Case {
    const char* name;
    ModelOptions options;
    uint8_t kind;
    size_t binaries;  // per core
    bool warning;
  };
  ModelOptions both;
  both.imemInit = true;
  ModelOptions init;
  init.initStart = false;
  init.imemInit = true;
  ModelOptions images;
  images.initStart = false;
  images.sectionImages = true;
  const std::vector<Case> cases{{"INITSTART and INIT", both, BundleProgram::kImemInitStart, 1, true},
                                {"INIT", init, BundleProgram::kImemInit, 1, false},
                                {"section images", images, BundleProgram::kSectionImages, 2, false}};
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.options.relocatable = false;
    EmulatedAccelerator acc("tarsa-rb");
    auto model = createModel(zktest::kTarsaRB, {c00, c01}, c.options);
    zktest::LogCapture log;
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    const std::string warning = "Either imem init or imem init start should exist; not both. Will prefer initstart.";
    EXPECT_EQ(log.contains(warn, warning), c.warning);
    ASSERT_EQ(Peer::watchdogView(*model).programs.size(), 1u);
    EXPECT_EQ(Peer::watchdogView(*model).programs[0].kind, c.kind);
    EXPECT_EQ(Peer::watchdogView(*model).programs[0].chunks.size(), 2 * c.binaries);
    // Beside the program, whatever its kind, only the rearrangement program
    // is kept, for each core.
    const std::vector<SupplementaryProgram>& kept = Peer::watchdogView(*model).supplementaryPrograms.at(0).programs;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].chunks.size(), 2u);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// The INITSTART program of a relocatable bundle with RMEM ids writes them
// itself: a value word and an RMEM write per id before its end.
TEST_F(LaunchRules, InitStartCarriesRmemWrites) {
  EmulatedAccelerator acc("bellmir-rb");
  ModelOptions options;
  options.rmemIds = {0x40, 0x44};
  auto model = createModel(zktest::kBellmirRB, {c00}, options);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const BundleProgram& set = Peer::watchdogView(*model).programs.at(0);
  EXPECT_TRUE(set.initStartCarriesRmem);
  ASSERT_EQ(set.chunks.size(), 1u);
  const BinaryChunk& chunk = set.chunks[0];
  ASSERT_EQ(chunk.size, payloads_.initStart.size() + 4 * 8);
  const std::vector<uint8_t> program(chunk.data, chunk.data + chunk.size);
  EXPECT_EQ(opcodeOf(word(program, 3)), kOpcodeValue);
  EXPECT_EQ(opcodeOf(word(program, 4)), kOpcodeRmemWrite);
  EXPECT_EQ(opcodeOf(word(program, 6)), kOpcodeRmemWrite);
  EXPECT_EQ(word(program, 7), word(payloads_.initStart, 3));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Under the Auto policy the accelerator takes the first compiled core whose
// memory is free, and the model runs there alone until it is disposed.
TEST_F(LaunchRules, AutoPlacementChoosesAFreeCore) {
  EmulatedAccelerator acc("tarsa-rb");
  ModelOptions options;
  options.relocatable = false;
  auto model = createModel(zktest::kTarsaRB, {c00, c01, c02, c03}, options, singleAutoConfig(1));
  ASSERT_NE(model, nullptr);
  const std::vector<CoreId> compiled = model->description().targetCoreIds();
  EXPECT_EQ(compiled, (std::vector<CoreId>{c00, c01, c02, c03}));

  uint64_t taken = 0;
  ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &taken, ddrOf(zktest::kTarsaRB, c00) + kOutput), StatusCode::OK);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  EXPECT_EQ(model->getTargetCoreIds(), std::vector<CoreId>{c01});
  EXPECT_EQ(model->description().targetCoreIds(), compiled);  // the choice is the launch's
  EXPECT_TRUE(model->isTarget(c01));
  EXPECT_FALSE(model->isTarget(c00));
  EXPECT_EQ(Peer::watchdogView(*model).targetCores, std::vector<CoreId>{c01});
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(model.get());
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].core, c01);
  EXPECT_EQ(memory[0].address, ddrOf(zktest::kTarsaRB, c01) + kInput);
  EXPECT_EQ(cardBytes(acc, ddrOf(zktest::kTarsaRB, c01) + kWeights, kWeightsSize), payloads_.weights);
  EXPECT_EQ(writesAt(acc, ddrOf(zktest::kTarsaRB, c02) + kWeights), 0u);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(model->getTargetCoreIds(), compiled);
  EXPECT_TRUE(model->isTarget(c00));

  // With every core taken but one, two cores cannot be had.
  auto pair = createModel(zktest::kTarsaRB, {c02, c03}, options, singleAutoConfig(2));
  uint64_t second = 0;
  ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &second, ddrOf(zktest::kTarsaRB, c03) + kProgram),
            StatusCode::OK);
  zktest::LogCapture log;
  EXPECT_EQ(pair->launch(acc.acc()), StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_TRUE(log.contains(err, "Core allocation failed - available cores : 1 vs requested cores : 2"));
  EXPECT_TRUE(acc.acc().modelMemory(pair.get()).empty());
  EXPECT_EQ(acc.driver().freeModelMemory(taken), StatusCode::OK);
  EXPECT_EQ(acc.driver().freeModelMemory(second), StatusCode::OK);
}

// Under the Manual policy a core whose memory is taken fails the launch.
TEST_F(LaunchRules, ManualPlacementOnATakenCore) {
  EmulatedAccelerator acc("tarsa-rb");
  ModelOptions options;
  options.relocatable = false;
  auto model = createModel(zktest::kTarsaRB, {c00, c01}, options);
  uint64_t taken = 0;
  ASSERT_EQ(acc.driver().allocateModelMemory(0x1000, &taken, ddrOf(zktest::kTarsaRB, c01) + kWeights),
            StatusCode::OK);
  const LaunchState before = LaunchState::of(acc, *model);
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_TRUE(log.contains(err,
                           "core [10002] memory area is already in use. Recommend to use latest compiler to utilize "
                           "memory flexible. Or use other core please."));
  EXPECT_EQ(LaunchState::of(acc, *model), before);
  EXPECT_EQ(acc.driver().freeModelMemory(taken), StatusCode::OK);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
}

// Without activation slots the inputs and outputs get addresses behind the
// model's memory but no memory of their own.
TEST_F(LaunchRules, NoActivationSlots) {
  EmulatedAccelerator acc("bellmir-ra");
  auto model = createModel(zktest::kBellmirRA, {c00}, {}, withSlots(singleConfig({c00}), 0));
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const std::vector<MemoryRecord> memory = acc.acc().modelMemory(model.get());
  ASSERT_EQ(memory.size(), 1u);
  const auto piece = acc.card().findBlock(memory[0].address, 1);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->second, 0x2000u + 0x1000u);  // program and weights, cache
  EXPECT_EQ(inputAddress(*model), piece->first + piece->second);
  EXPECT_EQ(outputAddress(*model), inputAddress(*model) + kIoBlockSize);
  EXPECT_FALSE(acc.card().findBlock(inputAddress(*model), 1));
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

}  // namespace
