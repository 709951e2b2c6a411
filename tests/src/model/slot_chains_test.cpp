// Requests whose NPU layers hand a tensor over on the card, run from
// several threads at once: every result a request reports as OK equals what
// the same request gives alone, and the card sees no access outside the
// model's memory. The layers run as the host walks the layer graph, and,
// for a model that carries the card's executor, as one scenario on the
// global cores.
//
// Each layer's card program adds one to every NPU byte of its input and
// writes its output where the next layer reads it; it finds its input and
// output through the RMEM words of the activation offsets, as a compiled
// program does. A request whose layers ran in different slots, or whose
// intermediate another request overwrote, ends with a wrong value.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "add_one_model.h"
#include "emu/gc_executor.h"
#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "gc_fixture.h"
#include "graph/activation_manager.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace slotchainstest {
namespace {

using namespace quenlark;
using namespace modeltest;
using Section = constant::platform::MemorySection;

constexpr kpx::Shape3 kShape{2, 4, 64};
const std::vector<int64_t> kDims{1, 2, 4, 64};
constexpr uint32_t kBytes = 2 * 4 * 64;
constexpr float kScale = 0.5f;
// The RMEM words through which the programs find their activations.
constexpr uint32_t kInWord = 41;
constexpr uint32_t kOutWord = 42;

// Compile-time places of a chain's layers: the first input, then each
// layer's output one stride further, where the next layer reads it.
constexpr uint64_t kFirstInput = 0x100000;
constexpr uint64_t kFirstOutput = 0x180000;
constexpr uint64_t kStride = 0x10000;
constexpr uint64_t kPrograms = 0x200000;
constexpr uint64_t kProgramSize = 0x1000;

// How the programs learn where a slot puts them: not at all (the model has
// one slot), one word that moves the whole activation area, or a word each
// for inputs and outputs.
enum class Words : uint8_t { None, Whole, Split };

struct ChainSpec {
  const char* name;
  zktest::Hardware hardware;
  bool relocatable = false;
  Words words = Words::Split;
  size_t layers = 2;
  // The model carries the card's executor, which runs its requests.
  bool onExecutor = false;
  // The cores of a fixed-address model, each with its own placements.
  std::vector<CoreId> cores{c00};
};

uint64_t sectionOf(const std::string& hardware, CoreId core, Section section) {
  const Platform platform(hardware);
  return platform.getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(section);
}

bool isBellmir(const zktest::Hardware& hardware) { return std::string(hardware.name).rfind("bellmir", 0) == 0; }

kpx::Target deviceTarget(const kpx::CoreConfig& core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(core, address);
  target.absolute = true;
  return target;
}

std::vector<kpx::RmemId> offsetWords(Words words) {
  switch (words) {
    case Words::None: return {};
    case Words::Whole: return {{kpx::RmemType::DramActivationOffset, kInWord, 1.0f, 0.0f}};
    case Words::Split:
      return {{kpx::RmemType::InputActivationOffset, kInWord, 1.0f, 0.0f},
              {kpx::RmemType::OutputActivationOffset, kOutWord, 1.0f, 0.0f}};
  }
  return {};
}

// The moves of one layer: its input and output, each moved by its RMEM word.
void addOneThroughWords(emu::isa::ProgramBuilder& program, uint64_t in, uint64_t out, Words words) {
  program.sourceAndTarget(in, out);
  if (words != Words::None)
    program.addRmemToSource(kInWord).addRmemToTarget(words == Words::Whole ? kInWord : kOutWord);
  program.addOne(kBytes);
}

// Model files of layer chains, their payloads in the files' directory.
class ChainFiles {
 public:
  std::string write(const ChainSpec& spec) {
    std::vector<kpx::Bundle> bundles;
    for (size_t b = 0; b < spec.layers; ++b) bundles.push_back(spec.relocatable ? movable(spec, b) : fixed(spec, b));
    zktest::LayerGraph graph = zktest::npuChain(spec.layers);
    for (size_t b = 0; b < spec.layers; ++b) graph.shape("in" + std::to_string(b), kDims);
    graph.shape("out", kDims);
    if (spec.onExecutor) graph.info("supportBatchLLM", true);
    kpx::Model model = zktest::modelFor(spec.hardware, std::move(bundles), {graph.document()});
    if (spec.onExecutor) {
      kpx::GcExecutor record;
      record.executor = emu::gc::executorImage();
      record.executorSize = static_cast<uint32_t>(record.executor.size());
      record.abi = emu::gc::executorAbiMessagePack();
      record.abiSize = static_cast<uint32_t>(record.abi.size());
      record.is_present = true;
      model.setGcExecutor(record);
    }
    return files_.write(model);
  }

 private:
  // Every layer but the first reads on the card, every one but the last
  // leaves its output there.
  static void setIo(kpx::Bundle& bundle, const ChainSpec& spec, size_t b, std::vector<kpx::Target> in,
                    std::vector<kpx::Target> out) {
    kpx::Input input = zktest::makeInput(kShape, kShape, kShape, std::move(in));
    input.scales = {kScale};
    if (b > 0) input.ioType = kpx::IOType::InNPU;
    kpx::Output output = zktest::makeOutput(kShape, kShape, kShape, std::move(out));
    output.scales = {kScale};
    if (b + 1 < spec.layers) output.ioType = kpx::IOType::InNPU;
    bundle.setInputs({input});
    bundle.setOutputs({output});
    bundle.setRmemIds(offsetWords(spec.words));
  }

  // A layer that stays where it was compiled, in the core's own memory;
  // its program starts from the core's instruction memory.
  kpx::Bundle fixed(const ChainSpec& spec, size_t b) {
    const std::string hardware = spec.hardware.name;
    const std::vector<kpx::CoreConfig> cores = zktest::designate(kpx::CoreMode::Single, spec.cores);
    kpx::Bundle bundle = zktest::makeBundle(cores);
    std::vector<kpx::Target> ins, outs, sections, programs;
    std::vector<kpx::SectionBinary> binaries;
    for (size_t c = 0; c < cores.size(); ++c) {
      const uint64_t ddr = sectionOf(hardware, spec.cores[c], Section::DDR);
      const uint64_t in = ddr + (b == 0 ? kFirstInput : kFirstOutput + (b - 1) * kStride);
      const uint64_t out = ddr + kFirstOutput + b * kStride;
      ins.push_back(deviceTarget(cores[c], in));
      outs.push_back(deviceTarget(cores[c], out));
      sections.push_back(deviceTarget(cores[c], ddr + kPrograms + b * kProgramSize));
      // A bellmir card grants the model memory where it likes, and the
      // runtime moves the model so that its lowest address (the first
      // input) opens that block, which the emulated card puts at the start
      // of its memory: the compiler's programs address the block.
      const uint64_t moved = isBellmir(spec.hardware) ? kFirstInput : 0;
      emu::isa::ProgramBuilder program(hardware);
      program.marker();
      addOneThroughWords(program, in - moved, out - moved, spec.words);
      binaries.push_back(payload(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(program.close()),
                                 deviceTarget(cores[c], sectionOf(hardware, spec.cores[c], Section::IMEM))));
    }
    setIo(bundle, spec, b, ins, outs);
    binaries.insert(binaries.begin(), zktest::makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize, sections));
    bundle.setSectionBinaries(binaries);
    return bundle;
  }

  // A layer whose blocks the launch places: its program in a block of its
  // own, started from the core's instruction memory; the output block of
  // one layer is the input block of the next.
  kpx::Bundle movable(const ChainSpec& spec, size_t b) {
    const std::string hardware = spec.hardware.name;
    const std::vector<kpx::CoreConfig> cores = zktest::designate(kpx::CoreMode::Single, {c00});
    kpx::Bundle bundle = zktest::makeBundle(cores);
    const uint64_t in = b == 0 ? kFirstInput : kFirstOutput + (b - 1) * kStride;
    const uint64_t out = kFirstOutput + b * kStride;
    const uint64_t main = kPrograms + b * kProgramSize;
    setIo(bundle, spec, b, {deviceTarget(cores[0], in)}, {deviceTarget(cores[0], out)});
    emu::isa::ProgramBuilder program(hardware);
    program.marker();
    addOneThroughWords(program, in, out, spec.words);
    // It names the program and hands the core over to it at its closing
    // word, after the RMEM writes the runtime puts in front of that word.
    emu::isa::ProgramBuilder initStart(hardware);
    initStart.marker().sourceAndTarget(main, main).start();
    const uint64_t imem = sectionOf(hardware, c00, Section::IMEM);
    bundle.setSectionBinaries({payload(kpx::SectionIdentifier::DDR_IMEM, emu::isa::bytesOf(program.close()),
                                       zktest::makeTarget(cores[0], main)),
                               payload(kpx::SectionIdentifier::IMEM_INITSTART, emu::isa::bytesOf(initStart.close()),
                                       zktest::makeTarget(cores[0], imem))});
    const std::vector<kpx::RelocationBlock> blocks{
        {in, kStride, static_cast<uint8_t>(b == 0 ? 1 : 2)}, {out, kStride, 2}, {main, kProgramSize, 0}};
    kpx::RelocationInfo mainInfo = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 0);
    zktest::addSites(mainInfo, program.sites());
    mainInfo.values = {main};
    kpx::RelocationInfo initInfo = zktest::makeRelocation(blocks, kpx::CoreMode::Single, 1);
    zktest::addSites(initInfo, initStart.sites());
    initInfo.values = {imem};
    bundle.setRelocationInfo({mainInfo, initInfo});
    return bundle;
  }

  kpx::SectionBinary payload(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes, kpx::Target target) {
    return files_.section(id, bytes, {target});
  }

  zktest::ModelFiles files_;
};

// A chain model launched, with two activation slots asked for, on an
// emulated card whose core 0 runs the programs it is given (and whose
// global cores run the executor, for a model that carries one).
class ChainCard {
 public:
  explicit ChainCard(const ChainSpec& spec) : acc_(spec.hardware.name) {
    if (spec.onExecutor) {
      executorScheduling_.emplace("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1");
      executor_.emplace(acc_.card());
    }
    for (const CoreId& core : spec.cores)
      acc_.card().attachProgram(core, emu::programs::interpreter());
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(files_.write(spec), withSlots(singleConfig(spec.cores), 2), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (!model_) return;
    status = model_->launch(acc_.acc());
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  }
  ~ChainCard() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  ChainCard(const ChainCard&) = delete;
  ChainCard& operator=(const ChainCard&) = delete;

  // Null (the test failed) when the model did not launch.
  ModelImpl* model() { return model_ && Peer::launched(*model_) ? model_.get() : nullptr; }
  zktest::EmulatedAccelerator& acc() { return acc_; }

  StatusCode infer(const std::vector<float>& values, std::vector<float>& result) {
    std::vector<float> input = values;
    std::vector<NDArray<float>> outputs;
    const StatusCode status =
        model_->infer<float, float>({NDArray<float>(input.data(), kDims)}, outputs, MemoryFormat::HWC, 0, {});
    result.clear();
    if (status == StatusCode::OK && outputs.size() == 1)
      result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
    return status;
  }

 private:
  std::optional<zktest::ScopedEnv> executorScheduling_;
  ChainFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::optional<emu::gc::Executor> executor_;
  std::unique_ptr<ModelImpl> model_;
};

// The values of thread t's requests: whole steps of the scale, apart from
// every other thread's, in the int8 range after every layer.
std::vector<float> valuesOf(int t) {
  std::vector<float> values(kBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(t) * 11) % 61) - 30) * kScale;
  return values;
}

constexpr int kThreads = 4;
constexpr int kRounds = 60;

struct Tally {
  int ok = 0;
  int wrong = 0;
  int failed = 0;
};

// Runs kRounds requests on each of kThreads threads, `infer(t, result)`
// thread t's, each OK result checked against the lone one.
template <typename Infer>
Tally runConcurrently(const std::vector<std::vector<float>>& lone, Infer infer) {
  std::atomic<int> ok{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<float> result;
      for (int r = 0; r < kRounds; ++r) {
        if (infer(t, result) != StatusCode::OK) ++failed;
        else if (result == lone[static_cast<size_t>(t)]) ++ok;
        else ++wrong;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return {ok.load(), wrong.load(), failed.load()};
}

// Whether the last layer's output in activation slot 1 was ever written:
// the requests did not all run in slot 0.
bool secondSlotUsed(ModelImpl& model, zktest::EmulatedAccelerator& acc) {
  const std::vector<kpx::Bundle>& bundles = Peer::placedBundles(model);
  const auto last = static_cast<int32_t>(bundles.size() - 1);
  const uint64_t address = bundles.back().getOutputs()[0].targets[0].address +
                           Peer::activationManager(model).getActivationOffset(last, 1, false);
  std::vector<uint8_t> bytes(kBytes);
  return acc.card().memory().read(address, bytes.data(), bytes.size()) &&
         std::any_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte != 0; });
}

void expectNoFaults(zktest::EmulatedAccelerator& acc) {
  for (const emu::AccessFault& fault : acc.takeFaults())
    ADD_FAILURE() << (fault.write ? "write" : "read") << " 0x" << std::hex << fault.address << "+0x" << fault.size
                  << ": " << fault.reason;
}

TEST(SlotChains, TheLayersOfARequestMeetInOneSlot) {
  const ChainSpec cases[] = {
      {"tarsa-rb, fixed, split words", zktest::kTarsaRB, false, Words::Split},
      {"tarsa-rb, fixed, one word", zktest::kTarsaRB, false, Words::Whole},
      {"tarsa-rb, fixed, three layers", zktest::kTarsaRB, false, Words::Split, 3},
      {"tarsa-rb, fixed, one slot", zktest::kTarsaRB, false, Words::None},
      {"tarsa-rb, relocatable, one slot", zktest::kTarsaRB, true, Words::None},
      {"tarsa-rb, fixed, four cores", zktest::kTarsaRB, false, Words::Split, 2, false, {c00, c01, c10, c11}},
      {"bellmir-ra, fixed, split words", zktest::kBellmirRA, false, Words::Split},
      {"bellmir-rb, fixed, one word", zktest::kBellmirRB, false, Words::Whole, 3},
      {"bellmir-ra, relocatable, one slot", zktest::kBellmirRA, true, Words::None},
      {"tarsa-rb, relocatable, split words", zktest::kTarsaRB, true, Words::Split},
      {"tarsa-rb, relocatable, one word, three layers", zktest::kTarsaRB, true, Words::Whole, 3},
      {"bellmir-ra, relocatable, split words", zktest::kBellmirRA, true, Words::Split},
      {"bellmir-rb, relocatable, one word", zktest::kBellmirRB, true, Words::Whole},
      {"tarsa-rb, relocatable, on the executor", zktest::kTarsaRB, true, Words::Split, 2, true},
      {"tarsa-rb, relocatable, one word, on the executor", zktest::kTarsaRB, true, Words::Whole, 3, true},
  };
  for (const ChainSpec& spec : cases) {
    SCOPED_TRACE(spec.name);
    ChainCard card(spec);
    ModelImpl* model = card.model();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->runsByGC(), spec.onExecutor);
    const int32_t slots = spec.words == Words::None ? 1 : 2;
    ASSERT_EQ(Peer::activationManager(*model).getSlotCount(), slots);
    std::vector<std::vector<float>> lone;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<float> result;
      ASSERT_EQ(card.infer(valuesOf(t), result), StatusCode::OK);
      std::vector<float> expected = valuesOf(t);
      for (float& v : expected) v += static_cast<float>(spec.layers) * kScale;
      ASSERT_EQ(result, expected);
      lone.push_back(result);
    }
    const Tally tally =
        runConcurrently(lone, [&card](int t, std::vector<float>& result) { return card.infer(valuesOf(t), result); });
    EXPECT_EQ(tally.wrong, 0) << tally.ok << " right";
    EXPECT_EQ(tally.failed, 0);
    if (slots > 1) {
      EXPECT_TRUE(secondSlotUsed(*model, card.acc()));
    }
    expectNoFaults(card.acc());
  }
}

// The executor's own test models, whose programs carry the RMEM writes the
// road patches: a fixed-address chain of Single or Global4 layers.
TEST(SlotChains, TheExecutorRunsEveryLayerOfARequestInItsSlot) {
  struct Case {
    const char* name;
    gctest::GcModelSpec spec;
  };
  gctest::GcModelSpec threeLayers;
  threeLayers.layers = 3;
  gctest::GcModelSpec global4;
  global4.mode = kpx::CoreMode::Global4;
  global4.cores = kTarsaCluster0;
  // Only tarsa cards start the executor.
  const Case cases[] = {{"Single, two layers", {}}, {"Single, three layers", threeLayers},
                        {"Global4, two layers", global4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gctest::LaunchedGcModel launched(c.spec, 2);
    ASSERT_TRUE(launched.model().runsByGC());
    ASSERT_EQ(Peer::activationManager(launched.model()).getSlotCount(), 2);
    const auto infer = [&launched](int t, std::vector<float>& result) {
      std::vector<NDArray<float>> outputs;
      const StatusCode status = launched.infer(gctest::LaunchedGcModel::request(static_cast<float>(t)), outputs);
      result.clear();
      if (status == StatusCode::OK && outputs.size() == 1)
        result.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
      return status;
    };
    std::vector<std::vector<float>> lone;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<float> result;
      ASSERT_EQ(infer(t, result), StatusCode::OK);
      const std::vector<NDArray<float>> inputs = gctest::LaunchedGcModel::request(static_cast<float>(t));
      std::vector<float> expected(inputs[0].data(), inputs[0].data() + inputs[0].size());
      for (float& v : expected) v += static_cast<float>(c.spec.layers) * gctest::kScale;
      ASSERT_EQ(result, expected);
      lone.push_back(result);
    }
    const Tally tally = runConcurrently(lone, infer);
    EXPECT_EQ(tally.wrong, 0) << tally.ok << " right";
    EXPECT_EQ(tally.failed, 0);
    EXPECT_TRUE(secondSlotUsed(launched.model(), launched.acc()));
    expectNoFaults(launched.acc());
  }
}

}  // namespace
}  // namespace slotchainstest
