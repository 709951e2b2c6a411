#pragma once

// The layer graph of one model variant, read from the metadata document in
// the model file: the model's inputs and outputs with their shapes, and its
// layers in execution order. Layers that run on the NPU are bound to a
// bundle, whose NPU operation description learns the layer's tensors.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/layer_list.h"
#include "graph/op_desc.h"
#include "quenlark/status_code.h"
#include "reposition/memory_format.h"

namespace quenlark {

class NPUOpDesc;

class ModelDesc {
 public:
  // The shapes of the tensors, by name, as the document gives them.
  using Shapes = std::map<std::string, std::vector<int64_t>>;
  // What the layer walk needs to know of the bundle that runs an NPU layer.
  struct BundleIo {
    size_t inputs = 0;
    size_t outputs = 0;
  };
  // What an NPU layer tells the bundle that runs it.
  struct BundleBinding {
    size_t bundleIndex = 0;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::vector<int64_t>> outputSrcShapes;
  };

  // Reads the description from the size bytes at offset of the file at
  // path, or, without a path, makes the description of a model that is its
  // only bundle. Tells the descriptor of each NPU layer's bundle the layer's
  // tensor names and output shapes. Called once, on a new object; the
  // caller discards the object unless the result is OK.
  StatusCode init(const std::optional<std::string>& path, std::vector<NPUOpDesc>& npuOpDescs, uint64_t offset,
                  uint64_t size);

  // The half of init that needs no bundle descriptors: walks a decoded
  // document against the input and output counts of the model's bundles,
  // one entry per bundle, and gives back, by bundle, what the last NPU
  // layer of the order that runs each bundle tells it (among the layers
  // read, when the walk fails). Model_BrokenKPX, logged, for a document that
  // lacks what it must hold (a key, a tensor's shape, a layer's descriptor),
  // holds a value of the wrong kind, names a bundle the model does not have
  // or gives a layer other tensor counts than its bundle has.
  StatusCode initFromDocument(const nlohmann::json& document, const std::vector<BundleIo>& bundles,
                              std::vector<BundleBinding>& bindings);

  // Whether the shapes of a request's inputs, one per model input as the
  // caller gives them ([H, W, C] or [N, H, W, C] in HWC; [C, H, W] or
  // [N, C, H, W] in CHW), fit the model's input shapes: a positive model
  // dimension takes only itself, a negative one -k any whole multiple of k.
  bool doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) const;

  const std::string& getPath() const { return path_; }
  const std::vector<std::string>& getModelInputList() const { return modelInputList_; }
  const std::vector<std::string>& getModelOutputList() const { return modelOutputList_; }
  // Per model input, its shape without a leading batch dimension when the
  // shape has four; normally [H, W, C]. A negative dimension -k takes any
  // whole multiple of k.
  const std::vector<std::vector<int64_t>>& getInputShapes() const { return inputShapes_; }
  const std::vector<std::vector<int64_t>>& getSrcShapes() const { return srcShapes_; }
  // Per model output, its shape without a leading dimension of 1.
  const std::vector<std::vector<int64_t>>& getOutputShapes() const { return outputShapes_; }
  // The layers in execution order, without those of type "input".
  const LayerList& getOpDescs() const { return opDescs_; }
  // The first and last layer the NPU runs; valid after a successful init.
  const OpDesc& getFirstSupportedOpDesc() const { return opDescs_[firstSupported_]; }
  const OpDesc& getLastSupportedOpDesc() const { return opDescs_[lastSupported_]; }
  // The graph is one NPU layer: the model runs as one NPU operation.
  bool isNpuOnly() const { return npuOnly_; }
  bool getSupportBatchLLM() const { return supportBatchLLM_; }

 private:
  // Leaves the file's shapes and, per bundle, the key of the last NPU
  // layer that runs it among those read, also when it fails.
  StatusCode walkLayers(const nlohmann::json& document, const std::vector<BundleIo>& bundles, Shapes& shapes,
                        std::vector<size_t>& told);

  std::string path_;
  std::vector<std::string> modelInputList_;
  std::vector<std::string> modelOutputList_;
  std::vector<std::vector<int64_t>> inputShapes_;
  std::vector<std::vector<int64_t>> srcShapes_;
  std::vector<std::vector<int64_t>> outputShapes_;
  LayerList opDescs_;
  // Positions in opDescs_, which stay valid when the description is copied.
  size_t firstSupported_ = 0;
  size_t lastSupported_ = 0;
  bool npuOnly_ = false;
  bool supportBatchLLM_ = false;
};

}  // namespace quenlark
