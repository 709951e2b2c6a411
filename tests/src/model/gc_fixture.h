#pragma once

// What the global-core road's tests share: a tarsa model of NPU layers in a
// chain, each on a Single bundle of its own whose INITSTART program adds
// one to every NPU byte of its input and writes it where the next bundle
// reads (so the intermediate stays on the card), with the emulated card's
// executor and interface description attached, and a launched form of it
// on an emulated accelerator whose global cores run that executor.
//
// Each program reads its input and writes its output at its compiled
// address plus the RMEM words of its activation offsets, and writes a
// marker value into the RMEM word of a sequence length: a program patched
// for the request carries the request's values instead of the compiled
// ones, which the card's RMEM shows after the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/gc_executor.h"
#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "exec/core_address_table.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model_on_card.h"
#include "model_test_support.h"
#include "graph/tensor_utils.h"
#include "reposition/npu_buffer_size.h"

namespace gctest {

using namespace quenlark;
using namespace modeltest;
using Section = constant::platform::MemorySection;
using zktest::LogCapture;
using zktest::ScopedEnv;

inline constexpr float kScale = 0.5f;
// The RMEM words the programs use.
inline constexpr uint32_t kSeqWord = 40;
inline constexpr uint32_t kInWord = 41;
inline constexpr uint32_t kOutWord = 42;
// What a program writes into kSeqWord unless patched.
inline constexpr uint32_t kCompiledSeq = 0x5a5a;
inline constexpr kpx::Shape3 kShape{4, 4, 64};

// The hardware descriptions the fixtures place models on, by name.
inline const Platform& platformOf(const std::string& hardware) {
  static const Platform tarsa("tarsa-rb");
  static const Platform bellmir("bellmir-ra");
  return hardware == "bellmir-ra" ? bellmir : tarsa;
}

inline const Platform& tarsa() { return platformOf("tarsa-rb"); }

inline uint64_t addressOf(CoreId core, Section section, const std::string& hardware = "tarsa-rb") {
  return platformOf(hardware)
      .getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(section);
}

// The NPU bytes of one step of the bundle's input.
inline uint32_t npuBytes(const kpx::Bundle& bundle, const std::string& hardware) {
  StatusCode status = StatusCode::OK;
  const NPUOpDesc desc(bundle, platformOf(hardware), status);
  EXPECT_EQ(status, StatusCode::OK);
  int64_t elements = 0;
  EXPECT_TRUE(npuElementCount(desc.inputs[0], 1, 1, 1, elements));
  return static_cast<uint32_t>(elements);
}

// The program of one bundle on one core; without offsetWrites it writes no
// RMEM word of its activation offsets itself.
inline std::vector<uint8_t> addOneProgram(uint64_t from, uint64_t to, uint32_t bytes,
                                          const std::string& hardware = "tarsa-rb", size_t trailingFiller = 0,
                                          bool offsetWrites = true) {
  emu::isa::ProgramBuilder program(hardware);
  program.rmem(kSeqWord, kCompiledSeq);
  if (offsetWrites) program.rmem(kInWord, 0).rmem(kOutWord, 0);
  program.source(from)
      .addRmemToSource(kInWord)
      .target(to)
      .addRmemToTarget(kOutWord)
      .addOne(bytes)
      .marker();
  std::vector<uint64_t> words = program.close();
  words.insert(words.end(), trailingFiller, emu::isa::kFiller);
  return emu::isa::bytesOf(words);
}

struct GcModelSpec {
  zktest::Hardware hardware = zktest::kTarsaRB;
  // The core mode of every bundle and the cores it designates: Single runs
  // each layer on one local core; Global4 on one cluster's global core
  // (each global core with inputs, outputs and program of its own);
  // Global8 from Cluster0's global core, which alone holds them, as the
  // creation check demands.
  kpx::CoreMode mode = kpx::CoreMode::Single;
  std::vector<CoreId> cores{c00};
  // NPU layers in a chain, one bundle each.
  size_t layers = 2;
  // The executor record; none: the model file carries no executor.
  bool executor = true;
  std::vector<uint8_t> abi = emu::gc::executorAbiMessagePack();
  std::vector<uint8_t> executorImage = emu::gc::executorImage();
  bool supportBatchLLM = true;
  // What the bundles' inputs accept from the user.
  std::vector<kpx::DataType> inputTypes{kpx::DataType::Float32, kpx::DataType::Int8, kpx::DataType::Uint8};
  // Filler words after each program's closing word, as a compiler may pad.
  size_t trailingFiller = 0;
  // Each program writes the RMEM words of its activation offsets itself
  // (as the executor's road needs, to rewrite them for the request's slot).
  bool offsetWrites = true;
  // Each core's program instead of the add-one program, given where the
  // core reads, where it writes and the NPU bytes of one item.
  std::function<std::vector<uint8_t>(uint64_t from, uint64_t to, uint32_t bytes)> program{};
  // Extra RMEM ids of every bundle.
  std::vector<kpx::RmemId> extraRmemIds;
  // Edits the layer graph before it is written.
  std::function<void(zktest::LayerGraph&)> editGraph{};
  // A layer graph of its own instead of the chain; every tensor gets the
  // model's shape.
  std::optional<zktest::LayerGraph> graph{};
  std::vector<std::string> tensors{};
  // Edits each bundle (by index) before it is written, with the files its
  // payloads go to.
  std::function<void(size_t, kpx::Bundle&, zktest::ModelFiles&)> editBundle{};
};

// The interface description with one change, as the model file's payload.
inline std::vector<uint8_t> abiWith(const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json document = nlohmann::json::from_msgpack(emu::gc::executorAbiMessagePack());
  edit(document);
  return nlohmann::json::to_msgpack(document);
}

class GcModelFiles {
 public:
  // Writes the model described and returns its path.
  std::string write(const GcModelSpec& spec) {
    std::vector<kpx::Bundle> bundles;
    std::vector<std::vector<kpx::Target>> previousOutputs;
    const std::string hardware = spec.hardware.name;
    for (size_t b = 0; b < spec.layers; ++b) {
      zktest::BundleIo io;
      io.inputs = {kShape};
      io.outputs = {kShape};
      kpx::Bundle bundle = zktest::placedBundle(zktest::designate(spec.mode, spec.cores), io);
      std::vector<kpx::Input> inputs = bundle.getInputs();
      inputs[0].scales = {kScale};
      inputs[0].userDataTypes = spec.inputTypes;
      bundle.setInputs(inputs);
      std::vector<kpx::Output> outputs = bundle.getOutputs();
      outputs[0].scales = {kScale};
      outputs[0].npuDataType = kpx::DataType::Int8;
      for (kpx::Target& target : outputs[0].targets) target.address += zktest::kIoStride * b;
      bundle.setOutputs(outputs);
      placeInOwnMemory(bundle, hardware);
      if (!previousOutputs.empty()) {
        // The layer reads what the one before wrote, where it wrote it.
        inputs = bundle.getInputs();
        inputs[0].targets = previousOutputs.back();
        bundle.setInputs(inputs);
      }
      previousOutputs.push_back(bundle.getOutputs()[0].targets);

      std::vector<kpx::RmemId> ids = {{kpx::RmemType::SequenceLength, kSeqWord, 1.0f, 0.0f},
                                      {kpx::RmemType::InputActivationOffset, kInWord, 1.0f, 0.0f},
                                      {kpx::RmemType::OutputActivationOffset, kOutWord, 1.0f, 0.0f}};
      ids.insert(ids.end(), spec.extraRmemIds.begin(), spec.extraRmemIds.end());
      bundle.setRmemIds(ids);

      const uint32_t bytes = npuBytes(bundle, hardware);
      // A bellmir card places a fixed-address model's memory where it
      // likes, and the runtime moves the model so that its lowest address
      // (the first layer's input) lands at the start of that block, which
      // the emulated card puts at the start of its memory: the compiler's
      // programs address the block, not the addresses the model names.
      const uint64_t moved = hardware == zktest::kBellmirRA.name ? zktest::kInputBase : 0;
      std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
      for (const size_t c : programCoresOf(spec)) {
        const CoreId core = spec.cores[c];
        const uint64_t from = targetFor(bundle.getInputs()[0].targets, core).address - moved;
        const uint64_t to = targetFor(bundle.getOutputs()[0].targets, core).address - moved;
        kpx::Target target = zktest::makeTarget(bundle.getCores()[c], addressOf(core, Section::IMEM, hardware));
        target.absolute = true;
        std::vector<uint8_t> program = spec.program ? spec.program(from, to, bytes)
                                                    : addOneProgram(from, to, bytes, hardware, spec.trailingFiller,
                                                                    spec.offsetWrites);
        sections.push_back(payloadSection(kpx::SectionIdentifier::IMEM_INITSTART, program, {target}));
      }
      bundle.setSectionBinaries(sections);
      if (spec.editBundle) spec.editBundle(b, bundle, files_);
      bundles.push_back(std::move(bundle));
    }

    zktest::LayerGraph graph = spec.graph ? *spec.graph : zktest::npuChain(spec.layers);
    std::vector<std::string> names = spec.tensors;
    if (!spec.graph)
      for (size_t b = 0; b < spec.layers; ++b) names.push_back("in" + std::to_string(b));
    names.push_back("out");
    for (const std::string& name : names) graph.shape(name, {1, kShape[0], kShape[1], kShape[2]});
    if (spec.supportBatchLLM) graph.info("supportBatchLLM", true);
    if (spec.editGraph) spec.editGraph(graph);
    kpx::Model model = zktest::modelFor(spec.hardware, std::move(bundles), {graph.document()});
    if (spec.executor) {
      kpx::GcExecutor record;
      record.executor = spec.executorImage;
      record.executorSize = static_cast<uint32_t>(spec.executorImage.size());
      record.abi = spec.abi;
      record.abiSize = static_cast<uint32_t>(spec.abi.size());
      record.is_present = true;
      model.setGcExecutor(record);
    }
    return files_.write(model);
  }

  std::unique_ptr<ModelImpl> create(const GcModelSpec& spec, int slots = 1) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(write(spec), withSlots(configOf(spec), slots), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

  const std::string& directory() const { return files_.directory(); }

  static ModelConfig configOf(const GcModelSpec& spec) {
    switch (spec.mode) {
      case kpx::CoreMode::Global4: {
        std::vector<Cluster> clusters;
        for (const CoreId& core : spec.cores)
          if (std::find(clusters.begin(), clusters.end(), core.cluster) == clusters.end())
            clusters.push_back(core.cluster);
        return global4Config(clusters);
      }
      case kpx::CoreMode::Global8: return global8Config();
      default: return singleConfig(spec.cores);
    }
  }

 private:
  // Positions in spec.cores of the cores that get a program of each layer.
  static std::vector<size_t> programCoresOf(const GcModelSpec& spec) {
    std::vector<size_t> positions;
    for (size_t c = 0; c < spec.cores.size(); ++c) {
      const bool global = spec.cores[c].core == Core::GlobalCore;
      const bool wanted = spec.mode == kpx::CoreMode::Single    ? !global
                          : spec.mode == kpx::CoreMode::Global8 ? global && spec.cores[c].cluster == Cluster::Cluster0
                                                                : global;
      if (wanted) positions.push_back(c);
    }
    return positions;
  }

  // The core's own placement among the targets.
  static const kpx::Target& targetFor(const std::vector<kpx::Target>& targets, CoreId core) {
    for (const kpx::Target& target : targets)
      if (target.placementCluster() == static_cast<uint32_t>(core.cluster) &&
          target.placementCore() == static_cast<uint32_t>(core.core))
        return target;
    ADD_FAILURE() << "no placement on core 0x" << std::hex << packedCoreId(core);
    return targets.front();
  }

  // Inputs and outputs into each core's own device memory, as the compiler
  // places a fixed-address model.
  static void placeInOwnMemory(kpx::Bundle& bundle, const std::string& hardware) {
    const auto place = [&](std::vector<kpx::Target>& targets) {
      for (kpx::Target& target : targets) {
        target.address += addressOf({static_cast<Cluster>(target.placementCluster()),
                                     static_cast<Core>(target.placementCore())},
                                    Section::DDR, hardware);
        target.absolute = true;
      }
    };
    std::vector<kpx::Input> inputs = bundle.getInputs();
    for (kpx::Input& input : inputs) place(input.targets);
    bundle.setInputs(inputs);
    std::vector<kpx::Output> outputs = bundle.getOutputs();
    for (kpx::Output& output : outputs) place(output.targets);
    bundle.setOutputs(outputs);
    std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
    for (kpx::SectionBinary& section : sections) place(section.targets);
    bundle.setSectionBinaries(sections);
  }

  kpx::SectionBinary payloadSection(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                                    std::vector<kpx::Target> targets) {
    return files_.section(id, bytes, std::move(targets));
  }

  zktest::ModelFiles files_;
};

// The pool's buffers handed out and not given back.
inline size_t poolInUse(ModelImpl& model) {
  MemoryPool& pool = Peer::memoryPool(model);
  return pool.bufferCount() - pool.freeBufferCount();
}

// The request scheduled from the host, one layer after the other, as the
// walk of the layer graph runs it: each layer's output tensor is the next
// one's input.
inline std::vector<float> hostScheduled(ModelImpl& model, const NDArray<float>& input, size_t layers) {
  LaunchPlacement& placement = Peer::placement(model);
  SharedLockGuard use(placement.useMutex());
  kestrel::Tensor tensor(input.data(), std::vector<int64_t>(input.shape()), kestrel::kF32);
  for (size_t b = 0; b < layers; ++b) {
    const NPUOpDesc& desc = Peer::indexTables(model).operation(b);
    StatusCode status = StatusCode::OK;
    InferInfo info = desc.acquireInferInfo(std::vector<kestrel::Tensor>{tensor}, MemoryFormat::HWC, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    std::vector<kestrel::Tensor> outputs = createOutputTensors(desc, 1, info.outputSeqlensHwc, kestrel::kF32, false);
    const auto bundle = static_cast<int32_t>(b);
    status = Peer::requests(model).runNPUOp(placement, {tensor}, outputs, bundle, MemoryFormat::HWC, &info, RoadStep{},
                                            Peer::requests(model).nextRequestId());
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    tensor = outputs.front();
  }
  std::vector<float> values;
  EXPECT_EQ(tensorToVector(tensor, values), StatusCode::OK);
  return values;
}

// A model launched on an emulated tarsa card whose global cores run the
// card's executor and whose local cores run the programs they are given.
class LaunchedGcModel {
 public:
  explicit LaunchedGcModel(const GcModelSpec& spec = {}, int slots = 1, bool launch = true)
      : env_("ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", "1"), acc_(spec.hardware.name), executor_(acc_.card()) {
    for (const CoreId& core : kTarsaLocalCores)
      if (acc_.card().hasCore(core)) acc_.card().attachProgram(core, emu::programs::interpreter());
    if (model_.adopt(files_.create(spec, slots)) && launch) model_.launch(acc_);
  }

  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  emu::CardModel& card() { return acc_.card(); }
  emu::CardDriver& driver() { return acc_.cardDriver(); }
  emu::gc::Executor& executor() { return executor_; }
  GcModelFiles& files() { return files_; }

  // One float request of the model's input shape, values -20 to 20.
  static std::vector<NDArray<float>> request(float offset = 0) {
    StatusCode status = StatusCode::OK;
    NDArray<float> input({1, kShape[0], kShape[1], kShape[2]}, status);
    for (int64_t e = 0; e < input.size(); ++e)
      input[e] = static_cast<float>(static_cast<int>((e * 7) % 41) - 20) + offset;
    std::vector<NDArray<float>> inputs;
    inputs.push_back(std::move(input));
    return inputs;
  }

  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
    return model_->infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {});
  }

 private:
  ScopedEnv env_;
  GcModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  emu::gc::Executor executor_;
  ModelOnCard model_;
};

// What a run must leave as it found it: the card's blocks and claims, the
// host buffers the driver gave outside the pool, the pool's buffers in use.
// (The pool itself may grow: it keeps what it takes.)
struct Held {
  size_t blocks = 0;
  size_t claims = 0;
  int64_t hostBuffersBesidePool = 0;
  size_t buffersInUse = 0;

  static Held of(LaunchedGcModel& launched) {
    const emu::Ledger& ledger = launched.card().ledger();
    return {ledger.count(emu::LedgerKind::Block), ledger.count(emu::LedgerKind::Claim),
            static_cast<int64_t>(ledger.count(emu::LedgerKind::HostBuffer)) -
                static_cast<int64_t>(Peer::memoryPool(launched.model()).bufferCount()),
            poolInUse(launched.model())};
  }
  bool operator==(const Held&) const = default;
};

inline void PrintTo(const Held& h, std::ostream* out) {
  *out << "blocks " << h.blocks << ", claims " << h.claims << ", host buffers beside the pool "
       << h.hostBuffersBesidePool << ", pool buffers in use " << h.buffersInUse;
}

}  // namespace gctest
