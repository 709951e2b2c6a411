#pragma once

// Layer graphs of model variants as model metadata carries them: the
// model's inputs and outputs, its layers in order (NPU layers bound to
// bundles, host layers run on the tensor library) and the shape of every
// tensor they name.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kpx/metadatum.h"

namespace zktest {

class LayerGraph {
 public:
  LayerGraph& input(const std::string& name);
  LayerGraph& output(const std::string& name);
  // A layer of type DeepLearning on the bundle; without one, the NPU layers
  // take the bundles in order.
  LayerGraph& npu(const std::string& name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                  std::optional<int32_t> bundle = std::nullopt);
  // A host layer of the type; later layers find its result under its name.
  LayerGraph& host(const std::string& name, const std::string& type, std::vector<std::string> inputs);
  // The tensors the layer last added lets go of once it has run.
  LayerGraph& releasing(std::vector<std::string> names);
  // A shape other than the default [1, 4, 4, 16] for the tensor.
  LayerGraph& shape(const std::string& name, std::vector<int64_t> dims);
  // An entry of "info" besides the lists and the shapes.
  LayerGraph& info(const std::string& key, nlohmann::json value);
  // The layer last added, to alter what the other calls made of it.
  nlohmann::json& lastLayer();

  nlohmann::json document() const;
  kpx::Metadatum metadatum() const;

 private:
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::vector<nlohmann::json> layers_;
  std::map<std::string, std::vector<int64_t>> shapes_;
  nlohmann::json info_ = nlohmann::json::object();
};

// NPU layers on bundles 0 to count - 1 in a row: the model's input "in0"
// goes into the first, each writes the next one's input, the last writes
// the model's output "out".
LayerGraph npuChain(size_t count);

}  // namespace zktest
