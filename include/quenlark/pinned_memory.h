#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlark/export.h"

namespace quenlark {

class PinnedMemoryImpl;

// Device memory of a card mapped into the process, of elements of T
// (uint8_t or float): the host writes inputs and reads outputs through
// `data` while the card reads and writes the same bytes, and
// Model::inferPinnedMemory runs a model on such buffers in place, without
// converting or copying them. Accelerator::allocatePinnedMemory makes them
// (bellmir-ra and bellmir-rb cards only); the second constructor wraps
// memory the caller mapped itself, which the runtime never synchronises nor
// frees. Copies of a handle share one buffer; the buffer goes with its last
// handle, or with its accelerator.
//
// A buffer is unavailable when its allocation failed, when it is not a
// buffer at all (default-made or moved from), and once its accelerator has
// been destroyed: `data` is then null, `size` 0 and `shape` empty, and
// inference refuses it.
//
// Threads: any thread may call any method, also on copies of one handle at
// once, and several inference calls may use one buffer at the same time.
// The last handle going, and the destruction of the accelerator, each wait
// for the inference calls that use the buffer before its memory goes. The
// caller must not write an input, nor read an output, while an inference
// call that uses it runs.
template <typename T>
class ZK_API PinnedMemory {
 public:
  // No buffer: unavailable.
  PinnedMemory() = default;
  explicit PinnedMemory(std::shared_ptr<PinnedMemoryImpl> impl);
  // Memory the caller mapped: `shape` elements of T at `deviceAddress` on
  // the card and at `hostPointer` in the process. Unavailable when a
  // dimension is negative or the byte count does not fit 64 bits.
  PinnedMemory(const std::vector<int64_t>& shape, uint64_t deviceAddress, T* hostPointer);
  PinnedMemory(const PinnedMemory& other) = default;
  PinnedMemory(PinnedMemory&& other) noexcept = default;
  PinnedMemory& operator=(const PinnedMemory& other) = default;
  PinnedMemory& operator=(PinnedMemory&& other) noexcept = default;
  ~PinnedMemory() = default;

  // The host address of the first element; null when unavailable.
  T* data() const;
  // The shape given at creation; an empty shape when unavailable.
  const std::vector<int64_t>& shape() const;
  // Bytes: elements (the product of the shape, 1 for an empty one) times
  // sizeof(T); 0 when unavailable.
  uint64_t size() const;
  bool isAvailable() const;

  // The runtime's own access to the implementation.
  const std::shared_ptr<PinnedMemoryImpl>& getImpl() const noexcept { return impl_; }

 private:
  std::shared_ptr<PinnedMemoryImpl> impl_;
};

extern template class PinnedMemory<uint8_t>;
extern template class PinnedMemory<float>;

}  // namespace quenlark
