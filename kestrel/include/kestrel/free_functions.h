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

}  // namespace quenlark::kestrel
