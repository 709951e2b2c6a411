#pragma once

// How the exported synchronous inference methods hand a request to the
// model: one of the eight inference bodies, with the memory-format flag,
// cache size and batch parameters the method fixes, the caller's output
// list or a new one, and for the methods without shapes the shapes the
// model's first variant gives.

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/model_impl.h"
#include "model/model_infer.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

// The eight inference bodies, by input and output element type and by
// container: arrays, or raw pointers beside their shapes.
enum class InferBody : uint8_t {
  FloatArrays = 0,
  Int8Arrays = 1,
  Int8ArraysToFloat = 2,
  Uint8Arrays = 3,
  FloatPointers = 4,
  Int8Pointers = 5,
  Int8PointersToFloat = 6,
  Uint8Pointers = 7,
};

// One request as a method hands it on.
struct ForwardedInfer {
  InferBody body = InferBody::FloatArrays;
  MemoryFormat format = MemoryFormat::HWC;
  uint32_t cacheSize = 0;
  const std::vector<BatchParam>* params = nullptr;
  const std::vector<std::vector<int64_t>>* shapes = nullptr;  // null for arrays
  const void* outputs = nullptr;                              // the list handed on
};

// Called on the calling thread with every request before it reaches the
// model, when set. The only way for a test to see what a method chose, as
// the bodies take no account of some of it (the batch parameters of most).
using InferObserver = void (*)(const ForwardedInfer&);
void setInferObserver(InferObserver observer);

namespace forwarding {

extern std::atomic<InferObserver> observer;

template <typename In, typename Out, bool Pointers>
constexpr InferBody bodyOf() {
  constexpr InferBody base = Pointers ? InferBody::FloatPointers : InferBody::FloatArrays;
  constexpr uint8_t offset = std::is_same_v<In, float>    ? 0
                             : std::is_same_v<In, uint8_t> ? 3
                             : std::is_same_v<Out, int8_t> ? 1
                                                           : 2;
  return static_cast<InferBody>(static_cast<uint8_t>(base) + offset);
}

// Model_NotLaunched, logged: the handle holds no model.
StatusCode emptyHandle();

// The shapes of the methods without shapes: per input of variant 0 its
// height, width and channel with `batch` in front, in the format's order.
// Model_ShapeMismatched, logged, for a batch or a dimension that is not
// positive and for an input shape of fewer than three dimensions.
StatusCode shapesOfFirstVariant(const ModelImpl& impl, MemoryFormat format, int32_t batch,
                                std::vector<std::vector<int64_t>>& shapes);

inline const std::vector<BatchParam>& noParams() {
  static const std::vector<BatchParam> none;
  return none;
}

template <typename In, typename Out>
StatusCode arrays(ModelImpl* impl, const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                  MemoryFormat format, uint32_t cacheSize, const std::vector<BatchParam>& params) {
  if (impl == nullptr) return emptyHandle();
  if (const InferObserver seen = observer.load(std::memory_order_acquire))
    seen({bodyOf<In, Out, false>(), format, cacheSize, &params, nullptr, &outputs});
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
  if (const InferObserver seen = observer.load(std::memory_order_acquire))
    seen({bodyOf<In, Out, true>(), format, cacheSize, &params, &shapes, &outputs});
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
  std::vector<std::vector<int64_t>> shapes;
  if (const StatusCode sc = shapesOfFirstVariant(*impl, format, batch, shapes); sc != StatusCode::OK) return sc;
  return pointers<In, Out>(impl, inputs, outputs, shapes, format, 0, noParams());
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
