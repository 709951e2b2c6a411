/*
 * Moves numbers between plain lists, tensors and dump files, and makes the tensors that receive an
 * operation's outputs. Reading out goes through a dense copy or view, since elements are taken as
 * one consecutive run. For outputs, the shapes are worked out first from the operation's
 * descriptors and optional factors; the tensors are then allocated in the same order, so one index
 * names an output in the shapes, the tensors and the bundle.
 */
#include "graph/tensor_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <spdlog/spdlog.h>

#include "graph/npu_op_desc.h"

namespace quenlark {
namespace {

// Wraps the caller's values without owning them, then copies them into
// storage of the tensor's own.
template <typename T>
kestrel::Tensor ownedCopy(const std::vector<T>& values, kestrel::ScalarType type) {
  // The view is only read, by the clone.
  kestrel::Tensor view(const_cast<T*>(values.data()), {static_cast<int64_t>(values.size())}, type);
  // Without the clone the tensor would point into the caller's vector and dangle once that is
  // gone.
  return view.clone();
}

}  // namespace

kestrel::Tensor tensorFromVector(const std::vector<int32_t>& values) { return ownedCopy(values, kestrel::kI32); }

kestrel::Tensor tensorFromVector(const std::vector<double>& values) { return ownedCopy(values, kestrel::kF64); }

StatusCode tensorToVector(const kestrel::Tensor& tensor, std::vector<float>& values) {
  // Has to precede the typed read below, which takes the elements as floats.
  if (tensor.dtype() != kestrel::kF32) {
    SPDLOG_ERROR("Dtype not matched. {} vs. {}", static_cast<int>(kestrel::kF32), static_cast<int>(tensor.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  // A permuted or sliced tensor may have gaps or another order in memory; the copy out needs
  // numel() consecutive values.
  const kestrel::Tensor dense = tensor.contiguous();
  if (!dense.defined()) return StatusCode::Model_FailedToAllocMemory;  // logged by the tensor library
  const float* first = dense.data_ptr<float>();
  values.assign(first, first + dense.numel());
  return StatusCode::OK;
}

StatusCode saveTensor(const kestrel::Tensor& tensor, std::string& path) {
  // The dump files hold float32 numbers whatever the layer produced: other
  // element types are converted, so that no file reads past its tensor. The
  // undefined tensor has no elements and gives an empty file.
  kestrel::Tensor values;
  // Converting before the file is opened means that a failed allocation leaves path unchanged and
  // does not truncate an earlier dump.
  if (tensor.defined()) {
    values = tensor.to(kestrel::kF32).contiguous();
    if (!values.defined()) return StatusCode::Model_FailedToAllocMemory;  // logged by the tensor library
  }
  // Changes the caller's string, which keeps the suffix even when opening fails.
  path += ".bin";
  // The deleter closes the file on each return and is not called for a null pointer.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) {
    SPDLOG_ERROR("Failed to open file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  if (values.defined() && values.numel() > 0) {
    std::fwrite(values.data_ptr(), sizeof(float), static_cast<size_t>(values.numel()), file.get());
  }
  return StatusCode::OK;
}

bool outputStaysOnCard(const NPUOpDesc& op, size_t index) {
  const std::vector<kpx::Output>& outputs = op.getBundle().getOutputs();
  // An index past the bundle's outputs gives false.
  return index < outputs.size() && outputs[index].ioType == kpx::IOType::InNPU;
}

std::vector<std::vector<int64_t>> outputTensorShapes(const NPUOpDesc& op, int batch,
                                                     const std::vector<std::vector<int32_t>>& factors, bool chw) {
  const size_t count = op.outputSrcShapes.size();
  // The loop below indexes op.outputs by the number of shapes, so there must be at least as many
  // outputs.
  if (count > op.outputs.size()) {
    SPDLOG_ERROR("The operation has {} output shapes but {} outputs", count, op.outputs.size());
    return {};
  }
  // An empty list means no sizing. Lists beyond the number of outputs are accepted and ignored;
  // the size test comes first, so the loop never reads past the end.
  if (!factors.empty()) {
    bool fits = factors.size() >= count;
    for (size_t i = 0; fits && i < count; ++i) fits = factors[i].size() == 3;
    if (!fits) {
      SPDLOG_ERROR("Output sizing factors do not give three factors for each of the {} outputs", count);
      return {};
    }
  }
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const BufferInfo& info = op.outputs[i].info;
    // Widened to 64 bits before the multiplication, which could overflow in 32. The sign of a
    // factor is dropped: height 40 with factor -3 gives 120.
    int64_t h = info.original_height;
    int64_t w = info.original_width;
    int64_t c = info.original_channel;
    if (!factors.empty()) {
      // Magnitudes: far below 2^63 for 32-bit operands.
      h = std::abs(h * factors[i][0]);
      w = std::abs(w * factors[i][1]);
      c = std::abs(c * factors[i][2]);
    }
    shapes.push_back(chw ? std::vector<int64_t>{batch, c, h, w} : std::vector<int64_t>{batch, h, w, c});
  }
  return shapes;
}

std::vector<kestrel::Tensor> createOutputTensors(const NPUOpDesc& op, int batch,
                                                 const std::vector<std::vector<int32_t>>& factors,
                                                 kestrel::ScalarType type, bool chw) {
  // When the shapes are refused this is empty, and so is the returned list.
  const std::vector<std::vector<int64_t>> shapes = outputTensorShapes(op, batch, factors, chw);
  std::vector<kestrel::Tensor> tensors;
  tensors.reserve(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    tensors.emplace_back(shapes[i], type);
    const kestrel::Tensor& made = tensors.back();
    // A tensor that could not be allocated is skipped but keeps its place in the list, so later
    // outputs stay at their index.
    if (made.defined() && outputStaysOnCard(op, i))
      std::memset(made.data_ptr(), 0, static_cast<size_t>(made.numel() * made.itemsize()));
  }
  return tensors;
}

std::vector<kestrel::Tensor> createOutputTensors(const NPUOpDesc& op, int batch, kestrel::ScalarType type, bool chw) {
  // Empty factors leave the original dimensions as they are.
  return createOutputTensors(op, batch, {}, type, chw);
}

}  // namespace quenlark
