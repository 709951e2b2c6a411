#pragma once

// Helpers of the tensor library tests: building tensors from values and
// reading them back through their strides, independently of the walker.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/tensor.h"
#include "log_capture.h"

namespace kt {

using namespace quenlark::kestrel;

// A contiguous tensor of dtype t holding values (converted by static_cast
// to the storage type T).
template <typename T, typename V>
Tensor makeTensor(IntArrayView shape, ScalarType t, const std::vector<V>& values) {
  Tensor out(shape, TensorOptions(t));
  EXPECT_TRUE(out.defined());
  EXPECT_EQ(out.numel(), static_cast<int64_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    const T v = static_cast<T>(values[i]);
    std::memcpy(out.data_ptr<char>() + i * sizeof(T), &v, sizeof(T));
  }
  return out;
}

inline Tensor f32(IntArrayView shape, const std::vector<float>& v) { return makeTensor<float>(shape, kF32, v); }
inline Tensor i32(IntArrayView shape, const std::vector<int32_t>& v) { return makeTensor<int32_t>(shape, kI32, v); }
inline Tensor i64(IntArrayView shape, const std::vector<int64_t>& v) { return makeTensor<int64_t>(shape, kI64, v); }
inline Tensor f64(IntArrayView shape, const std::vector<double>& v) { return makeTensor<double>(shape, kF64, v); }
inline Tensor u8(IntArrayView shape, const std::vector<int>& v) { return makeTensor<uint8_t>(shape, kU8, v); }
inline Tensor i8(IntArrayView shape, const std::vector<int>& v) { return makeTensor<int8_t>(shape, kI8, v); }
inline Tensor b8(IntArrayView shape, const std::vector<int>& v) { return makeTensor<uint8_t>(shape, kBool, v); }

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

// Byte offsets from data_ptr of every element in index order, computed from
// the shape and strides alone.
inline std::vector<int64_t> byteOffsets(IntArrayView shape, IntArrayView strides) {
  std::vector<int64_t> out;
  int64_t total = 1;
  for (int64_t s : shape) total *= s;
  if (total == 0) return out;
  std::vector<int64_t> idx(shape.size(), 0);
  for (int64_t n = 0; n < total; ++n) {
    int64_t off = 0;
    for (int32_t k = 0; k < shape.size(); ++k) off += idx[k] * strides[k];
    out.push_back(off);
    for (int32_t k = shape.size() - 1; k >= 0; --k) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// The elements in index order, read as T through the tensor's strides.
template <typename T>
std::vector<T> values(const Tensor& t) {
  std::vector<T> out;
  if (!t.defined()) return out;
  for (int64_t off : byteOffsets(t.sizes(), t.strides())) {
    T v;
    std::memcpy(&v, t.data_ptr<char>() + off, sizeof(T));
    out.push_back(v);
  }
  return out;
}

// The elements in index order, converted to double by the library.
inline std::vector<double> asDoubles(const Tensor& t) {
  if (!t.defined()) return {};
  return values<double>(t.to(kF64));
}

inline std::vector<int64_t> vec(IntArrayView v) { return v.vec(); }

// Whether two tensors share one storage block.
inline bool sharesStorage(const Tensor& a, const Tensor& b) {
  return a.tensorData().storage && a.tensorData().storage == b.tensorData().storage;
}

// The error-level messages a capture holds.
inline std::vector<std::string> errors(const zktest::LogCapture& log) {
  return log.messages(spdlog::level::err);
}

}  // namespace kt
