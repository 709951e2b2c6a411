/*
 * Supplies the non-template parts of the forwarding helpers: the error for a null model, and the
 * input shapes used when the caller passes none. The shapes come from the first variant's
 * description, and one unusable input fails the whole call rather than giving a partial list.
 */
#include "model/forwarders/forwarding.h"

#include <spdlog/spdlog.h>

namespace quenlark {

namespace forwarding {

StatusCode emptyHandle() {
  SPDLOG_ERROR("The model handle holds no model (it was moved from or never created).");
  return StatusCode::Model_NotLaunched;
}

Result<std::vector<std::vector<int64_t>>> shapesOfFirstVariant(const ModelImpl& impl, MemoryFormat format,
                                                               int32_t batch) {
  if (batch <= 0) {
    SPDLOG_ERROR("Batch size {} is invalid; it must be positive.", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  // Must precede front(), which is undefined on an empty list.
  if (impl.description().modelDescs().empty()) {
    SPDLOG_ERROR("The model has no variant to take the input shapes from.");
    return StatusCode::Model_ShapeMismatched;
  }
  const std::vector<std::vector<int64_t>>& modelShapes = impl.description().modelDescs().front().getInputShapes();
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(modelShapes.size());
  for (size_t i = 0; i < modelShapes.size(); ++i) {
    const std::vector<int64_t>& shape = modelShapes[i];
    // A dimension of the model that takes any multiple of a step says
    // nothing about the caller's memory: such inputs need their shapes.
    if (shape.size() < 3 || shape[0] <= 0 || shape[1] <= 0 || shape[2] <= 0) {
      SPDLOG_ERROR("Input {} of the model has no fixed height, width and channel; pass the input shapes.", i);
      return StatusCode::Model_ShapeMismatched;
    }
    // The model's shapes are read as height, width, channel; dimensions after the third are
    // ignored. For {224, 320, 3} and batch 2, CHW gives {2, 3, 224, 320} and any other format {2,
    // 224, 320, 3}.
    const int64_t height = shape[0], width = shape[1], channel = shape[2];
    if (format == MemoryFormat::CHW)
      shapes.push_back({batch, channel, height, width});
    else
      shapes.push_back({batch, height, width, channel});
  }
  return shapes;
}

}  // namespace forwarding

}  // namespace quenlark
