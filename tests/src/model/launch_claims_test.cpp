// The device memory a fixed-address model's launch claims, where one core's
// places lie in more than one device memory: a Multi layer's in the
// cluster's global core's memory beside Single layers in each core's own,
// or a Single layer's outputs in the memory after its core's. Once the
// model has launched, every input and output of every activation slot and
// every section on its cores lies in memory the accelerator holds for it,
// and requests of several threads on a card that steps its programs'
// writes give the lone request's values. A claim the card cannot grant
// refuses the launch, naming the core, the range its own places take and
// the memory; the same file loads and runs once the memory is free. Under
// the Auto policy a core is chosen only with every claim it needs, a claim
// it shares with a core chosen before is not asked for again, a core whose
// memory is taken is passed over for the next, and the chosen cores hold
// their own places only: a core left out keeps its own free for another
// model. Two cores whose places share a page are not passed over for a
// third core's page that another user holds, whichever lies lower.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain_fixture.h"
#include "device/platform_cores.h"
#include "graph/activation_layout.h"
#include "emu/programs.h"
#include "log_capture.h"
#include "model_on_card.h"
#include "slot_requests.h"

namespace launchclaimstest {
namespace {

using namespace chaintest;
using Mode = kpx::CoreMode;

constexpr int kThreads = 4;
constexpr int kRequests = 30;

// The cores the launch settled on: the accelerator's choice under the Auto
// policy, else the configuration's.
std::vector<CoreId> launchedCores(ModelImpl& model) {
  const std::optional<std::vector<CoreId>>& chosen = Peer::chosenCoreIds(Peer::placement(model));
  return chosen ? *chosen : model.description().targetCoreIds();
}

// Calls place(core, address, size, what) for every input and output of
// every slot on the model's cores, at the room a request may fill, and
// every section placed in device memory on them.
template <typename Place>
void forEachPlace(ModelImpl& model, Place place) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const std::vector<NPUOpDesc>& descs = model.description().npuOpDescs();
  const ActivationLayout& activations = Peer::activationLayout(model);
  const std::vector<CoreId> cores = launchedCores(model);
  const uint64_t deviceMemory = deviceMemoryBase(*model.description().platform()).value_or(0);
  const auto onModelCore = [&cores](const kpx::Target& target) {
    return std::find(cores.begin(), cores.end(), placedCore(target)) != cores.end();
  };
  for (size_t b = 0; b < bundles.size(); ++b) {
    const auto bundle = static_cast<int32_t>(b);
    for (int32_t slot = 0; slot < std::max(activations.getSlotCount(), 1); ++slot) {
      const auto& inputs = bundles[b].getInputs();
      for (size_t i = 0; i < inputs.size(); ++i)
        for (const kpx::Target& target : inputs[i].targets)
          if (onModelCore(target))
            place(placedCore(target), target.address + activations.getActivationOffset(bundle, slot, true),
                  descs[b].inputRooms[i],
                  fmt::format("bundle {} input {} slot {} on core 0x{:x}", b, i, slot,
                              packedCoreId(placedCore(target))));
      const auto& outputs = bundles[b].getOutputs();
      for (size_t o = 0; o < outputs.size(); ++o)
        for (const kpx::Target& target : outputs[o].targets)
          if (onModelCore(target))
            place(placedCore(target), target.address + activations.getActivationOffset(bundle, slot, false),
                  descs[b].outputRooms[o],
                  fmt::format("bundle {} output {} slot {} on core 0x{:x}", b, o, slot,
                              packedCoreId(placedCore(target))));
    }
    const auto& sections = bundles[b].getSectionBinaries();
    for (size_t s = 0; s < sections.size(); ++s)
      for (const kpx::Target& target : sections[s].targets)
        if (onModelCore(target) && target.address >= deviceMemory)
          place(placedCore(target), target.address, sections[s].payloadSize,
                fmt::format("bundle {} section {} on core 0x{:x}", b, s, packedCoreId(placedCore(target))));
  }
}

// Every input and output of every slot on the model's cores, at the room a
// request may fill, and every section placed in device memory on them, lie
// in memory the accelerator holds for the model.
void expectEveryPlaceHeld(ModelImpl& model, zktest::EmulatedAccelerator& acc) {
  size_t checked = 0;
  forEachPlace(model, [&](CoreId, uint64_t address, uint64_t size, const std::string& what) {
    ++checked;
    EXPECT_TRUE(acc.acc().holdsModelMemory(&model, address, size))
        << what << ": 0x" << std::hex << size << " bytes at 0x" << address;
  });
  EXPECT_GT(checked, 0u);
}

// A chain model created for an emulated card whose cores run its programs,
// one write at a time; launched when the test says. The card is its own, or
// the one another model launched on: declare that one first, so that it
// ends after this model.
class ChainModel {
 public:
  ChainModel(const ChainSpec& spec, const ModelConfig& config, zktest::EmulatedAccelerator* card = nullptr)
      : layers_(spec.layers),
        ownCard_(card ? nullptr : std::make_unique<zktest::EmulatedAccelerator>(spec.hardware.name)),
        acc_(card ? *card : *ownCard_) {
    for (const CoreId& core : spec.cores) acc_.card().attachProgram(core, emu::programs::interpreter());
    // The global core's instruction memory is the cluster's, which the card
    // names after the cluster's first core.
    if (!spec.modes.empty())
      acc_.card().attachProgram(c0g, emu::programs::interpreterAt(sectionOf(spec.hardware.name, c0g, Section::IMEM)));
    acc_.card().setStepping(kStepPause);
    model_.create(files_.write(spec), config);
  }
  // Under the configuration the chain cards use: the ChainSpec's cores (the
  // Auto core mode for a chain of several modes), two slots.
  explicit ChainModel(const ChainSpec& spec)
      : ChainModel(spec, withSlots(spec.modes.empty() ? singleConfig(spec.cores) : ModelConfig{}, 2)) {}

  StatusCode launch() { return model_.tryLaunch(acc_); }
  // Null (the test failed) without a launched model.
  ModelImpl* launched() const { return model_.model(); }
  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }

  // The values thread t's request gives alone.
  std::vector<float> lone(int t) const {
    std::vector<float> values = valuesOf(t);
    for (float& v : values) v += static_cast<float>(layers_) * kScale;
    return values;
  }
  slottest::Outcome infer(int t) {
    slottest::Outcome outcome;
    outcome.status = inferValues(*model_, valuesOf(t), kDims, {}, outcome.values);
    return outcome;
  }

 private:
  size_t layers_;
  ChainFiles files_;
  std::unique_ptr<zktest::EmulatedAccelerator> ownCard_;
  zktest::EmulatedAccelerator& acc_;
  ModelOnCard model_;
};

// Each thread's request alone, then kThreads threads' at once: all give the
// lone values, and the card saw no access outside the model's memory.
void expectLoneValues(ChainModel& chain) {
  for (int t = 0; t < kThreads; ++t) {
    const slottest::Outcome outcome = chain.infer(t);
    ASSERT_EQ(outcome.status, StatusCode::OK) << "thread " << t << "'s request alone";
    ASSERT_EQ(outcome.values, chain.lone(t)) << "thread " << t << "'s request alone";
  }
  slottest::expectLoneValuesBeside(
      kThreads, kRequests, [&chain](int t, int) { return chain.infer(t); },
      [&chain](int t, int) { return chain.lone(t); }, [](int, int r) { return fmt::format("request {}", r); });
  EXPECT_EQ(slottest::takeFaults(chain.acc()), "");
}

ChainSpec multiOnGlobal(const char* name, std::vector<Mode> modes, HandOver handOver = HandOver::HostOwnPlace) {
  ChainSpec spec{name, zktest::kTarsaRB, false, Words::Split, modes.size(), false, kLocalCores, handOver};
  spec.modes = std::move(modes);
  spec.multiIoOnGlobal = true;
  return spec;
}

ChainSpec outputsApart(const char* name, std::vector<CoreId> cores, HandOver handOver = HandOver::OnCard,
                       Words words = Words::Split, size_t layers = 2) {
  ChainSpec spec{name, zktest::kTarsaRB, false, words, layers, false, std::move(cores), handOver};
  spec.outputsApart = true;
  return spec;
}

// Where the first layer of a chain of outputs apart leaves the core's
// output: in the memory after the core's own.
uint64_t apartOutputOf(CoreId core) {
  return nextMemoryOf(zktest::kTarsaRB.name, core) + kApartOutputs + kFirstOutput;
}

uint64_t ddrOf(CoreId core) { return sectionOf(zktest::kTarsaRB.name, core, Section::DDR); }

TEST(LaunchClaims, EveryPlaceOfTheModelLiesInMemoryItsLaunchHolds) {
  const ChainSpec cases[] = {
      multiOnGlobal("Multi, the host carries to Single", {Mode::Multi, Mode::Single}),
      multiOnGlobal("Single, the host carries to Multi", {Mode::Single, Mode::Multi}),
      multiOnGlobal("Single, Single on the card, the host carries to Multi", {Mode::Single, Mode::Single, Mode::Multi},
                    HandOver::OnCard),
      multiOnGlobal("Multi, the host carries to Single, then to Single", {Mode::Multi, Mode::Single, Mode::Single}),
      outputsApart("one core, on the card", {c00}),
      outputsApart("one core, one word, three layers", {c00}, HandOver::OnCard, Words::Whole, 3),
      outputsApart("two cores, each one's outputs in the memory of the other or the next", {c00, c01}),
      outputsApart("four cores of two clusters, the host carries to the same place", {c00, c01, c10, c11},
                   HandOver::HostSamePlace),
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    ChainModel chain(spec);
    ASSERT_EQ(chain.launch(), StatusCode::OK);
    ModelImpl* model = chain.launched();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(Peer::activationLayout(*model).getSlotCount(), 2);
    expectEveryPlaceHeld(*model, chain.acc());
    expectLoneValues(chain);
  }
}

// Another user holds the page at `at` (its address given in `taken`)
// while the model launches: the launch is refused, with the error lines
// given in `lines`, and leaves nothing on the card but that page. Once the
// page is free, the model launches.
void launchOnceThePageIsFree(ChainModel& chain, uint64_t at, uint64_t& taken, std::vector<std::string>& lines) {
  ASSERT_EQ(chain.acc().driver().allocateModelMemory(0x1000, &taken, at), StatusCode::OK);
  {
    zktest::LogCapture log;
    ASSERT_EQ(chain.launch(), StatusCode::Acc_CoreAlreadyInUse);
    lines = log.messages(spdlog::level::err);
  }
  EXPECT_EQ(chain.launched(), nullptr);
  EXPECT_TRUE(chain.acc().acc().modelMemory(&chain.model()).empty());
  EXPECT_EQ(chain.acc().card().ledger().count(emu::LedgerKind::Block), 1u) << "only the other user's page";

  ASSERT_EQ(chain.acc().driver().freeModelMemory(taken), StatusCode::OK);
  ASSERT_EQ(chain.launch(), StatusCode::OK);
}

// Another user holds a page of the memory where one core's places lie
// beside those of its own memory: the launch is refused, naming the core
// that needs it and the memory, and leaves nothing on the card. Once the
// page is free, the same model launches, holds every place and gives the
// lone values; the range the refusal named is what it holds there.
TEST(LaunchClaims, AMemoryTheCardDoesNotGrantRefusesTheLaunchNamingTheCoreAndTheMemory) {
  struct Case {
    ChainSpec spec;
    uint64_t taken;
    uint32_t core;
  };
  const Case cases[] = {
      {outputsApart("one core, its outputs in the next memory", {c00}), apartOutputOf(c00), 0x10001},
      {multiOnGlobal("Multi, the host carries to Single", {Mode::Multi, Mode::Single}),
       ddrOf(c01) + kFirstOutput + kStride, 0x10002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.name);
    ChainModel chain(c.spec);
    uint64_t taken = 0;
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(launchOnceThePageIsFree(chain, c.taken, taken, lines));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("core [{:x}] memory area is already in use. Recommend to use latest compiler to "
                                    "utilize memory flexible. Or use other core please.",
                                    c.core)),
              lines.end())
        << ::testing::PrintToString(lines);
    ModelImpl* model = chain.launched();
    ASSERT_NE(model, nullptr);
    const uint64_t memory = taken & ~uint64_t{0x7FFFFFFF};
    std::optional<MemoryRecord> held;
    for (const MemoryRecord& record : chain.acc().acc().modelMemory(model))
      if ((record.address & ~uint64_t{0x7FFFFFFF}) == memory) held = record;
    ASSERT_TRUE(held);
    EXPECT_LE(held->address, taken);
    EXPECT_GT(held->address + held->size, taken);
    const std::string named =
        fmt::format("Core 0x{:x} needs 0x{:x} bytes of device memory at 0x{:x}, in the memory from 0x{:x} to 0x{:x}, "
                    "and the card did not grant them.",
                    c.core, held->size, held->address, memory, memory + 0x80000000);
    EXPECT_NE(std::find(lines.begin(), lines.end(), named), lines.end()) << ::testing::PrintToString(lines);
    expectEveryPlaceHeld(*model, chain.acc());
    expectLoneValues(chain);
  }
}

// Four cores, each one's outputs in the memory of the next: the Auto
// policy chooses a core only with both memories it needs, asks for the
// memory two chosen cores share once, and passes over a core whose memory
// another user holds (giving back what it was granted) for the next. The
// chosen cores are the model's, and their requests give the lone values.
TEST(LaunchClaims, UnderTheAutoPolicyACoreIsChosenOnlyWithEveryMemoryItNeeds) {
  struct Case {
    const char* name;
    std::optional<uint64_t> taken;
    int cores;
    std::vector<CoreId> chosen;
    // The memories the model holds, by where they start.
    std::vector<uint64_t> memories;
  };
  const Case cases[] = {
      {"two cores, nothing taken: the memory they share asked for once", std::nullopt, 2, {c00, c01},
       {ddrOf(c00), ddrOf(c01), ddrOf(c02)}},
      {"one core, c00's own memory taken", ddrOf(c00) + kFirstInput, 1, {c01}, {ddrOf(c01), ddrOf(c02)}},
      {"one core, c00's outputs' memory taken, which c01 needs too", apartOutputOf(c00), 1, {c02},
       {ddrOf(c02), ddrOf(c03)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainModel chain(outputsApart("four cores", kLocalCores), withSlots(singleAutoConfig(c.cores), 2));
    uint64_t taken = 0;
    if (c.taken) {
      ASSERT_EQ(chain.acc().driver().allocateModelMemory(0x1000, &taken, *c.taken), StatusCode::OK);
    }
    const uint64_t before = chain.acc().cardDriver().callCount(emu::DriverCall::AllocateModelMemory);
    {
      zktest::LogCapture log;
      ASSERT_EQ(chain.launch(), StatusCode::OK);
      EXPECT_TRUE(log.messages(spdlog::level::err).empty()) << ::testing::PrintToString(log.messages(spdlog::level::err));
    }
    ModelImpl* model = chain.launched();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(launchedCores(*model), c.chosen);
    std::vector<uint64_t> memories;
    for (const MemoryRecord& record : chain.acc().acc().modelMemory(model))
      memories.push_back(record.address & ~uint64_t{0x7FFFFFFF});
    EXPECT_EQ(memories, c.memories);
    EXPECT_EQ(chain.acc().card().ledger().count(emu::LedgerKind::Block), memories.size() + (c.taken ? 1 : 0))
        << "what a core passed over was granted went back";
    if (!c.taken) {
      EXPECT_EQ(chain.acc().cardDriver().callCount(emu::DriverCall::AllocateModelMemory) - before, memories.size());
    }
    expectEveryPlaceHeld(*model, chain.acc());
    expectLoneValues(chain);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    if (c.taken) {
      EXPECT_EQ(chain.acc().driver().freeModelMemory(taken), StatusCode::OK);
    }
  }
}

// The memory a chosen set holds is that of its cores' places and their
// copies: under the Auto policy a core the launch did not choose keeps its
// places free, though a chosen core's outputs lie in its memory. A model
// launched on such a core by another user runs beside the first, each
// request giving its lone values; a page of such a core that another user
// holds passes that core over, and no other. The control: every place in
// its own core's memory.
TEST(LaunchClaims, UnderTheAutoPolicyTheChosenCoresHoldOnlyTheirOwnPlaces) {
  const ChainSpec apart = outputsApart("four cores, each one's outputs in the next one's memory", kLocalCores);
  const ChainSpec own{"four cores, every place in its own core's memory", zktest::kTarsaRB, false, Words::Split, 2,
                      false, kLocalCores, HandOver::OnCard};
  struct Case {
    const char* name;
    ChainSpec spec;
    int cores;
    std::optional<uint64_t> taken;
    std::vector<CoreId> chosen;
    // A core the launch passed over, where another model then launches.
    std::optional<CoreId> beside;
  };
  const Case cases[] = {
      {"outputs apart, one core: c01's places stay free", apart, 1, std::nullopt, {c00}, c01},
      {"outputs apart, three cores, c01's own input page held", apart, 3, ddrOf(c01) + kFirstInput, {c00, c02, c03},
       std::nullopt},
      {"own memories, one core: c01's places stay free", own, 1, std::nullopt, {c00}, c01},
      {"own memories, three cores, c01's own input page held", own, 3, ddrOf(c01) + kFirstInput, {c00, c02, c03},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainModel chain(c.spec, withSlots(singleAutoConfig(c.cores), 2));
    uint64_t taken = 0;
    if (c.taken) {
      ASSERT_EQ(chain.acc().driver().allocateModelMemory(0x1000, &taken, *c.taken), StatusCode::OK);
    }
    {
      zktest::LogCapture log;
      ASSERT_EQ(chain.launch(), StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
    }
    ModelImpl* model = chain.launched();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(launchedCores(*model), c.chosen);
    expectEveryPlaceHeld(*model, chain.acc());
    expectLoneValues(chain);
    if (c.beside) {
      const ChainSpec single{"one core", zktest::kTarsaRB, false, Words::Split, 2, false, {*c.beside},
                             HandOver::OnCard};
      ChainModel beside(single, withSlots(singleConfig({*c.beside}), 2), &chain.acc());
      {
        zktest::LogCapture log;
        ASSERT_EQ(beside.launch(), StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
      }
      ASSERT_NE(beside.launched(), nullptr);
      expectEveryPlaceHeld(beside.model(), chain.acc());
      expectLoneValues(beside);
      expectLoneValues(chain);
    }
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    if (c.taken) {
      EXPECT_EQ(chain.acc().driver().freeModelMemory(taken), StatusCode::OK);
    }
  }
}

// The lowest and the furthest byte of the core's places in the memory that
// starts at memoryStart and ends at memoryEnd.
FixedMemoryClaim reachOf(ModelImpl& model, CoreId core, uint64_t memoryStart, uint64_t memoryEnd) {
  uint64_t base = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;
  forEachPlace(model, [&](CoreId at, uint64_t address, uint64_t size, const std::string&) {
    if (at != core || address < memoryStart || address >= memoryEnd) return;
    base = std::min(base, address);
    end = std::max(end, address + size);
  });
  EXPECT_LT(base, end) << "no place of core 0x" << std::hex << packedCoreId(core) << " from 0x" << memoryStart;
  return {base, end - base, memoryStart, memoryEnd};
}

// A memory that the places of two cores share, a page of it held by
// another user: the Manual launch is refused naming the core whose places
// take that page and the range of its own places there, not the range of
// both. Once the page is free the same model launches, holds every place
// and gives the lone values.
TEST(LaunchClaims, ARefusedSharedMemoryNamesTheRangeOfTheCoreThatNeedsIt) {
  struct Case {
    const char* name;
    uint64_t taken;
    CoreId core;
    // A place of the other core in that memory, which the named range
    // leaves out; none where the core's copies reach past it.
    std::optional<uint64_t> leftOut;
  };
  const Case cases[] = {
      {"c00's outputs in c01's memory", apartOutputOf(c00), c00, ddrOf(c01) + kFirstInput},
      {"c01's own input", ddrOf(c01) + kFirstInput, c01, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainModel chain(outputsApart("two cores", {c00, c01}));
    uint64_t taken = 0;
    std::vector<std::string> lines;
    ASSERT_NO_FATAL_FAILURE(launchOnceThePageIsFree(chain, c.taken, taken, lines));
    ModelImpl* model = chain.launched();
    ASSERT_NE(model, nullptr);
    const uint64_t memory = ddrOf(c01);
    const uint64_t memoryEnd = nextMemoryOf(zktest::kTarsaRB.name, c01);
    const FixedMemoryClaim needed = reachOf(*model, c.core, memory, memoryEnd);
    EXPECT_LE(needed.base, c.taken);
    EXPECT_GT(needed.base + needed.size, c.taken);
    if (c.leftOut) {
      EXPECT_GT(needed.base, *c.leftOut);
    }
    const std::vector<std::string> expected{
        fmt::format("core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
                    "flexible. Or use other core please.",
                    packedCoreId(c.core)),
        fmt::format("Core 0x{:x} needs 0x{:x} bytes of device memory at 0x{:x}, in the memory from 0x{:x} to 0x{:x}, "
                    "and the card did not grant them.",
                    packedCoreId(c.core), needed.size, needed.base, memory, memoryEnd)};
    EXPECT_EQ(lines, expected);
    expectEveryPlaceHeld(*model, chain.acc());
    expectLoneValues(chain);
  }
}

// Three cores' outputs in one memory, c03's, far past c03's own places,
// one after another with no page between (one activation slot, so each
// core's part is its two outputs): c00's and c01's share a page, in either
// order, and c02's starts on the page where the second of them ends, its
// second output on the page after, which another user holds. Manual on
// every core is refused naming c02 and its part, not a core whose part is
// free; once the page is free the same model launches, holds every place
// and gives the lone values. Under the Auto policy three cores are c00,
// c01 and c03, as Manual on those has them: the lower of the two shared
// parts asks for both at once, and the model runs on them.
TEST(LaunchClaims, CoresThatShareAPageAreNotPassedOverForAnotherCoresTakenPage) {
  // A core's outputs apart: the first's first byte to the second's last.
  constexpr uint64_t kPart = kStride + kBytes;
  const uint64_t memory = ddrOf(c03);
  const uint64_t memoryEnd = nextMemoryOf(zktest::kTarsaRB.name, c03);
  const uint64_t shared = memory + 0x800000;
  const uint64_t upper = shared + kPart + 0x200;
  const uint64_t ofC02 = upper + kPart;
  const uint64_t takenPage = (ofC02 + kStride) & ~uint64_t{0xFFF};
  ASSERT_EQ((shared + kPart - 1) >> 12, upper >> 12) << "the two parts share a page";
  ASSERT_EQ((upper + kPart - 1) >> 12, ofC02 >> 12) << "c02's part starts on the page where the upper one ends";
  ASSERT_GT(takenPage, ofC02) << "c02's taken page is past that one";
  for (const bool c01Below : {true, false}) {
    SCOPED_TRACE(c01Below ? "c01's outputs below c00's" : "c00's outputs below c01's");
    const CoreId lower = c01Below ? c01 : c00;
    ChainSpec spec = outputsApart("four cores, three outputs in c03's memory", kLocalCores, HandOver::OnCard,
                                  Words::None);
    spec.apartFrom = {{lower, shared - kFirstOutput},
                      {c01Below ? c00 : c01, upper - kFirstOutput},
                      {c02, ofC02 - kFirstOutput}};
    {
      ChainModel chain(spec, withSlots(singleConfig(kLocalCores), 2));
      uint64_t taken = 0;
      std::vector<std::string> lines;
      ASSERT_NO_FATAL_FAILURE(launchOnceThePageIsFree(chain, takenPage, taken, lines));
      ModelImpl* model = chain.launched();
      ASSERT_NE(model, nullptr);
      const FixedMemoryClaim needed = reachOf(*model, c02, memory, memoryEnd);
      EXPECT_EQ(needed.base, ofC02);
      EXPECT_EQ(needed.size, kPart);
      const std::vector<std::string> expected{
          "core [10003] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. "
          "Or use other core please.",
          fmt::format("Core 0x10003 needs 0x{:x} bytes of device memory at 0x{:x}, in the memory from 0x{:x} to "
                      "0x{:x}, and the card did not grant them.",
                      kPart, ofC02, memory, memoryEnd)};
      EXPECT_EQ(lines, expected);
      expectEveryPlaceHeld(*model, chain.acc());
      expectLoneValues(chain);
    }
    const std::vector<CoreId> manual{c00, c01, c03};
    struct Launch {
      const char* name;
      ModelConfig config;
    };
    const Launch launches[] = {{"Auto, three cores", withSlots(singleAutoConfig(3), 2)},
                               {"Manual on c00, c01 and c03", withSlots(singleConfig(manual), 2)}};
    for (const Launch& launch : launches) {
      SCOPED_TRACE(launch.name);
      ChainModel chain(spec, launch.config);
      uint64_t taken = 0;
      ASSERT_EQ(chain.acc().driver().allocateModelMemory(0x1000, &taken, takenPage), StatusCode::OK);
      {
        zktest::LogCapture log;
        ASSERT_EQ(chain.launch(), StatusCode::OK) << ::testing::PrintToString(log.messages(spdlog::level::err));
        EXPECT_TRUE(log.messages(spdlog::level::err).empty())
            << ::testing::PrintToString(log.messages(spdlog::level::err));
      }
      ModelImpl* model = chain.launched();
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(launchedCores(*model), manual);
      std::vector<MemoryRecord> there;
      for (const MemoryRecord& record : chain.acc().acc().modelMemory(model))
        if (record.address >= shared && record.address < memoryEnd) there.push_back(record);
      ASSERT_EQ(there.size(), 1u);
      EXPECT_EQ(there[0].core, lower);
      EXPECT_EQ(there[0].address, shared);
      EXPECT_EQ(there[0].size, upper + kPart - shared);
      expectEveryPlaceHeld(*model, chain.acc());
      expectLoneValues(chain);
      ASSERT_EQ(model->dispose(), StatusCode::OK);
      EXPECT_EQ(chain.acc().driver().freeModelMemory(taken), StatusCode::OK);
    }
  }
}

}  // namespace
}  // namespace launchclaimstest
