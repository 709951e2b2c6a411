#include "graph/model_desc.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "graph/detail/metadata_document.h"
#include "graph/npu_op_desc.h"

namespace quenlark {
namespace {

// The description of a model without metadata: its one NPU operation.
nlohmann::json makeDefaultModelDescription(const NPUOpDesc& op) {
  std::vector<BufferInfo> inputs;
  std::vector<BufferInfo> outputs;
  for (const BufferDescriptor& input : op.inputs) inputs.push_back(input.info);
  for (const BufferDescriptor& output : op.outputs) outputs.push_back(output.info);
  return metadata::makeDefaultDocument(inputs, outputs);
}

// A user dimension fits a model dimension equal to it, or a multiple of a
// negative one's size.
bool dimensionMatches(int64_t model, int64_t user) {
  if (model >= 0) return user == model;
  // -model may not fit int64_t; its unsigned form always does.
  return static_cast<uint64_t>(user) % (uint64_t{0} - static_cast<uint64_t>(model)) == 0;
}

}  // namespace

StatusCode ModelDesc::init(const std::optional<std::string>& path, std::vector<NPUOpDesc>& npuOpDescs,
                           uint64_t offset, uint64_t size) {
  nlohmann::json document;
  if (path) {
    path_ = *path;
    Result<nlohmann::json> read = metadata::readDocument(*path, offset, size);
    if (!read) return read.status();
    document = std::move(read).value();
  } else if (npuOpDescs.size() != 1) {
    SPDLOG_ERROR("If metadata is not given, the number of bundle has to be 1, but it is {}", npuOpDescs.size());
    return StatusCode::Model_BrokenKPX;
  } else {
    document = makeDefaultModelDescription(npuOpDescs.front());
  }

  std::vector<BundleIo> bundles;
  bundles.reserve(npuOpDescs.size());
  for (const NPUOpDesc& op : npuOpDescs) bundles.push_back({op.inputs.size(), op.outputs.size()});
  std::vector<BundleBinding> bindings;
  const StatusCode sc = initFromDocument(document, bundles, bindings);
  // The layers read before a failure have told their bundles already; the
  // caller discards the model then.
  for (BundleBinding& binding : bindings) {
    NPUOpDesc& op = npuOpDescs[binding.bundleIndex];
    op.outputSrcShapes = std::move(binding.outputSrcShapes);
    op.inputNames = std::move(binding.inputNames);
    op.outputNames = std::move(binding.outputNames);
  }
  return sc;
}

bool ModelDesc::doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format) const {
  if (shapes.size() != inputShapes_.size()) return false;
  if (shapes.empty()) return true;
  if (format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format 0x{:x}", static_cast<uint32_t>(format));
    return false;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    // A shape without its batch dimension gets one.
    std::vector<int64_t> shape = shapes[i];
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    const std::vector<int64_t>& model = inputShapes_[i];
    if (shape.size() != 4 || model.size() < 3) return false;
    const int64_t user[3] = {format == MemoryFormat::HWC ? shape[1] : shape[2],
                             format == MemoryFormat::HWC ? shape[2] : shape[3],
                             format == MemoryFormat::HWC ? shape[3] : shape[1]};
    for (size_t d = 0; d < 3; ++d) {
      if (user[d] < 0 || !dimensionMatches(model[d], user[d])) return false;
    }
  }
  return true;
}

}  // namespace quenlark
