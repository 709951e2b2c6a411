// Two copies of one fixed-address file on one card. A bellmir card grants
// model memory where it likes: the first copy lands at the start of the
// core's memory, where the file was compiled to run, the second further
// on. A program finds memory that moved only through the DRAM base offset
// the runtime writes into its DramBaseOffset RMEM word: a file whose
// programs take it runs right in both copies; one whose programs name no
// such word would work in the first copy's memory, so its second copy is
// refused as a tarsa card, which grants only the addresses asked for,
// refuses memory in use (Acc_CoreAlreadyInUse), while the first runs on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_on_card.h"
#include "model_test_support.h"

namespace fixedcopiestest {
namespace {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

constexpr kpx::Shape3 kShape{2, 4, 64};
const std::vector<int64_t> kDims{1, 2, 4, 64};
constexpr uint32_t kBytes = 2 * 4 * 64;
constexpr float kScale = 0.5f;
// Offsets from the start of the core's memory, where the file was compiled
// to run.
constexpr uint64_t kIn = 0x0;
constexpr uint64_t kOut = 0x80000;
constexpr uint64_t kProgram = 0x100000;
constexpr uint64_t kProgramSize = 0x1000;
// The RMEM words the program reads: the activation offsets of its input
// and output, and the DRAM base offset when the file names it.
constexpr uint32_t kInWord = 8;
constexpr uint32_t kOutWord = 9;
constexpr uint32_t kDramWord = 10;

uint64_t addressOf(const Hardware& hardware, constant::platform::MemorySection section) {
  const Platform platform(hardware.name);
  return platform.getClusterInfo(Platform::Cluster::Cluster0)
      .getCoreInfo(Platform::Core::Core0)
      .getAddress(section);
}

kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

// One layer on core 0: each NPU byte of the input plus one, to the output.
// Its program, started from the core's instruction memory, reads and
// writes at its compiled addresses moved on by its RMEM words, as a
// compiled one does. With `weights`, a weight section of that many bytes
// (reserved, without bytes to write) lies past the program.
std::string writeModel(zktest::ModelFiles& files, const Hardware& hardware, bool dramWord, uint64_t weights = 0) {
  const std::vector<kpx::CoreConfig> cores = designate(kpx::CoreMode::Single, {c00});
  kpx::Bundle bundle = zktest::makeBundle(cores);
  const uint64_t ddr = addressOf(hardware, constant::platform::MemorySection::DDR);
  kpx::Input input = zktest::makeInput(kShape, kShape, kShape, {deviceTarget(cores[0], ddr + kIn)});
  input.scales = {kScale};
  kpx::Output output = zktest::makeOutput(kShape, kShape, kShape, {deviceTarget(cores[0], ddr + kOut)});
  output.scales = {kScale};
  bundle.setInputs({input});
  bundle.setOutputs({output});
  std::vector<kpx::RmemId> words{{kpx::RmemType::InputActivationOffset, kInWord, 1.0f, 0.0f},
                                 {kpx::RmemType::OutputActivationOffset, kOutWord, 1.0f, 0.0f}};
  if (dramWord) words.push_back({kpx::RmemType::DramBaseOffset, kDramWord, 1.0f, 0.0f});
  bundle.setRmemIds(words);

  emu::isa::ProgramBuilder program(hardware.name);
  program.marker().sourceAndTarget(ddr + kIn, ddr + kOut).addRmemToSource(kInWord).addRmemToTarget(kOutWord);
  if (dramWord) program.addRmemToSource(kDramWord).addRmemToTarget(kDramWord);
  program.addOne(kBytes);
  const uint64_t imem = addressOf(hardware, constant::platform::MemorySection::IMEM);
  std::vector<kpx::SectionBinary> sections{
      zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize, {deviceTarget(cores[0], ddr + kProgram)}),
      files.section(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(program.close()),
                    {deviceTarget(cores[0], imem)})};
  if (weights != 0)
    sections.push_back(zktest::makeSection(kpx::SectionIdentifier::DDR_weight, weights,
                                           {deviceTarget(cores[0], ddr + kProgram + kProgramSize)}));
  bundle.setSectionBinaries(sections);
  return files.write(modelFor(hardware, {bundle}));
}

// Whole steps of the scale, different per seed, in the int8 range after
// the program's step.
std::vector<float> valuesOf(int seed) {
  std::vector<float> values(kBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed) * 13) % 101) - 50) * kScale;
  return values;
}

// Whether a request gives each value one step of the scale up.
::testing::AssertionResult runsRight(ModelImpl& model, int seed) {
  std::vector<float> values = valuesOf(seed);
  std::vector<NDArray<float>> outputs;
  const StatusCode status =
      model.infer<float, float>({NDArray<float>(values.data(), kDims)}, outputs, MemoryFormat::HWC, 0, {});
  if (status != StatusCode::OK) return ::testing::AssertionFailure() << statusCodeToString(status);
  if (outputs.size() != 1 || outputs[0].size() != kBytes) return ::testing::AssertionFailure() << "another shape";
  for (size_t e = 0; e < kBytes; ++e)
    if (outputs[0][static_cast<int64_t>(e)] != values[e] + kScale)
      return ::testing::AssertionFailure() << "value " << e << " is " << outputs[0][static_cast<int64_t>(e)]
                                           << ", not " << values[e] + kScale;
  return ::testing::AssertionSuccess();
}

struct CopyCase {
  const char* name;
  Hardware hardware;
  bool dramWord;
  // How the second copy's launch ends while the first holds its memory.
  StatusCode second;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class FixedCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FixedCopies, TheSecondCopyRunsRightWhereItsProgramsFollowItAndIsRefusedElsewhere) {
  const CopyCase& c = GetParam();
  const zktest::ScopedEnv noGlobalCore{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files;
  const std::string path = writeModel(files, c.hardware, c.dramWord);
  EmulatedAccelerator acc(c.hardware.name);
  acc.card().attachProgram(c00, emu::programs::interpreter());
  const ModelConfig config = withSlots(singleConfig({c00}), 1);
  ModelOnCard first;
  ModelOnCard second;
  ASSERT_TRUE(first.create(path, config));
  ASSERT_TRUE(second.create(path, config));
  ASSERT_FALSE(first->description().relocatable());

  first.launch(acc);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(Peer::dramBaseOffset(*first), 0) << "the first copy runs where it was compiled to";
  EXPECT_TRUE(runsRight(*first, 1));

  zktest::LogCapture log;
  const StatusCode launched = second.tryLaunch(acc);
  ASSERT_EQ(launched, c.second) << statusCodeToString(launched);
  if (c.second == StatusCode::OK) {
    // Memory of its own, which its programs reach through the offset.
    const std::vector<MemoryRecord> mine = acc.acc().modelMemory(second.created());
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_NE(mine[0].address, acc.acc().modelMemory(first.created()).at(0).address);
    EXPECT_NE(Peer::dramBaseOffset(*second), 0);
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(runsRight(*second, 10 + round));
      EXPECT_TRUE(runsRight(*first, 20 + round));
    }
  } else {
    // The card of fixed addresses says the memory is in use; the other
    // says so too, and why the model cannot go elsewhere.
    const std::string inUse = "core [10001] memory area is already in use";
    const std::string why = "away from where bundle 0 was compiled to run, and its programs name no DramBaseOffset "
                            "RMEM word to follow it.";
    const std::vector<std::string> lines = log.messages(err);
    const bool tarsa = c.hardware.name == std::string("tarsa-rb");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(inUse) && line.ends_with(tarsa ? "Or use other core please." : why);
    })) << ::testing::PrintToString(lines);
    EXPECT_FALSE(Peer::launched(*second));
    EXPECT_TRUE(acc.acc().modelMemory(second.created()).empty());
    EXPECT_TRUE(runsRight(*first, 2)) << "the first copy runs on";
    // Once the first has gone, the second gets the memory it was compiled
    // for.
    ASSERT_EQ(first->dispose(), StatusCode::OK);
    ASSERT_EQ(second.tryLaunch(acc), StatusCode::OK);
    EXPECT_TRUE(runsRight(*second, 3));
  }
  EXPECT_TRUE(acc.takeFaults().empty()) << "no access outside the models' memory";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FixedCopies,
    ::testing::Values(CopyCase{"BellmirRAProgramsTakeTheOffset", zktest::kBellmirRA, true, StatusCode::OK},
                      CopyCase{"BellmirRAProgramsWithoutIt", zktest::kBellmirRA, false,
                               StatusCode::Acc_CoreAlreadyInUse},
                      CopyCase{"BellmirRBProgramsTakeTheOffset", zktest::kBellmirRB, true, StatusCode::OK},
                      CopyCase{"BellmirRBProgramsWithoutIt", zktest::kBellmirRB, false,
                               StatusCode::Acc_CoreAlreadyInUse},
                      CopyCase{"TarsaRB", zktest::kTarsaRB, true, StatusCode::Acc_CoreAlreadyInUse}),
    [](const ::testing::TestParamInfo<CopyCase>& param) { return std::string(param.param.name); });

// A fixed-address file whose weights take 64 MiB, with the DRAM base
// offset word or without, launches on an empty bellmir card, through the
// card's Driver and through its device files, and runs right: what bounds
// the memory a card grants is the card's memory. A file that asks more
// than the card has is refused, the lines naming the core, the memory and
// what the file asks there.
TEST(LargeFixedModels, SixtyFourMiBOfWeightsLoadOnAnEmptyBellmirCard) {
  constexpr uint64_t kWeights = 64 << 20;
  const zktest::ScopedEnv noGlobalCore{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  for (const Hardware& hardware : {zktest::kBellmirRA, zktest::kBellmirRB}) {
    for (const bool dramWord : {false, true}) {
      for (const zktest::WayIn way : {zktest::WayIn::CardDriver, zktest::WayIn::DeviceFiles}) {
        SCOPED_TRACE(::testing::Message() << hardware.name << (dramWord ? ", with" : ", without")
                                          << " the offset word, through " << zktest::toString(way));
        zktest::ModelFiles files;
        EmulatedAccelerator acc(hardware.name, {}, way);
        acc.card().attachProgram(c00, emu::programs::interpreter());
        ModelOnCard model;
        ASSERT_TRUE(model.create(writeModel(files, hardware, dramWord, kWeights), withSlots(singleConfig({c00}), 1)));
        model.launch(acc);
        ASSERT_TRUE(model.ready());
        const uint64_t ddr = addressOf(hardware, constant::platform::MemorySection::DDR);
        EXPECT_TRUE(acc.acc().holdsModelMemory(model.created(), ddr + kProgram + kProgramSize, kWeights));
        EXPECT_TRUE(runsRight(*model, 1));
        EXPECT_TRUE(acc.takeFaults().empty());
      }
    }
  }

  // The emulated card has 2 GiB past the start of its memory.
  constexpr uint64_t kTooMuch = uint64_t{3} << 30;
  zktest::ModelFiles files;
  EmulatedAccelerator acc(zktest::kBellmirRA.name);
  ModelOnCard model;
  ASSERT_TRUE(model.create(writeModel(files, zktest::kBellmirRA, true, kTooMuch), withSlots(singleConfig({c00}), 1)));
  zktest::LogCapture log;
  EXPECT_EQ(model.tryLaunch(acc), StatusCode::Acc_CoreAlreadyInUse);
  const uint64_t ddr = addressOf(zktest::kBellmirRA, constant::platform::MemorySection::DDR);
  const std::vector<std::string> lines = log.messages(err);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "core [10001] memory area is already in use. Recommend to use latest compiler to utilize memory flexible. "
            "Or use other core please.");
  // What the file asks there: its sections and, past them, the second
  // slot's copy of the activations.
  const std::string needs = "Core 0x10001 needs 0x";
  ASSERT_TRUE(lines[1].starts_with(needs)) << lines[1];
  EXPECT_GE(std::stoull(lines[1].substr(needs.size()), nullptr, 16), kProgram + kProgramSize + kTooMuch) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(fmt::format(" bytes of device memory at 0x{:x}, in the card's last memory, from "
                                             "0x{:x}, and the card did not grant them.",
                                             ddr, ddr)))
      << lines[1];
  EXPECT_TRUE(acc.acc().modelMemory(model.created()).empty());
}

}  // namespace
}  // namespace fixedcopiestest
