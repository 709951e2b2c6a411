// The walk of one request through a variant's layer graph, NPU layers and
// host layers in layer order.

#include "model/graph_walk/layer_graph_walk.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "graph/tensor_utils.h"
#include "model/graph_walk/layer_graph_tensors.h"
#include "model/request/data_type_check.h"

namespace quenlark {

namespace {

constexpr const char* kDumpVariable = "ZKRUNTIME_DEV_DUMP_LAYER_BIN";

// "layer/" and the tensor's name, every "/" of it a "_": the dump stays in
// that directory whatever the model file names its tensors.
std::string dumpPath(const std::string& name) {
  std::string file = name;
  std::replace(file.begin(), file.end(), '/', '_');
  return "layer/" + file;
}

// A dump that cannot be written is logged by saveTensor and never fails
// the request.
void dump(const kestrel::Tensor& tensor, const std::string& name) {
  std::string path = dumpPath(name);
  static_cast<void>(saveTensor(tensor, path));
}

// A request that stops before its last bundle never lets the scheduler see
// the end of it; the slot its bundles share would stay taken for good.
class RequestEnd {
 public:
  RequestEnd(AcceleratedModel& model, AcceleratorImpl* accelerator, uint64_t requestId)
      : model_(model), accelerator_(accelerator), requestId_(requestId) {}
  ~RequestEnd() {
    if (!finished_ && accelerator_ != nullptr) accelerator_->endRequest(&model_, requestId_);
  }
  RequestEnd(const RequestEnd&) = delete;
  RequestEnd& operator=(const RequestEnd&) = delete;

  void finished() { finished_ = true; }

 private:
  AcceleratedModel& model_;
  AcceleratorImpl* accelerator_;
  uint64_t requestId_;
  bool finished_ = false;
};

}  // namespace

std::vector<kestrel::Tensor> LayerGraphWalk::run(LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                                                 int32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                                 int32_t variantIdx, uint64_t requestId, StatusCode& sc) const {
  const ModelDescription& model = description_;
  if (runsByGC(placement)) return gcExecutor_.runModelByGC(placement, inputs, batchParams, variantIdx, sc);

  if (variantIdx < 0 || static_cast<size_t>(variantIdx) >= model.modelDescs().size()) {
    SPDLOG_ERROR("Model variant {} is not one of the model's {}.", variantIdx, model.modelDescs().size());
    sc = StatusCode::Model_InvalidVariantIdx;
    return {};
  }
  const ModelDesc& variant = model.modelDescs()[static_cast<size_t>(variantIdx)];
  // The bundles its NPU layers run, in order: the scheduler keeps the
  // request's core and slot along this road, and places each step by the
  // hand-overs of the steps before it.
  const std::vector<int32_t>& road = model.requestRoads().at(static_cast<size_t>(variantIdx)).bundles;
  const bool batchLLM = variant.getSupportBatchLLM();
  const std::span<const NPUOpDesc> npuOpDescs = tables_.operations();

  // Given back on every way out but the one that ends after the last layer;
  // given back there too it would only find nothing left to return.
  RequestEnd end(model_, placement.getAccelerator(), requestId);
  TensorMap map;
  if ((sc = assignTensorsByName(map, variant.getModelInputList(), inputs)) != StatusCode::OK) return {};

  size_t step = 0;
  for (const OpDesc& op : variant.getOpDescs()) {
    const std::vector<kestrel::Tensor> opInputs = gatherTensorsByName(map, op.inputList);
    if (!op.isUnsupported) {
      // Creation made the road of these layers' bundles, each checked
      // against the model's.
      const int32_t bundle = step < road.size() ? road[step] : -1;
      if (bundle < 0 || static_cast<size_t>(bundle) >= npuOpDescs.size() || opInputs.empty()) {
        SPDLOG_ERROR("Layer {} runs on bundle {} with {} inputs; the model has {} bundles.", op.layerName, bundle,
                     opInputs.size(), npuOpDescs.size());
        sc = StatusCode::Model_BrokenKPX;
        return {};
      }
      const NPUOpDesc& desc = npuOpDescs[static_cast<size_t>(bundle)];
      if (desc.inputs.empty()) {
        SPDLOG_ERROR("Bundle {} of layer {} has no input.", bundle, op.layerName);
        sc = StatusCode::Model_BrokenKPX;
        return {};
      }
      const MemoryFormat format =
          guessMemoryFormat(opInputs[0], desc.inputs[0], desc.inputNames.empty() ? op.inputList[0] : desc.inputNames[0],
                            sc);
      if (sc != StatusCode::OK) return {};
      InferInfo info = batchLLM ? desc.acquireInferInfo(opInputs, format, batchParams, sc)
                                : desc.acquireInferInfo(opInputs, format, cacheSize, sc);
      if (sc != StatusCode::OK) return {};
      const int64_t batch = opInputs[0].size(0);
      if (batch < 1 || batch > INT32_MAX) {
        SPDLOG_ERROR("Layer {} takes a batch of {}.", op.layerName, batch);
        sc = StatusCode::Model_ShapeMismatched;
        return {};
      }
      // Before the outputs are made: a buffer that takes no user data may
      // declare a user shape of any size.
      if ((sc = checkUserData(desc, opInputs)) != StatusCode::OK) return {};
      std::vector<kestrel::Tensor> opOutputs =
          createOutputTensors(desc, static_cast<int>(batch), info.outputSeqlensHwc, kestrel::kF32, false);
      if (opOutputs.size() != desc.outputs.size() ||
          std::any_of(opOutputs.begin(), opOutputs.end(), [](const kestrel::Tensor& t) { return !t.defined(); })) {
        SPDLOG_ERROR("No output tensors for layer {} on bundle {}.", op.layerName, bundle);
        sc = StatusCode::BadAlloc;
        return {};
      }
      const RoadStep onRoad{variantIdx, static_cast<int32_t>(step), static_cast<int32_t>(road.size()) - 1};
      ++step;
      sc = requests_.runNPUOp(placement, opInputs, opOutputs, bundle, format, &info, onRoad, requestId);
      if (sc != StatusCode::OK) return {};
      if ((sc = assignTensorsByName(map, op.outputList, opOutputs)) != StatusCode::OK) return {};
      if (getEnvBool(kDumpVariable)) {
        for (size_t i = 0; i < op.outputList.size(); ++i) {
          std::string name = op.outputList[i];
          std::replace(name.begin(), name.end(), '/', '_');
          SPDLOG_ERROR("saving {}...", name);
          dump(opOutputs[i], op.outputList[i]);
        }
      }
    } else {
      kestrel::Tensor result = op.runCPU(opInputs, sc);
      if (sc != StatusCode::OK) return {};
      // The tensor library logs an operation it refuses and gives the
      // undefined tensor: the layer has failed, whatever its status said.
      if (!result.defined()) {
        SPDLOG_ERROR("Layer {} of type {} gave no result.", op.layerName, op.layerType);
        sc = StatusCode::Model_PredictError;
        return {};
      }
      map.insert_or_assign(op.layerName, result);
      if (getEnvBool(kDumpVariable)) dump(result, op.layerName);
    }
    for (const std::string& name : op.removeActList) map.erase(name);
  }

  std::vector<kestrel::Tensor> outputs = gatherTensorsByName(map, variant.getModelOutputList());
  for (kestrel::Tensor& output : outputs) {
    output = output.to(kestrel::kF32);
    if (!output.defined()) {
      sc = StatusCode::BadAlloc;
      return {};
    }
  }
  end.finished();
  sc = StatusCode::OK;
  return outputs;
}

}  // namespace quenlark
