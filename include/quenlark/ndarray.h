#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenlark/export.h"
#include "quenlark/status_code.h"

namespace quenlark {

namespace internal {

// Releases a block that NDArrayData (or anything else that allocates with
// posix_memalign) handed out. For the runtime's own components only: it is
// not part of the exported interface.
void freeAlignedBuffer(void* block);

// The storage of a host array. An owning or sharing array has an owner that
// keeps the bytes alive; a view of the caller's memory has a data pointer and
// no owner, and frees nothing.
class ZK_API NDArrayData {
 public:
  NDArrayData() = default;
  // Allocates `bytes` bytes aligned to 32 (wide vector loads of the
  // conversion kernels need it). `sc` is OK, or BadAlloc with a null `data`
  // when the allocation fails or `bytes` is negative; nothing is logged.
  NDArrayData(long bytes, StatusCode& sc);
  NDArrayData(const NDArrayData&) = default;
  NDArrayData(NDArrayData&&) noexcept = default;
  NDArrayData& operator=(const NDArrayData& other);
  NDArrayData& operator=(NDArrayData&&) noexcept = default;
  ~NDArrayData() = default;

  std::shared_ptr<void> owner;
  void* data = nullptr;
};

// The number of elements of `shape` (1 for an empty shape). False when a
// dimension is negative or the product does not fit in 64 bits.
inline bool elementCount(const std::vector<int64_t>& shape, int64_t& count) {
  int64_t product = 1;
  for (const int64_t dim : shape) {
    if (dim < 0 || __builtin_mul_overflow(product, dim, &product)) return false;
  }
  count = product;
  return true;
}

}  // namespace internal

// A host array of float, int8_t or uint8_t elements, dense and row-major:
// the element at flat index i is at data() + i. Copies share the storage.
template <typename T>
class NDArray {
 public:
  // The empty array: no elements, no storage, no shape.
  NDArray() = default;

  // Allocates storage for the product of `shape`'s dimensions; the elements
  // are not initialised. `sc` is OK or BadAlloc. A shape with a negative
  // dimension, or whose byte count overflows, gives BadAlloc and the empty
  // array.
  NDArray(const std::vector<int64_t>& shape, StatusCode& sc) {
    int64_t count = 0;
    long bytes = 0;
    if (!internal::elementCount(shape, count) ||
        __builtin_mul_overflow(count, static_cast<int64_t>(sizeof(T)), &bytes)) {
      sc = StatusCode::BadAlloc;
      return;
    }
    size_ = count;
    storage_ = internal::NDArrayData(bytes, sc);
    shape_ = shape;
  }

  // A view of memory the caller keeps alive while the array is used. An
  // invalid shape (negative or overflowing) gives the empty array.
  NDArray(T* data, const std::vector<int64_t>& shape) {
    if (!internal::elementCount(shape, size_)) return;
    storage_.data = data;
    shape_ = shape;
  }

  // Shares an object that `owner` keeps alive; `data` points into it. An
  // invalid shape gives the empty array.
  NDArray(std::shared_ptr<void> owner, T* data, const std::vector<int64_t>& shape) {
    if (!internal::elementCount(shape, size_)) return;
    storage_.owner = std::move(owner);
    storage_.data = data;
    shape_ = shape;
  }

  T* data() const { return static_cast<T*>(storage_.data); }
  int64_t size() const { return size_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  // No bounds check.
  T& operator[](int64_t index) const { return data()[index]; }

 private:
  int64_t size_ = 0;
  internal::NDArrayData storage_;
  std::vector<int64_t> shape_;
};

}  // namespace quenlark
