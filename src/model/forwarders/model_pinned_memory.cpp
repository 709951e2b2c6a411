// The exported pinned-memory methods of Model: each hands its request to
// the model's pinned-memory part.
#include <cstdint>
#include <vector>

#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"
#include "quenlark/model.h"

namespace quenlark {

// T is the input element type; the outputs are float for every T. Since the body is in this source
// file, other files can use only the types instantiated at the end.
template <typename T>
StatusCode Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                    std::vector<PinnedMemory<float>>& outputs, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->pinnedRequests().inferPinnedMemory(inputs, outputs, cache_size);
}

template <typename T>
std::vector<PinnedMemory<float>> Model::inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs,
                                                          uint32_t cache_size, StatusCode& sc) {
  std::vector<PinnedMemory<float>> outputs;
  // The vector in second place selects the overload above, which also tests the handle. The
  // outputs are returned whatever the status is, and on an empty handle they are still empty, so
  // the caller goes by sc.
  sc = inferPinnedMemory(inputs, outputs, cache_size);
  return outputs;
}

// Both overloads need an instantiation for each input type, hence two lines for float and two for
// uint8_t; a new input type needs a pair.
template StatusCode Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                    std::vector<PinnedMemory<float>>&, uint32_t);
template StatusCode Model::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                      std::vector<PinnedMemory<float>>&, uint32_t);
template std::vector<PinnedMemory<float>> Model::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                                          uint32_t, StatusCode&);
template std::vector<PinnedMemory<float>> Model::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, uint32_t, StatusCode&);

}  // namespace quenlark
