// The exported methods on NPU-layout buffers: acquisition and release,
// repositioning, raw-buffer inference and the speed run. Each hands its
// request to the model for variant 0; the single-request forms first make
// each buffer the one batch item of its input or output.
#include <cstdint>
#include <vector>

#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"
#include "quenlark/model.h"

namespace quenlark {

namespace {

using Seqlens = std::vector<std::vector<int32_t>>;
using Shapes = std::vector<std::vector<int64_t>>;

using forwarding::asRequest;

}  // namespace

// There is no status to report through, so an empty handle shows only as an empty list; the caller
// has to test the list before it indexes into it. The 0 passed on is the variant.
std::vector<Buffer> Model::acquireInputBuffer(const Seqlens& seqlens) const {
  if (impl_ == nullptr) return {};
  return impl_->acquireInputBuffer(0, seqlens);
}
std::vector<Buffer> Model::acquireOutputBuffer(const Seqlens& seqlens) const {
  if (impl_ == nullptr) return {};
  return impl_->acquireOutputBuffer(0, seqlens);
}
// The count goes to the model unchecked, after the variant 0: a count of 4 becomes
// acquireInputBuffers(0, 4, seqlens). An empty handle gives an empty outer list, whatever the
// count.
std::vector<std::vector<Buffer>> Model::acquireInputBuffers(int32_t count, const Seqlens& seqlens) const {
  if (impl_ == nullptr) return {};
  return impl_->acquireInputBuffers(0, count, seqlens);
}
std::vector<std::vector<Buffer>> Model::acquireOutputBuffers(int32_t count, const Seqlens& seqlens) const {
  if (impl_ == nullptr) return {};
  return impl_->acquireOutputBuffers(0, count, seqlens);
}
// The list is passed by non-const reference straight through, so whatever the model changes in it
// is seen by the caller. On an empty handle the list stays as it was.
StatusCode Model::releaseBuffer(std::vector<Buffer>& buffers) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->releaseBuffer(buffers);
}
StatusCode Model::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->releaseBuffers(buffers);
}

// This batch form already has nested lists and passes the caller's own object on, so changes the
// model makes to the lists reach the caller. The element type of the host pointers alone selects
// between this and the uint8 form.
StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                                   const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->repositionInputs(0, inputs, buffers, seqlens);
}
StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                                   const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->repositionInputs(0, inputs, buffers, seqlens);
}
StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers, std::vector<float*>& outputs,
                                    const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->repositionOutputs(0, buffers, outputs, seqlens);
}
// Differs from the form above only in the destination: vectors of floats instead of raw pointers,
// which carry no length of their own.
StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                    std::vector<std::vector<float>>& outputs, const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->repositionOutputs(0, buffers, outputs, seqlens);
}
StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                                   const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  // Two buffers {a, b} become {{a}, {b}}: two inputs with one batch item each, not one input with
  // two items. The nested lists are a local, so entries the model adds or replaces there do not
  // appear in the caller's vector.
  std::vector<std::vector<Buffer>> lists = asRequest(buffers);
  return impl_->repositionInputs(0, inputs, lists, seqlens);
}
StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                                   const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  std::vector<std::vector<Buffer>> lists = asRequest(buffers);
  return impl_->repositionInputs(0, inputs, lists, seqlens);
}
StatusCode Model::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                                    const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  // The buffers are only a source here, so a temporary holding the nested lists is enough; it
  // lives until the call has returned. The outputs go through by reference and need no wrapping.
  return impl_->repositionOutputs(0, asRequest(buffers), outputs, seqlens);
}
StatusCode Model::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<std::vector<float>>& outputs,
                                    const Seqlens& seqlens) const {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->repositionOutputs(0, asRequest(buffers), outputs, seqlens);
}

// No variant is passed on here, unlike in the acquisition and repositioning methods, which fix it
// to 0.
StatusCode Model::inferBuffer(const std::vector<std::vector<Buffer>>& inputs,
                              std::vector<std::vector<Buffer>>& outputs, const Shapes& shapes, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferBuffer(inputs, outputs, shapes, cache_size);
}
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<std::vector<float>>& outputs, const Shapes& shapes,
                                     uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferBufferToFloat(inputs, outputs, shapes, cache_size);
}
// Same request as the overload above, but the floats land in NDArrays; the type of the outputs
// argument alone decides which of the two is called.
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<NDArray<float>>& outputs, const Shapes& shapes,
                                     uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferBufferToFloat(inputs, outputs, shapes, cache_size);
}
StatusCode Model::inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs, const Shapes& shapes,
                              uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  // Without inputs this becomes the model's test run on variant 0, the same call that
  // inferSpeedrun makes, but with the caller's output buffers instead of an empty list. They are
  // passed flat, so the test has to come before the wrapping below. Shapes and cache_size are
  // dropped on this path: a call with no inputs and a cache_size of 128 runs without the 128.
  if (inputs.empty()) return impl_->runNPUModelTest(0, outputs);
  // The outputs need a named local because the batch form of inferBuffer fills its lists through a
  // non-const reference, while the inputs are only read and can stay a temporary.
  std::vector<std::vector<Buffer>> outputLists = asRequest(outputs);
  return impl_->inferBuffer(asRequest(inputs), outputLists, shapes, cache_size);
}
// Only the inputs are wrapped; the outputs already have the type that the batch form takes. An
// empty input list is not turned into a test run here, as inferBuffer does, but goes to the model
// as an empty request.
StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                     const Shapes& shapes, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferBufferToFloat(asRequest(inputs), outputs, shapes, cache_size);
}
StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                     const Shapes& shapes, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferBufferToFloat(asRequest(inputs), outputs, shapes, cache_size);
}
// The one method of this group in which the caller picks the variant. The empty braces stand for
// no output buffers, so the caller gets back a status and no data.
StatusCode Model::inferSpeedrun(int32_t variant) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->runNPUModelTest(variant, {});
}

}  // namespace quenlark
