/*
 * Keeps the tensors of a layer graph in a map keyed by name and decides in which axis order a
 * tensor arrives. The walk stores the model inputs first, then gathers a layer's inputs by name
 * and stores its outputs back under theirs. No state is held here: the map belongs to the caller,
 * and failures come back as a status code or, for an unknown name, as an exception.
 */
#include "model/graph_walk/layer_graph_tensors.h"

#include <cstdint>

#include <spdlog/spdlog.h>

namespace quenlark {

namespace {

// d matches the base b exactly, or, on an axis with a maximum, as a whole
// number of base-size units. A base of 0 has no units: only 0 matches it.
bool matches(int64_t d, uint32_t base, uint32_t maximum) {
  if (d == static_cast<int64_t>(base)) return true;
  // The maximum serves as a switch and its value is not compared: with base 64 and a nonzero
  // maximum, 128 matches and 96 does not.
  if (maximum == 0 || base == 0 || d < 0) return false;
  return d % static_cast<int64_t>(base) == 0;
}

}  // namespace

std::vector<kestrel::Tensor> gatherTensorsByName(const TensorMap& map, const std::vector<std::string>& names) {
  std::vector<kestrel::Tensor> tensors;
  tensors.reserve(names.size());
  for (const std::string& name : names) tensors.push_back(map.at(name));
  return tensors;
}

StatusCode assignTensorsByName(TensorMap& map, const std::vector<std::string>& names,
                               const std::vector<kestrel::Tensor>& tensors) {
  // Surplus tensors are ignored, since the loop below runs over the names.
  if (tensors.size() < names.size()) {
    SPDLOG_ERROR("{} tensors handed over for {} names.", tensors.size(), names.size());
    return StatusCode::InternalError;
  }
  for (size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], tensors[i]);
  return StatusCode::OK;
}

MemoryFormat guessMemoryFormat(const kestrel::Tensor& tensor, const BufferDescriptor& descriptor,
                               const std::string& name, StatusCode& sc) {
  const BufferInfo& info = descriptor.info;
  if (tensor.dim() != 4) {
    SPDLOG_ERROR("Shape of \"{}\" has {} dimensions; a batch and three more are expected.", name, tensor.dim());
    sc = StatusCode::Model_ShapeMismatched;
    return MemoryFormat::HWC;
  }
  const int64_t d1 = tensor.size(1), d2 = tensor.size(2), d3 = tensor.size(3);
  const uint32_t h0 = info.original_height, w0 = info.original_width, c0 = info.original_channel;
  const auto h = [&](int64_t d) { return matches(d, h0, info.max_height); };
  const auto w = [&](int64_t d) { return matches(d, w0, info.max_width); };
  const auto c = [&](int64_t d) { return matches(d, c0, info.max_channel); };
  // With bases 224, 224 and 3 and no maxima, [1, 224, 224, 3] stops here, while [1, 3, 224, 224]
  // goes on to the CHW test.
  if (h(d1) && w(d2) && c(d3)) {
    sc = StatusCode::OK;
    return MemoryFormat::HWC;
  }
  if (c(d1) && h(d2) && w(d3)) {
    SPDLOG_WARN("CHW input is not expected for KPX with CPU offloading.");
    sc = StatusCode::OK;
    return MemoryFormat::CHW;
  }
  SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}, {}, {}] vs. [{}, {}, {}].", name, d1, d2, d3, h0, w0, c0);
  sc = StatusCode::Model_ShapeMismatched;
  return MemoryFormat::HWC;
}

}  // namespace quenlark
