/*
 * Builds models of a single bundle whose layer order is made apart from the layers, so that one
 * layer can be named many times, where LayerGraph would name it once. Each builder describes its
 * layers in a graph, fills an order array with their names, and gives both to withOrder along with
 * a bundle from hostFedBundle. The bundle's input and output counts have to match the names its
 * NPU layers list.
 */
#include "layer_order_files.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "entangled_files.h"
#include "kpx_model_builder.h"
#include "layer_graph.h"

namespace zktest {

namespace {

using quenlark::CoreId;

const CoreId c00{quenlark::Cluster::Cluster0, quenlark::Core::Core0};
constexpr uint64_t kTensorBytes = 256;
// 1 x 4 x 64 int8 values make the 256 of kTensorBytes; kDims is the same shape with a leading 1,
// so the three change together.
const kpx::Shape3 kShape{1, 4, 64};
const std::vector<int64_t> kDims{1, 1, 4, 64};

kpx::CoreConfig core() { return makeCore(static_cast<uint32_t>(c00.cluster), static_cast<uint32_t>(c00.core)); }

kpx::Target at(uint64_t offset) {
  kpx::Target target = makeTarget(core(), entangledAddress(c00, offset));
  // entangledAddress has already added the start of the core's device memory, so the address is
  // complete as it stands.
  target.absolute = true;
  return target;
}

// A Single bundle on c00 of `inputs` host-fed inputs, side by side from
// kEntangledHostInput, and `outputs` outputs side by side, read back by
// the host.
kpx::Bundle hostFedBundle(size_t inputs, size_t outputs = 1) {
  kpx::Bundle bundle = makeBundle({core()});
  bundle.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x1000, {at(kEntangledPrograms)})});
  std::vector<kpx::Input> read;
  read.reserve(inputs);
  // Input 2 lies at offset 0x10200. From 0x10000 up to the programs at 0x100000 there is room for
  // 3840 inputs.
  for (size_t i = 0; i < inputs; ++i) read.push_back(makeInput(kShape, kShape, kShape, {at(kEntangledHostInput + i * kTensorBytes)}));
  bundle.setInputs(std::move(read));
  std::vector<kpx::Output> written;
  written.reserve(outputs);
  // Outputs are packed kTensorBytes apart, not kSpanStride, so no gap lies between them.
  for (size_t o = 0; o < outputs; ++o) written.push_back(makeOutput(kShape, kShape, kShape, {at(kEntangledSpans + o * kTensorBytes)}));
  bundle.setOutputs(std::move(written));
  return bundle;
}

// The model of one bundle and the layer graph, its layer order replaced.
kpx::Model withOrder(kpx::Bundle bundle, const LayerGraph& graph, nlohmann::json order) {
  std::vector<kpx::Bundle> bundles;
  bundles.push_back(std::move(bundle));
  kpx::Model model = makeModel(std::move(bundles), kpx::HardwareVersion::TarsaRB);
  nlohmann::json document = graph.document();
  // Only the order is swapped; the layers, the shapes and the rest of "info" stay as the graph
  // rendered them.
  document["info"]["layerOrder"] = std::move(order);
  model.setMetadata({makeMetadatum(document)});
  return model;
}

}  // namespace

kpx::Model alternatingLayersModel(size_t entries, size_t inputs, size_t layers) {
  LayerGraph graph;
  graph.input("in").output("out").shape("in", kDims).shape("out", kDims);
  // Bundle 0 is named outright: left out, the layers would take bundles in order, and there is
  // only one.
  for (size_t l = 0; l < layers; ++l)
    graph.npu("a" + std::to_string(l), std::vector<std::string>(inputs, "in"), {"out"}, 0);
  nlohmann::json order = nlohmann::json::array();
  // With 5 entries over 3 layers: a0, a1, a2, a0, a1. `layers` must not be 0 when there are
  // entries, as it is the divisor.
  for (size_t k = 0; k < entries; ++k) order.push_back("a" + std::to_string(k % layers));
  return withOrder(hostFedBundle(inputs), graph, std::move(order));
}

kpx::Model repeatedHostLayerModel(size_t entries, size_t inputs) {
  LayerGraph graph;
  // "h" is given no shape, so as a model output it gets the default [1, 4, 4, 16], which also
  // holds 256 values.
  graph.input("in").output("h").shape("in", kDims).shape("x", kDims);
  graph.npu("n", {"in"}, {"x"}, 0);
  graph.host("h", "Adding", std::vector<std::string>(inputs, "x"));
  nlohmann::json order = nlohmann::json::array({"n"});
  // "n" runs once, and no layer releases "x", so each "h" reads the same tensor.
  for (size_t k = 0; k < entries; ++k) order.push_back("h");
  return withOrder(hostFedBundle(1), graph, std::move(order));
}

kpx::Model flippingOutputsModel(size_t entries, size_t outputs) {
  LayerGraph graph;
  graph.input("in").output("r").shape("in", kDims);
  std::vector<std::string> names;
  for (size_t o = 0; o < outputs; ++o) {
    names.push_back("o" + std::to_string(o));
    graph.shape(names.back(), kDims);
  }
  // releasing() acts on the layer last added, so it has to follow "b" directly.
  graph.npu("a", {"in"}, names, 0).host("r", "Adding", names).host("b", "Relu", {"in"}).releasing(names);
  nlohmann::json order = nlohmann::json::array({"a", "r"});
  // With 3 entries the whole order is a, r, b, a, b, a, r: the closing "a" writes the outputs
  // again after the last "b" let them go, before "r" reads them.
  for (size_t k = 0; k < entries; ++k) order.push_back(k % 2 == 0 ? "b" : "a");
  order.push_back("a");
  order.push_back("r");
  return withOrder(hostFedBundle(1, outputs), graph, std::move(order));
}

kpx::Model producersBetweenRunsModel(size_t producers) {
  LayerGraph graph;
  graph.input("in").output("r").shape("in", kDims).shape("x", kDims);
  graph.npu("n", {"in"}, {"x"}, 0);
  std::vector<std::string> names;
  names.reserve(producers);
  for (size_t p = 0; p < producers; ++p) {
    names.push_back("p" + std::to_string(p));
    // A host layer's result goes by the layer's name, so the same list serves as the inputs of
    // "r".
    graph.host(names.back(), "Adding", {"x"});
  }
  graph.host("r", "Adding", names);
  nlohmann::json order = nlohmann::json::array({"n", "r"});
  // With 2 producers the order is n, r, p0, r, p1, r.
  for (const std::string& name : names) {
    order.push_back(name);
    order.push_back("r");
  }
  return withOrder(hostFedBundle(1), graph, std::move(order));
}

}  // namespace zktest
