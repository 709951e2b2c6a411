/*
 * Gathers a model's tensors and layers through chained calls, then renders them as one JSON
 * document, which metadatum() packs. Calls append, so their order becomes the order of the lists
 * and of the layer order. document() works on copies and leaves the graph as it was, so it can be
 * called again after further changes.
 */
#include "layer_graph.h"

#include "kpx_model_builder.h"

namespace zktest {

using nlohmann::json;

LayerGraph& LayerGraph::input(const std::string& name) {
  inputs_.push_back(name);
  return *this;
}

LayerGraph& LayerGraph::output(const std::string& name) {
  outputs_.push_back(name);
  return *this;
}

LayerGraph& LayerGraph::npu(const std::string& name, std::vector<std::string> inputs,
                            std::vector<std::string> outputs, std::optional<int32_t> bundle) {
  json layer = {{"layerName", name},     {"layerType", "DeepLearning"}, {"inputList", inputs},
                {"outputList", outputs}, {"isUnsupported", false},      {"removeActList", json::array()}};
  // Without a bundle the key is absent rather than null.
  if (bundle) layer["bundleIndex"] = *bundle;
  layers_.push_back(std::move(layer));
  return *this;
}

LayerGraph& LayerGraph::host(const std::string& name, const std::string& type, std::vector<std::string> inputs) {
  // The layer's one output carries the layer's own name, and srcShape is fixed whatever shape()
  // was told.
  layers_.push_back({{"layerName", name},
                     {"layerType", type},
                     {"inputList", inputs},
                     {"outputList", {name}},
                     {"isUnsupported", true},
                     {"srcShape", {1, 4, 4, 16}},
                     {"removeActList", json::array()}});
  return *this;
}

LayerGraph& LayerGraph::releasing(std::vector<std::string> names) {
  // Replaces the list, so a second call drops the names of the first; a layer must have been added
  // before.
  lastLayer()["removeActList"] = names;
  return *this;
}

LayerGraph& LayerGraph::shape(const std::string& name, std::vector<int64_t> dims) {
  shapes_[name] = std::move(dims);
  return *this;
}

LayerGraph& LayerGraph::info(const std::string& key, json value) {
  info_[key] = std::move(value);
  return *this;
}

json& LayerGraph::lastLayer() { return layers_.back(); }

json LayerGraph::document() const {
  json document = json::object();
  json order = json::array();
  // Every tensor the description looks a shape up for.
  std::map<std::string, std::vector<int64_t>> shapes = shapes_;
  const auto shaped = [&shapes](const std::string& name) {
    // try_emplace keeps a shape set through shape() and fills in the default only for names
    // without one.
    shapes.try_emplace(name, std::vector<int64_t>{1, 4, 4, 16});
  };
  for (const std::string& name : inputs_) shaped(name);
  for (const std::string& name : outputs_) shaped(name);
  for (const json& layer : layers_) {
    const std::string name = layer.at("layerName").get<std::string>();
    // Layers are keyed by name beside "info", so names must be distinct and none may be "info".
    document[name] = layer;
    order.push_back(name);
    if (!layer.at("isUnsupported").get<bool>())
      for (const json& output : layer.at("outputList")) shaped(output.get<std::string>());
  }
  json info = info_;
  // Written after the copy of info_, so these four keys win over the same keys given through
  // info().
  info["modelInputList"] = inputs_;
  info["modelOutputList"] = outputs_;
  info["layerOrder"] = order;
  info["srcShapeMap"] = shapes;
  document["info"] = info;
  return document;
}

kpx::Metadatum LayerGraph::metadatum() const { return makeMetadatum(document()); }

LayerGraph npuChain(size_t count) {
  LayerGraph graph;
  graph.input("in0").output("out");
  for (size_t b = 0; b < count; ++b) {
    // With a count of 3: in0 to in1, in1 to in2, in2 to out. A count of 0 gives a graph with no
    // layers.
    const std::string next = b + 1 < count ? "in" + std::to_string(b + 1) : "out";
    graph.npu("layer" + std::to_string(b), {"in" + std::to_string(b)}, {next});
  }
  return graph;
}

}  // namespace zktest
