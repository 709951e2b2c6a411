#pragma once

// How the exported synchronous inference methods hand a request to the
// model: one of the eight inference bodies, with the memory-format flag,
// cache size and batch parameters the method fixes, the caller's output
// list or a new one, and for the methods without shapes the shapes the
// model's first variant gives.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/result.h"
#include "model/model_impl.h"
#include "model/request/host_requests.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

namespace forwarding {

// Model_NotLaunched, logged: the handle holds no model.
StatusCode emptyHandle();

// The shapes of the methods without shapes: per input of variant 0 its
// height, width and channel with `batch` in front, in the format's order.
// Model_ShapeMismatched, logged, for a batch or a dimension that is not
// positive and for an input shape of fewer than three dimensions.
Result<std::vector<std::vector<int64_t>>> shapesOfFirstVariant(const ModelImpl& impl, MemoryFormat format,
                                                               int32_t batch);

// A single request's buffers as the batched operations take them: buffer j
// becomes batch item 0 of input or output j. The copies point at the
// caller's memory, so what is written through them lands there.
inline std::vector<std::vector<Buffer>> asRequest(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> lists;
  lists.reserve(buffers.size());
  for (const Buffer& buffer : buffers) lists.push_back({buffer});
  return lists;
}

inline const std::vector<BatchParam>& noParams() {
  static const std::vector<BatchParam> none;
  return none;
}

template <typename In, typename Out>
StatusCode arrays(ModelImpl* impl, const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                  MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& params) {
  if (impl == nullptr) return emptyHandle();
  return impl->infer<In, Out>(inputs, outputs, format, cacheSize, params);
}

template <typename In, typename Out>
std::vector<NDArray<Out>> newArrays(ModelImpl* impl, const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                                    uint32_t cacheSize, const std::vector<BatchParam>& params, StatusCode& sc) {
  std::vector<NDArray<Out>> outputs;
  sc = arrays<In, Out>(impl, inputs, outputs, format, cacheSize, params);
  return outputs;
}

template <typename In, typename Out>
StatusCode pointers(ModelImpl* impl, const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                    const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize,
                    const std::vector<BatchParam>& params) {
  if (impl == nullptr) return emptyHandle();
  return impl->infer<In, Out>(inputs, outputs, shapes, format, cacheSize, params);
}

template <typename In, typename Out>
std::vector<std::vector<Out>> newLists(ModelImpl* impl, const std::vector<In*>& inputs,
                                       const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format,
                                       uint32_t cacheSize, const std::vector<BatchParam>& params, StatusCode& sc) {
  std::vector<std::vector<Out>> outputs;
  sc = pointers<In, Out>(impl, inputs, outputs, shapes, format, cacheSize, params);
  return outputs;
}

// The methods without shapes: variant 0's shapes for `batch` items.
template <typename In, typename Out>
StatusCode modelShaped(ModelImpl* impl, const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                       MemoryFormat format, int32_t batch) {
  if (impl == nullptr) return emptyHandle();
  const Result<std::vector<std::vector<int64_t>>> shapes = shapesOfFirstVariant(*impl, format, batch);
  if (!shapes) return shapes.status();
  return pointers<In, Out>(impl, inputs, outputs, *shapes, format, 0, noParams());
}

template <typename In, typename Out>
std::vector<std::vector<Out>> newModelShaped(ModelImpl* impl, const std::vector<In*>& inputs, MemoryFormat format,
                                             int32_t batch, StatusCode& sc) {
  std::vector<std::vector<Out>> outputs;
  sc = modelShaped<In, Out>(impl, inputs, outputs, format, batch);
  return outputs;
}

}  // namespace forwarding

}  // namespace quenlark
