#pragma once

// Small helpers for the host-operator tests: a host layer's descriptor with
// no attributes (tests set the fields they need), tensors from value lists,
// and the values of a result read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graph/op_desc.h"
#include "kestrel/tensor.h"
#include "layer_documents.h"
#include "quenlark/status_code.h"

namespace cpuops_test {

using quenlark::OpDesc;
using quenlark::StatusCode;
using quenlark::kestrel::Tensor;
namespace kestrel = quenlark::kestrel;

// A host layer named "L" of the given type; its attributes keep their
// initial values.
inline OpDesc hostOp(const std::string& type, const std::vector<int64_t>& srcShape = {1}) {
  StatusCode sc = StatusCode::OK;
  OpDesc op(graphtest::hostLayer("L", "Input", {"x"}, srcShape), 0, sc);
  EXPECT_EQ(sc, StatusCode::OK);
  op.layerType = type;
  return op;
}

template <typename T>
Tensor tensorOf(const std::vector<T>& values, const std::vector<int64_t>& shape, kestrel::ScalarType dtype) {
  Tensor t(shape, dtype);
  EXPECT_EQ(t.numel(), static_cast<int64_t>(values.size()));
  if (!values.empty()) std::memcpy(t.data_ptr(), values.data(), values.size() * sizeof(T));
  return t;
}

inline Tensor f32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  return tensorOf(values, shape, kestrel::kF32);
}
inline Tensor f32(const std::vector<float>& values) {
  return f32(values, {static_cast<int64_t>(values.size())});
}
inline Tensor i64(const std::vector<int64_t>& values, const std::vector<int64_t>& shape) {
  return tensorOf(values, shape, kestrel::kI64);
}
inline Tensor i64(const std::vector<int64_t>& values) { return i64(values, {static_cast<int64_t>(values.size())}); }
inline Tensor boolean(const std::vector<uint8_t>& values, const std::vector<int64_t>& shape) {
  return tensorOf(values, shape, kestrel::kBool);
}

// 0, 1, 2, ... as float32 of the given shape.
inline Tensor iota(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return f32(v, shape);
}

// The values in row-major order, converted to double (exact for float32
// and for int64 below 2^53).
inline std::vector<double> values(const Tensor& t) {
  const Tensor c = t.to(kestrel::kF64).contiguous();
  if (!c.defined() || c.data_ptr() == nullptr) return {};
  const double* p = c.data_ptr<double>();
  return std::vector<double>(p, p + c.numel());
}

inline std::vector<int64_t> shapeOf(const Tensor& t) { return t.sizes().vec(); }

// Runs the layer and expects the given status.
inline Tensor run(const OpDesc& op, const std::vector<Tensor>& inputs, StatusCode expected = StatusCode::OK) {
  StatusCode sc = StatusCode::InternalError;
  Tensor out = op.runCPU(inputs, sc);
  EXPECT_EQ(sc, expected) << op.layerType;
  return out;
}

// Element-wise closeness of a result to expected values.
inline void expectNear(const Tensor& t, const std::vector<double>& expected, double tolerance = 1e-6) {
  const std::vector<double> got = values(t);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << "element " << i;
}

}  // namespace cpuops_test
