#include "model/description/variant_graph_check.h"

#include <set>
#include <string>

#include <spdlog/spdlog.h>

namespace quenlark {

StatusCode checkVariantGraph(const ModelDesc& desc, const std::vector<NPUOpDesc>& npuOpDescs, size_t variant) {
  std::set<std::string> available(desc.getModelInputList().begin(), desc.getModelInputList().end());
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
      available.insert(op.layerName);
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
      available.insert(op.outputList.begin(), op.outputList.end());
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
  }
  return StatusCode::OK;
}

}  // namespace quenlark
