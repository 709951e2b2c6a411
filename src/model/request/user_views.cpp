/*
 * Lays tensors over memory the caller owns, so that a request's conversions read inputs and write
 * outputs in place. The input side checks the caller's pointers and fits each shape's rank to the
 * chosen variant. The output side asks the operation for its shapes, makes the caller's arrays or
 * vectors large enough, and only then takes views of them. The views point into the caller's
 * containers, so a container that is reallocated or destroyed leaves its view dangling. Failures
 * come back as a status, logged here when this code finds them.
 */
#include "model/request/user_views.h"

#include <algorithm>
#include <new>
#include <utility>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "graph/tensor_utils.h"
#include "qcommon/tracer.h"

namespace quenlark {

namespace {

// The tests are settled at compile time, so an instantiation keeps just the return for its own T.
// A new element type needs a line here as well as an instantiation at the end of the file.
template <typename T>
constexpr kestrel::ScalarType scalarTypeOf() {
  if constexpr (std::is_same_v<T, float>) return kestrel::kF32;
  if constexpr (std::is_same_v<T, int8_t>) return kestrel::kI8;
  if constexpr (std::is_same_v<T, uint8_t>) return kestrel::kU8;
}

// Adds or drops a leading batch axis of 1 where the variant's source shape has the other rank.
// With a source of rank 4, {224, 224, 3} becomes {1, 224, 224, 3}; with one of rank 3 the reverse
// happens. Either way the element count stays the same, so the result still describes the same
// memory. Any other mix of ranks passes through unchanged.
std::vector<int64_t> fitRank(std::vector<int64_t> shape, const ModelDesc& variant, size_t index) {
  const std::vector<std::vector<int64_t>>& sources = variant.getSrcShapes();
  if (index >= sources.size()) return shape;
  const size_t sourceRank = sources[index].size();
  if (shape.size() == 3 && sourceRank == 4) {
    shape.insert(shape.begin(), 1);
  } else if (shape.size() == 4 && sourceRank == 3 && shape.front() == 1) {
    // Only an axis of 1 may go: {2, 224, 224, 3} keeps its rank, since dropping the 2 would leave
    // half the data out of the view.
    shape.erase(shape.begin());
  }
  return shape;
}

// A view of the caller's memory; the conversions only read through it.
template <typename T>
Result<kestrel::Tensor> inputView(const ModelDesc& variant, T* data, const std::vector<int64_t>& shape, size_t index) {
  // Refused whatever the shape says, so even an input of no elements needs a pointer that is not
  // null.
  if (data == nullptr) {
    SPDLOG_ERROR("Input {} has no memory.", index);
    return StatusCode::Model_ShapeMismatched;
  }
  return kestrel::Tensor(data, fitRank(shape, variant, index), kestrel::TensorOptions(scalarTypeOf<T>()));
}

// Takes the shape as it stands, with no rank fitting: output views carry the batched shape the
// operation calculated.
template <typename T>
kestrel::Tensor outputView(T* data, const std::vector<int64_t>& batchedShape) {
  return kestrel::Tensor(data, batchedShape, kestrel::TensorOptions(scalarTypeOf<T>()));
}

}  // namespace

// For log lines: {{1, 3}, {2}} gives "[(1, 3), (2)]", and an empty list gives "[]".
std::string shapesToString(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) text += ", ";
    text += fmt::format("({})", fmt::join(shapes[i], ", "));
  }
  return text + "]";
}

template <typename T>
Result<std::vector<kestrel::Tensor>> buildInputTensorViews(const ModelDesc& variant,
                                                           const std::vector<NDArray<T>>& inputs) {
  std::vector<kestrel::Tensor> views;
  views.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<kestrel::Tensor> view = inputView(variant, inputs[i].data(), inputs[i].shape(), i);
    // The first input that fails ends the whole call; the views built so far are dropped, which
    // leaves the caller's memory alone.
    if (!view) return view.status();
    views.push_back(std::move(*view));
  }
  return views;
}

// A bare pointer carries no size, so the caller answers for each one reaching as many elements as
// its shape counts.
template <typename T>
Result<std::vector<kestrel::Tensor>> buildInputTensorViews(const ModelDesc& variant, const std::vector<T*>& inputs,
                                                           const std::vector<std::vector<int64_t>>& shapes) {
  // The variant was matched on the shapes; a pointer without a shape, or a
  // shape without a pointer, would be read past the list's end.
  if (inputs.size() != shapes.size()) {
    SPDLOG_ERROR("{} input pointers handed over with {} shapes.", inputs.size(), shapes.size());
    return StatusCode::Model_ShapeMismatched;
  }
  std::vector<kestrel::Tensor> views;
  views.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<kestrel::Tensor> view = inputView(variant, inputs[i], shapes[i], i);
    if (!view) return view.status();
    views.push_back(std::move(*view));
  }
  return views;
}

// Keeps an array that already has the right shape, so a caller who passes the same outputs again
// keeps the same memory. keepBatch picks the shape the caller's array gets; the view has the
// batched shape in both cases.
template <typename T>
StatusCode acquireUserOutputs(const NPUOpDesc& desc, std::vector<NDArray<T>>& outputs,
                              std::vector<kestrel::Tensor>& views, int32_t batch, bool keepBatch, MemoryFormat format,
                              const std::vector<std::vector<int32_t>>& outputSeqlensHwc) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "acquire output data");
  std::vector<std::vector<int64_t>> shapes, batchedShapes;
  StatusCode status = desc.calcUserOutputShapes(batch, format, outputSeqlensHwc, shapes, batchedShapes);
  // Returned before the caller's lists are resized, so a failed shape calculation leaves them as
  // they were.
  if (status != StatusCode::OK) return status;
  const size_t count = desc.outputs.size();
  outputs.resize(count);
  views.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<int64_t>& expected = keepBatch ? batchedShapes[i] : shapes[i];
    // A null pointer is accepted only for an array of no elements, which has nothing to write.
    if (outputs[i].shape() != expected || (outputs[i].data() == nullptr && outputs[i].size() != 0)) {
      NDArray<T> made(expected, status);
      if (status != StatusCode::OK) {
        SPDLOG_ERROR("Failed to allocate output {} of shape {}.", i, shapesToString({expected}));
        return StatusCode::BadAlloc;
      }
      // Moved in only once the allocation has succeeded: on failure this output keeps its old
      // array, though earlier ones may already be replaced.
      outputs[i] = std::move(made);
    }
    // Nothing comes back into it: zeros, not what the array held.
    if (outputStaysOnCard(desc, i)) std::fill_n(outputs[i].data(), outputs[i].size(), T{});
    // Taken last, because a view made before the replacement above would point into the old array.
    views[i] = outputView(outputs[i].data(), batchedShapes[i]);
  }
  return StatusCode::OK;
}

// A flat vector has no shape to compare, so it is sized by the element count of the batched shape:
// {2, 3, 4} needs 24 elements. The shape itself lives only in the view.
template <typename T>
StatusCode acquireUserOutputs(const NPUOpDesc& desc, std::vector<std::vector<T>>& outputs,
                              std::vector<kestrel::Tensor>& views, int32_t batch, MemoryFormat format,
                              const std::vector<std::vector<int32_t>>& outputSeqlensHwc) {
  qcommon::TSEventScope scope(&qcommon::globalEventTracer, "", "acquire output data");
  std::vector<std::vector<int64_t>> shapes, batchedShapes;
  const StatusCode status = desc.calcUserOutputShapes(batch, format, outputSeqlensHwc, shapes, batchedShapes);
  if (status != StatusCode::OK) return status;
  const size_t count = desc.outputs.size();
  outputs.resize(count);
  views.resize(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t elements = 0;
    if (!internal::elementCount(batchedShapes[i], elements)) {
      SPDLOG_ERROR("Output {} of shape {} has no size.", i, shapesToString({batchedShapes[i]}));
      return StatusCode::Model_ShapeMismatched;
    }
    try {
      // Nothing comes back into it: zeros, not what the vector held.
      if (outputStaysOnCard(desc, i)) outputs[i].assign(static_cast<size_t>(elements), T{});
      else outputs[i].resize(static_cast<size_t>(elements));
    } catch (const std::bad_alloc&) {
      SPDLOG_ERROR("Failed to allocate output {} of shape {}.", i, shapesToString({batchedShapes[i]}));
      return StatusCode::BadAlloc;
    } catch (const std::length_error&) {
      // Thrown for a count above the vector's max_size(), before any allocation is tried; the
      // caller sees the same status as when memory runs out.
      SPDLOG_ERROR("Failed to allocate output {} of shape {}.", i, shapesToString({batchedShapes[i]}));
      return StatusCode::BadAlloc;
    }
    views[i] = outputView(outputs[i].data(), batchedShapes[i]);
  }
  return StatusCode::OK;
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here: float, int8_t and uint8_t for inputs, float and int8_t for outputs.
#define ZK_INFER_VIEWS(T)                                                                                     \
  template Result<std::vector<kestrel::Tensor>> buildInputTensorViews<T>(const ModelDesc&,                    \
                                                                         const std::vector<NDArray<T>>&);     \
  template Result<std::vector<kestrel::Tensor>> buildInputTensorViews<T>(const ModelDesc&, const std::vector<T*>&, \
                                                                         const std::vector<std::vector<int64_t>>&);
ZK_INFER_VIEWS(float)
ZK_INFER_VIEWS(int8_t)
ZK_INFER_VIEWS(uint8_t)
#undef ZK_INFER_VIEWS

#define ZK_USER_OUTPUTS(T)                                                                                           \
  template StatusCode acquireUserOutputs<T>(const NPUOpDesc&, std::vector<NDArray<T>>&,                             \
                                            std::vector<kestrel::Tensor>&, int32_t, bool, MemoryFormat,              \
                                            const std::vector<std::vector<int32_t>>&);                              \
  template StatusCode acquireUserOutputs<T>(const NPUOpDesc&, std::vector<std::vector<T>>&,                         \
                                            std::vector<kestrel::Tensor>&, int32_t, MemoryFormat,                    \
                                            const std::vector<std::vector<int32_t>>&);
ZK_USER_OUTPUTS(float)
ZK_USER_OUTPUTS(int8_t)
#undef ZK_USER_OUTPUTS

}  // namespace quenlark
