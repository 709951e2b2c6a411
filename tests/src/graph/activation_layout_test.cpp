#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "activation_layout_peer.h"

namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using spdlog::level::warn;
using Offsets = std::vector<std::vector<uint64_t>>;
using Rooms = ActivationLayout::OutputRooms;

constexpr uint32_t C0 = kpx::kCluster0;

class ActivationSlots : public ::testing::Test {
 protected:
  const Platform platform{"tarsa-rb"};
  const kpx::CoreConfig core0 = makeCore(C0, kpx::kCore0);
  const kpx::CoreConfig core1 = makeCore(C0, kpx::kCore1);

  // A bundle on core 0 with one input and one output of 4 x 4 x 16 int8
  // elements (256 bytes) at the given addresses.
  kpx::Bundle bundleAt(uint64_t input, uint64_t output) const {
    kpx::Bundle bundle = makeBundle({core0});
    bundle.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core0, input)})});
    bundle.setOutputs({makeOutput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core0, output)})});
    return bundle;
  }
  static void addRmem(kpx::Bundle& bundle, kpx::RmemType type) {
    bundle.getRmemIds().push_back({type, static_cast<uint32_t>(bundle.getRmemIds().size()), 1.0f, 0.0f});
  }
  // A fixed-address model whose binary sections on core 0 end at 0x3500.
  kpx::Model fixedModel(std::vector<kpx::Bundle> bundles) const {
    bundles[0].setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x2500, {makeTarget(core0, 0x1000)}),
                                   makeSection(kpx::SectionIdentifier::IMEM, 0x100000, {makeTarget(core0, 0)}),
                                   makeSection(kpx::SectionIdentifier::DDR_weight, 0x9000, {makeTarget(core1, 0)})});
    return writeAndRead(makeModel(std::move(bundles)));
  }
  // The rooms model creation hands over: those of the bundles' descriptions.
  Rooms describedRooms(const kpx::Model& model) const {
    std::vector<NPUOpDesc> descs;
    descs.reserve(model.getBundles().size());
    for (const kpx::Bundle& bundle : model.getBundles()) {
      StatusCode status = StatusCode::InternalError;
      descs.emplace_back(bundle, platform, status);
      EXPECT_EQ(status, StatusCode::OK);
    }
    return outputRoomsOf(descs);
  }
  StatusCode init(ActivationLayout& manager, const kpx::Model& model, bool relocatable, int32_t slots) {
    return manager.initialize(model, relocatable, slots, relocatable ? Rooms{} : describedRooms(model));
  }
};

TEST_F(ActivationSlots, FixedModelsWithoutActivationIdsHaveOneSlotWhateverIsAsked) {
  ActivationLayout manager;
  ASSERT_EQ(init(manager, fixedModel({bundleAt(0x10000, 0x20000), bundleAt(0x30000, 0x30800)}), false, 4),
            StatusCode::OK);
  EXPECT_EQ(manager.getSlotCount(), 1);
  EXPECT_EQ(manager.getActivationMode(), 0);
  EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager), (Offsets{{0}, {0}}));
  EXPECT_EQ(manager.getActivationOffset(1, 0, true), 0u);
  EXPECT_THROW(manager.getActivationOffset(0, 1, true), std::out_of_range);
  EXPECT_THROW(manager.getActivationOffset(2, 0, false), std::out_of_range);
  // The task runners ask without the exception.
  EXPECT_EQ(manager.findActivationOffset(1, 0, false), std::optional<uint64_t>(0));
  const std::pair<int32_t, int32_t> missing[] = {{0, 1}, {2, 0}, {-1, 0}, {0, -1}};
  for (const auto& [bundle, slot] : missing)
    EXPECT_EQ(manager.findActivationOffset(bundle, slot, true), std::nullopt) << bundle << ", " << slot;
}

// Slot 1 of each bundle is its span [lowest input, highest output end) moved
// to the next free page after the binary sections and the spans before it.
// A bundle follows the slots only where its program is given the offset of
// every side it has: the whole area's word moves both, the split words one
// side each, and the command queue flag moves nothing.
TEST_F(ActivationSlots, ABundleFollowsTheSlotsOnlyWithAWordForEachSide) {
  using T = kpx::RmemType;
  struct Case {
    const char* name;
    std::vector<T> words;
    bool follows;
  };
  const Case cases[] = {
      {"the whole area's word", {T::DramActivationOffset}, true},
      {"both split words", {T::InputActivationOffset, T::OutputActivationOffset}, true},
      {"the input's word alone", {T::InputActivationOffset}, false},
      {"the output's word alone", {T::OutputActivationOffset}, false},
      {"the command queue flag", {T::FramebufferCommandQueueFlag}, false},
      {"no word", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bundle 0 names the slots, so that the model has two.
    kpx::Bundle first = bundleAt(0x10000, 0x20000);
    addRmem(first, T::DramActivationOffset);
    kpx::Bundle second = bundleAt(0x30000, 0x40000);
    for (const T word : c.words) addRmem(second, word);
    ActivationLayout layout;
    ASSERT_EQ(init(layout, fixedModel({first, second}), false, 2), StatusCode::OK);
    ASSERT_EQ(layout.getSlotCount(), 2);
    EXPECT_TRUE(layout.followsSlots(0));
    EXPECT_EQ(layout.followsSlots(1), c.follows);
    EXPECT_FALSE(layout.followsSlots(2));
    EXPECT_FALSE(layout.followsSlots(-1));
  }
}

TEST_F(ActivationSlots, FixedModelsWithActivationIdsGetASecondSlotAfterTheSections) {
  for (kpx::RmemType type : {kpx::RmemType::DramActivationOffset, kpx::RmemType::FramebufferCommandQueueFlag,
                             kpx::RmemType::InputActivationOffset, kpx::RmemType::OutputActivationOffset}) {
    std::vector<kpx::Bundle> bundles = {bundleAt(0x10000, 0x20000), bundleAt(0x30000, 0x30800)};
    addRmem(bundles[0], kpx::RmemType::SequenceLength);
    addRmem(bundles[1], type);
    ActivationLayout manager;
    ASSERT_EQ(init(manager, fixedModel(bundles), false, 7), StatusCode::OK);
    const uint8_t mode = type == kpx::RmemType::DramActivationOffset ||
                                 type == kpx::RmemType::FramebufferCommandQueueFlag
                             ? 1
                             : 2;
    EXPECT_EQ(manager.getActivationMode(), mode);
    EXPECT_EQ(manager.getSlotCount(), 2);
    // Sections end at 0x3500 -> base 0x4000; bundle 0 spans 0x10000..0x20100,
    // so the next base is 0x4000 + 0x10100 rounded up: 0x15000.
    const Offsets expected = {{0, 0x4000 - 0x10000ull}, {0, 0x15000 - 0x30000ull}};
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager), expected);
    // Both directions of a fixed model read the one list, in either mode.
    for (bool input : {true, false}) {
      EXPECT_EQ(manager.getActivationOffset(0, 1, input), expected[0][1]);
      EXPECT_EQ(manager.getActivationOffset(1, 1, input), expected[1][1]);
    }
  }
}

// A bundle of another core mode may have no input on the reference core
// (Global4 runs on a global core, say): its span lies on the core of its
// first input, and its copy in that core's memory, after the sections
// there and the copies before it on that core.
TEST_F(ActivationSlots, ABundleOnAnotherCoreCopiesItsSpanInThatCoresMemory) {
  const auto onCore1 = [this](uint64_t input, uint64_t output) {
    kpx::Bundle bundle = makeBundle({core1});
    bundle.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core1, input)})});
    bundle.setOutputs({makeOutput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core1, output)})});
    return bundle;
  };
  std::vector<kpx::Bundle> bundles = {bundleAt(0x10000, 0x20000), onCore1(0x30000, 0x30800),
                                      onCore1(0x40000, 0x40100)};
  addRmem(bundles[0], kpx::RmemType::DramActivationOffset);
  ActivationLayout manager;
  ASSERT_EQ(init(manager, fixedModel(bundles), false, 2), StatusCode::OK);
  // Core 0's sections end at 0x3500, core 1's at 0x9000: bundle 1's copy
  // opens core 1's at 0x9000, bundle 2's follows at 0x9000 + 0x900 rounded
  // up, 0xa000.
  EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager),
            (Offsets{{0, 0x4000 - 0x10000ull}, {0, 0x9000 - 0x30000ull}, {0, 0xa000 - 0x40000ull}}));
}

// A bundle that takes its input from the card (InNPU) where another writes
// hands a tensor over: both copies of slot 1 move by one offset, over the
// union of their spans, and a request keeps its slot from the one to the
// other. An input the host writes (Normal) takes nothing from the card,
// unless the card's executor may run the model, whose scenario writes only
// the user's inputs. Bundles that meet on no byte of one core keep copies
// of their own, laid one after another.
TEST_F(ActivationSlots, BundlesThatHandOverOnTheCardShareTheirSecondSlot) {
  struct Case {
    const char* what;
    std::vector<kpx::Bundle> bundles;
    bool activationIds;
    Offsets expected;
    bool shared;
    bool onExecutor = false;
  };
  const auto onCard = [this](uint64_t input, uint64_t output) {
    kpx::Bundle bundle = bundleAt(input, output);
    bundle.getInputs()[0].ioType = kpx::IOType::InNPU;
    return bundle;
  };
  // A writer of 4-byte elements: 1024 bytes from 0x20000.
  kpx::Bundle wide = bundleAt(0x10000, 0x20000);
  wide.getOutputs()[0].npuDataType = kpx::DataType::Float32;
  kpx::Bundle otherCore = onCard(0x20000, 0x30000);
  otherCore.getInputs()[0].targets[0].coreConfig = core1;
  // Sections end at 0x3500: copies start at 0x4000.
  const Offsets together = {{0, 0x4000 - 0x10000ull}, {0, 0x4000 - 0x10000ull}};
  // 0x4000 + 0x10100 (bundle 0's span) rounds up to 0x15000.
  const Offsets apart = {{0, 0x4000 - 0x10000ull}, {0, 0x15000 - 0x20000ull}};
  const Case cases[] = {
      {"reads the output", {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000)}, true, together, true},
      {"reads inside the output", {bundleAt(0x10000, 0x20000), onCard(0x200c0, 0x30000)}, true, together, true},
      {"reads past the output",
       {bundleAt(0x10000, 0x20000), onCard(0x20100, 0x30000)},
       true,
       {{0, 0x4000 - 0x10000ull}, {0, 0x15000 - 0x20100ull}},
       false},
      {"reads inside a Float32 output's bytes, past its element count",
       {wide, onCard(0x20200, 0x30000)},
       true,
       together,
       true},
      // The pair spans 0x10000..0x30100: the third copy starts at 0x25000.
      {"a third apart",
       {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000), bundleAt(0x40000, 0x40800)},
       true,
       {{0, 0x4000 - 0x10000ull}, {0, 0x4000 - 0x10000ull}, {0, 0x25000 - 0x40000ull}},
       true},
      {"one slot", {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000)}, false, {{0}, {0}}, true},
      {"the same address of another core", {bundleAt(0x10000, 0x20000), otherCore}, false, {{0}, {0}}, false},
      {"the host writes the input where the output was", {bundleAt(0x10000, 0x20000), bundleAt(0x20000, 0x30000)},
       true, apart, false},
      {"the executor runs the layers", {bundleAt(0x10000, 0x20000), bundleAt(0x20000, 0x30000)}, true, together,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kpx::Bundle> bundles = c.bundles;
    if (c.activationIds)
      for (kpx::Bundle& bundle : bundles) addRmem(bundle, kpx::RmemType::DramActivationOffset);
    kpx::Model model = fixedModel(bundles);
    model.getGcExecutor().is_present = c.onExecutor;
    ActivationLayout manager;
    ASSERT_EQ(init(manager, model, false, 2), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager), c.expected);
    EXPECT_EQ(manager.isSharedActivation(), c.shared);
  }
}

// Many bundles on two cores whose outputs overlap one another and whose
// on-card inputs fall inside several of them, beside inputs the host
// writes: the groups are those of every reader joined with every writer
// whose room on its core holds the read address, transitively.
TEST_F(ActivationSlots, HandOverGroupsJoinEveryWriterThatHoldsARead) {
  std::mt19937 random(75);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const size_t count = 2 + random() % 60;
    std::vector<kpx::Bundle> bundles;
    // Rooms from one byte to a few outputs long.
    Rooms rooms;
    const auto pick = [&random](uint32_t range) { return static_cast<uint32_t>(random() % range); };
    for (size_t b = 0; b < count; ++b) {
      // Addresses from a small range, so that outputs overlap and reads
      // land in several.
      kpx::Bundle bundle = makeBundle({core0});
      std::vector<kpx::Input> inputs(1 + pick(3));
      for (kpx::Input& input : inputs) {
        const kpx::CoreConfig& core = pick(2) == 0 ? core0 : core1;
        input = makeInput({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {makeTarget(core, 0x10000 + pick(0x800))});
        if (pick(3) != 0) input.ioType = kpx::IOType::InNPU;
      }
      bundle.setInputs(inputs);
      const kpx::CoreConfig& core = pick(2) == 0 ? core0 : core1;
      bundle.setOutputs({makeOutput({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {makeTarget(core, 0x10000 + pick(0x800))})});
      bundles.push_back(std::move(bundle));
      rooms.push_back({1 + pick(0x80)});
    }
    // What the groups must be: every pair checked.
    std::vector<size_t> parent(count);
    std::iota(parent.begin(), parent.end(), 0);
    const auto root = [&parent](size_t i) {
      while (parent[i] != i) i = parent[i];
      return i;
    };
    const auto sameCore = [](const kpx::Target& a, const kpx::Target& b) {
      return a.coreConfig.cluster == b.coreConfig.cluster && a.coreConfig.core == b.coreConfig.core;
    };
    for (size_t reader = 0; reader < count; ++reader)
      for (const kpx::Input& input : bundles[reader].getInputs())
        for (size_t writer = 0; writer < count; ++writer) {
          const kpx::Output& output = bundles[writer].getOutputs()[0];
          const kpx::Target& in = input.targets[0];
          const kpx::Target& out = output.targets[0];
          if (input.ioType == kpx::IOType::InNPU && sameCore(in, out) && in.address >= out.address &&
              in.address < out.address + rooms[writer][0]) {
            const size_t a = root(reader), b = root(writer);
            parent[std::max(a, b)] = std::min(a, b);
          }
        }
    std::vector<int32_t> expected(count);
    for (size_t b = 0; b < count; ++b) expected[b] = static_cast<int32_t>(root(b));

    ActivationLayout manager;
    ASSERT_EQ(manager.initialize(fixedModel(bundles), false, 1, rooms), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::handOverGroups(manager), expected);
    bool shared = false;
    for (size_t b = 0; b < count; ++b) shared = shared || expected[b] != static_cast<int32_t>(b);
    EXPECT_EQ(manager.isSharedActivation(), shared);
  }
}

// A bundle's copy in the second slot reaches the furthest byte its outputs
// take on the card: the elements of the output's room (its largest
// request) times their bytes. What it reaches shows in where the next
// bundle's copy starts.
TEST_F(ActivationSlots, SecondSlotSpansReachTheFurthestByteAnOutputTakes) {
  struct Case {
    const char* what;
    kpx::DataType type;
    // Tokens along the width a request may bring (0: no sequence length).
    uint32_t tokens;
    // Where the second bundle's copy starts: 0x4000 plus the first one's
    // span (0x100 of input before the output, then the output) in pages.
    uint64_t next;
  };
  const Case cases[] = {
      {"int8, 4096 bytes", kpx::DataType::Int8, 0, 0x6000},
      {"float16, 8192 bytes", kpx::DataType::Float16, 0, 0x7000},
      {"float32, 16384 bytes", kpx::DataType::Float32, 0, 0x9000},
      {"int8 of up to 4 tokens of 1024 bytes", kpx::DataType::Int8, 4, 0x6000},
      {"float32 of up to 4 tokens of 4096 bytes", kpx::DataType::Float32, 4, 0x9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kpx::Shape3 shape = c.tokens == 0 ? kpx::Shape3{1, 64, 64} : kpx::Shape3{1, 16, 64};
    kpx::Bundle bundle = makeBundle({core0});
    kpx::Input input = makeInput({1, 1, 16}, {1, 1, 16}, {1, 1, 16}, {makeTarget(core0, 0x10000)});
    kpx::Output output = makeOutput(shape, shape, shape, {makeTarget(core0, 0x10100)});
    output.npuDataType = c.type;
    if (c.tokens != 0) {
      input.seqLenIndex = output.seqLenIndex = {-1, 0, -1};
      kpx::SequenceLength tokens;
      tokens.type = kpx::SequenceLengthType::Default;
      tokens.maxSeqLen = c.tokens;
      tokens.rmemsSeqLen = {0};
      tokens.inputAxes[0] = tokens.outputAxes[0] = {
          makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width)};
      bundle.setSequenceLengths({tokens});
      addRmem(bundle, kpx::RmemType::SequenceLength);
    }
    bundle.setInputs({input});
    bundle.setOutputs({output});
    addRmem(bundle, kpx::RmemType::DramActivationOffset);
    kpx::Bundle second = bundleAt(0x40000, 0x40100);
    addRmem(second, kpx::RmemType::DramActivationOffset);
    ActivationLayout manager;
    ASSERT_EQ(init(manager, fixedModel({bundle, second}), false, 2), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager), (Offsets{{0, 0x4000 - 0x10000ull}, {0, c.next - 0x40000ull}}));
  }
}

TEST_F(ActivationSlots, SecondSlotsThatCannotBePlacedFailTheModel) {
  struct Case {
    const char* what;
    std::function<void(kpx::Bundle&)> change;
    Rooms rooms;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no input on the reference core",
       [this](kpx::Bundle& b) { b.getInputs()[0].targets = {makeTarget(core1, 0x10000)}; },
       {{256}},
       StatusCode::Model_BrokenKPX,
       {"Bundle 0 has no activation span on the reference core to copy."}},
      {"outputs below the inputs",
       [](kpx::Bundle& b) { b.getOutputs()[0].targets[0].address = 0x100; },
       {{256}},
       StatusCode::Model_BrokenKPX,
       {"Bundle 0 has no activation span on the reference core to copy."}},
      {"an output whose room runs past the address space",
       [](kpx::Bundle&) {},
       {{UINT64_MAX - 0x10000}},
       StatusCode::Model_BrokenKPX,
       {"Output 0 of bundle 0 ends beyond the address space."}},
      {"no room for the output", [](kpx::Bundle&) {}, {{}}, StatusCode::InternalError,
       {"Bundle 0 has 1 outputs and 0 output rooms."}},
      {"no rooms at all", [](kpx::Bundle&) {}, {}, StatusCode::InternalError,
       {"The activations of 1 bundles were asked for with the output rooms of 0."}},
  };
  for (const Case& c : cases) {
    kpx::Bundle bundle = bundleAt(0x10000, 0x20000);
    addRmem(bundle, kpx::RmemType::InputActivationOffset);
    c.change(bundle);
    const kpx::Model model = fixedModel({bundle});
    ActivationLayout manager;
    zktest::LogCapture log;
    EXPECT_EQ(manager.initialize(model, false, 2, c.rooms), c.status) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
  }
}

// Relocatable models: a block list per bundle; kind 1 and 2 blocks hold
// activations.
class RelocatableSlots : public ActivationSlots {
 protected:
  kpx::Bundle withBlocks(kpx::Bundle bundle, std::vector<kpx::RelocationBlock> blocks) const {
    bundle.setRelocationInfo({makeRelocation(blocks)});
    return bundle;
  }
};

TEST_F(RelocatableSlots, ActivationsOutsideUsableBlocksAreRefused) {
  struct Case {
    uint64_t input, output;
    std::vector<kpx::RelocationBlock> blocks;
    std::string error;
  };
  const Case cases[] = {
      {0x10000, 0x20000, {{0x20000, 0x100, 2}}, "Unable to find input block 0x10000."},
      {0x10100, 0x20000, {{0x10000, 0x100, 1}, {0x20000, 0x100, 2}}, "Unable to find input block 0x10100."},
      {0x10000, 0x20000, {{0x10000, 0x100, 3}, {0x20000, 0x100, 2}}, "BlockType error with input block 0x10000"},
      {0x10000, 0x20000, {{0x10000, 0x100, 1}}, "Unable to find output block 0x20000."},
      {0x10000, 0x20010, {{0x10000, 0x100, 1}, {0x20000, 0x100, 0}}, "BlockType error with output block 0x20010"},
  };
  for (const Case& c : cases) {
    kpx::Bundle bundle = withBlocks(bundleAt(c.input, c.output), c.blocks);
    addRmem(bundle, kpx::RmemType::InputActivationOffset);
    ActivationLayout manager;
    zktest::LogCapture log;
    EXPECT_EQ(init(manager, writeAndRead(makeModel({bundle})), true, 2), StatusCode::Model_BrokenKPX);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.error});
  }
}

// An input past the end of a small block nested in a larger one moves with
// the larger one, as relocation moves it: its group holds that block.
TEST_F(RelocatableSlots, AnActivationMovesWithTheBlockThatHoldsIt) {
  kpx::Bundle bundle = withBlocks(bundleAt(0x10200, 0x20000),
                                  {{0x10000, 0x1000, 1}, {0x10100, 0x10, 2}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::InputActivationOffset);
  ActivationLayout manager;
  ASSERT_EQ(init(manager, writeAndRead(makeModel({bundle})), true, 2), StatusCode::OK);
  ASSERT_EQ(manager.getOffsetGroups().size(), 2u);
  const OffsetGroup& inputs = manager.getOffsetGroups()[0];
  EXPECT_EQ(inputs.kind, OffsetGroup::kInputs);
  ASSERT_EQ(inputs.blocks.size(), 1u);
  EXPECT_EQ(inputs.blocks.begin()->second, (kpx::RelocationBlock{0x10000, 0x1000, 1}));
  EXPECT_EQ(inputs.size, 4096u);
}

TEST_F(RelocatableSlots, WithoutActivationIdsOneSlotAndAWarning) {
  const kpx::Bundle bundle = withBlocks(bundleAt(0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x100, 2}});
  ActivationLayout manager;
  zktest::LogCapture log;
  ASSERT_EQ(init(manager, writeAndRead(makeModel({bundle})), true, 4), StatusCode::OK);
  EXPECT_EQ(log.messages(warn),
            std::vector<std::string>{"Relocation supported models are recommended to support Multi activation."});
  EXPECT_EQ(manager.getSlotCount(), 1);
  EXPECT_EQ(ActivationLayoutTestPeer::offsets(manager), (Offsets{{0}}));
  EXPECT_EQ(manager.getOffsetGroups().size(), 2u);
}

// Every target counts its block's pages, so a 6000-byte block holding two
// input targets makes an input group of 2 x 8192 bytes.
TEST_F(RelocatableSlots, SlotsStepByTheGroupSizes) {
  kpx::Bundle bundle = bundleAt(0x10000, 0x20000);
  bundle.getInputs().push_back(makeInput({1, 1, 16}, {1, 1, 16}, {1, 1, 16}, {makeTarget(core0, 0x11000)}));
  bundle = withBlocks(bundle, {{0x10000, 6000, 1}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::OutputActivationOffset);
  for (kpx::RmemType extra : {kpx::RmemType::DramActivationOffset, kpx::RmemType::InputActivationOffset}) {
    kpx::Bundle b = bundle;
    addRmem(b, extra);  // comes second: the mode stays 2
    ActivationLayout manager;
    ASSERT_EQ(init(manager, writeAndRead(makeModel({b})), true, 3), StatusCode::OK);
    EXPECT_EQ(manager.getActivationMode(), 2);
    EXPECT_FALSE(manager.isSharedActivation());
    ASSERT_EQ(manager.getOffsetGroups().size(), 2u);
    EXPECT_EQ(manager.getOffsetGroups()[0].kind, OffsetGroup::kInputs);
    EXPECT_EQ(manager.getOffsetGroups()[0].size, 16384u);
    EXPECT_EQ(manager.getOffsetGroups()[0].blocks.size(), 1u);
    EXPECT_EQ(manager.getOffsetGroups()[1].kind, OffsetGroup::kOutputs);
    EXPECT_EQ(manager.getOffsetGroups()[1].size, 4096u);
    EXPECT_EQ(manager.getSlotCount(), 3);
    EXPECT_EQ(ActivationLayoutTestPeer::inputOffsets(manager), (Offsets{{0, 16384, 32768}}));
    EXPECT_EQ(ActivationLayoutTestPeer::outputOffsets(manager), (Offsets{{0, 4096, 8192}}));
    EXPECT_EQ(manager.getActivationOffset(0, 2, true), 32768u);
    EXPECT_EQ(manager.getActivationOffset(0, 2, false), 8192u);
  }
}

// A relocatable model whose first activation id moves the whole area reads
// the same per-direction lists as one that moves inputs and outputs apart.
TEST_F(RelocatableSlots, WholeAreaModeReadsTheRelocatedLists) {
  kpx::Bundle bundle = withBlocks(bundleAt(0x10000, 0x20000), {{0x10000, 0x1800, 1}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::DramActivationOffset);
  ActivationLayout manager;
  ASSERT_EQ(init(manager, writeAndRead(makeModel({bundle})), true, 2), StatusCode::OK);
  EXPECT_EQ(manager.getActivationMode(), 1);
  EXPECT_EQ(manager.getActivationOffset(0, 1, true), 8192u);
  EXPECT_EQ(manager.getActivationOffset(0, 1, false), 4096u);
}

TEST_F(RelocatableSlots, CachedModelsAndZeroRequestsGetOneSlot) {
  kpx::Bundle bundle = withBlocks(bundleAt(0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::InputActivationOffset);
  ActivationLayout plain;
  ASSERT_EQ(init(plain, writeAndRead(makeModel({bundle})), true, 0), StatusCode::OK);
  EXPECT_EQ(plain.getSlotCount(), 1);
  addRmem(bundle, kpx::RmemType::CacheSize);
  ActivationLayout cached;
  ASSERT_EQ(init(cached, writeAndRead(makeModel({bundle})), true, 4), StatusCode::OK);
  EXPECT_EQ(cached.getSlotCount(), 1);
  EXPECT_EQ(ActivationLayoutTestPeer::inputOffsets(cached), (Offsets{{0}}));
}

// The output block of bundle 0 is the input block of bundle 1: one group for
// both, each shared block counted once.
TEST_F(RelocatableSlots, BundlesSharingABlockMoveTogether) {
  kpx::Bundle first = withBlocks(bundleAt(0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x1100, 2}});
  kpx::Bundle second = withBlocks(bundleAt(0x20800, 0x30000), {{0x20000, 0x1100, 2}, {0x30000, 0x100, 1}});
  kpx::Bundle alone = withBlocks(bundleAt(0x40000, 0x50000), {{0x40000, 0x100, 1}, {0x50000, 0x100, 1}});
  addRmem(first, kpx::RmemType::InputActivationOffset);
  ActivationLayout manager;
  ASSERT_EQ(init(manager, writeAndRead(makeModel({first, second, alone})), true, 2), StatusCode::OK);
  EXPECT_TRUE(manager.isSharedActivation());
  const auto& groups = manager.getOffsetGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].kind, OffsetGroup::kShared);
  EXPECT_EQ(groups[0].bundles, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(groups[0].size, 4096u + 8192u + 4096u);
  EXPECT_EQ(groups[1].bundles, (std::vector<int32_t>{2}));
  EXPECT_EQ(groups[2].kind, OffsetGroup::kOutputs);
  const uint64_t step = groups[0].size;
  EXPECT_EQ(ActivationLayoutTestPeer::inputOffsets(manager), (Offsets{{0, step}, {0, step}, {0, 4096}}));
  EXPECT_EQ(ActivationLayoutTestPeer::outputOffsets(manager), (Offsets{{0, step}, {0, step}, {0, 4096}}));
}

TEST(MaxSequenceSize, LooksUpTheAxisOfTheNamedSequenceLength) {
  using T = kpx::SequenceLengthAxisType;
  kpx::SequenceLength seqLen;
  seqLen.type = kpx::SequenceLengthType::Default;
  seqLen.maxSeqLen = 3;
  seqLen.maxCache = 256;
  seqLen.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Width, 1.5f), makeAxis(T::Cache, kpx::Axis::Height),
                         makeAxis(T::SequenceLength, kpx::Axis::Height, 9.0f)};
  seqLen.inputAxes[2] = {makeAxis(T::SequenceLength, kpx::Axis::Channel, -2.5f), makeAxis(T::Batch, kpx::Axis::Width, 1.0f, -0.5f),
                         makeAxis(T::Batch, kpx::Axis::Error)};
  seqLen.outputAxes[0] = {makeAxis(T::WindowCache, kpx::Axis::Channel, 2.0f, 1.0f)};
  const std::vector<kpx::SequenceLength> list = {seqLen};
  struct Case {
    bool inputs;
    int32_t index, axis, seqLenIndex;
    uint32_t size;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const std::string notFound = "Failed to find target SequenceLength";
  const Case cases[] = {
      {true, 0, 0, -1, 0, StatusCode::OK, {}},
      {true, 0, 1, 0, 5, StatusCode::OK, {}},    // 4.5 rounds away from zero
      {true, 0, 0, 0, 256, StatusCode::OK, {}},  // the first Height entry, of type Cache
      {false, 0, 2, 0, 7, StatusCode::OK, {}},
      {true, 2, 1, 0, 3, StatusCode::OK, {}},    // 2.5 rounds up
      {true, 1, 0, 0, 0xffffffff, StatusCode::Model_BrokenKPX, {}},
      {false, 0, 0, 0, 0xffffffff, StatusCode::Model_BrokenKPX, {}},
      {true, 2, 15, 0, 0xffffffff, StatusCode::Model_BrokenKPX, {}},
      {true, 0, 0, 1, 0, StatusCode::Model_BrokenKPX, {notFound}},
      {true, 0, 0, -2, 0, StatusCode::Model_BrokenKPX, {notFound}},
      {true, 2, 2, 0, 0, StatusCode::Model_BrokenKPX,
       {"SequenceLength[0] gives the size -8 to inputs[2], outside the unsigned 32-bit range."}},
  };
  for (const Case& c : cases) {
    zktest::LogCapture log;
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(getMaxSequenceSize(c.inputs, c.index, c.axis, list, c.seqLenIndex, status), c.size)
        << c.index << " " << c.axis << " " << c.seqLenIndex;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(log.messages(err), c.errors);
  }
}

}  // namespace
