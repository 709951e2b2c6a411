#include "kestrel/tensor.h"

#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "element_convert.h"
#include "wrap_math.h"

namespace quenlark::kestrel {

TensorData::TensorData(int64_t byteSize) {
  // A zero-byte request still gets a real block, so the data pointer of a
  // tensor without elements is never confused with a failed allocation.
  void* block = byteSize >= 0 ? std::malloc(byteSize > 0 ? static_cast<size_t>(byteSize) : 1) : nullptr;
  if (block == nullptr) {
    SPDLOG_ERROR("Failed to allocate memory of bytesize: {}", byteSize);
    return;
  }
  storage.reset(block, std::free);
  data = block;
}

bool checkedNumel(IntArrayView shape, int64_t* numel) {
  int64_t n = 1;
  bool overflow = false;
  for (int64_t s : shape) {
    if (s < 0) return false;
    if (s == 0) {
      *numel = 0;
      return true;
    }
    if (__builtin_mul_overflow(n, s, &n)) overflow = true;
  }
  if (overflow) return false;
  *numel = n;
  return true;
}

namespace {

// The byte size of a shape, or false (logged under the caller's name by the
// caller) for a negative size or a size beyond int64_t.
bool checkedByteSize(IntArrayView shape, int itemsize, int64_t* bytes) {
  int64_t n = 0;
  if (!checkedNumel(shape, &n)) return false;
  return !__builtin_mul_overflow(n, static_cast<int64_t>(itemsize), bytes);
}

}  // namespace

Tensor::Tensor() = default;

Tensor::Tensor(IntArrayView shape, const TensorOptions& options) {
  if (!options.dtype || !isValidScalarType(*options.dtype)) {
    SPDLOG_ERROR("Invalid dtype");
    return;
  }
  const int itemsize = itemSizeOf(*options.dtype);
  int64_t bytes = 0;
  if (!checkedByteSize(shape, itemsize, &bytes)) {
    SPDLOG_ERROR("Invalid shape {} for a tensor of {}", shapeToString(shape), scalarTypeName(*options.dtype));
    return;
  }
  TensorData block(bytes);
  if (block.data == nullptr) return;  // logged by TensorData
  data_ = std::move(block);
  shape_ = shape.vec();
  strides_ = contiguousStrides(shape, itemsize);
  offset_ = 0;
  options_ = options;
  itemsize_ = static_cast<uint8_t>(itemsize);
}

Tensor::Tensor(void* data, IntArrayView shape, const TensorOptions& options) {
  if (!options.dtype || !isValidScalarType(*options.dtype)) {
    SPDLOG_ERROR("Invalid dtype");
    return;
  }
  const int itemsize = itemSizeOf(*options.dtype);
  int64_t bytes = 0;
  if (!checkedByteSize(shape, itemsize, &bytes)) {
    SPDLOG_ERROR("Invalid shape {} for a tensor of {}", shapeToString(shape), scalarTypeName(*options.dtype));
    return;
  }
  data_ = TensorData(data);
  shape_ = shape.vec();
  strides_ = contiguousStrides(shape, itemsize);
  offset_ = 0;
  options_ = options;
  itemsize_ = static_cast<uint8_t>(itemsize);
}

Tensor::Tensor(const std::vector<int64_t>& values)
    : Tensor(IntArrayView({static_cast<int64_t>(values.size())}), TensorOptions(kI64)) {
  if (defined() && !values.empty()) std::memcpy(data_ptr(), values.data(), values.size() * sizeof(int64_t));
}

void Tensor::becomeUndefined() { *this = Tensor(); }

Tensor Tensor::withLayout(std::vector<int64_t> shape, std::vector<int64_t> strides, int64_t offset) const {
  Tensor out = *this;
  out.shape_ = std::move(shape);
  out.strides_ = std::move(strides);
  out.offset_ = offset;
  return out;
}

int64_t Tensor::numel() const {
  int64_t n = 1;
  for (int64_t s : shape_) n *= s;
  return n;
}

int64_t Tensor::size(int64_t d) const {
  const int64_t n = dim();
  if (d < -n || d >= n) {
    SPDLOG_ERROR("Dim ({}) is out of range", d);
    return 0;
  }
  return shape_[d < 0 ? d + n : d];
}

int64_t Tensor::stride(int64_t d) const {
  // The undefined tensor has one dimension but no stride.
  const int64_t n = static_cast<int64_t>(strides_.size());
  if (d < -n || d >= n) {
    SPDLOG_ERROR("Dim ({}) is out of range", d);
    return 0;
  }
  return strides_[d < 0 ? d + n : d];
}

std::vector<int64_t> contiguousStrides(IntArrayView shape, int64_t itemsize) {
  std::vector<int64_t> strides(shape.size());
  if (shape.empty()) return strides;
  // Unsigned products: only shapes the constructors accepted reach here
  // for addressing, and those fit; anything else must not be undefined.
  uint64_t expected = static_cast<uint64_t>(itemsize);
  for (int32_t k = shape.size() - 1; k >= 0; --k) {
    strides[k] = static_cast<int64_t>(expected);
    expected *= static_cast<uint64_t>(shape[k] == 0 ? 1 : shape[k]);
  }
  return strides;
}

bool Tensor::is_contiguous() const {
  int64_t expected = itemsize_;
  for (int64_t k = dim() - 1; k >= 0; --k) {
    if (shape_[k] == 0) return true;
    if (shape_[k] == 1) continue;
    if (strides_[k] != expected) return false;
    // Wrapping: an as_strided view may claim more bytes than exist.
    expected = detail::wrapMul(expected, shape_[k]);
  }
  return true;
}

bool hasGapsOrOverlaps(const Tensor& t) {
  // Like any empty contiguous tensor; its shape [0] has no stride to read.
  if (!t.defined()) return false;
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;
  for (int64_t k = 0; k < t.dim(); ++k) {
    if (t.sizes()[k] == 1) continue;
    sizes.push_back(t.sizes()[k]);
    strides.push_back(t.strides()[k]);
  }
  int64_t expected = t.itemsize();
  while (!sizes.empty()) {
    size_t found = sizes.size();
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (strides[k] == expected) {
        found = k;
        break;
      }
    }
    if (found == sizes.size()) return true;
    expected = detail::wrapMul(expected, sizes[found]);
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(found));
    strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(found));
  }
  return false;
}

void fillMinusOneDim(std::vector<int64_t>& shape, int64_t numel) {
  int64_t position = -1;
  int64_t product = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (position >= 0) {
        SPDLOG_ERROR("There are 2 or more '-1's in shape.");
        return;
      }
      position = static_cast<int64_t>(i);
    } else if (__builtin_mul_overflow(product, shape[i], &product)) {
      // No count fits such a shape; the caller's count test refuses it.
      return;
    }
  }
  // Beside a size of 0 the -1 could be anything: it is left in place and
  // the caller refuses the negative size instead of dividing by zero.
  if (position >= 0 && product != 0) shape[position] = numel / product;
}

std::string shapeToString(IntArrayView shape) {
  std::string out = "[";
  for (int32_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

template <typename T>
T Tensor::item() const {
  const ScalarType t = dtype();
  if (t != kF32 && t != kBool && t != kI64) {
    SPDLOG_ERROR("Not yet implemented.");
    return T{0};
  }
  // A tensor without elements has nothing to read, only a zero-byte block.
  if (numel() == 0) {
    SPDLOG_ERROR("item: The tensor has no elements.");
    return T{0};
  }
  if (t == kF32) {
    float v;
    std::memcpy(&v, data_ptr(), sizeof v);
    if constexpr (std::is_same_v<T, float>) {
      return v;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return detail::truncToI64(v);
    } else {
      return static_cast<T>(detail::truncToI32(v));
    }
  }
  if (t == kBool) {
    return static_cast<T>(*data_ptr<uint8_t>());
  }
  int64_t v;
  std::memcpy(&v, data_ptr(), sizeof v);
  return static_cast<T>(v);  // low 32 bits for int, nearest float for float
}

template int64_t Tensor::item<int64_t>() const;
template int Tensor::item<int>() const;
template float Tensor::item<float>() const;

}  // namespace quenlark::kestrel
