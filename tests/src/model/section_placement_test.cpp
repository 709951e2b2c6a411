// Where a model's sections may be written: the device memory of the model's
// own and the on-chip memory of the cores it is placed on, on both chip
// families. A file that places a section anywhere else is refused at
// creation, or at launch where the launch chooses the cores, before
// anything is written, and the models already on the card keep their
// memory.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "gc_fixture.h"
#include "launch_fixture.h"
#include "log_capture.h"
#include "model/launch/section_placement.h"

namespace sectionplacementtest {

using namespace launchtest;
using S = kpx::SectionIdentifier;

// The order the launch fixture writes a fixed-address bundle's sections in.
constexpr size_t kCacheProgramSection = 2;

// Where the description starts core 1's first memory on tarsa-rb, and an
// address below the first on-chip memory of either card.
constexpr uint64_t kTarsaCore1Buffer = 0x101000000;
constexpr uint64_t kBelowOnChipMemory = 0xFF000000;

class SectionPlacement : public LaunchFixture {
 protected:
  // A fixed-address model file of the fixture's bundle on the cores, with
  // the first core's target of its IMEM CACHE program moved to `address`;
  // the program's bytes are not those of the fixture's other models.
  std::string movedCacheProgram(const Hardware& hardware, const std::vector<CoreId>& cores, uint64_t address,
                                uint64_t size = kCacheProgramSize) {
    ModelOptions options;
    options.relocatable = false;
    const std::vector<uint8_t> usual = payloads_.cacheProgram;
    payloads_.cacheProgram = zktest::pattern(size, 13);
    kpx::Bundle bundle = fixtureBundle(hardware, cores, options);
    payloads_.cacheProgram = usual;
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    kpx::SectionBinary& cache = sections.at(kCacheProgramSection);
    EXPECT_EQ(cache.sectionIdentifier, S::IMEM_CACHE);
    cache.targets.at(0).address = address;
    bundle.setSectionBinaries(sections);
    return files_.write(modelFor(hardware, {bundle}), kpx::kVersion6);
  }

  // A launched fixed-address model on the core, and its memory on the card:
  // every piece of device memory it holds and its IMEM CACHE program.
  struct Resident {
    std::unique_ptr<ModelImpl> model;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> memory;
  };
  Resident launchResident(EmulatedAccelerator& acc, const Hardware& hardware, CoreId core) {
    ModelOptions options;
    options.relocatable = false;
    Resident resident{createModel(hardware, {core}, options), {}};
    EXPECT_EQ(resident.model->launch(acc.acc()), StatusCode::OK);
    for (const MemoryRecord& piece : acc.acc().modelMemory(resident.model.get()))
      resident.memory.emplace_back(piece.address, cardBytes(acc, piece.address, piece.size));
    const uint64_t cache = placedAddress(*resident.model, S::IMEM_CACHE, core);
    resident.memory.emplace_back(cache, cardBytes(acc, cache, kCacheProgramSize));
    return resident;
  }

  static void expectIntact(EmulatedAccelerator& acc, const Resident& resident) {
    for (const auto& [address, bytes] : resident.memory)
      EXPECT_EQ(cardBytes(acc, address, bytes.size()), bytes) << fmt::format("at 0x{:x}", address);
  }

  static size_t writesSince(EmulatedAccelerator& acc, uint64_t seq) {
    emu::EventFilter filter;
    filter.kind = emu::EventKind::Write;
    filter.after = seq;
    return acc.card().journal().count(filter);
  }

  static uint64_t lastSeq(EmulatedAccelerator& acc) {
    const std::optional<emu::Event> last = acc.card().journal().last({});
    return last ? last->seq : 0;
  }
};

// A model for core 0 of cluster 0 whose IMEM CACHE program is moved, by one
// byte of its address, into memory of another model: the instruction memory
// of the core another model is launched on (tarsa), or the device memory a
// bellmir card gave the other model below the model's own; or into on-chip
// memory no core of the model has: from the end of its own memories into
// the next core's, or below the first memory of the card. Creation refuses it, naming the section
// and the address; nothing reaches the card, and the other model's memory
// stays as its launch left it.
TEST_F(SectionPlacement, ASectionOutsideTheModelsMemoryIsRefusedAtCreation) {
  const char* const onChip = "the on-chip memory of the model's cores";
  const char* const device = "the device memory of the model";
  struct Case {
    const char* what;
    uint64_t address;
    const char* outside;
  };
  struct Card {
    Hardware hardware;
    std::vector<CoreId> others;  // the cores other models are launched on
    std::vector<Case> cases;
  };
  const Card cards[] = {
      {zktest::kTarsaRB,
       {c01, c10},
       {{"core 1's IMEM", imemOf(zktest::kTarsaRB, c01) + kCacheProgramOffset, onChip},
        {"cluster 1 core 0's IMEM", imemOf(zktest::kTarsaRB, c10) + kCacheProgramOffset, onChip},
        {"past core 0's RMEM into core 1's BUFFER", kTarsaCore1Buffer - kCacheProgramSize / 2, onChip}}},
      // A bellmir card places a fixed-address model's memory where it likes:
      // the other model's lies below where this one asks for its own.
      {zktest::kBellmirRA,
       {c00},
       {{"the other model's device memory", ddrOf(zktest::kBellmirRA, c00) + 0x1000, device},
        {"below every memory of the card", kBelowOnChipMemory, onChip}}},
  };
  for (const Card& card : cards) {
    EmulatedAccelerator acc(card.hardware.name);
    std::vector<Resident> others;
    for (const CoreId& core : card.others) others.push_back(launchResident(acc, card.hardware, core));
    for (const Case& c : card.cases) {
      SCOPED_TRACE(::testing::Message() << card.hardware.name << ", " << c.what);
      const uint64_t before = lastSeq(acc);
      const std::string path = movedCacheProgram(card.hardware, {c00}, c.address);
      zktest::LogCapture log;
      StatusCode status = StatusCode::InternalError;
      std::unique_ptr<ModelImpl> model = ModelImpl::create(path, singleConfig({c00}), status);
      EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(log.contains(err, fmt::format("Section binary 2 (IMEM CACHE) of bundle 0 is placed on core 0x10001 "
                                                "at 0x{:x} (256 bytes), outside {}: the model may write only there.",
                                                c.address, c.outside)));
      // Where creation lets it through, the launch must still write nothing.
      if (model) {
        static_cast<void>(model->launch(acc.acc()));
        static_cast<void>(model->dispose());
      }
      EXPECT_EQ(writesSince(acc, before), 0u) << ::testing::PrintToString(acc.card().journal().describe());
      for (const Resident& other : others) expectIntact(acc, other);
    }
    for (const Resident& other : others) EXPECT_EQ(other.model->dispose(), StatusCode::OK);
  }
}

// The description says only where each memory starts, so a section may
// fill its memory up to where the next one starts: to the end of cluster
// 0's last SRAM, to the end of the card's last SRAM (where device memory
// starts), or, on the bellmir cards, from the start of the SRAM on for 16
// MiB and 4 KiB. Each file loads, and the launch writes every byte of the
// section where the file places it.
TEST_F(SectionPlacement, ASectionUpToTheNextMemoryLoadsAndLandsWhereItIsPlaced) {
  struct Case {
    const char* what;
    Hardware hardware;
    CoreId core;
    uint64_t address;
    uint64_t size;
  };
  const Case cases[] = {
      {"to the end of cluster 0's last SRAM", zktest::kTarsaRB, c03, 0x110000000 - 0x1000, 0x1000},
      {"to the end of the card's last SRAM", zktest::kTarsaRB, c13, 0x800000000 - 0x1000, 0x1000},
      {"the SRAM, 16 MiB and 4 KiB", zktest::kBellmirRA, c00, 0x109000000, 0x1001000},
      {"the SRAM, 16 MiB and 4 KiB", zktest::kBellmirRB, c00, 0x109000000, 0x1001000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hardware.name << ", " << c.what);
    EmulatedAccelerator acc(c.hardware.name);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model =
        ModelImpl::create(movedCacheProgram(c.hardware, {c.core}, c.address, c.size), singleConfig({c.core}), status);
    ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
    EXPECT_EQ(placedAddress(*model, S::IMEM_CACHE, c.core), c.address);
    EXPECT_EQ(cardBytes(acc, c.address, c.size), zktest::pattern(c.size, 13));
    EXPECT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A Global4 cluster's global core shares its four cores' SRAM as one: a
// section of 16 MiB and 4 KiB from the start of core 0's SRAM runs into
// core 3's, which reaches up to cluster 1's memories. The file loads, the
// launch writes the section where it is placed, and the model's requests
// give right values.
TEST(SectionPlacementGlobal4, ASectionAcrossTheClustersSramLoadsAndTheModelRuns) {
  constexpr uint64_t kSram = 0x109000000;
  constexpr uint64_t kSize = 0x1001000;
  const std::vector<uint8_t> bytes = zktest::pattern(kSize, 29);
  gctest::GcModelSpec spec;
  spec.mode = kpx::CoreMode::Global4;
  spec.cores = kTarsaCluster0;
  spec.editBundle = [&](size_t b, kpx::Bundle& bundle, zktest::ModelFiles& files) {
    if (b != 0) return;
    const auto isGlobal = [](const kpx::CoreConfig& core) { return (core.cluster | core.core) == packedCoreId(c0g); };
    const auto global = std::find_if(bundle.getCores().begin(), bundle.getCores().end(), isGlobal);
    ASSERT_NE(global, bundle.getCores().end());
    kpx::Target target = zktest::makeTarget(*global, kSram);
    target.absolute = true;
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    sections.push_back(files.section(S::IMEM_CACHE, bytes, {target}));
    bundle.setSectionBinaries(sections);
  };
  gctest::LaunchedGcModel launched(spec);
  std::vector<uint8_t> onCard(kSize);
  ASSERT_TRUE(launched.card().read(kSram, onCard.data(), kSize));
  EXPECT_EQ(onCard, bytes);

  const std::vector<NDArray<float>> inputs = gctest::LaunchedGcModel::request();
  std::vector<NDArray<float>> outputs;
  ASSERT_EQ(launched.infer(inputs, outputs), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  std::vector<float> expected(inputs[0].data(), inputs[0].data() + inputs[0].size());
  for (float& v : expected) v += static_cast<float>(spec.layers) * gctest::kScale;
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()), expected);
}

// Under the Auto policy the cores are the launch's choice: a model compiled
// for cores 0 and 1 whose core-0 program lies in core 1's instruction memory
// is created, but the launch that puts it on core 0 alone (core 1 holds
// another model) refuses it before writing anything, and leaves the card and
// the model as they were.
TEST_F(SectionPlacement, ALaunchOnCoresThatDoNotOwnASectionsMemoryIsRefused) {
  EmulatedAccelerator acc("tarsa-rb");
  const Resident other = launchResident(acc, zktest::kTarsaRB, c01);
  const uint64_t into = imemOf(zktest::kTarsaRB, c01) + kCacheProgramOffset;
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model =
      ModelImpl::create(movedCacheProgram(zktest::kTarsaRB, {c00, c01}, into), singleAutoConfig(1), status);
  ASSERT_EQ(status, StatusCode::OK);

  const LaunchState state = LaunchState::of(acc, *model);
  const uint64_t before = lastSeq(acc);
  zktest::LogCapture log;
  EXPECT_EQ(model->launch(acc.acc()), StatusCode::Model_BrokenKPX);
  EXPECT_TRUE(log.contains(err, fmt::format("Section binary 2 (IMEM CACHE) of bundle 0 is placed on core 0x10001 at "
                                            "0x{:x} (256 bytes), outside the on-chip memory of the model's cores: the "
                                            "model may write only there.",
                                            into)));
  EXPECT_EQ(writesSince(acc, before), 0u) << ::testing::PrintToString(acc.card().journal().describe());
  EXPECT_EQ(LaunchState::of(acc, *model), state);
  expectIntact(acc, other);
  EXPECT_EQ(other.model->dispose(), StatusCode::OK);
}

// The check itself, on sections of every kind of place: a section goes by
// where its address lies (device memory the model holds, or on-chip memory
// of its cores), whatever its kind; sections of cores the model is not
// placed on, and sections with nothing to write, are never written and
// pass.
TEST_F(SectionPlacement, EachWrittenTargetLiesInTheModelsMemoryOrItsCores) {
  const uint64_t held = 0x800100000, heldSize = 0x100000;
  const HoldsDeviceMemory holds = [&](uint64_t address, uint64_t size) {
    return address >= held && address - held <= heldSize && size <= heldSize - (address - held);
  };
  const uint64_t imem00 = imemOf(zktest::kTarsaRB, c00);
  struct Case {
    const char* what;
    S id;
    CoreId core;
    uint64_t address;
    uint64_t size;
    bool payload;
    StatusCode expected;
  };
  const Case cases[] = {
      {"its core's IMEM", S::IMEM_CACHE, c00, imem00 + 0x40000, 0x100, true, StatusCode::OK},
      {"device memory it holds", S::DDR_weight, c00, held, 0x1000, true, StatusCode::OK},
      {"an on-chip kind in device memory it holds", S::IMEM_CACHE, c00, held + 0x1000, 0x100, true, StatusCode::OK},
      {"running past what it holds", S::DDR_weight, c00, held + heldSize - 0x800, 0x1000, true,
       StatusCode::Model_BrokenKPX},
      {"device memory below its own", S::IMEM_CACHE, c00, held - 0x1000, 0x100, true, StatusCode::Model_BrokenKPX},
      {"another core's IMEM", S::IMEM, c00, imemOf(zktest::kTarsaRB, c01), 0x100, true, StatusCode::Model_BrokenKPX},
      {"a device-memory kind on chip", S::DDR_IMEM, c00, imemOf(zktest::kTarsaRB, c10), 0x100, true,
       StatusCode::Model_BrokenKPX},
      {"a register", S::SRAM, c00, 0x10300000, 4, true, StatusCode::Model_BrokenKPX},
      {"across the start of device memory", S::DDR, c00, 0x800000000 - 0x10, 0x20, true,
       StatusCode::Model_BrokenKPX},
      {"a core it is not placed on", S::IMEM, c01, imemOf(zktest::kTarsaRB, c10), 0x100, true, StatusCode::OK},
      {"no payload", S::DDR_weight, c00, 0x900000000, 0x100, false, StatusCode::OK},
      {"nothing to write", S::IMEM, c00, imemOf(zktest::kTarsaRB, c10), 0, true, StatusCode::OK},
  };
  const Platform platform(zktest::kTarsaRB.name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c.core});
    kpx::SectionBinary section = zktest::makeSection(c.id, c.size, {zktest::makeTarget(cores[0], c.address)});
    section.noPayload = !c.payload;
    kpx::Bundle bundle = zktest::makeBundle(cores);
    bundle.setSectionBinaries({section});
    EXPECT_EQ(checkSectionTargets({bundle}, platform, {c00}, holds), c.expected);
  }
}

}  // namespace sectionplacementtest
