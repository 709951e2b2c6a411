#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "device/task.h"
#include "graph/activation_layout.h"
#include "graph/detail/hand_over_check.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "core_ids.h"
#include "entangled_files.h"
#include "log_capture.h"
#include "activation_layout_peer.h"
#include "quenlark/type.h"

namespace {

using namespace quenlark;
using namespace zktest;
using devtest::c00;
using devtest::c13;
using spdlog::level::err;
using spdlog::level::warn;
using Offsets = std::vector<std::vector<uint64_t>>;

constexpr uint32_t C0 = kpx::kCluster0;
// Where tarsa-rb starts the device memory of cluster 0's cores 0 and 1
// (core 0's ends where core 1's starts), and of cluster 1's core 3, the
// last, which reaches to the end of the address space.
constexpr uint64_t kDdr0 = 0x800000000;
constexpr uint64_t kDdr1 = 0x880000000;
constexpr uint64_t kDdr13 = 0xb80000000;

class ActivationSlots : public ::testing::Test {
 protected:
  const Platform platform{"tarsa-rb"};
  const kpx::CoreConfig core0 = makeCore(C0, kpx::kCore0);
  const kpx::CoreConfig core1 = makeCore(C0, kpx::kCore1);

  // A bundle on the core with one input and one output of 4 x 4 x 16 int8
  // elements (256 bytes) at the given addresses.
  kpx::Bundle bundleOn(const kpx::CoreConfig& core, uint64_t input, uint64_t output) const {
    kpx::Bundle bundle = makeBundle({core});
    bundle.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core, input)})});
    bundle.setOutputs({makeOutput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core, output)})});
    return bundle;
  }
  // The same on core 0, at addresses from the start of its device memory.
  kpx::Bundle bundleAt(uint64_t input, uint64_t output) const { return bundleOn(core0, kDdr0 + input, kDdr0 + output); }
  static void addRmem(kpx::Bundle& bundle, kpx::RmemType type) {
    bundle.getRmemIds().push_back({type, static_cast<uint32_t>(bundle.getRmemIds().size()), 1.0f, 0.0f});
  }
  // A fixed-address model whose device-memory sections on core 0 end at
  // kDdr0 + 0x3500, and on core 1 at kDdr1 + 0x9000; bundle 0's on-chip
  // program is no part of either.
  kpx::Model fixedModel(std::vector<kpx::Bundle> bundles) const {
    bundles[0].setSectionBinaries(
        {makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x2500, {makeTarget(core0, kDdr0 + 0x1000)}),
         makeSection(kpx::SectionIdentifier::IMEM, 0x100000, {makeTarget(core0, 0)}),
         makeSection(kpx::SectionIdentifier::DDR_weight, 0x9000, {makeTarget(core1, kDdr1)})});
    return writeAndRead(makeModel(std::move(bundles)));
  }
  // The rooms model creation hands over: those of the bundles' descriptions.
  IoRooms describedRooms(const kpx::Model& model) const {
    return ActivationLayoutTestPeer::describedRooms(model, platform);
  }
  StatusCode init(ActivationLayout& layout, const kpx::Model& model, bool relocatable, int32_t slots) {
    return layout.initialize(model, relocatable, slots, platform, relocatable ? IoRooms{} : describedRooms(model));
  }
};

// Every byte the second slot's copies take lies past every byte the first
// slot holds (the sections the launch writes into device memory, inputs
// and outputs at their rooms), and the copies of different hand-over
// groups keep apart.
void expectCopiesApart(const kpx::Model& model, const IoRooms& rooms, const ActivationLayout& layout) {
  struct Piece {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string what;
    int32_t group = -1;
  };
  std::vector<Piece> first, second;
  const auto& bundles = model.getBundles();
  const std::vector<int32_t>& groups = ActivationLayoutTestPeer::handOverGroups(layout);
  for (const kpx::Bundle& bundle : bundles)
    for (const kpx::SectionBinary& section : bundle.getSectionBinaries())
      if (kpx::isUploadedSection(section.sectionIdentifier))
        for (const kpx::Target& target : section.targets)
          if (target.address >= kDdr0)
            first.push_back({target.address, target.address + section.payloadSize, "a section"});
  for (size_t b = 0; b < bundles.size(); ++b) {
    const auto add = [&](const auto& list, const std::vector<uint64_t>& sideRooms, bool input) {
      const uint64_t offset = layout.getActivationOffset(static_cast<int32_t>(b), 1, input);
      for (size_t i = 0; i < list.size(); ++i) {
        for (const kpx::Target& target : list[i].targets) {
          const std::string what = "bundle " + std::to_string(b) + (input ? " input " : " output ") + std::to_string(i);
          first.push_back({target.address, target.address + sideRooms[i], what});
          second.push_back({target.address + offset, target.address + offset + sideRooms[i], what, groups[b]});
        }
      }
    };
    add(bundles[b].getInputs(), rooms.inputs[b], true);
    add(bundles[b].getOutputs(), rooms.outputs[b], false);
  }
  const auto meet = [](const Piece& a, const Piece& b) { return a.start < b.end && b.start < a.end; };
  for (const Piece& copy : second) {
    for (const Piece& held : first)
      EXPECT_FALSE(meet(copy, held)) << "the copy of " << copy.what << " meets slot 0's " << held.what;
    for (const Piece& other : second)
      EXPECT_FALSE(other.group != copy.group && meet(copy, other))
          << "the copies of " << copy.what << " and " << other.what << " meet";
  }
}

TEST_F(ActivationSlots, FixedModelsWithoutActivationIdsHaveOneSlotWhateverIsAsked) {
  ActivationLayout layout;
  ASSERT_EQ(init(layout, fixedModel({bundleAt(0x10000, 0x20000), bundleAt(0x30000, 0x30800)}), false, 4),
            StatusCode::OK);
  EXPECT_EQ(layout.getSlotCount(), 1);
  EXPECT_EQ(layout.getActivationMode(), 0);
  EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), (Offsets{{0}, {0}}));
  EXPECT_EQ(layout.getActivationOffset(1, 0, true), 0u);
  EXPECT_THROW(layout.getActivationOffset(0, 1, true), std::out_of_range);
  EXPECT_THROW(layout.getActivationOffset(2, 0, false), std::out_of_range);
  // The task runners ask without the exception.
  EXPECT_EQ(layout.findActivationOffset(1, 0, false), std::optional<uint64_t>(0));
  const std::pair<int32_t, int32_t> missing[] = {{0, 1}, {2, 0}, {-1, 0}, {0, -1}};
  for (const auto& [bundle, slot] : missing)
    EXPECT_EQ(layout.findActivationOffset(bundle, slot, true), std::nullopt) << bundle << ", " << slot;
  EXPECT_FALSE(layout.crampedCopy());
}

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
    EXPECT_TRUE(layout.followsSlots(0, 0));
    EXPECT_EQ(layout.followsSlots(1, 1), c.follows);
    EXPECT_EQ(layout.followsSlots(0, 1), c.follows);
    EXPECT_FALSE(layout.followsSlots(2, 2));
    EXPECT_FALSE(layout.followsSlots(-1, 0));
  }
}

// Slot 1 of each bundle is its span [lowest input or output, furthest byte
// of one) moved past everything slot 0 holds in its device memory
// (sections, inputs and outputs alike) and past the copies before it,
// whatever activation id names the slots.
TEST_F(ActivationSlots, FixedModelsWithActivationIdsGetASecondSlotPastTheFirst) {
  for (kpx::RmemType type : {kpx::RmemType::DramActivationOffset, kpx::RmemType::FramebufferCommandQueueFlag,
                             kpx::RmemType::InputActivationOffset, kpx::RmemType::OutputActivationOffset}) {
    std::vector<kpx::Bundle> bundles = {bundleAt(0x10000, 0x20000), bundleAt(0x30000, 0x30800)};
    addRmem(bundles[0], kpx::RmemType::SequenceLength);
    addRmem(bundles[1], type);
    ActivationLayout layout;
    const kpx::Model model = fixedModel(bundles);
    ASSERT_EQ(init(layout, model, false, 7), StatusCode::OK);
    const uint8_t mode = type == kpx::RmemType::DramActivationOffset ||
                                 type == kpx::RmemType::FramebufferCommandQueueFlag
                             ? 1
                             : 2;
    EXPECT_EQ(layout.getActivationMode(), mode);
    EXPECT_EQ(layout.getSlotCount(), 2);
    // Slot 0 ends with bundle 1's output at 0x30900: bundle 0's copy starts
    // at 0x31000 and ends at 0x20100 + 0x21000; bundle 1's starts on the
    // next page, 0x42000.
    const Offsets expected = {{0, 0x21000}, {0, 0x12000}};
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), expected);
    // Both directions of a fixed model read the one list, in either mode.
    for (bool input : {true, false}) {
      EXPECT_EQ(layout.getActivationOffset(0, 1, input), expected[0][1]);
      EXPECT_EQ(layout.getActivationOffset(1, 1, input), expected[1][1]);
    }
    expectCopiesApart(model, describedRooms(model), layout);
  }
}

// Where the sections lie, above the activations, in the pages just below
// them, far below them or between them, the copies lie past all of it: a
// copy never overlaps slot 0 (sections just below used to give the second
// slot an offset of 0, and sections far below one that wrapped). Each
// device memory places its own copies; a hand-over group that lies in
// several moves by one offset, the largest any of them needs.
TEST_F(ActivationSlots, EachMemorysCopiesLiePastEverythingTheFirstSlotHoldsThere) {
  struct Case {
    const char* what;
    std::vector<kpx::Bundle> bundles;
    // Device-memory sections: (core, address, size).
    std::vector<std::tuple<kpx::CoreConfig, uint64_t, uint64_t>> sections;
    Offsets expected;
  };
  const auto onCard = [](kpx::Bundle bundle) {
    bundle.getInputs()[0].ioType = kpx::IOType::InNPU;
    return bundle;
  };
  // A bundle on cores 0 and 1, with the same places in each one's memory.
  const auto onBoth = [this](uint64_t input, uint64_t output) {
    kpx::Bundle bundle = makeBundle({core0, core1});
    bundle.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16},
                                {makeTarget(core0, kDdr0 + input), makeTarget(core1, kDdr1 + input)})});
    bundle.setOutputs({makeOutput({4, 4, 16}, {4, 4, 16}, {4, 4, 16},
                                  {makeTarget(core0, kDdr0 + output), makeTarget(core1, kDdr1 + output)})});
    return bundle;
  };
  const Case cases[] = {
      // Slot 0 ends at 0x201000: the copy opens there.
      {"sections above", {bundleAt(0x100000, 0x180000)}, {{core0, kDdr0 + 0x200000, 0x1000}}, {{0, 0x101000}}},
      // Slot 0 ends with the output at 0x180100.
      {"sections ending where the input starts",
       {bundleAt(0x100000, 0x180000)},
       {{core0, kDdr0 + 0xff000, 0x1000}},
       {{0, 0x81000}}},
      {"sections far below", {bundleAt(0x100000, 0x180000)}, {{core0, kDdr0 + 0x1000, 0x1000}}, {{0, 0x81000}}},
      {"sections between the input and the output",
       {bundleAt(0x100000, 0x180000)},
       {{core0, kDdr0 + 0x140000, 0x1000}},
       {{0, 0x81000}}},
      // The span runs from the output to the input's last byte.
      {"an output below the input",
       {bundleAt(0x180000, 0x100000)},
       {{core0, kDdr0 + 0x1000, 0x1000}},
       {{0, 0x81000}}},
      // Core 1's memory holds its sections up to 0x301000, core 0's its
      // bundle up to 0x180100: each copy past its own.
      {"two memories",
       {bundleAt(0x100000, 0x180000), bundleOn(core1, kDdr1 + 0x100000, kDdr1 + 0x180000)},
       {{core0, kDdr0 + 0x1000, 0x1000}, {core1, kDdr1 + 0x300000, 0x1000}},
       {{0, 0x81000}, {0, 0x201000}}},
      // The pair hands over in both memories: one offset, core 1's.
      {"a hand-over group in two memories",
       {onBoth(0x100000, 0x180000), onCard(onBoth(0x180000, 0x190000))},
       {{core0, kDdr0 + 0x1000, 0x1000}, {core1, kDdr1 + 0x300000, 0x1000}},
       {{0, 0x201000}, {0, 0x201000}}},
      // The pair's copy in core 1's memory ends at 0x391100: the third
      // bundle's copy follows it there, not in core 0's.
      {"a bundle after a group in two memories",
       {onBoth(0x100000, 0x180000), onCard(onBoth(0x180000, 0x190000)),
        bundleOn(core1, kDdr1 + 0x1a0000, kDdr1 + 0x1b0000)},
       {{core0, kDdr0 + 0x1000, 0x1000}, {core1, kDdr1 + 0x300000, 0x1000}},
       {{0, 0x201000}, {0, 0x201000}, {0, 0x392000 - 0x1a0000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kpx::Bundle> bundles = c.bundles;
    for (kpx::Bundle& bundle : bundles) addRmem(bundle, kpx::RmemType::DramActivationOffset);
    std::vector<kpx::SectionBinary> sections;
    for (const auto& [core, address, size] : c.sections)
      sections.push_back(makeSection(kpx::SectionIdentifier::DDR_IMEM, size, {makeTarget(core, address)}));
    bundles[0].setSectionBinaries(sections);
    const kpx::Model model = writeAndRead(makeModel(bundles));
    ActivationLayout layout;
    ASSERT_EQ(init(layout, model, false, 2), StatusCode::OK);
    ASSERT_EQ(layout.getSlotCount(), 2);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), c.expected);
    expectCopiesApart(model, describedRooms(model), layout);
  }
}

// An IMEM CACHE that lies in device memory is uploaded there by the launch
// and stays for every run, as a device-memory section does: the copy lies
// past it, above the activations or just below them. In the core's own
// instruction memory it holds no device memory, and the copy lies where it
// would without it.
TEST_F(ActivationSlots, AnImemCacheTheLaunchUploadsIntoDeviceMemoryHoldsItsPlace) {
  const uint64_t imem = platform.getClusterInfo(Platform::Cluster::Cluster0)
                            .getCoreInfo(Platform::Core::Core0)
                            .getAddress(Platform::MemorySection::IMEM);
  struct Case {
    const char* what;
    uint64_t cache;
    uint64_t offset;
  };
  // The bundle takes 0x100000 to 0x180100; its program lies far below.
  const Case cases[] = {
      {"just above the activations", kDdr0 + 0x181000, 0x82000},
      {"in the pages just below the activations", kDdr0 + 0xff000, 0x81000},
      {"in the core's instruction memory", imem, 0x81000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpx::Bundle bundle = bundleAt(0x100000, 0x180000);
    addRmem(bundle, kpx::RmemType::DramActivationOffset);
    bundle.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x1000, {makeTarget(core0, kDdr0 + 0x1000)}),
                               makeSection(kpx::SectionIdentifier::IMEM_CACHE, 0x800, {makeTarget(core0, c.cache)})});
    const kpx::Model model = writeAndRead(makeModel({bundle}));
    ActivationLayout layout;
    ASSERT_EQ(init(layout, model, false, 2), StatusCode::OK);
    ASSERT_EQ(layout.getSlotCount(), 2);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), (Offsets{{0, c.offset}}));
    expectCopiesApart(model, describedRooms(model), layout);
  }
}

// A copy that would run past the end of its device memory (where the next
// core's starts, or the end of the address space for the last) leaves the
// model one slot, whatever its words, and the layout says which bundle and
// core had no room for the launch to tell. A copy that ends where its
// memory ends fits.
TEST_F(ActivationSlots, WithoutRoomForACopyTheModelKeepsOneSlot) {
  const kpx::CoreConfig core13 = makeCore(kpx::kCluster1, kpx::kCore3);
  struct Case {
    const char* what;
    std::vector<kpx::Bundle> bundles;
    std::optional<CrampedCopy> cramped;
  };
  // Input at A, output ending at A + 0x1000: the copy moves by 0x1000.
  const uint64_t a = kDdr1 - 0x2000;
  const Case cases[] = {
      {"a copy that ends where core 0's memory ends", {bundleOn(core0, a, a + 0xf00)}, std::nullopt},
      {"a copy a page past it", {bundleOn(core0, a, a + 0xf01)}, CrampedCopy{0, c00, kDdr1, false}},
      {"the second bundle's copy past it",
       {bundleOn(core0, a - 0x10000, a - 0xff00), bundleOn(core0, a, a + 0xf00)},
       CrampedCopy{1, c00, kDdr1, false}},
      {"a copy past the end of the address space, in the last memory",
       {bundleOn(core13, UINT64_MAX - 0x3fff, UINT64_MAX - 0x1fff)},
       CrampedCopy{0, c13, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kpx::Bundle> bundles = c.bundles;
    for (kpx::Bundle& bundle : bundles) addRmem(bundle, kpx::RmemType::InputActivationOffset);
    for (kpx::Bundle& bundle : bundles) addRmem(bundle, kpx::RmemType::OutputActivationOffset);
    const kpx::Model model = writeAndRead(makeModel(bundles));
    const IoRooms rooms = describedRooms(model);
    ActivationLayout layout;
    zktest::LogCapture log;
    ASSERT_EQ(layout.initialize(model, false, 2, platform, rooms), StatusCode::OK);
    // The launch says it, once.
    EXPECT_EQ(log.messages(warn), std::vector<std::string>{});
    ASSERT_EQ(layout.crampedCopy().has_value(), c.cramped.has_value());
    if (!c.cramped) {
      EXPECT_EQ(layout.getSlotCount(), 2);
      continue;
    }
    EXPECT_EQ(layout.getSlotCount(), 1);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), Offsets(bundles.size(), {0}));
    const CrampedCopy& cramped = *layout.crampedCopy();
    EXPECT_EQ(cramped.bundle, c.cramped->bundle);
    EXPECT_EQ(cramped.core, c.cramped->core);
    EXPECT_EQ(cramped.memoryEnd, c.cramped->memoryEnd);
    EXPECT_EQ(cramped.lastMemory, c.cramped->lastMemory);
    EXPECT_EQ(layout.getActivationMode(), 2);
  }
}

// A bundle that takes its input from the card (InNPU) where another writes
// hands a tensor over: both copies of slot 1 move by one offset, over the
// union of their spans, and a request keeps its slot from the one to the
// other. An input the host writes (Normal) takes nothing from the card,
// unless the card's executor may run the model, whose scenario writes only
// the user's inputs. An address is one byte whichever core names it: a
// cluster's global core reads what its first core wrote there, and a core
// reading the same offset in its own memory reads another byte. Bundles
// that meet on no byte keep copies of their own, laid one after another.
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
  kpx::Bundle otherMemory = bundleOn(core1, kDdr1 + 0x20000, kDdr1 + 0x30000);
  otherMemory.getInputs()[0].ioType = kpx::IOType::InNPU;
  const kpx::CoreConfig global0 = makeCore(C0, kpx::kGlobalCore, kpx::CoreMode::Global4);
  kpx::Bundle onGlobal = bundleOn(global0, kDdr0 + 0x20000, kDdr0 + 0x30000);
  onGlobal.getInputs()[0].ioType = kpx::IOType::InNPU;
  // Slot 0 ends with the reader's output at 0x30100: copies start at
  // 0x31000.
  const Offsets together = {{0, 0x21000}, {0, 0x21000}};
  // Bundle 0's copy ends at 0x20100 + 0x21000, rounded up 0x42000.
  const Offsets apart = {{0, 0x21000}, {0, 0x22000}};
  const Case cases[] = {
      {"reads the output", {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000)}, true, together, true},
      {"reads inside the output", {bundleAt(0x10000, 0x20000), onCard(0x200c0, 0x30000)}, true, together, true},
      {"reads past the output",
       {bundleAt(0x10000, 0x20000), onCard(0x20100, 0x30000)},
       true,
       {{0, 0x21000}, {0, 0x42000 - 0x20100ull}},
       false},
      {"reads inside a Float32 output's bytes, past its element count",
       {wide, onCard(0x20200, 0x30000)},
       true,
       together,
       true},
      // Slot 0 ends at 0x40900; the pair spans 0x10000..0x30100 from
      // 0x41000, so that the third copy starts at 0x62000.
      {"a third apart",
       {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000), bundleAt(0x40000, 0x40800)},
       true,
       {{0, 0x31000}, {0, 0x31000}, {0, 0x22000}},
       true},
      {"one slot", {bundleAt(0x10000, 0x20000), onCard(0x20000, 0x30000)}, false, {{0}, {0}}, true},
      {"the same place in another core's memory", {bundleAt(0x10000, 0x20000), otherMemory}, false, {{0}, {0}},
       false},
      {"the cluster's global core reads the first core's output", {bundleAt(0x10000, 0x20000), onGlobal}, true,
       together, true},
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
    ActivationLayout layout;
    ASSERT_EQ(init(layout, model, false, 2), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), c.expected);
    EXPECT_EQ(layout.isSharedActivation(), c.shared);
    if (c.activationIds) expectCopiesApart(model, describedRooms(model), layout);
  }
}

// Layers of hand-made bundles on tarsa-rb's cores, each placement in the
// device memory of the core that runs it, a cluster's global core in its
// first core's; and the hand-overs into a bundle as text: per writer, each
// of its places and the reader places listed for it.
class HandOverLayers : public ActivationSlots {
 protected:
  struct Layer {
    kpx::CoreMode mode = kpx::CoreMode::Single;
    std::vector<CoreId> cores;
    // Per input: its address from the start of each core's memory, whether
    // it is read from the card, and its channels (16: 256 bytes).
    struct In {
      uint64_t address = 0;
      bool onCard = false;
      uint32_t channels = 16;
    };
    std::vector<In> inputs;
    uint64_t output = 0;
  };

  uint64_t ddrOf(CoreId core) const {
    // The global core's device memory is its cluster's first core's.
    const CoreId owner = core.core == Core::GlobalCore ? CoreId{core.cluster, Core::Core0} : core;
    return platform.getClusterInfo(static_cast<Platform::Cluster>(owner.cluster))
        .getCoreInfo(static_cast<Platform::Core>(owner.core))
        .getAddress(Platform::MemorySection::DDR);
  }

  // A Multi layer's placements lie on its local cores, a Global4 layer's on
  // its global cores, a Single layer's on each of its cores.
  kpx::Bundle bundleOf(const Layer& layer) const {
    std::vector<kpx::CoreConfig> configs;
    std::vector<kpx::CoreConfig> placing;
    for (const CoreId& core : layer.cores) {
      configs.push_back(makeCore(static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core), layer.mode));
      const bool global = core.core == Core::GlobalCore;
      if (layer.mode == kpx::CoreMode::Multi ? !global : layer.mode != kpx::CoreMode::Global4 || global)
        placing.push_back(configs.back());
    }
    const auto targetsAt = [&](uint64_t address) {
      std::vector<kpx::Target> targets;
      for (const kpx::CoreConfig& config : placing)
        targets.push_back(makeTarget(config, ddrOf({static_cast<Cluster>(config.cluster),
                                                    static_cast<Core>(config.core)}) + address));
      return targets;
    };
    kpx::Bundle bundle = makeBundle(configs);
    std::vector<kpx::Input> inputs;
    for (const Layer::In& in : layer.inputs) {
      const kpx::Shape3 shape{4, 4, in.channels};
      inputs.push_back(makeInput(shape, shape, shape, targetsAt(in.address)));
      if (in.onCard) inputs.back().ioType = kpx::IOType::InNPU;
    }
    bundle.setInputs(inputs);
    bundle.setOutputs({makeOutput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, targetsAt(layer.output))});
    return bundle;
  }

  kpx::Model modelOf(const std::vector<Layer>& layers) const {
    std::vector<kpx::Bundle> bundles;
    for (const Layer& layer : layers) bundles.push_back(bundleOf(layer));
    return writeAndRead(makeModel(std::move(bundles)));
  }

  // The hand-overs, each "from <writer>: <place> -> [<reader places>],
  // ...", with the writer's step on its road ("from <writer>@<step>")
  // where `steps`.
  static std::string text(std::span<const HandOverPlaces> handOvers, bool steps = false) {
    std::vector<std::string> parts;
    for (const HandOverPlaces& handOver : handOvers) {
      std::vector<std::string> places;
      for (const auto& [place, readers] : handOver.readerPlaces()) {
        std::vector<std::string> listed;
        for (const CoreId& reader : readers) listed.push_back(fmt::format("{:x}", packed(reader)));
        places.push_back(fmt::format("{:x} -> [{}]", packed(place), fmt::join(listed, " ")));
      }
      const std::string writer =
          steps ? fmt::format("{}@{}", handOver.writer, handOver.writerStep) : std::to_string(handOver.writer);
      parts.push_back(fmt::format("from {}: {}", writer, fmt::join(places, ", ")));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
  }
  static uint32_t packed(CoreId core) { return static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core); }

  const CoreId c01{Cluster::Cluster0, Core::Core1};
  const CoreId c02{Cluster::Cluster0, Core::Core2};
  const CoreId c0g{Cluster::Cluster0, Core::GlobalCore};
  const CoreId c10{Cluster::Cluster1, Core::Core0};
  const CoreId c1g{Cluster::Cluster1, Core::GlobalCore};
  static constexpr kpx::CoreMode S = kpx::CoreMode::Single;
  static constexpr kpx::CoreMode M = kpx::CoreMode::Multi;
  static constexpr kpx::CoreMode G4 = kpx::CoreMode::Global4;
};

// A reader is paired with the latest bundle before it that writes each
// byte it reads on the card, and with no other: neither an earlier writer
// whose bytes were written over, nor a later one, nor itself. For each
// place of that writer it may run at the places whose runs read what that
// run wrote: a Single run writes its own core's placements, a Multi run
// every local core's, a Global4 run its global core's, which lie in the
// cluster's first core's memory. Every placement of an input holds the
// same tensor: a placement that leaves unwritten the bytes a writer fills
// in another, or holds there what an older bundle left, is read where that
// writer did not write (the Single reader after a Global4 writer on its
// second core, however much of it another writer fills); bytes no writer
// fills in any placement are a room larger than the tensor, and read
// nothing it needs. An input read from the card where no bundle wrote is
// the user's, and hands nothing over.
TEST_F(HandOverLayers, AReaderIsPairedWithTheLatestWriterBeforeItAndRunsWhereThatRunWrote) {
  const std::vector<CoreId> two{c00, c01};
  const std::vector<CoreId> cluster{c00, c01, c0g};
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::vector<std::string> expected;  // per bundle
  };
  const std::string sameCore = "from 0: 10001 -> [10001], 10002 -> [10002]";
  const Case cases[] = {
      {"Single to Single on two cores",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}},
       {"", sameCore}},
      {"Multi to Single",
       {{M, cluster, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}},
       {"", "from 0: 1fffe -> [10001 10002]"}},
      {"Multi, then Single to Single on the card",
       {{M, cluster, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}, {S, two, {{0x30000, true}}, 0x40000}},
       {"", "from 0: 1fffe -> [10001 10002]", "from 1: 10001 -> [10001], 10002 -> [10002]"}},
      {"Multi, the host to Single, Single on the card",
       {{M, cluster, {{0x10000}}, 0x20000}, {S, two, {{0x20000}}, 0x30000}, {S, two, {{0x30000, true}}, 0x40000}},
       {"", "", "from 1: 10001 -> [10001], 10002 -> [10002]"}},
      {"Global4, then Single to Single on the card",
       {{G4, {c0g}, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}, {S, two, {{0x30000, true}}, 0x40000}},
       {"", "from 0: 1fffe -> [10001]", "from 1: 10001 -> [10001], 10002 -> [10002]"}},
      {"Single, the host to Global4, Global4 to Single on the card",
       {{S, two, {{0x10000}}, 0x20000}, {G4, {c0g}, {{0x30000}}, 0x40000}, {S, two, {{0x40000, true}}, 0x50000}},
       {"", "", "from 1: 1fffe -> [10001]"}},
      {"Multi to Multi, then a Single layer that writes what bundle 1 read",
       {{M, cluster, {{0x10000}}, 0x20000}, {M, cluster, {{0x20000, true}}, 0x30000}, {S, two, {{0x40000}}, 0x20000}},
       {"", "from 0: 1fffe -> [1fffe]", ""}},
      {"a later layer writes the same bytes again",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x30000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x40000}},
       {"", "", "from 1: 10001 -> [10001], 10002 -> [10002]"}},
      // The memory of bundle 0's output, read by bundle 1, is reused: a
      // Global4 run writes only core 0's, a Multi run every core's.
      {"a Global4 layer writes over an output whose reader is done",
       {{S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x20000, true}}, 0x30000},
        {G4, {c0g}, {{0x40000}}, 0x20000},
        {S, two, {{0x20000, true}}, 0x50000}},
       {"", sameCore, "", "from 0: 10001 -> [10001], 10002 -> [10001 10002]; from 2: 1fffe -> [10001]"}},
      {"a Multi layer writes over an output whose reader is done",
       {{S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x20000, true}}, 0x30000},
        {M, cluster, {{0x40000}}, 0x20000},
        {S, two, {{0x20000, true}}, 0x50000}},
       {"", sameCore, "", "from 2: 1fffe -> [10001 10002]"}},
      {"one input read from two writers' outputs",
       {{S, {c00}, {{0x10000}}, 0x20000},
        {S, {c00}, {{0x30000}}, 0x20100},
        {S, {c00}, {{0x20000, true, 32}}, 0x40000}},
       {"", "", "from 0: 10001 -> [10001]; from 1: 10001 -> [10001]"}},
      // Core 1's placement leaves the Global4 layer's half unwritten,
      // though the Multi layer fills its other half there.
      {"one input over a Multi and a Global4 writer's outputs",
       {{M, cluster, {{0x10000}}, 0x20000},
        {G4, {c0g}, {{0x30000}}, 0x20100},
        {S, two, {{0x20000, true, 32}}, 0x40000}},
       {"", "", "from 0: 1fffe -> [10001 10002]; from 1: 1fffe -> [10001]"}},
      {"two inputs from two writers, on one core mode",
       {{S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x30000}}, 0x40000},
        {S, two, {{0x20000, true}, {0x40000, true}}, 0x50000}},
       {"", "", "from 0: 10001 -> [10001], 10002 -> [10002]; from 1: 10001 -> [10001], 10002 -> [10002]"}},
      // The first layer's core is the request's home: the second keeps
      // beside it, and the reader finds both where they wrote.
      {"two inputs from two writers, on several core modes",
       {{S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x30000}}, 0x40000},
        {S, two, {{0x20000, true}, {0x40000, true}}, 0x50000},
        {M, cluster, {{0x60000}}, 0x70000}},
       {"", "", "from 0: 10001 -> [10001], 10002 -> [10002]; from 1: 10001 -> [10001], 10002 -> [10002]", ""}},
      {"a room larger than the tensor handed over",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true, 32}}, 0x30000}},
       {"", sameCore}},
      {"the user's data on the card", {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x60000, true}}, 0x30000}}, {"", ""}},
      {"a layer that reads its own output", {{S, two, {{0x20000, true}}, 0x20000}}, {""}},
      {"Single to Multi through the host",
       {{S, two, {{0x10000}}, 0x20000}, {M, cluster, {{0x20000}}, 0x30000}},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActivationLayout layout;
    zktest::LogCapture log;
    ASSERT_EQ(init(layout, modelOf(c.layers), false, 2), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{});
    for (size_t b = 0; b < c.layers.size(); ++b)
      EXPECT_EQ(text(layout.handOversInto(0, static_cast<int32_t>(b))), c.expected[b]) << "bundle " << b;
    EXPECT_EQ(text(layout.handOversInto(0, -1)), "");
    EXPECT_EQ(text(layout.handOversInto(0, static_cast<int32_t>(c.layers.size()))), "");
  }
}

// A file is refused where some request, wherever the placement rules let
// its bundles run, reaches one that no place serves: a Multi reader of
// every core's placement fed by one Single run; a Single reader on one
// cluster fed by a Global4 layer that may run on the other; two inputs
// from Single layers that a request may run on different cores, since it
// began on a Multi layer whose memories are both cores' (where it begins
// on one core, its later layers keep beside it, as the accepted table
// shows); and a request whose first core shares no memory with its
// writer's, which keeps the reader from the one core that would do, where
// the bundles share one core mode (also where the writer wrote again on
// its one core over an earlier layer's output, whose bytes the reader
// finds on the other). The message names the bundles and
// cores.
TEST_F(HandOverLayers, AFileWhereARequestCouldReadWhatItsProducerDidNotWriteIsRefused) {
  const std::vector<CoreId> two{c00, c01};
  const std::vector<CoreId> cluster{c00, c01, c0g};
  const uint64_t d0 = ddrOf(c00), d1 = ddrOf(c01);
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::string error;
  };
  const std::string tail = ". It would read on the card what its own bundles did not write.";
  const Case cases[] = {
      {"Single to Multi on the card",
       {{S, two, {{0x10000}}, 0x20000}, {M, cluster, {{0x20000, true}}, 0x30000}},
       fmt::format("A request that runs bundle 0 on core 0x10001 leaves bundle 1 no core to run on: on core 0x1fffe "
                   "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 0 does not write in its "
                   "run on core 0x10001{}",
                   d1 + 0x20000, tail)},
      {"Single, Single to Multi on the card",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}, {M, cluster, {{0x30000, true}}, 0x40000}},
       fmt::format("A request that runs bundle 1 on core 0x10001 leaves bundle 2 no core to run on: on core 0x1fffe "
                   "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 1 does not write in its "
                   "run on core 0x10001{}",
                   d1 + 0x30000, tail)},
      {"Global4 on two clusters to Single on the first",
       {{G4, {c0g, c1g}, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}},
       fmt::format("A request that runs bundle 0 on core 0x2fffe leaves bundle 1 no core to run on: on core 0x10001 "
                   "it reads input 0 from the card at 0x{:x} on core 0x10001, which bundle 0 does not write in its "
                   "run on core 0x2fffe; on core 0x10002 it reads input 0 from the card at 0x{:x} on core 0x10002, "
                   "which bundle 0 does not write in its run on core 0x2fffe{}",
                   d0 + 0x20000, d1 + 0x20000, tail)},
      {"two inputs from two writers after a Multi layer, whose request keeps to no one core",
       {{M, cluster, {{0x60000}}, 0x70000},
        {S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x30000}}, 0x40000},
        {S, two, {{0x20000, true}, {0x40000, true}}, 0x50000}},
       fmt::format("A request that runs bundle 1 on core 0x10001, bundle 2 on core 0x10002 leaves bundle 3 no core to "
                   "run on: on core 0x10001 it reads input 1 from the card at 0x{:x} on core 0x10001, which bundle 2 "
                   "does not write in its run on core 0x10002; on core 0x10002 it reads input 0 from the card at "
                   "0x{:x} on core 0x10002, which bundle 1 does not write in its run on core 0x10001{}",
                   d0 + 0x40000, d1 + 0x20000, tail)},
      // Core 1's copy is still bundle 0's, which is no more bundle 1's
      // output than unwritten bytes; a request that began on core 1 keeps
      // the reader beside it.
      {"a later layer writes the same bytes again on one core",
       {{S, two, {{0x10000}}, 0x20000}, {S, {c00}, {{0x30000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x40000}},
       fmt::format("A request that runs bundle 0 on core 0x10002, bundle 1 on core 0x10001 leaves bundle 2 no core to "
                   "run on: core 0x10001 shares no memory with core 0x10002, where the request began; on core "
                   "0x10002 it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 1 does not write "
                   "in its run on core 0x10001{}",
                   d1 + 0x20000, tail)},
      // Bundle 0 on core 1 first: a request that began there placed the
      // same bundles as this one, and served bundle 2.
      {"the first core shares no memory with the writer's",
       {{S, {c01, c00}, {{0x10000}}, 0x20000},
        {S, {c01, c02}, {{0x30000}}, 0x40000},
        {S, {c00, c01, c02}, {{0x40000, true}}, 0x50000}},
       fmt::format("A request that runs bundle 0 on core 0x10001, bundle 1 on core 0x10002 leaves bundle 2 no core to "
                   "run on: on core 0x10001 it reads input 0 from the card at 0x{:x} on core 0x10001, which bundle 1 "
                   "does not write in its run on core 0x10002; core 0x10002 shares no memory with core 0x10001, where "
                   "the request began; core 0x10003 shares no memory with core 0x10001, where the request began{}",
                   d0 + 0x40000, tail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActivationLayout layout;
    zktest::LogCapture log;
    EXPECT_EQ(init(layout, modelOf(c.layers), false, 2), StatusCode::Model_BrokenKPX);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.error});
  }
}

// The launch asks about the places it has: a reader whose only place left
// reads what its writer's run does not write is refused, one that keeps a
// place that does is not, and a bundle left no place of its own core mode
// ends the requests that reach it. A relocatable model has no hand-overs
// to judge.
TEST_F(HandOverLayers, TheCheckJudgesThePlacesItIsGiven) {
  using Places = std::vector<std::pair<CoreId, uint8_t>>;
  const uint8_t single = 0, multi = 1, global4 = 3;
  ActivationLayout layout;
  ASSERT_EQ(init(layout,
                 modelOf({{G4, {c0g}, {{0x10000}}, 0x20000}, {S, {c00, c01}, {{0x20000, true}}, 0x30000}}), false, 2),
            StatusCode::OK);
  struct Case {
    const char* what;
    Places places;
    bool refused;
  };
  const Case cases[] = {
      {"every place", {{c0g, global4}, {c00, single}, {c01, single}}, false},
      {"the reader's place the writer wrote", {{c0g, global4}, {c00, single}}, false},
      {"only the reader's place the writer did not write", {{c0g, global4}, {c01, single}}, true},
      {"the writer's place in another core mode", {{c0g, multi}, {c01, single}}, false},
      {"no writer", {{c01, single}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zktest::LogCapture log;
    EXPECT_EQ(layout.checkHandOverPlaces(c.places), c.refused ? StatusCode::Model_BrokenKPX : StatusCode::OK);
    EXPECT_EQ(log.messages(err),
              c.refused ? std::vector<std::string>{fmt::format(
                              "A request that runs bundle 0 on core 0x1fffe leaves bundle 1 no core to run on: on "
                              "core 0x10002 it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 0 "
                              "does not write in its run on core 0x1fffe. It would read on the card what its own "
                              "bundles did not write.",
                              ddrOf(c01) + 0x20000)}
                        : std::vector<std::string>{});
  }

  ActivationLayout relocated;
  kpx::Bundle movable = bundleOn(core0, 0x10000, 0x20000);
  movable.setRelocationInfo({makeRelocation({{0x10000, 0x1000, 1}, {0x20000, 0x1000, 1}})});
  movable.getInputs()[0].ioType = kpx::IOType::InNPU;
  ASSERT_EQ(init(relocated, writeAndRead(makeModel({movable})), true, 1), StatusCode::OK);
  EXPECT_EQ(relocated.checkHandOverPlaces({{c00, single}}), StatusCode::OK);
  EXPECT_EQ(text(relocated.handOversInto(0, 0)), "");
}

// Long hand-overs: layer i reads on the card what layer i - k wrote, with k
// layers in between, each free to run on any of its cores. A request may
// place the layers in between in every combination; the check judges each
// reader by the places its own writers may take, and decides these files
// within a few thousand states: a walk of every combination would take
// millions. Each loads, with every hand-over's places, in one core mode
// and beside a layer of another.
TEST_F(HandOverLayers, LongHandOversAreDecidedWithLittleWork) {
  const CoreId c03{Cluster::Cluster0, Core::Core3};
  const CoreId c11{Cluster::Cluster1, Core::Core1};
  const CoreId c12{Cluster::Cluster1, Core::Core2};
  const CoreId c13x{Cluster::Cluster1, Core::Core3};
  const std::vector<CoreId> four{c00, c01, c02, c03};
  const std::vector<CoreId> others{c01, c02, c03, c10, c11, c12, c13x};
  // Layer i writes its own place, and reads, from the k-th layer on, the
  // place of the layer k before it; `first` layers come before the chain.
  const auto skipChain = [](std::vector<Layer> first, size_t layers, size_t k, const std::vector<CoreId>& cores) {
    for (size_t i = 0; i < layers; ++i) {
      Layer layer{S, cores, {}, 0x100000 + i * 0x1000};
      if (i < k) layer.inputs.push_back({0x80000 + i * 0x1000});
      else layer.inputs.push_back({0x100000 + (i - k) * 0x1000, true});
      first.push_back(layer);
    }
    return first;
  };
  const Layer hostFedMulti{M, {c00, c01, c02, c03, c0g}, {{0x70000}}, 0x78000};
  struct Case {
    const char* what;
    std::vector<Layer> layers;
  };
  std::vector<Case> cases{
      {"20 layers on four cores, k = 10, after a host-fed Multi layer", skipChain({hostFedMulti}, 20, 10, four)},
      {"22 layers on four cores, k = 11, after a host-fed Multi layer", skipChain({hostFedMulti}, 22, 11, four)},
      {"100 layers on four cores, k = 8, after a host-fed Multi layer", skipChain({hostFedMulti}, 100, 8, four)},
      {"20 layers on four cores, k = 10, then a host-fed Multi layer", skipChain({}, 20, 10, four)},
      // One mode: the first layer's core shares memory with none of the
      // others, which keeps nobody near it.
      {"a layer on core 0, then 8 writers and 8 readers on the seven other cores",
       skipChain({{S, {c00}, {{0x70000}}, 0x78000}}, 16, 8, others)},
  };
  cases[3].layers.push_back(hostFedMulti);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActivationLayout layout;
    zktest::LogCapture log;
    ASSERT_EQ(init(layout, modelOf(c.layers), false, 2), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{});
    EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 20000), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{});
    // Each reader runs where its writer ran.
    const size_t readers = std::count_if(c.layers.begin(), c.layers.end(), [](const Layer& layer) {
      return !layer.inputs.empty() && layer.inputs.front().onCard;
    });
    size_t handedOver = 0;
    for (size_t b = 0; b < c.layers.size(); ++b) {
      const std::span<const HandOverPlaces> into = layout.handOversInto(0, static_cast<int32_t>(b));
      if (into.empty()) continue;
      ++handedOver;
      ASSERT_EQ(into.size(), 1u);
      for (const auto& [place, readerPlaces] : into.front().readerPlaces())
        EXPECT_EQ(readerPlaces, std::vector<CoreId>{place}) << "bundle " << b;
    }
    EXPECT_EQ(handedOver, readers);
  }
}

// A file is refused only where some request of its roads would be left a
// bundle without a place, each road judged in its own order.
//
// A Global4 layer on cluster 0, a Single layer on its four local cores
// reading it on the card, and a Global4 layer reading that: a request that
// begins at the first layer runs the Single layer on c00, where the Global4
// runs read and write, and finds every place; one that began at the Single
// layer on another core would leave the last layer none. The file is
// refused only where its roads make such a request: a layer graph whose
// first NPU layer is the Single one, through the last.
//
// Bundle 2 on c00 and c01 writes what bundle 0, on c01 and c02, reads on
// the card: a request that ran the writer on c00 leaves the reader no core.
// Refused for a road that runs the writer before the reader, however the
// bundles are numbered; the same bundles on roads that never do load, and
// so do they where every bundle runs in index order, which reads the
// reader's input from the user.
TEST_F(HandOverLayers, AFileIsJudgedByTheRequestsItsRoadsMake) {
  struct Case {
    const char* what;
    std::optional<std::vector<RequestRoad>> roads;
    bool refused;
    // A road and the step of it where the reader reads the writer's
    // output; none: no road runs the two one after the other.
    std::optional<std::pair<int32_t, int32_t>> reading{};
  };
  // The cases on the model: refused, logging `refusal` alone, or loaded;
  // the hand-over into the step read, `handOver`.
  const auto judge = [&](const kpx::Model& model, const std::vector<Case>& cases, const std::string& refusal,
                         const std::string& handOver) {
    const IoRooms rooms = describedRooms(model);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ActivationLayout layout;
      zktest::LogCapture log;
      EXPECT_EQ(layout.initialize(model, false, 2, platform, rooms, c.roads),
                c.refused ? StatusCode::Model_BrokenKPX : StatusCode::OK);
      if (c.reading) {
        EXPECT_EQ(text(layout.handOversInto(c.reading->first, c.reading->second)), handOver);
      }
      EXPECT_EQ(log.messages(err), c.refused ? std::vector<std::string>{refusal} : std::vector<std::string>{});
    }
  };
  const CoreId c03{Cluster::Cluster0, Core::Core3};
  const std::vector<CoreId> cluster{c00, c01, c02, c03, c0g};
  judge(modelOf({{G4, cluster, {{0x10000}}, 0x20000},
                 {S, {c00, c01, c02, c03}, {{0x20000, true}}, 0x30000},
                 {G4, cluster, {{0x30000, true}}, 0x40000}}),
        {{"from every bundle", std::nullopt, true, std::pair{0, 2}},
         {"one layer graph from the first", std::vector<RequestRoad>{{{0, 1, 2}}}, false, std::pair{0, 2}},
         {"and one-bundle requests of each", std::vector<RequestRoad>{{{0, 1, 2}}, {{1}}, {{2}}}, false,
          std::pair{0, 2}},
         {"no layer graph", std::vector<RequestRoad>{}, false},
         {"a layer graph from the Single layer", std::vector<RequestRoad>{{{0, 1, 2}}, {{1, 2}}}, true,
          std::pair{1, 1}},
         {"a layer graph through the Single layer alone", std::vector<RequestRoad>{{{1}}, {{0, 1}}}, false}},
        "A request that runs bundle 1 on core 0x10002 leaves bundle 2 no core to run on: on core 0x1fffe it reads "
        "input 0 from the card at 0x800030000 on core 0x1fffe, which bundle 1 does not write in its run on core "
        "0x10002. It would read on the card what its own bundles did not write.",
        "from 1: 10001 -> [1fffe], 10002 -> [], 10003 -> [], 10004 -> []");
  judge(modelOf({{S, {c01, c02}, {{0x20000, true}}, 0x30000},
                 {S, {c00, c01}, {{0x10000}}, 0x40000},
                 {S, {c00, c01}, {{0x50000}}, 0x20000}}),
        {{"the reader after its writer", std::vector<RequestRoad>{{{1}}, {{2, 1, 0}}}, true, std::pair{1, 2}},
         {"the reader before its writer", std::vector<RequestRoad>{{{0, 2, 1}}}, false},
         {"each alone", std::vector<RequestRoad>{{{0}}, {{1}}, {{2}}}, false},
         {"every bundle in index order", std::vector<RequestRoad>{{{0, 1, 2}}}, false},
         {"from every bundle in index order", std::nullopt, false}},
        fmt::format("A request that runs bundle 2 on core 0x10001 leaves bundle 0 no core to run on: on core 0x10002 "
                    "it reads input 0 from the card at 0x{:x} on core 0x10002, which bundle 2 does not write in its "
                    "run on core 0x10001; on core 0x10003 it reads input 0 from the card at 0x{:x} on core 0x10003, "
                    "which bundle 2 does not write in its run on core 0x10001. It would read on the card what its own "
                    "bundles did not write.",
                    ddrOf(c01) + 0x20000, ddrOf(c02) + 0x20000),
        "from 2: 10001 -> [], 10002 -> [10002]");
}

// A request runs the bundles its layer graph names, in that order: a
// reader is paired with the latest step before it on its own road whose
// bundle writes each byte, whatever the bundles' indices. So one bundle
// reads from other writers on other roads (a tail after heads of its own),
// or at another step of the same road (a bundle run twice); a bundle a road
// skips hands it nothing. Every bundle a road's hand-over joins moves with
// its writers in the second slot; a file is judged by its roads alone.
TEST_F(HandOverLayers, TheHandOversOfARoadAreThoseOfItsOwnSteps) {
  const std::vector<CoreId> two{c00, c01};
  const std::string same = "10001 -> [10001], 10002 -> [10002]";
  using Steps = std::vector<std::string>;  // per step: the hand-overs, each "from bundle@step: places"
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    std::vector<RequestRoad> roads;
    std::vector<Steps> expected;  // per road
    std::vector<int32_t> groups;
  };
  const Case cases[] = {
      {"two heads of their own, one tail",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x30000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x40000}},
       {{{0, 2}}, {{1, 2}}},
       {{"", "from 0@0: " + same}, {"", "from 1@0: " + same}},
       {0, 0, 0}},
      {"a tail numbered before its heads",
       {{S, two, {{0x20000, true}}, 0x40000}, {S, two, {{0x10000}}, 0x20000}, {S, two, {{0x30000}}, 0x20000}},
       {{{1, 0}}, {{2, 0}}},
       {{"", "from 1@0: " + same}, {"", "from 2@0: " + same}},
       {0, 0, 0}},
      {"a road that skips the bundle that writes over its writer's output",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x30000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x40000}},
       {{{0, 1, 2}}, {{0, 2}}},
       {{"", "", "from 1@1: " + same}, {"", "from 0@0: " + same}},
       {0, 0, 0}},
      {"a reader after its writer in a later index",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x30000, true}}, 0x40000}, {S, two, {{0x20000, true}}, 0x30000}},
       {{{0, 2, 1}}},
       {{"", "from 0@0: " + same, "from 2@1: " + same}},
       {0, 0, 0}},
      {"a chain in descending order",
       {{S, two, {{0x30000, true}}, 0x40000}, {S, two, {{0x20000, true}}, 0x30000}, {S, two, {{0x10000}}, 0x20000}},
       {{{2, 1, 0}}},
       {{"", "from 2@0: " + same, "from 1@1: " + same}},
       {0, 0, 0}},
      {"a bundle run twice, the second time over what a later bundle wrote",
       {{S, two, {{0x10000}}, 0x20000}, {S, two, {{0x20000, true}}, 0x30000}, {S, two, {{0x30000, true}}, 0x20000}},
       {{{0, 1, 2, 1}}},
       {{"", "from 0@0: " + same, "from 1@1: " + same, "from 2@2: " + same}},
       {0, 0, 0}},
      {"two interleaved roads",
       {{S, two, {{0x10000}}, 0x20000},
        {S, two, {{0x50000}}, 0x60000},
        {S, two, {{0x20000, true}}, 0x30000},
        {S, two, {{0x60000, true}}, 0x70000},
        {S, two, {{0x30000, true}}, 0x40000},
        {S, two, {{0x70000, true}}, 0x80000}},
       {{{0, 2, 4}}, {{1, 3, 5}}},
       {{"", "from 0@0: " + same, "from 2@1: " + same}, {"", "from 1@0: " + same, "from 3@1: " + same}},
       {0, 1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kpx::Model model = modelOf(c.layers);
    ActivationLayout layout;
    zktest::LogCapture log;
    ASSERT_EQ(layout.initialize(model, false, 2, platform, describedRooms(model), c.roads), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{});
    for (size_t r = 0; r < c.roads.size(); ++r)
      for (size_t k = 0; k < c.expected[r].size(); ++k)
        EXPECT_EQ(text(layout.handOversInto(static_cast<int32_t>(r), static_cast<int32_t>(k)), true), c.expected[r][k])
            << "road " << r << ", step " << k;
    EXPECT_EQ(text(layout.handOversInto(static_cast<int32_t>(c.roads.size()), 1)), "");
    EXPECT_EQ(text(layout.handOversInto(RoadStep::kLoneBundle, 1)), "");
    EXPECT_EQ(ActivationLayoutTestPeer::handOverGroups(layout), c.groups);
  }
}

// Single layers on cluster 0's four cores alternating with Multi layers,
// each reading on the card one room over the outputs of all before it: a
// request leaves the first Multi layer no place, as a Single run wrote
// only its own core's part. The file is refused for it once the bundles
// found so far are checked, before the hand-overs of the rest are found.
TEST_F(HandOverLayers, AFileThatStrandsAnEarlyBundleIsRefusedBeforeTheRestIsFound) {
  const CoreId c03{Cluster::Cluster0, Core::Core3};
  std::vector<Layer> layers;
  for (size_t i = 0; i < 64; ++i) {
    const bool multi = i % 2 == 1;
    layers.push_back({multi ? M : S,
                      multi ? std::vector<CoreId>{c00, c01, c02, c03, c0g} : std::vector<CoreId>{c00, c01, c02, c03},
                      {{0x100000, i != 0, static_cast<uint32_t>(i == 0 ? 16 : 16 * i)}},
                      0x100000 + i * 0x100});
  }
  ActivationLayout layout;
  zktest::LogCapture log;
  EXPECT_EQ(init(layout, modelOf(layers), false, 2), StatusCode::Model_BrokenKPX);
  const std::vector<std::string> said = log.messages(err);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("A request that runs bundle 0 on core 0x10001 leaves bundle 1 no core to run on: ", 0), 0u)
      << said[0];
  EXPECT_EQ(text(layout.handOversInto(0, 1)), "from 0: 10001 -> [], 10002 -> [], 10003 -> [], 10004 -> []");
  for (int32_t b = 2; b < 64; ++b) EXPECT_EQ(layout.handOversInto(0, b).size(), 0u) << "bundle " << b;
}

// Finding the hand-overs counts its steps: a file of many readers of many
// writers is refused once they pass the bound, naming the bundle, and
// loads within one large enough, with its hand-overs. Layer i of 40 on two
// cores reads on the card one room over the outputs of the i before it;
// and the files of two bundles whose one reader asks for work by the
// square of its records (entangled_files.h): an output of 40 spans read
// by 40 placements, each across them all; 40 outputs read by 40 inputs,
// each across them all; 300 inputs, each over an output of its own; a
// road that runs 2000 times a reader of one input placed 2000 times at the
// same address. The steps counted are what the finding did before it
// stopped.
TEST_F(HandOverLayers, FindingTheHandOversIsRefusedPastItsBound) {
  const std::vector<CoreId> two{c00, c01};
  std::vector<Layer> layers;
  for (size_t i = 0; i < 40; ++i)
    layers.push_back({S, two, {{0x100000, i != 0, static_cast<uint32_t>(i == 0 ? 16 : 16 * i)}},
                      0x100000 + i * 0x100});
  const std::string onTwo = "from 0: 10001 -> [10001], 10002 -> [10002]";
  struct Case {
    const char* what;
    kpx::Model model;
    size_t small;       // a bound the file passes
    int32_t refusedAt;  // the bundle it names
    int32_t reader;     // a reader whose hand-overs the large bound finds
    std::string handOvers;
    // The roads its requests run; none: a request may begin at any bundle.
    std::optional<std::vector<RequestRoad>> roads{};
  };
  std::vector<Case> cases;
  cases.push_back({"40 layers, each over all before it", modelOf(layers), 500, 15, 39, ""});
  // Its 40 placements read the same bytes: the run reads them once.
  cases.push_back({"an output in 40 spans on one core, read 40 times across them all",
                   writeAndRead(spreadOutputModel(40)), 60, 1, 1, "from 0: 10001 -> [10001]"});
  cases.push_back({"40 outputs on two cores, read by 40 inputs across them all",
                   writeAndRead(wideInputsModel(40, two)), 500, 1, 1, onTwo});
  // The writer's 600 writes pass within the bound; matching the reader's
  // 600 placements with its reads does not.
  cases.push_back({"300 inputs on two cores, each over an output of its own",
                   writeAndRead(manyInputsModel(300, two)), 1000, 1, 1, onTwo});
  // The run reads the one placement once, and its 2000 copies are told
  // apart once for the whole road: each step pays for what it reads, a
  // few steps, not for the copies.
  RequestRoad readerAgain;
  readerAgain.bundles.assign(2001, 1);
  readerAgain.bundles.front() = 0;
  cases.push_back({"an input placed 2000 times at one address on one core, read 2000 times",
                   writeAndRead(repeatedReaderModel(2000, 2000)), 2000, 1, 1, "from 0: 10001 -> [10001]",
                   std::vector<RequestRoad>{readerAgain}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IoRooms rooms = describedRooms(c.model);
    for (const size_t bound : {c.small, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound);
      ActivationLayout layout;
      zktest::LogCapture log;
      size_t work = 0;
      const bool found = ActivationLayoutTestPeer::findHandOvers(layout, c.model, rooms, platform, bound, work, c.roads);
      EXPECT_EQ(found, bound != c.small);
      if (found) {
        EXPECT_EQ(log.messages(err), std::vector<std::string>{});
        EXPECT_LE(work, bound);
        if (c.handOvers.empty()) {
          EXPECT_EQ(layout.handOversInto(0, c.reader).size(), static_cast<size_t>(c.reader));
        } else {
          EXPECT_EQ(text(layout.handOversInto(0, c.reader)), c.handOvers);
        }
      } else {
        EXPECT_GT(work, bound);
        EXPECT_EQ(log.messages(err),
                  std::vector<std::string>{
                      fmt::format("The hand-overs into bundle {} are too entangled to check: finding those of the "
                                  "bundles up to it took more than {} steps. The file is refused rather than risk a "
                                  "request reading on the card what its own bundles did not write.",
                                  c.refusedAt, bound)});
      }
    }
    // Within the file's own bound it loads, with the same hand-overs.
    ActivationLayout layout;
    zktest::LogCapture log;
    ASSERT_EQ(layout.initialize(c.model, false, 2, platform, rooms), StatusCode::OK);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{});
    if (!c.handOvers.empty()) {
      EXPECT_EQ(text(layout.handOversInto(0, c.reader)), c.handOvers);
    }
  }
}

// A layer on core 0, whose memory none of the others share, then 31
// Single layers on the seven other cores, each reading what the one seven
// before it wrote, the last reading one room over the outputs of the seven
// before it. A request that begins at the first layer may run the seven
// chains on any cores, and most of the 7^7 ways leave the last layer's
// writers apart: the check names such a request within a few thousand
// states, where meeting every way first takes most of a million.
TEST_F(HandOverLayers, AReaderOfManyFreeWritersIsRefusedWithoutWalkingEveryWay) {
  const CoreId c03{Cluster::Cluster0, Core::Core3};
  const CoreId c11{Cluster::Cluster1, Core::Core1};
  const CoreId c12{Cluster::Cluster1, Core::Core2};
  const CoreId c13x{Cluster::Cluster1, Core::Core3};
  const std::vector<CoreId> others{c01, c02, c03, c10, c11, c12, c13x};
  std::vector<Layer> layers{{S, {c00}, {{0x70000}}, 0x78000}};
  const auto outputOf = [](size_t i) { return 0x100000 + i * 0x1000; };
  for (size_t i = 0; i < 31; ++i) {
    Layer layer{S, others, {}, outputOf(i)};
    if (i < 7) layer.inputs.push_back({0x80000 + i * 0x1000});
    else if (i < 30) layer.inputs.push_back({outputOf(i - 7), true});
    else layer.inputs.push_back({outputOf(i - 7), true, 1552});  // up to the end of the output of layer i - 1
    layers.push_back(layer);
  }
  ActivationLayout layout;
  zktest::LogCapture log;
  EXPECT_EQ(init(layout, modelOf(layers), false, 2), StatusCode::Model_BrokenKPX);
  // Its first state bound is far below what a walk of every way takes.
  EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 20000), StatusCode::Model_BrokenKPX);
  const std::vector<std::string> said = log.messages(err);
  ASSERT_EQ(said.size(), 2u);
  for (const std::string& message : said) {
    EXPECT_EQ(message.rfind("A request that runs bundle 0 on core 0x10001, ", 0), 0u) << message;
    EXPECT_NE(message.find("leaves bundle 31 no core to run on"), std::string::npos) << message;
  }
}

// Where the places each writer may take alone would leave a reader none,
// but no request places them so, the requests decide: a Single layer that
// follows its writer, after a Multi layer whose request keeps to no one
// core, and a reader of both. The file loads; a check that may walk fewer
// states for one reader than its requests take refuses it, and says why.
TEST_F(HandOverLayers, AReaderTheRequestsServeLoadsAndABoundTooSmallRefusesIt) {
  const std::vector<CoreId> two{c00, c01};
  ActivationLayout layout;
  zktest::LogCapture log;
  ASSERT_EQ(init(layout,
                 modelOf({{M, {c00, c01, c0g}, {{0x60000}}, 0x70000},
                          {S, two, {{0x10000}}, 0x20000},
                          {S, two, {{0x20000, true}}, 0x30000},
                          {S, two, {{0x20000, true}, {0x30000, true}}, 0x40000}}),
                 false, 2),
            StatusCode::OK);
  EXPECT_EQ(log.messages(err), std::vector<std::string>{});
  EXPECT_EQ(text(layout.handOversInto(0, 3)),
            "from 1: 10001 -> [10001], 10002 -> [10002]; from 2: 10001 -> [10001], 10002 -> [10002]");
  EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 1000), StatusCode::OK);
  // The bound runs out on bundle 3's requests, or on bundle 2's before.
  EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 8), StatusCode::Model_BrokenKPX);
  const std::string tail =
      "whose outputs it reads on the card, take more than 8 steps to walk. The file is refused rather than risk a "
      "request reading on the card what its own bundles did not write.";
  const std::vector<std::string> said = log.messages(err);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0] ==
                  "The hand-overs into bundle 3 are too entangled to check: the requests that may reach it, and run "
                  "bundle(s) 1, 2 " + tail ||
              said[0] ==
                  "The hand-overs into bundle 2 are too entangled to check: the requests that may reach it, and run "
                  "bundle(s) 1 " + tail)
      << said[0];
}

// A host-fed Multi layer on cluster 0, then Single layers on its four
// local cores, layer i reading on the card what layers i - 1 and i - 8
// wrote (the Multi layer, where i is 1 or 8), a request may begin at the
// Multi layer and run the rest on any one core: each reader takes the
// check a few dozen states, the file a few dozen per layer. The file loads
// with two slots. A bound per reader well above what each takes, whose
// file's bound (kReaderBoundsPerFile of them) falls short of what all of
// them take, refuses it, and says the file's bound ran out; one that is
// four times that loads.
TEST_F(HandOverLayers, ReadersThatEachFitTheirBoundButNotTheFilesAreRefused) {
  const CoreId c03{Cluster::Cluster0, Core::Core3};
  const std::vector<CoreId> four{c00, c01, c02, c03};
  std::vector<Layer> layers{{M, {c00, c01, c02, c03, c0g}, {{0x70000}}, 0x78000}};
  const auto outputOf = [](size_t layer) { return layer == 0 ? uint64_t{0x78000} : 0x100000 + layer * 0x1000; };
  for (size_t i = 1; i <= 60; ++i) {
    Layer layer{S, four, {{outputOf(i - 1), true}}, outputOf(i)};
    if (i >= 8) layer.inputs.push_back({outputOf(i - 8), true});
    layers.push_back(layer);
  }
  ActivationLayout layout;
  zktest::LogCapture log;
  ASSERT_EQ(init(layout, modelOf(layers), false, 2), StatusCode::OK);
  EXPECT_EQ(text(layout.handOversInto(0, 20)),
            "from 12: 10001 -> [10001], 10002 -> [10002], 10003 -> [10003], 10004 -> [10004]; from 19: 10001 -> "
            "[10001], 10002 -> [10002], 10003 -> [10003], 10004 -> [10004]");
  EXPECT_EQ(log.messages(err), std::vector<std::string>{});
  EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 200), StatusCode::Model_BrokenKPX);
  const std::vector<std::string> said = log.messages(err);
  ASSERT_EQ(said.size(), 1u);
  const std::string head = "The hand-overs of the file are too entangled to check: deciding its bundles up to bundle ";
  const std::string tail =
      " took more than 800 steps to walk in all. The file is refused rather than risk a request reading on the card "
      "what its own bundles did not write.";
  EXPECT_EQ(said[0].substr(0, head.size()), head) << said[0];
  EXPECT_TRUE(said[0].size() > tail.size() && said[0].substr(said[0].size() - tail.size()) == tail) << said[0];
  EXPECT_EQ(ActivationLayoutTestPeer::checkEveryPlace(layout, 800), StatusCode::OK);
  EXPECT_EQ(log.messages(err).size(), 1u);
}

// The check's tables of a host-fed Multi bundle on cluster 0, then n
// Single bundles on its four local cores, bundle i reading on the card
// what bundles i - 1 and i - 8 wrote, where they exist: a Single run
// writes its own core's places and reads there, the Multi run every
// core's. The Multi bundle's home is the whole cluster, so a request that
// begins there may run the chain on any core, and a reader's two writers
// may each take any of them alone: phase 1 flags every reader from
// bundle 9 on. `from` gives the reader bundle i - 8 leaves, per its core.
struct MultiFirstChain {
  std::vector<detail::CheckedBundle> bundles;
  std::vector<std::vector<uint64_t>> homes{{0, 1, 2, 3}, {0}, {1}, {2}, {3}};
  // The lists the bundles point to, and requests from every bundle through
  // the last.
  std::shared_ptr<std::deque<std::vector<detail::PlaceMask>>> lists =
      std::make_shared<std::deque<std::vector<detail::PlaceMask>>>();
  std::vector<size_t> lastOf() const { return std::vector<size_t>(bundles.size(), bundles.size() - 1); }
};

MultiFirstChain multiFirstChain(size_t n, const std::function<size_t(size_t, size_t)>& from = nullptr) {
  MultiFirstChain chain;
  const detail::PlaceMask every(4, true);
  const auto only = [](size_t q) {
    detail::PlaceMask mask(4, false);
    mask[q] = true;
    return mask;
  };
  chain.bundles.push_back({{true}, {0}, {}});
  for (size_t i = 1; i <= n; ++i) {
    detail::CheckedBundle bundle{every, {1, 2, 3, 4}, {}};
    for (const size_t back : {size_t{8}, size_t{1}}) {
      if (back > i) continue;
      const size_t w = i - back;
      if (w == 0) {
        bundle.from.emplace_back(w, &chain.lists->emplace_back(std::vector<detail::PlaceMask>{every}));
        continue;
      }
      std::vector<detail::PlaceMask> lists;
      for (size_t q = 0; q < 4; ++q) lists.push_back(only(back == 8 && from ? from(i, q) : q));
      bundle.from.emplace_back(w, &chain.lists->emplace_back(std::move(lists)));
    }
    chain.bundles.push_back(std::move(bundle));
  }
  return chain;
}

// Every request of the Multi-first chain keeps to one core, so each
// reader finds both writers there: the file is served at every length
// under the default bound, and the states the check walks grow as the
// file does, not as its square (a walk per reader back to the file's
// start): the bundles past the first 100 cost each what those from 50 to
// 100 did, within a tenth.
TEST(HandOverCheck, AMultiFirstChainIsDecidedWithWorkThatGrowsAsTheFile) {
  std::vector<std::pair<size_t, size_t>> spent;
  for (const size_t n : {50, 100, 300, 1000}) {
    SCOPED_TRACE(testing::Message() << n << " bundles");
    const MultiFirstChain chain = multiFirstChain(n);
    const detail::HandOverVerdict verdict = detail::checkHandOvers(chain.bundles, chain.homes, chain.lastOf(), false);
    EXPECT_FALSE(verdict.stranded);
    EXPECT_FALSE(verdict.undecided);
    spent.emplace_back(n, verdict.states);
  }
  // States per bundle between two lengths, in tenths.
  const auto perBundle = [&spent](size_t k) {
    return (spent[k].second - spent[k - 1].second) * 10 / (spent[k].first - spent[k - 1].first);
  };
  for (size_t k = 2; k < spent.size(); ++k) {
    SCOPED_TRACE(testing::Message() << spent[k - 1].first << " to " << spent[k].first << " bundles: "
                                    << spent[k - 1].second << " to " << spent[k].second << " states");
    EXPECT_LE(perBundle(k) * 10, perBundle(1) * 11);
  }
}

// A reader of the Multi-first chain that the requests strand, however far
// into the chain it lies: where bundle i - 8 wrote its output on another
// core than its own, a request that runs both writers on one core leaves
// bundle i no place. The first such bundle is named, with a request that
// reaches it and the places that request ran its writers at.
TEST(HandOverCheck, AMultiFirstChainThatStrandsAReaderFarOnNamesIt) {
  struct Case {
    size_t n;
    size_t stranded;
  };
  for (const Case c : {Case{40, 30}, Case{1000, 900}}) {
    SCOPED_TRACE(testing::Message() << c.n << " bundles, bundle " << c.stranded);
    const MultiFirstChain chain =
        multiFirstChain(c.n, [&c](size_t i, size_t q) { return i == c.stranded ? (q + 1) % 4 : q; });
    const detail::HandOverVerdict verdict = detail::checkHandOvers(chain.bundles, chain.homes, chain.lastOf(), false);
    EXPECT_FALSE(verdict.undecided);
    ASSERT_TRUE(verdict.stranded);
    const detail::Stranded& stranded = *verdict.stranded;
    EXPECT_EQ(stranded.reader, c.stranded);
    ASSERT_LT(stranded.first, c.stranded - 8);
    // Its writers ran where bundle i - 1 leaves bundle i nothing that
    // bundle i - 8 does.
    EXPECT_EQ(stranded.path[c.stranded - 1], stranded.path[c.stranded - 8]);
  }
}

// Random tables of up to ten bundles of one to three places, some closed
// (now and then all of a bundle's), over four memories, each bundle
// reading what a few earlier ones wrote with random lists of places, after
// the Multi-first chain of 140 bundles, which they do not read: the check
// decides each file under the default bound, and finds a stranded request
// exactly when a walk of every request, place by place, finds one, and
// the request it names strands the bundle it names. The walk sees the
// chain's requests reach the random bundles from each home of the chain,
// as they would from a Multi bundle and a Single bundle of four places in
// its stead, which the walk of every request takes. So also, in their
// stead, with a bound so small that a reader's walk may run out and its
// own requests decide it, where the check decides at all. In half the
// rounds requests begin only at some bundles, each running through a last
// one of its own, as a model's roads make them: the walk of every request
// takes only those.
TEST(HandOverCheck, TheWalkStrandsExactlyWhatSomeRequestReaches) {
  std::mt19937 random(31);
  const auto pick = [&random](size_t range) { return static_cast<size_t>(random() % range); };
  const std::vector<std::vector<uint64_t>> homes{{0}, {1}, {2}, {3}, {0, 1}, {2, 3}, {0, 1, 2, 3}};
  const auto meet = [&homes](size_t a, size_t b) {
    return std::any_of(homes[a].begin(), homes[a].end(),
                       [&](uint64_t m) { return std::find(homes[b].begin(), homes[b].end(), m) != homes[b].end(); });
  };
  int stranded = 0, decidedSmall = 0, strandedOnRoads = 0;
  for (int round = 0; round < 250; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool homeFirst = pick(3) == 0;
    std::deque<std::vector<detail::PlaceMask>> store;
    std::vector<detail::CheckedBundle> bundles(4 + pick(9));
    bundles[0] = {{true}, {6}, {}};
    bundles[1] = {{true, true, true, true}, {0, 1, 2, 3}, {}};
    for (size_t b = 2; b < bundles.size(); ++b) {
      detail::CheckedBundle& bundle = bundles[b];
      const size_t places = 1 + pick(3);
      // Now and then a bundle with no place, which ends the requests.
      const bool closed = pick(8) == 0;
      for (size_t q = 0; q < places; ++q) {
        bundle.open.push_back(!closed && pick(8) != 0);
        bundle.homes.push_back(pick(homes.size()));
      }
      for (size_t w = 2; w < b; ++w) {
        if (pick(3) != 0) continue;
        std::vector<detail::PlaceMask> lists;
        for (size_t q = 0; q < bundles[w].open.size(); ++q) {
          lists.emplace_back();
          for (size_t k = 0; k < places; ++k) lists.back().push_back(pick(3) != 0);
        }
        bundle.from.emplace_back(w, &store.emplace_back(std::move(lists)));
      }
    }
    // Where requests begin, and the last bundle each runs: bundles 0 and 1
    // stand for the chain's, whose requests run through the end.
    const bool roads = round % 2 == 1;
    std::vector<size_t> lastOf(bundles.size(), bundles.size() - 1);
    for (size_t b = 2; roads && b < bundles.size(); ++b)
      lastOf[b] = pick(2) == 0 ? detail::kNoRequest : b + pick(bundles.size() - b);
    // The places a request that began at `first` leaves bundle b, given
    // where it ran the bundles before: none where it strands b.
    std::vector<size_t> path(bundles.size());
    const auto allowed = [&](size_t first, size_t b) {
      const detail::CheckedBundle& bundle = bundles[b];
      const size_t home = bundles[first].homes[path[first]];
      std::vector<bool> left = bundle.open, near(bundle.open.size());
      for (const auto& [w, lists] : bundle.from)
        if (w >= first)
          for (size_t k = 0; k < left.size(); ++k) left[k] = left[k] && (*lists)[path[w]][k];
      for (size_t k = 0; k < near.size(); ++k) near[k] = bundle.open[k] && meet(bundle.homes[k], home);
      const bool anyNear = std::find(near.begin(), near.end(), true) != near.end();
      std::vector<bool> close = left;
      for (size_t k = 0; k < close.size(); ++k) close[k] = left[k] && near[k];
      const bool anyClose = std::find(close.begin(), close.end(), true) != close.end();
      return homeFirst ? (anyNear ? close : left) : (anyClose ? close : left);
    };
    const std::function<bool(size_t, size_t)> walk = [&](size_t first, size_t b) {
      if (b == bundles.size() || b > lastOf[first]) return false;
      if (std::find(bundles[b].open.begin(), bundles[b].open.end(), true) == bundles[b].open.end()) return false;
      const std::vector<bool> places = allowed(first, b);
      if (std::find(places.begin(), places.end(), true) == places.end()) return true;
      for (size_t q = 0; q < places.size(); ++q) {
        if (!places[q]) continue;
        path[b] = q;
        if (walk(first, b + 1)) return true;
      }
      return false;
    };
    bool strands = false;
    for (size_t first = 0; first < bundles.size() && !strands; ++first)
      for (size_t q = 0; lastOf[first] != detail::kNoRequest && q < bundles[first].open.size() && !strands; ++q) {
        if (!bundles[first].open[q]) continue;
        path[first] = q;
        strands = walk(first, first + 1);
      }
    stranded += strands ? 1 : 0;
    strandedOnRoads += strands && roads ? 1 : 0;

    // The chain's bundles, their homes those of this test, then the random
    // ones: table bundle b from 2 on is bundle b + shift of the file.
    const MultiFirstChain chain = multiFirstChain(140);
    std::vector<detail::CheckedBundle> file = chain.bundles;
    for (detail::CheckedBundle& bundle : file)
      for (size_t& home : bundle.homes) home = home == 0 ? 6 : home - 1;
    const size_t shift = file.size() - 2;
    for (size_t b = 2; b < bundles.size(); ++b) {
      file.push_back(bundles[b]);
      for (auto& [w, lists] : file.back().from) w += shift;
    }
    std::vector<size_t> fileLastOf(file.size(), file.size() - 1);
    for (size_t b = 2; b < bundles.size(); ++b)
      fileLastOf[b + shift] = lastOf[b] == detail::kNoRequest ? detail::kNoRequest : lastOf[b] + shift;
    for (const size_t bound : {detail::kMostHandOverStates, size_t{30}}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound);
      const bool small = bound == 30;
      const detail::HandOverVerdict verdict =
          small ? detail::checkHandOvers(bundles, homes, lastOf, homeFirst, bound)
                : detail::checkHandOvers(file, homes, fileLastOf, homeFirst, bound);
      if (!small) {
        EXPECT_FALSE(verdict.undecided);
      }
      if (verdict.undecided) continue;
      decidedSmall += small ? 1 : 0;
      ASSERT_EQ(verdict.stranded.has_value(), strands);
      if (!strands) continue;
      // The request named: its places where it ran each bundle the
      // stranded one depends on, which leave that one none. One that began
      // in the chain began, for the table, at its Multi or Single bundle.
      detail::Stranded named = *verdict.stranded;
      if (!small) {
        ASSERT_GE(named.reader, shift + 2);
        std::vector<size_t> places(bundles.size());
        for (size_t b = 2; b < bundles.size(); ++b) places[b] = named.path[b + shift];
        if (named.first >= shift + 2) {
          named.first -= shift;
        } else {
          places[1] = named.path[named.first];
          named.first = named.first == 0 ? 0 : 1;
        }
        named.reader -= shift;
        named.path = places;
      }
      path = named.path;
      const std::vector<bool> places = allowed(named.first, named.reader);
      EXPECT_EQ(std::find(places.begin(), places.end(), true), places.end());
    }
  }
  // Both answers are common, on roads too, and the small bound decides
  // often.
  EXPECT_GT(stranded, 40) << decidedSmall;
  EXPECT_LT(stranded, 210) << decidedSmall;
  EXPECT_GT(strandedOnRoads, 10) << stranded;
  EXPECT_GT(decidedSmall, 80) << stranded;
}

// Random layers of every core mode on both clusters, reading on the card
// what earlier ones write at a few shared addresses: the check refuses
// exactly when a walk of every request the rules let run, place by place
// and without remembering anything, finds a bundle left no place, over
// every place and over random parts of them.
TEST_F(HandOverLayers, TheCheckRefusesExactlyWhatSomeRequestReaches) {
  std::mt19937 random(95);
  const auto pick = [&random](size_t range) { return static_cast<size_t>(random() % range); };
  const std::vector<CoreId> locals{c00, c01, c02, c10};
  const uint64_t addresses[] = {0x20000, 0x30000, 0x40000};
  int refusals = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool oneMode = pick(3) == 0;
    std::vector<Layer> layers(2 + pick(4));
    // Per bundle, its places and the memories of each.
    std::vector<std::vector<CoreId>> places(layers.size());
    std::vector<std::vector<std::vector<uint64_t>>> memories(layers.size());
    for (size_t b = 0; b < layers.size(); ++b) {
      Layer& layer = layers[b];
      const size_t mode = oneMode ? 0 : pick(3);
      if (mode == 0) {
        layer.mode = S;
        for (const CoreId& core : locals)
          if (pick(2) == 0) layer.cores.push_back(core);
        if (layer.cores.empty()) layer.cores.push_back(locals[pick(locals.size())]);
        // The order of the file's cores is the order places are tried in.
        std::shuffle(layer.cores.begin(), layer.cores.end(), random);
        for (const CoreId& core : layer.cores) {
          places[b].push_back(core);
          memories[b].push_back({ddrOf(core)});
        }
      } else if (mode == 1) {
        layer.mode = M;
        const Cluster cl = pick(2) == 0 ? Cluster::Cluster0 : Cluster::Cluster1;
        layer.cores = {{cl, Core::Core0}, {cl, Core::Core1}, {cl, Core::GlobalCore}};
        places[b].push_back({cl, Core::GlobalCore});
        memories[b].push_back({ddrOf({cl, Core::Core0}), ddrOf({cl, Core::Core1})});
      } else {
        layer.mode = G4;
        const size_t which = 1 + pick(3);
        if (which & 1) layer.cores.push_back(c0g);
        if (which & 2) layer.cores.push_back(c1g);
        for (const CoreId& core : layer.cores) {
          places[b].push_back(core);
          memories[b].push_back({ddrOf(core)});
        }
      }
      const size_t inputs = 1 + pick(2);
      for (size_t i = 0; i < inputs; ++i) layer.inputs.push_back({addresses[pick(3)], pick(3) != 0});
      layer.output = addresses[pick(3)];
    }
    ActivationLayout layout;
    zktest::LogCapture log;
    const StatusCode created = init(layout, modelOf(layers), false, 2);

    bool sameMode = true;
    for (const Layer& layer : layers) sameMode = sameMode && layer.mode == layers.front().mode;
    const auto meet = [](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
      return std::any_of(a.begin(), a.end(), [&b](uint64_t m) { return std::find(b.begin(), b.end(), m) != b.end(); });
    };
    // Whether some request the rules let run, over the places that exist,
    // reaches a bundle with places none of which is left to it.
    const auto stranded = [&](const std::vector<std::vector<bool>>& exists) {
      std::vector<size_t> chosen(layers.size());
      size_t first = 0;
      const std::function<bool(size_t)> walk = [&](size_t b) {
        if (b == layers.size()) return false;
        std::vector<size_t> left;
        for (size_t q = 0; q < places[b].size(); ++q)
          if (exists[b][q]) left.push_back(q);
        if (left.empty()) return false;
        // Near the first place's memory: before the hand-overs where the
        // bundles share one core mode, among what they leave otherwise.
        const auto keepNear = [&] {
          std::vector<size_t> near;
          for (const size_t q : left)
            if (meet(memories[b][q], memories[first][chosen[first]])) near.push_back(q);
          if (!near.empty()) left = near;
        };
        if (sameMode) keepNear();
        for (const HandOverPlaces& handOver : layout.handOversInto(0, static_cast<int32_t>(b))) {
          const auto w = static_cast<size_t>(handOver.writer);
          if (w < first) continue;
          const std::vector<CoreId>& listed = handOver.readerPlaces().at(places[w][chosen[w]]);
          std::erase_if(left, [&](size_t q) {
            return std::find(listed.begin(), listed.end(), places[b][q]) == listed.end();
          });
        }
        if (left.empty()) return true;
        if (!sameMode) keepNear();
        for (const size_t q : left) {
          chosen[b] = q;
          if (walk(b + 1)) return true;
        }
        return false;
      };
      for (first = 0; first < layers.size(); ++first)
        for (size_t q = 0; q < places[first].size(); ++q) {
          if (!exists[first][q]) continue;
          chosen[first] = q;
          if (walk(first + 1)) return true;
        }
      return false;
    };

    std::vector<std::vector<bool>> every(layers.size());
    for (size_t b = 0; b < layers.size(); ++b) every[b].assign(places[b].size(), true);
    const bool refused = stranded(every);
    refusals += refused ? 1 : 0;
    ASSERT_EQ(created, refused ? StatusCode::Model_BrokenKPX : StatusCode::OK);
    EXPECT_EQ(log.messages(err).size(), refused ? 1u : 0u);
    for (int part = 0; part < 4; ++part) {
      std::vector<std::vector<bool>> some(layers.size());
      std::vector<std::pair<CoreId, uint8_t>> given;
      for (size_t b = 0; b < layers.size(); ++b)
        for (size_t q = 0; q < places[b].size(); ++q) {
          some[b].push_back(pick(3) != 0);
          if (some[b][q]) given.emplace_back(places[b][q], static_cast<uint8_t>(layers[b].mode));
        }
      // A place of one mode given for one bundle is given for every
      // bundle of that mode that has it.
      for (size_t b = 0; b < layers.size(); ++b)
        for (size_t q = 0; q < places[b].size(); ++q)
          some[b][q] = std::find(given.begin(), given.end(),
                                 std::pair<CoreId, uint8_t>(places[b][q], static_cast<uint8_t>(layers[b].mode))) !=
                       given.end();
      EXPECT_EQ(layout.checkHandOverPlaces(given), stranded(some) ? StatusCode::Model_BrokenKPX : StatusCode::OK)
          << "part " << part;
    }
  }
  // Both answers are common enough to have been tried.
  EXPECT_GT(refusals, 20);
  EXPECT_LT(refusals, 180);
}

// Many bundles on two cores whose outputs overlap one another and whose
// on-card inputs fall inside several of them, beside inputs the host
// writes: the groups are those of every reader joined with the latest
// bundle before it whose output's room holds the read byte (one written
// over before the read hands nothing over, nor does one that writes after
// it), transitively.
TEST_F(ActivationSlots, HandOverGroupsJoinEachReaderWithTheLatestWriterOfWhatItReads) {
  std::mt19937 random(75);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const size_t count = 2 + random() % 60;
    std::vector<kpx::Bundle> bundles;
    // Rooms from one byte to a few outputs long.
    IoRooms rooms;
    const auto pick = [&random](uint32_t range) { return static_cast<uint32_t>(random() % range); };
    for (size_t b = 0; b < count; ++b) {
      // Addresses from a small range, so that outputs overlap and reads
      // land in several.
      kpx::Bundle bundle = makeBundle({core0});
      std::vector<kpx::Input> inputs(1 + pick(3));
      for (kpx::Input& input : inputs) {
        input = makeInput({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {makeTarget(core0, kDdr0 + 0x10000 + pick(0x800))});
        if (pick(3) != 0) input.ioType = kpx::IOType::InNPU;
      }
      bundle.setInputs(inputs);
      bundle.setOutputs(
          {makeOutput({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {makeTarget(core0, kDdr0 + 0x10000 + pick(0x800))})});
      bundles.push_back(std::move(bundle));
      rooms.inputs.push_back(std::vector<uint64_t>(inputs.size(), 1));
      rooms.outputs.push_back({1 + pick(0x80)});
    }
    // What the groups must be: every read against every writer before it.
    std::vector<size_t> parent(count);
    std::iota(parent.begin(), parent.end(), 0);
    const auto root = [&parent](size_t i) {
      while (parent[i] != i) i = parent[i];
      return i;
    };
    for (size_t reader = 0; reader < count; ++reader)
      for (const kpx::Input& input : bundles[reader].getInputs()) {
        if (input.ioType != kpx::IOType::InNPU) continue;
        const uint64_t address = input.targets[0].address;
        for (size_t writer = reader; writer-- > 0;) {
          const kpx::Target& out = bundles[writer].getOutputs()[0].targets[0];
          if (address < out.address || address >= out.address + rooms.outputs[writer][0]) continue;
          const size_t a = root(reader), b = root(writer);
          parent[std::max(a, b)] = std::min(a, b);
          break;
        }
      }
    std::vector<int32_t> expected(count);
    for (size_t b = 0; b < count; ++b) expected[b] = static_cast<int32_t>(root(b));

    ActivationLayout layout;
    ASSERT_EQ(layout.initialize(fixedModel(bundles), false, 1, platform, rooms), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::handOverGroups(layout), expected);
    bool shared = false;
    for (size_t b = 0; b < count; ++b) shared = shared || expected[b] != static_cast<int32_t>(b);
    EXPECT_EQ(layout.isSharedActivation(), shared);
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
    // Where the second bundle's copy starts: slot 0 ends with it at
    // 0x40200, so the first copy moves by 0x31000 and ends at 0x41100 plus
    // the output's bytes, rounded up to a page.
    uint64_t next;
  };
  const Case cases[] = {
      {"int8, 4096 bytes", kpx::DataType::Int8, 0, 0x43000},
      {"float16, 8192 bytes", kpx::DataType::Float16, 0, 0x44000},
      {"float32, 16384 bytes", kpx::DataType::Float32, 0, 0x46000},
      {"int8 of up to 4 tokens of 1024 bytes", kpx::DataType::Int8, 4, 0x43000},
      {"float32 of up to 4 tokens of 4096 bytes", kpx::DataType::Float32, 4, 0x46000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kpx::Shape3 shape = c.tokens == 0 ? kpx::Shape3{1, 64, 64} : kpx::Shape3{1, 16, 64};
    kpx::Bundle bundle = makeBundle({core0});
    kpx::Input input = makeInput({1, 1, 16}, {1, 1, 16}, {1, 1, 16}, {makeTarget(core0, kDdr0 + 0x10000)});
    kpx::Output output = makeOutput(shape, shape, shape, {makeTarget(core0, kDdr0 + 0x10100)});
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
    ActivationLayout layout;
    ASSERT_EQ(init(layout, fixedModel({bundle, second}), false, 2), StatusCode::OK);
    EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), (Offsets{{0, 0x31000}, {0, c.next - 0x40000ull}}));
  }
}

// A first slot that leaves the address space, a bundle with nothing to
// copy, and rooms that do not match the bundles fail the model, each with
// what went wrong.
TEST_F(ActivationSlots, SecondSlotsThatCannotBePlacedFailTheModel) {
  struct Case {
    const char* what;
    std::function<void(kpx::Model&)> change;
    IoRooms rooms;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const auto onBundle = [](std::function<void(kpx::Bundle&)> change) {
    return [change](kpx::Model& model) {
      std::vector<kpx::Bundle> bundles = model.getBundles();
      change(bundles[0]);
      model.setBundles(bundles);
    };
  };
  const Case cases[] = {
      {"no input or output placed on the card",
       onBundle([](kpx::Bundle& b) {
         b.getInputs()[0].targets.clear();
         b.getOutputs()[0].targets.clear();
       }),
       {{{256}}, {{256}}},
       StatusCode::Model_BrokenKPX,
       {"Bundle 0 has no input or output on the card: it has no activations to copy."}},
      {"an output whose room runs past the address space",
       [](kpx::Model&) {},
       {{{256}}, {{UINT64_MAX - kDdr0}}},
       StatusCode::Model_BrokenKPX,
       {"Output 0 of bundle 0 ends beyond the address space."}},
      {"an input whose room runs past the address space",
       [](kpx::Model&) {},
       {{{UINT64_MAX - kDdr0}}, {{256}}},
       StatusCode::Model_BrokenKPX,
       {"Input 0 of bundle 0 ends beyond the address space."}},
      {"a section that runs past the address space",
       onBundle([](kpx::Bundle& b) {
         std::vector<kpx::SectionBinary> sections = b.getSectionBinaries();
         sections[0].payloadSize = UINT64_MAX - kDdr0;
         b.setSectionBinaries(sections);
       }),
       {{{256}}, {{256}}},
       StatusCode::Model_BrokenKPX,
       {fmt::format("A binary section at 0x{:x} ends beyond the address space.", kDdr0 + 0x1000)}},
      {"no room for the output", [](kpx::Model&) {}, {{{256}}, {{}}}, StatusCode::InternalError,
       {"Bundle 0 has 1 inputs and 1 outputs, and 1 and 0 rooms."}},
      {"no rooms at all", [](kpx::Model&) {}, {}, StatusCode::InternalError,
       {"The activations of 1 bundles were asked for with the rooms of 0 and 0."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpx::Bundle bundle = bundleAt(0x10000, 0x20000);
    addRmem(bundle, kpx::RmemType::InputActivationOffset);
    kpx::Model model = fixedModel({bundle});
    c.change(model);
    ActivationLayout layout;
    zktest::LogCapture log;
    EXPECT_EQ(layout.initialize(model, false, 2, platform, c.rooms), c.status);
    EXPECT_EQ(log.messages(err), c.errors);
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
    kpx::Bundle bundle = withBlocks(bundleOn(core0, c.input, c.output), c.blocks);
    addRmem(bundle, kpx::RmemType::InputActivationOffset);
    ActivationLayout layout;
    zktest::LogCapture log;
    EXPECT_EQ(init(layout, writeAndRead(makeModel({bundle})), true, 2), StatusCode::Model_BrokenKPX);
    EXPECT_EQ(log.messages(err), std::vector<std::string>{c.error});
  }
}

// An input past the end of a small block nested in a larger one moves with
// the larger one, as relocation moves it: its group holds that block.
TEST_F(RelocatableSlots, AnActivationMovesWithTheBlockThatHoldsIt) {
  kpx::Bundle bundle = withBlocks(bundleOn(core0, 0x10200, 0x20000),
                                  {{0x10000, 0x1000, 1}, {0x10100, 0x10, 2}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::InputActivationOffset);
  ActivationLayout layout;
  ASSERT_EQ(init(layout, writeAndRead(makeModel({bundle})), true, 2), StatusCode::OK);
  ASSERT_EQ(layout.getOffsetGroups().size(), 2u);
  const OffsetGroup& inputs = layout.getOffsetGroups()[0];
  EXPECT_EQ(inputs.kind, OffsetGroup::kInputs);
  ASSERT_EQ(inputs.blocks.size(), 1u);
  EXPECT_EQ(inputs.blocks.begin()->second, (kpx::RelocationBlock{0x10000, 0x1000, 1}));
  EXPECT_EQ(inputs.size, 4096u);
}

TEST_F(RelocatableSlots, WithoutActivationIdsOneSlotAndAWarning) {
  const kpx::Bundle bundle = withBlocks(bundleOn(core0, 0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x100, 2}});
  ActivationLayout layout;
  zktest::LogCapture log;
  ASSERT_EQ(init(layout, writeAndRead(makeModel({bundle})), true, 4), StatusCode::OK);
  EXPECT_EQ(log.messages(warn),
            std::vector<std::string>{"Relocation supported models are recommended to support Multi activation."});
  EXPECT_EQ(layout.getSlotCount(), 1);
  EXPECT_EQ(ActivationLayoutTestPeer::offsets(layout), (Offsets{{0}}));
  EXPECT_EQ(layout.getOffsetGroups().size(), 2u);
}

// Every target counts its block's pages, so a 6000-byte block holding two
// input targets makes an input group of 2 x 8192 bytes.
TEST_F(RelocatableSlots, SlotsStepByTheGroupSizes) {
  kpx::Bundle bundle = bundleOn(core0, 0x10000, 0x20000);
  bundle.getInputs().push_back(makeInput({1, 1, 16}, {1, 1, 16}, {1, 1, 16}, {makeTarget(core0, 0x11000)}));
  bundle = withBlocks(bundle, {{0x10000, 6000, 1}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::OutputActivationOffset);
  for (kpx::RmemType extra : {kpx::RmemType::DramActivationOffset, kpx::RmemType::InputActivationOffset}) {
    kpx::Bundle b = bundle;
    addRmem(b, extra);  // comes second: the mode stays 2
    ActivationLayout layout;
    ASSERT_EQ(init(layout, writeAndRead(makeModel({b})), true, 3), StatusCode::OK);
    EXPECT_EQ(layout.getActivationMode(), 2);
    EXPECT_FALSE(layout.isSharedActivation());
    ASSERT_EQ(layout.getOffsetGroups().size(), 2u);
    EXPECT_EQ(layout.getOffsetGroups()[0].kind, OffsetGroup::kInputs);
    EXPECT_EQ(layout.getOffsetGroups()[0].size, 16384u);
    EXPECT_EQ(layout.getOffsetGroups()[0].blocks.size(), 1u);
    EXPECT_EQ(layout.getOffsetGroups()[1].kind, OffsetGroup::kOutputs);
    EXPECT_EQ(layout.getOffsetGroups()[1].size, 4096u);
    EXPECT_EQ(layout.getSlotCount(), 3);
    EXPECT_EQ(ActivationLayoutTestPeer::inputOffsets(layout), (Offsets{{0, 16384, 32768}}));
    EXPECT_EQ(ActivationLayoutTestPeer::outputOffsets(layout), (Offsets{{0, 4096, 8192}}));
    EXPECT_EQ(layout.getActivationOffset(0, 2, true), 32768u);
    EXPECT_EQ(layout.getActivationOffset(0, 2, false), 8192u);
  }
}

// A relocatable model whose first activation id moves the whole area reads
// the same per-direction lists as one that moves inputs and outputs apart.
TEST_F(RelocatableSlots, WholeAreaModeReadsTheRelocatedLists) {
  kpx::Bundle bundle = withBlocks(bundleOn(core0, 0x10000, 0x20000), {{0x10000, 0x1800, 1}, {0x20000, 0x100, 2}});
  addRmem(bundle, kpx::RmemType::DramActivationOffset);
  ActivationLayout layout;
  ASSERT_EQ(init(layout, writeAndRead(makeModel({bundle})), true, 2), StatusCode::OK);
  EXPECT_EQ(layout.getActivationMode(), 1);
  EXPECT_EQ(layout.getActivationOffset(0, 1, true), 8192u);
  EXPECT_EQ(layout.getActivationOffset(0, 1, false), 4096u);
}

TEST_F(RelocatableSlots, CachedModelsAndZeroRequestsGetOneSlot) {
  kpx::Bundle bundle = withBlocks(bundleOn(core0, 0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x100, 2}});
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
  kpx::Bundle first = withBlocks(bundleOn(core0, 0x10000, 0x20000), {{0x10000, 0x100, 1}, {0x20000, 0x1100, 2}});
  kpx::Bundle second = withBlocks(bundleOn(core0, 0x20800, 0x30000), {{0x20000, 0x1100, 2}, {0x30000, 0x100, 1}});
  kpx::Bundle alone = withBlocks(bundleOn(core0, 0x40000, 0x50000), {{0x40000, 0x100, 1}, {0x50000, 0x100, 1}});
  addRmem(first, kpx::RmemType::InputActivationOffset);
  ActivationLayout layout;
  ASSERT_EQ(init(layout, writeAndRead(makeModel({first, second, alone})), true, 2), StatusCode::OK);
  EXPECT_TRUE(layout.isSharedActivation());
  const auto& groups = layout.getOffsetGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].kind, OffsetGroup::kShared);
  EXPECT_EQ(groups[0].bundles, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(groups[0].size, 4096u + 8192u + 4096u);
  EXPECT_EQ(groups[1].bundles, (std::vector<int32_t>{2}));
  EXPECT_EQ(groups[2].kind, OffsetGroup::kOutputs);
  const uint64_t step = groups[0].size;
  EXPECT_EQ(ActivationLayoutTestPeer::inputOffsets(layout), (Offsets{{0, step}, {0, step}, {0, 4096}}));
  EXPECT_EQ(ActivationLayoutTestPeer::outputOffsets(layout), (Offsets{{0, step}, {0, step}, {0, 4096}}));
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
