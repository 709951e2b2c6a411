#pragma once

// What the inference tests share: a model of one bundle with one int8 input
// and one int8 output of the same geometry (input scale 0.5, output scale
// 0.25), the card program they run (each NPU byte k of an item becomes
// byte k + 1 + k % 5, so that a value carries where in the NPU layout it
// was), and the host-side reference of a whole request computed from the
// user's values and the descriptor's layout tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/acc_impl.h"
#include "device/task.h"
#include "device/task_completion.h"
#include "device/task_queue.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model/request/host_requests.h"
#include "model_test_support.h"
#include "reposition/buffer_tensor_conversion.h"
#include "reposition/npu_buffer_size.h"

namespace infertest {

using namespace quenlark;
using namespace modeltest;
using zktest::Hardware;

inline constexpr float kInputScale = 0.5f;
inline constexpr float kOutputScale = 0.25f;

// The card program's effect on byte k of an item's NPU buffer.
inline int8_t programOf(int8_t value, size_t k) { return static_cast<int8_t>(value + 1 + static_cast<int>(k % 5)); }

struct ModelSpec {
  Hardware hardware = zktest::kTarsaRB;
  kpx::CoreMode mode = kpx::CoreMode::Single;
  std::vector<CoreId> cores{c00};
  kpx::Shape3 shape{2, 3, 64};
  kpx::InferenceScenario scenario = kpx::InferenceScenario::Normal;
  kpx::DataType outputNpuType = kpx::DataType::Int8;
  // Number of inputs (each of the shape); one output.
  size_t inputs = 1;
  bool inputsInNpu = false;
  bool acceptUint8 = true;
  bool relocatable = false;
  // A KV cache designated over the first input's placement.
  bool kvCache = false;
  // Layer-graph documents, one per variant; none: the bundle alone.
  std::vector<nlohmann::json> documents;
};

// Where a bundle's buffers and programs lie. Every address is a device
// address (absolute): a fixed-address model puts everything of a core into
// the core's own device memory; a relocatable one puts its buffers in its
// relocation blocks, moved wherever the card places the blocks. A Multi
// bundle's cores keep their buffers side by side, in the memory of the
// cluster's global core or in the cluster's block.
inline void placeTargets(const Hardware& hardware, kpx::Bundle& bundle, bool relocatable) {
  const Platform platform(hardware.name);
  const bool multi = bundle.getCores().front().coreMode == kpx::CoreMode::Multi;
  const auto place = [&](std::vector<kpx::Target>& targets) {
    for (kpx::Target& target : targets) {
      if (!relocatable) {
        Platform::ClusterInfo cluster =
            platform.getClusterInfo(static_cast<Platform::Cluster>(target.placementCluster()));
        const auto core = multi ? Platform::Core::GlobalCore : static_cast<Platform::Core>(target.placementCore());
        target.address += cluster.getOrAddCoreInfo(core).getAddress(constant::platform::MemorySection::DDR);
      }
      if (multi && target.placementCore() != static_cast<uint32_t>(Core::GlobalCore))
        target.address += 0x4000 * (target.placementCore() - 1);
      target.absolute = true;
    }
  };
  std::vector<kpx::Input> inputs = bundle.getInputs();
  for (kpx::Input& input : inputs) place(input.targets);
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  for (kpx::Output& output : outputs) place(output.targets);
  bundle.setOutputs(outputs);
  // A relocatable model's program stays where its block says.
  if (relocatable) return;
  std::vector<kpx::SectionBinary> sections = bundle.getSectionBinaries();
  for (kpx::SectionBinary& section : sections) place(section.targets);
  bundle.setSectionBinaries(sections);
}

inline kpx::Bundle inferBundle(const ModelSpec& spec) {
  zktest::BundleIo io;
  io.inputs.assign(spec.inputs, spec.shape);
  io.outputs = {spec.shape};
  kpx::Bundle bundle = placedBundle(designate(spec.mode, spec.cores), io);
  bundle.setInferenceScenario(spec.scenario);
  std::vector<kpx::Input> inputs = bundle.getInputs();
  for (kpx::Input& input : inputs) {
    input.scales = {kInputScale};
    input.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8};
    if (spec.acceptUint8) input.userDataTypes.push_back(kpx::DataType::Uint8);
    if (spec.inputsInNpu) input.ioType = kpx::IOType::InNPU;
  }
  bundle.setInputs(inputs);
  std::vector<kpx::Output> outputs = bundle.getOutputs();
  outputs[0].scales = {kOutputScale};
  outputs[0].npuDataType = spec.outputNpuType;
  bundle.setOutputs(outputs);
  placeTargets(spec.hardware, bundle, spec.relocatable);
  if (spec.kvCache) {
    kpx::CacheDesignation cache;
    cache.name = "kv";
    cache.size = 0x100;
    cache.type = kpx::CacheType::Batch;
    cache.batches = {{0, bundle.getInputs()[0].targets}};
    bundle.setCacheDesignations({cache});
  }
  if (spec.relocatable) zktest::addRelocation(bundle, spec.mode, zktest::mainProgramsFor(spec.mode));
  return bundle;
}

inline ModelConfig configFor(const ModelSpec& spec) {
  if (spec.mode == kpx::CoreMode::Multi) {
    std::vector<Cluster> clusters;
    for (const CoreId& core : spec.cores)
      if (core.core == Core::GlobalCore) clusters.push_back(core.cluster);
    return multiConfig(clusters);
  }
  return singleConfig(spec.cores);
}

// Writes the spec's model and creates it; null (test failed) when it can't.
inline std::unique_ptr<ModelImpl> createInferModel(zktest::ModelFiles& files, const ModelSpec& spec) {
  const std::string path = files.write(modelFor(spec.hardware, {inferBundle(spec)}, spec.documents));
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(path, configFor(spec), status);
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  return model;
}

// The user's element types of one request and the container they come in.
enum class Users : uint8_t { Float, Int8, Int8ToFloat, Uint8 };
inline const char* toString(Users users) {
  switch (users) {
    case Users::Float: return "Float";
    case Users::Int8: return "Int8";
    case Users::Int8ToFloat: return "Int8ToFloat";
    case Users::Uint8: return "Uint8";
  }
  return "?";
}

// The values of a request, as float for every element type (they are all
// exact in float).
struct Request {
  std::vector<std::vector<int64_t>> shapes;  // one per input, as the user hands it
  std::vector<std::vector<float>> values;    // one per input, in the user's layout
};

// A batch of items of the model's shape in the format, values chosen for
// the element type so that nothing saturates.
inline Request makeRequest(const ModelSpec& spec, Users users, MemoryFormat format, int64_t batch,
                           bool batchDimension) {
  Request request;
  const auto [h, w, c] = spec.shape;
  std::vector<int64_t> shape = format == MemoryFormat::HWC ? std::vector<int64_t>{h, w, c}
                                                           : std::vector<int64_t>{c, h, w};
  if (batchDimension) shape.insert(shape.begin(), batch);
  const size_t count = static_cast<size_t>(batch) * h * w * c;
  for (size_t i = 0; i < spec.inputs; ++i) {
    request.shapes.push_back(shape);
    std::vector<float> values(count);
    for (size_t e = 0; e < count; ++e) {
      const int v = static_cast<int>((e * 7 + i * 13) % 41) - 20;  // -20 .. 20
      switch (users) {
        case Users::Float: values[e] = static_cast<float>(v); break;
        case Users::Int8:
        case Users::Int8ToFloat: values[e] = static_cast<float>(v * 4); break;
        case Users::Uint8: values[e] = static_cast<float>(128 + v * 4); break;
      }
    }
    request.values.push_back(std::move(values));
  }
  return request;
}

// What the model must give for the request: output element e of an item
// comes from the NPU position p of user element e (both tables agree, the
// input and the output having one geometry), quantised as the user's type
// says, changed by the card program and taken back to the user's type.
inline std::vector<float> expectedOutput(const NPUOpDesc& desc, const Request& request, Users users,
                                         MemoryFormat format) {
  const std::vector<int32_t>& positions =
      format == MemoryFormat::HWC ? desc.inputs[0].hwcIndices : desc.inputs[0].chwIndices;
  const std::vector<float>& in = request.values[0];
  std::vector<float> out(in.size());
  for (size_t e = 0; e < in.size(); ++e) {
    const size_t p = static_cast<size_t>(positions[e % positions.size()]);
    int q = 0;
    switch (users) {
      case Users::Float: q = static_cast<int>(in[e] / kInputScale); break;
      case Users::Int8:
      case Users::Int8ToFloat: q = static_cast<int>(in[e]); break;
      case Users::Uint8: q = static_cast<int>(in[e]) - 128; break;
    }
    const int8_t npu = programOf(static_cast<int8_t>(q), p);
    out[e] = users == Users::Int8 ? static_cast<float>(npu) : static_cast<float>(npu) * kOutputScale;
  }
  return out;
}

template <typename T>
std::vector<T> as(const std::vector<float>& values) {
  return std::vector<T>(values.begin(), values.end());
}

template <typename T>
std::vector<float> asFloat(const T* data, size_t count) {
  return std::vector<float>(data, data + count);
}

// The outcome of one request through one body of ModelImpl::infer.
struct Outcome {
  StatusCode status = StatusCode::InternalError;
  std::vector<std::vector<int64_t>> shapes;  // of the output arrays (array forms)
  std::vector<std::vector<float>> values;
};

template <typename In, typename Out>
Outcome runArrays(ModelImpl& model, const Request& request, MemoryFormat format) {
  std::vector<std::vector<In>> storage;
  std::vector<NDArray<In>> inputs;
  for (size_t i = 0; i < request.values.size(); ++i) {
    storage.push_back(as<In>(request.values[i]));
    inputs.emplace_back(storage.back().data(), request.shapes[i]);
  }
  std::vector<NDArray<Out>> outputs;
  Outcome outcome;
  outcome.status = model.infer<In, Out>(inputs, outputs, format, 0, {});
  for (const NDArray<Out>& output : outputs) {
    outcome.shapes.push_back(output.shape());
    outcome.values.push_back(asFloat(output.data(), static_cast<size_t>(output.size())));
  }
  return outcome;
}

template <typename In, typename Out>
Outcome runPointers(ModelImpl& model, const Request& request, MemoryFormat format) {
  std::vector<std::vector<In>> storage;
  std::vector<In*> inputs;
  for (const std::vector<float>& values : request.values) storage.push_back(as<In>(values));
  for (std::vector<In>& values : storage) inputs.push_back(values.data());
  std::vector<std::vector<Out>> outputs;
  Outcome outcome;
  outcome.status = model.infer<In, Out>(inputs, outputs, request.shapes, format, 0, {});
  for (const std::vector<Out>& output : outputs) outcome.values.push_back(asFloat(output.data(), output.size()));
  return outcome;
}

inline Outcome runRequest(ModelImpl& model, const Request& request, Users users, MemoryFormat format,
                          bool pointers) {
  switch (users) {
    case Users::Float:
      return pointers ? runPointers<float, float>(model, request, format)
                      : runArrays<float, float>(model, request, format);
    case Users::Int8:
      return pointers ? runPointers<int8_t, int8_t>(model, request, format)
                      : runArrays<int8_t, int8_t>(model, request, format);
    case Users::Int8ToFloat:
      return pointers ? runPointers<int8_t, float>(model, request, format)
                      : runArrays<int8_t, float>(model, request, format);
    case Users::Uint8:
      return pointers ? runPointers<uint8_t, float>(model, request, format)
                      : runArrays<uint8_t, float>(model, request, format);
  }
  return {};
}

// A stand-in for the scheduler and the card: a thread that takes the
// model's Tasks from a queue of its own and settles them as `behaviour`
// says, running the card program on the NPU-layout buffers.
class FakeCard {
  // Plain heap memory for the model's pool.
  class HeapAllocator final : public HostAllocator {
   public:
    StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
      *buffer = std::malloc(size);
      return *buffer == nullptr ? StatusCode::BadAlloc : StatusCode::OK;
    }
    StatusCode freeHostMemory(void* buffer) override {
      std::free(buffer);
      return StatusCode::OK;
    }
  };

 public:
  enum class Behaviour : uint8_t { Run, Fail, Break };

  FakeCard(ModelImpl& model, AcceleratorImpl& acc) : model_(model) {
    Peer::accelerator(model) = &acc;
    Peer::memoryPool(model).reset(&allocator_);
    Peer::taskQueue(model) = &queue_;
    Peer::indexTables(model).buildAll();  // as a launch does
    Peer::launched(model) = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCard() {
    queue_.close();
    thread_.join();
    Peer::launched(model_) = false;
    Peer::taskQueue(model_) = nullptr;
    Peer::memoryPool(model_).reset(nullptr);
    Peer::accelerator(model_) = nullptr;
  }
  FakeCard(const FakeCard&) = delete;
  FakeCard& operator=(const FakeCard&) = delete;

  void setBehaviour(Behaviour behaviour) { behaviour_.store(behaviour); }
  // The queue refuses what comes next.
  void close() { queue_.close(); }
  size_t tasksTaken() const { return taken_.load(); }

 private:
  void serve() {
    Task task;
    while (queue_.pop(task) == StatusCode::OK) {
      ++taken_;
      switch (behaviour_.load()) {
        case Behaviour::Run: run(task); break;
        case Behaviour::Fail: failTask(task); break;
        case Behaviour::Break:
          // Destroyed without a value: the poster's future breaks. The
          // outputs fail so that nobody waits on them.
          completeBufferStatuses(task.outputBuffers, false);
          break;
      }
      task = Task{};
    }
  }

  void run(Task& task) {
    if (task.inferInfo != nullptr && task.inferInfo->mappedMemory) {
      runMapped(task);
      return;
    }
    for (const auto& list : task.inputBuffers)
      for (const TrackedBuffer& buffer : list)
        if (buffer.status && buffer.status->wait() != BufferStatus::kDone) {
          failTask(task);
          return;
        }
    const size_t items = task.outputBuffers[0].size();
    for (size_t j = 0; j < items; ++j) {
      const Buffer& in = task.inputBuffers[0][j].buffer;
      const Buffer& out = task.outputBuffers[0][j].buffer;
      if (in.data == nullptr || out.data == nullptr) continue;
      const size_t count = std::min(in.size, out.size);
      for (size_t k = 0; k < count; ++k) out.data[k] = programOf(in.data[k], k);
    }
    completeBufferStatuses(task.outputBuffers, true);
    task.completion.set_value(true);
  }

  // What the card's side does with buffers that are the user's own slices:
  // each item converted into an NPU buffer of its own, the program run,
  // and the result converted straight into the user's output slice.
  void runMapped(Task& task) {
    const NPUOpDesc& desc = Peer::indexTables(model_).operation(static_cast<size_t>(task.bundleIndex));
    const InferInfo& info = *task.inferInfo;
    int64_t elements = 0;
    if (!npuElementCount(desc.inputs[0], 1, 1, 1, elements)) {
      failTask(task);
      return;
    }
    std::vector<int8_t> npu(static_cast<size_t>(elements));
    for (size_t j = 0; j < task.inputBuffers[0].size(); ++j) {
      if (tensorToBuffer(npu.data(), task.inputBuffers[0][j].buffer.data, desc.inputs[0], info.format,
                         info.inputSeqlensHwc[0], info.inputDataType) != StatusCode::OK) {
        failTask(task);
        return;
      }
      for (size_t k = 0; k < npu.size(); ++k) npu[k] = programOf(npu[k], k);
      if (bufferToTensor(task.outputBuffers[0][j].buffer.data, npu.data(), desc.outputs[0], info.format,
                         info.outputSeqlensHwc[0], info.outputDataType) != StatusCode::OK) {
        failTask(task);
        return;
      }
    }
    task.completion.set_value(true);
  }

  HeapAllocator allocator_;
  ModelImpl& model_;
  TaskQueue<Task> queue_;
  std::atomic<FakeCard::Behaviour> behaviour_{Behaviour::Run};
  std::atomic<size_t> taken_{0};
  std::thread thread_;
};

}  // namespace infertest
