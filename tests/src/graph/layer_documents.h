#pragma once

// Layer descriptor objects as model metadata holds them, for the tests of
// the layer descriptor and the model description.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace graphtest {

using nlohmann::json;

// A layer the NPU runs, of type DeepLearning, without a bundle index.
inline json npuLayer(const std::string& name, std::vector<std::string> inputs, std::vector<std::string> outputs) {
  return {{"layerName", name},     {"layerType", "DeepLearning"}, {"inputList", inputs},
          {"outputList", outputs}, {"isUnsupported", false},      {"removeActList", json::array()}};
}

// A layer the host runs; its one output tensor bears its name.
inline json hostLayer(const std::string& name, const std::string& type, std::vector<std::string> inputs,
                      std::vector<int64_t> srcShape = {1, 4}) {
  return {{"layerName", name},    {"layerType", type},       {"inputList", inputs}, {"outputList", {name}},
          {"isUnsupported", true}, {"srcShape", srcShape}, {"removeActList", json::array()}};
}

// The object with the attributes added or replaced.
inline json with(json base, const json& attributes) {
  base.update(attributes);
  return base;
}

}  // namespace graphtest
