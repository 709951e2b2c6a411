#pragma once

#include <cstdint>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

// A new 0-dim tensor of the options' dtype holding value (stored by
// assignValue). A dtype without elements logs "Invalid dtype" and gives the
// undefined tensor.
Tensor scalarTensor(double value, const TensorOptions& options);
Tensor scalarTensor(int value, const TensorOptions& options);
Tensor scalarTensor(uint8_t value, const TensorOptions& options);

// Writes value, converted to t's dtype, into the element at t.data_ptr().
// Out-of-range and non-finite doubles store the most negative value of the
// 32-bit (64-bit for kI64) range first, exactly as element conversion does.
void assignValue(const Tensor& t, double value);
void assignValue(const Tensor& t, int value);
void assignValue(const Tensor& t, uint8_t value);

// --- Element-wise binary operations ----------------------------------------
// Each returns a new contiguous tensor, or the undefined tensor after one
// logged error (no kernel for the promoted dtype, shapes that cannot be
// broadcast). Operands are promoted to one dtype and broadcast from the
// right. An int operand is stored in the tensor's own dtype first (cut to
// its width); a double operand in float32 unless the tensor is float32 or
// float64, so it turns an integer tensor's result into float32.
Tensor operator+(const Tensor& a, const Tensor& b);
Tensor operator+(const Tensor& a, int b);
Tensor operator+(const Tensor& a, double b);
Tensor operator-(const Tensor& a, const Tensor& b);
Tensor operator-(const Tensor& a, int b);
Tensor operator-(const Tensor& a, double b);
Tensor operator*(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, int b);
Tensor operator*(const Tensor& a, double b);
// At least float32.
Tensor operator/(const Tensor& a, const Tensor& b);
Tensor operator/(const Tensor& a, double b);

// kBool results; every comparison with NaN is false except !=.
Tensor operator<(const Tensor& a, const Tensor& b);
Tensor operator<(const Tensor& a, int b);
Tensor operator<(const Tensor& a, double b);
Tensor operator<=(const Tensor& a, const Tensor& b);
Tensor operator<=(const Tensor& a, int b);
Tensor operator<=(const Tensor& a, double b);
Tensor operator>(const Tensor& a, const Tensor& b);
Tensor operator>(const Tensor& a, int b);
Tensor operator>(const Tensor& a, double b);
Tensor operator>=(const Tensor& a, const Tensor& b);
Tensor operator>=(const Tensor& a, int b);
Tensor operator>=(const Tensor& a, double b);
Tensor operator==(const Tensor& a, const Tensor& b);
Tensor operator==(const Tensor& a, int b);
Tensor operator==(const Tensor& a, double b);
Tensor operator!=(const Tensor& a, const Tensor& b);
Tensor operator!=(const Tensor& a, int b);
Tensor operator!=(const Tensor& a, double b);

// Truncated remainder (sign of a) and floored remainder (sign of b); at
// least float32.
Tensor fmod(const Tensor& a, const Tensor& b);
Tensor fmod(const Tensor& a, int b);
Tensor fmod(const Tensor& a, double b);
Tensor remainder(const Tensor& a, const Tensor& b);
Tensor remainder(const Tensor& a, int b);
Tensor remainder(const Tensor& a, double b);

// Integer powers by repeated squaring in the element type: a negative
// exponent gives the power of its magnitude. An int exponent is kI64 (so an
// integer base gives kI64); a double exponent is float32 whatever the base.
// A kBool base counts as kI64; a kBool exponent is refused.
Tensor pow(const Tensor& a, const Tensor& b);
Tensor pow(const Tensor& a, int b);
Tensor pow(const Tensor& a, double b);

// b where b > a, else a: a NaN in a is kept, a NaN in b is not.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor logical_and(const Tensor& a, const Tensor& b);
Tensor logical_or(const Tensor& a, const Tensor& b);
Tensor logical_xor(const Tensor& a, const Tensor& b);
// a bounded below (clamp_min) or above (clamp_max) by b.
Tensor clamp_min(const Tensor& a, const Tensor& b);
Tensor clamp_min(const Tensor& a, double b);
Tensor clamp_max(const Tensor& a, const Tensor& b);
Tensor clamp_max(const Tensor& a, double b);
// Logical and of two kBool tensors, else bitwise and of integers.
Tensor operator&(const Tensor& a, const Tensor& b);

}  // namespace quenlark::kestrel
