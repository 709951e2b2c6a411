#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlark/export.h"
#include "quenlark/npu_data.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class ModelImpl;
template <typename Model>
class CutLink;

// One variant of a model, for the questions and buffer calls that Model
// answers for variant 0 alone: made by Model::getModelVariantHandle, which
// checks the index. Each call is the Model call of the same name for this
// variant; releaseBuffer(s) gives buffers back to the model's one pool,
// whichever of Model and its handles acquired them.
//
// The handle does not keep its model alive. Once the model has gone (its
// Model destroyed or assigned another model), and on a handle moved from,
// every call but getVariantIdx fails: those with
// a status return Model_NotAlive, logged; the others answer with empty
// results (the data types with DataType::Error). The lists a getter returns
// by reference are the model's own and live as long as the model.
//
// Threads: a handle may be used from any thread, also beside its Model and
// the model's other handles; each call runs as the Model call of the same
// name does. Destroying the model waits for the handle calls already
// running, and its requests, buffers and data end as they would without a
// handle. Copies of a handle answer alike.
class ZK_API ModelVariantHandle {
 public:
  // The handle of `variant` of the model, unchecked: Model's
  // getModelVariantHandle is the way to make one.
  ModelVariantHandle(int32_t variant, const ModelImpl& model);
  ~ModelVariantHandle();
  ModelVariantHandle(const ModelVariantHandle&);
  ModelVariantHandle& operator=(const ModelVariantHandle&);
  ModelVariantHandle(ModelVariantHandle&&) noexcept;
  ModelVariantHandle& operator=(ModelVariantHandle&&) noexcept;

  int32_t getVariantIdx() const;
  // Per input (output) of the variant, its shape without the batch
  // dimension.
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;

  // NPU-layout buffers of the variant's first (last) NPU layer, as Model's
  // of the same name.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int32_t count,
                                                       const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int32_t count,
                                                        const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  // User data into and out of the variant's NPU-layout buffers, as Model's
  // of the same name.
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens = {}) const;

  // NPUData for input (output) `index` of the variant, as Model's of the
  // same name; the data type is always named.
  NPUData acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, DataType dtype,
                              StatusCode& sc) const;
  NPUData acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident, DataType dtype,
                               StatusCode& sc) const;

 private:
  int32_t variant_;
  // The model while it lives (variant_handle_link.h).
  std::shared_ptr<CutLink<ModelImpl>> model_;
};

}  // namespace quenlark
