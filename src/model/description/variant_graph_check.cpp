#include "model/description/variant_graph_check.h"

#include <map>
#include <string>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

// Where a tensor of the variant lies as its layers run: with the host (a
// model input, a host layer's result, an NPU layer's output read back) or
// on the card (any NPU layer's output; the file keeps some there alone).
struct Held {
  bool host = false;
  bool card = false;
};

}  // namespace

StatusCode checkVariantGraph(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs,
                             const std::vector<kpx::Bundle>& bundles, size_t variant) {
  std::map<std::string, Held> available;
  for (const std::string& name : desc.getModelInputList()) available[name] = {true, false};
  // A variant of one NPU layer may run on data kept on the card (raw
  // buffers, NPU-resident data); a layer graph's requests move its tensors
  // through the host, but for those its layers keep on the card.
  const bool graph = !desc.isNpuOnly();
  const auto fromHost = [&](const std::string& layer, const std::string& name) {
    if (!graph || available.at(name).host) return true;
    SPDLOG_ERROR("Model variant {}: layer {} takes tensor \"{}\" on the host, but the NPU layer that writes it keeps "
                 "it on the card.",
                 variant, layer, name);
    return false;
  };
  bool npuLayer = false;
  for (const OpDesc& op : desc.getOpDescs()) {
    for (const std::string& name : op.inputList) {
      if (available.count(name) == 0) {
        SPDLOG_ERROR("Model variant {}: layer {} reads tensor \"{}\", which no earlier layer provides.", variant,
                     op.layerName, name);
        return StatusCode::Model_BrokenKPX;
      }
    }
    if (op.isUnsupported) {
      for (const std::string& name : op.inputList)
        if (!fromHost(op.layerName, name)) return StatusCode::Model_BrokenKPX;
      available[op.layerName] = {true, false};
    } else {
      if (op.bundleIndex < 0 || static_cast<size_t>(op.bundleIndex) >= npuOpDescs.size()) {
        SPDLOG_ERROR("Model variant {}: layer {} runs on bundle {}, but the model has {} bundle(s).", variant,
                     op.layerName, op.bundleIndex, npuOpDescs.size());
        return StatusCode::Model_BrokenKPX;
      }
      if (op.inputList.empty()) {
        SPDLOG_ERROR("Model variant {}: NPU layer {} has no input.", variant, op.layerName);
        return StatusCode::Model_BrokenKPX;
      }
      const NPUOpDesc& bundle = npuOpDescs[static_cast<size_t>(op.bundleIndex)];
      if (op.inputList.size() != bundle.inputs.size() || op.outputList.size() != bundle.outputs.size()) {
        SPDLOG_ERROR("Model variant {}: layer {} has {} input(s) and {} output(s), but its bundle {} has {} and {}.",
                     variant, op.layerName, op.inputList.size(), op.outputList.size(), op.bundleIndex,
                     bundle.inputs.size(), bundle.outputs.size());
        return StatusCode::Model_BrokenKPX;
      }
      // The host writes no input the file keeps on the card and reads back
      // no such output: a request of this graph would read there what
      // another request left, or give the user nothing read.
      const kpx::Bundle& kpxBundle = bundles.at(static_cast<size_t>(op.bundleIndex));
      for (size_t i = 0; i < op.inputList.size(); ++i) {
        const std::string& name = op.inputList[i];
        if (kpxBundle.getInputs().at(i).ioType != kpx::IOType::InNPU) {
          if (!fromHost(op.layerName, name)) return StatusCode::Model_BrokenKPX;
        } else if (graph && !available.at(name).card) {
          SPDLOG_ERROR("Model variant {}: layer {} reads tensor \"{}\" on the card, where its bundle {} keeps input "
                       "{}, but no earlier NPU layer of the variant writes it there, and the host writes no input "
                       "kept on the card.",
                       variant, op.layerName, name, op.bundleIndex, i);
          return StatusCode::Model_BrokenKPX;
        }
      }
      for (size_t o = 0; o < op.outputList.size(); ++o)
        available[op.outputList[o]] = {kpxBundle.getOutputs().at(o).ioType != kpx::IOType::InNPU, true};
      npuLayer = true;
    }
    for (const std::string& name : op.removeActList) available.erase(name);
  }
  if (!npuLayer) {
    SPDLOG_ERROR("Model variant {} has no layer that runs on the NPU.", variant);
    return StatusCode::Model_BrokenKPX;
  }
  for (const std::string& name : desc.getModelOutputList()) {
    if (available.count(name) == 0) {
      SPDLOG_ERROR("Model variant {}: model output \"{}\" is provided by no layer.", variant, name);
      return StatusCode::Model_BrokenKPX;
    }
    if (graph && !available.at(name).host) {
      SPDLOG_ERROR("Model variant {}: model output \"{}\" is kept on the card by the NPU layer that writes it, and "
                   "the host reads back no output kept there.",
                   variant, name);
      return StatusCode::Model_BrokenKPX;
    }
  }
  return StatusCode::OK;
}

}  // namespace quenlark
