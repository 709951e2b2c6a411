#pragma once

#include <cstdint>
#include <vector>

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

// --- Creation, joining and cutting -----------------------------------------
// New contiguous tensors of the shape with every element 0 or 1 (false or
// true for kBool).
Tensor zeros(IntArrayView shape, const TensorOptions& options);
Tensor ones(IntArrayView shape, const TensorOptions& options);
// A kF32 tensor with every element value.
Tensor full(IntArrayView shape, float value);
// 1-D kI64: start, start + step, ... up to but excluding end, in either
// direction; empty when end lies on the wrong side. A step of 0 is refused.
Tensor arange(int start, int end, int step);
// kF32 values uniform in [0, 1] (1.0 itself can occur after rounding), from
// a generator seeded anew from the system's random device on every call.
Tensor rand(IntArrayView shape);
// Reads a little-endian float32, row-major .npy file (format 1.0, header of
// at most 255 bytes). Any malformed or unsupported file ends the process
// with exit status 2 after one logged error.
Tensor loadNpy(const char* path);
// The count tensors joined along dim; each input must have the first one's
// dtype and rank, and along the other dims its size or 1 (repeated).
Tensor cat(const Tensor* tensors, int count, int64_t dim);
// The count tensors joined along a new dim.
Tensor stack(const Tensor* tensors, int count, int64_t dim);
// Views of consecutive pieces of input along dim, one per size. Sizes that
// add up to less than the dim leave its end out; more are refused (empty
// list), as are a dim out of range and negative sizes.
std::vector<Tensor> split(const Tensor& input, const int64_t* sizes, int count, int64_t dim);
// a - t, with a first stored in t's own dtype (0.5 - a kI32 tensor is -t).
Tensor operator-(int a, const Tensor& t);
Tensor operator-(double a, const Tensor& t);
// input padded with value: pad holds (before, after) amounts, the first pair
// for the last dim, the next for the one before it. Amounts must not be
// negative and there must be no more pairs than dims.
Tensor constant_pad_nd(const Tensor& input, IntArrayView pad, double value);

// --- Element-wise unary operations -----------------------------------------
// Float-valued: integer and bool inputs give float32 (computed in single
// precision), float64 stays float64.
Tensor erf(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor reciprocal(const Tensor& x);
// float32 and float64 only: x * min(max(x + 3, 0), 6) / 6.
Tensor hardswish(const Tensor& x);
// kBool: true where x is 0.
Tensor logical_not(const Tensor& x);
// Integers: every bit inverted; kBool: the logical not.
Tensor bitwise_not(const Tensor& x);
// x * x in the dtype (wrapping); kBool is squared as kI64.
Tensor square(const Tensor& x);
// Wrapping for integers (the most negative value stays itself); floats keep
// the sign of -0.0 and NaN. kBool is refused.
Tensor abs(const Tensor& x);
// Wrapping negation; floats flip the sign bit. kBool is refused.
Tensor operator-(const Tensor& x);

}  // namespace quenlark::kestrel
